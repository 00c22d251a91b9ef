# The goal table: our statements through the C interface (libzelto.so and zelto.h alone, as a host
# links them) beside Debian's SQLite doing the same work in a program of its own, since that
# library cannot be linked beside SQLCipher. zql_goals starts zql_goals_sqlite itself, so one
# command prints the whole table; its options are in the header of zql_goals.cc.
find_library(ZELTO_DEBIAN_SQLITE3 NAMES sqlite3 REQUIRED)
add_executable(zql_goals_sqlite zql_goals_sqlite.cc)
target_include_directories(zql_goals_sqlite PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zql_goals_sqlite PRIVATE ${ZELTO_DEBIAN_SQLITE3} benchmark::benchmark)

add_executable(zql_goals zql_goals.cc)
target_include_directories(zql_goals PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zql_goals PRIVATE zelto benchmark::benchmark)
add_dependencies(zql_goals zql_goals_sqlite)
