# Two instances over loopback TCP (the network tests' peers, tests/network/peers.h) beside the bare
# library on the same loopback (bench/bare_tls.h).
include(${PROJECT_SOURCE_DIR}/tests/network/peers.cmake)
zelto_bench(network_bench SOURCES network_bench.cc DEPS zelto_network_peers OpenSSL::SSL)
target_include_directories(network_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
