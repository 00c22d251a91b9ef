zelto_bench(differ_bench SOURCES differ_bench.cc DEPS zelto_lume_peer_differ)
