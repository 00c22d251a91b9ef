zelto_bench(ucbor_bench SOURCES ucbor_bench.cc DEPS zelto_ucbor zelto_cbor)
