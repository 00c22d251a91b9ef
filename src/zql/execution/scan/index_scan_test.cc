/*
 * Runs an index scan operator against fakes and checks which ranges it asks the store for, which
 * rows it emits, and how failures, stops and resets end a run. Small helpers build span templates
 * and plan nodes, and others render the recorded ranges and emitted rows as text that case tables
 * can compare. make() joins the operator to the fixture's collection_ and calls_ and replaces
 * input_ and output_ with the new fakes. A test therefore fills the collection, calls make(),
 * queues input rows, runs the operator, and only then reads output_ and calls_.
 */
#include "zql/execution/scan/index_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/access/planned_span.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {
namespace {

using exchange::SendOutcome;
using access::PlannedSpan;
using types::Value;
using SE = zql_shared::ScalarExpr;
using PB = access::SpanBound;
using Template = std::vector<std::vector<PlannedSpan>>;

// Both the plan node and the fixture's profile lookup use this id, so the counters read by the
// tests are those of the operator under test.
constexpr std::uint64_t kScanId = 21;
// The descriptor built by index_on() and the entries registered in the collection must agree on
// this name, or the scan fails with "no index named by_n".
const std::string kIndex = "by_n";

SE lit(Value v) { return SE(SE::Literal{std::move(v)}); }
// The member `name` of the input row.
SE index_member(const std::string& name) {
  // Unlike a literal, this is evaluated against the input row. A null or absent member therefore
  // drops its whole alternative, whereas a literal null or MISSING is scanned for.
  return SE::MaterializeCrdt{"", {{name, std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
}
PB inc(SE e) { return PB::included(std::move(e)); }
PB exc(SE e) { return PB::excluded(std::move(e)); }
PB open() { return PB::unbounded(); }
PlannedSpan span(PB low, PB high) { return PlannedSpan{std::move(low), std::move(high)}; }

// keys[i] is the value for the i-th key path of the index. The list may be shorter than the paths,
// and the paths left over then add no member to a covering object.
access::IndexEntry entry(const std::string& id, std::vector<types::EvalValue<Value>> keys = {}) {
  return access::IndexEntry{Value(id), std::move(keys)};
}

// Each inner vector holds the components of one key path, so {{"a"}, {"b", "c"}} describes an
// index on two keys, a and b.c.
zql_shared::IndexDescriptor index_on(std::vector<std::vector<std::string>> paths) {
  zql_shared::IndexDescriptor index;
  index.index_name = kIndex;
  for (auto& p : paths) {
    zql_shared::IndexKey key;
    key.key = zql_shared::IndexPath::from_components(p);
    index.keys.push_back(std::move(key));
  }
  return index;
}

// The outer level of spans lists alternative ranges; the inner level lists one alternative's spans
// by key position. The defaults give a scan that does not cover, deduplicates by hash and has a
// single key, n.
std::shared_ptr<const plan::index_scan::IndexScanOperator> node(Template spans,
                                                                 access::DeduplicateScan dedup = access::DeduplicateScan::Hash,
                                                                 bool covering = false,
                                                                 std::vector<std::vector<std::string>> keys = {{"n"}}) {
  access::ScanDescriptor scan{std::nullopt, std::nullopt,
                            access::ScanOperation{access::IndexScanOperation(index_on(std::move(keys)), std::move(spans),
                                                                         covering, false, dedup)},
                            access::DiffScanCondition::Never};
  auto n = std::make_shared<plan::index_scan::IndexScanOperator>(
      plan::index_scan::IndexScanOperator{kScanId, nullptr, "default", "c", "c", std::move(scan), ""});
  return n;
}

// "[1, 3)", "(-inf, +inf)"; MISSING for a MISSING bound value.
std::string render(const zql_shared::Span& s) {
  // A bound without a value is MISSING, while a literal null does have a value and prints as null,
  // so the two stay distinct in the expected strings.
  const auto value = [](const zql_shared::SpanBound& b) {
    const auto* v = b.value.get();
    return v == nullptr ? std::string("MISSING") : types::to_json_string(v->value);
  };
  // The unbounded test comes first, so value() runs only for an end that has a bound. The kind
  // then picks the bracket: an included 1 and an excluded 3 print as [1, 3).
  std::string out = s.lower.is_unbounded() ? "(-inf" : (s.lower.kind == zql_shared::SpanBound::Kind::Included ? "[" : "(") + value(s.lower);
  out += ", ";
  out += s.upper.is_unbounded() ? "+inf)" : value(s.upper) + (s.upper.kind == zql_shared::SpanBound::Kind::Included ? "]" : ")");
  return out;
}
// The spans of one composite range are joined in key order, as in [1, 4] x ["a", "c"].
std::string render(const std::vector<zql_shared::Span>& spans) {
  std::string out;
  for (const auto& s : spans) out += (out.empty() ? "" : " x ") + render(s);
  return out;
}
// The "_id" of the scanned part, or "EOS".
std::vector<std::string> ids(const std::vector<value::Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // End-of-stream rows get an entry of their own, so expected lists also show where each pass
    // ended. They are tested first to keep them apart from "?", which marks a row without a "c"
    // part.
    if (r.is_eos()) {
      out.push_back("EOS");
      continue;
    }
    auto part = r.field_as_value("c");
    // The id is rendered as JSON, so a string id keeps its quotes and expected values are written
    // as R"("a")".
    out.push_back(part ? types::to_json_string(part->object_ref().at("_id")) : "?");
  }
  return out;
}

// Fixture whose collection and call record are shared between the test and the operator's store
// access, so a test can set up the store beforehand and inspect the requests afterwards.
class IndexScanTest : public execution::testing::OperatorFixture {
 protected:
  // An index registered with no entries can be scanned and yields nothing, which differs from an
  // index that is not registered at all.
  IndexScanTest() { collection_->index_entries[kIndex] = {}; }

  // The operator takes ownership of both fakes, so input_ and output_ are usable only while the
  // returned operator lives. collection_ and calls_ are taken as they are at this call, so a test
  // that replaces them must do so first.
  std::unique_ptr<IndexScanOperator> make(std::shared_ptr<const plan::index_scan::IndexScanOperator> n) {
    auto in = std::make_unique<execution::testing::FakeReceiver>();
    auto out = std::make_unique<execution::testing::FakeSender>();
    input_ = in.get();
    output_ = out.get();
    auto access = std::make_shared<access::testing::FakeCollectionAccess>(collection_, calls_);
    return std::make_unique<IndexScanOperator>(std::move(n), std::move(access), std::move(out), std::move(in));
  }

  // One pass over `input`, then the input ends.
  void one_pass(IndexScanOperator& op, value::Item input = execution::testing::row_from_json(R"({"k":1})")) {
    input_->push_row(std::move(input));
    // The input is ended before the run, so the operator finds the end after its single row and
    // the run can finish.
    input_->end();
    run(op);
  }

  // Lists the requested ranges in the order the store received them, one string per scan.
  std::vector<std::string> scans() const {
    std::vector<std::string> out;
    for (const auto& s : calls_->writes.index_scans) out.push_back(render(s));
    return out;
  }

  // Store streams end in tasks of their own; wait for them.
  bool scans_ended() {
    // At most 400 waits of 5 ms, about two seconds in all, so a stream that never ends makes the
    // test fail instead of hang.
    for (int i = 0; i < 400 && calls_->live_scans.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return calls_->live_scans.load() == 0;
  }

  // This overload hides the inherited one, so the base class has to be named to reach the version
  // that takes an id.
  request::OpProfileData& profile() { return OperatorFixture::profile(kScanId); }

  std::shared_ptr<access::testing::FakeCollection> collection_ = std::make_shared<access::testing::FakeCollection>();
  std::shared_ptr<access::testing::FakeCalls> calls_ = std::make_shared<access::testing::FakeCalls>();
};

// The index holds no entries here, so each case checks just the ranges requested. A case whose
// ranges are all dropped must still end its pass normally, with one EOS and no error.
TEST_F(IndexScanTest, SpanTemplatesBecomeTheRangesTheStoreIsAskedFor) {
  struct Case {
    std::string name;
    Template spans;
    std::vector<std::string> want;
  };
  // Merging works on whole alternatives in template order. With [1, 2], [5, 6], [2, 5], the third
  // joins the first to make [1, 5], and that result is not compared again with [5, 6], although
  // both now include 5. Closed ranges that share an end merge, but [1, 3) and [3, 5] do not. With
  // two keys, [2, 4] x ["b", "c"] overlaps [1, 3] x ["a", "b"] on both and widens it to [1, 4] x
  // ["a", "c"], while [2, 4] x ["c", "d"] stays apart.
  const Case cases[] = {
      {"closed", {{span(inc(lit(1)), inc(lit(3)))}}, {"[1, 3]"}},
      {"open on both sides", {{span(exc(lit(1)), exc(lit(3)))}}, {"(1, 3)"}},
      {"half open", {{span(inc(lit(1)), exc(lit(3)))}}, {"[1, 3)"}},
      {"no lower end", {{span(open(), inc(lit(3)))}}, {"(-inf, 3]"}},
      {"no upper end", {{span(exc(lit(1)), open())}}, {"(1, +inf)"}},
      {"unbounded", {{span(open(), open())}}, {"(-inf, +inf)"}},
      {"point", {{span(inc(lit(3)), inc(lit(3)))}}, {"[3, 3]"}},
      {"empty point is dropped", {{span(inc(lit(3)), exc(lit(3)))}}, {}},
      {"reversed is dropped", {{span(inc(lit(5)), inc(lit(1)))}}, {}},
      {"bound from the input row", {{span(inc(index_member("k")), open())}}, {"[1, +inf)"}},
      {"literal null is scanned", {{span(inc(lit(Value())), inc(lit(Value())))}}, {"[null, null]"}},
      {"literal MISSING is scanned", {{span(inc(SE(SE::Missing{})), open())}}, {"[MISSING, +inf)"}},
      {"evaluated null drops its alternative only",
       {{span(inc(index_member("absent_null")), open())}, {span(inc(lit(7)), open())}},
       {"[7, +inf)"}},
      {"evaluated MISSING drops its alternative", {{span(inc(index_member("nope")), open())}}, {}},
      {"overlapping ranges merge", {{span(inc(lit(1)), inc(lit(3)))}, {span(inc(lit(2)), inc(lit(5)))}}, {"[1, 5]"}},
      {"touching closed ranges merge", {{span(inc(lit(1)), inc(lit(3)))}, {span(inc(lit(3)), exc(lit(5)))}}, {"[1, 5)"}},
      {"touching half-open ranges stay apart",
       {{span(inc(lit(1)), exc(lit(3)))}, {span(inc(lit(3)), inc(lit(5)))}},
       {"[1, 3)", "[3, 5]"}},
      {"disjoint ranges keep template order",
       {{span(inc(lit(3)), inc(lit(4)))}, {span(inc(lit(1)), inc(lit(2)))}},
       {"[3, 4]", "[1, 2]"}},
      {"a later range joins the first it overlaps",
       {{span(inc(lit(1)), inc(lit(2)))}, {span(inc(lit(5)), inc(lit(6)))}, {span(inc(lit(2)), inc(lit(5)))}},
       {"[1, 5]", "[5, 6]"}},
      {"two keys merge only when both overlap",
       {{span(inc(lit(1)), inc(lit(3))), span(inc(lit("a")), inc(lit("b")))},
        {span(inc(lit(2)), inc(lit(4))), span(inc(lit("c")), inc(lit("d")))},
        {span(inc(lit(2)), inc(lit(4))), span(inc(lit("b")), inc(lit("c")))}},
       {R"([1, 4] x ["a", "c"])", R"([2, 4] x ["c", "d"])"}},
  };
  for (const auto& c : cases) {
    fresh_request();
    // calls_ is shared by the cases of this test, so ranges left from the previous case would
    // otherwise show up in scans().
    calls_->writes.index_scans.clear();
    auto op = make(node(c.spans));
    // The row supplies a value for k, an explicit null for absent_null and nothing for nope, which
    // covers the three results a bound read from the row can have.
    one_pass(*op, execution::testing::row_from_json(R"({"k":1,"absent_null":null})"));
    EXPECT_EQ(scans(), c.want) << c.name;
    EXPECT_EQ(ids(output_->rows), std::vector<std::string>{"EOS"}) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
  }
}

TEST_F(IndexScanTest, IdsMetInSeveralRangesAreEmittedOncePerPassUnlessDeduplicationIsOff) {
  // The fake answers every range with the same entries: each id is met once per range.
  collection_->index_entries[kIndex] = {entry("a"), entry("b"), entry("a")};
  // The ranges are disjoint so that they are not merged: the store is scanned twice per pass, and
  // the ids met are a, b, a, a, b, a.
  const Template two_ranges = {{span(inc(lit(1)), inc(lit(2)))}, {span(inc(lit(5)), inc(lit(6)))}};
  struct Case {
    access::DeduplicateScan mode;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {access::DeduplicateScan::Hash, {R"("a")", R"("b")", "EOS", R"("a")", R"("b")", "EOS"}},
      {access::DeduplicateScan::Id, {R"("a")", R"("b")", "EOS", R"("a")", R"("b")", "EOS"}},
      {access::DeduplicateScan::Off,
       {R"("a")", R"("b")", R"("a")", R"("a")", R"("b")", R"("a")", "EOS", R"("a")", R"("b")", R"("a")", R"("a")",
        R"("b")", R"("a")", "EOS"}},
  };
  for (const auto& c : cases) {
    fresh_request();
    auto op = make(node(two_ranges, c.mode));
    // Two input rows: each pass forgets the ids of the one before.
    input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
    input_->push_row(execution::testing::row_from_json(R"({"k":2})"));
    input_->end();
    run(*op);
    EXPECT_EQ(ids(output_->rows), c.want) << access::deduplicate_scan_name(c.mode);
    // Two of the expected entries are EOS, one per input row, and these are not counted as
    // documents: 6 - 2 = 4 with deduplication and 14 - 2 = 12 without.
    EXPECT_EQ(profile().documents_out.load(), c.want.size() - 2) << access::deduplicate_scan_name(c.mode);
    // A non-covering row holds the id alone, and keeps the input row's parts.
    EXPECT_EQ(output_->rows[0].field_as_value("c")->object_ref().size(), 1u);
    EXPECT_TRUE(output_->rows[0].find("k") != nullptr);
  }
}

// Calls index_entry_object() directly for the placement rules, then runs one covering scan to show
// that the operator builds the same kind of object.
TEST_F(IndexScanTest, CoveringObjectsPlaceEachKeyValueAtItsPath) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> paths;
    access::IndexEntry entry;
    std::string want;
  };
  // Keys are placed in order, and an earlier member is never replaced. With b = 2 already set, the
  // key b.c = 3 has no object to go into and is left out. A key on _id likewise does not override
  // the entry's own id. A null is kept as a member, but a MISSING or absent value adds none, not
  // even an empty parent object.
  const Case cases[] = {
      {"nested key", {{"a"}, {"b", "c"}}, entry("x", {Value(1), Value("y")}), R"({"_id":"x","a":1,"b":{"c":"y"}})"},
      {"absent key value", {{"a"}, {"b", "c"}}, entry("x", {Value(1)}), R"({"_id":"x","a":1})"},
      {"MISSING key value", {{"a"}, {"b", "c"}}, entry("x", {types::EvalValue<Value>::missing(), Value("y")}),
       R"({"_id":"x","b":{"c":"y"}})"},
      {"null key value", {{"a"}}, entry("x", {Value()}), R"({"_id":"x","a":null})"},
      {"member that is not an object", {{"b"}, {"b", "c"}}, entry("x", {Value(2), Value(3)}), R"({"_id":"x","b":2})"},
      {"key on the id", {{"_id"}}, entry("x", {Value("other")}), R"({"_id":"x"})"},
      {"two keys under one object", {{"b", "c"}, {"b", "d"}}, entry("x", {Value(1), Value(2)}),
       R"({"_id":"x","b":{"c":1,"d":2}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(types::to_json_string(Value(index_entry_object(c.entry, &c.paths))), c.want) << c.name;
  }
  const auto entry_x = entry("x", {Value(1)});
  // Without paths the key values have nowhere to go, so the object holds the id alone.
  EXPECT_EQ(types::to_json_string(Value(index_entry_object(entry_x, nullptr))), R"({"_id":"x"})");

  // Through the operator, with keys whose kind the key keeps.
  collection_->index_entries[kIndex] = {entry("x", {Value("y"), Value(2.5)})};
  // Neither "y" nor 2.5 is an integer, so the row can be built from the keys alone; the check
  // below that no document was fetched depends on these values.
  auto op = make(node({{span(open(), open()), span(open(), open())}}, access::DeduplicateScan::Off, true,
                      {{"a"}, {"b", "c"}}));
  one_pass(*op);
  ASSERT_EQ(output_->rows.size(), 2u);
  EXPECT_EQ(types::to_json_string(*output_->rows[0].field_as_value("c")), R"({"_id":"x","a":"y","b":{"c":2.5}})");
  EXPECT_TRUE(calls_->writes.get_by_id_calls.empty());
}

// An integer read back from a key may have been stored as a float (keys put all numbers on one
// scale), so a covering row whose keys hold one, at any depth, is the stored document, as the
// fetch of a scan that does not cover would make it; the batch's documents come in one store call.
TEST_F(IndexScanTest, CoveringRowsWhoseKeysHideANumbersKindCarryTheStoredDocument) {
  // Integers count as ambiguous, whatever their sign, and the search goes into arrays and objects.
  // A number with a fraction, a string, a boolean or a null does not count.
  EXPECT_TRUE(key_hides_number_kind(Value(40)));
  EXPECT_TRUE(key_hides_number_kind(Value(-1)));
  EXPECT_TRUE(key_hides_number_kind(*Value::from_json_str(R"([1.5, {"k": 3}])")));
  EXPECT_FALSE(key_hides_number_kind(Value(40.5)));
  EXPECT_FALSE(key_hides_number_kind(*Value::from_json_str(R"(["a", {"k": true}, null, 1.5])")));

  // The stored numbers are floats, 40.0 and 3.0, where the index entries hold 40 and 3. Document i
  // also has a member d that no key covers, so finding it in the output proves that the document
  // itself was used. There is no document for s, whose row must come from its keys.
  collection_->documents = {*Value::from_json_str(R"({"_id":"i","a":40.0,"b":{"c":"z"},"d":1})"),
                            *Value::from_json_str(R"({"_id":"n","a":[1.5,{"k":3.0}],"b":{"c":"w"}})")};
  collection_->index_entries[kIndex] = {
      entry("s", {Value("y"), Value(2.5)}),
      entry("i", {Value(40), Value("z")}),
      entry("n", {*Value::from_json_str(R"([1.5, {"k": 3}])"), Value("w")}),
      // Its document is gone: the row is dropped.
      entry("g", {Value(-1)}),
  };
  auto op = make(node({{span(open(), open()), span(open(), open())}}, access::DeduplicateScan::Off, true,
                      {{"a"}, {"b", "c"}}));
  one_pass(*op);
  // Fetched rows keep their place among the rows built from keys: s, i and n come out in entry
  // order, and g leaves no gap or error.
  EXPECT_EQ(ids(output_->rows), (std::vector<std::string>{R"("s")", R"("i")", R"("n")", "EOS"}));
  ASSERT_EQ(output_->rows.size(), 4u);
  EXPECT_EQ(types::to_json_string(*output_->rows[0].field_as_value("c")), R"({"_id":"s","a":"y","b":{"c":2.5}})");
  EXPECT_EQ(*output_->rows[1].field_as_value("c"), collection_->documents[0]);
  EXPECT_EQ(*output_->rows[2].field_as_value("c"), collection_->documents[1]);
  // The single inner list shows one store call for the batch, with the ids in entry order. s is
  // not in it, because its keys are enough.
  EXPECT_EQ(calls_->writes.get_by_id_calls,
            (std::vector<std::vector<Value>>{{Value("i"), Value("n"), Value("g")}}));
}

// Each case makes the run fail at a different stage. Whatever the stage, the consumer gets the
// rows sent before the failure, exactly one error and a closed output, but no EOS.
TEST_F(IndexScanTest, FailuresReachTheConsumerAsOneErrorAndEndTheRun) {
  const Template all = {{span(open(), open())}};
  struct Case {
    std::string name;
    std::function<void(access::testing::FakeCollection&)> setup;
    std::shared_ptr<const plan::index_scan::IndexScanOperator> node;
    std::vector<std::string> rows;
    // An empty string means that an error must arrive but its text is not checked.
    std::string error;
    // The number of scans the store was asked for: 0 when the failure comes before the request, 1
    // when the request itself or something after it fails.
    std::size_t scans;
  };
  // A copy of a valid node with only its operation swapped, so that the operation is the one thing
  // that can be rejected.
  auto not_an_index_scan = std::make_shared<plan::index_scan::IndexScanOperator>(*node(all));
  not_an_index_scan->scan.operation = access::ScanOperation::collection(lit(true), zql_shared::OnUnknownType::Register);
  const auto store_error = errors::Error(errors::Error::Store{"disk on fire"});
  const Case cases[] = {
      {"not an index scan", [](auto&) {}, not_an_index_scan, {}, "ZQL Internal execution error: invalid scan descriptor", 0},
      {"no indexer", [](auto& c) { c.indexable = false; }, node(all), {}, "ZQL Internal execution error: no indexer", 0},
      {"unknown index", [](auto& c) { c.index_entries.clear(); }, node(all), {}, "no index named by_n", 0},
      {"scan refused", [&](auto& c) { c.index_scan_error = store_error; }, node(all), {}, store_error.message(), 1},
      {"stream fails part-way",
       [&](auto& c) {
         c.index_entries[kIndex] = {entry("a"), entry("b"), entry("c")};
         // The stream fails after two entries, so a and b have already reached the consumer and c
         // never does.
         c.index_scan_error_after = std::make_pair(std::size_t{2}, store_error);
       },
       node(all), {R"("a")", R"("b")"}, store_error.message(), 1},
      {"bound fails to evaluate", [](auto&) {}, node({{span(inc(SE(SE::Not{index_member("k")})), open())}}), {}, "", 0},
      {"documents of a covering batch fail to read",
       [&](auto& c) {
         // Only b has an integer key and needs its document. The failed read still holds back a,
         // which is in the same batch, so no rows are expected.
         c.index_entries[kIndex] = {entry("a", {Value("x")}), entry("b", {Value(1)})};
         c.get_by_id_error = store_error;
       },
       node(all, access::DeduplicateScan::Hash, true), {}, store_error.message(), 1},
  };
  for (const auto& c : cases) {
    fresh_request();
    // The setups change the collection, so each case gets a new one. The fixture's constructor ran
    // only once, so the empty index has to be registered again.
    collection_ = std::make_shared<access::testing::FakeCollection>();
    collection_->index_entries[kIndex] = {};
    calls_ = std::make_shared<access::testing::FakeCalls>();
    c.setup(*collection_);
    auto op = make(c.node);
    // Two input rows: the second is never read.
    input_->push_row(execution::testing::row_from_json(R"({"k":"text"})"));
    input_->push_row(execution::testing::row_from_json(R"({"k":"text"})"));
    input_->end();
    run(*op);
    EXPECT_EQ(ids(output_->rows), c.rows) << c.name;
    ASSERT_EQ(output_->errors.size(), 1u) << c.name;
    if (!c.error.empty()) {
      EXPECT_NE(output_->errors[0].message().find(c.error), std::string::npos) << c.name << ": " << output_->errors[0].message();
    }
    EXPECT_TRUE(output_->closed) << c.name;
    // An upper bound rather than an exact count, so a case may fail before reading any input row.
    EXPECT_LE(input_->receives(), 1) << c.name;
    EXPECT_EQ(calls_->writes.index_scans.size(), c.scans) << c.name;
    // A failed run must not leave a store stream running behind it.
    EXPECT_TRUE(scans_ended()) << c.name;
  }
}

// When the consumer refuses the error, closing the output would look like a normal end, so the
// output stays open and the log line is the only trace.
TEST_F(IndexScanTest, AnErrorThatCannotBeDeliveredIsLoggedAndTheOutputIsNotClosed) {
  collection_->indexable = false;
  auto op = make(node({{span(open(), open())}}));
  output_->refuse_errors = true;
  one_pass(*op);
  EXPECT_FALSE(output_->closed);
  EXPECT_EQ(logged("Failed to send error: ZQL Internal execution error: no indexer"), 1u);
}

TEST_F(IndexScanTest, AConsumerThatStopsMidStreamStopsTheStoreScanAndTheInput) {
  for (int i = 0; i < 100; ++i) collection_->index_entries[kIndex].push_back(entry("id" + std::to_string(i)));
  // With 100 entries and a capacity of 4, the stream still has entries to give when the consumer
  // stops after its third row, so the test covers stopping a live scan.
  collection_->scan_capacity = 4;
  auto op = make(node({{span(open(), open())}}));
  output_->stop_after_rows = 3;
  input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
  run(*op);  // the input never ends: only the stop ends the run
  EXPECT_EQ(output_->rows.size(), 3u);
  // The stop has to travel upstream to the input as well. It is not a failure, so no error is
  // sent, and the output is not closed either.
  EXPECT_TRUE(input_->is_stopped());
  EXPECT_FALSE(output_->closed);
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_TRUE(scans_ended());
}

TEST_F(IndexScanTest, AResetAbandonsThePassWithoutEndOfStreamAndTheNextRowStartsAfresh) {
  collection_->index_entries[kIndex] = {entry("a"), entry("b"), entry("c")};
  auto op = make(node({{span(open(), open())}}));
  // The first send, a, is delivered and the second, b, is answered with Reset. That abandons the
  // first pass: b is not recorded, c is not sent and no EOS follows. The second input row then
  // gives the full a, b, c, EOS.
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
  input_->push_row(execution::testing::row_from_json(R"({"k":2})"));
  input_->end();
  run(*op);
  EXPECT_EQ(ids(output_->rows), (std::vector<std::string>{R"("a")", R"("a")", R"("b")", R"("c")", "EOS"}));
  // The reset is passed on to the input once, and the input row still waiting there is kept and
  // used for the next pass.
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_TRUE(scans_ended());
  EXPECT_TRUE(output_->closed);
}

// An EOS from the input goes straight through without a scan, so two input items lead to one store
// request.
TEST_F(IndexScanTest, InputEndOfStreamIsPassedOnAndCountedByNoOne) {
  collection_->index_entries[kIndex] = {entry("a")};
  auto op = make(node({{span(open(), open())}}));
  input_->push_row(value::Item::new_eos());
  input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
  input_->end();
  run(*op);
  EXPECT_EQ(ids(output_->rows), (std::vector<std::string>{"EOS", R"("a")", "EOS"}));
  EXPECT_EQ(calls_->writes.index_scans.size(), 1u);
  // The operator does not count its input rows, not even the real one; documents_out counts a but
  // neither EOS.
  EXPECT_EQ(profile().documents_in.load(), 0u);
  EXPECT_EQ(profile().documents_out.load(), 1u);
}

}  // namespace
}  // namespace zelto::zql::execution::scan
