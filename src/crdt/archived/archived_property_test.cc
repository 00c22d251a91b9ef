// Round trips of generated documents and diffs through their archives, and agreement of the
// in-place reads (values, dots, and the leaf values' add-wins diffs) with the decoded records.
#include <gtest/gtest.h>

#include <cmath>

#include "crdt/archived/archived_document.h"
#include "crdt/archived/archived_test_util.h"
#include "crdt/archived/slim_archive.h"
#include "crdt/diff/versioned_diff.h"
#include "crdt/document/archived_merge.h"
#include "crdt/document/depth.h"
#include "crdt/document/document_codecs.h"
#include "crdt/document/document.h"
#include "crdt/read/select.h"
#include "crdt/records/slim_parts_test_util.h"
#include "crdt/records/v5_records.h"

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK

namespace zelto::crdt::archived_property_test {
namespace {

using testing::Replica;
using testing::arkv::document_of;
using testing::arkv::has_empty_actor;
using types::Value;
using v5::document::ArchivedDocument;
using v5::document::ArchivedDocumentDiff;
using v5::document::ArchivedFullDocumentDiffWithActor;
using v5::document::Document;
using v5::document::DocumentDiff;
using v5::document::FullDocumentDiff;
using v5::document::FullDocumentDiffWithActor;

// Keys of 1, 8, 9, 23 and 24 bytes: inline, out of line and interned, and too long to intern.
const std::vector<std::string> kKeys = {"a", "eightbyt", "ninebytes", "a_key_of_23_bytes_long_", "a_key_of_24_bytes_long__"};
const std::vector<std::string> kInnerKeys = {"x", "ninebytes", "twenty_four_bytes_key_xx"};
const std::vector<CrdtType> kTypes = {CrdtType::Map,        CrdtType::Register,  CrdtType::Counter,
                                      CrdtType::Attachment, CrdtType::StCounter, CrdtType::Set};

rc::Gen<Value> gen_value(int depth) {
  return rc::gen::exec([depth]() -> Value {
    switch (*rc::gen::inRange(0, depth < 2 ? 11 : 8)) {
      case 0: return Value(nullptr);
      case 1: return Value(*rc::gen::arbitrary<bool>());
      case 2: return Value::u64(*rc::gen::arbitrary<std::uint64_t>());
      case 3: return Value::i64(*rc::gen::arbitrary<std::int64_t>());
      case 4: return Value::f64(*rc::gen::element(0.5, -0.0, 1e300, -3.25));
      case 5: return Value(*rc::gen::elementOf(kKeys));
      case 6: return Value::binary(*rc::gen::container<std::string>(*rc::gen::inRange(0, 12), rc::gen::arbitrary<char>()));
      case 7: return Value(std::string(static_cast<std::size_t>(*rc::gen::inRange(0, 40)), 'z'));
      case 8:
        return Value::array(*rc::gen::container<Value::Array>(*rc::gen::inRange(0, 3), gen_value(depth + 1)));
      default: {
        Value::Object o;
        const int n = *rc::gen::inRange(0, 4);
        for (int i = 0; i < n; ++i) o.insert_or_assign(*rc::gen::elementOf(kKeys), *gen_value(depth + 1));
        return Value(std::move(o));
      }
    }
  });
}

rc::Gen<MapFieldOp> gen_field_op(int depth) {
  return rc::gen::exec([depth]() -> MapFieldOp {
    const std::string key = depth == 0 ? *rc::gen::elementOf(kKeys) : *rc::gen::elementOf(kInnerKeys);
    switch (*rc::gen::inRange(0, depth < 2 ? 14 : 11)) {
      case 0:
      case 1:
        return set_register(key, *gen_value(0));
      case 2:
        return increment(key, *rc::gen::element(1.0, -2.0, 0.5));
      case 3:
        return set_op(key, *rc::gen::element(SetOp::add(Value(1)), SetOp::add(Value("ninebytes")),
                                             SetOp::add(Value::i64(-4)), SetOp::remove(Value(1))));
      case 4:
        return stcounter_op(key, *rc::gen::element(StCounterOp::set(5), StCounterOp::increment(-2)));
      case 5:
        return set_attachment(key, testing::arkv::handle(static_cast<std::uint64_t>(*rc::gen::inRange(0, 3)),
                                                         *rc::gen::arbitrary<bool>()));
      case 6:
        return remove(key, *rc::gen::elementOf(kTypes), false);
      case 7:
        return remove(key, *rc::gen::elementOf(kTypes), true);
      case 8:
        return remove_latest(key);
      case 9:
        return remove_all(key);
      default:
        return update_map(key, *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3),
                                                                            gen_field_op(depth + 1)));
    }
  });
}

// Up to three replicas taking local changes and exchanging diffs in random order.
std::vector<Replica> gen_replicas() {
  const std::size_t n = *rc::gen::inRange<std::size_t>(1, 4);
  std::vector<Replica> rs;
  for (std::size_t i = 0; i < n; ++i) rs.emplace_back(i + 1);
  const int steps = *rc::gen::inRange(1, 12);
  for (int s = 0; s < steps; ++s) {
    const std::size_t i = *rc::gen::inRange<std::size_t>(0, n);
    if (n > 1 && *rc::gen::inRange(0, 3) == 0) {
      const std::size_t j = (i + *rc::gen::inRange<std::size_t>(1, n)) % n;
      RC_ASSERT(testing::sync(rs[i], rs[j]).has_value());
    } else {
      auto ops = *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 4), gen_field_op(0));
      (void)rs[i].local(std::move(ops));  // an operation that is refused leaves the rest applied
    }
  }
  return rs;
}

// A summary that has seen part of what `s` holds.
Summary partial(const Summary& s) {
  Summary out;
  for (const auto& [a, c] : s) {
    switch (*rc::gen::inRange(0, 3)) {
      case 0: break;
      case 1: out.set(a, c / 2); break;
      default: out.set(a, c); break;
    }
  }
  return out;
}

void agree(ArchivedAWRWMapEntry a, const AWRWMapEntry& e, const Summary& peer);

void agree(ArchivedEmbeddedCrdt a, const EmbeddedCrdt& v, const Summary& peer) {
  RC_ASSERT(a.kind() == v.kind());
  if (const AWRWMap* m = v.if_map()) {
    auto am = *a.if_map();
    RC_ASSERT(am.size() == m->values.size());
    for (std::uint32_t i = 0; i < am.size(); ++i) {
      const auto& [key, entry] = m->values[i];
      RC_ASSERT(am.key(i) == key);
      auto found = am.find(key, entry.crdt_type());
      RC_ASSERT(found.has_value());
      const auto [first, last] = am.key_range(key);
      const auto [mfirst, mlast] = m->key_range(key);
      RC_ASSERT(first == mfirst && last == mlast);
      agree(*found, entry, peer);
      const EmbeddedCrdt* latest = get_most_recent_variant(*m, key);
      auto alatest = am.get_most_recent_variant(key);
      RC_ASSERT(alatest.has_value() == (latest != nullptr));
      if (latest) RC_ASSERT(alatest->to_owned().value() == *latest);
      RC_ASSERT(am.get_variant(key, entry.crdt_type()).has_value() == entry.has_value());
    }
  } else if (const Counter* c = v.if_counter()) {
    const double got = a.if_counter()->value();
    const double want = c->counter_value();
    RC_ASSERT(std::memcmp(&got, &want, sizeof got) == 0);
    RC_ASSERT(a.if_counter()->aw_diff(peer).value() == c->aw_diff(peer));
  } else if (const ValueRegister* r = v.if_register()) {
    auto ar = *a.if_register();
    RC_ASSERT(ar.value().to_value() == r->value);
    RC_ASSERT(ar.dot().to_owned().value() == r->dot);
    RC_ASSERT(ar.is_bottom() == r->is_bottom);
    if (r->dot.counter != 0) RC_ASSERT(ar.aw_diff(peer).value() == r->aw_diff(peer));
  } else if (const AttachmentRegister* r = v.if_attachment()) {
    RC_ASSERT(a.if_attachment()->value().to_owned() == r->value);
    if (r->dot.counter != 0) RC_ASSERT(a.if_attachment()->aw_diff(peer).value() == r->aw_diff(peer));
  } else if (const StCounter* c = v.if_stcounter()) {
    RC_ASSERT(a.if_stcounter()->counter_value() == c->untyped_value());
    RC_ASSERT(a.if_stcounter()->aw_diff(peer).value() == c->aw_diff(peer));
  } else {
    RC_ASSERT(a.if_set()->value().value() == v.if_set()->untyped_value());
  }
}

void agree(ArchivedAWRWMapEntry a, const AWRWMapEntry& e, const Summary& peer) {
  RC_ASSERT(a.crdt_type() == e.crdt_type());
  RC_ASSERT(a.has_value() == e.has_value());
  RC_ASSERT(a.dots().size() == e.dots.size());
  const auto max = a.dots().max_dot().value();
  RC_ASSERT(max.has_value() == !e.dots.empty());
  if (max) RC_ASSERT(*max == e.dots.max_dot());
  RC_ASSERT(a.tombstone().has_value() == e.tombstone.has_value());
  if (e.has_value()) agree(a.value(), *e.value_ptr(), peer);
}

TEST(ArchivedProperty, DocumentsRoundTripAndReadInPlaceAsDecoded) {
  int written = 0;
  testing::check_named_property(
      "ArchivedProperty/documents",
      [&] {
        auto rs = gen_replicas();
        const Document d = document_of(rs[0]);
        auto bytes = v5::document::archive_document(d);
        if (!bytes) {
          RC_ASSERT(has_empty_actor(d));
          return;
        }
        ++written;
        auto view = ArchivedDocument::open(*bytes);
        RC_ASSERT(view.has_value());
        auto back = view->deserialize();
        RC_ASSERT(back.has_value());
        RC_ASSERT(*back == d);
        RC_ASSERT(view->summary().to_owned().value() == d.summary);
        agree(view->root(), d.root, partial(d.summary));

        // A full diff carried with another actor becomes the same document under that actor.
        auto full = v5::document::archive_full_diff(FullDocumentDiff{d});
        RC_ASSERT(full.has_value() && *full == *bytes);
        const FullDocumentDiffWithActor pair{rs.back().id, *full};
        auto pair_bytes = v5::document::archive_actor_pair(pair);
        RC_ASSERT(pair_bytes.has_value());
        auto pv = ArchivedFullDocumentDiffWithActor::open(*pair_bytes);
        RC_ASSERT(pv.has_value());
        RC_ASSERT(pv->deserialize().value() == pair);
        Document moved = d;
        moved.actor_id = rs.back().id;
        RC_ASSERT(pv->to_document().value() == moved);
      },
      0x61726b76ULL);
  EXPECT_GT(written, 60);  // most generated documents are archivable
}

// The document archive as archive_document writes it, the root map's entries each either copied
// from the view or converted and written as owned (bit i % 64 of `copied` set: copied), the way a
// merge writes its untouched and its merged entries into one archive.
std::vector<std::uint8_t> mixed_copy(ArchivedDocument doc, std::uint64_t copied) {
  v5::document_serializer::GenericDocumentSerializer w;
  v5::document_serializer::ArkvWriter aw(w, w.actor_ids(), w.dots());
  const std::uint32_t actor = aw.actor_bytes(doc.actor_id());
  const auto summary = aw.summary_children(doc.summary());
  const ArchivedAWRWMapEntry root = doc.root();
  v5::document_serializer::EntryRes rr;
  rr.dots = aw.dotset_children(root.dots());
  if (auto t = root.tombstone()) rr.tombstone = aw.tombstone(*t);
  const auto m = root.has_value() ? root.value().if_map() : std::nullopt;
  if (m) {
    std::vector<archive::TextResolver> keys;
    std::vector<v5::document_serializer::EntryRes> res;
    std::vector<std::optional<AWRWMapEntry>> owned(m->size());
    for (std::uint32_t i = 0; i < m->size(); ++i) {
      keys.push_back(archive::write_text_bytes(w, m->key(i), archive::TextRole::kKey));
      if ((copied >> (i % 64)) & 1) {
        res.push_back(aw.entry_children(m->entry(i)));
      } else {
        owned[i] = m->entry(i).to_owned().value();
        res.push_back(aw.entry_children(*owned[i]));
      }
    }
    rr.value = {static_cast<std::uint8_t>(EmbeddedKind::Map), w.pos(), m->size()};
    for (std::uint32_t i = 0; i < m->size(); ++i) {
      archive::write_text_record(w, m->key(i), keys[i]);
      if (owned[i]) {
        aw.entry_record(*owned[i], res[i]);
      } else {
        aw.entry_record(m->entry(i), res[i]);
      }
    }
  } else if (root.has_value()) {
    rr.value = aw.typed_children(root.value());
  }
  aw.actor_record(actor, doc.actor_id().size());
  aw.vec_record(summary);
  aw.entry_record(root, rr);
  return std::move(static_cast<archive::Writer&>(w)).finish().value();
}

TEST(ArchivedProperty, CopiesFromViewsWriteTheBytesOfTheConvertedRecords) {
  testing::check_named_property(
      "ArchivedProperty/copies",
      [] {
        auto rs = gen_replicas();
        const Document d = document_of(rs[0]);
        auto bytes = v5::document::archive_document(d);
        if (!bytes) return;
        auto view = ArchivedDocument::open(*bytes);
        RC_ASSERT(view.has_value());
        RC_ASSERT(v5::document::archive_document(*view).value() == *bytes);
        RC_ASSERT(mixed_copy(*view, *rc::gen::arbitrary<std::uint64_t>()) == *bytes);

        // A diff against part of the summary: bottom registers, counters in part, bare tombstones.
        DocumentDiff diff;
        diff.version = d.summary;
        diff.reference_version = partial(d.summary);
        diff.diff = d.root.aw_diff(diff.reference_version);
        auto diff_bytes = v5::document::archive_diff(diff);
        if (!diff_bytes) return;
        auto diff_view = ArchivedDocumentDiff::open(*diff_bytes);
        RC_ASSERT(diff_view.has_value());
        RC_ASSERT(v5::document::archive_diff(*diff_view).value() == *diff_bytes);
      },
      0x636f7079ULL);
}

TEST(ArchivedProperty, DiffsRoundTrip) {
  testing::check_named_property(
      "ArchivedProperty/diffs",
      [] {
        auto rs = gen_replicas();
        const Replica& from = rs[0];
        const Summary peer = rs.size() > 1 ? rs[1].summary : partial(from.summary);
        DocumentDiff diff;
        diff.version = from.summary;
        diff.reference_version = peer;
        diff.diff = from.root.aw_diff(peer);
        auto bytes = v5::document::archive_diff(diff);
        if (!bytes) {
          RC_ASSERT(has_empty_actor(diff.version) || has_empty_actor(diff.reference_version) ||
                    (diff.diff && has_empty_actor(*diff.diff)));
          return;
        }
        auto view = ArchivedDocumentDiff::open(*bytes);
        RC_ASSERT(view.has_value());
        RC_ASSERT(view->has_diff() == diff.diff.has_value());
        RC_ASSERT(view->is_complete() == peer.empty());
        RC_ASSERT(view->deserialize().value() == diff);
        RC_ASSERT(v5::document::archived_diff_version(*bytes).value() == diff.version);
        RC_ASSERT(v5::document::archived_diff_reference_version(*bytes).value() == peer);
        if (diff.diff) agree(view->diff(), *diff.diff, partial(peer));
      },
      0x64696666ULL);
}

TEST(ArchivedProperty, DamagedGeneratedArchivesAreRefusedOrReadSafely) {
  testing::check_named_property(
      "ArchivedProperty/damage",
      [] {
        auto rs = gen_replicas();
        DocumentDiff diff;
        diff.version = rs[0].summary;
        diff.reference_version = partial(rs[0].summary);
        diff.diff = rs[0].root.aw_diff(diff.reference_version);
        auto bytes = v5::document::archive_diff(diff);
        if (!bytes || bytes->empty()) return;
        const int flips = *rc::gen::inRange(1, 4);
        for (int i = 0; i < flips; ++i) {
          const std::size_t bit = *rc::gen::inRange<std::size_t>(0, bytes->size() * 8);
          (*bytes)[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        auto view = ArchivedDocumentDiff::open(*bytes);
        if (!view) return;
        auto owned = view->deserialize();
        if (view->has_diff()) testing::arkv::touch(view->diff());
        // Whatever passes validation copies as its conversion writes, or fails as it does.
        if (owned) {
          if (auto again = v5::document::archive_diff(*owned)) {
            RC_ASSERT(v5::document::archive_diff(*view).value() == *again);
          }
        } else if (view->has_diff() && !view->diff().to_owned()) {
          RC_ASSERT(!v5::document::archive_diff(*view).has_value());
        }
      },
      0x64616d61ULL);
}


// ---- Merging into the stored form --------------------------------------------------------------

using HeldDocument = crdt::document::Document;
using HeldDiff = crdt::document::DocumentDiff;
using crdt::document::DocTLVMarker;

// The stored member of `d`: its archive, or an actor pair whose nested archive names `other`.
std::optional<DocTLVMarker> stored_member_of(const Document& d, bool as_pair, const ActorId& other) {
  if (!as_pair) {
    auto bytes = v5::document::archive_document(d);
    if (!bytes) return std::nullopt;
    return DocTLVMarker{DocTLVMarker::Kind::Arkv,
                        tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Arkv, {tlv::TypeTag::ARKV}, tlv::Value(std::move(*bytes)))};
  }
  Document nested = d;
  nested.actor_id = other;
  auto inner = v5::document::archive_document(nested);
  if (!inner) return std::nullopt;
  auto pair = v5::document::archive_actor_pair(FullDocumentDiffWithActor{d.actor_id, std::move(*inner)});
  if (!pair) return std::nullopt;
  return DocTLVMarker{DocTLVMarker::Kind::ArkvWithActor,
                      tlv::TLV(tlv::SemanticTag::ZeltoCRDT6ArkvWithActor, {tlv::TypeTag::ARKV}, tlv::Value(std::move(*pair)))};
}

// The diff as it comes: decoded, or (version 6) an archived member read from its container.
HeldDiff held_diff(const DocumentDiff& d, bool v6, bool archived) {
  HeldDiff decoded = HeldDiff::from_v5(v6 ? CRDTVersion::V6 : CRDTVersion::V5, d);
  if (!v6 || !archived) return decoded;
  auto tlv = decoded.to_tlv_container(true);
  RC_ASSERT(tlv.has_value());
  auto read = HeldDiff::from_tlv_container(std::move(*tlv));
  RC_ASSERT(read.has_value());
  return std::move(*read);
}

// The decoding road: the stored document decoded, merged in memory and archived again.
std::expected<std::vector<std::uint8_t>, Error> decoded_merge(const DocTLVMarker& stored, HeldDiff diff) {
  HeldDocument doc = HeldDocument::from_stored_member(CRDTVersion::V6, stored, std::nullopt);
  auto r = doc.merge_diff(std::move(diff));
  if (!r) return std::unexpected(std::move(r.error()));
  auto inner = doc.inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  return v5::document::archive_document(**inner);
}

TEST(ArchivedProperty, MergeOnTheStoredFormWritesTheBytesOfTheDecodedMerge) {
  int split = 0;
  int left = 0;
  testing::check_named_property(
      "ArchivedProperty/stored-merge",
      [&] {
        auto rs = gen_replicas();
        const std::size_t ours_at = *rc::gen::inRange<std::size_t>(0, rs.size());
        Replica theirs = rs[*rc::gen::inRange<std::size_t>(0, rs.size())];
        // Their own changes since, so that a diff from a replica we have caught up with still
        // brings something (under their actor, or ours when both are one replica).
        const int more = *rc::gen::inRange(0, 3);
        for (int k = 0; k < more; ++k) {
          (void)theirs.local(*rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3), gen_field_op(0)));
        }
        const Document ours = document_of(rs[ours_at]);
        auto stored = stored_member_of(ours, *rc::gen::arbitrary<bool>(), rs.back().id);
        if (!stored) {
          RC_ASSERT(has_empty_actor(ours));
          return;
        }
        if (ours.root.value_ptr()) {
          auto view = crdt::document::codecs::archived_root(*stored);
          RC_ASSERT(view.has_value());
          RC_ASSERT(crdt::document::archived_embedded_depth(view->root().value()) ==
                    crdt::document::embedded_depth(*ours.root.value_ptr()));
        }

        DocumentDiff diff;
        diff.version = theirs.summary;
        switch (*rc::gen::inRange(0, 3)) {
          case 0: diff.reference_version = ours.summary; break;
          case 1: diff.reference_version = partial(ours.summary); break;
          default: break;  // a complete diff
        }
        diff.diff = theirs.root.aw_diff(diff.reference_version);
        const bool v6 = *rc::gen::arbitrary<bool>();
        if (v6 && !v5::document::archive_diff(diff)) return;  // an empty actor cannot be archived
        HeldDiff held = held_diff(diff, v6, *rc::gen::arbitrary<bool>());

        const auto want = decoded_merge(*stored, held);
        HeldDiff taken = held;
        auto got = crdt::document::merge_into_archive(*stored, taken);
        if (got && !*got) {
          // Left to the decoding road, with the diff as it came.
          ++left;
          RC_TAG("left");
          const auto again = decoded_merge(*stored, std::move(taken));
          RC_ASSERT(again.has_value() == want.has_value());
          if (want) RC_ASSERT(*again == *want);
          return;
        }
        ++split;
        RC_TAG("split");
        RC_ASSERT(got.has_value() == want.has_value());
        if (!want) {
          RC_ASSERT(got.error().kind() == want.error().kind());
          return;
        }
        RC_ASSERT(**got == *want);
      },
      0x73706c74ULL);
  // Both roads are exercised: a good share of merges split (a diff naming every entry, as a
  // complete one does, and a diff with nothing new never do).
  EXPECT_GT(split, 20);
  EXPECT_GT(left, 0);
}


// A document received archived and stored slim is written from its archive: the same record and
// container as the decoded document gives, or nothing and the decoded road.
TEST(ArchivedProperty, SlimRecordsWrittenFromArchivesAreThoseOfTheDecodedDocuments) {
  int direct = 0;
  int left = 0;
  testing::check_named_property(
      "ArchivedProperty/slim-from-archive",
      [&] {
        auto rs = gen_replicas();
        const Document d = document_of(rs[*rc::gen::inRange<std::size_t>(0, rs.size())]);
        auto stored = stored_member_of(d, *rc::gen::arbitrary<bool>(), rs.back().id);
        if (!stored) {
          RC_ASSERT(has_empty_actor(d));
          return;
        }
        const auto decoded = crdt::document::DocTLVCodec::deserialize(*stored);
        RC_ASSERT(decoded.has_value());
        std::vector<std::uint8_t> want{0xAA};
        const bool writable = crdt::document::codecs::append_slim_cbor(*decoded, want).has_value();
        std::vector<std::uint8_t> got{0xAA};
        if (!crdt::document::codecs::append_slim_cbor_from_archive(*stored, got)) {
          ++left;
          RC_TAG("left");
          RC_ASSERT(got == std::vector<std::uint8_t>{0xAA});
          return;
        }
        ++direct;
        RC_TAG("direct");
        RC_ASSERT(writable);
        RC_ASSERT(got == want);
        // The stored container as well, digest included.
        const auto as_stored = crdt::document::Document::from_stored_member(CRDTVersion::V6, *stored, std::nullopt);
        auto from_decoded = crdt::document::Document::from_latest(CRDTVersion::V6, *decoded);
        RC_ASSERT(from_decoded.has_value());
        RC_ASSERT(as_stored.to_container_bytes(false).value() == from_decoded->to_container_bytes(false).value());
        RC_ASSERT(!as_stored.is_decoded());
      },
      0x736c696dULL);
  EXPECT_GT(direct, 15);
  EXPECT_GT(left, 0);
}

// `prefix` and `i` in three digits: keys in the order of their numbers.
std::string numbered_key(std::string prefix, std::size_t i) {
  for (std::size_t unit : {100, 10, 1}) prefix += static_cast<char>('0' + i / unit % 10);
  return prefix;
}

// The slim record's archive written without decoding it, against the archive of the decoded
// document, and the update file's container of each: 1 where the direct road took the record
// and wrote the same bytes, 0 where it left the record, -1 where the two differ. `archiver` may
// have written other records before, as a build's does.
int full_diff_from_slim_agrees(v5::document::SlimDiffArchiver& archiver, std::span<const std::uint8_t> slim) {
  auto decoded = v5::document::document_from_cbor(slim);
  if (!decoded) return -1;
  std::vector<std::uint8_t> got;
  Summary summary;
  if (!archiver.write(slim, got, summary)) return 0;
  auto want = v5::document::archive_full_diff(FullDocumentDiff{*decoded});
  if (!want || summary != decoded->summary || got != *want) return -1;
  crdt::document::FullDiffMarker marker{
      tlv::TLV(tlv::SemanticTag::ZeltoFullDiff6Arkv, {tlv::TypeTag::ARKV}, tlv::Value(std::move(got)))};
  using crdt::document::DocumentDiff;
  std::vector<std::uint8_t> direct_record, decoded_record;
  const DocumentDiff direct(crdt::document::VersionedDiff::full(crdt::document::LazyFullDiff::protect(std::move(marker))));
  if (direct.summary() != summary || !direct.append_container_cbor_bytes(true, direct_record)) return -1;
  if (!DocumentDiff::from_full(FullDocumentDiff{std::move(*decoded)}).append_container_cbor_bytes(true, decoded_record))
    return -1;
  return direct_record == decoded_record ? 1 : -1;
}

TEST(ArchivedProperty, FullDiffsArchivedFromSlimRecordsAreThoseOfTheDecodedDocuments) {
  int direct = 0;
  int left = 0;
  // One archiver for every run, as one build writes many documents.
  v5::document::SlimDiffArchiver archiver;
  testing::check_named_property(
      "ArchivedProperty/full-diff-from-slim",
      [&] {
        auto rs = gen_replicas();
        const Document d = document_of(rs[*rc::gen::inRange<std::size_t>(0, rs.size())]);
        if (has_empty_actor(d)) return;
        auto slim = v5::document::to_cbor_bytes(d);
        RC_ASSERT(slim.has_value());
        const int r = full_diff_from_slim_agrees(archiver, *slim);
        RC_ASSERT(r >= 0);
        ++(r == 1 ? direct : left);
      },
      0x66756c6cULL);
  // Counters, registers and maps are written directly; sets, attachments and settable counters
  // are left to the decoded document.
  EXPECT_GT(direct, 15);
  EXPECT_GT(left, 0);
}

TEST(ArchivedProperty, FullDiffsFromSlimRecordsOfLongTextsAndOutOfOrderRecords) {
  // Long texts and keys, past the inline and interned sizes; then records the decoder sorts or
  // reads in another field order, which the direct road leaves to it.
  Replica a(1);
  const std::string long_text(70000, 'q');
  ASSERT_TRUE(a.local({set_register("t", Value(long_text)), set_register(std::string(300, 'k'), Value(1)),
                       update_map("m", {set_register("x", Value("ninebytes")), increment("c", 2.5)})})
                  .has_value());
  const auto ordered = v5::document::to_cbor_bytes(document_of(a));
  ASSERT_TRUE(ordered.has_value());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> slim;
    bool direct;
  };
  // {"a": actor, "v": [], "r": {"v": {"m": {"v": {<entries>}}}}}, entries of one register each.
  auto doc_with = [](std::vector<std::uint8_t> entries, std::uint8_t count) {
    std::vector<std::uint8_t> b = {0xa3, 0x61, 'a', 0x41, 0x07, 0x61, 'v', 0x80, 0x61, 'r', 0xa1, 0x61, 'v', 0xa1,
                                   0x61, 'm',  0xa1, 0x61, 'v', static_cast<std::uint8_t>(0xa0 | count)};
    b.insert(b.end(), entries.begin(), entries.end());
    return b;
  };
  // key -> {"d": [[07, 1]], "v": {"r": {"v": 1, "d": [07, 1]}}}, or the entry's two fields swapped.
  auto entry = [](char key, bool swapped) {
    std::vector<std::uint8_t> e = {0x61, static_cast<std::uint8_t>(key), 0xa2};
    const std::vector<std::uint8_t> dots = {0x61, 'd', 0x81, 0x82, 0x41, 0x07, 0x01};
    const std::vector<std::uint8_t> value = {0x61, 'v', 0xa1, 0x61, 'r', 0xa2, 0x61, 'v',  0x01,
                                             0x61, 'd', 0x82, 0x41, 0x07, 0x01};
    const auto& first = swapped ? value : dots;
    const auto& second = swapped ? dots : value;
    e.insert(e.end(), first.begin(), first.end());
    e.insert(e.end(), second.begin(), second.end());
    return e;
  };
  auto cat = [](std::vector<std::uint8_t> x, const std::vector<std::uint8_t>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  const std::vector<Case> cases = {
      {"long texts and keys", *ordered, true},
      {"entries in order", doc_with(cat(entry('a', false), entry('b', false)), 2), true},
      {"an entry of no fields", doc_with({0x61, 'e', 0xa0}, 1), true},
      {"entries out of order", doc_with(cat(entry('b', false), entry('a', false)), 2), false},
      {"an entry twice", doc_with(cat(entry('a', false), entry('a', false)), 2), false},
      {"entry fields swapped", doc_with(entry('a', true), 1), false},
  };
  v5::document::SlimDiffArchiver archiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_diff_from_slim_agrees(archiver, c.slim), c.direct ? 1 : 0);
  }
}

TEST(ArchivedProperty, FullDiffsFromSlimRecordsOfEveryValueAndDotSetShape) {
  // Register values and entries' dot sets are copied from the record's CBOR where the decoded
  // document holds them in the order they come; the table holds each shape's archive to the
  // decoded document's, and names the shapes left to it.
  namespace sp = testing::slim_parts;
  using sp::Part;
  using sp::raw;
  auto key = [](std::size_t i) { return numbered_key("k", i); };
  // One register entry a value, in key order.
  auto registers = [&](std::vector<Part> values) {
    std::vector<std::pair<Part, Part>> members;
    for (std::size_t i = 0; i < values.size(); ++i) members.emplace_back(sp::text(key(i)), sp::reg_entry(values[i]));
    return sp::bytes_of(sp::document(sp::map_root(std::move(members))));
  };
  // One register entry a dot set (its register's dot the set's last), or a register record.
  auto entries = [&](std::vector<std::pair<Part, Part>> dots_and_registers) {
    std::vector<std::pair<Part, Part>> members;
    for (std::size_t i = 0; i < dots_and_registers.size(); ++i) {
      auto& [dots, reg] = dots_and_registers[i];
      members.emplace_back(sp::text(key(i)), sp::record({{"d", dots}, {"v", sp::record({{"r", reg}})}}));
    }
    return sp::bytes_of(sp::document(sp::map_root(std::move(members))));
  };
  auto reg = [](Part dot) { return sp::record({{"v", sp::u64(1)}, {"d", std::move(dot)}}); };
  auto text = [](std::size_t n) { return sp::text(std::string(n, 't')); };
  auto nested = [](int depth) {
    sp::Bytes b(static_cast<std::size_t>(depth), 0x81);
    b.push_back(0x01);
    return raw(std::move(b));
  };
  // Two actors of one byte and one of two sharing its first: in the set's order 07, 07 01, 08.
  const Part a7 = raw({0x82, 0x41, 0x07, 0x02}), a71 = raw({0x82, 0x42, 0x07, 0x01, 0x02}),
             a8 = raw({0x82, 0x41, 0x08, 0x02}), zero = raw({0x82, 0x40, 0x00});
  // More dots and actors than the interners have room for (96 and 48).
  std::vector<std::pair<Part, Part>> many;
  for (std::uint8_t i = 0; i < 120; ++i) {
    const Part d = raw({0x82, 0x41, static_cast<std::uint8_t>(i % 60 + 1), static_cast<std::uint8_t>(i / 60 + 1)});
    many.emplace_back(sp::array({d}), reg(d));
  }
  const std::string interned = "nine-plus-key";  // 9 to 23 bytes: one copy an archive
  types::Value::Object with_interned;
  with_interned.emplace(interned, types::Value("x"));
  with_interned.emplace("b", types::Value(std::vector<std::string>{"y", "ninebytes"}));
  const Part object = sp::value(types::Value(with_interned));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> slim;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"integers of every width and sign",
       registers({raw({0x00}), raw({0x18, 0xff}), raw({0x19, 0x01, 0x00}), raw({0x1a, 0, 0, 0, 7}),
                  raw({0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), raw({0x20}), raw({0x38, 0xff}),
                  raw({0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}),
       true},
      {"floats of every width",
       registers({raw({0xf9, 0x3c, 0x00}), raw({0xfa, 0x3f, 0xc0, 0, 0}), raw({0xfb, 0x80, 0, 0, 0, 0, 0, 0, 0}),
                  raw({0xfb, 0x7e, 0x37, 0xe4, 0x3c, 0x88, 0x00, 0x75, 0x9c})}),
       true},
      {"booleans, null and undefined", registers({raw({0xf4}), raw({0xf5}), raw({0xf6}), raw({0xf7})}), true},
      {"texts around the inline and key sizes",
       registers({text(0), text(8), text(9), text(23), text(24), sp::text("\xc3\xa9\xe2\x82\xac")}), true},
      {"byte strings", registers({raw({0x40}), raw({0x43, 1, 2, 3}), raw({0x49, 1, 2, 3, 4, 5, 6, 7, 8, 9})}), true},
      {"arrays", registers({raw({0x80}), sp::value(types::Value(std::vector<std::string>{"a", "ninebytes"})),
                            raw({0x84, 0x01, 0x82, 0xf5, 0xf6, 0x41, 0x09, 0x81, 0x80}), nested(92)}),
       true},
      {"objects in key order, their keys interned with the map's",
       sp::bytes_of(sp::document(sp::map_root({{sp::text("a"), sp::reg_entry(object)},
                                              {sp::text(interned), sp::reg_entry(raw({0xa0}))},
                                              {sp::text("z"), sp::reg_entry(object)}}))),
       true},
      {"a register's fields in another order, and a bottom one",
       entries({{sp::array({a7}), sp::record({{"d", a7}, {"v", text(9)}})},
                {sp::array({a7}), sp::record({{"v", text(9)}, {"d", a8}, {"b", raw({0xf5})}})},
                {sp::array({zero}), reg(zero)}}),
       true},
      {"dot sets in the set's order",
       entries({{sp::array({}), reg(a7)}, {sp::array({a7, a71, a8}), reg(a8)}, {sp::array({zero, a7}), reg(a7)},
                {sp::array({a7, raw({0x82, 0x41, 0x07, 0x03})}), reg(a7)}}),
       true},
      {"dot sets out of order or repeated",
       entries({{sp::array({a8, a7}), reg(a7)}, {sp::array({a71, a7}), reg(a71)}, {sp::array({a7, a7}), reg(a7)},
                {sp::array({raw({0x82, 0x41, 0x07, 0x03}), a7, zero}), reg(a7)}}),
       true},
      {"dots and actors past the interners' room", entries(std::move(many)), true},
      {"object keys ordered by their unsigned bytes",
       registers({raw({0xa2, 0x61, 'z', 0x01, 0x62, 0xc3, 0xa9, 0x02}),
                  raw({0xa2, 0x61, 'a', 0x01, 0x62, 'a', 'a', 0x02})}),
       true},
      // The decoded document reorders these objects or keeps one of the equal keys.
      {"an object's keys out of order", registers({raw({0xa2, 0x61, 'b', 0x01, 0x61, 'a', 0x02})}), false},
      {"an object's key twice", registers({raw({0xa2, 0x61, 'a', 0x01, 0x61, 'a', 0x02})}), false},
      // Deeper than the direct reading goes: the item-wise reading takes it.
      {"arrays past the direct depth", registers({nested(93)}), false},
  };
  v5::document::SlimDiffArchiver archiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_diff_from_slim_agrees(archiver, c.slim), c.direct ? 1 : 0);
  }
}

TEST(ArchivedProperty, FullDiffsFromSlimRecordsOneArchiverAfterAnother) {
  // One archiver writes each pair in turn: what the first record left in the interners (dots,
  // actors and keys it remembered, or tables it filled) or on the copy stack (a record refused
  // half-way) must not reach the second, whose dots, actor and key the first also held.
  namespace sp = testing::slim_parts;
  using sp::Part;
  using sp::raw;
  auto dot = [](std::uint8_t actor, std::uint8_t counter) { return raw({0x82, 0x41, actor, counter}); };
  const auto entry = sp::reg_entry;
  auto reg = [](Part value, Part d) { return sp::record({{"v", std::move(value)}, {"d", std::move(d)}}); };
  // Keys of twelve bytes, each interned on its own.
  auto key = [](std::size_t i) { return numbered_key("shared-k-", i); };
  auto doc = [](std::vector<std::pair<Part, Part>> members) {
    return sp::bytes_of(sp::document(sp::map_root(std::move(members))));
  };
  // 250 entries of 60 actors: past the dot, actor and key interners' room (96, 48, 192 in 4096
  // bytes); each key again inside the entry's value, as an object's key.
  std::vector<std::pair<Part, Part>> many;
  for (std::size_t i = 0; i < 250; ++i) {
    types::Value::Object o;
    o.emplace(key(i), types::Value::i64(static_cast<std::int64_t>(i)));
    many.emplace_back(sp::text(key(i)), entry(sp::value(types::Value(std::move(o))),
                                              dot(static_cast<std::uint8_t>(i % 60 + 1), static_cast<std::uint8_t>(i / 60 + 1))));
  }
  const auto full = doc(std::move(many));
  // Actor 7's first dot and the first key, both remembered by the full document.
  types::Value::Object o;
  o.emplace(key(0), types::Value("again"));
  const auto small = doc({{sp::text(key(0)), entry(sp::value(types::Value(o)), dot(7, 1))},
                          {sp::text(key(1)), entry(sp::u64(2), dot(7, 1))}});
  // Left half-way: its second entry's object has its keys out of order, after the first entry's
  // dots, key and value were written.
  const auto refused = doc({{sp::text(key(0)), entry(sp::u64(1), dot(7, 1))},
                            {sp::text(key(1)), entry(raw({0xa2, 0x61, 'b', 0x01, 0x61, 'a', 0x02}), dot(7, 2))}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> first, second;
    bool first_direct;
  };
  const Case cases[] = {
      {"a full document, then a small one", full, small, true},
      {"a small document, then a full one", small, full, true},
      {"a full document twice", full, full, true},
      {"a record refused half-way, then a small one", refused, small, false},
      {"a record refused half-way, then a full one", refused, full, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v5::document::SlimDiffArchiver archiver;
    EXPECT_EQ(full_diff_from_slim_agrees(archiver, c.first), c.first_direct ? 1 : 0);
    EXPECT_EQ(full_diff_from_slim_agrees(archiver, c.second), 1);
  }
  // A register's dot no reader takes, its entry's dot set sound: an empty actor with a counter,
  // an actor of 32 bytes. Neither road writes the record; the next is written as ever.
  sp::Bytes long_actor = {0x82, 0x58, 0x20};
  long_actor.insert(long_actor.end(), 32, 0x07);
  long_actor.push_back(0x01);
  v5::document::SlimDiffArchiver archiver;
  for (const Part& bad : {raw({0x82, 0x40, 0x01}), raw(long_actor)}) {
    const auto slim = doc({{sp::text(key(0)), sp::record({{"d", sp::array({dot(7, 1)})},
                                                          {"v", sp::record({{"r", reg(sp::u64(1), bad)}})}})}});
    EXPECT_FALSE(v5::document::document_from_cbor(slim).has_value());
    std::vector<std::uint8_t> out;
    Summary summary;
    EXPECT_FALSE(archiver.write(slim, out, summary));
    EXPECT_EQ(full_diff_from_slim_agrees(archiver, small), 1);
  }
}

TEST(ArchivedMerge, ArchivesTheSlimWriterDoesNotTakeAreLeftToTheDecodedDocument) {
  // Counters, settable counters, sets and attachments.
  auto rich = stored_member_of(testing::arkv::rich_document(), true, ActorId::from_siteid64_epoch64(9, 0));
  ASSERT_TRUE(rich.has_value());
  std::vector<std::uint8_t> out{1, 2};
  EXPECT_FALSE(crdt::document::codecs::append_slim_cbor_from_archive(*rich, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));

  // A value no reader takes back: the decoded road refuses to write it.
  Replica a(1);
  ASSERT_TRUE(a.local(3, {set_register("x", Value::f64(std::nan("")))}).has_value());
  auto nan = stored_member_of(document_of(a), false, a.id);
  ASSERT_TRUE(nan.has_value());
  EXPECT_FALSE(crdt::document::codecs::append_slim_cbor_from_archive(*nan, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));
  const auto doc = crdt::document::Document::from_stored_member(CRDTVersion::V6, *nan, std::nullopt);
  EXPECT_FALSE(doc.to_container_bytes(false).has_value());
}

TEST(ArchivedMerge, DiffsTheSplitDoesNotTakeAreLeftAsTheyCame) {
  auto value = [](const char* key, int v) {
    Value::Object o;
    o.emplace(key, Value(v));
    return Value(std::move(o));
  };
  auto a = HeldDocument::from_actor_and_value(testing::actor(1), value("x", 1));
  ASSERT_TRUE(a.has_value());
  HeldDocument b = *a;
  ASSERT_TRUE(b.set_actor_id(testing::actor(2)).has_value());
  ASSERT_TRUE(b.update_at("y", Value(2)).has_value());
  HeldDocument deleted = *a;
  ASSERT_TRUE(deleted.delete_document().has_value());
  auto arkv = [](const HeldDocument& d) {
    return *stored_member_of(**d.inner(), false, testing::actor(9));
  };
  auto slim = crdt::document::DocTLVCodec::serialize(**a->inner());
  ASSERT_TRUE(slim.has_value());
  const Summary a_seen = *a->summary();

  struct Case {
    const char* name;
    DocTLVMarker stored;
    HeldDiff diff;
    bool split;
  };
  const Case cases[] = {
      {"a live map root", arkv(*a), *b.diff(a_seen), true},
      {"a deleted document", arkv(deleted), *b.diff(a_seen), false},
      {"a whole document sent as a diff", arkv(*a), *b.gen_complete_diff(CRDTVersion::V6), false},
      {"a diff with nothing new", arkv(b), *a->diff(Summary()), false},
      {"a slim stored member", *slim, *b.diff(a_seen), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldDiff taken = c.diff;
    auto got = crdt::document::merge_into_archive(c.stored, taken);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.split);
    if (c.split) {
      EXPECT_EQ(**got, *decoded_merge(c.stored, c.diff));
      continue;
    }
    // The diff still merges the decoding way, as an untouched copy does.
    HeldDocument left = HeldDocument::from_stored_member(CRDTVersion::V6, c.stored, std::nullopt);
    HeldDocument fresh = left;
    ASSERT_TRUE(left.merge_diff(std::move(taken)).has_value());
    ASSERT_TRUE(fresh.merge_diff(c.diff).has_value());
    EXPECT_EQ(*left.summary(), *fresh.summary());
    EXPECT_EQ(*left.to_container_bytes(true), *fresh.to_container_bytes(true));
  }
}

}  // namespace
}  // namespace zelto::crdt::archived_property_test

#endif
