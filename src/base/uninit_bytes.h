#pragma once
// A byte buffer that is never zero-filled: for bytes a writer fills before anyone reads them (an
// encoder's or decoder's output, a read block), where a value-initialised vector would first
// write every byte once for nothing. Resizing keeps the bytes already there.
//
// Large blocks (a payload being decoded, a run of a file) come from a small process-wide cache of
// blocks given back earlier. A block that big comes from the allocator as fresh pages, which the
// kernel faults in and zero-fills one by one while the writer fills them, and goes back to the
// system when freed: for a stream of payloads of about one size that was a fifth of the
// receiving side's time. Shrinking a large block a little keeps it whole (its slack is at most a
// quarter), so it goes back to the cache at the size it came in; shrinking it more gives the tail
// back in place, so a buffer made at an upper bound and cut to what was written costs no copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace zelto::base {

namespace block_cache {
// Blocks of at least this many bytes are cached.
inline constexpr std::size_t kMinBytes = std::size_t{256} << 10;
// A cached block of `n` or more bytes with at most a quarter to spare; `capacity` gets its size.
// Null when none fits (or `n` is not a cached size).
void* acquire_cached(std::size_t n, std::size_t& capacity) noexcept;
// Gives a block from `acquire_cached` or the allocator back: cached while the cache has room,
// freed otherwise.
void release(void* block, std::size_t capacity) noexcept;
// Drops every cached block (for tests that count them).
void clear() noexcept;
// Blocks and bytes cached now.
struct Held {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
};
Held held() noexcept;
}  // namespace block_cache

class UninitBytes {
 public:
  UninitBytes() = default;
  explicit UninitBytes(std::size_t n) { resize(n); }
  UninitBytes(UninitBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  UninitBytes& operator=(UninitBytes&& o) noexcept {
    if (this != &o) {
      drop();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  UninitBytes(const UninitBytes&) = delete;
  UninitBytes& operator=(const UninitBytes&) = delete;
  ~UninitBytes() { drop(); }

  // `n` bytes: the first min(n, size()) as they were, any beyond undefined until written.
  void resize(std::size_t n) {
    if (n == size_) return;
    if (n == 0) {
      drop();
      return;
    }
    if (n <= capacity_) {
      // A little shorter: kept whole, to go back to the cache at its size. Much shorter: the
      // tail goes back to the allocator in place, without moving what is kept.
      if (capacity_ < block_cache::kMinBytes || n < capacity_ - capacity_ / 4) reallocate(n);
      size_ = n;
      return;
    }
    if (n >= block_cache::kMinBytes) {
      std::size_t capacity = 0;
      if (void* p = block_cache::acquire_cached(n, capacity)) {
        if (size_ != 0) std::memcpy(p, data_, size_);
        block_cache::release(data_, capacity_);
        data_ = static_cast<std::uint8_t*>(p);
        size_ = n;
        capacity_ = capacity;
        return;
      }
    }
    reallocate(n);
    size_ = n;
  }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

 private:
  // Reallocates to exactly `n` bytes, in place where the allocator can (growing or shrinking).
  void reallocate(std::size_t n) {
    void* p = std::realloc(data_, n);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = n;
  }
  void drop() noexcept {
    if (data_ != nullptr) block_cache::release(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zelto::base
