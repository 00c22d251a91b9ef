zelto_bench(zql_like_bench SOURCES zql_like_bench.cc DEPS zelto_zql_shared zelto_types PkgConfig::RE2)
