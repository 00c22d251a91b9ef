# cmake -DROOT=<source tree> -DWORK=<scratch directory> -P layering_cases.cmake
# The layering check run on small trees of one include each, against the rows of the real
# cmake/Layers.cmake: an include that goes against a row must be refused, one that follows the rows
# must pass. Without these, a check that stopped refusing would pass every tree.
cmake_minimum_required(VERSION 3.25)

# One case per line: "<refused|accepted> <file under src/> <included path>".
set(cases
  # The network rows, bottom up: transports, transport_tcp, multiplexer, channels, mesh_topology.
  "refused transports/a.h transport_tcp/stream.h"
  "refused transport_tcp/a.cc multiplexer/mux.h"
  "refused multiplexer/a.h channels/channel.h"
  "refused channels/a.cc mesh_topology/manager.h"
  "accepted mesh_topology/a.cc channels/channel.h"
  "accepted multiplexer/a.cc transports/stream.h"
  # The sub-folder orders of the replication engine, the identity component and the UDP transport.
  "refused sync_docs/cause/a.h sync_docs/error/error.h"
  "refused sync_docs/error/a.cc sync_docs/session/doc_session.h"
  "refused sync_docs/documents_peer/a.h sync_docs/update/create/trigger.h"
  "refused sync_docs/sync_controller/a.cc sync_docs/documents_peer/documents_peer.h"
  "accepted sync_docs/update/a.cc sync_docs/documents_peer/documents_peer.h"
  "accepted sync_docs/error/a.cc sync_docs/metadata/database/session_metadata.h"
  "refused auth/host/a.h auth/client/client.h"
  "refused auth/permissions_certificate/a_test.cc auth/link/link_test_util.h"
  "accepted auth/client/a.cc auth/records/identity.h"
  "refused transport_udp/interface/a.h transport_udp/candidates/candidate_notifier.h"
  "accepted transport_udp/candidates/a.cc transport_udp/interface/events.h"
  # A sub-folder's own sub-folders: the metadata records stand on the database plumbing.
  "refused sync_docs/metadata/database/a.cc sync_docs/metadata/records/summaries.h"
  "accepted sync_docs/metadata/records/a.cc sync_docs/metadata/database/paths.h"
  "refused zql/resolver/records/a.h zql/resolver/binding/converter.h"
  "accepted zql/resolver/statements/a.cc zql/resolver/binding/converter.h"
  "refused zql/execution/relational/streaming/a.h zql/execution/relational/collecting/sort.h"
  "accepted zql/execution/relational/reports/a.cc zql/execution/relational/streaming/run_loop.h"
  # A layer below the network may not reach up into it.
  "refused auth/keys/a.h transports/stream.h")

set(failures "")
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE " " ";" c "${c}")
  list(GET c 0 expect)
  list(GET c 1 file)
  list(GET c 2 included)
  set(tree ${WORK}/case_${n})
  math(EXPR n "${n} + 1")
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/cmake/checks)
  file(COPY ${ROOT}/cmake/Layers.cmake DESTINATION ${tree}/cmake)
  # Both ends exist as components (a CMakeLists.txt each), the included one as a file.
  foreach(path IN ITEMS ${file} ${included})
    string(REGEX REPLACE "/.*$" "" component "${path}")
    get_filename_component(dir ${tree}/src/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(TOUCH ${tree}/src/${component}/CMakeLists.txt)
  endforeach()
  file(WRITE ${tree}/src/${included} "#pragma once\n")
  file(WRITE ${tree}/src/${file} "#include <vector>\n#include \"${included}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${ROOT}/cmake/checks/layering.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "refused" AND rc EQUAL 0)
    string(APPEND failures "\n  src/${file} including ${included} passed; it goes against the rows")
  elseif(expect STREQUAL "refused" AND NOT err MATCHES "src/${file}")
    string(APPEND failures "\n  src/${file} including ${included} was refused without naming the file:\n${err}")
  elseif(expect STREQUAL "accepted" AND NOT rc EQUAL 0)
    string(APPEND failures "\n  src/${file} including ${included} was refused:\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})

if(failures)
  message(FATAL_ERROR "The layering check does not follow cmake/Layers.cmake:${failures}")
endif()
message(STATUS "layering_cases: ${n} trees, each refused or passed as its rows say")
