#!/usr/bin/env bash
# The installed library as a host finds it: `cmake --install` into a fresh prefix puts there only
# libzelto.so (with its soname), zelto.h, zelto.pc and the CMake package; the example hosts build
# against that copy with the compiler and `pkg-config --cflags --libs zelto` alone, the quick start
# built so runs on it, and a CMake project finds the package and links zelto::zelto.
#   install_test.sh BUILD_DIR EXAMPLES_DIR CMAKE CC VERSION LIBDIR INCLUDEDIR [HOST_FLAG...]
# LIBDIR and INCLUDEDIR are the build's GNUInstallDirs directories, relative to the prefix.
# HOST_FLAGs are added to every host compile: the sanitizer flags when the library is sanitized
# (its sanitizer runtime has to come first in the process, so a host links it as any sanitized
# program does; without them the runtime refuses to start).
set -euo pipefail
build=$1
examples=$2
cmake=$3
cc=$4
version=$5
lib=$6
include=$7
host_flags=("${@:8}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0
check() {  # check DESCRIPTION COMMAND...
  if ! "${@:2}" >/dev/null; then
    echo "check failed: $1" >&2
    failures=$((failures + 1))
  fi
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
major=${version%%.*}
# Whatever the build's configuration, the package's per-configuration file has one name.
installed=$(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n' | sed 's/zeltoTargets-[a-z]*\.cmake$/zeltoTargets-CONFIG.cmake/' | sort)
expected=$(sort <<EOF
$include/zelto.h
$lib/cmake/zelto/zeltoConfig.cmake
$lib/cmake/zelto/zeltoConfigVersion.cmake
$lib/cmake/zelto/zeltoTargets-CONFIG.cmake
$lib/cmake/zelto/zeltoTargets.cmake
$lib/libzelto.so
$lib/libzelto.so.$major
$lib/libzelto.so.$version
$lib/pkgconfig/zelto.pc
EOF
)
check "the prefix holds the library, its header and the two package descriptions, nothing else" \
  test "$installed" = "$expected"
check "libzelto.so is the link to the soname's link, which is the link to the library" \
  test "$(readlink "$prefix/$lib/libzelto.so")" = "libzelto.so.$major" -a \
       "$(readlink "$prefix/$lib/libzelto.so.$major")" = "libzelto.so.$version"
check "the library's soname carries the major version" \
  grep -q "Library soname: \[libzelto.so.$major\]" <(readelf -d "$prefix/$lib/libzelto.so.$version")
check "the installed header is the source's" cmp "$prefix/$include/zelto.h" "$examples/../include/zelto.h"

export PKG_CONFIG_PATH=$prefix/$lib/pkgconfig
check "pkg-config reads the file and its version" test "$(pkg-config --modversion zelto)" = "$version"
# The file names the prefix from its own place (${pcfiledir}), so paths are compared resolved.
read -r -a cflags <<<"$(pkg-config --cflags zelto)"
check "pkg-config names the prefix's include directory and nothing else" \
  test "${#cflags[@]}" -eq 1 -a "$(realpath -m -- "${cflags[0]#-I}")" = "$(realpath "$prefix/$include")"
# Nothing private: every dependency is linked into the shared library, and no static use is offered.
read -r -a libs <<<"$(pkg-config --libs zelto)"
check "pkg-config names the prefix's library directory and -lzelto, nothing else" \
  test "${#libs[@]}" -eq 2 -a "$(realpath -m -- "${libs[0]#-L}")" = "$(realpath "$prefix/$lib")" -a "${libs[1]}" = -lzelto
check "pkg-config adds nothing for static linking" test "$(pkg-config --static --libs zelto)" = "$(pkg-config --libs zelto)"

for host in quickstart shell sync_peer; do
  # shellcheck disable=SC2046  # pkg-config's words are meant to split
  if ! "$cc" -std=c11 -Wall -Wextra -Werror "${host_flags[@]}" -o "$tmp/$host" "$examples/$host.c" \
       $(pkg-config --cflags --libs zelto); then
    echo "check failed: $host.c builds against the installed copy with pkg-config alone" >&2
    failures=$((failures + 1))
  fi
done
# The build tree is on no path the hosts know: the library the loader finds is the installed one.
check "the host loads the installed library" \
  grep -qF "libzelto.so.$major => $prefix/$lib/libzelto.so.$major" <(LD_LIBRARY_PATH=$prefix/$lib ldd "$tmp/quickstart")
out=$(LD_LIBRARY_PATH=$prefix/$lib "$tmp/quickstart" "$tmp/demo" 2>"$tmp/quickstart.err") || {
  echo "the quick start built against the installed copy failed:" >&2
  cat "$tmp/quickstart.err" >&2
  failures=$((failures + 1))
}
check "the quick start built against the installed copy runs to its end" grep -q "^closed the instance$" <<<"$out"

mkdir "$tmp/host"
cp "$examples/quickstart.c" "$tmp/host/"
cat >"$tmp/host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(zelto_host C)
find_package(zelto $version CONFIG REQUIRED)
add_executable(host quickstart.c)
target_link_libraries(host PRIVATE zelto::zelto)
EOF
if ! "$cmake" -S "$tmp/host" -B "$tmp/host/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_C_FLAGS="${host_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${host_flags[*]}" >"$tmp/host.log" 2>&1 ||
   ! "$cmake" --build "$tmp/host/build" >>"$tmp/host.log" 2>&1; then
  echo "check failed: a CMake project finds the installed package and links zelto::zelto" >&2
  cat "$tmp/host.log" >&2
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
