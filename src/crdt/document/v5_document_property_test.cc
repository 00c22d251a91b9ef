// Properties of the current-generation document over random scripts of local changes and
// exchanges between three replicas: a diff against a peer's summary lands where a complete merge
// lands, a complete diff rebuilds the document, and folding in a diff twice changes nothing.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <ostream>
#include <string>
#include <vector>

#include "crdt/crdt_test_util.h"
#include "crdt/document/document.h"
#include "crdt/document/v5_document.h"
#include "crdt/records/slim_direct.h"
#include "crdt/records/slim_roads_test_util.h"
#include "crdt/records/v5_records.h"
#include "tlv/envelope.h"

namespace zelto::crdt::v5::document::v5_document_property_test {
namespace {

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK

using testing::actor;
using testing::check_property;
using testing::pick;
using types::Value;

constexpr std::array<const char*, 5> kPaths = {"a", "b", "a.b", "a.c", "c"};

// One script step: which replica acts, what it does, where, with which number.
struct Step {
  int replica = 0;
  int action = 0;
  int path = 0;
  int number = 0;
};

// RapidCheck prints failing scripts with this.
void showValue(const Step& s, std::ostream& os) {
  os << "{replica " << s.replica << ", action " << s.action << ", path " << kPaths[static_cast<std::size_t>(s.path)]
     << ", number " << s.number << "}";
}

rc::Gen<Step> gen_step(int replicas = 3) {
  return rc::gen::apply(
      [](int r, int a, int p, int n) {
        return Step{r, a, p, n};
      },
      rc::gen::inRange(0, replicas), rc::gen::inRange(0, 9), rc::gen::inRange(0, static_cast<int>(kPaths.size())),
      rc::gen::inRange(-3, 4));
}

// Pulls what `from` has and `to` lacks; this must always be accepted.
void pull(const Document& from, Document& to) {
  auto r = to.apply_diff(from.diff(to.summary));
  RC_ASSERT(r.has_value());
}

// Runs one step. Local changes may be refused (a removal through a missing map, a write into a
// register, ...); the property is about what replicas end up with, not about each change.
void run(std::span<Document> docs, const Step& s) {
  Document& d = docs[static_cast<std::size_t>(s.replica)];
  const bool remove_wins = d.crdt_version == CRDTVersion::V5;
  const char* path = kPaths[static_cast<std::size_t>(s.path)];
  switch (s.action) {
    case 0:
    case 1:
      (void)d.update_at(path, Value(s.number));
      break;
    case 2:
      (void)d.update_at(path, Value(Value::Object{{"x", Value(s.number)}}));
      break;
    case 3:
      (void)d.pn_increment(path, s.number);
      break;
    case 4:
      (void)d.remove_with_type_and_kind(path, 6, remove_wins);
      break;
    case 5:
      (void)d.remove_with_type_and_kind(path, static_cast<std::uint8_t>((s.number + 3) % 4), remove_wins);
      break;
    case 6:
      (void)d.delete_document(remove_wins);
      break;
    default:
      pull(docs[(static_cast<std::size_t>(s.replica) + 1 + static_cast<std::size_t>(s.number & 1)) % docs.size()], d);
      break;
  }
}

std::vector<Document> play(const std::vector<Step>& script, CRDTVersion version, std::size_t replicas = 3) {
  std::vector<Document> docs(replicas);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    docs[i].actor_id = actor(i + 1);
    docs[i].crdt_version = version;
  }
  for (const Step& s : script) run(docs, s);
  return docs;
}

void check_delta_equals_complete_merge(CRDTVersion version) {
  check_property([version] {
    const auto script = pick(rc::gen::container<std::vector<Step>>(gen_step()));
    const auto docs = play(script, version);
    for (const Document& from : docs) {
      for (const Document& to : docs) {
        if (&from == &to) continue;
        Document delta = to;
        auto r1 = delta.apply_diff(from.diff(to.summary));
        RC_ASSERT(r1.has_value());
        Document full = to;
        auto r2 = full.apply_diff(from.diff(Summary()));
        RC_ASSERT(r2.has_value());
        RC_ASSERT(delta.root == full.root);
        RC_ASSERT(delta.summary == full.summary);
        RC_ASSERT(*r1 == *r2);

        // Folding in the same diff again changes nothing and says so.
        const Document once = delta;
        auto again = delta.apply_diff(from.diff(to.summary));
        RC_ASSERT(again.has_value());
        RC_ASSERT(!*again);
        RC_ASSERT(delta == once);
      }
    }
  });
}

TEST(V5DocumentProperty, DiffAgainstPeerSummaryEqualsCompleteMergeV6) {
  check_delta_equals_complete_merge(CRDTVersion::V6);
}

TEST(V5DocumentProperty, DiffAgainstPeerSummaryEqualsCompleteMergeV5) {
  check_delta_equals_complete_merge(CRDTVersion::V5);
}

TEST(V5DocumentProperty, CompleteDiffRebuildsTheDocument) {
  check_property([] {
    const CRDTVersion version = pick(rc::gen::element(CRDTVersion::V5, CRDTVersion::V6));
    const auto script = pick(rc::gen::container<std::vector<Step>>(gen_step()));
    const auto docs = play(script, version);
    for (const Document& from : docs) {
      Document empty;
      empty.actor_id = actor(42);
      empty.crdt_version = version;
      auto r = empty.apply_diff(from.diff(Summary()));
      RC_ASSERT(r.has_value());
      RC_ASSERT(empty.root == from.root);
      RC_ASSERT(empty.summary == from.summary);
      RC_ASSERT(empty.actor_id == actor(42));
    }
  });
}

TEST(V5DocumentProperty, ReplicasConvergeAfterExchangingDiffs) {
  check_property([] {
    const CRDTVersion version = pick(rc::gen::element(CRDTVersion::V5, CRDTVersion::V6));
    const auto script = pick(rc::gen::container<std::vector<Step>>(gen_step()));
    auto docs = play(script, version);
    // Two rounds around the ring carry everything everywhere.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < docs.size(); ++i) pull(docs[i], docs[(i + 1) % docs.size()]);
    }
    for (std::size_t i = 1; i < docs.size(); ++i) {
      RC_ASSERT(docs[i].root == docs[0].root);
      RC_ASSERT(docs[i].summary == docs[0].summary);
    }
  });
}

// Writes only ever store numbers (and objects and counters of numbers), so a null anywhere in a
// merged document is a value no write wrote: a removal that emptied a field it must not have.
bool holds_null(const Value& v) {
  if (v.is_null()) return true;
  if (const auto* o = v.if_object()) {
    for (const auto& [k, m] : *o) {
      if (holds_null(m)) return true;
    }
  }
  if (const auto* a = v.if_array()) {
    for (const auto& m : *a) {
      if (holds_null(m)) return true;
    }
  }
  return false;
}

// Concurrent writes and removals (of fields and of the whole document), on two and on three
// replicas: once every replica has everything, they agree, and every field they show holds a
// value some write wrote.
TEST(V5DocumentProperty, ConcurrentWritesAndRemovalsKeepWrittenValues) {
  for (const std::size_t replicas : {std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(replicas);
    check_property([replicas] {
      const CRDTVersion version = pick(rc::gen::element(CRDTVersion::V5, CRDTVersion::V6));
      const auto script = pick(rc::gen::container<std::vector<Step>>(gen_step(static_cast<int>(replicas))));
      auto docs = play(script, version, replicas);
      for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < docs.size(); ++i) pull(docs[i], docs[(i + 1) % docs.size()]);
      }
      const auto shown = docs[0].get_value_at_path(std::span<const std::string>());
      for (std::size_t i = 1; i < docs.size(); ++i) {
        RC_ASSERT(docs[i].root == docs[0].root);
        RC_ASSERT(docs[i].get_value_at_path(std::span<const std::string>()) == shown);
      }
      if (shown) RC_ASSERT(!holds_null(*shown));
    });
  }
}

// What the newest local change that changed anything was, in the order of the one process-wide
// clock that stamps every replica's changes here.
enum class Newest { Nothing, Write, Delete };

// Plays the script and tells what its newest change was: a delete that deleted, or any other
// change of a document's body (field removals included).
Newest play_tracking(std::span<Document> docs, const std::vector<Step>& script) {
  Newest newest = Newest::Nothing;
  for (const Step& s : script) {
    Document& d = docs[static_cast<std::size_t>(s.replica)];
    const AWRWMapEntry before = d.root;
    if (s.action == 6) {
      auto r = d.delete_document(d.crdt_version == CRDTVersion::V5);
      if (r && *r) newest = Newest::Delete;
      continue;
    }
    run(docs, s);
    if (s.action < 6 && !(d.root == before)) newest = Newest::Write;
  }
  return newest;
}

// Whether a document reads as deleted, asked of the decoded document and of both stored forms,
// which must agree.
bool reads_deleted(const Document& d) {
  const bool decoded = d.is_tombstone();
  for (const bool arkv : {false, true}) {
    auto versioned = crdt::document::Document::from_latest(CRDTVersion::V6, d);
    RC_ASSERT(versioned.has_value());
    auto t = versioned->to_tlv(arkv);
    RC_ASSERT(t.has_value());
    const auto bytes = tlv::encode_to_vec(*t);
    auto back = crdt::document::Document::from_tlv(*tlv::decode_lenient(bytes));
    RC_ASSERT(back.has_value());
    RC_ASSERT(!back->is_decoded());
    RC_ASSERT(back->is_tombstone().value() == decoded);
    RC_ASSERT(back->tombstone_max_hlc().value().has_value() == decoded);
  }
  return decoded;
}

// Once every replica has everything, a delete newer than every other change leaves the document
// deleted on all of them, however the writes before it crossed; after a newer write it stays
// (remove-wins deletes of version 5 beat the writes that had not seen them, so only version 6
// says that much of writes).
TEST(V5DocumentProperty, TheNewestChangeDecidesWhetherTheDocumentReadsDeleted) {
  for (const std::size_t replicas : {std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(replicas);
    check_property([replicas] {
      const CRDTVersion version = pick(rc::gen::element(CRDTVersion::V5, CRDTVersion::V6));
      const auto script = pick(rc::gen::container<std::vector<Step>>(gen_step(static_cast<int>(replicas))));
      std::vector<Document> docs(replicas);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        docs[i].actor_id = actor(i + 1);
        docs[i].crdt_version = version;
      }
      const Newest newest = play_tracking(docs, script);
      RC_TAG(static_cast<int>(newest));
      for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < docs.size(); ++i) pull(docs[i], docs[(i + 1) % docs.size()]);
      }
      const bool deleted = reads_deleted(docs[0]);
      for (std::size_t i = 1; i < docs.size(); ++i) RC_ASSERT(reads_deleted(docs[i]) == deleted);
      if (newest == Newest::Delete) RC_ASSERT(deleted);
      if (newest == Newest::Write && version == CRDTVersion::V6) RC_ASSERT(!deleted);
    });
  }
}

// The slim records of any document and of its diffs are taken by the direct reading, to the
// value the item-wise reading gives; cut short or with a byte changed, both readings still agree.
TEST(V5DocumentProperty, SlimRecordsReadAlikeBothWays) {
  check_property([] {
    const CRDTVersion version = pick(rc::gen::element(CRDTVersion::V5, CRDTVersion::V6));
    const auto script = pick(rc::gen::container<std::vector<Step>>(gen_step()));
    const auto docs = play(script, version);
    for (const Document& from : docs) {
      std::vector<std::vector<std::uint8_t>> records = {*to_cbor_bytes(from), *to_cbor_bytes(from.diff(Summary()))};
      for (const Document& to : docs) {
        if (&to != &from) records.push_back(*to_cbor_bytes(from.diff(to.summary)));
      }
      Document doc;
      RC_ASSERT(slim_direct::read_document(records[0], doc));
      doc.crdt_version = from.crdt_version;
      RC_ASSERT(doc == from);
      for (std::size_t i = 1; i < records.size(); ++i) {
        DocumentDiff diff;
        RC_ASSERT(slim_direct::read_document_diff(records[i], diff));
      }
      for (const auto& r : records) {
        RC_ASSERT(testing::slim_roads_differ(r).empty());
        const auto cut = pick(rc::gen::inRange<std::size_t>(0, r.size()));
        RC_ASSERT(testing::slim_roads_differ(std::span(r).first(cut)).empty());
        auto changed = r;
        const auto at = pick(rc::gen::inRange<std::size_t>(0, r.size()));
        changed[at] = pick(rc::gen::arbitrary<std::uint8_t>());
        RC_ASSERT(testing::slim_roads_differ(changed).empty());
      }
    }
  });
}

#else

TEST(V5DocumentProperty, NeedsRapidCheck) { GTEST_SKIP() << "RapidCheck is not installed"; }

#endif

}  // namespace
}  // namespace zelto::crdt::v5::document::v5_document_property_test
