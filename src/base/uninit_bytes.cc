#include "base/uninit_bytes.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zelto::base::block_cache {
namespace {

// Enough for a few runs of payloads in flight at once (a receiver buffers runs of some 8 MiB
// while the previous run is written) without keeping much memory idle.
constexpr std::size_t kMaxBlocks = 32;
constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxBlockBytes = std::size_t{16} << 20;

struct Block {
  void* data;
  std::size_t capacity;
};

struct Cache {
  std::mutex mu;
  std::vector<Block> blocks;
  std::size_t bytes = 0;
};

// Never destroyed: blocks are given back from threads that may outlive static destruction.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

void* acquire_cached(std::size_t n, std::size_t& capacity) noexcept {
  if (n < kMinBytes || n > kMaxBlockBytes) return nullptr;
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  // The smallest block that fits without more than a quarter to spare.
  auto best = c.blocks.end();
  for (auto it = c.blocks.begin(); it != c.blocks.end(); ++it) {
    if (it->capacity >= n && it->capacity - it->capacity / 4 <= n &&
        (best == c.blocks.end() || it->capacity < best->capacity)) {
      best = it;
    }
  }
  if (best == c.blocks.end()) return nullptr;
  Block b = *best;
  *best = c.blocks.back();
  c.blocks.pop_back();
  c.bytes -= b.capacity;
  capacity = b.capacity;
  return b.data;
}

void release(void* block, std::size_t capacity) noexcept {
  if (block == nullptr) return;
  if (capacity >= kMinBytes && capacity <= kMaxBlockBytes) {
    Cache& c = cache();
    std::lock_guard lk(c.mu);
    if (c.blocks.size() < kMaxBlocks && c.bytes + capacity <= kMaxBytes) {
      c.blocks.push_back(Block{block, capacity});
      c.bytes += capacity;
      return;
    }
  }
  std::free(block);
}

void clear() noexcept {
  std::vector<Block> dropped;
  {
    Cache& c = cache();
    std::lock_guard lk(c.mu);
    dropped.swap(c.blocks);
    c.bytes = 0;
  }
  for (const Block& b : dropped) std::free(b.data);
}

Held held() noexcept {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  return Held{c.blocks.size(), c.bytes};
}

}  // namespace zelto::base::block_cache
