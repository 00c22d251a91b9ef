zelto_bench(blake3_bench SOURCES blake3_bench.cc DEPS zelto_blake3 zelto_xxh3 PkgConfig::XXHASH)
