#pragma once
// The change set of one document as replication carries it between peers: what a receiver with
// a given summary lacks, or the complete state.
//
// A diff travels as one TLV. Current peers send a diff container: the envelope carries semantic
// tag 75 and type tag 75, and its contents are the diff member (a slim record, tags 76/77, or an
// archive, tags 103/104) followed by a hash member (semantic tag 74, type tag 18 XXH3-128; 16
// SHA-256 and 17 BLAKE3 are read too) over every content byte before it and their count as 8
// little-endian bytes. Older peers send single TLVs: the large v5 record (71/72) or the legacy
// record (52/53).
//
// A diff read from a container keeps its member undecoded: its summaries are read from the
// member bytes, and a diff that is forwarded unchanged is written by reusing the member. Every
// member is refused unless its digest matches, and an archived member is fully validated before
// it is accepted, since it comes from another peer and is later read in place.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "crdt/document/document.h"
#include "crdt/error.h"
#include "crdt/legacy/legacy_v3_document.h"
#include "crdt/causal/summary.h"
#include "crdt/document/v5_document.h"
#include "crdt/document/version.h"
#include "lazde/lazde.h"
#include "tlv/envelope.h"

namespace zelto::crdt::document {

// The stored member kept by a V5 or V6 holder: a validated TLV whose value bytes are owned.
struct DiffTLVMarker {
  enum class Kind : std::uint8_t {
    Slim,   // 76/77: the slim v5 diff record, CBOR or JSON
    Large,  // 71/72: the large v5 diff record, only ever read as a single TLV
    Arkv,   // 103: the archived v5 diff, validated when it was read
  };
  Kind kind = Kind::Slim;
  tlv::TLV member;

  std::string debug() const;
};

// The lazy decode step of the v5 diff; encoding a decoded-only diff gives a slim CBOR member of
// version 6.
struct DiffTLVCodec {
  static std::expected<v5::document::DocumentDiff, Error> deserialize(const DiffTLVMarker& m);
  static std::expected<DiffTLVMarker, Error> serialize(const v5::document::DocumentDiff& d);
};

// The stored member of a complete diff: a 104 member, its archive validated when it was read.
struct FullDiffMarker {
  tlv::TLV member;

  std::string debug() const;
};

struct FullDiffCodec {
  static std::expected<v5::document::FullDocumentDiff, Error> deserialize(const FullDiffMarker& m);
  static std::expected<FullDiffMarker, Error> serialize(const v5::document::FullDocumentDiff& d);
};

using LazyDiff = lazde::Lazde<DiffTLVMarker, v5::document::DocumentDiff, DiffTLVCodec>;
using LazyFullDiff = lazde::Lazde<FullDiffMarker, v5::document::FullDocumentDiff, FullDiffCodec>;

class VersionedDiff {
 public:
  enum class Kind : std::uint8_t { V3, V5, V6, Full };

  static VersionedDiff v3(v3::document::DocumentDiff d);
  static VersionedDiff v5(LazyDiff d);
  static VersionedDiff v6(LazyDiff d);
  static VersionedDiff full(LazyFullDiff d);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

  // The decoded diff: the legacy record (V3), the v5 diff (V5, V6) or the whole document
  // (Full). Decodes a stored member on first use and keeps the result; a member that does not
  // decode is reported as DeserializationError and the holder stays undecoded.
  using Inner = std::variant<const v3::document::DocumentDiff*, const v5::document::DocumentDiff*,
                             const v5::document::FullDocumentDiff*>;
  std::expected<Inner, Error> inner() const;
  // Decodes the held member now (the member stays).
  std::expected<void, Error> try_deserialize_mut();

  // The holders (nullptr for another kind).
  const v3::document::DocumentDiff* legacy() const;
  const LazyDiff* lazy_diff() const;
  LazyDiff* lazy_diff();
  const LazyFullDiff* lazy_full() const;
  LazyFullDiff* lazy_full();

  std::string debug() const;

 private:
  using Holder = std::variant<std::shared_ptr<const v3::document::DocumentDiff>, LazyDiff, LazyDiff, LazyFullDiff>;
  explicit VersionedDiff(Holder h) : v_(std::move(h)) {}
  Holder v_;
};

class DocumentDiff {
 public:
  explicit DocumentDiff(VersionedDiff d) : diff_(std::move(d)) {}
  // Diffs computed here: held decoded only.
  static DocumentDiff from_v5(CRDTVersion version, v5::document::DocumentDiff d);
  static DocumentDiff from_full(v5::document::FullDocumentDiff d);
  static DocumentDiff from_legacy(v3::document::DocumentDiff d);

  // ---- Reading ----
  // One TLV off the front of the bytes (bytes after it are ignored).
  static std::expected<DocumentDiff, Error> from_bytes(std::span<const std::uint8_t> bytes);
  // Any diff TLV form; the tags are validated here.
  static std::expected<DocumentDiff, Error> from_tlv(tlv::RawTLV tlv);
  // The diff container, its tags validated.
  static std::expected<DocumentDiff, Error> from_tlv_container(tlv::TLV tlv);

  // ---- Writing ----
  // A single TLV: the large record (71/72) or the legacy record (53).
  std::expected<tlv::TLV, Error> to_tlv_simple() const;
  // The diff member of a container: slim CBOR (76/77), or with `arkv` an archive (103/104)
  // where the version allows it. A legacy diff cannot go into a container
  // (UnsupportedConversion from V3 to V5).
  std::expected<tlv::TLV, Error> to_tlv_slim(bool arkv) const;
  // The container around to_tlv_slim(arkv), with a fresh XXH3-128 hash member.
  std::expected<tlv::TLV, Error> to_tlv_container(bool arkv) const;
  // The bytes of to_tlv_container(arkv) as one CBOR byte string appended to `out`, built in
  // place: the member is serialised (or a stored one copied) straight into `out`, and the
  // headers go in front of it once its length is known, so no member or container is built
  // aside and copied. What fails leaves `out` as it was.
  std::expected<void, Error> append_container_cbor_bytes(bool arkv, std::vector<std::uint8_t>& out) const;
  // V5, V6, Full as a container without archives; V3 as a single TLV.
  std::expected<tlv::TLV, Error> to_cbor_tlv() const;
  // V6 and Full as a container with archives, V5 as one without; V3 as a single TLV.
  std::expected<tlv::TLV, Error> to_arkv_tlv() const;

  // Bytes of the held member's value; nothing when no member is held.
  std::optional<std::size_t> serialized_len() const;

  // ---- Summaries, read from the member bytes while the diff is not decoded ----
  // A member whose bytes cannot be read is reported as an error.
  std::expected<Summary, Error> summary() const;
  // The same without a copy; valid while the diff is neither changed nor moved.
  std::expected<const Summary*, Error> summary_ref() const;
  std::expected<Summary, Error> reference_summary() const;
  std::expected<bool, Error> is_complete() const;
  // Keeps `summary` as the held member's, for a maker that read it from the bytes it wrote the
  // member from, so that no reader reads it back from the member. Nothing where one is kept
  // already; a decoded diff's readers read its own.
  void keep_member_summary(Summary summary);

  // A complete diff (Full) as a document of `actor` at version 6; any other diff is given back.
  std::expected<std::variant<Document, DocumentDiff>, Error> try_into_document(const ActorId& actor) &&;

  const VersionedDiff& versioned() const { return diff_; }
  // For decoding in place (try_deserialize_mut); the summary cache assumes the held diff is not
  // replaced through it.
  VersionedDiff& versioned_mut() { return diff_; }

  std::string debug() const;

 private:
  // The diff member: the stored one when the form allows reusing it, else a new one.
  using MemberRef = std::variant<const tlv::TLV*, tlv::TLV>;
  std::expected<MemberRef, Error> slim_member_ref(bool arkv) const;

  VersionedDiff diff_;
  // Filled on the first summary read from an undecoded member.
  SummaryCache cached_summary_;
};

}  // namespace zelto::crdt::document
