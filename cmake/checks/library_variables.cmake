# cmake -DROOT=<source tree> -P library_variables.cmake
# The environment layer reads every ZELTO_<name> variable as a system parameter and warns about the
# names it does not know, except those the library reads itself, which
# src/configuration/library_variables.h lists. Every ZELTO_ name the library's sources spell must
# be in that list, or setting it draws a warning that it "is being ignored"; every listed name must
# still be read somewhere. Tests and their helpers read variables of their own and are left out.
cmake_minimum_required(VERSION 3.25)

set(list_file configuration/library_variables.h)
file(GLOB_RECURSE files RELATIVE ${ROOT}/src
     ${ROOT}/src/*.h ${ROOT}/src/*.hpp ${ROOT}/src/*.cc ${ROOT}/src/*.c)

set(read "")
set(where "")
foreach(f IN LISTS files)
  if(f STREQUAL list_file OR f MATCHES "(^|/)test_support/" OR f MATCHES "_test[^/]*$")
    continue()
  endif()
  file(STRINGS ${ROOT}/src/${f} lines REGEX "\"ZELTO_[A-Z0-9_]+\"")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "\"ZELTO_[A-Z0-9_]+\"" names "${line}")
    foreach(name IN LISTS names)
      string(REPLACE "\"" "" name "${name}")
      list(APPEND read ${name})
      string(APPEND where "\n  ${name} (src/${f})")
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES read)

file(STRINGS ${ROOT}/src/${list_file} lines REGEX "^[ \t]*\"ZELTO_[A-Z0-9_]+\",")
set(listed "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "ZELTO_[A-Z0-9_]+" name "${line}")
  list(APPEND listed ${name})
endforeach()

set(problems "")
foreach(name IN LISTS read)
  if(NOT name IN_LIST listed)
    string(REGEX MATCHALL "\n  ${name} \\([^)]*\\)" at "${where}")
    list(REMOVE_DUPLICATES at)
    list(JOIN at "" at)
    string(APPEND problems "\n  read but not listed:${at}")
  endif()
endforeach()
foreach(name IN LISTS listed)
  if(NOT name IN_LIST read)
    string(APPEND problems "\n  listed but read nowhere: ${name}")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "src/${list_file} and the ZELTO_ variables the sources read differ:${problems}")
endif()
list(LENGTH listed count)
message(STATUS "library_variables: the ${count} ZELTO_ variables the library reads itself are all listed")
