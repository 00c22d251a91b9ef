# cmake -DROOT=<source tree> -P layering.cmake
# Every #include "<folder>/..." in src/<component>/ (sources, headers and tests, sub-folders too)
# must name a component of the same layer or below (cmake/Layers.cmake); inside a component that
# orders its sub-folders (ZELTO_SUBFOLDER_ORDERS), every #include "<component>/<sub>/..." in a
# sub-folder must name a sub-folder of the same rank or below.
cmake_minimum_required(VERSION 3.25)
include(${ROOT}/cmake/Layers.cmake)

# _sources_of(<component> <out>): the sources, headers and tests below src/<component>/, relative to src/.
function(_sources_of component out)
  file(GLOB_RECURSE files RELATIVE ${ROOT}/src
       ${ROOT}/src/${component}/*.h ${ROOT}/src/${component}/*.hpp
       ${ROOT}/src/${component}/*.cc ${ROOT}/src/${component}/*.c)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# _includes_of(<file> <out>): the #include lines of src/<file> that name a folder.
function(_includes_of file out)
  file(STRINGS ${ROOT}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z0-9_]+/")
  set(${out} "${includes}" PARENT_SCOPE)
endfunction()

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
  _sources_of(${component} files)
  foreach(f IN LISTS files)
    _includes_of(${f} includes)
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

# The sub-folder orders: a file of src/<component>/<sub>/ includes <component>/<other>/ only when
# <other>'s row is not above <sub>'s.
set(order_problems "")
foreach(component IN LISTS ZELTO_SUBFOLDER_ORDERS)
  set(rows ZELTO_SUBFOLDERS_${component})
  file(GLOB subs LIST_DIRECTORIES true RELATIVE ${ROOT}/src/${component} ${ROOT}/src/${component}/*)
  foreach(sub IN LISTS subs)
    if(NOT IS_DIRECTORY ${ROOT}/src/${component}/${sub})
      continue()
    endif()
    zelto_rank_of(${rows} ${sub} own own_name)
    if(own EQUAL -1)
      string(APPEND order_problems "\n  src/${component}/${sub}/ has no row in ${rows} (cmake/Layers.cmake)")
      continue()
    endif()
    file(GLOB_RECURSE files RELATIVE ${ROOT}/src
         ${ROOT}/src/${component}/${sub}/*.h ${ROOT}/src/${component}/${sub}/*.hpp
         ${ROOT}/src/${component}/${sub}/*.cc ${ROOT}/src/${component}/${sub}/*.c)
    foreach(f IN LISTS files)
      file(STRINGS ${ROOT}/src/${f} includes
           REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${component}/[a-z0-9_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]${component}/([a-z0-9_]+)/.*$" "\\1" target "${line}")
        if(target STREQUAL sub)
          continue()
        endif()
        zelto_rank_of(${rows} ${target} theirs their_name)
        if(theirs GREATER own)
          string(APPEND order_problems
                 "\n  src/${f} (\"${own_name}\") includes ${component}/${target}/ (\"${their_name}\")")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

# The folders a component reaches only through a higher one (ZELTO_FORBIDDEN_INCLUDE_FOLDERS).
set(forbidden_problems "")
foreach(component IN LISTS ZELTO_FORBIDDEN_INCLUDE_FOLDERS)
  _sources_of(${component} files)
  foreach(f IN LISTS files)
    _includes_of(${f} includes)
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" path "${line}")
      foreach(prefix IN LISTS ZELTO_FORBIDDEN_INCLUDES_${component})
        string(FIND "${path}" "${prefix}" at)
        if(at EQUAL 0)
          string(APPEND forbidden_problems "\n  src/${f} includes ${path}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

set(report "")
if(problems)
  string(APPEND report "Includes that reach a higher layer; a component uses only its own layer or below "
                       "(cmake/Layers.cmake, docs/architecture.md):${problems}\n")
endif()
if(order_problems)
  string(APPEND report "Includes of a higher sub-folder inside a component; a sub-folder uses only its own "
                       "row or below (ZELTO_SUBFOLDERS_<component> in cmake/Layers.cmake, "
                       "docs/architecture.md): move the code that needs the higher sub-folder up, or what "
                       "it needs of it down:${order_problems}\n")
endif()
if(forbidden_problems)
  string(APPEND report "Includes of folders that a component reaches only through a higher layer "
                       "(ZELTO_FORBIDDEN_INCLUDES_<component> in cmake/Layers.cmake, docs/architecture.md): "
                       "the C interface only marshals; move the work into the core and call it there:"
                       "${forbidden_problems}\n")
endif()
if(report)
  message(FATAL_ERROR "${report}")
endif()
message(STATUS "layering: every include of ${ROOT}/src stays within its layer or below, and within its "
               "sub-folder's row or below where a component orders its sub-folders")
