#include "lume_peer_store/write/collection_mutations.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "lume_peer_store/write/collection_write.h"
#include "lume_peer_store/write/write_access_test_support.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql_shared/insert_fields.h"
#include "zql_shared/mutators.h"

namespace zelto::lume_peer_store::collection::collection_mutations_test {
namespace {

using types::DocumentId;
using types::Value;
using zql_shared::MapMutators;
using zql_shared::Mutator;
namespace m = zql_shared::mutators;

const crdt::ActorId kLocal = crdt::ActorId::from_siteid64_epoch64(7, 11);
// Stored documents carry this store's site with an older epoch, as writes before an eviction left them.
const crdt::ActorId kStoredActor = crdt::ActorId::from_siteid64_epoch64(7, 10);

MapMutators set(std::initializer_list<std::pair<const char*, std::int64_t>> fields) {
  MapMutators out;
  for (auto& [k, v] : fields) out.emplace(k, Mutator{m::SetValue{Value(v)}});
  return out;
}
MapMutators increment(const char* field, double amount) {
  MapMutators out;
  out.emplace(field, Mutator{m::IncrementCounter{amount}});
  return out;
}

enum class Stored { Absent, Tombstone, Live };

// A document of another peer: {"a": 1, "b": 1, "n": counter 5}, or its tombstone.
std::optional<Document> stored(Stored kind, const DocumentId& id) {
  if (kind == Stored::Absent) return std::nullopt;
  auto doc = Document::new_with(id, kStoredActor, *Value::from_json_str(R"({"a": 1, "b": 1})"));
  EXPECT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->increment_pn_counter("n", 5).has_value());
  if (kind == Stored::Tombstone) { EXPECT_TRUE(doc->as_crdt_mut().delete_document().has_value()); }
  return std::move(*doc);
}

// The document as untyped JSON, its id included.
std::string json(const Document& doc) { return types::to_json_string(doc.to_untyped_value_with_id_transient()); }

struct MatrixCase {
  ConflictStrategy strategy;
  Stored stored;
  const char* mutators;  // "change": a=2 and b=1 (b unchanged); "same": b=1; "count": n += 1
  // The document written as JSON; "" when nothing is written; "error" for the conflict error.
  const char* expect;
};

MapMutators mutators_named(std::string_view name) {
  if (name == "change") return set({{"a", 2}, {"b", 1}});
  if (name == "same") return set({{"b", 1}});
  return increment("n", 1);
}

TEST(ResolveMutation, ConflictPolicyMatrix) {
  using enum ConflictStrategy;
  const MatrixCase cases[] = {
      {Fail, Stored::Absent, "change", R"({"_id":"d","a":2,"b":1})"},
      {Fail, Stored::Tombstone, "change", R"({"_id":"d","a":2,"b":1})"},
      {Fail, Stored::Live, "change", "error"},
      {UpdateAll, Stored::Absent, "change", R"({"_id":"d","a":2,"b":1})"},
      {UpdateAll, Stored::Tombstone, "change", R"({"_id":"d","a":2,"b":1})"},
      {UpdateAll, Stored::Live, "change", R"({"_id":"d","a":2,"b":1,"n":5.0})"},
      {UpdateAll, Stored::Live, "same", R"({"_id":"d","a":1,"b":1,"n":5.0})"},
      {UpdateDifferent, Stored::Absent, "change", R"({"_id":"d","a":2,"b":1})"},
      {UpdateDifferent, Stored::Tombstone, "change", R"({"_id":"d","a":2,"b":1})"},
      {UpdateDifferent, Stored::Tombstone, "same", R"({"_id":"d","b":1})"},
      {UpdateDifferent, Stored::Live, "change", R"({"_id":"d","a":2,"b":1,"n":5.0})"},
      {UpdateDifferent, Stored::Live, "same", ""},
      // An increment always changes the sum, so the reduction never drops it.
      {UpdateDifferent, Stored::Live, "count", R"({"_id":"d","a":1,"b":1,"n":6.0})"},
      {InsertIfAbsent, Stored::Absent, "change", R"({"_id":"d","a":2,"b":1})"},
      {InsertIfAbsent, Stored::Tombstone, "change", R"({"_id":"d","a":2,"b":1})"},
      {InsertIfAbsent, Stored::Live, "change", ""},
      {InsertInitialIfAbsent, Stored::Absent, "change", R"({"_id":"d","a":2,"b":1})"},
      {InsertInitialIfAbsent, Stored::Tombstone, "change", "merged"},
      {InsertInitialIfAbsent, Stored::Live, "change", ""},
  };
  const DocumentId id = DocumentId::from_trusted_str("d");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "strategy " << int(c.strategy) << " stored " << int(c.stored) << " "
                                    << c.mutators);
    auto before = stored(c.stored, id);
    auto resolved = resolve_mutation(kLocal, crdt::CRDTVersion::V6, id, mutators_named(c.mutators), c.strategy, before);
    std::string expect = c.expect;
    if (expect == "error") {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().message(),
                "Document CRDT error for document \"d\": ZQL evaluation failed with ZQL evaluation error: Identifier "
                "conflict on document \"d\": using FAIL conflict policy");
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    if (expect.empty()) {
      EXPECT_FALSE(resolved->has_value());
      continue;
    }
    ASSERT_TRUE(resolved->has_value());
    const AuthoredDocument& out = **resolved;
    EXPECT_EQ(out.document.id(), id);
    if (expect == "merged") {
      // The initial document absorbed the tombstone: merging it again changes nothing.
      Document again = out.document;
      EXPECT_EQ(again.merge(*before), false);
      continue;
    }
    EXPECT_EQ(json(out.document), expect);
    EXPECT_EQ(out.document.is_tombstone(), false);
    // The stored version is never changed in place: the caller still holds it as the previous one.
    if (before) { EXPECT_EQ(json(*before), json(*stored(c.stored, id))); }
  }
}

// A document older than the target version is migrated before it is mutated; one at or above
// the target is left at its version.
TEST(ApplyMutation, MigratesOnlyOlderDocumentsForwards) {
  struct Case {
    crdt::CRDTVersion stored;
    crdt::CRDTVersion target;
    crdt::CRDTVersion expect;
  };
  using V = crdt::CRDTVersion;
  for (const Case& c : {Case{V::V5, V::V6, V::V6}, Case{V::V6, V::V6, V::V6}, Case{V::V6, V::V5, V::V6},
                        Case{V::V5, V::V5, V::V5}}) {
    // Only the latest version is made new; an older document is the same state declared older.
    auto latest = crdt::document::Document::new_with_version(kStoredActor, V::V6);
    ASSERT_TRUE(latest.has_value());
    auto inner = std::move(*latest).try_into_inner();
    ASSERT_TRUE(inner.has_value());
    auto crdt = crdt::document::Document::from_latest(c.stored, std::move(*inner));
    ASSERT_TRUE(crdt.has_value()) << crdt.error().message();
    Document doc(DocumentId::from_trusted_str("m"), std::move(*crdt));
    auto out = apply_mutation(doc, c.target, set({{"a", 1}}));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->document.crdt().version(), c.expect);
    EXPECT_EQ(json(out->document), R"({"_id":"m","a":1})");
    EXPECT_EQ(out->author, kStoredActor);
    // The caller's handle keeps the version it held.
    EXPECT_EQ(doc.crdt().version(), c.stored);
  }
}

// ---- the batch operations over a SQLite database

class Mutations : public ::testing::Test {
 protected:
  // Stores {"a": 1, "b": 1, "n": counter 5} under each id (a tombstone for ids starting "t").
  void seed(std::initializer_list<std::string_view> ids) {
    std::vector<std::pair<Document, MapMutators>> none;
    for (auto id : ids) {
      auto doc = stored(id.front() == 't' ? Stored::Tombstone : Stored::Live, DocumentId::from_trusted_str(std::string(id)));
      auto written = db.run(collection::write(access, std::move(*doc), nullptr));
      ASSERT_TRUE(written.has_value()) << written.error().message();
    }
    access.commit();
    access.begin();
    access.events.clear();
    access.changed_marks = 0;
  }
  std::string stored_json(std::string_view id) {
    auto doc = access.stored(DocumentId::from_trusted_str(std::string(id)));
    if (!doc) return "absent";
    if (doc->is_tombstone().value_or(false)) return "tombstone";
    return json(*doc);
  }
  static std::vector<std::string> ids(const std::vector<Document>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.id().to_string());
    return out;
  }

  testing::TestDatabase db;
  testing::TestWriteAccess access{db, "cars"};
};

TEST_F(Mutations, InsertWritesWhatThePolicyResolvesInIdOrder) {
  seed({"live", "same", "tcar"});
  MutationsById batch;
  batch.emplace(DocumentId::from_trusted_str("tcar"), set({{"a", 2}}));
  batch.emplace(DocumentId::from_trusted_str("live"), increment("n", 1));
  batch.emplace(DocumentId::from_trusted_str("same"), set({{"b", 1}}));
  batch.emplace(DocumentId::from_trusted_str("new"), set({{"a", 3}}));
  auto written = db.run(exec_mutations(access, std::move(batch), ConflictStrategy::UpdateDifferent, crdt::CRDTVersion::V6));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // In the map's id order (ids order by their encoding, shorter first); "same" changes nothing
  // and is neither written nor reported.
  EXPECT_EQ(ids(*written), (std::vector<std::string>{"\"new\"", "\"live\"", "\"tcar\""}));
  access.commit();
  access.begin();
  EXPECT_EQ(stored_json("live"), R"({"_id":"live","a":1,"b":1,"n":6.0})");
  EXPECT_EQ(stored_json("new"), R"({"_id":"new","a":3})");
  EXPECT_EQ(stored_json("tcar"), R"({"_id":"tcar","a":2})");
  EXPECT_EQ(access.events.size(), 3u);
  EXPECT_EQ(access.changed_marks, 1);
}

// An INSERT's borrowed fields write what their mutators write under every strategy, whatever
// version is stored: a new document built from them where none is, their mutators otherwise.
TEST_F(Mutations, BorrowedFieldsWriteWhatTheirMutatorsWrite) {
  const Value fields = *Value::from_json_str(R"({"a":2,"b":1,"o":{"p":[1,"x"],"q":{}}})");
  const auto borrowed_fields = *zql_shared::InsertFields::borrow(fields.object_ref(), true);
  for (const auto strategy : {ConflictStrategy::Fail, ConflictStrategy::UpdateAll, ConflictStrategy::UpdateDifferent,
                              ConflictStrategy::InsertIfAbsent, ConflictStrategy::InsertInitialIfAbsent}) {
    SCOPED_TRACE(int(strategy));
    struct Outcome {
      std::string error;
      std::vector<std::string> written;
      std::vector<std::string> stored;
      std::vector<store::event::ModificationEvent::Kind> events;
      bool operator==(const Outcome&) const = default;
    };
    auto run = [&](bool borrowed) {
      testing::TestDatabase other_db;
      testing::TestWriteAccess other{other_db, "cars"};
      for (auto id : {"live", "tomb"}) {
        auto doc = stored(id[0] == 't' ? Stored::Tombstone : Stored::Live, DocumentId::from_trusted_str(id));
        EXPECT_TRUE(other_db.run(collection::write(other, std::move(*doc), nullptr)).has_value());
      }
      other.commit();
      other.begin();
      other.events.clear();
      const auto ids = {"live", "new", "tomb"};
      std::expected<std::vector<Document>, store::error::Error> written;
      if (borrowed) {
        FieldsById batch;
        for (auto id : ids) batch.emplace(DocumentId::from_trusted_str(id), borrowed_fields);
        written = other_db.run(exec_insert_fields(other, std::move(batch), strategy, crdt::CRDTVersion::V6));
      } else {
        MutationsById batch;
        for (auto id : ids) batch.emplace(DocumentId::from_trusted_str(id), zql_shared::InsertFields(borrowed_fields).into_mutators());
        written = other_db.run(exec_mutations(other, std::move(batch), strategy, crdt::CRDTVersion::V6));
      }
      Outcome out;
      if (!written) {
        out.error = written.error().message();
        return out;
      }
      out.written = Mutations::ids(*written);
      for (const auto& e : other.events) out.events.push_back(e.kind);
      other.commit();
      other.begin();
      for (auto id : ids) {
        auto doc = other.stored(DocumentId::from_trusted_str(id));
        out.stored.push_back(!doc ? "absent" : doc->is_tombstone().value_or(false) ? "tombstone" : json(*doc));
      }
      return out;
    };
    const Outcome by_fields = run(true), by_mutators = run(false);
    EXPECT_EQ(by_fields.error, by_mutators.error);
    EXPECT_EQ(by_fields.written, by_mutators.written);
    EXPECT_EQ(by_fields.stored, by_mutators.stored);
    EXPECT_EQ(by_fields.events, by_mutators.events);
    if (strategy != ConflictStrategy::Fail) {
      EXPECT_EQ(by_fields.stored[1], R"({"_id":"new","a":2,"b":1,"o":{"p":[1,"x"],"q":{}}})");
    }
  }
}

TEST_F(Mutations, AFailConflictFailsTheWholeInsert) {
  seed({"b"});
  MutationsById batch;
  batch.emplace(DocumentId::from_trusted_str("a"), set({{"a", 2}}));
  batch.emplace(DocumentId::from_trusted_str("b"), set({{"a", 2}}));
  auto written = db.run(exec_mutations(access, std::move(batch), ConflictStrategy::Fail, crdt::CRDTVersion::V6));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "Document CRDT error for document \"b\": ZQL evaluation failed with ZQL evaluation error: Identifier "
            "conflict on document \"b\": using FAIL conflict policy");
  // The batch was abandoned: no event left and the collection was not marked changed.
  EXPECT_TRUE(access.events.empty());
  EXPECT_EQ(access.changed_marks, 0);
}

// Each event's kind follows the state of the version the update replaced, whether that version
// comes as stored or decoded already: a tombstone written again is an insert.
TEST_F(Mutations, UpdateWritesEveryMatchedDocumentEvenUnchanged) {
  seed({"x", "y", "tomb"});
  std::vector<std::pair<Document, MapMutators>> matched;
  for (auto id : {"y", "x", "tomb"}) {
    matched.emplace_back(*access.stored(DocumentId::from_trusted_str(id)), set({{"a", 1}}));
  }
  ASSERT_TRUE(matched[1].first.crdt().inner().has_value());
  auto written = db.run(update_docs_with_mutations_batch(access, std::move(matched), crdt::CRDTVersion::V6));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(ids(*written), (std::vector<std::string>{"\"y\"", "\"x\"", "\"tomb\""}));
  using Kind = store::event::ModificationEvent::Kind;
  std::vector<Kind> kinds;
  for (const auto& e : access.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Update, Kind::Update, Kind::Insert}));
}

TEST_F(Mutations, DeleteTombstonesLiveDocumentsOnceAndClearsEveryMark) {
  seed({"x", "y", "tomb"});
  const auto requested = std::vector<DocumentId>{DocumentId::from_trusted_str("x"), DocumentId::from_trusted_str("x"),
                                                 DocumentId::from_trusted_str("tomb"), DocumentId::from_trusted_str("zz")};
  auto removed = db.run(remove_docs_batch(access, requested));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].to_string(), "\"x\"");
  EXPECT_EQ(access.cleared_marks, (std::vector<std::string>{"\"x\"", "\"tomb\"", "\"zz\""}));
  access.commit();
  // Rows in key order x, y, tomb: the removed one is a tombstone row that replicates, y is
  // untouched, the stored tombstone stays as it was.
  EXPECT_EQ(db.sql("SELECT tombstone FROM " + testing::table_name_of("cars") + " ORDER BY k"), "1\n0\n1");
}

// The single-document forms store through the write path: none when the policy writes nothing.
TEST_F(Mutations, SingleDocumentInsertAndUpdate) {
  seed({"x"});
  auto skipped = db.run(exec_mutation(access, DocumentId::from_trusted_str("x"), set({{"a", 5}}),
                                      ConflictStrategy::InsertIfAbsent, crdt::CRDTVersion::V6));
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  EXPECT_FALSE(skipped->has_value());
  EXPECT_TRUE(access.events.empty());
  auto inserted = db.run(exec_mutation(access, DocumentId::from_trusted_str("y"), set({{"a", 5}}),
                                       ConflictStrategy::Fail, crdt::CRDTVersion::V6));
  ASSERT_TRUE(inserted.has_value() && inserted->has_value());
  auto updated = db.run(update_doc_with_mutations(access, *access.stored(DocumentId::from_trusted_str("x")),
                                                  increment("n", 2), crdt::CRDTVersion::V6));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  access.commit();
  access.begin();
  EXPECT_EQ(stored_json("x"), R"({"_id":"x","a":1,"b":1,"n":7.0})");
  EXPECT_EQ(stored_json("y"), R"({"_id":"y","a":5})");
  EXPECT_EQ(access.events.size(), 2u);
}

TEST_F(Mutations, EmptyInputsTouchNothing) {
  EXPECT_TRUE(db.run(exec_mutations(access, {}, ConflictStrategy::Fail, crdt::CRDTVersion::V6))->empty());
  EXPECT_TRUE(db.run(update_docs_with_mutations_batch(access, {}, crdt::CRDTVersion::V6))->empty());
  EXPECT_TRUE(db.run(remove_docs_batch(access, {}))->empty());
  EXPECT_FALSE(access.table_exists());
  EXPECT_TRUE(access.cleared_marks.empty());
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::collection_mutations_test
