zelto_bench(discovery_multicast_bench SOURCES discovery_multicast_bench.cc DEPS zelto_discovery_multicast zelto_transport_tcp
            zelto_configuration zelto_runtime zelto_utils)
