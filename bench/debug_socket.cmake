zelto_bench(debug_socket_bench SOURCES debug_socket_bench.cc DEPS zelto)
