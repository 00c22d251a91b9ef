# The in-process baseline of the bulk-sync rows that bench/peer_processes_bench.py --goals prints
# (a host of libzelto.so through zelto.h alone, like the example peer it is compared with).
zelto_bench(sync_goals_copy SOURCES sync_goals_copy.cc DEPS zelto)
