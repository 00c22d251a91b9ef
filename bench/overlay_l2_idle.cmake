# Idle CPU of one instance holding 10 and 50 L2 sessions to LAN neighbours (each neighbour in a
# network namespace of its own on a veth pair), beside the same number of idle TLS TCP channel
# connections; the instance runs alone in a child process, so its CPU time is the process's.
if(TARGET zelto_core_test_support AND TARGET zelto_test_support)
  zelto_bench(overlay_l2_idle_bench SOURCES overlay_l2_idle_bench.cc DEPS zelto_core_test_support zelto_test_support)
endif()
