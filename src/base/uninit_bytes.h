#pragma once
// A byte buffer that is never zero-filled: for bytes a writer fills before anyone reads them (an
// encoder's or decoder's output, a read block), where a value-initialised vector would first
// write every byte once for nothing. Resizing keeps the bytes already there; shrinking gives the
// tail back to the allocator in place rather than moving what is kept, so a buffer made at an
// upper bound and cut to what was written costs no copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace zelto::base {

class UninitBytes {
 public:
  UninitBytes() = default;
  explicit UninitBytes(std::size_t n) { resize(n); }
  UninitBytes(UninitBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  UninitBytes& operator=(UninitBytes&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  UninitBytes(const UninitBytes&) = delete;
  UninitBytes& operator=(const UninitBytes&) = delete;
  ~UninitBytes() { std::free(data_); }

  // `n` bytes: the first min(n, size()) as they were, any beyond undefined until written.
  void resize(std::size_t n) {
    if (n == size_) return;
    if (n == 0) {
      std::free(std::exchange(data_, nullptr));
      size_ = 0;
      return;
    }
    void* p = std::realloc(data_, n);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    size_ = n;
  }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zelto::base
