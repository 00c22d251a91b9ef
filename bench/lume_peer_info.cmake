zelto_bench(lume_peer_info_bench SOURCES lume_peer_info_bench.cc
            DEPS zelto_lume_peer_info zelto_lume_peer_store zelto_system_info zelto_backend_sqlite3 PCH)
