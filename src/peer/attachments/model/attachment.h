#pragma once
// The record of one attachment: its total length and the byte ranges of its file that have been
// received and written.
//
// The ranges are kept sorted by start, never empty, never overlapping or touching (a range that
// ends where the next begins is merged with it) and never past `len`. add_range keeps that; a
// stored record that breaks it is refused when it is read, so the sums and gaps computed here can
// trust it.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cbor/codec.h"
#include "peer/attachments/model/byte_range.h"

namespace zelto::peer::attachments {

// add_range was given bytes that do not lie inside the attachment; the record was left as it was.
struct RangeBeyondLength {
  ByteRange range;
  std::uint64_t len = 0;

  // "Range (8, 4) lies beyond the attachment's length 10"
  std::string message() const;
  std::string debug() const { return "RangeBeyondLength { range: " + range.debug() + ", len: " + std::to_string(len) + " }"; }
  friend bool operator==(const RangeBeyondLength&, const RangeBeyondLength&) = default;
};

class Attachment {
 public:
  Attachment() = default;
  // A record of `len` bytes of which none is present yet.
  explicit Attachment(std::uint64_t len) : len_(len) {}
  // A record of `len` bytes that holds all of them.
  static Attachment complete(std::uint64_t len);
  // A record with these ranges, when they keep the record's rules.
  static std::expected<Attachment, std::string> from_parts(std::uint64_t len, std::vector<ByteRange> ranges);

  std::uint64_t len() const noexcept { return len_; }
  const std::vector<ByteRange>& valid_ranges() const noexcept { return ranges_; }

  // The sum of the ranges' lengths.
  std::uint64_t valid_len() const noexcept;
  // Every byte is present (a record of length 0 always is).
  bool is_complete() const noexcept { return valid_len() == len_; }

  // What can be read at or after `offset`, at most `max` bytes: the part of the first range that
  // ends after the offset, clipped to [offset, offset + max). An offset inside a gap gives the
  // next range's start; an offset past every range gives (offset, 0).
  ByteRange valid_range(std::uint64_t offset, std::uint64_t max) const noexcept;
  // The gaps, in order.
  std::vector<ByteRange> missing_ranges() const;

  // Records bytes [start, start + length) as present. True when the record changed; false when
  // the length is 0 or the bytes were already present. Bytes that would lie past `len` (or wrap
  // around) change nothing and give RangeBeyondLength: the caller decides what a peer that sent
  // them deserves.
  std::expected<bool, RangeBeyondLength> add_range(std::uint64_t start, std::uint64_t length);

  // Attachment { len: 10, valid_ranges: [(0, 4)] }
  std::string debug() const;

  friend bool operator==(const Attachment&, const Attachment&) = default;

 private:
  std::uint64_t len_ = 0;
  std::vector<ByteRange> ranges_;
};

// The stored form: the map {"len": n, "valid_ranges": [[start, length], ...]}, keys in this order.
// Reading needs both keys ("missing field `valid_ranges`") and ranges that keep the rules above.
void cbor_encode(cbor::Writer& w, const Attachment& a);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Attachment& out);

}  // namespace zelto::peer::attachments
