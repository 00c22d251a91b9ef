#include "backend_sqlite3/engine/memory.h"

#include <sqlcipher/sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#ifdef __has_include
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace zelto::backend_sqlite3 {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define ZELTO_SQLITE_BLOCKS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELTO_SQLITE_BLOCKS_POISONED 1
#endif
#endif
#ifdef ZELTO_SQLITE_BLOCKS_POISONED
#define ZELTO_SQLITE_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define ZELTO_SQLITE_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define ZELTO_SQLITE_POISON(block, bytes) static_cast<void>(0)
#define ZELTO_SQLITE_UNPOISON(block, bytes) static_cast<void>(0)
#endif

// The capacity sits in the 8 bytes before the block SQLite gets, which keeps SQLite's 8-byte
// alignment on top of the C library's.
constexpr int kHeader = 8;
// Small blocks are made in steps of 16 bytes, so that a freed one fits the next request of its
// class exactly; the largest a thread keeps holds a statement's cursor with room to spare.
constexpr int kStep = 16;
constexpr int kLargestKept = 512;
constexpr int kClasses = kLargestKept / kStep;
constexpr int kKeptPerClass = 8;
constexpr std::size_t kKeptBytes = 16 * 1024;

// Constant-initialised and trivially destructible, so it can be read in any destructor, also
// after the thread's release below has run.
struct KeptBlocks {
  std::array<std::array<void*, kKeptPerClass>, kClasses> blocks{};
  std::array<std::uint8_t, kClasses> count{};
  std::size_t bytes = 0;
  bool registered = false;
  bool closed = false;
};
thread_local KeptBlocks t_kept;

std::int64_t& capacity_of_block(void* block) noexcept { return *static_cast<std::int64_t*>(block); }

// Frees what the thread kept when it ends; a block freed after that goes back to the C library.
struct KeptRelease {
  ~KeptRelease() {
    for (int c = 0; c < kClasses; ++c) {
      while (t_kept.count[c] > 0) {
        void* block = t_kept.blocks[c][--t_kept.count[c]];
        ZELTO_SQLITE_UNPOISON(block, (c + 1) * kStep + kHeader);
        std::free(block);
      }
    }
    t_kept.bytes = 0;
    t_kept.closed = true;
  }
};
thread_local KeptRelease t_release;

int capacity_for(int n) noexcept {
  if (n <= kLargestKept) return n <= kStep ? kStep : (n + kStep - 1) / kStep * kStep;
  return (n + 7) & ~7;
}

void* fresh(int capacity) noexcept {
  void* block = std::malloc(static_cast<std::size_t>(capacity) + kHeader);
  if (block == nullptr) return nullptr;
  capacity_of_block(block) = capacity;
  return static_cast<char*>(block) + kHeader;
}

void* allocate(int n) noexcept {
  if (n < 0) return nullptr;
  const int capacity = capacity_for(n);
  if (capacity <= kLargestKept) {
    KeptBlocks& kept = t_kept;
    const int c = capacity / kStep - 1;
    if (kept.count[c] > 0) {
      void* block = kept.blocks[c][--kept.count[c]];
      ZELTO_SQLITE_UNPOISON(block, capacity + kHeader);
      kept.bytes -= static_cast<std::size_t>(capacity) + kHeader;
      return static_cast<char*>(block) + kHeader;
    }
  }
  return fresh(capacity);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  const auto capacity = capacity_of_block(block);
  if (capacity <= kLargestKept) {
    KeptBlocks& kept = t_kept;
    const auto c = static_cast<int>(capacity / kStep - 1);
    const std::size_t bytes = static_cast<std::size_t>(capacity) + kHeader;
    if (!kept.closed && kept.count[c] < kKeptPerClass && kept.bytes + bytes <= kKeptBytes) {
      if (!kept.registered) {
        // The first block kept makes the thread free its blocks when it ends.
        static_cast<void>(&t_release);
        kept.registered = true;
      }
      ZELTO_SQLITE_POISON(block, bytes);
      kept.blocks[c][kept.count[c]++] = block;
      kept.bytes += bytes;
      return;
    }
  }
  std::free(block);
}

int size_of(void* p) noexcept {
  if (p == nullptr) return 0;
  return static_cast<int>(capacity_of_block(static_cast<char*>(p) - kHeader));
}

// Any block is the C library's with its header, so a resize is the C library's own, which may grow
// or shrink in place; a resized block of at most the largest kept size is of its class exactly.
void* resize(void* p, int n) noexcept {
  if (p == nullptr) return allocate(n);
  if (n < 0) return nullptr;
  const int capacity = capacity_for(n);
  if (capacity == size_of(p)) return p;
  void* block = std::realloc(static_cast<char*>(p) - kHeader, static_cast<std::size_t>(capacity) + kHeader);
  if (block == nullptr) return nullptr;
  capacity_of_block(block) = capacity;
  return static_cast<char*>(block) + kHeader;
}

int roundup(int n) noexcept { return capacity_for(n); }
int init(void*) noexcept { return SQLITE_OK; }
void shutdown(void*) noexcept {}

const sqlite3_mem_methods kMethods = {allocate, release, resize, size_of, roundup, init, shutdown, nullptr};

}  // namespace

const sqlite3_mem_methods& sqlite_memory_methods() noexcept { return kMethods; }

}  // namespace zelto::backend_sqlite3
