zelto_bench(executor_bench SOURCES executor_bench.cc DEPS zelto_utils zelto_time zelto_runtime PCH)
