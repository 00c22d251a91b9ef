zelto_bench(tlv_bench SOURCES tlv_bench.cc DEPS zelto_tlv zelto_bev64)
