# The allocations of a point SELECT and an UPDATE by _id through the C interface: a host of its own
# (zelto.h and libzelto.so alone) that replaces malloc to count every allocation of the process.
add_executable(zql_point_alloc zql_point_alloc.cc)
target_include_directories(zql_point_alloc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zql_point_alloc PRIVATE zelto)
