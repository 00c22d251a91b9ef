# cmake -DROOT=<source tree> -P no_bare_abort.cmake
# A broken invariant ends the process through zelto::panic, which runs the host's panic handler and
# the logged report first; a bare abort() skips both. Only the panic machinery itself may call it.
set(allowed
  logging/panic.cc     # the end of the hook chain
  ffi/frame/panic.cc   # the host-facing hook, after the host's handler ran
  movel_ffi/panic.cc)  # the C boundary's panic before a hook is installed
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE files RELATIVE ${ROOT}/src
     ${ROOT}/src/*.h ${ROOT}/src/*.hpp ${ROOT}/src/*.cc ${ROOT}/src/*.c)
set(problems "")
foreach(f IN LISTS files)
  if(f IN_LIST allowed)
    continue()
  endif()
  file(STRINGS ${ROOT}/src/${f} lines REGEX "abort[ \t]*\\([ \t]*\\)")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" code "${line}")
    # Calls only: member functions named abort (task handles) and their declarations are fine.
    if(code MATCHES "(^|[^A-Za-z0-9_.>:])(std::|::)?abort[ \t]*\\([ \t]*\\)"
       AND NOT code MATCHES "(void|auto|bool)[ \t]+abort[ \t]*\\(")
      string(STRIP "${line}" line)
      string(APPEND problems "\n  src/${f}: ${line}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Bare abort() in src/; report the broken invariant with zelto::panic(message) "
                      "(logging/panic.h) so the host's panic handler runs:${problems}")
endif()
message(STATUS "no_bare_abort: no bare abort() outside the panic machinery")
