# The peers of the network tests (peers.h), shared with bench/network.cmake, which builds them
# into its own program when the tests are off.
if(NOT TARGET zelto_network_peers)
  add_library(zelto_network_peers STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/peers.cc)
  target_include_directories(zelto_network_peers PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(zelto_network_peers PUBLIC zelto_mesh_topology zelto_transport_tcp zelto_channels
                        zelto_multiplexer zelto_auth zelto_transports zelto_configuration zelto_utils)
endif()
