// Reading and writing diff TLVs: the container walk and its refusals, single TLVs, the writers
// and their reuse of members, the sync-record byte string, and damaged input.
#include "crdt/diff/diff_tlv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/records/v5_records.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/packagers/hashes.h"
#include "types/value/value.h"

namespace zelto::crdt::document::diff_tlv_test {
namespace {

using test_support::hex;
using testing::actor;
using testing::cbor_of;
using tlv::SemanticTag;
using tlv::TypeTag;
using types::Value;
namespace hashes = tlv::packagers::hashes;
using Bytes = std::vector<std::uint8_t>;

Value obj(std::initializer_list<std::pair<const std::string, Value>> members) { return Value(Value::Object(members)); }

// The common starting state of these tests: actor 1 with a = 1 and s = "x". The content is fixed,
// so diffs built from separate calls can be compared with one another.
v5::document::Document base_doc() {
  auto d = v5::document::Document::from_actor_and_value(actor(1), obj({{"a", Value(1)}, {"s", Value("x")}}));
  EXPECT_TRUE(d.has_value());
  return *d;
}

// A diff against a state the receiver has: not complete.
v5::document::DocumentDiff partial_diff() {
  auto d = base_doc();
  // The summary has to be copied before update_at, which moves the document's own summary forward.
  // Diffing against the later one would leave nothing for the receiver to learn.
  Summary seen = d.summary;
  EXPECT_TRUE(d.update_at("b", Value(2)).has_value());
  return d.diff(seen);
}

// Diffed against an empty summary, so the reference version is empty and is_complete holds.
v5::document::DocumentDiff complete_diff() { return base_doc().diff(Summary()); }

// Dereferences the result unchecked, as arkv_of does below, so both take only diffs that can be
// encoded.
Bytes slim_cbor(const v5::document::DocumentDiff& d) { return *v5::document::to_cbor_bytes(d); }
Bytes arkv_of(const v5::document::DocumentDiff& d) { return *v5::document::archive_diff(d); }

tlv::TLV tlv_of(std::optional<SemanticTag> s, TypeTag t, Bytes v) { return tlv::TLV(s, {t}, std::move(v)); }
Bytes enc(const tlv::TLV& t) { return tlv::encode_to_vec(t); }

// Computes the digest with the library's own hashers. A tag without a case of its own gets
// XXH3-128, so callers wanting another function must name Sha2256 or Blake3.
Bytes digest_of(TypeTag h, std::span<const std::uint8_t> covered) {
  tlv::TLV d;
  switch (h) {
    case TypeTag::Sha2256:
      d = hashes::Hasher<hashes::Sha256>().hash(covered);
      break;
    case TypeTag::Blake3:
      d = hashes::Hasher<hashes::Blake3>().hash(covered);
      break;
    default:
      d = hashes::Hasher<hashes::Xxh3_128>().hash(covered);
      break;
  }
  auto b = d.value.bytes();
  // Copies the digest out, because b borrows from the local TLV d, which ends with this function.
  return Bytes(b.begin(), b.end());
}

// A container built member by member: `before` (hashed), then the hash member (unless none),
// then `after`.
struct Layout {
  // Left implicit so that tests can pass braces: container({{slim}}) is one member followed by an
  // XXH3-128 hash, container({{slim}, std::nullopt}) has no hash member, and container({}) has
  // nothing but the hash member.
  Layout(std::vector<Bytes> b = {}, std::optional<TypeTag> h = TypeTag::XXH3_128, bool c = false,  // NOLINT
       std::vector<Bytes> a = {}, TypeTag p = TypeTag::ZeltoDiffContainerV1)
      : before(std::move(b)), hash(h), corrupt(c), after(std::move(a)), primary(p) {}
  std::vector<Bytes> before;
  std::optional<TypeTag> hash;
  bool corrupt;
  std::vector<Bytes> after;
  TypeTag primary;
};

Bytes container(const Layout& s) {
  Bytes contents;
  for (const auto& m : s.before) contents.insert(contents.end(), m.begin(), m.end());
  if (s.hash) {
    // Hashes what has been appended so far, so it must run before the hash member and `after` are
    // added. CBOR as hash tag stands for a tag that names no hash function: the digest is then
    // made with XXH3-128 and merely labelled CBOR.
    Bytes d = digest_of(*s.hash == TypeTag::CBOR ? TypeTag::XXH3_128 : *s.hash, contents);
    // Flipping one bit keeps the digest's length, so the hash member still parses and the refusal
    // has to come from comparing digests.
    if (s.corrupt) d[0] ^= 0x01;
    Bytes h = enc(tlv_of(SemanticTag::ZeltoContainerHash, *s.hash, d));
    contents.insert(contents.end(), h.begin(), h.end());
  }
  // These members lie outside the digest and behind the hash member, a place where the reader
  // refuses any member.
  for (const auto& m : s.after) contents.insert(contents.end(), m.begin(), m.end());
  // The outer semantic tag is fixed and the primary tag is the caller's, which lets a test present
  // a diff container with an unexpected primary encoding.
  return enc(tlv_of(SemanticTag::ZeltoDiffContainer, s.primary, contents));
}

// The same record bytes can go under the v5 or the v6 slim tag, so tests can change a member's
// version without building another diff.
Bytes slim_member(const v5::document::DocumentDiff& d, SemanticTag t = SemanticTag::ZeltoDiff6Slim) {
  return enc(tlv_of(t, TypeTag::CBOR, slim_cbor(d)));
}
Bytes arkv_member(const v5::document::DocumentDiff& d) {
  return enc(tlv_of(SemanticTag::ZeltoDiff6Arkv, TypeTag::ARKV, arkv_of(d)));
}


// The digest an outside tool prints for a file holding `bytes`.
std::string tool_digest(const std::string& tool, std::span<const std::uint8_t> bytes) {
  test_support::TempDir tmp("zelto-diff-tlv");
  const auto path = tmp.file("oracle.bin");
  test_support::write_file(path, bytes);
  int status = 0;
  std::string out = test_support::run_status(tool + " " + path.string(), &status);
  EXPECT_EQ(status, 0) << out;
  // The tools print the digest, a space and then the file name, so the text up to the first space
  // is the digest in hex.
  return out.substr(0, out.find(' '));
}

// The container digest is taken over the covered bytes followed by their length as length_le
// encodes it. An outside tool hashes just the file it is given, so the length has to be appended
// by hand to get the same digest.
Bytes with_length(std::span<const std::uint8_t> covered) {
  Bytes b(covered.begin(), covered.end());
  auto n = hashes::length_le(covered.size());
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

// The error's text with the messages of its causes, where the diff readers put their own.
std::string texts(const Error& e) {
  std::string s = e.message();
  // The loop body runs at most once, since both ways through it break. The for statement keeps c
  // in scope while the causes below it are followed through plain pointers.
  for (auto c = e.source(); c; ) {
    s += " | " + c->message();
    const tlv::errors::Cause* next = c->source();
    if (!next) break;
    s += " | " + next->message();
    for (const tlv::errors::Cause* n = next->source(); n; n = n->source()) s += " | " + n->message();
    break;
  }
  return s;
}

// Everything a caller may do with a diff it received; none of it may end the process.
void exercise(const DocumentDiff& d) {
  (void)d.summary();
  (void)d.reference_summary();
  (void)d.is_complete();
  (void)d.serialized_len();
  (void)d.to_cbor_tlv();
  (void)d.to_arkv_tlv();
  (void)d.to_tlv_simple();
  (void)d.versioned().inner();
  // try_into_document consumes its diff and d is const, so the conversion works on a copy.
  DocumentDiff copy = d;
  auto doc = std::move(copy).try_into_document(actor(7));
  // Index 0 is a document made from the diff; index 1 is the diff handed back because it could not
  // become one.
  if (doc && doc->index() == 0) {
    const Document& made = std::get<0>(*doc);
    (void)made.inner();
    (void)made.to_tlv(true);
    (void)made.to_tlv(false);
  }
}

// ---- The container walk ---------------------------------------------------------------------------

TEST(DiffTlvContainer, RefusalsTable) {
  const auto diff = partial_diff();
  const Bytes slim = slim_member(diff);
  // The digest in this container is correct for zero covered bytes, so the refusal comes from the
  // absent diff member and not from the hash.
  const Bytes hash_only_contents = container({});
  Bytes after_hash_member = enc(tlv_of(std::nullopt, TypeTag::CBOR, {0x01}));
  // Half of an encoded member: its header announces more value bytes than the contents still hold.
  const Bytes truncated_member(slim.begin(), slim.begin() + static_cast<std::ptrdiff_t>(slim.size() / 2));
  // With the slim member before it, the hash member ends after slim + 20 bytes (header 4).
  const std::size_t hash_end = slim.size() + 2 + 1 + 1 + 16;
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorKind kind;
    std::string text;  // the error's message contains it
  };
  // The table also pins which refusal wins. With a CBOR-tagged hash and no diff member the hash
  // function error is expected, so a missing diff is reported after the hash has been looked at. A
  // container without a hash member is incomplete whether or not it holds a diff.
  const std::vector<Case> cases = {
      {"slim member without hash", container({{slim}, std::nullopt}), ErrorKind::IncompleteTLVContainer,
       "missing hash of the container contents"},
      {"empty contents", container({{}, std::nullopt}), ErrorKind::IncompleteTLVContainer,
       "missing hash of the container contents"},
      {"only a hash member", hash_only_contents, ErrorKind::IncompleteTLVContainer,
       "missing a CRDT diff (which must be at least version 5)"},
      {"hash function not a hash, no diff member", container({{}, TypeTag::CBOR}), ErrorKind::HashFunctionError, ""},
      {"hash function not a hash", container({{slim}, TypeTag::CBOR}), ErrorKind::HashFunctionError, ""},
      {"large member", container({{enc(tlv_of(SemanticTag::ZeltoDiff5, TypeTag::CBOR, slim_cbor(diff)))}}),
       ErrorKind::MalformedTLVContainer,
       "found a diff TLV inside a container TLV, but the serialization format used by its version (ZeltoDiff5) is "
       "older than expected"},
      {"legacy member", container({{enc(tlv_of(SemanticTag::ZeltoDiff3, TypeTag::CBOR, {0xa0}))}}),
       ErrorKind::MalformedTLVContainer,
       "found a diff TLV inside a container TLV, but its version (ZeltoDiff3) is older than expected"},
      {"two diff members", container({{slim_member(diff, SemanticTag::ZeltoDiff5Slim), slim}}),
       ErrorKind::TooFullTLVContainer, ""},
      {"member after the hash", container({{slim}, TypeTag::XXH3_128, false, {after_hash_member}}),
       ErrorKind::MalformedTLVContainer,
       "hash TLV should be the last member of a container TLV; the hash TLV ended after " + std::to_string(hash_end) +
           " bytes, but the contents are " + std::to_string(hash_end + after_hash_member.size()) +
           " bytes long in total, implying there are more members after the hash"},
      {"container primary encoding", container({{slim}, TypeTag::XXH3_128, false, {}, TypeTag::CBOR}),
       ErrorKind::MalformedTLVContainer, "container has recognized but unexpected primary encoding CBOR"},
      {"slim member with a wrong digest", container({{slim}, TypeTag::XXH3_128, true}), ErrorKind::TLVChecksumFailure,
       ""},
      {"archived member with a wrong digest", container({{arkv_member(diff)}, TypeTag::XXH3_128, true}),
       ErrorKind::TLVChecksumFailure, ""},
      {"archived member that is not an archive",
       container({{enc(tlv_of(SemanticTag::ZeltoDiff6Arkv, TypeTag::CBOR, slim_cbor(diff)))}}),
       ErrorKind::DeserializationError, ""},
      {"complete-diff member that is not a document archive",
       container({{enc(tlv_of(SemanticTag::ZeltoFullDiff6Arkv, TypeTag::ARKV, arkv_of(diff)))}}),
       ErrorKind::DeserializationError, ""},
      {"member envelope runs past the contents", container({{truncated_member}, std::nullopt}),
       ErrorKind::DeserializationError, ""},
  };
  for (const auto& c : cases) {
    auto r = DocumentDiff::from_bytes(c.bytes);
    // Must be an ASSERT, because the checks below read r.error(), which exists only when the read
    // failed.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    // An empty text is found at position 0, so the cases that give "" are checked by kind alone.
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(DiffTlvContainer, TwoDiffMembersNameBothTags) {
  const auto diff = partial_diff();
  auto r = DocumentDiff::from_bytes(
      container({{slim_member(diff, SemanticTag::ZeltoDiff5Slim), slim_member(diff, SemanticTag::ZeltoDiff6Slim)}}));
  ASSERT_FALSE(r.has_value());
  // The order of the tags in the debug text stands for the order of the members: the v5 slim
  // member is written first and must be named first.
  EXPECT_EQ(r.error().debug().find("ZeltoDiff5Slim") < r.error().debug().find("ZeltoDiff6Slim"), true)
      << r.error().debug();
}

TEST(DiffTlvContainer, ArchivedMemberPointingOutsideItsBytesIsRefused) {
  const auto diff = partial_diff();
  Bytes archive = arkv_of(diff);
  // The root's version summary is a relative pointer at the root's start: aim it far outside.
  const std::size_t root = archive.size() - v5::document::ArchivedDocumentDiff::kSize;
  archive[root + 0] = 0x00;
  archive[root + 1] = 0x00;
  archive[root + 2] = 0x00;
  // Taken as a little-endian number, 00 00 00 70 is 0x70000000, an offset of about 1.9 billion
  // bytes. It remains positive as a signed 32-bit value and points far past this small archive.
  archive[root + 3] = 0x70;
  // container() makes its digest over the altered archive, so the hash check passes and the
  // refusal has to come from the archive check.
  auto r = DocumentDiff::from_bytes(container({{enc(tlv_of(SemanticTag::ZeltoDiff6Arkv, TypeTag::ARKV, archive))}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DeserializationError) << r.error().message();
}

TEST(DiffTlvContainer, SkippedMembersCountForTheHash) {
  const auto diff = partial_diff();
  // Neither this member, a CBOR null without a semantic tag, nor the document-tagged one below is
  // a diff. The walk passes over both, yet their bytes are covered by the digest.
  const Bytes untagged = enc(tlv_of(std::nullopt, TypeTag::CBOR, {0xf6}));
  const Bytes other = enc(tlv_of(SemanticTag::ZeltoCRDT6Slim, TypeTag::CBOR, {0xa0}));
  auto r = DocumentDiff::from_bytes(container({{untagged, slim_member(diff), other}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->versioned().kind(), VersionedDiff::Kind::V6);
  // inner() gives a variant of pointers. Index 0 is the legacy diff, 1 the v5 diff record used for
  // both the V5 and V6 kinds, and 2 the complete diff. The other tests pick their alternative by
  // these numbers.
  auto inner = r->versioned().inner();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*std::get<1>(*inner), diff);

  // The same members with a digest over the diff member alone do not match.
  Bytes contents = untagged;
  const Bytes m = slim_member(diff);
  contents.insert(contents.end(), m.begin(), m.end());
  contents.insert(contents.end(), other.begin(), other.end());
  // The digest is right for the diff member taken alone. It must still fail, since the hash has to
  // cover the contents from their start up to the hash member, skipped members included.
  Bytes h = enc(tlv_of(SemanticTag::ZeltoContainerHash, TypeTag::XXH3_128, digest_of(TypeTag::XXH3_128, m)));
  contents.insert(contents.end(), h.begin(), h.end());
  auto bad = DocumentDiff::from_bytes(enc(tlv_of(SemanticTag::ZeltoDiffContainer, TypeTag::ZeltoDiffContainerV1, contents)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::TLVChecksumFailure);
}

// Digests made by outside tools: the writer's XXH3-128 (stored little-endian, the tool prints
// big-endian), and BLAKE3 and SHA-256 hash members that the reader accepts.
TEST(DiffTlvContainer, DigestsAgreeWithOutsideTools) {
  const auto diff = partial_diff();
  auto written = DocumentDiff::from_v5(CRDTVersion::V6, diff).to_cbor_tlv();
  ASSERT_TRUE(written.has_value());
  auto contents = written->value.bytes();
  auto members = tlv::decode_multiple_with_len(contents);
  auto first = members.next();
  ASSERT_TRUE(first && first->has_value());
  // The iterator pairs each member with its encoded length. The writer puts one member before the
  // hash, so the first member's length is also the number of covered bytes and the place where the
  // hash member starts.
  const std::size_t covered = (*first)->second;
  auto hash = tlv::decode_strict(contents.subspan(covered));
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->semantic_tag, SemanticTag::ZeltoContainerHash);
  EXPECT_EQ(hash->primary(), TypeTag::XXH3_128);
  Bytes stored(hash->value.bytes().begin(), hash->value.bytes().end());
  std::reverse(stored.begin(), stored.end());
  EXPECT_EQ(hex(stored), tool_digest("xxhsum -H2", with_length(contents.first(covered))));

  const Bytes member = slim_member(diff);
  for (auto [tag, tool] : {std::pair{TypeTag::Blake3, std::string("b3sum")}, {TypeTag::Sha2256, std::string("sha256sum")}}) {
    // These two digests are stored in the order the tool prints them, so unlike the XXH3-128 bytes
    // above they are not reversed.
    const Bytes digest = test_support::unhex(tool_digest(tool, with_length(member)));
    Bytes c = member;
    Bytes h = enc(tlv_of(SemanticTag::ZeltoContainerHash, tag, digest));
    c.insert(c.end(), h.begin(), h.end());
    auto r = DocumentDiff::from_bytes(enc(tlv_of(SemanticTag::ZeltoDiffContainer, TypeTag::ZeltoDiffContainerV1, c)));
    ASSERT_TRUE(r.has_value()) << tool << ": " << r.error().message();
    // Reading the summary shows that the container was accepted with its diff member intact, and
    // not merely that the hash passed.
    EXPECT_EQ(r->summary().value(), diff.version) << tool;
  }
}

// ---- Single TLVs ----------------------------------------------------------------------------------

TEST(DiffTlvSingle, RefusalsTable) {
  // The same slim record goes under the CRDT and diff tags below, archive tags included. The
  // expected texts are about the tag, so the value need not fit it.
  const Bytes slim = slim_cbor(partial_diff());
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no semantic tag", enc(tlv_of(std::nullopt, TypeTag::CBOR, slim)), "Document missing semantic tag"},
      {"slim v6", enc(tlv_of(SemanticTag::ZeltoDiff6Slim, TypeTag::CBOR, slim)),
       "Slim document diff outside of a TLV container"},
      {"slim v5", enc(tlv_of(SemanticTag::ZeltoDiff5Slim, TypeTag::CBOR, slim)),
       "Slim document diff outside of a TLV container"},
      {"archived diff", enc(tlv_of(SemanticTag::ZeltoDiff6Arkv, TypeTag::ARKV, slim)),
       "Arkv document diff outside of a TLV container"},
      {"archived complete diff", enc(tlv_of(SemanticTag::ZeltoFullDiff6Arkv, TypeTag::ARKV, slim)),
       "Arkv document diff outside of a TLV container"},
      {"hash member", enc(tlv_of(SemanticTag::ZeltoContainerHash, TypeTag::XXH3_128, Bytes(16))),
       "Unknown DocumentDiff semantic tag: ZeltoContainerHash"},
      {"document tag", enc(tlv_of(SemanticTag::ZeltoCRDT6, TypeTag::CBOR, slim)),
       "Unknown DocumentDiff semantic tag: ZeltoCRDT6"},
  };
  for (const auto& c : cases) {
    auto r = DocumentDiff::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::DeserializationError) << c.name;
    // The reader's own text may sit in a cause below the outer error, so the whole chain is
    // searched.
    EXPECT_NE(texts(r.error()).find(c.text), std::string::npos) << c.name << ": " << texts(r.error());
  }
  // An envelope that does not parse.
  auto r = DocumentDiff::from_bytes(Bytes{0x93});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DeserializationError);
}

TEST(DiffTlvSingle, LargeRecordIsKeptAndReused) {
  const auto diff = partial_diff();
  for (auto [tag, kind] : {std::pair{SemanticTag::ZeltoDiff5, VersionedDiff::Kind::V5},
                           std::pair{SemanticTag::ZeltoDiff6, VersionedDiff::Kind::V6}}) {
    auto large = DocumentDiff::from_v5(kind == VersionedDiff::Kind::V5 ? CRDTVersion::V5 : CRDTVersion::V6, diff)
                     .to_tlv_simple();
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->semantic_tag, tag);
    const Bytes bytes = enc(*large);
    auto r = DocumentDiff::from_bytes(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->versioned().kind(), kind);
    // A single TLV is decoded while it is read, in contrast to a container member, which stays
    // undecoded until its content is asked for.
    EXPECT_TRUE(r->versioned().lazy_diff()->is_deserialized());
    EXPECT_EQ(*std::get<1>(*r->versioned().inner()), diff);
    // The length and the rewritten bytes come out as received, so the decoded diff still remembers
    // the TLV it came from.
    EXPECT_EQ(r->serialized_len(), large->value.size());
    EXPECT_EQ(enc(*r->to_tlv_simple()), bytes);
    // Into a container it goes as a slim member of its own version.
    auto member = r->to_tlv_slim(false);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->semantic_tag,
              kind == VersionedDiff::Kind::V5 ? SemanticTag::ZeltoDiff5Slim : SemanticTag::ZeltoDiff6Slim);
  }
}

TEST(DiffTlvSingle, LegacyRecordIsWrittenBackUnderTag53) {
  // Made against an empty summary, so the legacy diff is complete, which the is_complete check
  // below depends on.
  auto legacy = v5::document::legacy_diff(base_doc(), Summary());
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
  const Bytes record = *legacy::diff_to_cbor(*legacy);
  // Both legacy tags lead to the same V3 kind. The tag that was read is not kept, which is why the
  // writers below answer with ZeltoDiff4 even for a diff that arrived as ZeltoDiff3.
  for (auto tag : {SemanticTag::ZeltoDiff3, SemanticTag::ZeltoDiff4}) {
    auto r = DocumentDiff::from_bytes(enc(tlv_of(tag, TypeTag::CBOR, record)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->versioned().kind(), VersionedDiff::Kind::V3);
    EXPECT_EQ(*std::get<0>(*r->versioned().inner()), *legacy);
    // No length is reported for a legacy diff, even though it was read from bytes just before.
    EXPECT_EQ(r->serialized_len(), std::nullopt);
    EXPECT_EQ(r->summary().value(), legacy->v);
    EXPECT_TRUE(r->is_complete().value());
    // The two container writers fall back to the single TLV here, so callers cannot assume that
    // their result is a container.
    for (auto t : {r->to_tlv_simple(), r->to_cbor_tlv(), r->to_arkv_tlv()}) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->semantic_tag, SemanticTag::ZeltoDiff4);
      // Equal bytes show that decoding and encoding a legacy record loses nothing, since this
      // record was first written by the same encoder.
      EXPECT_EQ(Bytes(t->value.bytes().begin(), t->value.bytes().end()), record);
    }
    // A legacy diff never goes into a container; asking for one is an error, not an abort.
    auto slim = r->to_tlv_slim(false);
    ASSERT_FALSE(slim.has_value());
    EXPECT_EQ(slim.error().kind(), ErrorKind::UnsupportedConversion);
  }
}

// ---- Writers --------------------------------------------------------------------------------------

struct FormCase {
  const char* name;
  CRDTVersion version;
  // Chooses the writer to call, not the form that results: a v5 diff asked for an archive still
  // yields the slim tag in member_tag.
  bool arkv;
  SemanticTag member_tag;
};

TEST(DiffTlvWrite, ContainerRoundTripsAndReusesItsMember) {
  const std::vector<FormCase> cases = {
      {"v5 slim", CRDTVersion::V5, false, SemanticTag::ZeltoDiff5Slim},
      {"v5 asked for archive stays slim", CRDTVersion::V5, true, SemanticTag::ZeltoDiff5Slim},
      {"v6 slim", CRDTVersion::V6, false, SemanticTag::ZeltoDiff6Slim},
      {"v6 archive", CRDTVersion::V6, true, SemanticTag::ZeltoDiff6Arkv},
  };
  for (const auto& diff : {partial_diff(), complete_diff()}) {
    for (const auto& c : cases) {
      // Built from a decoded diff, so the first write has to encode the member. The second write
      // further down starts from a stored member.
      const DocumentDiff local = DocumentDiff::from_v5(c.version, diff);
      auto written = c.arkv ? local.to_arkv_tlv() : local.to_cbor_tlv();
      ASSERT_TRUE(written.has_value()) << c.name;
      EXPECT_EQ(written->semantic_tag, SemanticTag::ZeltoDiffContainer);
      const Bytes bytes = enc(*written);
      auto read = DocumentDiff::from_bytes(bytes);
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
      // from_bytes checks the container and keeps the member as it is. The two is_deserialized
      // checks must come before inner(), which hands out the decoded diff.
      EXPECT_FALSE(read->versioned().lazy_diff()->is_deserialized()) << c.name;
      EXPECT_EQ(read->versioned().lazy_diff()->input()->member.semantic_tag, c.member_tag) << c.name;
      // The reported length is that of the member's value, without the member's header, the hash
      // member or the container around them.
      EXPECT_EQ(read->serialized_len(), read->versioned().lazy_diff()->input()->member.value.size());
      // Forwarded unchanged: the same bytes, nothing decoded.
      auto again = c.arkv ? read->to_arkv_tlv() : read->to_cbor_tlv();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(enc(*again), bytes) << c.name;
      EXPECT_FALSE(read->versioned().lazy_diff()->is_deserialized()) << c.name;
      auto inner = read->versioned().inner();
      ASSERT_TRUE(inner.has_value()) << c.name;
      EXPECT_EQ(*std::get<1>(*inner), diff) << c.name;
    }
  }
}

TEST(DiffTlvWrite, ArchivedMemberIsDecodedForASlimContainer) {
  const auto diff = partial_diff();
  auto read = DocumentDiff::from_bytes(container({{arkv_member(diff)}}));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // An archive cannot be relabelled as a slim record, so this write has to decode it and encode
  // the diff again.
  auto slim = read->to_cbor_tlv();
  ASSERT_TRUE(slim.has_value());
  auto back = DocumentDiff::from_bytes(enc(*slim));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->versioned().lazy_diff()->input()->member.semantic_tag, SemanticTag::ZeltoDiff6Slim);
  EXPECT_EQ(*std::get<1>(*back->versioned().inner()), diff);
  auto arkv = read->to_arkv_tlv();
  ASSERT_TRUE(arkv.has_value());
  // Decoding from the start of the contents yields their first member, which is the diff; the hash
  // member follows it and is not looked at here.
  auto member = tlv::decode_strict(arkv->value.bytes());
  ASSERT_TRUE(member.has_value());
  const Bytes original = arkv_of(diff);
  // Asking for the slim form first must not change what the archive writer gives afterwards.
  EXPECT_EQ(Bytes(member->value.bytes().begin(), member->value.bytes().end()), original);
}

TEST(DiffTlvWrite, CompleteDiffForms) {
  const auto doc = base_doc();
  const DocumentDiff full = DocumentDiff::from_full(v5::document::FullDocumentDiff{doc});
  EXPECT_TRUE(full.is_complete().value());
  // Made locally from a document, so there is no received member whose length could be reported.
  EXPECT_EQ(full.serialized_len(), std::nullopt);

  // As a single TLV: the large record of the document's diff against nothing, read back complete.
  auto simple = full.to_tlv_simple();
  ASSERT_TRUE(simple.has_value());
  EXPECT_EQ(simple->semantic_tag, SemanticTag::ZeltoDiff6);
  auto simple_back = DocumentDiff::from_bytes(enc(*simple));
  ASSERT_TRUE(simple_back.has_value());
  EXPECT_TRUE(simple_back->is_complete().value());
  // The single-TLV form has no complete-diff kind of its own: it comes back as a v5 diff record
  // (index 1), and its empty reference is what marks it as complete.
  EXPECT_EQ(*std::get<1>(*simple_back->versioned().inner()), doc.diff(Summary()));

  // Without archives: a slim v6 member of the same diff.
  auto cbor = full.to_cbor_tlv();
  ASSERT_TRUE(cbor.has_value());
  auto cbor_back = DocumentDiff::from_bytes(enc(*cbor));
  ASSERT_TRUE(cbor_back.has_value());
  // The slim container likewise gives V6 and not Full; the Full kind comes back through the
  // archived member checked below.
  EXPECT_EQ(cbor_back->versioned().kind(), VersionedDiff::Kind::V6);
  EXPECT_TRUE(cbor_back->is_complete().value());

  // With archives: the 104 member, read back as Full without decoding; forwarded unchanged.
  auto arkv = full.to_arkv_tlv();
  ASSERT_TRUE(arkv.has_value());
  const Bytes bytes = enc(*arkv);
  auto back = DocumentDiff::from_bytes(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->versioned().kind(), VersionedDiff::Kind::Full);
  EXPECT_EQ(back->summary().value(), doc.summary);
  EXPECT_TRUE(back->reference_summary()->empty());
  EXPECT_TRUE(back->is_complete().value());
  // Checked after the summary, the reference and is_complete have been read, so it shows that
  // these three answers come from the archive in place.
  EXPECT_FALSE(back->versioned().lazy_full()->is_deserialized());
  EXPECT_EQ(enc(*back->to_arkv_tlv()), bytes);
  EXPECT_EQ(std::get<2>(*back->versioned().inner())->document, doc);
}

TEST(DiffTlvWrite, ComingFromAPeerIntoADocument) {
  const auto doc = base_doc();
  auto arkv = DocumentDiff::from_full(v5::document::FullDocumentDiff{doc}).to_arkv_tlv();
  ASSERT_TRUE(arkv.has_value());
  auto received = DocumentDiff::from_bytes(enc(*arkv));
  ASSERT_TRUE(received.has_value());

  // Converts a copy, because the conversion consumes its diff and `received` is needed again for
  // the decoded case below.
  auto made = DocumentDiff(*received).try_into_document(actor(9));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_EQ(made->index(), 0u);
  const Document& stored = std::get<0>(*made);
  EXPECT_EQ(stored.version(), CRDTVersion::V6);
  ASSERT_NE(stored.stored_member(), nullptr);
  // The received archive is stored as the nested half of a pair with the new actor id. The
  // document therefore keeps a serialized member and is not decoded until inner() is called.
  EXPECT_EQ(stored.stored_member()->member.semantic_tag, SemanticTag::ZeltoCRDT6ArkvWithActor);
  EXPECT_FALSE(stored.is_decoded());
  auto inner = stored.inner();
  ASSERT_TRUE(inner.has_value()) << texts(inner.error());
  // Decoding the pair takes the actor from the outer half, 9, while the root still comes from the
  // sender's archive. The sender's actor 1 must not show up as the document's own.
  EXPECT_EQ((*inner)->actor_id, actor(9));
  EXPECT_EQ((*inner)->root, doc.root);

  // Decoded first: a decoded-only document with the new actor.
  ASSERT_TRUE(received->versioned_mut().try_deserialize_mut().has_value());
  auto decoded = std::move(*received).try_into_document(actor(8));
  ASSERT_TRUE(decoded.has_value());
  const Document& d = std::get<0>(*decoded);
  EXPECT_EQ(d.stored_member(), nullptr);
  EXPECT_EQ(d.inner().value()->actor_id, actor(8));

  // Any other diff comes back unchanged.
  const auto partial = partial_diff();
  auto other = DocumentDiff::from_v5(CRDTVersion::V6, partial).try_into_document(actor(9));
  ASSERT_TRUE(other.has_value());
  // A partial diff assumes state the receiver already has, so it cannot stand as a document by
  // itself and is handed back at index 1.
  ASSERT_EQ(other->index(), 1u);
  EXPECT_EQ(*std::get<1>(*std::get<1>(*other).versioned().inner()), partial);
}

// Members a record reader passes over may hold any well-formed CBOR, simple values included.
// The summaries read from the undecoded member, the decoded diff and a merge must all take such
// a member as the full reader does.
TEST(DiffTlvContainer, SimpleValuesInUnknownMembersAreReadLikeAnyOther) {
  const auto base = base_doc();
  auto next = base;
  ASSERT_TRUE(next.update_at("b", Value(2)).has_value());
  // Made against base's summary, so the document built from base below has what this diff refers
  // to and can merge it.
  const auto diff = next.diff(base.summary);
  Bytes with_simple = slim_cbor(diff);
  // The first byte of a small CBOR map is 0xa0 plus its number of pairs, up to 0xb7 for 23.
  // Staying below 0xb7 leaves room for one more pair in the same byte; with the keys v, r and d,
  // a3 becomes a4.
  ASSERT_TRUE(with_simple[0] >= 0xa1 && with_simple[0] < 0xb7);
  ++with_simple[0];  // one more member: 6 => simple(255)
  with_simple.insert(with_simple.end(), {0x06, 0xf8, 0xff});
  struct Case {
    const char* name;
    Bytes record;
    v5::document::DocumentDiff expected;
  };
  // In the smallest record a2 opens a map of two pairs: key 0 holds 80, an empty array read as an
  // empty version, and key 6 holds ea, simple value 10, which is passed over. The result equals a
  // default diff.
  const Case cases[] = {
      {"smallest", Bytes{0xa2, 0x00, 0x80, 0x06, 0xea}, v5::document::DocumentDiff{}},
      {"beside a diff", with_simple, diff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = DocumentDiff::from_bytes(container({{enc(tlv_of(SemanticTag::ZeltoDiff6Slim, TypeTag::CBOR, c.record))}}));
    ASSERT_TRUE(read.has_value()) << texts(read.error());
    // The version, the reference and is_complete are asked for before inner(), so they are
    // answered from the undecoded member and then compared with the decoded diff.
    auto version = read->summary();
    ASSERT_TRUE(version.has_value()) << texts(version.error());
    EXPECT_EQ(*version, c.expected.version);
    auto reference = read->reference_summary();
    ASSERT_TRUE(reference.has_value()) << texts(reference.error());
    EXPECT_EQ(*reference, c.expected.reference_version);
    EXPECT_EQ(read->is_complete().value(), c.expected.reference_version.empty());
    auto inner = read->versioned().inner();
    ASSERT_TRUE(inner.has_value()) << texts(inner.error());
    EXPECT_EQ(*std::get<1>(*inner), c.expected);

    auto doc = Document::from_latest(CRDTVersion::V6, base);
    ASSERT_TRUE(doc.has_value());
    // Merging consumes the diff, so it comes last.
    auto merged = doc->merge_diff(std::move(*read));
    ASSERT_TRUE(merged.has_value()) << texts(merged.error());
    // The merge reports whether the document changed. The smallest record has no root entry and
    // gives false; the other one brings the new member b and gives true.
    EXPECT_EQ(*merged, c.expected.diff.has_value());
  }
}

// A root without a value keeps its type. The slim record names it ("t") unless it is the map its
// readers assume, so every form of the diff reads back with the type it was written with.
TEST(DiffTlvWrite, RootWithoutValueKeepsItsTypeInEveryForm) {
  const CrdtType types[] = {CrdtType::Map,        CrdtType::Register,  CrdtType::Counter,
                            CrdtType::Attachment, CrdtType::StCounter, CrdtType::Set};
  for (CrdtType t : types) {
    SCOPED_TRACE(static_cast<int>(t));
    v5::document::DocumentDiff diff;
    // The versions are built by hand: the receiver knows actor 1 up to 3 - 1 = 2, and the removed
    // root carries dot 3, the one event that is new to it.
    diff.version = Summary{{actor(1), 3}};
    diff.reference_version = Summary{{actor(1), 2}};
    diff.diff = AWRWMapEntry::removed(t);
    diff.diff->dots = Dotset(Dot(actor(1), 3));

    // Archived, then forwarded in a slim container.
    auto read = DocumentDiff::from_bytes(container({{arkv_member(diff)}}));
    ASSERT_TRUE(read.has_value()) << texts(read.error());
    auto slim = read->to_cbor_tlv();
    ASSERT_TRUE(slim.has_value());
    auto back = DocumentDiff::from_bytes(enc(*slim));
    ASSERT_TRUE(back.has_value()) << texts(back.error());
    // The type is compared on its own before the whole diff, so a lost type shows up as such and
    // not as a general mismatch.
    EXPECT_EQ(std::get<1>(*back->versioned().inner())->diff->crdt_type(), t);
    EXPECT_EQ(*std::get<1>(*back->versioned().inner()), diff);

    // Every reader of the archived member and every form it is written on in reads the same diff.
    const Bytes arkv = arkv_of(diff);
    auto view = v5::document::ArchivedDocumentDiff::open(arkv);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->diff().crdt_type(), t);
    EXPECT_EQ(view->deserialize().value(), diff);
    // The checking and the trusting way to open an archive must decode to the same diff. These
    // bytes have just passed open(), which meets the precondition of open_trusted.
    EXPECT_EQ(v5::document::ArchivedDocumentDiff::open_trusted(arkv)->deserialize().value(), diff);
    auto archived = DocumentDiff::from_bytes(container({{arkv_member(diff)}}));
    ASSERT_TRUE(archived.has_value());
    EXPECT_EQ(archived->summary().value(), diff.version);
    EXPECT_EQ(archived->reference_summary().value(), diff.reference_version);
    EXPECT_EQ(archived->is_complete().value(), false);
    // Member function pointers let one body check the single TLV, the slim container and the
    // archive container.
    for (auto form : {&DocumentDiff::to_tlv_simple, &DocumentDiff::to_cbor_tlv, &DocumentDiff::to_arkv_tlv}) {
      auto written = (archived.value().*form)();
      ASSERT_TRUE(written.has_value()) << texts(written.error());
      auto again = DocumentDiff::from_bytes(enc(*written));
      ASSERT_TRUE(again.has_value()) << texts(again.error());
      EXPECT_EQ(*std::get<1>(*again->versioned().inner()), diff);
    }
    // Repeats the round trip through the record layer, where the TLV also gets its CBOR byte
    // string head.
    for (TLVFormatKind kind : {TLVFormatKind::SimpleTLV, TLVFormatKind::ContainerTLV, TLVFormatKind::ContainerTLVArkv}) {
      cbor::Writer w;
      ASSERT_TRUE(serialize_diff(kind, *archived, w).has_value());
      auto record = document_diff_from_record_bytes(w.data());
      ASSERT_TRUE(record.has_value()) << record.error().message;
      EXPECT_EQ(*std::get<1>(*record->versioned().inner()), diff) << static_cast<int>(kind);
    }

    // A whole document sent as a diff, its root removed, is archived as the document.
    v5::document::Document whole;
    whole.actor_id = actor(1);
    whole.summary = diff.version;
    whole.root = *diff.diff;
    const Bytes full_arkv = *v5::document::archive_full_diff(v5::document::FullDocumentDiff{whole});
    auto full = DocumentDiff::from_bytes(container({{enc(tlv_of(SemanticTag::ZeltoFullDiff6Arkv, TypeTag::ARKV, full_arkv))}}));
    ASSERT_TRUE(full.has_value()) << texts(full.error());
    for (auto form : {&DocumentDiff::to_tlv_simple, &DocumentDiff::to_cbor_tlv, &DocumentDiff::to_arkv_tlv}) {
      auto written = (full.value().*form)();
      ASSERT_TRUE(written.has_value()) << texts(written.error());
      auto again = DocumentDiff::from_bytes(enc(*written));
      ASSERT_TRUE(again.has_value()) << texts(again.error());
      auto inner = again->versioned().inner();
      ASSERT_TRUE(inner.has_value());
      // The kind that comes back depends on the form: the archive container returns the complete
      // diff, the other two a plain diff record. The root is compared in whichever one is present.
      if (const auto* const* f = std::get_if<const v5::document::FullDocumentDiff*>(&*inner)) {
        EXPECT_EQ((*f)->document.root, whole.root) << (*f)->debug();
      } else {
        EXPECT_EQ(std::get<1>(*inner)->diff, whole.root) << std::get<1>(*inner)->debug();
      }
    }

    auto json = v5::document::to_json_string(diff);
    ASSERT_TRUE(json.has_value());
    auto from_json = v5::document::document_diff_from_json(*json);
    ASSERT_TRUE(from_json.has_value()) << *json;
    EXPECT_EQ(*from_json, diff) << *json;

    // The keys an outside decoder sees: a map root is written as before.
    auto member = tlv::decode_strict(slim->value.bytes());
    ASSERT_TRUE(member.has_value());
    int status = 0;
    // The keys are checked with a separate decoder, since the project's own writer and reader
    // could agree with each other on a wrong layout.
    std::string out = test_support::run_python_status(
        "import sys, cbor2\nd = cbor2.loads(bytes.fromhex(sys.argv[1]))\nprint(list(d.keys()), d.get('t'))\n", hex(member->value.bytes()), &status);
    ASSERT_EQ(status, 0) << out;
    // A map root leaves out "t", so d.get gives None. For the other types the key is present and
    // holds the enum's number.
    EXPECT_EQ(out, t == CrdtType::Map ? "['v', 'r', 'd'] None\n"
                                      : "['v', 'r', 'd', 't'] " + std::to_string(static_cast<int>(t)) + "\n");
  }

  // A kept type the record names but no CRDT has is refused; a root with a value ignores it.
  const std::string v = hex(cbor_of(Summary{{actor(1), 3}}));
  // The bytes are a map of three pairs: "v" (61 76) with the summary, "d" (61 64) with a0, an
  // empty entry and so a root without a value, and "t" (61 74) with 06.
  EXPECT_FALSE(v5::document::document_diff_from_cbor(test_support::unhex("a3" "6176" + v + "6164a0" "6174" "06")));
  EXPECT_FALSE(v5::document::document_diff_from_json(R"({"v":[],"d":{},"t":6})"));
  EXPECT_FALSE(v5::document::document_diff_from_json(R"({"v":[],"d":{},"t":"r"})"));
  // Here "d" holds a1 61 76 a1 61 6d a0, an entry whose "v" contains an empty "m". The value
  // itself makes the root a map, so the 01 under "t" has no effect.
  auto with_value = v5::document::document_diff_from_cbor(test_support::unhex("a3" "6176" + v + "6164" "a1" "6176" "a1" "616d" "a0" "6174" "01"));
  ASSERT_TRUE(with_value.has_value()) << with_value.error().message;
  EXPECT_EQ(with_value->diff->crdt_type(), CrdtType::Map);
}

// ---- Sync records ---------------------------------------------------------------------------------

TEST(DiffTlvRecord, WriterByRecordVersion) {
  struct Case {
    std::uint64_t version;
    bool flag;
    std::optional<TLVFormatKind> kind;
  };
  // The rows sit at the edges of the version ranges: 7 and 15 have no writer. The flag is set for
  // 8, 9 and 13 as well, to show that it changes the result at 14 and not before.
  const std::vector<Case> cases = {
      {7, false, std::nullopt},          {8, false, TLVFormatKind::SimpleTLV},
      {8, true, TLVFormatKind::SimpleTLV}, {9, true, TLVFormatKind::ContainerTLV},
      {13, true, TLVFormatKind::ContainerTLV}, {14, false, TLVFormatKind::ContainerTLV},
      {14, true, TLVFormatKind::ContainerTLVArkv}, {15, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tlv_format_for_record(c.version, c.flag), c.kind) << c.version;
}

// The byte string as an outside CBOR reader sees it, and read back by the record reader.
TEST(DiffTlvRecord, ByteStringReadByOutsideDecoder) {
  const auto diff = partial_diff();
  const DocumentDiff d = DocumentDiff::from_v5(CRDTVersion::V6, diff);
  for (auto kind : {TLVFormatKind::SimpleTLV, TLVFormatKind::ContainerTLV, TLVFormatKind::ContainerTLVArkv}) {
    cbor::Writer w;
    CountingCborWriter counting(w);
    ASSERT_TRUE(serialize_diff(kind, d, counting).has_value());
    const Bytes record = w.take();
    // The count takes in the head of the byte string as well as the TLV bytes, since it has to
    // equal the size of the complete record.
    EXPECT_EQ(counting.count(), record.size());
    // The expected payload is built separately through diff_tlv_for, so the record's content is
    // compared with something other than itself.
    const Bytes tlv_bytes = enc(*diff_tlv_for(kind, d));
    int status = 0;
    std::string out = test_support::run_python_status(
        "import sys, cbor2\n"
        "b = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
        "print(type(b).__name__, b.hex())\n", hex(record), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "bytes " + hex(tlv_bytes) + "\n");
    auto back = document_diff_from_record_bytes(record);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*std::get<1>(*back->versioned().inner()), diff);
  }
}

// The record writer builds the container in place; its bytes are those of the container built
// as a TLV and then written as a byte string, for every form a diff can be held in, after bytes
// already in the writer, and with lengths that take wider heads.
TEST(DiffTlvRecord, InPlaceContainerIsTheBuiltOne) {
  // 70000 characters are more than 65535, so a two-byte length is not enough and the CBOR heads
  // around this text take four length bytes.
  auto big_doc = v5::document::Document::from_actor_and_value(actor(2), obj({{"big", Value(std::string(70000, 'z'))}}));
  ASSERT_TRUE(big_doc.has_value());
  // Writes and reads back a diff so that it holds a stored member. This gives the cases in which
  // the writer copies bytes instead of encoding them.
  const auto from_bytes = [](const DocumentDiff& d, bool arkv) {
    auto t = arkv ? d.to_arkv_tlv() : d.to_cbor_tlv();
    EXPECT_TRUE(t.has_value());
    return *DocumentDiff::from_bytes(enc(*t));
  };
  const DocumentDiff v6 = DocumentDiff::from_v5(CRDTVersion::V6, partial_diff());
  const DocumentDiff full = DocumentDiff::from_full(v5::document::FullDocumentDiff{base_doc()});
  struct Case {
    const char* name;
    DocumentDiff diff;
  };
  const std::vector<Case> cases = {
      {"v5 decoded", DocumentDiff::from_v5(CRDTVersion::V5, partial_diff())},
      {"v6 decoded", v6},
      {"v6 complete", DocumentDiff::from_v5(CRDTVersion::V6, complete_diff())},
      {"v6 large", DocumentDiff::from_v5(CRDTVersion::V6, big_doc->diff(Summary()))},
      {"stored slim", from_bytes(v6, false)},
      {"stored archive", from_bytes(v6, true)},
      {"full decoded", full},
      {"stored full archive", from_bytes(full, true)},
      {"legacy", DocumentDiff::from_legacy(*v5::document::legacy_diff(base_doc(), Summary()))},
  };
  for (const auto& c : cases) {
    for (auto kind : {TLVFormatKind::SimpleTLV, TLVFormatKind::ContainerTLV, TLVFormatKind::ContainerTLVArkv}) {
      // The start of some outer record: 82 opens an array of two and 61 78 is the text "x". An
      // in-place writer that took positions from the start of the buffer and not from its own
      // start would spoil these bytes or its lengths.
      const Bytes before = {0x82, 0x61, 'x'};
      Bytes written = before;
      cbor::Writer w(written);
      ASSERT_TRUE(serialize_diff(kind, c.diff, w).has_value()) << c.name;
      auto t = diff_tlv_for(kind, c.diff);
      ASSERT_TRUE(t.has_value()) << c.name;
      Bytes built = before;
      cbor::Writer b(built);
      // The plain way to get the result: build the whole TLV first, then write it as one byte
      // string.
      b.bytes(enc(*t));
      EXPECT_EQ(hex(written), hex(built)) << c.name << " as " << static_cast<int>(kind);
    }
  }
}

// The slim member's record as an outside CBOR reader sees it: "v" and "d", with "r" only when
// the diff has a reference.
TEST(DiffTlvRecord, SlimMemberKeysReadByOutsideDecoder) {
  for (auto [diff, keys] : {std::pair{partial_diff(), std::string("['v', 'r', 'd']")},
                            std::pair{complete_diff(), std::string("['v', 'd']")}}) {
    // The slim member is taken by itself, without a container, so its value is directly the CBOR
    // map that the outside decoder loads.
    auto member = DocumentDiff::from_v5(CRDTVersion::V6, diff).to_tlv_slim(false);
    ASSERT_TRUE(member.has_value());
    int status = 0;
    std::string out = test_support::run_python_status("import sys, cbor2\nprint(list(cbor2.loads(bytes.fromhex(sys.argv[1])).keys()))\n", hex(member->value.bytes()), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, keys + "\n");
  }
}

// The byte string's length in the shortest head: below 24 in the initial byte, then one byte
// after 0x58. A large single TLV is written back as it came, so its size can be chosen.
TEST(DiffTlvRecord, ByteStringHeads) {
  const Bytes summary_cbor = cbor_of(Summary());
  // The sizes lie around the switch of the head: 23 is the last length that fits the first byte,
  // 24 is the first to need a byte of its own, and 200 still fits that one byte.
  for (std::size_t want : {std::size_t{23}, std::size_t{24}, std::size_t{200}}) {
    // {"v": summary, "x": padding}; the unknown key is skipped by the reader.
    Bytes value = {0xa2, 0x61, 'v'};
    value.insert(value.end(), summary_cbor.begin(), summary_cbor.end());
    value.insert(value.end(), {0x61, 'x'});
    // The header is measured on a placeholder TLV with a value of `want` bytes, because the real
    // value does not exist yet. The size check on `single` below confirms that the sum came out
    // right.
    const std::size_t header = tlv::TLV(SemanticTag::ZeltoDiff6, {TypeTag::CBOR}, Bytes(want)).to_header().encoded_len();
    // What remains for the padding after the envelope header, the map written so far and one byte
    // for the head of the text.
    std::size_t pad = want - header - value.size() - 1;
    if (pad >= 24) --pad;  // the text head takes a second byte
    cbor::Writer t;
    t.text(std::string(pad, 'p'));
    const Bytes text = t.take();
    value.insert(value.end(), text.begin(), text.end());
    const Bytes single = enc(tlv_of(SemanticTag::ZeltoDiff6, TypeTag::CBOR, value));
    ASSERT_EQ(single.size(), want);
    auto d = DocumentDiff::from_bytes(single);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    cbor::Writer w;
    ASSERT_TRUE(SimpleTLV::serialize_diff(*d, w).has_value());
    const Bytes record = w.take();
    Bytes head;
    if (want < 24) {
      head = {static_cast<std::uint8_t>(0x40 + want)};
    } else {
      // Worked out: 23 gives the single byte 0x40 + 23 = 0x57, 24 gives 58 18, and 200 gives 58
      // c8.
      head = {0x58, static_cast<std::uint8_t>(want)};
    }
    ASSERT_EQ(record.size(), head.size() + want);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(head.size())), head) << want;
  }
}

TEST(DiffTlvRecord, ReaderRefusals) {
  struct Case {
    const char* name;
    Bytes record;
    cbor::ErrorKind kind;
    std::string text;
  };
  // The first two records fail on the type of the item. The third is a proper byte string of two
  // bytes, so it passes that check and fails in the diff reader, which is why its kind is Custom.
  const std::vector<Case> cases = {
      {"text string", {0x63, 'a', 'b', 'c'}, cbor::ErrorKind::InvalidType,
       "invalid type: string \"abc\", expected A DocumentDiff as TLV bytes"},
      {"array", {0x81, 0x01}, cbor::ErrorKind::InvalidType, "expected A DocumentDiff as TLV bytes"},
      {"bytes that are no diff", {0x42, 0x05, 0x01}, cbor::ErrorKind::Custom, ""},
  };
  for (const auto& c : cases) {
    auto r = document_diff_from_record_bytes(c.record);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << c.name << ": " << r.error().message;
  }
  // An indefinite byte string is joined first.
  const Bytes tlv_bytes = enc(*DocumentDiff::from_v5(CRDTVersion::V6, partial_diff()).to_cbor_tlv());
  cbor::Writer w;
  // Writes one byte string in two chunks, split after 5 bytes. The first chunk ends inside the
  // TLV, so the reader has to join them before it looks at the envelope.
  w.begin_bytes();
  w.bytes(std::span(tlv_bytes).first(5));
  w.bytes(std::span(tlv_bytes).subspan(5));
  w.end();
  auto r = document_diff_from_record_bytes(w.take());
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

TEST(DiffTlvRecord, WriterFailureIsTheRecordWritersCustomError) {
  // A legacy diff whose record cannot be written: an empty actor in its summary.
  auto legacy = v5::document::legacy_diff(base_doc(), Summary());
  ASSERT_TRUE(legacy.has_value());
  // The summary is replaced after the legacy diff was made, because a diff from a real document
  // has a proper actor in it.
  legacy->v = Summary();
  legacy->v.set(ActorId(), 3);
  // Creating the diff does not check the actor; the failure appears when the record is encoded.
  const DocumentDiff d = DocumentDiff::from_legacy(*legacy);
  cbor::Writer w;
  auto r = SimpleTLV::serialize_diff(d, w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, cbor::ErrorKind::Custom);
  // The TLV has to be complete before the first byte goes out. A head written earlier would leave
  // the enclosing record with a broken item.
  EXPECT_EQ(w.size(), 0u);
}


// ---- Log events -----------------------------------------------------------------------------------

TEST(DiffTlvLog, EventsOfTheWalkAndOfRefusals) {
  const auto diff = partial_diff();
  struct Case {
    const char* name;
    Bytes bytes;
    logging::Level level;
    std::string message;
    std::string field;  // name=value, value as the line format writes it
  };
  // Refusals are logged as Warn or Error, while members the walk passes over are logged as Debug,
  // since such containers are still read.
  const std::vector<Case> cases = {
      {"slim single TLV", slim_member(diff), logging::Level::Warn,
       "the version of the diff outside of a TLV container is too new", "tag=\"ZeltoDiff6Slim\""},
      {"archived single TLV", arkv_member(diff), logging::Level::Warn,
       "the version of the diff outside of a TLV container is too new", "tag=\"ZeltoDiff6Arkv\""},
      {"large member in a container", container({{enc(tlv_of(SemanticTag::ZeltoDiff6, TypeTag::CBOR, slim_cbor(diff)))}}),
       logging::Level::Warn, "the version of the diff inside this container TLV uses a serialization format that is too old",
       "tag=\"ZeltoDiff6\""},
      {"wrong digest", container({{slim_member(diff)}, TypeTag::XXH3_128, true}), logging::Level::Error,
       "hash mismatch detected; refusing to deserialize diff", "error="},
      {"untagged member", container({{enc(tlv_of(std::nullopt, TypeTag::CBOR, {0xf6})), slim_member(diff)}}),
       logging::Level::Debug, "found a TLV with no semantic tag inside a CRDT diff container", ""},
      {"unexpected member", container({{enc(tlv_of(SemanticTag::ZeltoCRDT6Slim, TypeTag::CBOR, {0xa0})), slim_member(diff)}}),
       logging::Level::Debug, "found a recognized but unexpected semantic tag inside a CRDT diff container",
       "semantic_tag=\"ZeltoCRDT6Slim\""},
  };
  for (const auto& c : cases) {
    // The sink takes events from Debug upwards; at a higher level the two cases about skipped
    // members would see nothing.
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    {
      // The sink is installed for this inner scope alone, so the events examined afterwards come
      // from this one read.
      logging::ScopedSinks scoped({sink});
      (void)DocumentDiff::from_bytes(c.bytes);
    }
    bool seen = false;
    for (const auto& e : sink->events()) {
      // A read may log other events too, so those with a different message are passed over, and
      // the case fails only if its own message does not turn up.
      if (e.message != c.message) continue;
      seen = true;
      EXPECT_EQ(e.level, c.level) << c.name;
      if (c.field.empty()) continue;
      bool has_field = false;
      for (const auto& f : e.fields) {
        const std::string text = f.name + "=" + logging::format_value(f.value);
        // rfind from position 0 tests for a prefix. The entry "error=" therefore accepts whatever
        // value the error field has.
        if (text.rfind(c.field, 0) == 0) has_field = true;
      }
      EXPECT_TRUE(has_field) << c.name;
    }
    EXPECT_TRUE(seen) << c.name;
  }
}

// ---- Damaged input --------------------------------------------------------------------------------

TEST(DiffTlvDamage, EveryTruncationIsAnErrorOrADiff) {
  // An empty list of sinks for the length of the test, as the loops below cause a large number of
  // refusals.
  logging::ScopedSinks quiet({});
  const auto diff = partial_diff();
  const Bytes full_arkv = *v5::document::archive_full_diff(v5::document::FullDocumentDiff{base_doc()});
  // The whole bytes cut short: the outer envelope runs past them.
  for (const Bytes& whole : {container({{slim_member(diff)}}), container({{arkv_member(diff)}}),
                             enc(*DocumentDiff::from_v5(CRDTVersion::V6, diff).to_tlv_simple())}) {
    // Starts with empty input and stops one byte short of the full length, since the complete
    // bytes are a valid diff.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      auto r = DocumentDiff::from_bytes(std::span(whole).first(n));
      EXPECT_FALSE(r.has_value()) << n;
    }
  }
  // The contents cut short inside a well-formed container envelope: members end early or the
  // hash member goes missing.
  for (const Bytes& member : {slim_member(diff), arkv_member(diff)}) {
    Bytes contents = member;
    Bytes h = enc(tlv_of(SemanticTag::ZeltoContainerHash, TypeTag::XXH3_128, digest_of(TypeTag::XXH3_128, member)));
    contents.insert(contents.end(), h.begin(), h.end());
    // The outer envelope is encoded anew for each length, so it fits the shortened contents. Below
    // member.size() the diff member is cut, at member.size() the hash member is gone, and beyond
    // that the hash member is cut.
    for (std::size_t n = 0; n < contents.size(); ++n) {
      auto r = DocumentDiff::from_bytes(enc(tlv_of(SemanticTag::ZeltoDiffContainer, TypeTag::ZeltoDiffContainerV1,
                                                   Bytes(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(n)))));
      EXPECT_FALSE(r.has_value()) << n;
    }
  }
  // Archives cut short under a digest made for the shortened bytes: only the archive checks
  // stand between them and the in-place reads.
  for (auto [tag, archive] : {std::pair{SemanticTag::ZeltoDiff6Arkv, arkv_of(diff)},
                              std::pair{SemanticTag::ZeltoFullDiff6Arkv, full_arkv}}) {
    for (std::size_t n = 0; n < archive.size(); ++n) {
      // The root is found from the end of the archive, so cutting the end makes other bytes take
      // the root's place. These may happen to form a valid archive, which is why both outcomes are
      // allowed and an accepted diff is exercised.
      Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(n));
      auto r = DocumentDiff::from_bytes(container({{enc(tlv_of(tag, TypeTag::ARKV, cut))}}));
      if (r) {
        exercise(*r);
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::DeserializationError) << n;
      }
    }
  }
}

// Bit flips anywhere in the bytes (the digest catches them), and bit flips inside an archived
// member under a digest made for the damaged bytes (only the archive checks stand between the
// bytes and the in-place reads).
TEST(DiffTlvDamage, BitFlipsNeverEndTheProcess) {
  logging::ScopedSinks quiet({});
  // The fixed seed makes the same bits flip in each run, so a failure can be reproduced. Adding or
  // moving a call to rng changes all the damage that follows it.
  std::mt19937 rng(20251217);
  const auto diff = partial_diff();
  const Bytes arkv = arkv_of(diff);
  const Bytes full_arkv = *v5::document::archive_full_diff(v5::document::FullDocumentDiff{base_doc()});
  for (const Bytes& base : {container({{slim_member(diff)}}), container({{arkv_member(diff)}})}) {
    for (int i = 0; i < 400; ++i) {
      Bytes b = base;
      // Flips a single bit: one draw picks the byte, the other a bit from 0 to 7. The flip can
      // also land in the outer envelope, where other error kinds are possible, so the kind is not
      // checked in this loop.
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      auto r = DocumentDiff::from_bytes(b);
      if (r) exercise(*r);
    }
  }
  int accepted = 0;
  for (auto [tag, archive] : {std::pair{SemanticTag::ZeltoDiff6Arkv, arkv}, {SemanticTag::ZeltoFullDiff6Arkv, full_arkv}}) {
    for (int i = 0; i < 1500; ++i) {
      Bytes a = archive;
      // One to three flips. Two of them can hit the same bit and cancel out, which leaves the
      // archive as it was and counts as accepted.
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) a[rng() % a.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      // The digest is made from the damaged archive, so the hash check lets it through to the
      // archive check.
      auto r = DocumentDiff::from_bytes(container({{enc(tlv_of(tag, TypeTag::ARKV, a))}}));
      if (r) {
        ++accepted;
        exercise(*r);
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::DeserializationError) << r.error().message();
      }
    }
  }
  // Some flips (inside padding-free values such as counters) leave a valid archive.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace zelto::crdt::document::diff_tlv_test
