# Sourced by scripts/test, scripts/demo and scripts/build-cost: the compiler cache, the number of build
# jobs the machine's memory holds, and the configurations of the three build trees, so that what
# scripts/build-cost measures is what the others build.

# One compiler cache per machine, shared by every checkout of the project.
zelto_ccache_env() {
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/zelto-ccache}
  export CCACHE_BASEDIR="$root"
  export CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DISABLE=1
}

# Sets jobs and link_jobs. A sanitizer compile of one of the larger test batches peaks near 2.2 GB under
# clang (3.4 GB under g++, 1.4 GB in the smaller ThreadSanitizer tree) and a link near 2 GB, so a job
# per core runs a many-core machine out of memory (the compiler is killed).
zelto_jobs() {
  local mem_kb cg_kb gb_kb mem_jobs cores
  mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  if [ -r /sys/fs/cgroup/memory.max ] && grep -qx '[0-9]*' /sys/fs/cgroup/memory.max; then
    cg_kb=$(( $(cat /sys/fs/cgroup/memory.max) / 1024 ))
    [ "$cg_kb" -lt "$mem_kb" ] && mem_kb=$cg_kb
  fi
  gb_kb=$((1024 * 1024))
  mem_jobs=$(( 2 * mem_kb / (5 * gb_kb) )); [ "$mem_jobs" -ge 1 ] || mem_jobs=1
  link_jobs=$(( mem_kb / (4 * gb_kb) )); [ "$link_jobs" -ge 1 ] || link_jobs=1
  cores=$(nproc)
  jobs=${ZELTOBUILD_JOBS:-$(( cores < mem_jobs ? cores : mem_jobs ))}
  mem_gb=$((mem_kb / gb_kb))
}

# zelto_configure_ci <dir> [cmake args...]: Debug at -O0 with AddressSanitizer and
# UndefinedBehaviorSanitizer. -g1: line tables and function names, enough for sanitizer stack traces;
# full debug information made the build outgrow the disk of a small CI machine.
# Compiled by clang: it builds this tree in a little over half the CPU time g++ takes (the test
# files in half, at two thirds of the memory), which is what a cold build on a small machine pays.
# Unoptimised: clang's optimiser took half of each library compile, and the tests run slower
# without it (about 22 CPU-minutes instead of 12) by less than the build gains (about 36), so a cold
# run on two cores ends sooner; the sanitizers check the same at either level.
# g++ builds the ThreadSanitizer tree (at -O1) and the Release library of scripts/demo, so both
# compilers keep compiling the code.
# Most of the tree's disk is its test programs, each linking much of the library: they are linked
# with unused functions and data dropped (-ffunction-sections, --gc-sections) and their line tables
# compressed (-gz), the libraries are thin archives naming their objects instead of copying them.
# That took the tree from 32 GB to about half (15 GB), where an almost full CI disk had stopped the link;
# with the tests added since it is 27 GB again.
# Warnings are errors here (ZELTO_WERROR), and in the ThreadSanitizer tree, so that no new clang or g++
# warning gets in.
zelto_configure_ci() {
  local dir=$1; shift
  # A tree configured for another compiler keeps it; start that one afresh.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  local flags="-g1 -O0 -gz -ffunction-sections -fdata-sections"
  local link="-Wl,--gc-sections"
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DCMAKE_C_FLAGS_DEBUG="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" \
    -DCMAKE_CXX_ARCHIVE_CREATE="<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_C_ARCHIVE_CREATE="<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_CXX_ARCHIVE_APPEND="<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_C_ARCHIVE_APPEND="<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DZELTO_SANITIZE=ON -DZELTO_WERROR=ON -DCMAKE_JOB_POOLS="link=$link_jobs" -DCMAKE_JOB_POOL_LINK=link "$@" >/dev/null
}

# zelto_configure_tsan <dir> [cmake args...]: the components whose tests run again under ThreadSanitizer.
zelto_configure_tsan() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" \
    -DZELTO_TSAN=ON -DZELTO_WERROR=ON -DZELTO_ONLY="frame_cache;runtime;utils;configuration;metrics;quarvel_sqlite;backend_sqlite3;lume_peer_store_propagation;blob_storage_tiered;rotating_file;on_disk_logs;transports" \
    -DCMAKE_JOB_POOLS="link=$link_jobs" -DCMAKE_JOB_POOL_LINK=link "$@" >/dev/null
}

# zelto_configure_demo <dir> [cmake args...]: the Release library and the example hosts.
zelto_configure_demo() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_TESTS=OFF "$@" >/dev/null
}
zelto_demo_targets=(zelto_quickstart zelto_shell zelto_sync_peer)
