zelto_bench(presence_bench SOURCES presence_bench.cc DEPS zelto_presence)
