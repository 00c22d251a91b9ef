zelto_bench(crdt_stored_bench SOURCES crdt_stored_bench.cc DEPS zelto_crdt)
