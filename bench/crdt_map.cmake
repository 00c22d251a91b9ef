zelto_bench(crdt_map_bench SOURCES crdt_map_bench.cc DEPS zelto_crdt)
