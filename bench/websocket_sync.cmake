# Replication between two instances over a WebSocket (A's HTTP listener, B its client) beside the
# same replication over TCP, in one run; the instances are the tests' two-instance wiring.
if(TARGET zelto_core_test_support)
  zelto_bench(websocket_sync_bench SOURCES websocket_sync_bench.cc DEPS zelto_core_test_support)
endif()
