zelto_bench(crdt_read_bench SOURCES crdt_read_bench.cc DEPS zelto_crdt)
