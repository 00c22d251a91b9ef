#pragma once
// A read-only view into a shared, reference-counted block of bytes. Whatever is cut out of a block
// (a chunk of a message, a frame's payload, a message handed to the host) is a slice of it, so
// cutting copies nothing. The owner is any object: a byte vector, bytes that were never zero-filled
// (a block a stream was read into, an encoder's output), or a buffer that a host lent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uninit_bytes.h"

namespace zelto::base {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    whole_ = std::span<const std::uint8_t>(*owned);
    len_ = whole_.size();
    owner_ = std::move(owned);
  }
  SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> buf, std::size_t off, std::size_t len)
      : whole_(buf ? std::span<const std::uint8_t>(*buf) : std::span<const std::uint8_t>()),
        owner_(std::move(buf)),
        off_(off),
        len_(len) {}
  // The first `len` bytes of `bytes`, which the view then owns.
  SharedBytes(UninitBytes bytes, std::size_t len) {
    auto owned = std::make_shared<const UninitBytes>(std::move(bytes));
    whole_ = owned->span();
    len_ = len;
    owner_ = std::move(owned);
  }
  // `len` bytes at `off` of `whole`, which `owner` keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> whole, std::size_t off, std::size_t len)
      : whole_(whole), owner_(std::move(owner)), off_(off), len_(len) {}

  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes copy_of(std::string_view text) {
    auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return copy_of(std::span<const std::uint8_t>(p, text.size()));
  }

  std::span<const std::uint8_t> span() const { return owner_ ? whole_.subspan(off_, len_) : std::span<const std::uint8_t>(); }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return whole_[off_ + i]; }
  // The whole block this view lies in (0 without one).
  std::size_t buffer_size() const { return owner_ ? whole_.size() : 0; }
  // A sub-range sharing the same block; `off + len` must not pass the end. An empty one holds no
  // block, so that it keeps nothing alive.
  SharedBytes slice(std::size_t off, std::size_t len) const {
    if (len == 0) return {};
    return SharedBytes(owner_, whole_, off_ + off, len);
  }
  // Drops the first n bytes of this view (n at most its size).
  void advance(std::size_t n) {
    off_ += n;
    len_ -= n;
  }
  std::vector<std::uint8_t> to_vector() const {
    auto s = span();
    return {s.begin(), s.end()};
  }
  // Whether this view and `other` lie in the same block (bytes taken without a copy).
  bool shares_block_with(const SharedBytes& other) const { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.span(), y = b.span();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::span<const std::uint8_t> whole_;
  std::shared_ptr<const void> owner_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace zelto::base
