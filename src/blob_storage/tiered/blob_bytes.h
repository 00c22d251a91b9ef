// The bytes of one in-memory blob. Up to `kMapFrom` they live on the heap; from there on in a
// mapping of their own, grown in place or moved by the kernel rather than copied, and unmapped
// when dropped. A blob grows up to the per-blob limit and is then freed whole: on the heap, the
// C library would answer each such free by raising its mmap threshold to the block's size and
// its trim threshold to twice that, after which every thread's arena may keep that much free at
// its top for good. Blocks below `kMapFrom` are never mapped by the library, so freeing them moves
// neither threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zelto::blob_storage::tiered {

class BlobBytes {
 public:
  // The C library's own smallest mmap threshold.
  static constexpr std::size_t kMapFrom = std::size_t{128} << 10;

  BlobBytes() = default;
  BlobBytes(BlobBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        mapped_(std::exchange(o.mapped_, 0)) {}
  BlobBytes& operator=(BlobBytes&& o) noexcept {
    BlobBytes moved(std::move(o));
    swap(moved);
    return *this;
  }
  // Copies are made on purpose only (`copy_of`).
  BlobBytes(const BlobBytes&) = delete;
  BlobBytes& operator=(const BlobBytes&) = delete;
  ~BlobBytes() { release(); }

  static BlobBytes copy_of(std::span<const std::uint8_t> bytes);

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Room without another allocation: what was asked for, though a mapping has whole pages.
  std::size_t capacity() const noexcept { return capacity_; }
  // Whether the bytes are in a mapping of their own (its length), else 0.
  std::size_t mapped_length() const noexcept { return mapped_; }
  std::uint8_t* begin() noexcept { return data_; }
  std::uint8_t* end() noexcept { return data_ + size_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  // Room for `n` bytes; throws std::bad_alloc when it cannot be had, as a vector does.
  void reserve(std::size_t n);
  // New bytes are zeros; a smaller size keeps the room.
  void resize(std::size_t n);
  void clear() noexcept { size_ = 0; }
  void append(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  void swap(BlobBytes& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(mapped_, o.mapped_);
  }

  friend bool operator==(const BlobBytes& a, std::span<const std::uint8_t> b) noexcept;

 private:
  // Gives back the block or the mapping the bytes are in; the fields stay as they were.
  void release_storage() noexcept;
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace zelto::blob_storage::tiered
