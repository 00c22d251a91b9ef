zelto_bench(runtime_bench SOURCES runtime_bench.cc DEPS zelto_runtime zelto_time PCH)
