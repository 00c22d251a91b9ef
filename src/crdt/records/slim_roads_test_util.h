// The two roads of the slim record readers over the same bytes, for the tests that hold them to
// each other: the reading stored and received records take (direct first, item by item when the
// direct road leaves the bytes), and the item-wise reading alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/records/record_io.h"
#include "crdt/records/slim_cbor.h"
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

// The summary under `key` (or `position`) of a record found through the index alone, as the
// single-field readers find it without their direct road; none when absent.
inline std::expected<std::optional<Summary>, Error> indexed_summary(std::span<const std::uint8_t> bytes,
                                                                    std::string_view key, std::uint64_t position) {
  std::vector<ucbor::PartLink> entries;
  auto record = slim_cbor::parse(bytes, entries);
  if (!record) return std::unexpected(std::move(record.error()));
  auto member = slim_cbor::record_member(*record, key, position);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!*member) return std::optional<Summary>();
  auto s = slim_cbor::read_summary_at(**member);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<Summary>(std::move(*s));
}

// The root's deletion state of a document record found through the index alone, as
// v5_document_slim_cbor_is_tombstone finds it without its direct road.
inline std::expected<bool, Error> indexed_root_deleted(std::span<const std::uint8_t> bytes) {
  std::vector<ucbor::PartLink> entries;
  auto record = slim_cbor::parse(bytes, entries);
  if (!record) return std::unexpected(std::move(record.error()));
  auto root = slim_cbor::record_member(*record, "r", 2);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!*root) return std::unexpected(Error::invalid_eval_cbor());
  return slim_cbor::root_reads_deleted(**root);
}

inline std::string deleted_outcome(const std::expected<bool, Error>& r) {
  return r ? (*r ? "deleted" : "live") : "error " + r.error().debug();
}

inline std::string summary_outcome(const std::expected<Summary, Error>& r) {
  return r ? "summary " + r->debug() : "error " + r.error().debug();
}

// Empty when the document reader and the diff reader each give the same value, or the same error
// with the same text, both ways, and so do the single-field summary readers and the root's
// deletion state, and the two read together give what each gives alone; else what differs.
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
  // A document record without "v" is no slim document; a diff without "r" is complete.
  auto fields = [&](std::string_view what, const std::expected<Summary, Error>& got, std::string_view key,
                    std::uint64_t position, std::expected<Summary, Error> absent) {
    auto indexed = indexed_summary(bytes, key, position);
    std::expected<Summary, Error> want = !indexed ? std::unexpected(indexed.error())
                                         : *indexed ? std::expected<Summary, Error>(**indexed)
                                                    : std::move(absent);
    if (summary_outcome(got) != summary_outcome(want))
      out += std::string(what) + ": " + summary_outcome(got) + " | indexed: " + summary_outcome(want) + "\n";
  };
  fields("document summary", v5_document_slim_cbor_summary(bytes), "v", 1, std::unexpected(Error::invalid_eval_cbor()));
  fields("reference summary", v5_diff_slim_cbor_reference_summary(bytes), "r", 1, Summary());
  const std::string deleted = deleted_outcome(v5_document_slim_cbor_is_tombstone(bytes));
  const std::string indexed = deleted_outcome(indexed_root_deleted(bytes));
  if (deleted != indexed) out += "root deleted: " + deleted + " | indexed: " + indexed + "\n";
  // Read together, where that road takes the record: what each of the two gives alone.
  if (auto both = v5_document_slim_cbor_deleted_and_summary(bytes)) {
    const std::string together = deleted_outcome(both->first) + ", " + summary_outcome(both->second);
    const std::string apart = deleted + ", " + summary_outcome(v5_document_slim_cbor_summary(bytes));
    if (together != apart) out += "deleted and summary: " + together + " | apart: " + apart + "\n";
  }
  return out;
}

}  // namespace zelto::crdt::testing
