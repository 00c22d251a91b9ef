zelto_bench(ordkey_bench SOURCES ordkey_bench.cc DEPS zelto_ordkey zelto_types)
