zelto_bench(zql_plan_bench SOURCES zql_plan_bench.cc DEPS zelto_zql PkgConfig::SQLCIPHER)
