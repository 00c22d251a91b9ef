zelto_bench(instance_open_bench SOURCES instance_open_bench.cc DEPS zelto)
