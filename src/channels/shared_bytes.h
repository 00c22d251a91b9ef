#pragma once
// An immutable byte buffer shared by reference counting, and views of part of it that keep the
// whole buffer alive. Channel messages move through the channel layer and the multiplexer in this
// form: an encoded message is built once and then only passed on, and a received payload is a view
// into the delivered message rather than a copy of it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::channels {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the vector over without copying.
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), size_(owner_->size()) {}
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes copy_of(std::string_view text) {
    auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return copy_of(std::span<const std::uint8_t>(p, text.size()));
  }

  std::span<const std::uint8_t> bytes() const {
    if (!owner_) return {};
    return std::span<const std::uint8_t>(owner_->data() + offset_, size_);
  }
  const std::uint8_t* data() const { return bytes().data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The view of `part`, which must lie inside bytes(); shares the buffer.
  SharedBytes slice_of(std::span<const std::uint8_t> part) const {
    SharedBytes s;
    if (part.empty()) return s;
    s.owner_ = owner_;
    s.offset_ = static_cast<std::size_t>(part.data() - owner_->data());
    s.size_ = part.size();
    return s;
  }
  // Whether `part` lies inside this view's bytes (so slice_of may take it).
  bool contains(std::span<const std::uint8_t> part) const {
    auto b = bytes();
    return !part.empty() && !b.empty() && part.data() >= b.data() && part.data() + part.size() <= b.data() + b.size();
  }

  std::vector<std::uint8_t> to_vector() const {
    auto b = bytes();
    return {b.begin(), b.end()};
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zelto::channels
