zelto_bench(value_bench SOURCES value_bench.cc DEPS zelto_types Boost::json)
