/*
 * Drives a Planner step by step over the fake store: each test calls its methods directly, sets
 * its public fields and reads back its operators, errors or ids. The planner's state is the link
 * between steps, so a test first fills the fields that the step under test consumes. CorePlanner
 * supplies the store, the runtime and an empty SELECT, and asynchronous steps run to their end
 * through the runtime's block_on. Where a whole plan matters, the operators are compared as
 * rendered text.
 */
#include "zql/planner/planner.h"

#include <gtest/gtest.h>

#include "zql/plan/relational/filter.h"
#include "zql/access/scan_descriptor.h"
#include "zql/planner/planner_test_util.h"

namespace zelto::zql::planner {
namespace {

using testing::PlannerFixture;
using zql_shared::ScalarExpr;

ScalarExpr literal(types::Value v) { return ScalarExpr::literal(std::move(v)); }

resolver::Collection coll(std::string datasource, std::string name) {
  resolver::Collection c;
  c.datasource = std::move(datasource);
  c.alias = name;
  c.name = std::move(name);
  return c;
}

// Owns the statement and the store that make() hands to each planner. Tests declare it before
// their planners, so it is destroyed after them.
struct CorePlanner : PlannerFixture {
  resolver::Statement statement{resolver::select::Select{}};
  Planner make(bool explain = false) { return Planner(statement, store, nullptr, explain, "", std::nullopt); }
};

TEST(PlannerCore, OperatorIdsCountUpAcrossResets) {
  CorePlanner f;
  Planner p = f.make();
  EXPECT_EQ(p.next_id(), 0u);
  // Id 0 went to the check above, so these nine operators take ids 1 to 9.
  for (int i = 0; i < 9; ++i) p.add_op(plan::PlanOperator::new_distinct(p.next_id()));
  // A sort term and an advised index are set beside the fields that reset() clears, to show that
  // these two survive it.
  p.order_by.emplace_back(zql_shared::CompiledExpr::from_id(), types::QuerySortDirection::Ascending);
  p.advised_indexes.push_back(zql_shared::IndexDescriptor{.index_name = "i", .collection = "", .keys = {}});
  p.index_info.max_scans = 1;
  p.index_info.intersects = 9;
  p.index_info.order_factor = 13.0;
  p.existing_indexes.push_back(zql_shared::IndexDescriptor{.index_name = "e", .collection = "", .keys = {}});
  p.reset();
  EXPECT_TRUE(p.ops.empty());
  EXPECT_TRUE(p.existing_indexes.empty());
  // The index settings changed above are back at their defaults, and max_serial_ranges, which was
  // not changed, has its default too.
  EXPECT_EQ(p.index_info.max_scans, 32u);
  EXPECT_EQ(p.index_info.intersects, 4u);
  EXPECT_EQ(p.index_info.max_serial_ranges, 10u);
  EXPECT_DOUBLE_EQ(p.index_info.order_factor, 1.1);
  EXPECT_EQ(p.order_by.size(), 1u);
  EXPECT_EQ(p.advised_indexes.size(), 1u);
  // The counter is not part of the reset: ids 0 to 9 are used, so the next is 10. An operator
  // planned after a reset therefore never repeats an earlier id.
  EXPECT_EQ(p.next_id(), 10u);
}

TEST(PlannerCore, MissingDatasourceIsNamedNotTheCollection) {
  CorePlanner f;
  Planner p = f.make();
  resolver::Collection c = coll("elsewhere", "cars");
  auto r = f.rt.block_on(p.get_collection(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Datasource \"elsewhere\" not available");

  // Here the datasource exists and the collection's descriptor fails; the store's own error must
  // come through unchanged.
  f.store.collection("broken").descriptor_error = zql_shared::EvalError::internal_execution_error("no such");
  c = coll("default", "broken");
  r = f.rt.block_on(p.get_collection(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), zql_shared::EvalError::internal_execution_error("no such"));
}

TEST(PlannerCore, ScanPathOnlyUnderExplain) {
  CorePlanner f;
  f.store.collection("cars").path = types::Value::string("full scan");
  // Only access to this collection fails. Its descriptor can still be had, so get_collection
  // succeeds below and the failure shows up in scan_path alone.
  f.store.collection("locked").access_error = zql_shared::EvalError::internal_execution_error("locked");
  const auto collection = [](const char* name) {
    resolver::Collection c;
    c.datasource = "default";
    c.name = c.alias = name;
    return c;
  };
  const resolver::Collection cars = collection("cars");
  const resolver::Collection locked = collection("locked");
  const access::ScanDescriptor scan{.limit = {}, .offset = {}, .operation = access::ScanOperation::collection(literal(types::Value(true)),
                                                                               zql_shared::OnUnknownType::Register)};

  Planner quiet = f.make(false);
  auto d = f.rt.block_on(quiet.get_collection(cars));
  ASSERT_TRUE(d);
  EXPECT_TRUE(f.rt.block_on(quiet.scan_path(cars, *d, scan)).is_null());
  // A null path is not proof enough: the call count shows that without explain the store was not
  // even asked for access.
  EXPECT_EQ(f.store.calls().accesses, 0u);

  Planner explaining = f.make(true);
  EXPECT_EQ(f.rt.block_on(explaining.scan_path(cars, *d, scan)), types::Value::string("full scan"));
  auto dl = f.rt.block_on(explaining.get_collection(locked));
  ASSERT_TRUE(dl);
  // A failed access gives a null path and no error, so a path that cannot be described does not
  // make the explained statement fail.
  EXPECT_TRUE(f.rt.block_on(explaining.scan_path(locked, *dl, scan)).is_null());
}

TEST(PlannerCore, MaybeAddFilter) {
  CorePlanner f;
  const ScalarExpr needs_doc = ScalarExpr::comparison(">", ScalarExpr::field({"x"}), literal(types::Value::i64(5)));
  const ScalarExpr one_is_two =
      ScalarExpr::comparison("=", literal(types::Value::i64(1)), literal(types::Value::i64(2)));
  // predicate_is_true is the planner's own flag that the predicate is already known to hold. It
  // wins over the expression: the first two cases share one predicate and differ only in the flag.
  struct Case {
    const char* name;
    ScalarExpr predicate;
    bool predicate_is_true;
    std::string expected;
  };
  const Case cases[] = {
      {"known true: nothing", needs_doc, true, "Scan"},
      {"needs a document: a filter", needs_doc, false, "Scan Filter"},
      {"folds to false: only an empty value scan", one_is_two, false, "ValueScan(c)"},
      {"a non-boolean constant is not true", literal(types::Value::i64(3)), false, "ValueScan(c)"},
  };
  for (const Case& c : cases) {
    Planner p = f.make();
    auto d = f.rt.block_on(p.get_collection(coll("default", "c")));
    ASSERT_TRUE(d);
    // The scan stands for what was planned before the filter step. It shows whether the step
    // leaves it, adds to it, or drops it for an empty value scan.
    p.add_op(plan::PlanOperator::new_scan(p.next_id(), *d, "default", "c", "c",
                                          access::ScanDescriptor{.limit = {}, .offset = {}, .operation = access::ScanOperation::collection(
                                                                   literal(types::Value(true)),
                                                                   zql_shared::OnUnknownType::Register)},
                                          types::Value::null()));
    p.predicate = c.predicate;
    p.predicate_is_true = c.predicate_is_true;
    p.maybe_add_filter("c");
    std::string out;
    for (const auto& op : p.ops) out += (out.empty() ? "" : " ") + testing::render(op);
    EXPECT_EQ(out, c.expected) << c.name;
    // Once the step has dealt with a predicate it is taken out of the planner, so a later step
    // cannot apply it twice. The case known to be true is left out of this check.
    if (!c.predicate_is_true) {
      EXPECT_FALSE(p.predicate.has_value()) << c.name;
    }
    // The rendered text shows only the kind of node, so the condition itself is compared here.
    if (c.expected == "Scan Filter") {
      EXPECT_EQ(p.ops.back().get_if<plan::filter::FilterOperator>()->condition, needs_doc);
    }
  }
}

}  // namespace
}  // namespace zelto::zql::planner
