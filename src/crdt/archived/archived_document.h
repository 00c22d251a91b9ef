#pragma once
// Archived (zero-copy) v5 documents and diffs: the root records, the validating and trusted
// openers, and the conversions back into the in-memory records. The layout of everything below
// the roots is in archived_crdt.h; the writer is archived_serializer.h. The root record is the
// last thing in its buffer.
//
//   document (38)   actor id (8), summary (8), root entry (22)
//   diff (39)       version summary (8), reference summary (8, empty vector when empty),
//                   has-diff byte (1), root entry diff (22; all zeros when absent)
//   actor pair (16) actor id (8; its bytes written once, not shared), byte vector (8) holding a
//                   complete document archive (the nested archive, root at its own end)
//
// A full diff (a whole document sent as a diff) is archived exactly as a document.
//
// Archives from outside (peers' diffs, a full diff that becomes a stored document) go through
// `open`/`validate`, which check the whole archive: offsets, lengths and counts inside the
// buffer, actor ids of 1 to 31 bytes, flags, tags and padding, UTF-8 texts, the order of sets,
// summaries, counters and maps, nesting depth and total work. After that every read in place
// stays inside the buffer, and conversions can only fail with an error. `open_trusted` skips
// the walk for archives this system stored itself behind a digest; it still refuses a buffer
// shorter than its root.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "archive/core.h"
#include "crdt/archived/archived_crdt.h"
#include "crdt/archived/archived_serializer.h"
#include "crdt/error.h"
#include "crdt/document/v5_document.h"
#include "tlv/envelope.h"

namespace zelto::crdt::v5::document {

using Bytes = std::span<const std::uint8_t>;

// The payload of a document member made from a full diff: the actor id that the document takes,
// and a nested archive of the full diff.
struct FullDocumentDiffWithActor {
  ActorId actor_id;
  std::vector<std::uint8_t> full_diff_archive;

  friend bool operator==(const FullDocumentDiffWithActor&, const FullDocumentDiffWithActor&) = default;
};

class ArchivedDocument {
 public:
  static constexpr std::uint32_t kSize = 38;

  explicit ArchivedDocument(const std::uint8_t* root) noexcept : p_(root) {}

  // The validated root of an archive from outside.
  static std::expected<ArchivedDocument, Error> open(Bytes archive);
  // The root of an archive this system wrote and guards otherwise; not walked.
  static std::expected<ArchivedDocument, Error> open_trusted(Bytes archive);
  static std::expected<void, archive::Error> validate(Bytes archive);

  ArchivedActorId actor_id() const noexcept { return ArchivedActorId(p_); }
  ArchivedSummary summary() const noexcept { return ArchivedSummary(p_ + 8); }
  ArchivedAWRWMapEntry root() const noexcept { return ArchivedAWRWMapEntry(p_ + 16); }

  // The in-memory document (no crdt_version).
  std::expected<Document, Error> deserialize() const;

  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

class ArchivedDocumentDiff {
 public:
  static constexpr std::uint32_t kSize = 39;

  explicit ArchivedDocumentDiff(const std::uint8_t* root) noexcept : p_(root) {}

  static std::expected<ArchivedDocumentDiff, Error> open(Bytes archive);
  static std::expected<ArchivedDocumentDiff, Error> open_trusted(Bytes archive);
  static std::expected<void, archive::Error> validate(Bytes archive);

  ArchivedSummary version() const noexcept { return ArchivedSummary(p_); }
  ArchivedSummary reference_version() const noexcept { return ArchivedSummary(p_ + 8); }
  bool has_diff() const noexcept { return p_[16] != 0; }
  // Only when has_diff().
  ArchivedAWRWMapEntry diff() const noexcept { return ArchivedAWRWMapEntry(p_ + 17); }
  // A complete diff: computed against nothing.
  bool is_complete() const noexcept { return reference_version().empty(); }

  std::expected<DocumentDiff, Error> deserialize() const;

 private:
  const std::uint8_t* p_;
};

class ArchivedFullDocumentDiffWithActor {
 public:
  static constexpr std::uint32_t kSize = 16;

  explicit ArchivedFullDocumentDiffWithActor(const std::uint8_t* root) noexcept : p_(root) {}

  // Validates the pair and its nested archive as a document.
  static std::expected<ArchivedFullDocumentDiffWithActor, Error> open(Bytes archive);
  static std::expected<ArchivedFullDocumentDiffWithActor, Error> open_trusted(Bytes archive);
  static std::expected<void, archive::Error> validate(Bytes archive);

  ArchivedActorId actor_id() const noexcept { return ArchivedActorId(p_); }
  // The nested archive's bytes.
  Bytes nested() const noexcept;
  // The nested archive's document root; an error when the nested bytes are shorter than it.
  std::expected<ArchivedDocument, Error> nested_root() const;

  // The actor id and a copy of the nested archive.
  std::expected<FullDocumentDiffWithActor, Error> deserialize() const;
  // The nested document with the pair's actor id in place of its own.
  std::expected<Document, Error> to_document() const;

 private:
  const std::uint8_t* p_;
};

// ---- Writing ----------------------------------------------------------------------------------
// Complete archives (the root record last), written with interning. Fail with
// SerializationError (its archive error) when the value cannot be archived.
std::expected<std::vector<std::uint8_t>, Error> archive_document(const Document& d);
std::expected<std::vector<std::uint8_t>, Error> archive_diff(const DocumentDiff& d);
std::expected<std::vector<std::uint8_t>, Error> archive_full_diff(const FullDocumentDiff& d);
std::expected<std::vector<std::uint8_t>, Error> archive_actor_pair(const FullDocumentDiffWithActor& p);
// The same archives written again from views of other buffers, without converting them: the
// bytes the converted document or diff would give. `stack`, when given, is the copy stack (see
// ArkvWriter::use_copy_stack).
std::expected<std::vector<std::uint8_t>, Error> archive_document(const ArchivedDocument& d,
                                                                 archive::CopyStack* stack = nullptr);
std::expected<std::vector<std::uint8_t>, Error> archive_diff(const ArchivedDocumentDiff& d,
                                                             archive::CopyStack* stack = nullptr);

// The same wrapped in a TLV with the single type tag 10 (archive) and no semantic tag; the
// caller sets the member's semantic tag.
std::expected<tlv::TLV, Error> to_arkv_tlv(const Document& d);
std::expected<tlv::TLV, Error> to_arkv_tlv(const DocumentDiff& d);
std::expected<tlv::TLV, Error> to_arkv_tlv(const FullDocumentDiff& d);
std::expected<tlv::TLV, Error> to_arkv_tlv(const FullDocumentDiffWithActor& p);

// ---- Reading single fields of stored archives -------------------------------------------------
// The summary of an archived document alone (trusted archive), for the summary cache.
std::expected<Summary, Error> archived_document_summary(Bytes archive);
// The two summaries of an archived diff (trusted archive).
std::expected<Summary, Error> archived_diff_version(Bytes archive);
std::expected<Summary, Error> archived_diff_reference_version(Bytes archive);

}  // namespace zelto::crdt::v5::document

// Archivable records: archive::write / access / from_archive and the TLV packager's
// serialize_arkv_with / with_arkv_access work on them directly. Pass a
// GenericDocumentSerializer as the writer to intern with its tables; a plain writer gets
// interners of its own for the call.
namespace zelto::archive {

struct DocumentResolver {
  std::uint32_t actor = 0;
  crdt::v5::document_serializer::VecRes summary;
  crdt::v5::document_serializer::EntryRes root;
};

template <>
struct Archive<crdt::v5::document::Document> {
  static constexpr std::uint32_t kSize = crdt::v5::document::ArchivedDocument::kSize;
  using Resolver = DocumentResolver;
  using View = crdt::v5::document::ArchivedDocument;
  static Resolver write_children(Writer& w, const crdt::v5::document::Document& d);
  static void write_record(Writer& w, const crdt::v5::document::Document& d, const Resolver& r);
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos);
  static std::expected<crdt::v5::document::Document, Error> to_owned(View v);
};

template <>
struct Archive<crdt::v5::document::FullDocumentDiff> {
  static constexpr std::uint32_t kSize = crdt::v5::document::ArchivedDocument::kSize;
  using Resolver = DocumentResolver;
  using View = crdt::v5::document::ArchivedDocument;
  static Resolver write_children(Writer& w, const crdt::v5::document::FullDocumentDiff& d) {
    return Archive<crdt::v5::document::Document>::write_children(w, d.document);
  }
  static void write_record(Writer& w, const crdt::v5::document::FullDocumentDiff& d, const Resolver& r) {
    Archive<crdt::v5::document::Document>::write_record(w, d.document, r);
  }
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    return Archive<crdt::v5::document::Document>::validate(v, pos);
  }
  static std::expected<crdt::v5::document::FullDocumentDiff, Error> to_owned(View v);
};

struct DiffResolver {
  crdt::v5::document_serializer::VecRes version;
  crdt::v5::document_serializer::VecRes reference;
  crdt::v5::document_serializer::EntryRes diff;
};

template <>
struct Archive<crdt::v5::document::DocumentDiff> {
  static constexpr std::uint32_t kSize = crdt::v5::document::ArchivedDocumentDiff::kSize;
  using Resolver = DiffResolver;
  using View = crdt::v5::document::ArchivedDocumentDiff;
  static Resolver write_children(Writer& w, const crdt::v5::document::DocumentDiff& d);
  static void write_record(Writer& w, const crdt::v5::document::DocumentDiff& d, const Resolver& r);
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos);
  static std::expected<crdt::v5::document::DocumentDiff, Error> to_owned(View v);
};

struct ActorPairResolver {
  std::uint32_t actor = 0;
  std::uint32_t nested = 0;
};

template <>
struct Archive<crdt::v5::document::FullDocumentDiffWithActor> {
  static constexpr std::uint32_t kSize = crdt::v5::document::ArchivedFullDocumentDiffWithActor::kSize;
  using Resolver = ActorPairResolver;
  using View = crdt::v5::document::ArchivedFullDocumentDiffWithActor;
  static Resolver write_children(Writer& w, const crdt::v5::document::FullDocumentDiffWithActor& p);
  static void write_record(Writer& w, const crdt::v5::document::FullDocumentDiffWithActor& p, const Resolver& r);
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos);
  static std::expected<crdt::v5::document::FullDocumentDiffWithActor, Error> to_owned(View v);
};

}  // namespace zelto::archive
