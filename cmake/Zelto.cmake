# Project-wide compile flags and the helpers every component uses.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Asio: no deprecated interfaces, one io_uring-free epoll reactor everywhere.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)
# A thread keeps this many freed blocks of each kind (handlers, task states, cancellation handlers;
# coroutine frames have lists by size of their own, src/frame_cache/frame_cache.cc) for its next
# allocations instead of two: one statement nests a dozen coroutines and wakes several tasks, and
# past two each of them was a fresh heap block. A write holds more than
# sixteen frames at its deepest and its commit ends on another thread, so with sixteen a frame
# that found no free block big enough also threw one away. It sizes a per-thread table, so every
# file that includes Asio must see the same value: it is set here, for all.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=64)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-semantic-interposition)
  # GCC 12 pairs Asio's coroutine-frame allocation with the wrong delete at
  # -O1 under the sanitizers; the pairing is correct.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 sees an overlapping or oversized copy in libstdc++'s own string concatenation
    # (a literal plus a string) once it is inlined at -O2 and above; the copy is correct, and
    # GCC 13 no longer warns.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>)
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # A precompiled header without the times of the headers it read: the same bytes at every build, so
  # the compiler cache serves it and everything compiled with it, and a header's time changed by a
  # checkout does not make it unusable.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/libstdcxx_tempbuf.h")
endif()

# Warnings as errors, for the tree CI builds with clang, so that no new warning gets in.
if(ZELTO_WERROR)
  add_compile_options(-Werror)
endif()

if(ZELTO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    # A C host of the sanitized library needs the C++ half of clang's runtime, which the library's
    # dynamic type checks call into, and the C++ library that half needs.
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
endif()
if(ZELTO_FUZZ)
  # Coverage for the fuzzing engine in every library; only the harness executables link the
  # engine itself (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZELTO_TSAN)
  # libstdc++'s atomic_thread_fence is not modelled by the sanitizer; nothing
  # of ours uses bare fences.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

set_property(GLOBAL PROPERTY ZELTO_COMPONENT_LIBS "")

# Precompiled headers of heavy Boost headers, shared by the targets that ask. A precompiled header
# serves only compiles with the flags it was built with: executables compile as position-independent
# executables and libraries as position-independent code, test code at its own optimisation level,
# and some dependencies add options to every compile of their users (RE2's pkg-config file adds
# -pthread, which defines _REENTRANT). g++ silently reads the header as text when the flags differ,
# clang refuses to compile. So there is one precompiled header per kind of target and set of compile
# options, made at the end of the configure, when every target has its dependencies.
# The header is named through the include path, not by its absolute path, so the generated wrapper is
# the same in every checkout and the compiler cache can share precompiled headers (and everything
# compiled with them) between checkouts.
set(ZELTO_PCH_DIR ${CMAKE_CURRENT_LIST_DIR})
get_directory_property(_ZELTO_GLOBAL_OPTIONS COMPILE_OPTIONS)
set_property(GLOBAL PROPERTY ZELTO_SHARED_PCH_USERS "")

# The compile options <target> inherits from its dependencies, direct or not.
function(_zelto_inherited_options target out)
  set(options "")
  set(seen "")
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  while(queue)
    list(POP_FRONT queue dep)
    if(dep MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(dep ${CMAKE_MATCH_1})
    endif()
    if(dep IN_LIST seen OR NOT TARGET ${dep})
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(dep_options ${dep} INTERFACE_COMPILE_OPTIONS)
    if(dep_options)
      list(APPEND options ${dep_options})
    endif()
    get_target_property(dep_libs ${dep} INTERFACE_LINK_LIBRARIES)
    if(dep_libs)
      list(APPEND queue ${dep_libs})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES options)
  set(${out} "${options}" PARENT_SCOPE)
endfunction()

# _zelto_plain_cc(<out> <source> [TARGET_DIRECTORY <target>] [DEFINITIONS]): whether <source> is a C++
# file compiled with the flags of its target alone: no compile options or flags of its own, nor, with
# DEFINITIONS, definitions. Such a file may join a batch, or use a precompiled header.
function(_zelto_plain_cc out src)
  cmake_parse_arguments(ARG "DEFINITIONS" "TARGET_DIRECTORY" "" ${ARGN})
  set(scope "")
  if(ARG_TARGET_DIRECTORY)
    set(scope TARGET_DIRECTORY ${ARG_TARGET_DIRECTORY})
  endif()
  set(props COMPILE_OPTIONS COMPILE_FLAGS)
  if(ARG_DEFINITIONS)
    list(APPEND props COMPILE_DEFINITIONS)
  endif()
  set(plain FALSE)
  if(src MATCHES "\\.cc$")
    set(plain TRUE)
    foreach(prop IN LISTS props)
      get_source_file_property(value ${src} ${scope} ${prop})
      if(value)
        set(plain FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${plain} PARENT_SCOPE)
endfunction()

# Gives each target that asked for a shared header (ZELTO_SHARED_PCH: lib or test) the one built with
# its own flags. Its files that are not C++ or that have compile options of their own (another
# instruction set) compile without it: a precompiled header serves only compiles with its flags.
# _zelto_own_sources(<out> <target>): the target's source files as absolute paths, those named by
# generator expressions left out.
function(_zelto_own_sources out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(own)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
    list(APPEND own ${src})
  endforeach()
  set(${out} ${own} PARENT_SCOPE)
endfunction()

function(_zelto_assign_shared_pch)
  get_property(users GLOBAL PROPERTY ZELTO_SHARED_PCH_USERS)
  foreach(target IN LISTS users)
    get_target_property(kind ${target} TYPE)
    get_target_property(header ${target} ZELTO_SHARED_PCH)
    get_target_property(own ${target} COMPILE_OPTIONS)
    if(NOT own)
      set(own "")
    endif()
    _zelto_inherited_options(${target} inherited)
    set(options ${own} ${inherited})
    # Named after what it adds to the project's options, so a build log says which one a target uses.
    set(extra ${options})
    if(_ZELTO_GLOBAL_OPTIONS)
      list(REMOVE_ITEM extra ${_ZELTO_GLOBAL_OPTIONS})
    endif()
    if(kind STREQUAL "EXECUTABLE")
      set(pch zelto_pch_${header}_exe)
    else()
      set(pch zelto_pch_${header})
    endif()
    if(extra)
      string(JOIN "_" suffix ${extra})
      string(REGEX REPLACE "[^A-Za-z0-9]+" "_" suffix "${suffix}")
      string(REGEX REPLACE "^_|_$" "" suffix "${suffix}")
      string(LENGTH "${suffix}" length)
      if(length GREATER 64)
        string(MD5 suffix "${options}")
        string(SUBSTRING ${suffix} 0 10 suffix)
      endif()
      string(APPEND pch _${suffix})
    endif()
    if(NOT TARGET ${pch})
      if(kind STREQUAL "EXECUTABLE")
        add_executable(${pch} ${ZELTO_PCH_DIR}/pch_main.cc)
      else()
        add_library(${pch} STATIC ${ZELTO_PCH_DIR}/pch_lib.cc)
      endif()
      target_link_libraries(${pch} PRIVATE Boost::headers)
      if(header STREQUAL "test")
        target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
      endif()
      target_include_directories(${pch} PRIVATE ${ZELTO_PCH_DIR})
      set_property(TARGET ${pch} PROPERTY COMPILE_OPTIONS "${options}")
      target_precompile_headers(${pch} PRIVATE <pch_${header}.h>)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    _zelto_own_sources(sources ${target})
    foreach(src IN LISTS sources)
      # Definitions of its own do not keep a file from the header: the compiler takes added ones.
      _zelto_plain_cc(plain ${src} TARGET_DIRECTORY ${target})
      if(NOT plain)
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER CALL _zelto_assign_shared_pch)

# How the thread's cache chooses a block for a coroutine frame (cmake/asio_frame_cache.h) is read
# first by every C++ file of the tree. A precompiled header includes it itself; every compile that
# uses none is given it with -include. Not both: g++ uses a precompiled header only when nothing
# comes before it, and reads it as text after a forced include.
# Every program and shared library with C++ sources links the definitions (src/frame_cache/), which
# the lowest components that make frames also link: a frame made by code that sees the declarations
# must find them in its binary, whatever else that binary links.
function(_zelto_frame_cache_first dir)
  set(header "${ZELTO_PCH_DIR}/asio_frame_cache.h")
  set(force "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${header}>")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} TYPE)
    if(NOT kind MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    if(kind MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$" AND TARGET zelto_frame_cache)
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
      if(sources)
        target_link_libraries(${target} PRIVATE zelto_frame_cache)
      endif()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT own AND NOT reused)
      target_compile_options(${target} PRIVATE "${force}")
      continue()
    endif()
    _zelto_own_sources(sources ${target})
    foreach(src IN LISTS sources)
      get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
      if(skip)
        # One word: a file's own options take no SHELL: prefix.
        set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
                     "$<$<COMPILE_LANGUAGE:CXX>:-include${header}>")
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _zelto_frame_cache_first(${subdir})
  endforeach()
endfunction()
function(_zelto_frame_cache_everywhere)
  _zelto_frame_cache_first(${PROJECT_SOURCE_DIR})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zelto_frame_cache_everywhere)

# _zelto_use_pch(<target> [<header>]): the shared library header (cmake/pch_lib.h), or a header of
# cmake/ that the target precompiles for itself (the data layers: no Asio, but the same std, fmt and Boost headers in
# nearly every file).
function(_zelto_use_pch target)
  if(ZELTO_PCH AND ARGC GREATER 1)
    target_include_directories(${target} PRIVATE ${ZELTO_PCH_DIR})
    target_precompile_headers(${target} PRIVATE <${ARGV1}>)
  elseif(ZELTO_PCH)
    _zelto_use_shared_pch(${target} lib)
  endif()
endfunction()

# _zelto_use_shared_pch(<target> <lib|test>): cmake/pch_<kind>.h, precompiled once per set of flags
# (see _zelto_assign_shared_pch).
function(_zelto_use_shared_pch target header)
  if(ZELTO_PCH)
    # Where the header is found should the compiler fall back to reading it as text.
    target_include_directories(${target} PRIVATE ${ZELTO_PCH_DIR})
    set_property(TARGET ${target} PROPERTY ZELTO_SHARED_PCH ${header})
    set_property(GLOBAL APPEND PROPERTY ZELTO_SHARED_PCH_USERS ${target})
  endif()
endfunction()

# zelto_component(<folder> SOURCES ... [DEPS ...] [PCH | PCH_HEADER <header in cmake/>])
# Builds src/<folder> as the static library zelto_<folder>, includes rooted at src/. The folder's
# layer comes from cmake/Layers.cmake; DEPS on a higher layer fail the configure.
function(zelto_component name)
  cmake_parse_arguments(ARG "PCH" "PCH_HEADER" "SOURCES;DEPS" ${ARGN})
  zelto_check_layer(${name} ${ARG_DEPS})
  set(target zelto_${name})
  if(ZELTO_UNITY)
    # The batches are made at the end of the folder's CMakeLists.txt, once it has added the rest of
    # its sources (target_sources) and set their properties: a file with compile options or
    # definitions of its own is compiled alone.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _zelto_unity_sources [[${target}]])")
  endif()
  if(ZELTO_ONLY STREQUAL "")
    add_library(${target} STATIC ${ARG_SOURCES})
  else()
    add_library(${target} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  if(ZELTO_UNITY)
    # After src/ and include/, so that no header of theirs is looked up from the root.
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_PCH_HEADER)
    _zelto_use_pch(${target} ${ARG_PCH_HEADER})
  elseif(ARG_PCH)
    _zelto_use_pch(${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELTO_COMPONENT_LIBS ${target})
endfunction()

# g++ takes every file a batch includes for a header, and warns (-Wsubobject-linkage) where a type of
# that file uses a type of its own anonymous namespace: a fault in a header, which every including unit
# would see differently, but not in a source file, which is its batch's alone. clang has no such warning.
set(_zelto_unity_prologue "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_zelto_unity_prologue "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"\n")
endif()

# _zelto_unity_batches(<target> <size> <out-list> <sources...>): writes the batch files of a test
# binary, <size> sources each in the order given, and returns them. A file is rewritten only when
# its text changes, so a configure run rebuilds nothing.
function(_zelto_unity_batches target size out)
  set(batches "")
  set(text "")
  set(count 0)
  set(index 0)
  set(sources ${ARGN})
  list(LENGTH sources total)
  set(seen 0)
  foreach(src IN LISTS sources)
    get_filename_component(src ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    # Every file may name its log target kTarget (or kLogTarget) in its anonymous namespace; within a
    # batch each gets a name of its own.
    string(APPEND text "#define kTarget kTarget_${seen}\n#define kLogTarget kLogTarget_${seen}\n"
                       "#include \"${rel}\"\n#undef kTarget\n#undef kLogTarget\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL size OR seen EQUAL total)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${index}.cc)
      file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated by _zelto_unity_batches (cmake/Zelto.cmake).\n${_zelto_unity_prologue}${text}" @ONLY)
      list(APPEND batches ${batch})
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# Adds <sources...> to the component library <target>, the C++ files among them in batches of
# ZELTO_UNITY_BATCH (see _zelto_unity_batches): most of a library file's compile time goes to the
# headers it includes and the inline and template code they make it generate (coroutine frames, Asio,
# fmt, the value model), the same in every file of a folder, and a batch pays for it once.
# Names a file keeps to itself must then be unique in its batch; the log target constant nearly every
# file declares in its anonymous namespace is renamed per file instead (see the batch writer).
# _zelto_split_sources(<batched-out> <alone-out> [ALONE <files>] SOURCES <files>): the sources a batch
# may take, and those that compile on their own: files other than C++ ones, files with compile options
# or definitions of their own, and the files named in ALONE.
function(_zelto_split_sources batched_out alone_out)
  cmake_parse_arguments(ARG "" "" "ALONE;SOURCES" ${ARGN})
  set(alone_paths "")
  foreach(src IN LISTS ARG_ALONE)
    get_filename_component(src ${src} ABSOLUTE)
    list(APPEND alone_paths ${src})
  endforeach()
  set(batched "")
  set(alone "")
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    _zelto_plain_cc(plain ${abs} DEFINITIONS)
    if(plain AND NOT abs IN_LIST alone_paths)
      list(APPEND batched ${src})
    else()
      list(APPEND alone ${src})
    endif()
  endforeach()
  set(${batched_out} ${batched} PARENT_SCOPE)
  set(${alone_out} ${alone} PARENT_SCOPE)
endfunction()

# Replaces the sources of the component library <target> by its batches and the files that compile
# alone.
function(_zelto_unity_sources target)
  get_target_property(sources ${target} SOURCES)
  _zelto_split_sources(batched alone SOURCES ${sources})
  _zelto_unity_batches(${target} ${ZELTO_UNITY_BATCH} batches ${batched})
  set_property(TARGET ${target} PROPERTY SOURCES ${batches} ${alone})
endfunction()

# zelto_test(<name> SOURCES ... [DEPS ...] [LABEL label] [PCH | PCH_HEADER <header in cmake/>]
#            [UNITY_BATCH <n>] [UNITY_ALONE <files>] [SHARDS <n>])
# A GoogleTest binary whose tests carry the CTest label of the component folder; it links the
# shared test helpers (src/test_support/). In Debug, test code compiles at ZELTO_TEST_OPT (-O0):
# the libraries under test keep their optimisation, and optimising test bodies (large, run once)
# cost about a third of the build's CPU time.
# UNITY_BATCH compiles the test files <n> at a time in one translation unit (with ZELTO_UNITY_TESTS):
# most of a test file's compile time is code generated for the inline and template functions it
# uses (coroutines, GoogleTest, the data structures under test), the same in every file of a
# folder, and a batch generates it once. Anonymous namespaces of a batch merge, so each test file of
# such a binary keeps its helpers in a namespace named after the file
# (namespace zelto::crdt::counter_test { namespace { ... } }) and names other folders' namespaces
# from the root. Editing a test file rebuilds its batch; ZELTO_UNITY_TESTS=OFF builds file by file.
# The batches are written here rather than by CMake's UNITY_BUILD, which includes each file by its
# absolute path: a batch then never hit the shared compiler cache from another checkout (a fresh
# clone compiled every batch again). These include each file by its path from the project root.
# UNITY_ALONE names test files that compile on their own: their helpers share names with another
# file's of the same binary.
# SHARDS runs the binary as <n> CTest tests, each a GoogleTest shard, instead of one process per
# test: starting a large sanitized binary costs seconds, more than most of its tests take.
function(zelto_test name)
  if(NOT ZELTO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "PCH" "LABEL;PCH_HEADER;UNITY_BATCH;SHARDS" "SOURCES;DEPS;UNITY_ALONE" ${ARGN})
  if(NOT ARG_LABEL)
    get_filename_component(ARG_LABEL ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  if(NOT ZELTO_ONLY STREQUAL "" AND NOT ARG_LABEL IN_LIST ZELTO_ONLY)
    return()
  endif()
  # A component's tests keep to its layer too.
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT _rel MATCHES "^\\.\\.")
    string(REGEX REPLACE "/.*$" "" _folder "${_rel}")
    zelto_check_layer(${_folder} ${ARG_DEPS})
  endif()
  set(_compiled ${ARG_SOURCES})
  if(NOT ARG_UNITY_BATCH)
    set(ARG_UNITY_BATCH ${ZELTO_UNITY_TEST_BATCH})
  endif()
  if(ARG_UNITY_BATCH AND ZELTO_UNITY_TESTS)
    _zelto_split_sources(_batched _alone ALONE ${ARG_UNITY_ALONE} SOURCES ${ARG_SOURCES})
    _zelto_unity_batches(${name} ${ARG_UNITY_BATCH} _compiled ${_batched})
    list(APPEND _compiled ${_alone})
  endif()
  add_executable(${name} ${_compiled})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  if(ARG_UNITY_BATCH AND ZELTO_UNITY_TESTS)
    # After src/ and include/, so that no header of theirs is looked up from the root.
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zelto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:${ZELTO_TEST_OPT}>)
  # Not position-independent: a sanitized test binary holds millions of pointers in the sanitizers'
  # static data, and as a PIE the loader relocates every one at each start (0.4 s, paid by every
  # test process). ThreadSanitizer's memory layout wants a position-independent program.
  if(NOT ZELTO_TSAN)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  if(ARG_PCH_HEADER)
    _zelto_use_pch(${name} ${ARG_PCH_HEADER})
  else()
    # The standard library, Asio and GoogleTest, parsed once for every test binary with the same flags
    # instead of in each of its compiles (about half of a test compile under clang).
    _zelto_use_shared_pch(${name} test)
  endif()
  if(ARG_SHARDS)
    math(EXPR _last "${ARG_SHARDS} - 1")
    foreach(_shard RANGE ${_last})
      add_test(NAME ${name}_shard${_shard} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name}_shard${_shard} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 900
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_shard}")
    endforeach()
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# libzelto.so: every object of every component library, behind the exported
# C header. Linking the component libraries after their own objects adds their
# outside dependencies and pulls no archive member twice.
function(zelto_shared_library)
  get_property(libs GLOBAL PROPERTY ZELTO_COMPONENT_LIBS)
  set(objects "")
  foreach(lib IN LISTS libs)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(zelto SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cc ${objects})
  include(GNUInstallDirs)
  target_include_directories(zelto PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                          $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(zelto PRIVATE ${libs})
  # clang links its sanitizer runtimes into the executable only: a sanitized shared library leaves
  # their symbols to the host program, which is linked with the same -fsanitize flags.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (ZELTO_SANITIZE OR ZELTO_FUZZ OR ZELTO_TSAN)))
    target_link_options(zelto PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(zelto PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  _zelto_install(zelto)
endfunction()

# What a host needs of the library, and nothing else: libzelto.so with its soname link, zelto.h, a
# pkg-config file and a CMake package with the imported target zelto::zelto. Every dependency is
# linked into libzelto.so (its DT_NEEDED entries name the shared system libraries it uses), so
# neither file names one: a host links -lzelto alone, and no static form of the library is offered.
function(_zelto_install target)
  install(TARGETS ${target} EXPORT zeltoTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/zelto.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zelto)
  install(EXPORT zeltoTargets NAMESPACE zelto:: DESTINATION ${cmake_dir})
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zeltoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zeltoConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  # Before 1.0 every minor version may change the interface.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(compatibility SameMinorVersion)
  else()
    set(compatibility SameMajorVersion)
  endif()
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/zeltoConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY ${compatibility})
  install(FILES ${PROJECT_BINARY_DIR}/zeltoConfig.cmake ${PROJECT_BINARY_DIR}/zeltoConfigVersion.cmake
          DESTINATION ${cmake_dir})

  # The pkg-config file finds the prefix from its own place, as the CMake package does, so the
  # prefix given to `cmake --install --prefix` (or a moved tree) is the one it names.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(ZELTO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(ZELTO_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(ZELTO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(ZELTO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zelto.pc.in ${PROJECT_BINARY_DIR}/zelto.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zelto.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
