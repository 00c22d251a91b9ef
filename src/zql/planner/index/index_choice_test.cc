/*
 * Runs index choice for one SELECT at a time against a fake store, then checks the returned flags
 * and the operator that was appended. A concrete planner supplies the hooks build_index_scan
 * calls, backed by plain fields that a test may overwrite between construction and run. Expected
 * IndexAccess values are positional: order satisfied, covering, sort before fetch. Planning writes
 * into the planner (operators, key info, existing indexes, scanned collections), so the cases
 * build a new planner for each run and read those fields afterwards.
 */
#include "zql/planner/index/index_choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/planner/index/testing.h"

namespace zelto::zql::planner::rule_based {
namespace {

using namespace testing;
using plan::PlanKind;
using plan::PlanOperator;

// The root "c" has to equal the alias the Planner gives its collection, or the paths would not
// belong to the collection being planned.
ScalarExpr fld(std::string name) { return doc("c", {std::move(name)}); }
ScalarExpr cmp(std::string_view op, ScalarExpr a, ScalarExpr b) { return ScalarExpr::comparison(op, std::move(a), std::move(b)); }
resolver::select::Binding column(ScalarExpr e, std::string alias) {
  return {std::move(e), std::move(alias), std::string("$$(projection)$$")};
}

// A planner of one SELECT over "local:coll" AS c.
class Planner final : public IndexPlanner {
 public:
  access::testing::FakeStoreAccess store;
  resolver::Statement stmt;
  resolver::Collection coll;
  IndexBuildInfo info;
  directives::Directives dirs;
  // Held apart from the statement's own WHERE: the constructor copies the WHERE here, and a test
  // may then assign another predicate so that the two differ during planning.
  ScalarExpr filter = ScalarExpr::literal(true);
  std::uint64_t next_id = 0;
  // Not derived from the statement: a test whose SELECT has GROUP BY terms sets this itself,
  // because grouping() returns it as is.
  bool grouped = false;
  std::vector<IndexDescriptor> existing;
  std::vector<std::pair<resolver::Collection, ScalarExpr>> scanned;
  std::vector<IndexDescriptor> advised;
  std::vector<PlanOperator> ops;

  // `json` must parse to a JSON object, since both results are dereferenced; its members become
  // the directives. The indexes are registered under the same datasource and collection names that
  // coll carries, which is how planning finds them.
  Planner(resolver::select::Select select, std::vector<IndexDescriptor> indexes, std::string_view json = "{}")
      : stmt(std::move(select)) {
    store.add_datasource("local");
    for (auto& ix : indexes) store.add_index("local", "coll", std::move(ix));
    dirs = *Value::from_json_str(json)->if_object();
    coll.datasource = "local";
    coll.name = "coll";
    coll.alias = "c";
    if (const auto* s = stmt.as_select()) filter = s->pred;
  }

  IndexBuildInfo& index_info() override { return info; }
  const directives::Directives& directives() const override { return dirs; }
  std::uint64_t next_op_id() override { return next_id++; }
  // An unknown datasource comes back as an error value, which build_index_scan answers with no
  // path instead of passing it on.
  runtime::Task<std::expected<plan::DescriptorPtr, zql_shared::EvalError>> get_collection(
      const resolver::Collection& c) override {
    auto source = store.datasource(c.datasource);
    if (!source) co_return std::unexpected(zql_shared::EvalError::missing_datasource(c.datasource));
    co_return source->collection_descriptor(c);
  }
  const access::StoreAccess& store_access() const override { return store; }
  const resolver::Statement& statement() const override { return stmt; }
  const ScalarExpr& pending_filter() const override { return filter; }
  bool order_by_pending() const override { return stmt.as_select() && !stmt.as_select()->order_by.empty(); }
  bool grouping() const override { return grouped; }
  bool complex_bounds() const override { return true; }
  std::vector<IndexDescriptor>& existing_indexes() override { return existing; }
  std::vector<std::pair<resolver::Collection, ScalarExpr>>& scanned_collections() override { return scanned; }
  std::vector<IndexDescriptor> advised_indexes() const override { return advised; }
  void add_op(PlanOperator op) override { ops.push_back(std::move(op)); }

  // `bound` is passed as a span, so it has to outlive the coroutine; block_on returns only once
  // planning has finished, which keeps the local vector alive long enough.
  std::optional<IndexAccess> run(bool consider_order = true) {
    auto rt = runtime::testing::make_runtime(1);
    const std::vector<std::string> bound = {"c"};
    return rt.block_on(build_index_scan(coll, bound, consider_order));
  }
  // Meant for use after a run that appended exactly one plain index scan. The EXPECT reports a
  // wrong count but does not stop the test, and the first operator is then dereferenced as an
  // index scan.
  const access::IndexScanOperation& scan() const {
    EXPECT_EQ(ops.size(), 1u);
    return *ops.front().get_if<plan::index_scan::IndexScanOperator>()->scan.operation.if_index_scan();
  }
};

resolver::select::Select select(std::vector<resolver::select::Binding> projection, ScalarExpr where) {
  resolver::select::Select s;
  s.projection = std::move(projection);
  s.pred = std::move(where);
  return s;
}

TEST(BuildIndexScan, CoveringWhenTheKeysHoldEveryPathRead) {
  const std::vector<IndexDescriptor> indexes = {index("ix", {key("x")}), index("iy", {key("y")})};
  {
    Planner p(select({column(fld("x"), "x")}, cmp(">", fld("x"), ScalarExpr::literal(5))), indexes);
    EXPECT_EQ(p.run(), (IndexAccess{false, true, false}));
    EXPECT_EQ(p.ops.front().kind(), PlanKind::IndexScan);
    EXPECT_EQ(p.scan().index.index_name, "ix");
    EXPECT_TRUE(p.scan().covering);
    // x > 5 leaves out 5 itself and has no upper limit, so the single key gets one range with an
    // excluded low bound and an open high one.
    EXPECT_EQ(p.scan().spans, (std::vector<KeyRange>{{sp(exc(5), unb())}}));
    ASSERT_EQ(p.existing.size(), 1u) << "only the indexes on interesting keys are listed";
    EXPECT_EQ(p.existing.front().index_name, "ix");
    ASSERT_EQ(p.scanned.size(), 1u);
    EXPECT_EQ(p.scanned.front().second, p.filter);
  }
  {
    // The projected y is not a key of ix, so the covering check fails. The path is still kept,
    // because x > 5 bounds the scan and it does not read the whole index.
    Planner p(select({column(fld("y"), "y")}, cmp(">", fld("x"), ScalarExpr::literal(5))), indexes);
    EXPECT_EQ(p.run(), (IndexAccess{false, false, false})) << "y must be fetched";
    EXPECT_FALSE(p.scan().covering);
  }
  {
    // Same statement as the first case. The directive clears the paths to cover, so the covering
    // checks are skipped although ix holds x.
    Planner p(select({column(fld("x"), "x")}, cmp(">", fld("x"), ScalarExpr::literal(5))), indexes,
              R"({"#disable_covering": true})");
    EXPECT_EQ(p.run(), (IndexAccess{false, false, false}));
    EXPECT_FALSE(p.scan().covering);
  }
  // The WHERE is filtered again after the scan (an OR over two collections, or one the term's
  // filter cannot take whole): its paths count although the pending filter leaves them out.
  const ScalarExpr x_or_y = ScalarExpr::Or{{cmp(">", fld("x"), ScalarExpr::literal(5)), cmp("=", fld("y"), ScalarExpr::literal(1))}};
  // Unordered, the pending filter x > 5 bounds ix. Ordered, the pending filter is just true, and
  // the path survives only because ix delivers the order. In both passes y appears in the
  // statement's WHERE alone, which must be enough to prevent covering.
  for (const bool ordered : {false, true}) {
    resolver::select::Select s = select({column(ScalarExpr::GetDocumentId{"c"}, "id")}, x_or_y);
    if (ordered) s.order_by = {{zql_shared::CompiledExpr(fld("x")), QuerySortDirection::Ascending}};
    Planner p(std::move(s), indexes);
    p.filter = ordered ? ScalarExpr::literal(true) : cmp(">", fld("x"), ScalarExpr::literal(5));
    const auto got = p.run();
    ASSERT_TRUE(got) << ordered;
    EXPECT_FALSE(got->covering) << "y is read after the scan; ordered " << ordered;
    EXPECT_FALSE(got->sort_before_fetch) << ordered;
    EXPECT_FALSE(p.scan().covering) << ordered;
  }
  {
    Planner p(select({column(ScalarExpr::GetDocumentId{"c"}, "id")}, x_or_y), {index("ixy", {key("x"), key("y")})});
    p.filter = cmp(">", fld("x"), ScalarExpr::literal(5));
    EXPECT_EQ(p.run(), (IndexAccess{false, true, false})) << "an index holding both stays covering";
    EXPECT_TRUE(p.scan().covering);
  }
}

// Most blocks take away one condition from a statement that ix could otherwise serve and expect no
// path; the block with the #index directive must still plan a scan.
TEST(BuildIndexScan, DeclinesWhereNoIndexCanServe) {
  const std::vector<IndexDescriptor> indexes = {index("ix", {key("x")}), index("-ix", {key("x")})};
  const auto where = cmp("=", fld("x"), ScalarExpr::literal(1));
  {
    Planner p(select({column(fld("x"), "x")}, where), indexes);
    // Without lenient types planning ends at its first check, before the collection is looked up.
    p.store.set_feature_flags(flags::FeatureFlags(flags::FeatureFlags::kJoins));
    EXPECT_FALSE(p.run()) << "strict SELECT";
    EXPECT_TRUE(p.ops.empty());
  }
  {
    Planner p(select({column(fld("x"), "x")}, where), indexes);
    p.store.collection("local", "coll").indexable = false;
    EXPECT_FALSE(p.run()) << "no indexer";
  }
  {
    // In this raw string the JSON text "\\-ix" decodes to \-ix. The plain "-ix" excludes the index
    // ix, while the escaped entry names the index that is itself called -ix, so that one must win.
    Planner p(select({column(fld("x"), "x")}, where), indexes, R"({"#index": ["-ix", "\\-ix"], "#intersects": 0})");
    ASSERT_TRUE(p.run());
    EXPECT_EQ(p.scan().index.index_name, "-ix") << "the excluded index is never planned";
  }
  {
    Planner p(select({column(fld("x"), "x")}, where), indexes, R"({"#disable_index_scan": true})");
    EXPECT_FALSE(p.run());
  }
  {
    Planner p(select({column(fld("x"), "x")}, where), indexes);
    p.coll.datasource = "elsewhere";
    EXPECT_FALSE(p.run()) << "unknown datasource";
  }
}

TEST(BuildIndexScan, OrderByAlonePicksAnIndex) {
  // lower(x) = 'a' gives no span.
  const auto where = cmp("=", ScalarExpr::Function{*ScalarExpr::FuncName::try_from("lower"), {fld("x")}},
                         ScalarExpr::literal("a"));
  const std::vector<IndexDescriptor> indexes = {index("ix", {key("x")})};
  {
    // With neither spans nor ORDER BY there are no interesting keys, and planning stops before it
    // lists indexes.
    Planner p(select({column(fld("y"), "y")}, where), indexes);
    EXPECT_FALSE(p.run());
  }
  {
    auto s = select({column(fld("y"), "y")}, where);
    s.order_by.emplace_back(zql_shared::CompiledExpr(fld("x")), QuerySortDirection::Ascending);
    Planner p(s, indexes);
    // The scan reads the whole index, which is accepted here because it delivers the order; y
    // still has to be fetched, so nothing is covering.
    EXPECT_EQ(p.run(), (IndexAccess{true, false, false}));
    EXPECT_EQ(p.scan().spans, (std::vector<KeyRange>{{all()}}));
    EXPECT_EQ(p.info.order_keys, std::vector<IndexKey>{key("x")});

    // Ignoring the ORDER BY leaves order_keys empty, which puts the same statement back in the
    // position of the first case.
    Planner unordered(s, indexes);
    EXPECT_FALSE(unordered.run(/*consider_order=*/false));

    Planner declared(s, indexes);
    declared.coll.def["x"] = zql_shared::ast::CrdtType::Register{};
    EXPECT_FALSE(declared.run()) << "a declared field does not steer the choice";
  }
  {
    // Covering and ordered: the entries can be sorted before the fetch.
    auto s = select({column(fld("x"), "x")}, cmp(">", fld("x"), ScalarExpr::literal(1)));
    s.order_by.emplace_back(zql_shared::CompiledExpr(fld("x")), QuerySortDirection::Descending);
    Planner p(s, indexes);
    // ix is ascending and the ORDER BY descending, so the order is not delivered. The keys do
    // cover x, the sort is pending and nothing is grouped, hence the last two flags.
    EXPECT_EQ(p.run(), (IndexAccess{false, true, true}));
  }
}

TEST(BuildIndexScan, OrderIsServedOnlyWhenEveryTermIsAKey) {
  // The index holds both ORDER BY paths; the order is served only when both terms are read as
  // its keys.
  const std::vector<IndexDescriptor> indexes = {index("ixy", {key("x"), key("y")})};
  const ScalarExpr lowered = ScalarExpr::Function{*ScalarExpr::FuncName::try_from("lower"), {fld("y")}};
  // z is projected but is not a key of ixy, so no variant can be covering and the order flag is
  // tested by itself.
  auto ordered = [&](ScalarExpr second) {
    auto s = select({column(fld("z"), "z")}, cmp("=", fld("x"), ScalarExpr::literal(1)));
    s.order_by.emplace_back(zql_shared::CompiledExpr(fld("x")), QuerySortDirection::Ascending);
    s.order_by.emplace_back(zql_shared::CompiledExpr(std::move(second)), QuerySortDirection::Ascending);
    return s;
  };
  {
    Planner p(ordered(fld("y")), indexes);
    EXPECT_EQ(p.run(), (IndexAccess{true, false, false}));
  }
  {
    // Only x becomes an order key, so one key stands against two ORDER BY terms and the order does
    // not count as served.
    Planner p(ordered(lowered), indexes);
    EXPECT_EQ(p.run(), (IndexAccess{false, false, false})) << "a computed term still needs the sort";
    EXPECT_EQ(p.scan().index.index_name, "ixy") << "the leading key still chooses the index";
  }
  {
    Planner p(ordered(fld("y")), indexes);
    // The loop over the ORDER BY paths stops at the declared y, after x was added: again one key
    // for two terms.
    p.coll.def["y"] = zql_shared::ast::CrdtType::Register{};
    EXPECT_EQ(p.run(), (IndexAccess{false, false, false})) << "a declared field is not read as an index key";
  }
}

// A WHERE of true gives no spans, so the GROUP BY paths supply them. An index found this way is
// usable only if it covers the grouping paths.
TEST(BuildIndexScan, GroupByPathsNeedACoveringIndex) {
  const std::vector<IndexDescriptor> indexes = {index("ig", {key("g")})};
  auto grouped = [&](std::vector<resolver::select::Binding> projection) {
    auto s = select(std::move(projection), ScalarExpr::literal(true));
    s.group_by.first = {resolver::select::Binding{fld("g"), "$$(group_by_key_1)$$", std::nullopt}};
    return s;
  };
  {
    Planner p(grouped({column(fld("g"), "g")}), indexes);
    p.grouped = true;
    EXPECT_EQ(p.run(), (IndexAccess{false, true, false}));
    EXPECT_EQ(p.scan().index.index_name, "ig");
  }
  {
    // ig covers the grouping path g but not the projected h, and with no ORDER BY the whole-index
    // scan is turned down.
    Planner p(grouped({column(fld("h"), "h")}), indexes);
    p.grouped = true;
    EXPECT_FALSE(p.run()) << "reading the whole index without covering or order does not pay";
  }
}

// The two debug events of index choice name the interesting keys and the costed candidates. The
// bounds of the candidates' spans are the statement's literals and never show; the paths and
// the index names are schema names, withheld beside an encrypted instance.
TEST(BuildIndexScan, DiagnosticEventsShowKeysAndCandidatesWithoutLiterals) {
  // Other alternatives of the field value give a marker text, so an unexpected type shows up as a
  // failed comparison.
  const auto text_of = [](const logging::FieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* d = std::get_if<logging::Display>(&v)) return d->text;
    return std::string("<not a text>");
  };
  // The value of the field `name` of the one event that has it.
  const auto field_of = [&](const logging::CaptureSink& sink, std::string_view name) {
    std::vector<std::string> found;
    for (const auto& e : sink.events()) {
      for (const auto& f : e.fields) {
        if (f.name == name) {
          EXPECT_EQ(e.level, logging::Level::Debug) << name;
          found.push_back(text_of(f.value));
        }
      }
    }
    // A second event with the same field name would make the answer ambiguous and fails here. When
    // none is found the result is an empty string, so the caller's own checks still run.
    EXPECT_EQ(found.size(), 1u) << name;
    return found.empty() ? std::string() : found.front();
  };
  const std::vector<IndexDescriptor> indexes = {index("ix_amount", {key("amount")})};
  // 4242 appears nowhere else in the statement or the index, so finding it in the log text would
  // mean that a literal got through.
  const auto where = cmp("=", fld("amount"), ScalarExpr::literal(4242));
  for (const bool secret : {false, true}) {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
    std::optional<logging::SecretSchema> held;
    // Emplaced before planning and kept until the iteration ends, so the events are logged while
    // it is held; in the first pass it stays empty.
    if (secret) held.emplace();
    Planner p(select({column(fld("amount"), "amount")}, where), indexes);
    ASSERT_TRUE(p.run()) << secret;
    const std::string keys = field_of(*sink, "interesting keys");
    const std::string candidates = field_of(*sink, "candidates");
    EXPECT_EQ(candidates.find("4242"), std::string::npos) << candidates;
    EXPECT_NE(candidates.find("CANDIDATE:["), std::string::npos) << candidates;
    // The equality gives a single span whose low and high bounds are both withheld, in either
    // pass.
    EXPECT_NE(candidates.find("spans: [[[REDACTED], [REDACTED]]]"), std::string::npos) << candidates;
    if (secret) {
      EXPECT_EQ(keys, logging::kRedacted);
      EXPECT_EQ(candidates.find("amount"), std::string::npos) << candidates;
    } else {
      EXPECT_EQ(keys, "[`amount`]");
      EXPECT_NE(candidates.find(".`ix_amount`(`amount` Ascending)"), std::string::npos) << candidates;
    }
  }
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based
