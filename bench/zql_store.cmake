# ZQL over the real collections through the core's store access and the query engine, and the same
# queries on Debian's SQLite in a program of its own, since that library cannot be linked beside
# SQLCipher. bench/zql_store_compare runs both.
zelto_bench(zql_store_bench
  SOURCES zql_store_bench.cc
  DEPS zelto_core zelto_lume_peer_store zelto_backend_sqlite3 zelto_zql PCH)
target_include_directories(zql_store_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

find_library(ZELTO_DEBIAN_SQLITE3 NAMES sqlite3 REQUIRED)
add_executable(zql_sqlite_bench zql_sqlite_bench.cc)
target_include_directories(zql_sqlite_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zql_sqlite_bench PRIVATE ${ZELTO_DEBIAN_SQLITE3} benchmark::benchmark)
