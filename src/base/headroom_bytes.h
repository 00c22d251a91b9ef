#pragma once
// Bytes with free room kept in front of them, for a head that is known only later (a frame's
// header and fields before a run read from a file). The bytes are read once into their place,
// never zero-filled, and the head is written into the room when the frame is made, so the frame
// is the block itself rather than a copy of head and bytes.
//
// A copy is a real copy (messages that carry these are copyable); a move hands the block over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "base/shared_bytes.h"
#include "base/uninit_bytes.h"

namespace zelto::base {

class HeadroomBytes {
 public:
  HeadroomBytes() = default;
  // `len` bytes, undefined until written through `body`, behind `room` free bytes.
  HeadroomBytes(std::size_t room, std::size_t len) : room_(room), len_(len) {
    if (room + len != 0) block_.resize(room + len);
  }
  // A copy of `bytes` behind `room` free bytes.
  static HeadroomBytes copy_of(std::span<const std::uint8_t> bytes, std::size_t room) {
    HeadroomBytes out(room, bytes.size());
    if (!bytes.empty()) std::memcpy(out.body().data(), bytes.data(), bytes.size());
    return out;
  }

  HeadroomBytes(HeadroomBytes&& o) noexcept
      : block_(std::move(o.block_)), room_(std::exchange(o.room_, 0)), len_(std::exchange(o.len_, 0)) {}
  HeadroomBytes& operator=(HeadroomBytes&& o) noexcept {
    if (this != &o) {
      block_ = std::move(o.block_);
      room_ = std::exchange(o.room_, 0);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  HeadroomBytes(const HeadroomBytes& o) : HeadroomBytes(copy_of(o.view(), o.room_)) {}
  HeadroomBytes& operator=(const HeadroomBytes& o) {
    if (this != &o) *this = copy_of(o.view(), o.room_);
    return *this;
  }
  ~HeadroomBytes() = default;

  std::span<std::uint8_t> body() noexcept { return {block_.data() + room_, len_}; }
  std::span<const std::uint8_t> view() const noexcept {
    return len_ == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(block_.data() + room_, len_);
  }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  // The free bytes in front of the body.
  std::size_t room() const noexcept { return room_; }

  // Keeps only `n` bytes of the body from `off` on; what goes before them joins the room, so
  // nothing moves.
  void keep(std::size_t off, std::size_t n) noexcept {
    room_ += off;
    len_ = n;
  }

  // The block as `head` followed by the body, in one shared view; `head` is at most room() long.
  SharedBytes with_head(std::span<const std::uint8_t> head) && {
    const std::size_t start = room_ - head.size();
    if (!head.empty()) std::memcpy(block_.data() + start, head.data(), head.size());
    const std::size_t end = room_ + len_;
    room_ = 0;
    len_ = 0;
    if (end == start) return {};
    auto owned = std::make_shared<const UninitBytes>(std::move(block_));
    std::span<const std::uint8_t> whole = owned->span();
    return SharedBytes(std::move(owned), whole, start, end - start);
  }

 private:
  UninitBytes block_;
  std::size_t room_ = 0;
  std::size_t len_ = 0;
};

}  // namespace zelto::base
