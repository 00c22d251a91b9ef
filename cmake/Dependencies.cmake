# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url container)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
find_package(fmt REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
# HTTP/2 of the peer's HTTP server.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# QUIC of the overlay links; TLS inside QUIC is GnuTLS, the one TLS stack here with a QUIC interface.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
find_library(SNAPPY_LIBRARY snappy REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
find_package(ICU REQUIRED COMPONENTS uc i18n)
# The in-process multicast DNS responder of DNS-SD discovery's internal back-end.
pkg_check_modules(AVAHI_CORE REQUIRED IMPORTED_TARGET avahi-core)
# gRPC trace export, through the generic stub (no generated service code).
pkg_check_modules(GRPCPP REQUIRED grpc++)
# The tar archive of diagnostic bundles (GNU headers).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The names of the sampling CPU profiler's addresses.
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
# HighwayHash, used in its header-only form.
find_path(HIGHWAYHASH_INCLUDE_DIR highwayhash/highwayhash.h REQUIRED)

add_library(zelto_dep_snappy INTERFACE)
target_link_libraries(zelto_dep_snappy INTERFACE ${SNAPPY_LIBRARY})
# Its libraries only: the package's compile flags (a Windows-only -DNOMINMAX) would reach the options
# of every target that links it, even privately, and so split the shared precompiled headers.
add_library(zelto_dep_grpcpp INTERFACE)
target_link_libraries(zelto_dep_grpcpp INTERFACE ${GRPCPP_LINK_LIBRARIES})
add_library(zelto_dep_highwayhash INTERFACE)
if(NOT HIGHWAYHASH_INCLUDE_DIR STREQUAL "/usr/include")
  target_include_directories(zelto_dep_highwayhash SYSTEM INTERFACE ${HIGHWAYHASH_INCLUDE_DIR})
endif()

if(ZELTO_TESTS)
  find_package(GTest REQUIRED)
  # The property tests need it: without it they would silently not be built.
  find_package(rapidcheck CONFIG QUIET)
  if(NOT rapidcheck_FOUND)
    message(FATAL_ERROR "RapidCheck was not found; the property tests need it. Install librapidcheck-dev "
                        "(scripts/setup does), or configure with -DZELTO_TESTS=OFF.")
  endif()
endif()
if(ZELTO_BENCH)
  find_package(benchmark REQUIRED)
endif()
