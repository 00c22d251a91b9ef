#pragma once
// A run of bytes of an attachment file: `len` bytes from `start` on.
#include <cstdint>
#include <limits>
#include <string>

#include "cbor/codec.h"

namespace zelto::peer::attachments {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t len = 0;

  // One past the last byte. Ranges of a valid record never wrap (the record's length bounds them);
  // a range made from outside numbers is clamped at the top of the address space instead.
  std::uint64_t end() const noexcept {
    return len > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                    : start + len;
  }
  bool empty() const noexcept { return len == 0; }

  // "(0, 4)"
  std::string debug() const;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The bytes two ranges share; at the larger start with length 0 when they share none.
ByteRange range_intersect(const ByteRange& a, const ByteRange& b) noexcept;

// The stored form is the two-element array [start, length].
constexpr auto cbor_record(std::type_identity<ByteRange>) {
  using cbor::field;
  return cbor::record_array("ByteRange", field("start", &ByteRange::start), field("len", &ByteRange::len));
}

}  // namespace zelto::peer::attachments
