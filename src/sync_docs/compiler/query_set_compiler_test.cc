// The query-set compiler: which collections and queries survive a consumer's permission, the
// sync scopes' exclusions and the remote's restrictions, with which scan mode, in which tier;
// and the documents the compiled queries then match, evaluated by the store.
#include "sync_docs/compiler/query_set_compiler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "logging/panic.h"
#include "store/document.h"
#include "store/query/expression.h"
#include "types/ids/document_id.h"
#include "sync_docs/subscription/query_test_support.h"

namespace zelto::sync_docs::compiler {
namespace {

namespace st = store::subscription::types;
using subscription::AppliedRestriction;
using subscription::LegacyBuilderQuery;
using subscription::Query;
using subscription::QueryScanStatus;
using subscription::SubscriptionEntry;
using subscription::SyncQuerySet;
using subscription::test_queries::older;
using subscription::test_queries::zql;

// Tests that do not care about priority get 600 and no restriction from the remote.
SubscriptionEntry entry(QueryScanStatus status, std::uint16_t priority = 600,
                        AppliedRestriction r = AppliedRestriction::Unrestricted) {
  return SubscriptionEntry{status, types::Priority{priority}, r};
}

// Read rules in the older language by collection; "*" reads everything.
auth::Permission reads(std::map<std::string, std::vector<std::string>> rules) {
  auth::Permission p;
  p.ql_version = types::QlKind::OldBuilderQuery;
  // The list given beside "*" is ignored. An empty map leaves the permission without rule texts,
  // which the compiler answers with no tiers at all.
  if (rules.contains("*")) {
    p.read.everything = true;
  } else {
    p.read.queries_by_collection = std::move(rules);
  }
  return p;
}

// The body's "_id" names the document; the stored value holds the other fields.
store::document::Document doc(std::string_view body) {
  // The results are dereferenced unchecked, so a body must be valid JSON, an object, and carry an
  // "_id" that converts to a document id.
  auto value = *types::Value::from_json_str(body);
  auto& fields = *value.if_object();
  auto id = *types::DocumentId::try_from_value(fields.at("_id"));
  // The id is read before its field is erased; after this a query can reach it just through the id
  // passed beside the document.
  fields.erase("_id");
  auto d = store::document::Document::new_with(id, crdt::ActorId::from_siteid64_epoch64(7, 1), value);
  if (!d) zelto::panic("a test document to be made");
  return std::move(*d);
}

// Per collection, the ids of the documents the compiled entry matches (its queries OR'ed) and
// each query's scan mode ("F" full, "I" incremental, "*" for the whole collection).
struct Matched {
  std::set<std::string> ids;
  std::string modes;
  friend bool operator==(const Matched&, const Matched&) = default;
};

// The three documents separate the filters used below: red matches a and c, year > 2000 matches a
// and b, and year < 2000 matches c. The id must stay a single character at the start of the body,
// because evaluate reads it by position.
const std::vector<std::string> kDocs = {
    R"({"_id":"a","color":"red","year":2010})",
    R"({"_id":"b","color":"blue","year":2010})",
    R"({"_id":"c","color":"red","year":1990})",
};

std::map<std::string, Matched> evaluate(const StoreQuerySet& set) {
  std::map<std::string, Matched> out;
  // The pointer is dereferenced unchecked, so this helper is for sets made of collections, not for
  // an everything set.
  for (const auto& [name, cq] : *set.collections()) {
    Matched m;
    if (const auto* whole = cq.whole()) {
      m.modes = whole->mode == st::ScanMode::Full ? "*F" : "*I";
    }
    for (const auto& [q, mode] : cq.predicates()) {
      // A whole-collection entry already has its mode from above. Its predicates still run below,
      // so its ids are filled in like those of other entries.
      if (!cq.whole()) m.modes += mode == st::ScanMode::Full ? "F" : "I";
      for (const auto& body : kDocs) {
        auto d = doc(body);
        auto r = store::query::doc_matches_with_id(d.id(), d.crdt(), q->expression(), true);
        EXPECT_TRUE(r.has_value()) << body;
        // In {"_id":"a" the id's letter is the character at index 8. Inserting into a set gives
        // the union of the queries, so a document matched twice counts once.
        if (r && *r) m.ids.insert(std::string(1, body[8]));
      }
    }
    out[*name] = m;
  }
  return out;
}

// The set holds two filtered queries on cars, a filterless one on boats and a suppressed one on
// planes.
SyncQuerySet fixture() {
  SyncQuerySet set;
  // Priorities 400 and 900 in one collection let the tests show that an entry's priority does not
  // choose its tier.
  set.queries["cars"].emplace(older("color == 'red'"), entry(QueryScanStatus::New(), 400));
  set.queries["cars"].emplace(zql("SELECT * FROM cars WHERE year > 2000"), entry(QueryScanStatus::ScannedSince(10), 900));
  set.queries["boats"].emplace(older("true"), entry(QueryScanStatus::ScannedSince(3)));
  // Would fail to compile, but the remote said it cannot serve it.
  set.queries["planes"].emplace(zql("INSERT INTO planes DOCUMENTS ({'_id': 1})"),
                                entry(QueryScanStatus::New(), 600, AppliedRestriction::Suppressed));
  return set;
}

// Each case runs the same fixture under another permission, exclusion list or set of pending
// scans, and compares both the matched ids and the mode letters.
TEST(QuerySetCompiler, PermissionsExclusionsAndRestrictionsDecideWhatIsScannedAndHow) {
  struct Case {
    const char* name;
    auth::Permission permission;
    std::vector<std::string> excluded;
    std::map<std::string, QueryScanStatus> pending;
    std::map<std::string, Matched> want;
  };
  // In the read-rule case the rule admits a by its id and c by its year. The red query keeps both,
  // while the year query matches a and b and loses b to the rule, which leaves a and c. The mode
  // letters stay "FI", since a rule does not change how a query is scanned.
  const std::vector<Case> cases = {
      {"reading everything keeps every query; a filterless query takes its whole collection",
       reads({{"*", {}}}),
       {},
       {},
       {{"cars", {{"a", "b", "c"}, "FI"}}, {"boats", {{"a", "b", "c"}, "*I"}}}},
      {"a read rule narrows the collection's queries; collections without one are left out",
       reads({{"cars", {"year < 2000 || _id == 'a'"}}}),
       {},
       {},
       {{"cars", {{"a", "c"}, "FI"}}}},
      {"an excluded collection is left out before anything is compiled",
       reads({{"*", {}}}),
       {"cars"},
       {},
       {{"boats", {{"a", "b", "c"}, "*I"}}}},
      {"a New pending id-subscription scan makes every query of its collection a full scan",
       reads({{"*", {}}}),
       {},
       {{"cars", QueryScanStatus::New()}, {"boats", QueryScanStatus::ScannedSince(1)}},
       {{"cars", {{"a", "b", "c"}, "FF"}}, {"boats", {{"a", "b", "c"}, "*I"}}}},
      {"a consumer that reads nothing gets nothing, and no error", reads({}), {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because pending scans are written into it. It must also live until
    // compilation ends, as the compiler borrows from it.
    auto set = fixture();
    // The New status on cars turns "FI" into "FF", while ScannedSince on boats leaves its query
    // incremental.
    for (const auto& [coll, status] : c.pending) set.pending_id_sub_scans[coll] = status;
    auto tiers = QuerySetCompiler(set, c.excluded).set_consumer_permission(c.permission).compile_partitioned();
    ASSERT_TRUE(tiers.has_value()) << tiers.error().display();
    // No tier may exist at all here; a tier holding an empty set would fail the check.
    if (c.want.empty()) {
      EXPECT_TRUE(tiers->empty());
      continue;
    }
    // Queries of every priority are in the Normal tier.
    ASSERT_EQ(tiers->tiers.size(), 1u);
    ASSERT_TRUE(tiers->tiers.contains(kNormalTier));
    // Comparing whole maps also catches collections that should be absent: planes appears in no
    // expected result.
    EXPECT_EQ(evaluate(tiers->tiers.at(kNormalTier)), c.want);
  }
}

TEST(QuerySetCompiler, AnEverythingQueryIsOneNormalTierWhateverElseTheSetHolds) {
  // New asks for a full scan, and ScannedSince(5) for an incremental one.
  for (auto [status, mode] : {std::pair{QueryScanStatus::New(), st::ScanMode::Full},
                              std::pair{QueryScanStatus::ScannedSince(5), st::ScanMode::Incremental}}) {
    auto set = fixture();
    set.everything = status;
    auto tiers = QuerySetCompiler(set, {"cars"}).set_consumer_permission(reads({{"boats", {"true"}}})).compile_partitioned();
    ASSERT_TRUE(tiers.has_value());
    ASSERT_EQ(tiers->tiers.size(), 1u);
    const auto* everything = tiers->tiers.at(kNormalTier).everything();
    ASSERT_NE(everything, nullptr);
    EXPECT_EQ(everything->mode, mode);
  }
}

// Failures are checked by kind and by what they carry: the query for a QueryError, the collection
// for a rule.
TEST(QuerySetCompiler, AFailingQueryOrRuleEndsTheCompilationWithItsReason) {
  struct Case {
    const char* name;
    Query query;
    auth::Permission permission;
    std::string display;
  };
  // The eviction runs under a read rule and so takes the compile_with_permissions path; the other
  // cases read everything and go through compile.
  const std::vector<Case> cases = {
      // The statement resolver refuses joins of subscription statements itself.
      {"a join", zql("SELECT * FROM cars c JOIN boats b ON c._id = b._id"), reads({{"*", {}}}),
       "Joining is not supported"},
      {"an insert", zql("INSERT INTO cars DOCUMENTS ({'_id': 1})"), reads({{"*", {}}}),
       "query contained INSERT statement, which is not allowed in subscription queries"},
      {"an eviction", zql("EVICT FROM cars WHERE true"), reads({{"cars", {"true"}}}),
       "query contained EVICT statement, which is not allowed in subscription queries"},
      {"an older query that does not parse", older("color == "), reads({{"*", {}}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncQuerySet set;
    set.queries["cars"].emplace(c.query, entry(QueryScanStatus::New()));
    auto tiers = QuerySetCompiler(set, {}).set_consumer_permission(c.permission).compile_partitioned();
    ASSERT_FALSE(tiers.has_value());
    const auto* failed = tiers.error().get_if<QueryError>();
    ASSERT_NE(failed, nullptr);
    // The error carries the query itself, so a caller can tell which one of the set failed.
    EXPECT_EQ(failed->query, c.query);
    if (!c.display.empty()) {
      // For the join this also tells the resolver's message from that of JoinsNotSupported, which
      // is worded differently.
      EXPECT_EQ(failed->error.display(), c.display);
    } else {
      // Where a case gives no text, the kind of the error is checked instead.
      EXPECT_NE(failed->error.get_if<QueryCompileError::OlderLanguage>(), nullptr) << failed->error.display();
    }
  }
  // A read rule that does not compile names its collection.
  SyncQuerySet set;
  // This query compiles by itself, so the failure can come just from the rule.
  set.queries["cars"].emplace(older("true"), entry(QueryScanStatus::New()));
  auto tiers = QuerySetCompiler(set, {}).set_consumer_permission(reads({{"cars", {"color =="}}})).compile_partitioned();
  ASSERT_FALSE(tiers.has_value());
  const auto* rule = tiers.error().get_if<PermissionCompileError>();
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->collection, "cars");
}

// The result has two layers: the outer one says whether compilation succeeded, the inner one
// whether there is a filter or the whole collection is meant.
TEST(QuerySetCompiler, SingleQueriesCompileToTheDocumentsTheyName) {
  struct Case {
    Query query;
    std::optional<std::set<std::string>> ids;  // none: the whole collection
  };
  // The red and recent filter leaves a, since b is blue and c is from 1990. The wrapped statement
  // must select b exactly as the bare statement would.
  const std::vector<Case> cases = {
      {older("true"), std::nullopt},
      {zql("SELECT * FROM cars"), std::nullopt},
      {older("zql('SELECT * FROM cars WHERE color = \\'blue\\'')"), std::set<std::string>{"b"}},
      {zql("SELECT * FROM cars WHERE color = 'red' AND year > 2000"), std::set<std::string>{"a"}},
      {older("year < 2000"), std::set<std::string>{"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.debug());
    auto compiled = compile(c.query);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
    if (!c.ids) {
      EXPECT_FALSE(compiled->has_value());
      continue;
    }
    ASSERT_TRUE(compiled->has_value());
    StoreQuerySet set = StoreQuerySet::new_nothing();
    // The mode is arbitrary here, as the ids do not depend on it.
    set.add_query(std::make_shared<const std::string>("cars"), *compiled, st::ScanMode::Full);
    EXPECT_EQ(evaluate(set)["cars"].ids, *c.ids);
  }
}

TEST(PartitionedStoreQuerySet, FlatteningKeepsEveryTiersPredicatesOrOneEverythingSet) {
  auto name = std::make_shared<const std::string>("cars");
  // One dereference takes the value out of the expected and leaves the optional query that
  // add_query accepts.
  auto red = *compile(older("color == 'red'"));
  auto blue = *compile(older("color == 'blue'"));
  {
    PartitionedStoreQuerySet p;
    p.tier(400).add_query(name, red, st::ScanMode::Incremental);
    p.tier(800).add_query(name, blue, st::ScanMode::Full);
    p.tier(800).add_query(std::make_shared<const std::string>("boats"), std::nullopt, st::ScanMode::Incremental);
    auto flat = std::move(p).flatten_legacy();
    auto matched = evaluate(flat);
    // Tier 400 comes before tier 800, so red's incremental mode precedes blue's full one. Red
    // brings a and c, blue brings b.
    EXPECT_EQ(matched["cars"], (Matched{{"a", "b", "c"}, "IF"}));
    // The whole-collection query comes back as a predicate that matches every test document, hence
    // "I" without the "*".
    EXPECT_EQ(matched["boats"], (Matched{{"a", "b", "c"}, "I"}));
  }
  struct Case {
    std::vector<std::pair<bool, st::ScanMode>> tiers;  // (everything, mode)
    st::ScanMode want;
  };
  // The third case is the telling one: the everything tier at 400 is incremental, but the
  // predicate tier at 600 needs a full scan, so the result is full.
  for (const auto& c : std::vector<Case>{
           {{{true, st::ScanMode::Incremental}}, st::ScanMode::Incremental},
           {{{true, st::ScanMode::Incremental}, {false, st::ScanMode::Incremental}}, st::ScanMode::Incremental},
           {{{true, st::ScanMode::Incremental}, {false, st::ScanMode::Full}}, st::ScanMode::Full},
           {{{true, st::ScanMode::Full}}, st::ScanMode::Full},
       }) {
    PartitionedStoreQuerySet p;
    PriorityTier tier = 400;
    for (auto [everything, mode] : c.tiers) {
      if (everything) {
        p.tiers.emplace(tier, StoreQuerySet::new_everything_with_scan_mode(mode));
      } else {
        p.tier(tier).add_query(name, red, mode);
      }
      // Each entry of a case gets its own tier, starting at 400 and then 600.
      tier += 200;
    }
    auto flat = std::move(p).flatten_legacy();
    ASSERT_NE(flat.everything(), nullptr);
    EXPECT_EQ(flat.everything()->mode, c.want);
  }
}

}  // namespace
}  // namespace zelto::sync_docs::compiler
