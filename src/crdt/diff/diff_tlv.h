#pragma once
// How diffs travel inside sync records: one CBOR byte string holding the diff's TLV bytes. The
// writer (TLVFormat) is chosen by the sync record version; the reader takes every diff TLV form.
//
//   record version 8          SimpleTLV         single TLV (large or legacy record)
//   record versions 9 to 13   ContainerTLV      container, slim member (legacy diffs: single TLV)
//   record version 14         ContainerTLV, or ContainerTLVArkv when the record's archive flag
//                             is set (container with an archived member where the diff allows)
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "cbor/error.h"
#include "cbor/writer.h"
#include "crdt/diff/versioned_diff.h"

namespace zelto::cbor {
class Reader;
struct Item;
}  // namespace zelto::cbor

namespace zelto::crdt::document {

// A CBOR record writer that also counts the bytes it writes through it.
class CountingCborWriter {
 public:
  explicit CountingCborWriter(cbor::Writer& w) : w_(w) {}
  cbor::Writer& inner() { return w_; }
  std::size_t count() const { return count_; }
  void add(std::size_t n) { count_ += n; }

 private:
  cbor::Writer& w_;
  std::size_t count_ = 0;
};

enum class TLVFormatKind : std::uint8_t { SimpleTLV, ContainerTLV, ContainerTLVArkv };

// The writers: build the diff's TLV, write it as one CBOR byte string. A TLV that cannot be
// built fails the record writer with its custom error carrying the CRDT error's text, and
// nothing is written.
struct SimpleTLV {
  static std::expected<void, cbor::Error> serialize_diff(const DocumentDiff& d, cbor::Writer& w);
  static std::expected<void, cbor::Error> serialize_diff(const DocumentDiff& d, CountingCborWriter& w);
};
struct ContainerTLV {
  static std::expected<void, cbor::Error> serialize_diff(const DocumentDiff& d, cbor::Writer& w);
  static std::expected<void, cbor::Error> serialize_diff(const DocumentDiff& d, CountingCborWriter& w);
};
struct ContainerTLVArkv {
  static std::expected<void, cbor::Error> serialize_diff(const DocumentDiff& d, cbor::Writer& w);
  static std::expected<void, cbor::Error> serialize_diff(const DocumentDiff& d, CountingCborWriter& w);
};

// The writer a sync record of `record_version` uses; `arkv_flag` is the version-14 record's own
// flag. Nothing for versions that carry no diffs in these forms (below 8, above 14).
std::optional<TLVFormatKind> tlv_format_for_record(std::uint64_t record_version, bool arkv_flag);
std::expected<void, cbor::Error> serialize_diff(TLVFormatKind format, const DocumentDiff& d, cbor::Writer& w);
std::expected<void, cbor::Error> serialize_diff(TLVFormatKind format, const DocumentDiff& d, CountingCborWriter& w);

// The TLV a writer builds (what the byte string holds).
std::expected<tlv::TLV, Error> diff_tlv_for(TLVFormatKind format, const DocumentDiff& d);

// The record reader of a diff: a CBOR byte string read with DocumentDiff::from_bytes. Any other
// item fails with the invalid-type error expecting "A DocumentDiff as TLV bytes"; a diff that
// does not read fails with the custom error carrying the CRDT error's text.
std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r, const cbor::Item& head);
std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r);
// One whole CBOR item holding a diff.
std::expected<DocumentDiff, cbor::Error> document_diff_from_record_bytes(std::span<const std::uint8_t> bytes);

// The parts of a diff container after the walk: the validated diff member (none when the
// contents hold none; the caller reports that after the hash check), the validated hash member
// and the number of content bytes before the hash member (what the digest covers). The members
// borrow from the contents. A missing hash member is IncompleteTLVContainer.
struct DiffContainerParts {
  std::optional<tlv::TLV> diff_member;
  tlv::TLV hash_member;
  std::size_t covered_len = 0;
};
std::expected<DiffContainerParts, Error> walk_diff_container(std::span<const std::uint8_t> contents);

}  // namespace zelto::crdt::document
