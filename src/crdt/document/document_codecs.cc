/*
 * Turns the stored member of a document into the v5 document and back, for slim records in CBOR or
 * JSON, for archives alone or paired with an actor, and for the older large and legacy records,
 * which are read only. The read functions decode a whole member, while the member_ functions
 * answer a single question from its bytes and decode only where the form, such as JSON, leaves no
 * other way. The append functions write at the end of a buffer the caller owns and cut it back to
 * its starting size on failure. Going from an archive to a slim record has a short road that
 * builds no document; where it returns false, the caller has to decode and write instead.
 */
#include "crdt/document/document_codecs.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "cbor/writer.h"
#include "crdt/archived/archived_document.h"
#include "crdt/diff/diff_tlv_codecs.h"
#include "crdt/document/depth.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/records/slim_cbor.h"
#include "crdt/records/v5_records.h"

namespace zelto::crdt::document::codecs {

using diff_codecs::as_text;
using diff_codecs::require_record_format;

std::expected<v5::document::Document, Error> read_slim(const tlv::TLV& member) {
  // The choice below has two ways only: whatever passes this check and is not JSON is read as
  // CBOR.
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
  // The writer is closed on success and failure alike before `out` is resized, so the buffer never
  // changes under an open writer. With 40 bytes in `out` and a failure after 25 more, the caller
  // gets its 40 bytes back.
  w.close();
  if (!r) {
    out.resize(start);
    return std::unexpected(diff_codecs::write_error(std::move(r.error())));
  }
  return {};
}

namespace {

// Writes the slim record of archived records as the record writers write their decoded forms
// (crdt/records/), each check standing for a refusal or a normalisation of the decoding or of
// the writers; a check that fails makes the whole record go the decoded road.
class SlimFromArchive {
 public:
  explicit SlimFromArchive(cbor::Writer& w) : w_(w) {}

  // Writes the three-part record of actor, summary and root entry. The actor is a parameter of its
  // own because a paired archive replaces the one inside `root`. False can come after bytes were
  // written; the caller drops them.
  bool document(ArchivedActorId actor, const v5::document::ArchivedDocument& root) {
    const ArchivedAWRWMapEntry body = root.root();
    // Depth is measured before anything is written, since entry, embedded and map call one another
    // once per level and would otherwise recurse as deep as the archive goes. Byte 12 tells
    // whether the entry has a value, so an entry without one has no depth to measure.
    if (body.data()[12] == 1 && archived_embedded_depth(body.value()) > kMaxDocumentDepth) return false;
    w_.map(3);
    w_.text("a");
    if (actor.size() == 0 || !owned(actor)) return false;
    w_.bytes(actor.bytes());
    w_.text("v");
    if (!summary(root.summary())) return false;
    w_.text("r");
    return entry(body);
  }

 private:
  // The owned copy serves only to see that the actor converts and to compare it with others; the
  // bytes written still come from the archive.
  static std::optional<ActorId> owned(ArchivedActorId a) {
    auto o = a.to_owned();
    if (!o) return std::nullopt;
    return *o;
  }

  // Summaries and dot sets are decoded into sorted containers: only strictly ascending ones are
  // written in their stored order.
  bool summary(ArchivedSummary s) {
    const std::uint32_t n = s.size();
    std::optional<ActorId> prev;
    for (std::uint32_t i = 0; i < n; ++i) {
      auto a = owned(s.actor(i));
      // The comparison is strict, so a repeated actor fails as well as one out of order: A, C, B
      // stops at B, and A, A at the second A. The whole list is checked before its array header is
      // written.
      if (!a || a->empty() || (prev && !(*prev < *a))) return false;
      prev = *a;
    }
    w_.array(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      w_.array(2);
      w_.bytes(s.actor(i).bytes());
      w_.u64(s.counter(i));
    }
    return true;
  }

  bool dotset(ArchivedDotset d) {
    const std::uint32_t n = d.size();
    std::optional<Dot> prev;
    for (std::uint32_t i = 0; i < n; ++i) {
      auto a = owned(d[i].actor());
      if (!a || a->empty()) return false;
      const Dot cur(*a, d[i].counter());
      // Dots are compared whole, so one actor may appear several times as long as each dot is
      // greater than the one before.
      if (prev && !(*prev < cur)) return false;
      prev = cur;
    }
    w_.array(n);
    for (std::uint32_t i = 0; i < n; ++i) dot(d[i]);
    return true;
  }

  // Checks nothing itself: dotset and embedded have looked at the actor before they call it.
  void dot(ArchivedDot d) {
    w_.array(2);
    w_.bytes(d.actor().bytes());
    w_.u64(d.counter());
  }

  bool tombstone(ArchivedTombstone t) {
    const std::uint8_t* p = t.data();
    // Only 0 and 1 are taken in these two bytes; any other value sends the record down the decoded
    // road.
    if (p[0] > 1 || p[17] > 1) return false;
    // A part that is present but has no dots is left out as if absent, and its summary with it.
    // The parts are settled before the map header because the header states their count:
    // remove-wins dots beside an empty add-wins set give a map of one.
    const bool add_wins = t.has_add_wins() && !t.add_wins_dots().empty();
    const bool remove_wins = t.has_remove_wins() && !t.remove_wins_dots().empty();
    w_.map(static_cast<std::uint64_t>(add_wins) + static_cast<std::uint64_t>(remove_wins));
    if (add_wins) {
      w_.text("a");
      const ArchivedSummary seen = t.add_wins_summary();
      w_.map(seen.empty() ? 1 : 2);
      w_.text("d");
      if (!dotset(t.add_wins_dots())) return false;
      if (!seen.empty()) {
        w_.text("t");
        if (!summary(seen)) return false;
      }
    }
    if (remove_wins) {
      w_.text("r");
      if (!dotset(t.remove_wins_dots())) return false;
    }
    return true;
  }

  bool entry(ArchivedAWRWMapEntry e) {
    const std::uint8_t* p = e.data();
    // Byte 12 is the value flag and byte 13 the type, which is bounded here only for an entry
    // without a value. With a value, map has already bounded it for its entries, and for the root
    // embedded refuses whatever is neither map nor register.
    if (p[12] > 1) return false;
    const bool has_value = p[12] == 1;
    if (!has_value && p[13] > static_cast<std::uint8_t>(CrdtType::Set)) return false;
    const std::optional<ArchivedTombstone> tomb = e.tombstone();
    const ArchivedDotset dots = e.dots();
    // Each term has to match a branch below, or the header would announce a wrong number of pairs.
    // An entry with dots and a value but no tombstone writes a map of two, "d" then "v".
    w_.map(static_cast<std::uint64_t>(!dots.empty()) + static_cast<std::uint64_t>(tomb.has_value()) +
           static_cast<std::uint64_t>(has_value));
    if (!dots.empty()) {
      w_.text("d");
      if (!dotset(dots)) return false;
    }
    if (tomb) {
      w_.text("t");
      if (!tombstone(*tomb)) return false;
    }
    if (has_value) {
      w_.text("v");
      return embedded(e.value());
    }
    return true;
  }

  // Maps and registers are the only kinds written here; any other returns false and so takes the
  // whole record to the decoded road.
  bool embedded(ArchivedEmbeddedCrdt v) {
    if (auto m = v.if_map()) {
      w_.map(1);
      w_.text("m");
      return map(*m);
    }
    if (auto r = v.if_register()) {
      if (!readable(r->value())) return false;
      w_.map(1);
      w_.text("r");
      const ArchivedDot d = r->dot();
      // A register's dot may have an empty actor only together with counter 0; an empty actor with
      // counter 5 is refused, and a non-empty actor has to convert.
      if (d.actor().size() == 0 ? d.counter() != 0 : !owned(d.actor())) return false;
      // The bottom flag is written only when it is set, which makes the map three pairs long
      // instead of two.
      w_.map(r->is_bottom() ? 3 : 2);
      w_.text("v");
      types::write_cbor(w_, r->value());
      w_.text("d");
      dot(d);
      if (r->is_bottom()) {
        w_.text("b");
        w_.boolean(true);
      }
      return true;
    }
    return false;
  }

  bool map(ArchivedAWRWMap m) {
    // An empty map is written without its "v" member, as a map of no pairs rather than as "v"
    // holding an empty one.
    if (m.empty()) {
      w_.map(0);
      return true;
    }
    w_.map(1);
    w_.text("v");
    w_.map(m.size());
    for (std::uint32_t i = 0; i < m.size(); ++i) {
      const ArchivedAWRWMapEntry e = m.entry(i);
      const std::uint8_t* p = e.data();
      // Both bytes are checked before crdt_type() is asked, because the order check and the shape
      // of the key depend on its answer. The previous entry, read again below, passed the same
      // check one round earlier.
      if (p[12] > 1 || (p[12] == 0 && p[13] > static_cast<std::uint8_t>(CrdtType::Set))) return false;
      if (p[12] == 1 && p[13] > static_cast<std::uint8_t>(EmbeddedKind::Set)) return false;
      const CrdtType t = e.crdt_type();
      const std::string_view key = m.key(i);
      if (i > 0) {
        const std::string_view prev_key = m.key(i - 1);
        const int c = prev_key.compare(key);
        // Entries have to rise by key and, under equal keys, by type number. Keys "a", "b", "b"
        // pass only if the second "b" has the higher type; an equal type would be a duplicate and
        // is refused.
        if (c > 0 || (c == 0 && static_cast<std::uint8_t>(m.entry(i - 1).crdt_type()) >= static_cast<std::uint8_t>(t)))
          return false;
      }
      // A register, the plain case, has its name alone as key; the other types have the pair of
      // name and type number, which keeps entries of one name apart.
      if (t == CrdtType::Register) {
        w_.text(key);
      } else {
        w_.array(2);
        w_.text(key);
        w_.u64(static_cast<std::uint64_t>(t));
      }
      if (!entry(e)) return false;
    }
    return true;
  }

  // What check_cbor_readable refuses of the rebuilt value: a float that is not finite.
  static bool readable(types::ArchivedValue v) {
    switch (v.kind()) {
      case types::ValueKind::Object:
        for (std::uint32_t i = 0; i < v.size(); ++i) {
          if (!readable(v.entry(i).value())) return false;
        }
        return true;
      case types::ValueKind::Array:
        for (std::uint32_t i = 0; i < v.size(); ++i) {
          if (!readable(v.element(i))) return false;
        }
        return true;
      // One NaN or infinity at any depth refuses the whole record: in [1, {"x": NaN}] the walk
      // goes from array to object to the float, and false comes back through each level.
      case types::ValueKind::F64: return std::isfinite(v.f64());
      default: return true;
    }
  }

  cbor::Writer& w_;
};

}  // namespace

// False is no error but means that this road was not taken, as for a slim member, and `out` is
// then as it was. The caller is to decode the member, which also brings out the actual error if
// there is one.
bool append_slim_cbor_from_archive(const DocTLVMarker& member, std::vector<std::uint8_t>& out) {
  if (member.kind == DocTLVMarker::Kind::Slim) return false;
  std::optional<ArchivedActorId> actor;
  std::optional<v5::document::ArchivedDocument> root;
  if (member.kind == DocTLVMarker::Kind::Arkv) {
    auto r = v5::document::ArchivedDocument::open_trusted(member.member.value.bytes());
    if (!r) return false;
    root = *r;
    actor = r->actor_id();
  } else {
    auto pair = v5::document::ArchivedFullDocumentDiffWithActor::open_trusted(member.member.value.bytes());
    if (!pair) return false;
    auto r = pair->nested_root();
    // The nested document's own actor is decoded before the pair's replaces it.
    if (!r || r->actor_id().size() > ActorId::kMaxLen) return false;
    root = *r;
    // The record is headed by the pair's actor, while summary and root entry come from the nested
    // document.
    actor = pair->actor_id();
  }
  const std::size_t start = out.size();
  cbor::Writer w(out, cbor::Writer::Cursor{});
  const bool written = SlimFromArchive(w).document(*actor, *root);
  w.close();
  // A refusal may come deep inside the record with headers already written, so the partial record
  // is cut off and the caller can append the decoded one in the same place.
  if (!written) out.resize(start);
  return written;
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
  // Gives one document made from the pair, where read_actor_pair below leaves the nested archive
  // encoded.
  return root->to_document();
}

std::expected<std::pair<ActorId, std::vector<std::uint8_t>>, Error> read_actor_pair(
    std::span<const std::uint8_t> archive) {
  auto root = v5::document::ArchivedFullDocumentDiffWithActor::open_trusted(archive);
  if (!root) return std::unexpected(std::move(root.error()));
  auto pair = root->deserialize();
  if (!pair) return std::unexpected(std::move(pair.error()));
  // The nested archive is handed over still encoded, in a vector of its own that does not depend
  // on `archive`.
  return std::pair<ActorId, std::vector<std::uint8_t>>(pair->actor_id, std::move(pair->full_diff_archive));
}

std::expected<v5::document::Document, Error> read_large(const tlv::TLV& tlv) {
  if (auto f = require_record_format(tlv); !f) return std::unexpected(std::move(f.error()));
  auto bytes = tlv.value.bytes();
  auto r = tlv.primary() == tlv::TypeTag::JSON ? v5::large_document::document_from_json(as_text(bytes))
                                               : v5::large_document::document_from_cbor(bytes);
  if (!r) return std::unexpected(diff_codecs::read_error(std::move(r.error()), tlv.primary()));
  // The large record has its own decoded type and becomes the v5 document only in this second
  // step.
  return v5::document::from_large_document(std::move(*r));
}

std::expected<v5::document::Document, Error> read_legacy(const tlv::TLV& tlv, CRDTVersion version) {
  if (auto f = require_record_format(tlv); !f) return std::unexpected(std::move(f.error()));
  auto bytes = tlv.value.bytes();
  auto r = tlv.primary() == tlv::TypeTag::JSON ? legacy::document_from_json(as_text(bytes))
                                               : legacy::document_from_cbor(bytes);
  if (!r) return std::unexpected(diff_codecs::read_error(std::move(r.error()), tlv.primary()));
  // Both generations share one record decoder and differ only in the conversion. Every version
  // other than V3 is converted as V4, so this is to be called for those two alone.
  if (version == CRDTVersion::V3) return legacy::v5_document_from_v3(std::move(*r));
  return legacy::v5_document_from_v4(std::move(*r));
}

// Not for slim members: any kind but Arkv is opened as a pair, so callers rule out Slim first. The
// root is read over the bytes of `m`, which has to outlive it. For a pair, the root's actor is the
// nested one and not the document's.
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
  // Only a slim member in JSON gets here. The decoded document is dropped afterwards, so its
  // summary can be moved out.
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
    // The pair is opened here instead of through archived_root, whose root would give the nested
    // document's actor rather than the one that replaces it.
    auto pair = v5::document::ArchivedFullDocumentDiffWithActor::open_trusted(m.member.value.bytes());
    if (!pair) return std::unexpected(std::move(pair.error()));
    return pair->actor_id().to_owned();
  }
  auto d = DocTLVCodec::deserialize(m);
  if (!d) return std::unexpected(std::move(d.error()));
  return d->actor_id;
}

std::expected<bool, Error> member_is_tombstone_reading_summary(const DocTLVMarker& m, std::optional<Summary>& summary) {
  if (slim_cbor(m)) {
    // Where the single pass gives no answer, the question is asked again below and any error comes
    // from there. `summary` is then left untouched, as it is for JSON and archives, so callers
    // have to test whether it was filled.
    if (auto both = v5_document_slim_cbor_deleted_and_summary(m.member.value.bytes())) {
      summary = std::move(both->second);
      return both->first;
    }
  }
  return member_is_tombstone(m);
}

std::expected<bool, Error> member_is_tombstone(const DocTLVMarker& m) {
  if (slim_cbor(m)) return v5_document_slim_cbor_is_tombstone(m.member.value.bytes());
  if (m.kind != DocTLVMarker::Kind::Slim) {
    auto root = archived_root(m);
    if (!root) return std::unexpected(std::move(root.error()));
    auto entry = root->root();
    const auto tomb = entry.tombstone();
    if (!tomb) return false;
    // A tombstone on an entry with neither value nor dots settles it: there is no write left that
    // a removal could lose to.
    if (!entry.has_value() && entry.dots().empty()) return true;
    // Otherwise deleted when a removal is newer than every live dot, as in the decoded document.
    // The sets are taken as the decoding takes them (an archive received from a peer need not
    // hold them in order).
    std::optional<Dot> removal, write;
    // Raises `best` to the greatest dot of the set. An empty set leaves it alone, so an entry
    // without live dots ends with `write` unset, and a set that cannot be decoded is an error
    // rather than an answer.
    auto take = [](const ArchivedDotset& dots, std::optional<Dot>& best) -> std::expected<void, Error> {
      auto owned = dots.to_owned();
      if (!owned) return std::unexpected(std::move(owned.error()));
      if (!owned->empty() && (!best || *best < owned->max_dot())) best = owned->max_dot();
      return {};
    };
    if (tomb->has_remove_wins()) {
      if (auto r = take(tomb->remove_wins_dots(), removal); !r) return std::unexpected(std::move(r.error()));
    }
    // Both kinds of removal go into the same maximum: if the greatest remove-wins dot is P and the
    // greatest add-wins dot is a greater Q, `removal` ends as Q.
    if (tomb->has_add_wins()) {
      if (auto r = take(tomb->add_wins_dots(), removal); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = take(entry.dots(), write); !r) return std::unexpected(std::move(r.error()));
    // The verdict is left to AWRWMapEntry so that the rule is not written out a second time here.
    return AWRWMapEntry::removal_outranks_writes(write, removal);
  }
  auto d = DocTLVCodec::deserialize(m);
  if (!d) return std::unexpected(std::move(d.error()));
  return d->is_tombstone();
}

}  // namespace zelto::crdt::document::codecs
