zelto_bench(transport_udp_bench SOURCES transport_udp_bench.cc DEPS zelto_transport_udp zelto_ip_router zelto_configuration
            zelto_runtime zelto_utils)
