# Replication between two LAN neighbours (the second in a network namespace of its own on a veth
# pair) over the overlay beside the same replication over a channel connection on TCP, in one run:
# documents, and one attachment.
if(TARGET zelto_core_test_support AND TARGET zelto_test_support)
  zelto_bench(overlay_replication_bench SOURCES overlay_replication_bench.cc DEPS zelto_core_test_support zelto_test_support)
endif()
