#include "crdt/document/document_codecs.h"

#include <string_view>
#include <utility>

#include "cbor/writer.h"
#include "crdt/archived/archived_document.h"
#include "crdt/diff/diff_tlv_codecs.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/records/slim_cbor.h"
#include "crdt/records/v5_records.h"

namespace zelto::crdt::document::codecs {

using diff_codecs::as_text;
using diff_codecs::require_record_format;

std::expected<v5::document::Document, Error> read_slim(const tlv::TLV& member) {
  if (auto f = require_record_format(member); !f) return std::unexpected(std::move(f.error()));
  auto bytes = member.value.bytes();
  auto r = member.primary() == tlv::TypeTag::JSON ? v5::document::document_from_json(as_text(bytes))
                                                  : v5::document::document_from_cbor(bytes);
  if (!r) return std::unexpected(diff_codecs::read_error(std::move(r.error()), member.primary()));
  return std::move(*r);
}

std::expected<std::vector<std::uint8_t>, Error> write_slim_cbor(const v5::document::Document& doc) {
  auto r = v5::document::to_cbor_bytes(doc);
  if (!r) return std::unexpected(diff_codecs::write_error(std::move(r.error())));
  return std::move(*r);
}

std::expected<void, Error> append_slim_cbor(const v5::document::Document& doc, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  cbor::Writer w(out, cbor::Writer::Cursor{});
  auto r = v5::document::write_cbor(w, doc);
  w.close();
  if (!r) {
    out.resize(start);
    return std::unexpected(diff_codecs::write_error(std::move(r.error())));
  }
  return {};
}

// Archived members were written by this system and are guarded by the container digest (or
// were validated when the diff that carried them was read), so they are opened without a
// second walk; a buffer shorter than its root is still an error.
std::expected<v5::document::Document, Error> read_arkv(std::span<const std::uint8_t> archive) {
  auto root = v5::document::ArchivedDocument::open_trusted(archive);
  if (!root) return std::unexpected(std::move(root.error()));
  return root->deserialize();
}

std::expected<std::vector<std::uint8_t>, Error> write_arkv(const v5::document::Document& doc) {
  return v5::document::archive_document(doc);
}

std::expected<v5::document::Document, Error> read_arkv_with_actor(std::span<const std::uint8_t> archive) {
  auto root = v5::document::ArchivedFullDocumentDiffWithActor::open_trusted(archive);
  if (!root) return std::unexpected(std::move(root.error()));
  return root->to_document();
}

std::expected<std::pair<ActorId, std::vector<std::uint8_t>>, Error> read_actor_pair(
    std::span<const std::uint8_t> archive) {
  auto root = v5::document::ArchivedFullDocumentDiffWithActor::open_trusted(archive);
  if (!root) return std::unexpected(std::move(root.error()));
  auto pair = root->deserialize();
  if (!pair) return std::unexpected(std::move(pair.error()));
  return std::pair<ActorId, std::vector<std::uint8_t>>(pair->actor_id, std::move(pair->full_diff_archive));
}

std::expected<v5::document::Document, Error> read_large(const tlv::TLV& tlv) {
  if (auto f = require_record_format(tlv); !f) return std::unexpected(std::move(f.error()));
  auto bytes = tlv.value.bytes();
  auto r = tlv.primary() == tlv::TypeTag::JSON ? v5::large_document::document_from_json(as_text(bytes))
                                               : v5::large_document::document_from_cbor(bytes);
  if (!r) return std::unexpected(diff_codecs::read_error(std::move(r.error()), tlv.primary()));
  return v5::document::from_large_document(std::move(*r));
}

std::expected<v5::document::Document, Error> read_legacy(const tlv::TLV& tlv, CRDTVersion version) {
  if (auto f = require_record_format(tlv); !f) return std::unexpected(std::move(f.error()));
  auto bytes = tlv.value.bytes();
  auto r = tlv.primary() == tlv::TypeTag::JSON ? legacy::document_from_json(as_text(bytes))
                                               : legacy::document_from_cbor(bytes);
  if (!r) return std::unexpected(diff_codecs::read_error(std::move(r.error()), tlv.primary()));
  if (version == CRDTVersion::V3) return legacy::v5_document_from_v3(std::move(*r));
  return legacy::v5_document_from_v4(std::move(*r));
}

std::expected<v5::document::ArchivedDocument, Error> archived_root(const DocTLVMarker& m) {
  if (m.kind == DocTLVMarker::Kind::Arkv) return v5::document::ArchivedDocument::open_trusted(m.member.value.bytes());
  auto pair = v5::document::ArchivedFullDocumentDiffWithActor::open_trusted(m.member.value.bytes());
  if (!pair) return std::unexpected(std::move(pair.error()));
  return pair->nested_root();
}

namespace {

bool slim_cbor(const DocTLVMarker& m) {
  return m.kind == DocTLVMarker::Kind::Slim && m.member.primary() == tlv::TypeTag::CBOR;
}

}  // namespace

// Slim CBOR members answer from their bytes and archives in place; JSON members are decoded.
std::expected<Summary, Error> member_summary(const DocTLVMarker& m) {
  if (slim_cbor(m)) return v5_document_slim_cbor_summary(m.member.value.bytes());
  if (m.kind != DocTLVMarker::Kind::Slim) {
    auto root = archived_root(m);
    if (!root) return std::unexpected(std::move(root.error()));
    return root->summary().to_owned();
  }
  auto d = DocTLVCodec::deserialize(m);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::move(d->summary);
}

std::expected<ActorId, Error> member_actor(const DocTLVMarker& m) {
  if (slim_cbor(m)) return v5_document_slim_cbor_actor(m.member.value.bytes());
  if (m.kind == DocTLVMarker::Kind::Arkv) {
    auto root = archived_root(m);
    if (!root) return std::unexpected(std::move(root.error()));
    return root->actor_id().to_owned();
  }
  if (m.kind == DocTLVMarker::Kind::ArkvWithActor) {
    auto pair = v5::document::ArchivedFullDocumentDiffWithActor::open_trusted(m.member.value.bytes());
    if (!pair) return std::unexpected(std::move(pair.error()));
    return pair->actor_id().to_owned();
  }
  auto d = DocTLVCodec::deserialize(m);
  if (!d) return std::unexpected(std::move(d.error()));
  return d->actor_id;
}

std::expected<bool, Error> member_is_tombstone(const DocTLVMarker& m) {
  if (slim_cbor(m)) return v5_document_slim_cbor_is_tombstone(m.member.value.bytes());
  if (m.kind != DocTLVMarker::Kind::Slim) {
    auto root = archived_root(m);
    if (!root) return std::unexpected(std::move(root.error()));
    auto entry = root->root();
    const auto tomb = entry.tombstone();
    if (!tomb) return false;
    if (!entry.has_value() && entry.dots().empty()) return true;
    // Otherwise deleted when a removal is newer than every live dot, as in the decoded document.
    // The sets are taken as the decoding takes them (an archive received from a peer need not
    // hold them in order).
    std::optional<Dot> removal, write;
    auto take = [](const ArchivedDotset& dots, std::optional<Dot>& best) -> std::expected<void, Error> {
      auto owned = dots.to_owned();
      if (!owned) return std::unexpected(std::move(owned.error()));
      if (!owned->empty() && (!best || *best < owned->max_dot())) best = owned->max_dot();
      return {};
    };
    if (tomb->has_remove_wins()) {
      if (auto r = take(tomb->remove_wins_dots(), removal); !r) return std::unexpected(std::move(r.error()));
    }
    if (tomb->has_add_wins()) {
      if (auto r = take(tomb->add_wins_dots(), removal); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = take(entry.dots(), write); !r) return std::unexpected(std::move(r.error()));
    return AWRWMapEntry::removal_outranks_writes(write, removal);
  }
  auto d = DocTLVCodec::deserialize(m);
  if (!d) return std::unexpected(std::move(d.error()));
  return d->is_tombstone();
}

}  // namespace zelto::crdt::document::codecs
