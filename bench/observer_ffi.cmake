zelto_bench(observer_ffi_bench SOURCES observer_ffi_bench.cc DEPS zelto)
