zelto_bench(zql_parse_bench SOURCES zql_parse_bench.cc DEPS zelto_zql_parser)
