zelto_bench(bridge_bench SOURCES bridge_bench.cc DEPS zelto_ffi PCH)
