zelto_bench(secure_connection_bench SOURCES secure_connection_bench.cc DEPS zelto_transports OpenSSL::SSL)
