// The versioned document's stored forms: container walk, hashing, member reuse, lazy decoding.
#include "crdt/document/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cbor/writer.h"
#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/records/v5_records.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/envelope.h"
#include "types/value/value.h"
#include "types/value/value_json.h"

namespace zelto::crdt::document::document_test {
namespace {

using testing::actor;
using testing::json;
using tlv::SemanticTag;
using tlv::TypeTag;
using RawSem = tlv::RawTag<tlv::SemanticTag>;
using RawType = tlv::RawTag<tlv::TypeTag>;
using Bytes = std::vector<std::uint8_t>;

v5::document::Document sample_v5(std::uint64_t who = 1) {
  auto d = v5::document::Document::from_actor_and_value(actor(who), json(R"({"a": 1, "b": {"c": "x"}})"));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

Bytes slim_bytes(const v5::document::Document& d) {
  auto b = v5::document::to_cbor_bytes(d);
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

// One member TLV with any tags, raw numbers allowed.
Bytes member(std::optional<std::uint64_t> sem, std::uint64_t type, const Bytes& value) {
  std::optional<RawSem> s;
  if (sem) s = tlv::types::MaybeValidated<RawSem>::from_raw(*sem).value();
  RawType t = tlv::types::MaybeValidated<RawType>::from_raw(type).value();
  tlv::RawTLV m(s, {t}, tlv::Value(value));
  Bytes out;
  tlv::encode_to_writer(m, out);
  return out;
}

// The digest of a hash function, or 16 zero bytes for a tag that names none.
Bytes digest(TypeTag fn, const Bytes& covered) {
  auto d = container_digest(fn, covered);
  return d ? *d : Bytes(16);
}

// The error's text with the message of the TLV error it wraps.
std::string full_text(const Error& e) {
  std::string s = e.message();
  if (const auto* t = e.tlv_error()) s += " / " + t->debug();
  return s;
}

// A container of the given members followed by a hash member over them.
Bytes container(const std::vector<Bytes>& members, TypeTag hash_fn = TypeTag::XXH3_128, bool with_hash = true,
                std::uint64_t primary = 73) {
  Bytes contents;
  for (const auto& m : members) contents.insert(contents.end(), m.begin(), m.end());
  if (with_hash) {
    Bytes h = member(74, static_cast<std::uint64_t>(hash_fn), digest(hash_fn, contents));
    contents.insert(contents.end(), h.begin(), h.end());
  }
  return member(73, primary, contents);
}

std::expected<Document, Error> read(const Bytes& bytes) {
  auto t = tlv::decode_lenient(bytes);
  EXPECT_TRUE(t.has_value());
  return Document::from_tlv(std::move(*t));
}

Bytes write(const Document& d, bool arkv) {
  auto t = d.to_tlv(arkv);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().debug());
  return t ? tlv::encode_to_vec(*t) : Bytes{};
}

TEST(DocumentContainer, RefusalsAndTheirTexts) {
  Bytes slim = slim_bytes(sample_v5());
  Bytes doc78 = member(78, 9, slim);
  Bytes doc79 = member(79, 9, slim);
  Bytes after = member(200, 9, {1, 2});
  Bytes contents_then_member = container({doc79});
  {
    // a member after the hash: rebuild the container contents by hand
    auto t = tlv::decode_lenient(contents_then_member);
    Bytes c(t->value.bytes().begin(), t->value.bytes().end());
    c.insert(c.end(), after.begin(), after.end());
    contents_then_member = member(73, 73, c);
  }
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorKind kind;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"empty contents", member(73, 73, {}), ErrorKind::IncompleteTLVContainer,
       "missing a CRDT document (which must be at least version 5)"},
      {"hash only", container({}), ErrorKind::IncompleteTLVContainer,
       "missing a CRDT document (which must be at least version 5)"},
      {"no hash", container({doc79}, TypeTag::XXH3_128, false), ErrorKind::IncompleteTLVContainer,
       "missing hash of the container contents"},
      {"two documents", container({doc78, doc79}), ErrorKind::TooFullTLVContainer, ""},
      {"document of an unknown type", container({member(79, 200, slim)}), ErrorKind::DeserializationError, ""},
      {"member after hash", contents_then_member, ErrorKind::MalformedTLVContainer,
       "hash TLV should be the last member of a container TLV; the hash TLV ended after "},
      {"v4 member", container({member(50, 9, slim)}), ErrorKind::MalformedTLVContainer,
       "found a document TLV inside a container TLV, but its version (ZeltoCRDT4) is older than expected"},
      {"unknown primary", container({doc79}, TypeTag::XXH3_128, true, 200), ErrorKind::MalformedTLVContainer,
       "container has unrecognized primary encoding with value 200"},
      {"other primary", container({doc79}, TypeTag::XXH3_128, true, 9), ErrorKind::MalformedTLVContainer,
       "container has recognized but unexpected primary encoding CBOR"},
      {"hash by CBOR", container({doc79}, TypeTag::CBOR), ErrorKind::HashFunctionError, ""},
      {"slim single", member(78, 9, slim), ErrorKind::DeserializationError, ""},
      {"hash single", member(74, 18, Bytes(16)), ErrorKind::DeserializationError, ""},
  };
  for (const auto& c : cases) {
    auto d = read(c.bytes);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().kind(), c.kind) << c.name << ": " << d.error().debug();
    if (!c.text_prefix.empty()) {
      ASSERT_NE(d.error().text(), nullptr) << c.name;
      EXPECT_EQ(d.error().text()->rfind(c.text_prefix, 0), 0u) << c.name << ": " << *d.error().text();
    }
  }
  auto dup = read(container({doc78, doc79}));
  EXPECT_NE(dup.error().message().find("ZeltoCRDT5Slim"), std::string::npos) << dup.error().message();
  EXPECT_NE(dup.error().message().find("ZeltoCRDT6Slim"), std::string::npos) << dup.error().message();
}

// What reading a stored form logs: the refusals of forms that belong in a container, a digest
// that does not match, and the members the container walk passes over.
TEST(DocumentContainer, LogEventsOfTheWalkAndOfRefusals) {
  const Bytes slim = slim_bytes(sample_v5());
  const Bytes doc79 = member(79, 9, slim);
  Bytes wrong_digest = container({doc79});
  wrong_digest.back() ^= 1;
  struct Case {
    const char* name;
    Bytes bytes;
    logging::Level level;
    std::string message;
    std::string field;  // name=value as the line format writes it; empty: not checked
  };
  const std::vector<Case> cases = {
      {"slim single TLV", member(79, 9, slim), logging::Level::Warn,
       "the version of the document outside of a TLV container is too new", "tag=\"ZeltoCRDT6Slim\""},
      {"archived single TLV", member(105, 10, slim), logging::Level::Warn,
       "the version of the document outside of a TLV container is too new", "tag=\"ZeltoCRDT6ArkvWithActor\""},
      {"wrong digest", wrong_digest, logging::Level::Error, "hash mismatch detected; refusing to deserialize document",
       "error="},
      {"untagged member", container({member(std::nullopt, 9, {0xf6}), doc79}), logging::Level::Debug,
       "found a TLV with no semantic tag inside a CRDT container", ""},
      {"unexpected member", container({member(76, 9, {0xa0}), doc79}), logging::Level::Debug,
       "found a recognized but unexpected semantic tag inside a CRDT container", "semantic_tag=\"ZeltoDiff5Slim\""},
  };
  for (const auto& c : cases) {
    logging::LogCapture capture;
    (void)read(c.bytes);
    bool seen = false;
    for (const auto& e : capture.events()) {
      if (e.message != c.message) continue;
      seen = true;
      EXPECT_EQ(e.level, c.level) << c.name;
      if (c.field.empty()) continue;
      bool has_field = false;
      for (const auto& f : e.fields) {
        if ((f.name + "=" + logging::format_value(f.value)).rfind(c.field, 0) == 0) has_field = true;
      }
      EXPECT_TRUE(has_field) << c.name;
    }
    EXPECT_TRUE(seen) << c.name;
  }

  // A hash member that names no hash function is refused, and is no digest that failed.
  logging::LogCapture capture;
  auto refused = read(container({doc79}, TypeTag::CBOR));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::HashFunctionError);
  EXPECT_FALSE(capture.has("hash mismatch detected; refusing to deserialize document"));
}

TEST(DocumentContainer, SingleTlvMessages) {
  Bytes slim = slim_bytes(sample_v5());
  struct Case {
    Bytes bytes;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {member(78, 9, slim), "Slim documents outside of a TLV container"},
      {member(102, 10, slim), "Arkv documents outside of a TLV container"},
      {member(74, 18, Bytes(16)), "Unexpected Document semantic tag ZeltoContainerHash"},
      {member(std::nullopt, 9, slim), "Document missing semantic tag"},
      // An unknown number in front is read as a type tag, so such a TLV has no semantic tag.
      {member(250, 9, slim), "Document missing semantic tag"},
  };
  for (const auto& c : cases) {
    auto d = read(c.bytes);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(full_text(d.error()).find(c.message_part), std::string::npos) << full_text(d.error());
  }
}

TEST(DocumentContainer, SkippedMembersCountForTheHash) {
  auto v5doc = sample_v5();
  Bytes doc = member(79, 9, slim_bytes(v5doc));
  for (const Bytes& extra : {member(std::nullopt, 9, {7}), member(240, 9, {1, 2, 3}), member(75, 9, {})}) {
    auto d = read(container({extra, doc}));
    ASSERT_TRUE(d.has_value()) << d.error().debug();
    EXPECT_EQ(d->version(), CRDTVersion::V6);
    ASSERT_NE(d->stored_member(), nullptr);
    EXPECT_FALSE(d->is_decoded());
    auto inner = d->inner();
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ((*inner)->root, v5doc.root);
  }
}

TEST(DocumentContainer, DigestMatchesOutsideTools) {
  auto written_doc = Document::from_latest(CRDTVersion::V6, sample_v5());
  Bytes written = write(*written_doc, false);
  auto t = tlv::decode_strict(written);
  auto contents = t->value.bytes();
  const std::size_t hash_member_size = member(74, 18, Bytes(16)).size();
  Bytes doc(contents.begin(), contents.end() - static_cast<std::ptrdiff_t>(hash_member_size));
  Bytes covered = doc;
  for (int i = 0; i < 8; ++i) covered.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(doc.size()) >> (8 * i)));
  test_support::TempDir tmp("zelto-document");
  const std::string path = tmp.file("covered.bin").string();
  test_support::write_file(path, covered);
  auto first_word = [](std::string s) { return s.substr(0, s.find(' ')); };
  // xxhsum prints the canonical (big-endian) form; the container stores it least significant
  // byte first.
  Bytes xxh = test_support::unhex(first_word(test_support::run_checked("xxhsum -H2 " + path)));
  std::reverse(xxh.begin(), xxh.end());
  EXPECT_EQ(digest(TypeTag::XXH3_128, doc), xxh);
  EXPECT_EQ(test_support::hex(digest(TypeTag::Blake3, doc)), first_word(test_support::run_checked("b3sum " + path)));
  EXPECT_EQ(test_support::hex(digest(TypeTag::Sha2256, doc)), first_word(test_support::run_checked("sha256sum " + path)));

  // What to_tlv wrote carries that digest.
  EXPECT_TRUE(std::equal(xxh.begin(), xxh.end(), contents.end() - 16));

  for (TypeTag fn : {TypeTag::Sha2256, TypeTag::Blake3, TypeTag::XXH3_128}) {
    EXPECT_TRUE(read(container({doc}, fn)).has_value());
  }
}

TEST(DocumentContainer, DigestMismatchIsRefusedForEveryMemberKind) {
  Bytes slim = slim_bytes(sample_v5());
  for (std::uint64_t tag : {78, 79, 102, 105}) {
    Bytes c = container({member(tag, tag >= 100 ? 10 : 9, slim)});
    c[c.size() - 1] ^= 1;  // last digest byte
    auto d = read(c);
    ASSERT_FALSE(d.has_value()) << tag;
    EXPECT_EQ(d.error().kind(), ErrorKind::TLVChecksumFailure) << tag;
  }
}

TEST(DocumentContainer, LargeMemberInsideAContainer) {
  // The large form is read at once; a hash member after it must still match. The body here does
  // not decode, which shows which check came first.
  Bytes body = {0xa0};
  Bytes c = container({member(69, 9, body)});
  c[c.size() - 1] ^= 1;
  auto refused = read(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::TLVChecksumFailure);
  // Without a hash member the large member is decoded as before (here: fails to decode, and the
  // failure is the record's, not a missing hash).
  auto no_hash = read(container({member(69, 9, body)}, TypeTag::XXH3_128, false));
  ASSERT_FALSE(no_hash.has_value());
  EXPECT_EQ(no_hash.error().kind(), ErrorKind::DeserializationError);
}

TEST(DocumentStoredForm, UnchangedDocumentIsWrittenBackByteForByte) {
  Bytes first = write(*Document::from_latest(CRDTVersion::V6, sample_v5()), false);
  auto d = read(first);
  ASSERT_TRUE(d.has_value()) << d.error().debug();
  EXPECT_EQ(write(*d, false), first);
  // Reading for inspection keeps the member.
  ASSERT_TRUE(d->inner().has_value());
  EXPECT_EQ(write(*d, false), first);
  // A change drops it; the next write encodes the new content.
  ASSERT_TRUE(d->update_at("a", json("2")).has_value());
  EXPECT_EQ(d->stored_member(), nullptr);
  Bytes changed = write(*d, false);
  EXPECT_NE(changed, first);
  auto back = read(changed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back->inner())->root, (*d->inner())->root);
}

// A new slim member is written straight into the container behind room for its headers, whose
// lengths follow the member's; records whose lengths cross the header length classes (128 and
// 16384 bytes, for the member and for the whole container), written growing and then
// shrinking, give the container built from the member encoded apart, at both versions, with and
// without the envelope.
TEST(DocumentStoredForm, NewSlimMembersAreWrittenInPlaceWhateverTheirLength) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 60; n <= 140; ++n) lengths.push_back(n);
  for (std::size_t n = 16300; n <= 16400; n += 3) lengths.push_back(n);
  for (std::size_t i = lengths.size(); i-- > 0;) lengths.push_back(lengths[i]);
  lengths.push_back(3u << 20);
  lengths.push_back(5);
  for (std::size_t n : lengths) {
    auto inner = v5::document::Document::from_actor_and_value(
        actor(n % 3 + 1), json(R"({"n": 1.5, "s": ")" + std::string(n, 'q') + R"("})"));
    ASSERT_TRUE(inner.has_value());
    Bytes slim;
    {
      cbor::Writer w(slim);
      ASSERT_TRUE(v5::document::write_cbor(w, *inner).has_value());
    }
    for (CRDTVersion version : {CRDTVersion::V5, CRDTVersion::V6}) {
      const std::uint64_t sem = version == CRDTVersion::V5 ? 78 : 79;
      const Bytes expected = container({member(sem, 9, slim)});
      auto d = Document::from_latest(version, *inner);
      ASSERT_TRUE(d.has_value());
      auto with_envelope = d->to_container_bytes(false);
      ASSERT_TRUE(with_envelope.has_value());
      ASSERT_EQ(*with_envelope, expected) << n;
      ASSERT_EQ(write(*d, false), expected) << n;
    }
  }
}

TEST(DocumentStoredForm, UpdateFromTlvComparesDigests) {
  Bytes first = write(*Document::from_latest(CRDTVersion::V6, sample_v5()), false);
  auto d = read(first);
  ASSERT_TRUE(d.has_value());
  auto same = d->update_from_tlv(*tlv::decode_lenient(first));
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  EXPECT_FALSE(d->is_decoded());

  auto other = Document::from_latest(CRDTVersion::V6, sample_v5(2));
  Bytes second = write(*other, false);
  auto replaced = d->update_from_tlv(*tlv::decode_lenient(second));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(*d->actor_id(), actor(2));

  // After a change the shortcut is not taken, even for the same bytes.
  ASSERT_TRUE(d->update_at("z", json("1")).has_value());
  auto again = d->update_from_tlv(*tlv::decode_lenient(second));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);

  // A failed update leaves the document as it was.
  auto before = d->summary();
  Bytes bad = member(78, 9, {0xa0});
  EXPECT_FALSE(d->update_from_tlv(*tlv::decode_lenient(bad)).has_value());
  EXPECT_EQ(d->summary(), before);
}

TEST(DocumentStoredForm, MigratedSlimMemberIsWrittenAtItsNewVersion) {
  Bytes v5bytes = write(*Document::from_latest(CRDTVersion::V5, sample_v5()), false);
  auto d = read(v5bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->version(), CRDTVersion::V5);
  EXPECT_EQ(write(*d, false), v5bytes);
  ASSERT_TRUE(d->migrate(CRDTVersion::V6).has_value());
  auto back = read(write(*d, false));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version(), CRDTVersion::V6);
  EXPECT_EQ((*back->inner())->root, (*d->inner())->root);

  EXPECT_EQ(d->migrate(CRDTVersion::V5).error().kind(), ErrorKind::UnsupportedConversion);
}

TEST(DocumentStoredForm, ArchivedMembers) {
  auto decoded = Document::from_latest(CRDTVersion::V6, sample_v5());
  Bytes arkv = write(*decoded, true);
  auto d = read(arkv);
  ASSERT_TRUE(d.has_value()) << d.error().debug();
  ASSERT_NE(d->stored_member(), nullptr);
  EXPECT_EQ(d->stored_member()->kind, DocTLVMarker::Kind::Arkv);
  EXPECT_EQ(d->stored_member()->member.semantic_tag, SemanticTag::ZeltoCRDT6Arkv);
  // Metadata comes from the archive in place.
  EXPECT_EQ(*d->summary(), *decoded->summary());
  EXPECT_EQ(*d->actor_id(), actor(1));
  EXPECT_FALSE(*d->is_tombstone());
  EXPECT_FALSE(d->is_decoded());
  // Written back with archives on, the member is reused; with archives off it becomes slim.
  EXPECT_EQ(write(*d, true), arkv);
  auto slim = read(write(*d, false));
  ASSERT_TRUE(slim.has_value());
  EXPECT_EQ(slim->stored_member()->member.semantic_tag, SemanticTag::ZeltoCRDT6Slim);
  EXPECT_EQ((*slim->inner())->root, (*decoded->inner())->root);
  EXPECT_EQ((*d->inner())->root, (*decoded->inner())->root);

  // A version-5 slim member migrated to 6 becomes an archive when archives are on.
  auto v5 = read(write(*Document::from_latest(CRDTVersion::V5, sample_v5()), false));
  ASSERT_TRUE(v5->migrate(CRDTVersion::V6).has_value());
  auto as_arkv = read(write(*v5, true));
  ASSERT_TRUE(as_arkv.has_value());
  EXPECT_EQ(as_arkv->stored_member()->member.semantic_tag, SemanticTag::ZeltoCRDT6Arkv);

  // A deleted document's archive reports the tombstone in place.
  auto deleted = *decoded;
  ASSERT_TRUE(deleted.delete_document().has_value());
  auto stored_deleted = read(write(deleted, true));
  EXPECT_TRUE(*stored_deleted->is_tombstone());
  EXPECT_FALSE(stored_deleted->is_decoded());
}

// Asked with the summary to keep, the deletion reads as it does alone, and the summary then
// answered is the one the decoded document holds, for each stored form, live and deleted, and
// for a document already decoded.
TEST(DocumentStoredForm, DeletionReadKeepingTheSummary) {
  auto live = *Document::from_latest(CRDTVersion::V6, sample_v5());
  auto deleted = live;
  ASSERT_TRUE(deleted.delete_document().has_value());
  for (const Document* d : {&live, &deleted}) {
    for (bool arkv : {false, true}) {
      SCOPED_TRACE(std::string(d == &live ? "live" : "deleted") + (arkv ? ", archived" : ", slim"));
      const Summary want = (*d->inner())->summary;
      auto stored = read(write(*d, arkv));
      ASSERT_TRUE(stored.has_value());
      auto alone = read(write(*d, arkv));
      auto got = stored->is_tombstone_keeping_summary();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *alone->is_tombstone());
      EXPECT_EQ(*got, d == &deleted);
      EXPECT_FALSE(stored->is_decoded());
      // Kept through the moves a scanned row takes.
      Document moved = std::move(*stored);
      EXPECT_EQ(**moved.summary_ref(), want);
      EXPECT_EQ(*moved.summary(), want);
      EXPECT_EQ(*moved.is_tombstone_keeping_summary(), *got);
      // A copy answers from what the first read found, still undecoded; a change after it is
      // what the deletion then reads.
      Document copy = moved;
      EXPECT_EQ(*copy.is_tombstone(), *got);
      EXPECT_FALSE(copy.is_decoded());
      if (d == &live) {
        ASSERT_TRUE(copy.delete_document().has_value());
        EXPECT_TRUE(*copy.is_tombstone());
        EXPECT_FALSE(*moved.is_tombstone());
      }
    }
  }
}

// A register reset by a removal whose dots the replica had all seen carries the zero dot; such
// a document is stored, sent and read back like any other.
TEST(DocumentStoredForm, ZeroDotRegistersAreStored) {
  auto v5doc = sample_v5();
  AWRWMap* map = v5doc.root.value_ptr()->if_map();
  ValueRegister bottom = ValueRegister::bottom(Dot::zero());
  AWRWMapEntry reset{EmbeddedCrdt(std::move(bottom))};
  reset.dots = Dotset(Dot(actor(1), 9));
  map->insert_variant("reset", std::move(reset));
  auto doc = Document::from_latest(CRDTVersion::V6, v5doc);
  for (bool arkv : {false, true}) {
    auto back = read(write(*doc, arkv));
    ASSERT_TRUE(back.has_value()) << arkv;
    auto inner = back->inner();
    ASSERT_TRUE(inner.has_value()) << inner.error().debug();
    EXPECT_EQ((*inner)->root, v5doc.root) << arkv;
  }
  auto archive = v5::document::archive_document(v5doc);
  ASSERT_TRUE(archive.has_value());
  auto opened = v5::document::ArchivedDocument::open(*archive);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  EXPECT_EQ(opened->deserialize()->root, v5doc.root);
}

TEST(DocumentStoredForm, ConstructorsRefuseOtherVersions) {
  auto nv = Document::new_with_version(actor(1), CRDTVersion::V5);
  ASSERT_FALSE(nv.has_value());
  EXPECT_EQ(nv.error().conversion(), std::make_pair(CRDTVersion::V6, CRDTVersion::V5));
  auto fl = Document::from_latest(CRDTVersion::V4, sample_v5());
  ASSERT_FALSE(fl.has_value());
  EXPECT_EQ(fl.error().kind(), ErrorKind::InvalidCrdtVersion);

  auto fresh = Document::new_with_version(actor(3), CRDTVersion::V6);
  ASSERT_TRUE(fresh.has_value());
  const auto* inner = *fresh->inner();
  EXPECT_EQ(inner->summary.size(), 1u);
  EXPECT_TRUE(inner->root.has_value());
  EXPECT_EQ(inner->root.dots.size(), 1u);
  EXPECT_FALSE(inner->root.tombstone);
}

TEST(DocumentStoredForm, EqualityIsBySummary) {
  auto a = Document::from_latest(CRDTVersion::V6, sample_v5());
  auto b = *a;
  ASSERT_TRUE(b.update_at("a", json("5")).has_value());
  EXPECT_FALSE(*a == b);
  auto c = *a;
  (*c.try_inner_mut())->root = AWRWMapEntry::removed(CrdtType::Map);
  EXPECT_TRUE(*a == c);
}

TEST(DocumentStoredForm, EmptyZqlObject) {
  cbor::Writer none;
  serialize_empty_zql_object(none, nullptr);
  EXPECT_EQ(none.take(), Bytes({0xa0}));
  cbor::Writer with;
  types::Value id = types::Value::string("d1");
  serialize_empty_zql_object(with, &id);
  EXPECT_EQ(with.take(), Bytes({0xa1, 0x63, '_', 'i', 'd', 0x62, 'd', '1'}));
}

// Whatever the bytes, reading and then decoding a container ends in a document or an error.
TEST(DocumentStoredForm, TruncatedAndFlippedContainersNeverCrash) {
  for (bool arkv : {false, true}) {
  Bytes good = write(*Document::from_latest(CRDTVersion::V6, sample_v5()), arkv);
  auto exercise = [](const Bytes& b) {
    auto t = tlv::decode_lenient(b);
    if (!t) return;
    auto d = Document::from_tlv(std::move(*t));
    if (!d) return;
    (void)d->inner();
    (void)d->summary();
    (void)d->is_tombstone();
  };
  for (std::size_t n = 0; n < good.size(); ++n) exercise(Bytes(good.begin(), good.begin() + n));
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    Bytes b = good;
    b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    exercise(b);
  }
  }
}

}  // namespace
}  // namespace zelto::crdt::document::document_test
