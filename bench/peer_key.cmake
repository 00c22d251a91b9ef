zelto_bench(peer_key_bench SOURCES peer_key_bench.cc DEPS zelto_auth OpenSSL::Crypto)
