zelto_bench(quic_link_bench
  SOURCES quic_link_bench.cc ${PROJECT_SOURCE_DIR}/src/link2/testing/certs.cc ${PROJECT_SOURCE_DIR}/src/link2/testing/wire.cc
  DEPS zelto_link2 OpenSSL::SSL)
