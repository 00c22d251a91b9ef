/*
 * Checks how span trees become index access paths by running a small planner stub on hand-made
 * indexes and inspecting the operator tree that comes back. Each case sets up a stub with its own
 * indexes and directives, builds a tree of leaves, ORs and ANDs, and runs it to completion on a
 * runtime. Helpers then unwrap the operators to compare index names, key ranges, ids and directive
 * text. The stub's build info outlives the run, so many cases also read the scan budget left in
 * it. Range merging and folding are tested directly, without the stub.
 */
#include "zql/planner/index/index_scans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "runtime/test_util.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/planner/index/testing.h"

namespace zelto::zql::planner::rule_based {
namespace {

using namespace testing;
using plan::PlanKind;
using plan::PlanOperator;

// A planner that knows one collection, "local:coll" under the alias "c".
class Builder final : public IndexScanBuilder {
 public:
  // Shared with the builder by reference through index_info(), so a test can set order_keys before
  // a run and read max_scans after it.
  IndexBuildInfo info;
  directives::Directives dirs;
  std::uint64_t next_id = 0;
  // Makes get_collection return an error, to test a planner that has indexes but cannot get the
  // collection's descriptor.
  bool lookup_fails = false;

  // The text in json must parse to a JSON object, since its fields become the directives. The
  // index list is assigned straight into info after the reset, so a test decides exactly which
  // indexes exist and in what order.
  explicit Builder(std::vector<IndexDescriptor> indexes = {}, std::string_view json = "{}") {
    auto v = Value::from_json_str(json);
    dirs = *v->if_object();
    resolver::Collection coll;
    coll.datasource = "local";
    coll.name = "coll";
    coll.alias = "c";
    EXPECT_FALSE(info.reset(coll, dirs));
    info.indexes = std::move(indexes);
  }

  IndexBuildInfo& index_info() override { return info; }
  const directives::Directives& directives() const override { return dirs; }
  // Ids count up from 0, so next_id is also the number of ids handed out and next_id - 1 is the
  // latest one. Tests on ids rely on this to tell in what order the operators were built.
  std::uint64_t next_op_id() override { return next_id++; }
  runtime::Task<std::expected<plan::DescriptorPtr, zql_shared::EvalError>> get_collection(
      const resolver::Collection& collection) override {
    if (lookup_fails) co_return std::unexpected(zql_shared::EvalError::missing_datasource(collection.datasource));
    co_return std::make_shared<const TestDescriptor>();
  }

  // Blocks until the path is built, so the test bodies need no coroutine. Calling it again on the
  // same Builder continues with the budget and ids the previous run left.
  std::optional<IndexChoice> run(const SpanSet& spans) {
    auto rt = runtime::testing::make_runtime(1);
    return rt.block_on(ibuild_for(spans));
  }
};

SpanSet leaf(SpanMap m) { return SpanSet{std::move(m)}; }
SpanSet any_of(std::vector<SpanSet> members) { return SpanSet{SpanSet::Or{std::move(members)}}; }
SpanSet all_of(std::vector<SpanSet> members) { return SpanSet{SpanSet::And{std::move(members)}}; }
// A leaf with a single constrained path, the smallest tree that can select an index.
SpanSet on(std::string name, PlannedSpan s) { return leaf(SpanMap{{path(std::move(name)), std::move(s)}}); }

const plan::index_scan::IndexScanOperator& as_scan(const PlanOperator& op) {
  const auto* scan = op.get_if<plan::index_scan::IndexScanOperator>();
  EXPECT_NE(scan, nullptr) << plan::plan_kind_name(op.kind());
  return *scan;
}
// Returns a reference into op, so the operator must outlive its use.
const access::IndexScanOperation& operation(const PlanOperator& op) { return *as_scan(op).scan.operation.if_index_scan(); }
// The operator must be a union or an intersection: whatever is not a union is read as an
// intersection.
const std::vector<PlanOperator>& children(const PlanOperator& op) {
  if (const auto* u = op.get_if<plan::union_scan::UnionScanOperator>()) return u->children;
  return op.get_if<plan::intersect_scan::IntersectScanOperator>()->children;
}

TEST(MakeIscanDesc, PadsEveryRangeToTheKeyCount) {
  // The index has three keys. The first range gives one span and needs two unbounded ones added;
  // the second already has three and must come through unchanged.
  const access::ScanDescriptor d = make_iscan_desc(index("ix", {key("a"), key("b"), key("c")}),
                                                 {{point(1)}, {point(2), point(3), point(4)}}, false,
                                                 access::DeduplicateScan::Id);
  const access::IndexScanOperation* op = d.operation.if_index_scan();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->spans, (std::vector<KeyRange>{{point(1), all(), all()}, {point(2), point(3), point(4)}}));
  EXPECT_EQ(op->index.index_name, "ix");
  EXPECT_FALSE(op->covering);
  EXPECT_FALSE(op->with_ids);
  EXPECT_EQ(op->deduplicate, access::DeduplicateScan::Id);
  EXPECT_FALSE(d.limit);
  EXPECT_FALSE(d.offset);
  EXPECT_EQ(d.diff_scan_condition, access::DiffScanCondition::Never);
}

TEST(MergeRanges, HullOfRangesThatOverlapOnEveryKey) {
  // Both ranges are open below, so the hull takes the higher upper end, 20.
  EXPECT_EQ(merge_ranges({sp(unb(), exc(10))}, {sp(unb(), exc(20))}), (KeyRange{sp(unb(), exc(20))}));
  // The first key is equal and the second overlaps from 3 to 5, so the hull runs from the lower
  // start, 1, to the higher end, 9.
  EXPECT_EQ(merge_ranges({point(1), sp(inc(1), inc(5))}, {point(1), sp(inc(3), inc(9))}),
            (KeyRange{point(1), sp(inc(1), inc(9))}));
  EXPECT_EQ(merge_ranges({point(1)}, {point(2)}), std::nullopt) << "disjoint";
  // Overlap on the first key is not enough: one disjoint key means the two ranges share no entry.
  EXPECT_EQ(merge_ranges({point(1), point(1)}, {point(1), point(2)}), std::nullopt) << "disjoint on the second key";
  // Lengths must match even where padding the shorter range would make the two equal.
  EXPECT_EQ(merge_ranges({point(1)}, {point(1), all()}), std::nullopt) << "different lengths";

  // A range absorbs every range it overlaps, growing as it goes; the others keep their places
  // in reverse order.
  std::vector<KeyRange> gathered = {{sp(inc(0), inc(2))}, {point(7)}, {sp(inc(4), inc(5))}};
  // The new range 1..4 takes in 0..2 and becomes 0..4, passes over 7, then meets 4..5 at 4 and
  // becomes 0..5. The untouched 7 stays and the grown range goes last.
  fold_range(gathered, {sp(inc(1), inc(4))});
  EXPECT_EQ(gathered, (std::vector<KeyRange>{{point(7)}, {sp(inc(0), inc(5))}}));
  // A merge that would read the whole index is not made.
  gathered = {{sp(unb(), exc(10))}};
  // The two overlap from 5 to 10, but their hull would be unbounded at both ends, so both are
  // kept.
  fold_range(gathered, {sp(inc(5), unb())});
  EXPECT_EQ(gathered, (std::vector<KeyRange>{{sp(unb(), exc(10))}, {sp(inc(5), unb())}}));
}

// The folder gives fold_range's answer, order included, for any mix of point ranges (equal
// ones among them), other ranges and ranges of other lengths.
TEST(IndexScans, RangeFolderAgreesWithFoldRange) {
  // A fixed seed draws the same ranges on every run, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  const auto draw = [&]() -> KeyRange {
    // Only twelve values exist, so that equal and overlapping ranges turn up often within a round.
    const auto v = [&] { return Value(static_cast<std::uint64_t>(rng() % 12)); };
    switch (rng() % 6) {
      // The two bounds are drawn independently, so the lower may exceed the upper and the folder
      // must still agree on such a range.
      case 0: return {sp(inc(v()), inc(v()))};
      case 1: return {sp(unb(), exc(v()))};
      // Two spans long, so it can merge only with other two-key ranges.
      case 2: return {point(v()), point(v())};
      case 3: return {point(Value(static_cast<double>(rng() % 12)))};  // equal to the U64 points by value
      default: return {point(v())};
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<KeyRange> initial;
    // Starts from zero to two ranges that were not folded with each other, so the folder must also
    // accept a list that already holds overlaps or duplicates.
    for (std::uint64_t i = 0, n = rng() % 3; i < n; ++i) initial.push_back(draw());
    std::vector<KeyRange> expected = initial;
    RangeFolder folder(initial);
    for (std::uint64_t i = 0, n = rng() % 25; i < n; ++i) {
      KeyRange r = draw();
      // Passes a copy of r, and must come before the next line moves r away.
      fold_range(expected, r);
      folder.add(std::move(r));
    }
    // take() consumes the folder, hence the move; it is called once, after the last add.
    ASSERT_EQ(std::move(folder).take(), expected) << "round " << round;
  }
}

// Distinct values of an IN list fold in n log n: 20,000 of them take well under a second where
// comparing each with every earlier one would take minutes under the sanitizers.
TEST(IndexScans, RangeFolderFoldsALongInListQuickly) {
  constexpr std::uint64_t n = 20000;
  const auto start = std::chrono::steady_clock::now();
  RangeFolder folder({});
  for (std::uint64_t i = 0; i < n; ++i) folder.add({point(Value(i))});
  const auto ranges = std::move(folder).take();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(ranges.size(), n);
  // fold_range's order: each new range reverses the others, then goes last.
  EXPECT_EQ(ranges.back(), (KeyRange{point(Value(n - 1))}));
  // Adding 0, 1, 2 gives 0, then 0 1, then 1 0 2: the value added just before the last one ends up
  // in front.
  EXPECT_EQ(ranges.front(), (KeyRange{point(Value(n - 2))}));
  // The limit is far above the expected time, so a slow machine passes while quadratic folding
  // should not.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(IndexScanChoice, PicksTheCheapestIndexOrIntersectsDisjointOnes) {
  {
    Builder b({index("ix", {key("x")}), index("iy", {key("y")})});
    // The indexes share no key, so each narrows the rows by a different condition and intersecting
    // them pays. The point on x is cheaper than the open range on y.
    const auto choice = b.run(leaf({{path("x"), point(1)}, {path("y"), sp(exc(1), unb())}}));
    ASSERT_TRUE(choice);
    ASSERT_EQ(choice->op.kind(), PlanKind::IntersectScan);
    const auto& inter = *choice->op.get_if<plan::intersect_scan::IntersectScanOperator>();
    ASSERT_EQ(inter.children.size(), 2u);
    EXPECT_EQ(operation(inter.children[0]).index.index_name, "ix") << "cheapest first";
    EXPECT_EQ(operation(inter.children[1]).index.index_name, "iy");
    EXPECT_EQ(inter.alias, "c");
    EXPECT_TRUE(inter.early_out);
    EXPECT_FALSE(choice->order_satisfied);
    EXPECT_EQ(b.info.max_scans, 32u) << "an intersection of one leaf spends no budget";
    // Ids 0 and 1 went out before the intersect node was made, so its inputs are built first.
    EXPECT_EQ(inter.id, 2u);
  }
  {
    // Overlapping keys: only the cheaper one.
    Builder b({index("ixy", {key("x"), key("y")}), index("iy", {key("y")})});
    const auto choice = b.run(leaf({{path("x"), point(1)}, {path("y"), point(2)}}));
    ASSERT_TRUE(choice);
    const auto& scan = as_scan(choice->op);
    EXPECT_EQ(operation(choice->op).index.index_name, "ixy");
    // One range constrains both keys, so a scan of iy would add nothing.
    EXPECT_EQ(operation(choice->op).spans, (std::vector<KeyRange>{{point(1), point(2)}}));
    EXPECT_EQ(scan.datasource, "local");
    EXPECT_EQ(scan.collection, "coll");
    EXPECT_EQ(scan.alias, "c");
    EXPECT_EQ(scan.directives, "");
    EXPECT_EQ(b.info.max_scans, 31u);
  }
  // Either directive alone holds the choice to one scan, although two disjoint indexes qualify.
  for (const char* json : {R"({"#max_scans": 1})", R"({"#intersects": 1})"}) {
    Builder b({index("ix", {key("x")}), index("iy", {key("y")})}, json);
    const auto choice = b.run(leaf({{path("x"), point(1)}, {path("y"), point(2)}}));
    ASSERT_TRUE(choice) << json;
    EXPECT_EQ(choice->op.kind(), PlanKind::IndexScan) << json;
    // Cuts the directive's name out of the JSON: in the first text the name starts at 2 and its
    // closing quote is at 12, so ten characters, "#max_scans", are taken.
    EXPECT_EQ(as_scan(choice->op).directives, std::string(json).substr(2, std::string(json).find('"', 2) - 2));
  }
  {
    // With no budget even a perfectly matching index gives no path.
    Builder b({index("ix", {key("x")})}, R"({"#max_scans": 0})");
    EXPECT_FALSE(b.run(on("x", point(1))));
  }
  {
    Builder b({index("ix", {key("x")})});
    EXPECT_FALSE(b.run(on("z", point(1)))) << "no index on the leaf's paths";
    b.lookup_fails = true;
    // The index fits, but the failed lookup surfaces as no access path, not as an error.
    EXPECT_FALSE(b.run(on("x", point(1))));
  }
}

TEST(IndexScanChoice, PreferredIndexesKeepTheirOrder) {
  const std::vector<IndexDescriptor> indexes = {index("ix", {key("x")}), index("iy", {key("y")})};
  const SpanSet l = leaf({{path("x"), sp(exc(1), unb())}, {path("y"), point(2)}});
  {
    // The name that matches no index is passed over without disturbing the order of the rest.
    Builder b(indexes, R"({"#index": ["nope", "ix", "iy"]})");
    const auto choice = b.run(l);
    ASSERT_TRUE(choice);
    const auto& kids = children(choice->op);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(operation(kids[0]).index.index_name, "ix") << "named first, though dearer";
    EXPECT_EQ(operation(kids[1]).index.index_name, "iy");
    EXPECT_EQ(as_scan(kids[0]).directives, "#index,#index");
  }
  {
    Builder b(indexes, R"({"#index": ["ix", "iy"], "#intersects": 0})");
    const auto choice = b.run(l);
    ASSERT_TRUE(choice);
    // Without intersections the first named index wins, even though the point on y makes iy
    // cheaper.
    EXPECT_EQ(operation(choice->op).index.index_name, "ix");
    EXPECT_EQ(as_scan(choice->op).directives, "#intersects,#index");
  }
  {
    // A named index that helps nothing: every index is considered.
    Builder b({index("ix", {key("x")}), index("iz", {key("z")})}, R"({"#index": ["iz"]})");
    const auto choice = b.run(on("x", point(1)));
    ASSERT_TRUE(choice);
    EXPECT_EQ(operation(choice->op).index.index_name, "ix");
    // The preference was not followed, so it is not recorded on the scan.
    EXPECT_EQ(as_scan(choice->op).directives, "");
  }
}

TEST(IndexScanChoice, OrderByAloneCanPickAnIndex) {
  Builder b({index("ix", {key("x")}), index("iy", {key("y")})});
  b.info.order_keys = {key("y")};
  // The leaf has no spans, so only the pursued order can speak for an index; the scan then reads
  // all of it.
  const auto choice = b.run(leaf({}));
  ASSERT_TRUE(choice);
  EXPECT_EQ(operation(choice->op).index.index_name, "iy");
  EXPECT_EQ(operation(choice->op).spans, (std::vector<KeyRange>{{all()}}));
  EXPECT_TRUE(choice->order_satisfied);
}

TEST(IndexUnion, RangesOnOneIndexMergeIntoOneScan) {
  const std::vector<IndexDescriptor> ix = {index("ix", {key("x")})};
  {
    Builder b(ix);
    // The ranges leave a gap from 5 to 10, so they stay separate, but one scan reads both.
    const auto choice = b.run(any_of({on("x", sp(unb(), exc(5))), on("x", sp(exc(10), unb()))}));
    ASSERT_TRUE(choice);
    ASSERT_EQ(choice->op.kind(), PlanKind::IndexScan);
    EXPECT_EQ(operation(choice->op).spans, (std::vector<KeyRange>{{sp(unb(), exc(5))}, {sp(exc(10), unb())}}));
    EXPECT_EQ(b.info.max_scans, 30u) << "the first branch's unit and one for the rebuilt scan";
    EXPECT_FALSE(choice->order_satisfied);
  }
  {
    Builder b(ix);
    // The first range lies within the second, so a single range remains.
    const auto choice = b.run(any_of({on("x", sp(unb(), exc(10))), on("x", sp(unb(), exc(20)))}));
    ASSERT_TRUE(choice);
    EXPECT_EQ(operation(choice->op).spans, (std::vector<KeyRange>{{sp(unb(), exc(20))}}));
  }
  {
    Builder b(ix);
    const auto choice = b.run(any_of({on("x", sp(unb(), exc(10))), on("x", sp(inc(5), unb()))}));
    ASSERT_TRUE(choice);
    EXPECT_EQ(operation(choice->op).spans, (std::vector<KeyRange>{{sp(unb(), exc(10))}, {sp(inc(5), unb())}}))
        << "a merge reading the whole index is not made";
  }
}

TEST(IndexUnion, SerialRangesAreCutIntoScansOfTheLimit) {
  std::vector<SpanSet> points;
  for (int i = 1; i <= 12; ++i) points.push_back(on("x", point(i)));
  {
    Builder b({index("ix", {key("x")})});
    const auto choice = b.run(any_of(points));
    ASSERT_TRUE(choice);
    ASSERT_EQ(choice->op.kind(), PlanKind::UnionScan);
    EXPECT_FALSE(choice->op.get_if<plan::union_scan::UnionScanOperator>()->all);
    const auto& kids = children(choice->op);
    ASSERT_EQ(kids.size(), 2u);
    // Twelve ranges exceed the default limit of ten per scan, leaving two for a second scan.
    EXPECT_EQ(operation(kids[0]).spans.size(), 10u);
    EXPECT_EQ(operation(kids[1]).spans.size(), 2u);
    // Which points land in which scan is left open. Ten and two spans with twelve distinct texts
    // prove that none was lost or read twice.
    std::set<std::string> seen;
    for (const auto& k : kids) {
      for (const KeyRange& r : operation(k).spans) seen.insert(spans_debug_text(r));
    }
    EXPECT_EQ(seen.size(), 12u);
    // Twelve branches pay one unit each, the eleven that join the first get theirs back, and the
    // two rebuilt scans pay again: 32 - 12 + 11 - 2 = 29.
    EXPECT_EQ(b.info.max_scans, 32u - 12 + 11 - 2);
  }
  {
    // A limit of 0 turns merging off: each branch keeps its own scan, in member order, and its own
    // unit, so 32 - 3 = 29.
    Builder b({index("ix", {key("x")})}, R"({"#max_serial_ranges": 0})");
    const auto choice = b.run(any_of({points[0], points[1], points[2]}));
    ASSERT_TRUE(choice);
    const auto& kids = children(choice->op);
    ASSERT_EQ(kids.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(operation(kids[i]).spans, (std::vector<KeyRange>{{point(static_cast<int>(i) + 1)}}));
    EXPECT_EQ(b.info.max_scans, 29u);
  }
  {
    // The budget runs out while merged scans are rebuilt.
    Builder b({index("ix", {key("x")})}, R"({"#max_scans": 2, "#max_serial_ranges": 1})");
    // Merging the branches leaves one unit, while one range per scan calls for twelve scans. The
    // result is nothing rather than a partial union, which would lose rows.
    EXPECT_FALSE(b.run(any_of(points)));
  }
}

TEST(IndexUnion, BranchesOnDifferentIndexesOrWithoutOne) {
  const std::vector<IndexDescriptor> indexes = {index("ix", {key("x")}), index("iy", {key("y")})};
  {
    Builder b(indexes);
    b.info.order_keys = {key("x")};
    // The branch on y comes first here, so finding ix first below shows that member order does not
    // decide.
    const auto choice = b.run(any_of({on("y", point(1)), on("x", point(2))}));
    ASSERT_TRUE(choice);
    ASSERT_EQ(choice->op.kind(), PlanKind::UnionScan);
    const auto& kids = children(choice->op);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(operation(kids[0]).index.index_name, "ix") << "rebuilt scans in merge-key order";
    EXPECT_EQ(operation(kids[1]).index.index_name, "iy");
    EXPECT_FALSE(choice->order_satisfied);
    // The union cannot deliver the pursued order, and the run clears it from the shared state.
    EXPECT_TRUE(b.info.order_keys.empty());
  }
  {
    Builder b(indexes);
    // Reading only the x branch would miss rows that match just the condition on z, so the whole
    // OR has no path.
    EXPECT_FALSE(b.run(any_of({on("x", point(1)), on("z", point(2))})));
  }
}

TEST(IndexIntersect, MembersWithoutAccessPathAreSkipped) {
  const std::vector<IndexDescriptor> indexes = {index("ix", {key("x")}), index("iy", {key("y")})};
  {
    Builder b(indexes);
    // Dropping an AND member only widens the set of rows read, so the OR on z can be ignored. The
    // one path left is returned without an intersect node around it.
    const auto choice = b.run(all_of({any_of({on("x", point(1)), on("x", point(3))}),
                                      any_of({on("z", point(1)), on("z", point(2))})}));
    ASSERT_TRUE(choice);
    ASSERT_EQ(choice->op.kind(), PlanKind::IndexScan);
    EXPECT_EQ(operation(choice->op).spans.size(), 2u);
  }
  {
    Builder b(indexes);
    // The first OR spans two indexes and needs a union; both branches of the second read iy and
    // become one scan.
    const auto choice = b.run(all_of({any_of({on("x", point(1)), on("y", point(3))}),
                                      any_of({on("y", point(1)), on("y", point(2))})}));
    ASSERT_TRUE(choice);
    ASSERT_EQ(choice->op.kind(), PlanKind::IntersectScan);
    const auto& kids = children(choice->op);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0].kind(), PlanKind::UnionScan);
    EXPECT_EQ(kids[1].kind(), PlanKind::IndexScan);
  }
  {
    Builder b(indexes);
    // With no member left there is nothing to intersect.
    EXPECT_FALSE(b.run(all_of({on("z", point(1)), on("w", point(1))})));
  }
}

TEST(IndexIntersect, LargeIntersectionsAreNestedInChunks) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> chunks;
  };
  // 64 inputs fit one node. 65 split into 33 and 32; 200 into three chunks of 51, which is 153,
  // and the remaining 47, not four of 50.
  for (const Case& c : {Case{64, {}}, Case{65, {33, 32}}, Case{200, {51, 51, 51, 47}}}) {
    Builder b({}, R"({"#disable_intersect_eo": true})");
    std::vector<PlanOperator> scans;
    for (std::size_t i = 0; i < c.n; ++i) {
      // Only the shape of the tree is examined and no scan runs, so a null descriptor will do.
      scans.push_back(PlanOperator::new_index_scan(b.next_op_id(), nullptr, "local", "coll", "c",
                                                   make_iscan_desc(index("ix", {key("x")}), {{point(1)}}, false,
                                                                   access::DeduplicateScan::Off),
                                                   ""));
    }
    const PlanOperator top = b.build_intersect_scan_from(std::move(scans));
    const auto& inter = *top.get_if<plan::intersect_scan::IntersectScanOperator>();
    EXPECT_FALSE(inter.early_out);
    if (c.chunks.empty()) {
      EXPECT_EQ(inter.children.size(), c.n);
      continue;
    }
    ASSERT_EQ(inter.children.size(), c.chunks.size()) << c.n;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(children(inter.children[i]).size(), c.chunks[i]) << c.n << " chunk " << i;
    }
    // Chunks take their ids before the outer node, which therefore holds the latest id handed out.
    EXPECT_EQ(inter.id, b.next_id - 1) << "the outer node is built last";
  }
}

TEST(DedupIndexScans, ReadsTheDirectiveAsText) {
  struct Case {
    const char* json;
    access::DeduplicateScan mode;
  };
  // Letter case is ignored, and the boolean true selects Hash while false and a number leave it
  // off. The last case nests the directive under the collection's alias, where it has no effect.
  for (const Case& c : {Case{"{}", access::DeduplicateScan::Off}, Case{R"({"#dedup_scans": "ID"})", access::DeduplicateScan::Id},
                        Case{R"({"#dedup_scans": true})", access::DeduplicateScan::Hash},
                        Case{R"({"#dedup_scans": "Hash"})", access::DeduplicateScan::Hash},
                        Case{R"({"#dedup_scans": false})", access::DeduplicateScan::Off},
                        Case{R"({"#dedup_scans": 3})", access::DeduplicateScan::Off},
                        Case{R"({"c": {"#dedup_scans": "id"}})", access::DeduplicateScan::Off}}) {
    EXPECT_EQ(Builder({}, c.json).dedup_index_scans(), c.mode) << c.json;
  }
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based
