# A remote query round trip from a server-side instance to another beside the same statement run
# locally through the core, in one run; the instances are the tests' two-instance wiring.
if(TARGET zelto_core_test_support)
  zelto_bench(remote_query_bench SOURCES remote_query_bench.cc DEPS zelto_core_test_support)
endif()
