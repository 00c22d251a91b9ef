zelto_bench(crdt_primitives_bench SOURCES crdt_primitives_bench.cc DEPS zelto_crdt Threads::Threads)
