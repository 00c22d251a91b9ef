/*
 * Keeps a blob's bytes in a heap block while small and in an anonymous mapping once large. Growth
 * goes through reserve, which picks the storage; a nonzero mapped length marks a mapping and
 * decides how the storage is given back. Storage never goes from a mapping back to the heap except
 * by a full release.
 */
#include "blob_storage/tiered/blob_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelto::blob_storage::tiered {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

// `n` rounded up to whole pages; 0 when that would overflow.
std::size_t whole_pages(std::size_t n) noexcept {
  const std::size_t page = page_size();
  if (n > static_cast<std::size_t>(-1) - (page - 1)) return 0;
  // With 4096-byte pages, 131073 becomes 135168, which is 33 pages.
  return (n + page - 1) / page * page;
}

std::uint8_t* map(std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

BlobBytes BlobBytes::copy_of(std::span<const std::uint8_t> bytes) {
  BlobBytes out;
  out.append(bytes);
  return out;
}

void BlobBytes::reserve(std::size_t n) {
  if (n <= capacity_) return;
  // A mapping's last page often has spare room, so only the recorded capacity moves. Reserving
  // 200000 bytes maps 200704 with 4096-byte pages; a later request for 200500 needs no system
  // call.
  if (mapped_ != 0 && n <= mapped_) {
    capacity_ = n;
    return;
  }
  // Only heap or null pointers get here: a mapped blob has a capacity of at least kMapFrom, and n
  // is above the capacity. If realloc fails, the old block and the fields are untouched.
  if (n < kMapFrom) {
    void* p = std::realloc(data_, n);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = n;
    return;
  }
  const std::size_t length = whole_pages(n);
  if (length == 0) throw std::bad_alloc();
#if defined(__linux__)
  if (mapped_ != 0) {
    // The kernel moves the pages, if it must move at all: no copy.
    void* p = ::mremap(data_, mapped_, length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    mapped_ = length;
    capacity_ = n;
    return;
  }
#endif
  // The new mapping is made before the old block is freed, so a throw leaves the content intact.
  // The release must come before the fields change, since it reads them.
  std::uint8_t* p = map(length);
  if (size_ != 0) std::memcpy(p, data_, size_);
  release_storage();
  data_ = p;
  mapped_ = length;
  capacity_ = n;
}

void BlobBytes::resize(std::size_t n) {
  if (n > size_) {
    reserve(n);
    // Bytes past the size may be left over from before a shrink, so they are cleared on every
    // growth.
    std::memset(data_ + size_, 0, n - size_);
  }
  size_ = n;
}

void BlobBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > static_cast<std::size_t>(-1) - size_) throw std::bad_alloc();
  // May move the storage, so the input must not point into this blob's own bytes.
  reserve(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void BlobBytes::release_storage() noexcept {
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
}

void BlobBytes::release() noexcept {
  release_storage();
  data_ = nullptr;
  size_ = capacity_ = mapped_ = 0;
}

bool operator==(const BlobBytes& a, std::span<const std::uint8_t> b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace zelto::blob_storage::tiered
