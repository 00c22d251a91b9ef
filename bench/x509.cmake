zelto_bench(x509_bench SOURCES x509_bench.cc DEPS zelto_auth OpenSSL::Crypto)
