zelto_bench(link2_frame_bench SOURCES link2_frame_bench.cc DEPS zelto_link2 PkgConfig::LZ4)
