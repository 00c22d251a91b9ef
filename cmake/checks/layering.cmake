# cmake -DROOT=<source tree> -P layering.cmake
# Every #include "<folder>/..." in src/<component>/ (sources, headers and tests, sub-folders too)
# must name a component of the same layer or below (cmake/Layers.cmake).
cmake_minimum_required(VERSION 3.25)
include(${ROOT}/cmake/Layers.cmake)

file(GLOB lists RELATIVE ${ROOT}/src ${ROOT}/src/*/CMakeLists.txt)
set(components "")
foreach(l IN LISTS lists)
  get_filename_component(dir ${l} DIRECTORY)
  list(APPEND components ${dir})
endforeach()

set(problems "")
foreach(component IN LISTS components)
  zelto_layer_of(${component} own own_name)
  if(own EQUAL -1)
    string(APPEND problems "\n  src/${component}/ has no row in cmake/Layers.cmake")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE ${ROOT}/src
       ${ROOT}/src/${component}/*.h ${ROOT}/src/${component}/*.hpp
       ${ROOT}/src/${component}/*.cc ${ROOT}/src/${component}/*.c)
  foreach(f IN LISTS files)
    file(STRINGS ${ROOT}/src/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([a-z0-9_]+)/.*$" "\\1" target "${line}")
      if(target STREQUAL component OR NOT target IN_LIST components)
        continue()
      endif()
      zelto_layer_of(${target} theirs their_name)
      if(theirs GREATER own)
        string(APPEND problems "\n  src/${f} (layer \"${own_name}\") includes ${target}/ (layer \"${their_name}\")")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes that reach a higher layer; a component uses only its own layer or below "
                      "(cmake/Layers.cmake, docs/architecture.md):${problems}")
endif()
message(STATUS "layering: every include of ${ROOT}/src stays within its layer or below")
