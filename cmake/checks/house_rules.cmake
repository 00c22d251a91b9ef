# cmake -DROOT=<source tree> -P house_rules.cmake
# Rules of the tree that keep it readable:
# - docs/architecture.md is the map a newcomer reads first; detail belongs in the folder READMEs, so the
#   map stays under 25 KB.
# - A namespace named `metrics` anywhere but src/metrics hides zelto::metrics from the code inside it
#   (an unqualified `metrics::Counter` then names the wrong thing); such namespaces take their folder's
#   name (`tcp_metrics`, `ble_metrics`).
cmake_minimum_required(VERSION 3.25)
set(map_limit 25600)
set(problems "")

file(SIZE ${ROOT}/docs/architecture.md map_size)
if(map_size GREATER map_limit)
  string(APPEND problems "\n  docs/architecture.md is ${map_size} bytes, over ${map_limit}: move detail into the folder READMEs")
endif()

file(GLOB_RECURSE files RELATIVE ${ROOT}/src ${ROOT}/src/*.h ${ROOT}/src/*.cc)
foreach(f IN LISTS files)
  if(f MATCHES "^metrics/")
    continue()
  endif()
  file(STRINGS ${ROOT}/src/${f} lines REGEX "namespace[ \t]+([A-Za-z_:]+::)?metrics([ \t{:]|$)")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" code "${line}")
    if(code MATCHES "^[ \t]*(inline[ \t]+)?namespace[ \t]+([A-Za-z_:]+::)?metrics([ \t]*\\{|[ \t]*$)")
      string(STRIP "${line}" line)
      string(APPEND problems "\n  src/${f}: ${line}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "House rules broken:${problems}")
endif()
message(STATUS "house_rules: the map is ${map_size} bytes; no namespace named metrics outside src/metrics")
