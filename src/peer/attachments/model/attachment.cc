/*
 * Keeps the record of which bytes of an attachment are present as a sorted list of disjoint
 * ranges. Outside data enters through from_parts, which the CBOR decoder also uses, while
 * add_range merges new bytes into the list. The lookups, sums and gap walks check nothing again:
 * they rely on the order and bounds these two maintain, so a change to either must preserve them.
 */
#include "peer/attachments/model/attachment.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zelto::peer::attachments {

namespace record_detail {
namespace {

// The shape of the stored map; Attachment checks the ranges after reading it.
struct AttachmentWire {
  std::uint64_t len = 0;
  std::vector<ByteRange> valid_ranges;
};

constexpr auto cbor_record(std::type_identity<AttachmentWire>) {
  using cbor::field;
  return cbor::record("Attachment", field("len", &AttachmentWire::len),
                      field("valid_ranges", &AttachmentWire::valid_ranges));
}

// The first range whose end lies after `offset`.
std::vector<ByteRange>::const_iterator first_ending_after(const std::vector<ByteRange>& ranges,
                                                          std::uint64_t offset) {
  // Binary search: it works because sorted, disjoint ranges also have ascending ends. A range
  // ending exactly at the offset is skipped, since its end is exclusive.
  return std::partition_point(ranges.begin(), ranges.end(), [&](const ByteRange& r) { return r.end() <= offset; });
}

}  // namespace
}  // namespace record_detail

std::string RangeBeyondLength::message() const {
  return "Range " + range.debug() + " lies beyond the attachment's length " + std::to_string(len);
}

Attachment Attachment::complete(std::uint64_t len) {
  Attachment a(len);
  // Length 0 gets no range, because an empty one would break the record's rules.
  if (len > 0) a.ranges_.push_back(ByteRange{0, len});
  return a;
}

std::expected<Attachment, std::string> Attachment::from_parts(std::uint64_t len, std::vector<ByteRange> ranges) {
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    if (r.len == 0) return std::unexpected("valid range " + r.debug() + " is empty");
    // Comparing with len - r.len avoids a sum that could wrap; the first test keeps that
    // subtraction from underflowing. With len 10, (8, 4) fails as 8 > 6.
    if (r.len > len || r.start > len - r.len)
      return std::unexpected("valid range " + r.debug() + " lies beyond the length " + std::to_string(len));
    // The first range is exempt so that it may start at 0, which equals the initial previous_end.
    if (i > 0 && r.start <= previous_end)
      return std::unexpected("valid range " + r.debug() + " overlaps, touches or precedes the range before it");
    previous_end = r.end();
  }
  Attachment a(len);
  a.ranges_ = std::move(ranges);
  return a;
}

std::uint64_t Attachment::valid_len() const noexcept {
  std::uint64_t sum = 0;
  for (const ByteRange& r : ranges_) sum += r.len;
  return sum;
}

ByteRange Attachment::valid_range(std::uint64_t offset, std::uint64_t max) const noexcept {
  auto it = record_detail::first_ending_after(ranges_, offset);
  if (it == ranges_.end()) return ByteRange{offset, 0};
  // With ranges (0, 4) and (6, 2), offset 4 and max 1 give (6, 0): the next range's start is
  // reported even when it lies outside the window.
  return range_intersect(*it, ByteRange{offset, max});
}

std::vector<ByteRange> Attachment::missing_ranges() const {
  std::vector<ByteRange> out;
  std::uint64_t cursor = 0;
  for (const ByteRange& r : ranges_) {
    // With len 10 and ranges (0, 4), (6, 2), the gaps are (4, 2) here and (8, 2) after the loop.
    if (r.start > cursor) out.push_back(ByteRange{cursor, r.start - cursor});
    cursor = r.end();
  }
  if (cursor < len_) out.push_back(ByteRange{cursor, len_ - cursor});
  return out;
}

std::expected<bool, RangeBeyondLength> Attachment::add_range(std::uint64_t start, std::uint64_t length) {
  if (length == 0) return false;
  if (length > len_ || start > len_ - length) return std::unexpected(RangeBeyondLength{ByteRange{start, length}, len_});
  const std::uint64_t end = start + length;

  // Already covered by the range that reaches past `start`?
  if (auto it = record_detail::first_ending_after(ranges_, start); it != ranges_.end() && it->start <= start && it->end() >= end)
    return false;

  // A range with the same start ends up after the new one, so the loop below swallows it.
  auto pos = std::partition_point(ranges_.begin(), ranges_.end(), [&](const ByteRange& r) { return r.start < start; });
  pos = ranges_.insert(pos, ByteRange{start, length});

  // Swallow the followers it reaches (touching counts).
  auto next = std::next(pos);
  auto last = next;
  std::uint64_t merged_end = end;
  while (last != ranges_.end() && merged_end >= last->start) {
    merged_end = std::max(merged_end, last->end());
    ++last;
  }
  pos->len = merged_end - pos->start;
  // erase returns the position after the removed ranges, so the one before it is the new range.
  pos = std::prev(ranges_.erase(next, last));

  // Join the range before it when that one reaches it.
  if (pos != ranges_.begin()) {
    auto before = std::prev(pos);
    if (before->end() >= pos->start) {
      // Adding (4, 2) to (0, 4), (6, 2) first grows the new range to (4, 4), then joins it here
      // into (0, 8).
      before->len = std::max(before->end(), pos->end()) - before->start;
      ranges_.erase(pos);
    }
  }
  return true;
}

std::string Attachment::debug() const {
  std::string out = "Attachment { len: " + std::to_string(len_) + ", valid_ranges: [";
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (i > 0) out += ", ";
    out += ranges_[i].debug();
  }
  return out + "] }";
}

void cbor_encode(cbor::Writer& w, const Attachment& a) {
  w.map(2);
  w.text("len");
  w.u64(a.len());
  w.text("valid_ranges");
  w.array(a.valid_ranges().size());
  for (const ByteRange& r : a.valid_ranges()) {
    w.array(2);
    w.u64(r.start);
    w.u64(r.len);
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Attachment& out) {
  record_detail::AttachmentWire wire;
  if (auto d = cbor::decode(r, head, wire); !d) return d;
  // Decoding checks only the shape; out is assigned only once the ranges pass too.
  auto checked = Attachment::from_parts(wire.len, std::move(wire.valid_ranges));
  if (!checked) return std::unexpected(cbor::custom(std::move(checked.error())));
  out = std::move(*checked);
  return {};
}

}  // namespace zelto::peer::attachments
