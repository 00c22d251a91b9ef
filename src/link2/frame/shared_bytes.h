#pragma once
// The byte buffer that link data travels in: a read-only view into a shared, reference-counted
// block. A frame's payload is a slice of the chunk it arrived in, and a message handed to the host
// is that same slice, so a frame that lies in one chunk is never copied. The owner is any object
// (a vector, or a buffer that the host lent), so the host's bytes can be wrapped without a copy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::link2::frame {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    whole_ = std::span<const std::uint8_t>(*owned);
    len_ = whole_.size();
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
  // A sub-range sharing the same block; `off + len` must not pass the end.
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
  // Whether this view and `other` lie in the same block (a payload taken without a copy).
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

// The bytes as a byte-string literal with escapes, b"ab\x00\n": how payloads appear in error texts.
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zelto::link2::frame
