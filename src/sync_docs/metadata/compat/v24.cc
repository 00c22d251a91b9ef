/*
 * Decodes a v24 scan record from a byte span and converts its continuity to the current per-tier
 * form. read_record checks the outer pair and hands a non-null second element to read_continuity,
 * which collects the entries in a ContinuityForm before building the result. to_current is a
 * separate step on the decoded value and does no parsing.
 */
#include "sync_docs/metadata/compat/v24.h"

#include <array>

namespace zelto::sync_docs::metadata::compat::v24 {
namespace {

using cbor::Error;
using cbor::field;
using cbor::Item;
using cbor::Reader;
using cbor::Type;

// The order is tied to decode_kinds, which maps position 0 to Diffs and the other to Summaries.
constexpr std::array<std::string_view, 2> kKindNames{"D", "S"};

struct KindList {
  boost::container::small_vector<ScanMarkKind, 2> kinds;
};

// Appends to out in stored order and keeps duplicates; an empty array adds nothing. After an error
// out may hold the kinds read so far.
cbor::Result decode_kinds(Reader& r, const Item& head, KindList& out) {
  if (head.type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a sequence"));
  for (;;) {
    auto item = r.next();
    if (!item) return std::unexpected(std::move(item.error()));
    if (item->type == Type::End) return {};
    // Only the names: a variant index is not a stored form here.
    if (item->type == Type::Unsigned) return std::unexpected(cbor::invalid_type(cbor::describe(*item), "enum ScanMarkKind"));
    auto i = cbor::read_unit_variant(r, *item, kKindNames, "ScanMarkKind");
    if (!i) return std::unexpected(std::move(i.error()));
    out.kinds.push_back(*i == 0 ? ScanMarkKind::Diffs : ScanMarkKind::Summaries);
  }
}

constexpr auto marker_fields() {
  return cbor::record("ScanMarker", field("diffs", &ScanMarker::diffs), field("summaries", &ScanMarker::summaries));
}

// Collects the entries as they arrive, in whatever order the map has them, so a ScanContinuity is
// built only after the required keys have been checked.
struct ContinuityForm {
  ScanMarker scan_marker;
  ByteArray local_permission_hash;
  ByteArray remote_permission_hash;
  std::optional<std::vector<std::string>> excluded_collections;
  KindList scans_performed;
};

}  // namespace


namespace {


std::expected<ScanContinuity, Error> read_continuity(Reader& r, const Item& head) {
  ContinuityForm form;
  auto seen = read_map_entries(r, head, "ScanContinuity",
                               {"scan_marker", "local_permission_hash", "remote_permission_hash",
                                "excluded_collections", "scans_performed"},
                               [&](std::size_t i) -> cbor::Result {
                                 // The decoders below take a head item, so the value's first item
                                 // is read here once for all five cases.
                                 auto h = r.next();
                                 if (!h) return std::unexpected(std::move(h.error()));
                                 // The numbers are positions in the name list above, so both must
                                 // change together; the default case is 4, "scans_performed".
                                 switch (i) {
                                   case 0: return decode_map_record(r, *h, form.scan_marker, marker_fields());
                                   case 1: return cbor::decode(r, *h, form.local_permission_hash);
                                   case 2: return cbor::decode(r, *h, form.remote_permission_hash);
                                   case 3: return cbor::decode(r, *h, form.excluded_collections);
                                   default: return decode_kinds(r, *h, form.scans_performed);
                                 }
                               });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Bit i of the mask stands for the i-th name. A mask of 7 is enough, while 5 lacks the 2 and
  // fails on "local_permission_hash". Bits 8 and 16 are not tested: without those keys the
  // collections stay unset and the scan list stays empty.
  if (!(*seen & 1)) return std::unexpected(cbor::missing_field("scan_marker"));
  if (!(*seen & 2)) return std::unexpected(cbor::missing_field("local_permission_hash"));
  if (!(*seen & 4)) return std::unexpected(cbor::missing_field("remote_permission_hash"));
  ScanContinuity out;
  out.scan_marker = form.scan_marker;
  out.local_permission_hash = std::move(form.local_permission_hash);
  out.remote_permission_hash = std::move(form.remote_permission_hash);
  out.excluded_collections = std::move(form.excluded_collections);
  out.scans_performed = std::move(form.scans_performed.kinds);
  return out;
}

}  // namespace


std::expected<Record, Error> read_record(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(*head), kExpected));
  Record out;
  auto first = r.next();
  if (!first) return std::unexpected(std::move(first.error()));
  // The lengths in these errors count the elements found: 0 when the array ends at once, 1 when it
  // ends after the sequence number.
  if (first->type == Type::End) return std::unexpected(cbor::invalid_length(0, kExpected));
  if (auto d = cbor::decode(r, *first, out.seq); !d) return std::unexpected(std::move(d.error()));
  auto second = r.next();
  if (!second) return std::unexpected(std::move(second.error()));
  if (second->type == Type::End) return std::unexpected(cbor::invalid_length(1, kExpected));
  // A null leaves continuity unset, which is a valid record and not an error.
  if (second->type != Type::Null) {
    auto c = read_continuity(r, *second);
    if (!c) return std::unexpected(std::move(c.error()));
    out.continuity = std::move(*c);
  }
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  // Any third element fails here with length 3, without its content being decoded. Only after the
  // array has closed does finish check the end of the input.
  if (end->type != Type::End) return std::unexpected(cbor::invalid_length(3, kExpected));
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

metadata::ScanContinuity to_current(ScanContinuity continuity) {
  metadata::ScanContinuity out;
  // An unset position sets no tier. With diffs at 7, each tier in kTiers gets 7.
  if (continuity.scan_marker.diffs) {
    for (const auto& tier : kTiers) out.scan_marker.set_diff_mark(tier, *continuity.scan_marker.diffs);
  }
  // Passed on as an optional, so a missing summaries position needs no test here.
  out.scan_marker.set_summaries_mark(continuity.scan_marker.summaries);
  out.local_permission_hash = std::move(continuity.local_permission_hash.bytes);
  out.remote_permission_hash = std::move(continuity.remote_permission_hash.bytes);
  out.excluded_collections = std::move(continuity.excluded_collections);
  // Stored order is kept and each kind expands where it stands: "S", "D" becomes the summaries
  // scan followed by the five diff scans, six entries in all. A repeated "D" would add its five
  // again.
  for (auto kind : continuity.scans_performed) {
    if (kind == ScanMarkKind::Summaries) {
      out.scans_performed.push_back(metadata::ScanMarkKind::summaries());
    } else {
      for (const auto& d : metadata::ScanMarkKind::all_diff_variants()) out.scans_performed.push_back(d);
    }
  }
  return out;
}

}  // namespace zelto::sync_docs::metadata::compat::v24
