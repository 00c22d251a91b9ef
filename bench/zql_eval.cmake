zelto_bench(zql_eval_bench SOURCES zql_eval_bench.cc DEPS zelto_zql_shared zelto_types)
