# DISTINCT, a union of index reads, a removal and an INSERT on the local road beside the operators'
# road, through the C interface and libzelto.so as a host calls it.
zelto_bench(zql_local_road SOURCES zql_local_road.cc DEPS zelto)
