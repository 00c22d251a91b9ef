// Operations on the versioned document: creation, local changes, metadata reads and the
// attachment walks. Diff-related operations live in document_merge.cc.
#include <utility>
#include <vector>

#include "crdt/archived/archived_document.h"
#include "crdt/archived/archived_eval.h"
#include "crdt/map/awrw_map.h"
#include "crdt/document/document.h"
#include "crdt/records/slim_direct.h"
#include "crdt/document/zql_row.h"
#include "crdt/document/document_codecs.h"
#include "crdt/document/fresh_write.h"
#include "crdt/causal/hlc.h"
#include "crdt/read/doc_read_internal.h"
#include "crdt/read/index_keys.h"
#include "crdt/read/path_visitor.h"
#include "crdt/read/zql_vesk.h"
#include "logging/panic.h"
#include "types/ids/attachment_handle.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "types/value/value_hash.h"

namespace zelto::crdt::document {
namespace {

using V5Doc = v5::document::Document;

// Default data is built under site id 0 and an epoch taken from the content.
ActorId default_data_actor(std::uint64_t content_digest) { return ActorId::from_siteid64_epoch64(0, content_digest); }

// Builds default data: one update under the content's actor with a logical summary (so the
// update takes counter 1 on every peer), then hands the document to the caller's actor.
std::expected<V5Doc, Error> build_default_data(const ActorId& content_actor, const ActorId& actor, EmbeddedOp op,
                                               std::optional<CRDTVersion> crdt_version) {
  V5Doc doc;
  doc.actor_id = content_actor;
  doc.summary.set_clock_mode(ClockMode::Logical);
  doc.crdt_version = crdt_version;
  if (auto r = doc.update(EntryOp(std::move(op))); !r) return std::unexpected(std::move(r.error()));
  doc.actor_id = actor;
  doc.summary.set_clock_mode(ClockMode::Hybrid);
  return doc;
}

void require_current_version(CRDTVersion v) {
  if (v != CRDTVersion::V5 && v != CRDTVersion::V6) {
    panic("internal error: entered unreachable code: Documents are always at version V5 or above");
  }
}

// Reports every attachment handle under a decoded value, in the path walk's order. Its own
// recursion rather than the path walk: that one keeps the current path as strings, a copy of
// every key of every document, which a caller looking only for handles has no use for (the links
// maintainer runs this on each document a writer stores and must keep up with it).
void visit_decoded_attachments(const EmbeddedCrdt& value, AttachmentVisitor& out) {
  if (const AttachmentRegister* a = value.if_attachment()) {
    out.visit(a->value.id, a->value.len);
    return;
  }
  const AWRWMap* m = value.if_map();
  if (!m) return;
  for (const auto& [key, entry] : m->values) {
    if (const EmbeddedCrdt* v = entry.value_ptr()) visit_decoded_attachments(*v, out);
  }
}

}  // namespace

// ---- creation -------------------------------------------------------------------------------

Document Document::new_document(const ActorId& actor) {
  auto d = new_with_version(actor, CRDTVersion::V6);
  return std::move(*d);
}

std::expected<Document, Error> Document::from_actor_and_value(const ActorId& actor, const types::Value& value) {
  auto doc = V5Doc::from_actor_and_value(actor, value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_latest(CRDTVersion::V6, std::move(*doc));
}

std::expected<Document, Error> Document::new_with_default_data(const ActorId& actor, const types::Value& value) {
  ActorId content_actor = default_data_actor(types::stable_hash_xxh3_64(value));
  auto op = v5::document::value_to_embedded_op(value);
  if (!op) return std::unexpected(std::move(op.error()));
  auto doc = build_default_data(content_actor, actor, std::move(*op), std::nullopt);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_latest(CRDTVersion::V6, std::move(*doc));
}

std::expected<Document, Error> Document::new_with_default_data_from_ops(const ActorId& actor, CRDTVersion version,
                                                                        zql_shared::MapMutators mutators) {
  if (version < CRDTVersion::V5) panic("internal error: default data below version 5");
  ActorId content_actor = default_data_actor(zql_shared::stable_hash_xxh3_64(mutators));
  auto op = v5::document::mutators_to_ops(std::move(mutators), version, version != CRDTVersion::V6);
  if (!op) return std::unexpected(std::move(op.error()));
  auto doc = build_default_data(content_actor, actor, std::move(*op), version);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_latest(version, std::move(*doc));
}

// ---- local changes --------------------------------------------------------------------------

std::expected<void, Error> Document::mutate(zql_shared::MapMutators mutators) {
  require_current_version(version_);
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  // A new document written by an INSERT: its map is built straight from the mutators.
  if (v5::document::try_write_fresh(**doc, mutators)) return {};
  auto op = v5::document::mutators_to_ops(std::move(mutators), version_, version_ == CRDTVersion::V5);
  if (!op) return std::unexpected(std::move(op.error()));
  auto r = (*doc)->update(EntryOp(std::move(*op)));
  if (!r && r.error().kind() != ErrorKind::Noop) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, Error> Document::mutate(zql_shared::InsertFields fields) {
  if (const auto* borrowed = fields.borrowed()) {
    require_current_version(version_);
    auto doc = try_inner_mut();
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto* given_up = fields.given_up()) {
      if (v5::document::try_take_fresh_fields(**doc, *given_up, fields.objects_as_maps())) return {};
    } else if (v5::document::try_write_fresh_fields(**doc, *borrowed, fields.objects_as_maps())) {
      return {};
    }
  }
  return mutate(std::move(fields).into_mutators());
}

std::expected<void, Error> Document::update(types::Value value) { return update_at("", std::move(value)); }

std::expected<void, Error> Document::update_at(std::string_view path, types::Value value) {
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  return (*doc)->update_at(path, std::move(value));
}

std::expected<void, Error> Document::update_at_path_parts(std::vector<std::string> keys, types::Value value) {
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto op = v5::document::value_to_embedded_op(std::move(value));
  if (!op) return std::unexpected(std::move(op.error()));
  return (*doc)->update(EntryOp(v5::document::op_at_path_parts(std::move(keys), std::move(*op))));
}

std::expected<void, Error> Document::increment_pn_counter(std::string_view path, double amount) {
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  return (*doc)->pn_increment(path, amount);
}

std::expected<bool, Error> Document::remove(std::string_view path) {
  require_current_version(version_);
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (version_ == CRDTVersion::V5) return (*doc)->remove_with_type_and_kind(path, 1, true);
  return (*doc)->remove_with_type_and_kind(path, 6, false);
}

std::expected<void, Error> Document::delete_document() {
  require_current_version(version_);
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  // A register root (only replicated data makes one) cannot be removed; the refusal reaches the
  // caller instead of ending the process.
  auto r = (*doc)->delete_document(version_ == CRDTVersion::V5);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, Error> Document::clear() {
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto r = (*doc)->update(EntryOp(EntryRemove{true}));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, Error> Document::set_actor_id(const ActorId& actor) {
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  (*doc)->actor_id = actor;
  return {};
}

// ---- metadata -------------------------------------------------------------------------------

std::expected<Summary, Error> Document::summary() const {
  auto s = summary_ref();
  if (!s) return std::unexpected(std::move(s.error()));
  return **s;
}

std::expected<const Summary*, Error> Document::summary_ref() const {
  if (const V5Doc* d = document_.value_if_deserialized()) return &d->summary;
  const DocTLVMarker* m = stored_member();
  if (!m) panic("internal error: a document holds neither a stored member nor a decoded document");
  return cached_summary_.get_or_try_init([&] { return codecs::member_summary(*m); });
}

std::expected<Summary, Error> Document::into_summary() && { return summary(); }

std::expected<ActorId, Error> Document::actor_id() const {
  if (const V5Doc* d = document_.value_if_deserialized()) return d->actor_id;
  if (made_in_part_) {
    if (auto actor = slim_direct::leading_actor(stored_member()->member.value.bytes())) return std::move(*actor);
  }
  return codecs::member_actor(*stored_member());
}

std::expected<bool, Error> Document::is_tombstone() const {
  if (const V5Doc* d = document_.value_if_deserialized()) return d->is_tombstone();
  if (made_in_part_) return made_in_part_tombstone_;
  // Telling a deletion walks the whole member: a scan's reader asks again what the pass that
  // decoded the row ahead of it already found.
  if (auto known = cached_summary_.tombstone()) return *known;
  auto deleted = codecs::member_is_tombstone(*stored_member());
  if (deleted) cached_summary_.keep_tombstone(*deleted);
  return deleted;
}

std::expected<bool, Error> Document::is_tombstone_keeping_summary() const {
  if (document_.value_if_deserialized() || cached_summary_.get()) return is_tombstone();
  std::optional<Summary> summary;
  auto deleted = codecs::member_is_tombstone_reading_summary(*stored_member(), summary);
  if (deleted && summary) {
    (void)cached_summary_.get_or_try_init([&] { return std::expected<Summary, Error>(std::move(*summary)); });
    cached_summary_.keep_tombstone(*deleted);
  }
  return deleted;
}

std::expected<std::optional<std::uint64_t>, Error> Document::tombstone_max_hlc() const {
  if (!document_.value_if_deserialized()) {
    auto t = is_tombstone();
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) return std::optional<std::uint64_t>();
  }
  auto d = inner();
  if (!d) return std::unexpected(std::move(d.error()));
  if (!(*d)->is_tombstone()) return std::optional<std::uint64_t>();
  // A root that still keeps older writes' dots under a newer removal is deleted as well; its
  // removal time is that of a pure tombstone's.
  return (*d)->root.removal_max_hlc();
}

std::expected<std::optional<std::uint64_t>, Error> Document::tombstone_max_timestamp() const {
  auto h = tombstone_max_hlc();
  if (!h) return std::unexpected(std::move(h.error()));
  if (!*h) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(hlc_physical(**h));
}

// ---- attachments ----------------------------------------------------------------------------

std::expected<void, Error> Document::visit_attachments(AttachmentVisitor& visitor) const {
  const DocTLVMarker* stored = stored_member();
  if (stored && !is_decoded() && stored->kind != DocTLVMarker::Kind::Slim) {
    auto root = codecs::archived_root(*stored);
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto v = root->root().value_opt()) crdt::visit_attachments(*v, visitor);
    return {};
  }
  // A record made in part without the bytes every attachment value is written with has none to
  // visit: it is not decoded to find that out.
  if (made_in_part_ && stored && !is_decoded() && !slim_direct::may_hold_attachment(stored->member.value.bytes())) {
    return {};
  }
  auto d = inner();
  if (!d) return std::unexpected(std::move(d.error()));
  if (const EmbeddedCrdt* v = (*d)->root.value_ptr()) visit_decoded_attachments(*v, visitor);
  return {};
}

std::expected<bool, Error> Document::has_attachment(std::span<const std::uint8_t> id) const {
  struct Finder final : AttachmentVisitor {
    std::span<const std::uint8_t> want;
    bool found = false;
    void visit(std::span<const std::uint8_t> got, std::uint64_t) override {
      found = found || std::equal(got.begin(), got.end(), want.begin(), want.end());
    }
  } finder;
  finder.want = id;
  if (auto r = visit_attachments(finder); !r) return std::unexpected(std::move(r.error()));
  return finder.found;
}

std::expected<std::vector<types::AttachmentHandle>, Error> Document::get_attachments() const {
  struct Collector final : DocumentVisitor {
    std::vector<types::AttachmentHandle> out;
    void on_attachment(const types::AttachmentHandle& h) override { out.push_back(h); }
  } collector;
  auto d = inner();
  if (!d) return std::unexpected(std::move(d.error()));
  if (const EmbeddedCrdt* v = (*d)->root.value_ptr()) visit_paths(*v, collector);
  return std::move(collector.out);
}

namespace {

// The bytes of a slim stored member that the slim writer may write from alone: a member still
// undecoded, read with the latest-variant rule.
std::optional<std::span<const std::uint8_t>> slim_bytes(const Document& doc, zql_shared::OnUnknownType flag) {
  const DocTLVMarker* stored = doc.stored_member();
  if (!stored || doc.is_decoded() || flag != zql_shared::OnUnknownType::LatestVariant) return std::nullopt;
  return detail::slim_cbor_bytes(*stored);
}

// serialize_zql past its slim road: an archived member from its archive, any other from the
// decoded document.
std::expected<void, Error> serialize_zql_unslim(const Document& doc, cbor::Writer& w, zql_shared::CrdtMapRef type_defs,
                                                zql_shared::OnUnknownType flag, const types::Value* id) {
  const DocTLVMarker* stored = doc.stored_member();
  if (stored && !doc.is_decoded() && stored->kind == DocTLVMarker::Kind::Arkv) {
    // The member passed its digest check when it was read; an archive that still cannot be
    // opened is reported rather than trusted.
    auto root = v5::document::ArchivedDocument::open_trusted(stored->member.value.bytes());
    if (!root) return std::unexpected(std::move(root.error()));
    auto entry = root->root();
    if (auto value = entry.value_opt()) {
      if (auto map = value->if_map()) return ArchivedAWRWMapZqlVesk{*map, type_defs, id, flag}.serialize(w);
    }
    serialize_empty_zql_object(w, id);
    return {};
  }
  auto d = doc.inner();
  if (!d) return std::unexpected(std::move(d.error()));
  if (const EmbeddedCrdt* v = (*d)->root.value_ptr()) {
    if (const AWRWMap* map = v->if_map()) return AWRWMapZqlVesk{*map, type_defs, id, flag}.serialize(w);
  }
  serialize_empty_zql_object(w, id);
  return {};
}

}  // namespace

std::expected<void, Error> Document::serialize_zql(cbor::Writer& w, zql_shared::CrdtMapRef type_defs,
                                                  zql_shared::OnUnknownType flag, const types::Value* id) const {
  // A slim member is written from its bytes where they answer alone: decoding the whole
  // document to write it out was the largest share of returning a row. (Straight into the
  // writer's vector: where the bytes do not answer after all, the writer leaves it as it was.)
  if (auto bytes = slim_bytes(*this, flag)) {
    if (detail::slim_write_zql_object(*bytes, type_defs, id, w.buffer())) return {};
  }
  return serialize_zql_unslim(*this, w, type_defs, flag, id);
}

std::expected<std::optional<std::size_t>, Error> write_zql_row(const Document& doc, cbor::Writer& w,
                                                               zql_shared::CrdtMapRef type_defs,
                                                               zql_shared::OnUnknownType flag,
                                                               const types::DocumentId& id) {
  const types::DocumentIdView view = id.view();
  // An id's CBOR that is the value writer's own bytes is written as it is; turning it into a
  // value to write it again was a share of every row.
  const std::span<const std::uint8_t> id_cbor = view.tag() == tlv::TypeTag::ZeltoDocumentIdCBORV1
                                                    ? view.as_cbor_bytes()
                                                    : std::span<const std::uint8_t>();
  const bool id_written = detail::slim_written_value(id_cbor);
  std::optional<types::Value> id_value;
  if (!id_written) id_value.emplace(view.to_value());
  // serialize_zql's slim road, which knows the nesting of what it writes; where the bytes do not
  // answer alone, the rest of serialize_zql's roads, without trying the slim one again.
  if (auto bytes = slim_bytes(doc, flag)) {
    auto open = id_written ? detail::slim_write_zql_row(*bytes, type_defs, id_cbor, w.buffer())
                           : detail::slim_write_zql_row(*bytes, type_defs, &*id_value, w.buffer());
    if (open) return open;
  }
  if (!id_value) id_value.emplace(view.to_value());
  if (auto written = serialize_zql_unslim(doc, w, type_defs, flag, &*id_value); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional<std::size_t>();
}

indexes::IndexExtraction Document::extract_indexes(const types::Value& id,
                                                   std::vector<zql_shared::IndexPath> paths) const {
  return indexes::LatestVariantExtractor::for_doc(*this, id, std::move(paths));
}

bool operator==(const Document& a, const Document& b) {
  // Compared where they lie: an update compares the document it read with the one it wrote.
  auto sa = a.summary_ref();
  auto sb = b.summary_ref();
  return sa && sb && **sa == **sb;
}

}  // namespace zelto::crdt::document
