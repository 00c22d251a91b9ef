// The versioned diff held lazily: summaries read from member bytes without decoding, the decode
// step of each member kind, members that do not decode, copies and concurrent first readers.
#include "crdt/diff/versioned_diff.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/diff/diff_tlv.h"
#include "crdt/records/v5_records.h"
#include "tlv/packagers/hashes.h"
#include "types/value/value.h"

namespace zelto::crdt::document::versioned_diff_test {
namespace {

using testing::actor;
using tlv::SemanticTag;
using tlv::TypeTag;
using types::Value;
namespace hashes = tlv::packagers::hashes;
using Bytes = std::vector<std::uint8_t>;

Value obj(std::initializer_list<std::pair<const std::string, Value>> members) { return Value(Value::Object(members)); }

// EXPECT is used because ASSERT works only in functions that return void.
v5::document::Document sample_doc() {
  auto d = v5::document::Document::from_actor_and_value(actor(2), obj({{"k", Value("v")}, {"n", Value(3)}}));
  EXPECT_TRUE(d.has_value());
  return *d;
}

// The document includes one edit more than the complete diff does, and the partial diff carries
// that edit.
struct Diffs {
  v5::document::Document doc;
  v5::document::DocumentDiff partial;
  v5::document::DocumentDiff complete;
};

Diffs make_diffs() {
  Diffs d{sample_doc(), {}, {}};
  // The order matters. The complete diff and the copy of the summary are taken before "m" is
  // written, so the partial diff, made against that copy afterwards, covers just the "m" edit. The
  // complete diff therefore has an older version than doc.summary.
  d.complete = d.doc.diff(Summary());
  Summary seen = d.doc.summary;
  EXPECT_TRUE(d.doc.update_at("m", Value(true)).has_value());
  d.partial = d.doc.diff(seen);
  return d;
}

// One diff member in a container with a matching XXH3-128 digest.
Bytes container_of(SemanticTag tag, TypeTag type, Bytes value) {
  // The digest is taken over the encoded member, tags included, and before the hash member is
  // appended, as it covers only what precedes it. Since it is computed for whatever value is
  // passed in, a broken value still gets a matching digest, which the tests of unreadable members
  // depend on.
  Bytes contents = tlv::encode_to_vec(tlv::TLV(tag, {type}, std::move(value)));
  auto digest = hashes::Hasher<hashes::Xxh3_128>().hash(contents);
  Bytes hash = tlv::encode_to_vec(tlv::TLV(SemanticTag::ZeltoContainerHash, {TypeTag::XXH3_128}, digest.value.take()));
  contents.insert(contents.end(), hash.begin(), hash.end());
  return tlv::encode_to_vec(tlv::TLV(SemanticTag::ZeltoDiffContainer, {TypeTag::ZeltoDiffContainerV1}, contents));
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A legacy diff has no undecoded state, so it counts as decoded.
bool is_decoded(const DocumentDiff& d) {
  if (const auto* l = d.versioned().lazy_diff()) return l->is_deserialized();
  if (const auto* f = d.versioned().lazy_full()) return f->is_deserialized();
  return true;
}

// Each row pairs the container bytes with the summaries they must yield, and the same questions
// are asked before and after decoding. The large record is left out because reading its summary
// decodes it, which would fail the undecoded check.
TEST(VersionedDiffSummaries, ReadFromMemberBytesWithoutDecoding) {
  const Diffs diffs = make_diffs();
  struct Case {
    const char* name;
    Bytes bytes;
    Summary version;
    Summary reference;
  };
  std::vector<Case> cases;
  for (const auto* d : {&diffs.partial, &diffs.complete}) {
    const bool partial = d == &diffs.partial;
    cases.push_back({partial ? "slim cbor v6, partial" : "slim cbor v6, complete",
                     container_of(SemanticTag::ZeltoDiff6Slim, TypeTag::CBOR, *v5::document::to_cbor_bytes(*d)),
                     d->version, d->reference_version});
    // The value bytes are the same as in the row above and only the semantic tag differs, so both
    // versions must give the same summaries.
    cases.push_back({partial ? "slim cbor v5, partial" : "slim cbor v5, complete",
                     container_of(SemanticTag::ZeltoDiff5Slim, TypeTag::CBOR, *v5::document::to_cbor_bytes(*d)),
                     d->version, d->reference_version});
    cases.push_back({partial ? "slim json, partial" : "slim json, complete",
                     container_of(SemanticTag::ZeltoDiff6Slim, TypeTag::JSON, as_bytes(*v5::document::to_json_string(*d))),
                     d->version, d->reference_version});
    cases.push_back({partial ? "archive, partial" : "archive, complete",
                     container_of(SemanticTag::ZeltoDiff6Arkv, TypeTag::ARKV, *v5::document::archive_diff(*d)),
                     d->version, d->reference_version});
  }
  // The expected version is that of the whole document, "m" edit included, and the expected
  // reference is empty because a complete diff builds on nothing.
  cases.push_back({"complete diff archive",
                   container_of(SemanticTag::ZeltoFullDiff6Arkv, TypeTag::ARKV,
                                *v5::document::archive_full_diff(v5::document::FullDocumentDiff{diffs.doc})),
                   diffs.doc.summary, Summary()});
  for (const auto& c : cases) {
    auto d = DocumentDiff::from_bytes(c.bytes);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->summary().value(), c.version) << c.name;
    // The second call is answered from the summary cache filled by the first.
    EXPECT_EQ(d->summary().value(), c.version) << c.name << " (cached)";
    EXPECT_EQ(d->reference_summary().value(), c.reference) << c.name;
    EXPECT_EQ(d->is_complete().value(), c.reference.empty()) << c.name;
    // This has to stand before the explicit decode below: it shows that none of the reads above
    // decoded the member.
    EXPECT_FALSE(is_decoded(*d)) << c.name;
    // The decoded diff answers the same.
    ASSERT_TRUE(d->versioned_mut().try_deserialize_mut().has_value()) << c.name;
    EXPECT_TRUE(is_decoded(*d)) << c.name;
    EXPECT_EQ(d->summary().value(), c.version) << c.name;
    EXPECT_EQ(d->reference_summary().value(), c.reference) << c.name;
    EXPECT_EQ(d->is_complete().value(), c.reference.empty()) << c.name;
    // Decoding keeps the member, so its size is still known afterwards.
    EXPECT_TRUE(d->serialized_len().has_value()) << c.name;
  }
}

// Diffs built from records answer from the record itself, and with no member held there is no
// serialized length to report.
TEST(VersionedDiffSummaries, DecodedOnlyDiffs) {
  const Diffs diffs = make_diffs();
  for (auto v : {CRDTVersion::V5, CRDTVersion::V6}) {
    const DocumentDiff d = DocumentDiff::from_v5(v, diffs.partial);
    EXPECT_EQ(d.versioned().kind(), v == CRDTVersion::V5 ? VersionedDiff::Kind::V5 : VersionedDiff::Kind::V6);
    EXPECT_EQ(d.summary().value(), diffs.partial.version);
    EXPECT_EQ(d.reference_summary().value(), diffs.partial.reference_version);
    EXPECT_FALSE(d.is_complete().value());
    EXPECT_EQ(d.serialized_len(), std::nullopt);
  }
  const DocumentDiff full = DocumentDiff::from_full(v5::document::FullDocumentDiff{diffs.doc});
  EXPECT_EQ(full.summary().value(), diffs.doc.summary);
  EXPECT_TRUE(full.reference_summary()->empty());
}

// Members whose digest matched but whose bytes do not read: every read is an error, the holder
// stays undecoded (a later read tries again), and forwarding the member as it is still works.
TEST(VersionedDiffBroken, UnreadableMembersAreErrors) {
  const Bytes not_cbor = {0xa1, 0x61, 'v', 0xff};
  const Bytes no_version = {0xa0};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The digests match and the value of a slim member is not parsed on reading, so from_bytes
  // accepts all four rows and the failure shows up only when a summary or the record is asked for.
  // The last row has a type tag that names a hash, not a record encoding.
  const std::vector<Case> cases = {
      {"malformed cbor", container_of(SemanticTag::ZeltoDiff6Slim, TypeTag::CBOR, not_cbor)},
      {"record without version", container_of(SemanticTag::ZeltoDiff6Slim, TypeTag::CBOR, no_version)},
      {"malformed json", container_of(SemanticTag::ZeltoDiff5Slim, TypeTag::JSON, as_bytes("{\"v\": "))},
      {"not a record encoding", container_of(SemanticTag::ZeltoDiff6Slim, TypeTag::Blake3, no_version)},
  };
  for (const auto& c : cases) {
    auto d = DocumentDiff::from_bytes(c.bytes);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_FALSE(d->summary().has_value()) << c.name;
    auto inner = d->versioned().inner();
    ASSERT_FALSE(inner.has_value()) << c.name;
    // The four rows break in different ways, yet the holder must report them all as the same error
    // kind.
    EXPECT_EQ(inner.error().kind(), ErrorKind::DeserializationError) << c.name;
    // A second attempt on the same holder must fail again, so a failed decode may not leave a
    // value behind.
    auto now = d->versioned_mut().try_deserialize_mut();
    ASSERT_FALSE(now.has_value()) << c.name;
    EXPECT_EQ(now.error().kind(), ErrorKind::DeserializationError) << c.name;
    EXPECT_FALSE(is_decoded(*d)) << c.name;
    // The container form reuses the stored member as it is and needs no decode. The simple form
    // below is another record layout, so it has to decode first and fails.
    EXPECT_TRUE(d->to_cbor_tlv().has_value()) << c.name;
    EXPECT_FALSE(d->to_tlv_simple().has_value()) << c.name;
    // A v6 diff asked for an archive must decode; a v5 one goes out as its slim member.
    EXPECT_EQ(d->to_arkv_tlv().has_value(), d->versioned().kind() == VersionedDiff::Kind::V5) << c.name;
    // The conversion consumes its diff, so it works on a copy. These are slim diffs, not Full
    // ones, so they come back as alternative 1 without their bytes being read, and the call
    // succeeds even though the members are broken.
    auto doc = DocumentDiff(*d).try_into_document(actor(3));
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(doc->index(), 1u) << c.name;
  }
}

TEST(VersionedDiffCopies, CopyKeepsWhatIsHeld) {
  const Diffs diffs = make_diffs();
  // Writing and reading back turns a decoded-only diff into one that holds a member and no value,
  // which is the state the first copy needs.
  auto read = DocumentDiff::from_bytes(tlv::encode_to_vec(*DocumentDiff::from_v5(CRDTVersion::V6, diffs.partial).to_cbor_tlv()));
  ASSERT_TRUE(read.has_value());
  const DocumentDiff stored_copy = *read;
  EXPECT_FALSE(is_decoded(stored_copy));
  EXPECT_NE(stored_copy.versioned().lazy_diff()->input(), nullptr);
  ASSERT_TRUE(read->versioned_mut().try_deserialize_mut().has_value());
  // This copy is taken after the decode, so it must carry both the value and the member, while the
  // earlier copy was taken with the member alone.
  const DocumentDiff both = *read;
  EXPECT_TRUE(is_decoded(both));
  EXPECT_NE(both.versioned().lazy_diff()->input(), nullptr);
  // Alternative 1 of Inner is the v5 diff, which serves both V5 and V6 holders.
  EXPECT_EQ(*std::get<1>(*both.versioned().inner()), diffs.partial);
  EXPECT_EQ(*std::get<1>(*stored_copy.versioned().inner()), diffs.partial);
}

// Four threads race for the first read of one undecoded diff, once with a slim CBOR member and
// once with an archive.
TEST(VersionedDiffConcurrency, FirstReadersShareOneDecode) {
  const Diffs diffs = make_diffs();
  for (bool arkv : {false, true}) {
    auto written = arkv ? DocumentDiff::from_v5(CRDTVersion::V6, diffs.partial).to_arkv_tlv()
                        : DocumentDiff::from_v5(CRDTVersion::V6, diffs.partial).to_cbor_tlv();
    auto read = DocumentDiff::from_bytes(tlv::encode_to_vec(*written));
    ASSERT_TRUE(read.has_value());
    // The threads go through a const reference, yet their calls fill the summary cache and the
    // decoded value, so those first fills are what is being raced.
    const DocumentDiff& shared = *read;
    std::vector<const v5::document::DocumentDiff*> seen(4, nullptr);
    std::vector<Summary> summaries(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot of vectors sized beforehand, so the results need no lock.
      threads.emplace_back([&, i] {
        // A failed read becomes an empty summary here and is caught by the comparison after the
        // join.
        summaries[i] = shared.summary().value_or(Summary());
        auto inner = shared.versioned().inner();
        if (inner) seen[i] = std::get<1>(*inner);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
      // This compares addresses, not contents: if two threads had each kept a decode of their own,
      // the pointers would differ.
      EXPECT_EQ(seen[i], seen[0]);
      EXPECT_EQ(summaries[i], diffs.partial.version);
    }
    // Four failed reads would leave four equal null pointers and pass the address check, so null
    // is ruled out before the pointer is followed.
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(*seen[0], diffs.partial);
  }
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK
// ---- Every form carries the same diff ---------------------------------------------------------

constexpr std::array<const char*, 4> kPaths = {"a", "b", "c.d", "c.e"};

// One random edit: replica picks the document, action the branch in run, path an entry of kPaths,
// and number the value written or the amount added.
struct Step {
  int replica = 0;
  int action = 0;
  int path = 0;
  int number = 0;
};

// RapidCheck finds this function by its name and argument type and uses it to print a failing
// script.
void showValue(const Step& s, std::ostream& os) {
  os << "{replica " << s.replica << ", action " << s.action << ", path " << kPaths[static_cast<std::size_t>(s.path)]
     << ", number " << s.number << "}";
}

// The upper bounds are exclusive: replica is 0 or 1, action 0 to 6, path 0 to 3 and number -3 to
// 3. A new action needs a higher bound here as well as a case in run.
rc::Gen<Step> gen_step() {
  return rc::gen::apply([](int r, int a, int p, int n) { return Step{r, a, p, n}; }, rc::gen::inRange(0, 2),
                        rc::gen::inRange(0, 7), rc::gen::inRange(0, static_cast<int>(kPaths.size())),
                        rc::gen::inRange(-3, 4));
}

void run(std::array<v5::document::Document, 2>& docs, const Step& s) {
  auto& d = docs[static_cast<std::size_t>(s.replica)];
  const char* path = kPaths[static_cast<std::size_t>(s.path)];
  switch (s.action) {
    // Two action values share this branch, which gives number writes more weight. The results of
    // the edits are dropped, because a random step may be refused in the current state and the
    // script simply goes on.
    case 0:
    case 1:
      (void)d.update_at(path, Value(s.number));
      break;
    case 2:
      (void)d.update_at(path, Value("t" + std::to_string(s.number)));
      break;
    case 3:
      (void)d.pn_increment(path, s.number);
      break;
    case 4:
      (void)d.remove_with_type_and_kind(path, 6, false);
      break;
    case 5:
      (void)d.delete_document(false);
      break;
    // Action 6 syncs: the replica takes from the other one whatever its own summary lacks. Unlike
    // the edits, this must succeed. The index 1 - replica maps 0 to 1 and 1 to 0.
    default: {
      auto& other = docs[static_cast<std::size_t>(1 - s.replica)];
      RC_ASSERT(d.apply_diff(other.diff(d.summary)).has_value());
      break;
    }
  }
}

// A diff sent in any form reads back as the same diff, with the same summaries read without
// decoding; a complete diff sent as an archive becomes a document equal to the sender's.
TEST(VersionedDiffProperty, EveryFormCarriesTheSameDiff) {
  testing::check_property([] {
    const auto script = testing::pick(rc::gen::container<std::vector<Step>>(gen_step()));
    std::array<v5::document::Document, 2> docs;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      // The replicas get different actors, 1 and 2, so that their concurrent edits stay distinct.
      docs[i].actor_id = actor(i + 1);
      docs[i].crdt_version = CRDTVersion::V6;
    }
    for (const Step& s : script) run(docs, s);
    const auto& sender = docs[0];
    // The diff is what replica 1 lacks from replica 0. How much it holds depends on the script;
    // with an empty script neither replica has any edits.
    const auto diff = sender.diff(docs[1].summary);
    const DocumentDiff local = DocumentDiff::from_v5(CRDTVersion::V6, diff);
    // The simple form brings in the large record, which the table of container forms above does
    // not cover.
    for (auto kind : {TLVFormatKind::SimpleTLV, TLVFormatKind::ContainerTLV, TLVFormatKind::ContainerTLVArkv}) {
      auto t = diff_tlv_for(kind, local);
      RC_ASSERT(t.has_value());
      auto back = DocumentDiff::from_bytes(tlv::encode_to_vec(*t));
      RC_ASSERT(back.has_value());
      // For the large record this first read decodes the member; for the two container forms it is
      // answered from the member bytes.
      RC_ASSERT(back->summary().value() == diff.version);
      RC_ASSERT(back->reference_summary().value() == diff.reference_version);
      RC_ASSERT(back->is_complete().value() == diff.reference_version.empty());
      auto inner = back->versioned().inner();
      RC_ASSERT(inner.has_value());
      RC_ASSERT(*std::get<1>(*inner) == diff);
    }

    auto full = DocumentDiff::from_full(v5::document::FullDocumentDiff{sender}).to_arkv_tlv();
    RC_ASSERT(full.has_value());
    auto received = DocumentDiff::from_bytes(tlv::encode_to_vec(*full));
    RC_ASSERT(received.has_value());
    // Reading the summary leaves the archive undecoded, so the conversion below takes the path
    // that joins the archive bytes with the actor.
    RC_ASSERT(received->summary().value() == sender.summary);
    // Actor 5 is neither replica, so finding it in the result proves that the sender's id was
    // replaced.
    auto made = std::move(*received).try_into_document(actor(5));
    RC_ASSERT(made.has_value());
    RC_ASSERT(made->index() == 0u);
    auto inner = std::get<0>(*made).inner();
    RC_ASSERT(inner.has_value());
    RC_ASSERT((*inner)->actor_id == actor(5));
    // Root and summary are compared one by one because the documents as a whole differ in their
    // actor.
    RC_ASSERT((*inner)->root == sender.root);
    RC_ASSERT((*inner)->summary == sender.summary);
  });
}
#endif

}  // namespace
}  // namespace zelto::crdt::document::versioned_diff_test
