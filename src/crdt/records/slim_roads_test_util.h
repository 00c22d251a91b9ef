// The two roads of the slim record readers over the same bytes, for the tests that hold them to
// each other: the reading stored and received records take (direct first, item by item when the
// direct road leaves the bytes), and the item-wise reading alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crdt/records/record_io.h"
#include "crdt/records/v5_records.h"

namespace zelto::crdt::testing {

template <class T>
std::string read_outcome(const std::expected<T, cbor::Error>& r) {
  if (!r) return "error " + r.error().debug_string() + " at " + std::to_string(r.error().offset);
  return "value " + r->debug();
}

// Whether two readings agree: equal values, or errors of the same kind, text and offset.
template <class T>
bool same_reading(const std::expected<T, cbor::Error>& a, const std::expected<T, cbor::Error>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  return a.error().kind == b.error().kind && a.error().message == b.error().message &&
         a.error().offset == b.error().offset;
}

// Empty when the document reader and the diff reader each give the same value, or the same error
// with the same text, both ways; else what differs.
inline std::string slim_roads_differ(std::span<const std::uint8_t> bytes) {
  namespace doc = v5::document;
  std::string out;
  auto d = doc::document_from_cbor(bytes);
  auto d_itemwise = record_io::whole_cbor<doc::Document>(
      bytes, [](cbor::Reader& r, const cbor::Item& h) { return doc::read_document(r, h); });
  if (!same_reading(d, d_itemwise))
    out += "document: " + read_outcome(d) + " | item-wise: " + read_outcome(d_itemwise) + "\n";
  auto f = doc::document_diff_from_cbor(bytes);
  auto f_itemwise = record_io::whole_cbor<doc::DocumentDiff>(
      bytes, [](cbor::Reader& r, const cbor::Item& h) { return doc::read_document_diff(r, h); });
  if (!same_reading(f, f_itemwise))
    out += "diff: " + read_outcome(f) + " | item-wise: " + read_outcome(f_itemwise) + "\n";
  return out;
}

}  // namespace zelto::crdt::testing
