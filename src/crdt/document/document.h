#pragma once
// The document as the rest of the system holds it: a CRDT version and the current document model,
// kept in the encoded form it was read in until something needs it decoded.
//
// Stored form: a container TLV (semantic tag 73, type tag 73) whose contents are complete member
// TLVs: one document member (a slim record, tags 78/79, or an archive, tags 102/105), then a hash
// member (semantic tag 74, type tag 18 XXH3-128; readers also take 16 SHA-256 and 17 BLAKE3) over
// every content byte before it followed by their count as 8 little-endian bytes. Unknown members
// before the hash are skipped and still hashed. Single TLVs of the older generations (v3/v4
// records, large v5 records) are still read and decoded at once.
//
// An unchanged document is written back by reusing its member bytes; taking the document for
// change drops the member, so the next write encodes it anew.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/read/attachment_visitor.h"
#include "crdt/error.h"
#include "crdt/document/v5_document.h"
#include "crdt/document/version.h"
#include <boost/container/small_vector.hpp>

#include "lazde/lazde.h"
#include "tlv/envelope.h"
#include "types/value/value.h"
#include "types/value/value_cbor_prefix.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/index_path.h"
#include "zql_shared/insert_fields.h"
#include "zql_shared/mutators.h"

namespace zelto::cbor {
class Writer;
}
namespace zelto::types {
class Value;
struct AttachmentHandle;
}

namespace zelto::crdt {
class DocumentVisitor;
}

namespace zelto::crdt::indexes {
// One (index path, value or Missing) pair per requested path, in the order of the paths.
using IndexExtraction =
    boost::container::small_vector<std::pair<zql_shared::IndexPath, types::EvalValue<types::Value>>, 4>;
}  // namespace zelto::crdt::indexes

namespace zelto::crdt::document {

class DocumentDiff;

// The stored member kept for lazy decoding: a validated TLV whose value bytes are owned.
struct DocTLVMarker {
  enum class Kind : std::uint8_t { Slim, Arkv, ArkvWithActor };
  Kind kind = Kind::Slim;
  tlv::TLV member;

  std::string debug() const;
};

// How the lazy holder decodes a stored member, and (for completeness of the holder's contract)
// encodes a document as a slim CBOR member of version 6.
struct DocTLVCodec {
  static std::expected<v5::document::Document, Error> deserialize(const DocTLVMarker& m);
  static std::expected<DocTLVMarker, Error> serialize(const v5::document::Document& d);
};

using LazyDocument = lazde::Lazde<DocTLVMarker, v5::document::Document, DocTLVCodec>;

// A once-filled summary that concurrent readers share; copies carry the value when it is set.
// Beside it, whether the member reads deleted, once a read told it.
class SummaryCache {
 public:
  SummaryCache() = default;
  SummaryCache(const SummaryCache& o) {
    if (const Summary* s = o.get()) set(*s);
    tombstone_.store(o.tombstone_.load(std::memory_order_acquire), std::memory_order_release);
  }
  SummaryCache& operator=(const SummaryCache& o) {
    if (this != &o) {
      std::lock_guard lock(mu_);
      ready_.store(false, std::memory_order_release);
      value_.reset();
      if (const Summary* s = o.get()) set(*s);
      tombstone_.store(o.tombstone_.load(std::memory_order_acquire), std::memory_order_release);
    }
    return *this;
  }
  // A move hands the filled value over, leaving the source empty: documents and diffs are moved
  // through every stage of a merge, and a copy of the summary at each would be allocations per
  // stage for every document. A move needs both sides to itself, as for any other member, so it
  // takes no lock: a scanned row's document is moved several times, and the lock was a visible
  // share of a scan.
  SummaryCache(SummaryCache&& o) noexcept : value_(o.take()) {
    if (value_) ready_.store(true, std::memory_order_relaxed);
    tombstone_.store(o.tombstone_.exchange(kUnknown, std::memory_order_relaxed), std::memory_order_relaxed);
  }
  SummaryCache& operator=(SummaryCache&& o) noexcept {
    if (this != &o) {
      value_ = o.take();
      ready_.store(value_ != nullptr, std::memory_order_relaxed);
      tombstone_.store(o.tombstone_.exchange(kUnknown, std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
  }

  const Summary* get() const noexcept { return ready_.load(std::memory_order_acquire) ? value_.get() : nullptr; }
  // Runs `init` once; a failure leaves the cache empty for the next caller.
  template <class F>
  std::expected<const Summary*, Error> get_or_try_init(F&& init) const {
    if (const Summary* s = get()) return s;
    std::lock_guard lock(mu_);
    if (const Summary* s = get()) return s;
    std::expected<Summary, Error> r = init();
    if (!r) return std::unexpected(std::move(r.error()));
    value_ = std::make_unique<Summary>(std::move(*r));
    ready_.store(true, std::memory_order_release);
    return value_.get();
  }

  // Nothing until `keep_tombstone` was told.
  std::optional<bool> tombstone() const noexcept {
    const std::uint8_t t = tombstone_.load(std::memory_order_acquire);
    if (t == kUnknown) return std::nullopt;
    return t == kDeleted;
  }
  // Every caller tells the same answer of the same member, so a race between two is harmless.
  void keep_tombstone(bool deleted) const noexcept {
    tombstone_.store(deleted ? kDeleted : kAlive, std::memory_order_release);
  }

 private:
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kAlive = 1;
  static constexpr std::uint8_t kDeleted = 2;

  // Only for a move: the caller has this cache to itself.
  std::unique_ptr<Summary> take() noexcept {
    if (!ready_.load(std::memory_order_relaxed)) return nullptr;
    ready_.store(false, std::memory_order_relaxed);
    return std::move(value_);
  }
  void set(const Summary& s) const {
    value_ = std::make_unique<Summary>(s);
    ready_.store(true, std::memory_order_release);
  }
  mutable std::mutex mu_;
  mutable std::atomic<bool> ready_{false};
  mutable std::atomic<std::uint8_t> tombstone_{kUnknown};
  mutable std::unique_ptr<Summary> value_;
};

// The parts of a container after the walk.
struct ContainerParts {
  tlv::SemanticTag document_tag;
  tlv::TLV document_member;
  tlv::TLV hash_member;
  // Content bytes before the hash member: the bytes the digest covers.
  std::size_t covered_len = 0;
};

class Document {
 public:
  // Reading. `from_tlv` takes any stored form; the container forms keep their member undecoded.
  static std::expected<Document, Error> from_tlv(tlv::RawTLV tlv);
  static std::expected<Document, Error> from_tlv_container(tlv::RawTLV tlv);
  static std::expected<std::span<const std::uint8_t>, Error> tlv_container_contents(const tlv::RawTLV& tlv);
  static std::expected<ContainerParts, Error> extract_tlv_container(const tlv::RawTLV& tlv);
  static std::expected<Document, Error> from_tlv_eager(const tlv::RawTLV& tlv, CRDTVersion version);
  static std::expected<Document, Error> from_tlv_eager(const tlv::TLV& tlv, CRDTVersion version);
  // Replaces this document by the one stored in `tlv`; false when `tlv` is the container this
  // document was read from (and it was not changed since).
  std::expected<bool, Error> update_from_tlv(tlv::RawTLV tlv);

  // Writing: the container TLV (owned bytes).
  std::expected<tlv::TLV, Error> to_tlv(bool enable_arkv) const;
  // The encoded container TLV, envelope included: the bytes of to_tlv(enable_arkv) written
  // straight into the result.
  std::expected<std::vector<std::uint8_t>, Error> to_container_bytes(bool enable_arkv) const;

  // Building.
  static std::expected<Document, Error> from_latest(CRDTVersion version, v5::document::Document doc);
  static std::expected<Document, Error> new_with_version(const ActorId& actor, CRDTVersion version);
  // A document held only as a stored member (diffs turned into documents, tests).
  static Document from_stored_member(CRDTVersion version, DocTLVMarker member,
                                     std::optional<std::vector<std::uint8_t>> orig_container_hash);

  std::expected<void, Error> migrate(CRDTVersion to);

  // Decoded access. `inner` decodes on first use and keeps the result; the stored member stays.
  std::expected<const v5::document::Document*, Error> inner() const;
  // A fresh decoding that is not kept (reads that should not grow the cached state).
  std::expected<v5::document::Document, Error> decode_transient() const;
  std::expected<void, Error> try_deserialize_mut();
  std::expected<v5::document::Document*, Error> try_inner_mut();
  std::expected<v5::document::Document, Error> try_into_inner() &&;

  // The stored member while the document is unchanged since it was read; nullptr otherwise.
  const DocTLVMarker* stored_member() const { return document_.input(); }
  bool is_decoded() const { return document_.is_deserialized(); }

  CRDTVersion version() const { return version_; }
  const std::optional<std::vector<std::uint8_t>>& orig_container_hash() const { return orig_container_hash_; }

  // ---- Operations ----------------------------------------------------------------------------
  // Every change takes the document for change first (decoding it and dropping its stored
  // member). Reads that the table of stored forms allows answer from the stored member without
  // decoding. Where a caller is promised an infallible operation, a stored member that cannot be
  // decoded is still reported as an error rather than ending the process.

  // An empty document of `actor` at version 6.
  static Document new_document(const ActorId& actor);
  static std::expected<Document, Error> from_actor_and_value(const ActorId& actor, const types::Value& value);
  // Content every peer may create independently: built under an actor derived from the content,
  // so equal content gives equal states; the caller's actor then stamps later changes.
  static std::expected<Document, Error> new_with_default_data(const ActorId& actor, const types::Value& value);
  static std::expected<Document, Error> new_with_default_data_from_ops(const ActorId& actor, CRDTVersion version,
                                                                       zql_shared::MapMutators mutators);

  // `start`, a new document that holds nothing yet (new_with_version), built from an INSERT's
  // fields read where they lie (see zql_shared::InsertFields::borrow, `objects_as_maps` as there)
  // and held as the slim record it is stored as, with its stored row (the bytes
  // to_container_bytes(false) gives) in `row`: mutate() of the fields gives the same state. The
  // map of its entries is not built, as a new document is seldom read before it is stored; it
  // reads as a read of that row does. None, with the fields untouched, where the record is not
  // written so (fields the general road takes, a value the record writers refuse, a body nested
  // too deep, a document that holds something): a new document is then to take mutate().
  static std::optional<Document> fresh_from_fields(Document start, const types::Value::Object& fields,
                                                   bool objects_as_maps, std::vector<std::uint8_t>& row);
  // The same for the new document new_with_version(actor, version) makes, which is then not made
  // first: its state is set up in place only for the record to be written from. None as above,
  // and where new_with_version would refuse the version.
  static std::optional<Document> fresh_from_fields(const ActorId& actor, CRDTVersion version,
                                                   const types::Value::Object& fields, bool objects_as_maps,
                                                   std::vector<std::uint8_t>& row);
  // The same for the object whose CBOR bytes `object` holds, read where they lie: the document and
  // row made of the object they decode to, that object never built. None also for bytes the
  // reader leaves to the decoder (see v5::document::try_write_fresh_record): the object is then to
  // be decoded, and its fields to take the road they take.
  static std::optional<Document> fresh_from_cbor(const ActorId& actor, CRDTVersion version,
                                                 const types::CheckedObject& object, bool objects_as_maps,
                                                 std::vector<std::uint8_t>& row);

  std::expected<void, Error> mutate(zql_shared::MapMutators mutators);
  // A copy of this document with mutate(mutators) applied, for a document unchanged since it was
  // read from a slim record: only the actor, the summary, the root's own parts and the entries
  // under the names the mutators set are decoded, and the new record carries every other entry's
  // bytes as they were, so that it holds the slim record the decoded change would be written as.
  // The copy holds that record undecoded, and reads as a read of it does (an integer set by the
  // change reads back in the kind the record gives it, as after any store and read): a writer of
  // archives, which keeps the kinds of a decoded change's integers, is to take mutate(). None
  // where this road is not taken (another stored form, a document decoded or changed since it
  // was read, a record of another shape, mutators other than top-level values): `mutators` are
  // then as they were, for mutate(). The state it was read in comes with it: whether it read as
  // deleted, and its summary.
  struct ChangedInPart;
  std::optional<std::expected<ChangedInPart, Error>> mutated_in_part(zql_shared::MapMutators& mutators) const;
  // The same for an INSERT's fields: a document that holds nothing yet is built from borrowed
  // fields without their mutators, any other takes their mutators.
  std::expected<void, Error> mutate(zql_shared::InsertFields fields);
  std::expected<void, Error> update(types::Value value);
  std::expected<void, Error> update_at(std::string_view path, types::Value value);
  std::expected<void, Error> update_at_path_parts(std::vector<std::string> keys, types::Value value);
  std::expected<void, Error> increment_pn_counter(std::string_view path, double amount);
  std::expected<bool, Error> remove(std::string_view path);
  std::expected<void, Error> delete_document();
  std::expected<void, Error> clear();
  std::expected<void, Error> set_actor_id(const ActorId& actor);

  std::expected<Summary, Error> summary() const;
  // The same without a copy: the decoded document's summary or the one read once from the stored
  // member. Valid while the document is neither changed nor moved.
  std::expected<const Summary*, Error> summary_ref() const;
  std::expected<Summary, Error> into_summary() &&;
  std::expected<ActorId, Error> actor_id() const;
  std::expected<bool, Error> is_tombstone() const;
  // is_tombstone for a reader that asks the summary next: where the one pass over the stored
  // member that answers it reads the summary too, the summary is kept as summary_ref keeps it.
  std::expected<bool, Error> is_tombstone_keeping_summary() const;
  std::expected<std::optional<std::uint64_t>, Error> tombstone_max_hlc() const;
  // The 48-bit milliseconds part of tombstone_max_hlc.
  std::expected<std::optional<std::uint64_t>, Error> tombstone_max_timestamp() const;

  // ---- Replication ---------------------------------------------------------------------------

  // A document from a complete diff: a full diff becomes the document, any other complete diff
  // is merged into an empty document of `actor`. A diff with a reference summary is refused.
  static std::expected<Document, Error> from_actor_and_complete_diff(const ActorId& actor, DocumentDiff diff);
  // Takes over or merges another replica's document; true when this document changed.
  std::expected<bool, Error> merge(const Document& other);
  // Folds in a received diff; returns before decoding anything when the diff brings nothing new.
  std::expected<bool, Error> merge_diff(DocumentDiff diff);
  // What a peer with summary `from` lacks: the legacy form for target version 4, otherwise in
  // this document's own version.
  std::expected<DocumentDiff, Error> gen_diff(const Summary& from, CRDTVersion target) const;
  std::expected<DocumentDiff, Error> diff(const Summary& from) const;
  // Everything, as a full diff at version 6 (reusing a stored archive), or as gen_diff from the
  // empty summary for other targets.
  std::expected<DocumentDiff, Error> gen_complete_diff(CRDTVersion target) const;

  std::expected<void, Error> visit_attachments(AttachmentVisitor& visitor) const;
  // The values of the collection's index paths (none for a deleted document).
  indexes::IndexExtraction extract_indexes(const types::Value& id, std::vector<zql_shared::IndexPath> paths) const;
  std::expected<bool, Error> has_attachment(std::span<const std::uint8_t> id) const;
  std::expected<std::vector<types::AttachmentHandle>, Error> get_attachments() const;

  // The document as a query-result object: its map under the declared types, with the id under
  // "_id" when one is given; a deleted document writes an empty object (or only "_id"). An
  // archived member is written in place without decoding.
  std::expected<void, Error> serialize_zql(cbor::Writer& w, zql_shared::CrdtMapRef type_defs,
                                           zql_shared::OnUnknownType flag, const types::Value* id) const;

  std::string debug() const;

  // The in-place reader's alone: it makes a stored slim member's document straight in the holder
  // its caller gives, since each move of a document moves its lazy holder too.
  class InPlaceKey {
    friend class DocumentAccess;
    InPlaceKey() = default;
  };
  Document(InPlaceKey, CRDTVersion v, DocTLVMarker member)
      : version_(v), document_(LazyDocument::protect(std::move(member))) {}

  Document(const Document&) = default;
  Document& operator=(const Document&) = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  // Equal when their summaries are equal (which may decode); nothing else is compared.
  friend bool operator==(const Document& a, const Document& b);

 private:
  Document(CRDTVersion v, LazyDocument d, std::optional<std::vector<std::uint8_t>> hash)
      : version_(v), document_(std::move(d)), orig_container_hash_(std::move(hash)) {}
  // Without a container hash. Not the one above with std::nullopt: g++ warns of the moved empty
  // optional's vector as uninitialised (-Wmaybe-uninitialized).
  Document(CRDTVersion v, LazyDocument d) : version_(v), document_(std::move(d)) {}

  // The container's contents (member, then hash member over it) appended to `out`, behind the
  // container's envelope when `with_envelope`.
  std::expected<void, Error> write_container(bool enable_arkv, bool with_envelope, std::vector<std::uint8_t>& out) const;

  friend class DocumentAccess;

  // fresh_from_fields for the state of a new document, `inner`, at `version`.
  static std::optional<Document> fresh_from_inner(v5::document::Document& inner, CRDTVersion version,
                                                  const types::Value::Object& fields, bool objects_as_maps,
                                                  std::vector<std::uint8_t>& row);
  // The same with the record written by `write(inner, buffer, room)` (whether it was), behind
  // `room` bytes of the buffer.
  template <class Write>
  static std::optional<Document> fresh_from_record(v5::document::Document& inner, CRDTVersion version,
                                                   std::vector<std::uint8_t>& row, Write&& write);
  // fresh_from_record for the state new_with_version(actor, version) gives, set up in place.
  template <class Write>
  static std::optional<Document> fresh_from_actor(const ActorId& actor, CRDTVersion version,
                                                  std::vector<std::uint8_t>& row, Write&& write);

  CRDTVersion version_;
  // Set by mutated_in_part and fresh_from_fields while the record made is held undecoded: the
  // actor leads that record, and whether the document reads deleted was known as it was made.
  // Any change drops the record, and these with it.
  bool made_in_part_ = false;
  bool made_in_part_tombstone_ = false;
  // Filled on the first summary read while the document is not decoded.
  SummaryCache cached_summary_;
  LazyDocument document_;
  std::optional<std::vector<std::uint8_t>> orig_container_hash_;
};

struct Document::ChangedInPart {
  Document document;
  bool was_tombstone = false;
  Summary previous_summary;
};

// The path walk over the root value a diff carries (a legacy diff converted first); a diff
// without a root value is not walked.
std::expected<void, Error> visit_diff_paths(const DocumentDiff& diff, DocumentVisitor& visitor);

// The object of a deleted document: an empty map, or a map holding only "_id".
void serialize_empty_zql_object(cbor::Writer& w, const types::Value* id);

// Digest of `covered` followed by its length as 8 little-endian bytes, by the hash function the
// hash member's type tag names (16 SHA-256, 17 BLAKE3, 18 XXH3-128).
std::expected<std::vector<std::uint8_t>, Error> container_digest(tlv::TypeTag hash_fn,
                                                                 std::span<const std::uint8_t> covered);

}  // namespace zelto::crdt::document
