# How statement times grow from N to 10N (fields of one inserted document, projected columns, ANDs,
# ORDER BY terms, documents of a SELECT *), through the C interface and libzelto.so as a host calls it.
zelto_bench(zql_growth SOURCES zql_growth.cc DEPS zelto)
