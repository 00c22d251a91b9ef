// Whatever access paths the planner picks, running its plan gives the rows a full read of every
// collection gives when the ON and WHERE conditions are applied to each combination. Plans are
// run by a small evaluator here, over documents held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "types/value/value_json.h"
#include "zql/expression/analysis.h"
#include "zql/plan/relational/filter.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/relational/sort.h"
#include "types/value/value_ord.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/scan/scan.h"
#include "zql/plan/sequence.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/planner/planner_test_util.h"
#include "zql/access/planned_span.h"
#include "zql_shared/span.h"

namespace zelto::zql::planner {
namespace {

using types::Value;
using Row = Value::Object;
using Docs = std::map<std::string, std::vector<Value::Object>>;

// A condition holds only when it evaluates to the boolean true. An evaluation error, MISSING and
// any non-boolean value all count as not holding. The evaluator and the reference both decide
// through this function, so they treat such results alike.
bool holds(const zql_shared::ScalarExpr& e, const Value::Object& object) {
  auto r = expression::evaluate_expr(e, object, nullptr);
  if (!r || r->is_missing()) return false;
  const bool* b = r->get()->if_bool();
  return b && *b;
}

// A row as expressions read it: every alias maps to its document, and a row of one collection
// also carries that document's own fields (its id among them).
Row with_term(Row row, const std::string& alias, const Value::Object& doc, bool alone) {
  // With one collection, expressions may name a field without its alias, as in "_id = 'd1'" or
  // "ORDER BY x", so the fields are copied to the top level. In a join the fields of a and b would
  // overwrite each other there, so they stay under their alias.
  if (alone) {
    for (const auto& [k, v] : doc) row.insert_or_assign(k, v);
  }
  row.insert_or_assign(alias, Value::object(doc));
  return row;
}

// Whether a key value lies in a span whose bounds are evaluated against the bound row; a bound
// that cannot be evaluated limits nothing.
bool in_span(const access::PlannedSpan& s, const zql_shared::SpanValue& v, const Row& outer) {
  using zql_shared::SpanValue;
  // Tests one end of the span. For a span from 1 included to 3 excluded, the value 1 compares
  // equal to the low bound and passes, while 3 compares equal to the high bound and is rejected.
  const auto side = [&](const access::SpanBound& b, bool low) {
    if (b.is_unbounded()) return true;
    auto bound = expression::evaluate_expr(b.value, outer, nullptr);
    if (!bound) return true;
    // A bound that evaluates to MISSING still limits the span, as the missing key value. This
    // differs from a bound whose evaluation failed, which was let through above.
    const SpanValue bv = bound->get() ? SpanValue(types::ValueOrd(*bound->get())) : SpanValue::missing();
    const auto c = zql_shared::SpanCompare<SpanValue>{}(v, bv);
    if (b.kind == access::SpanBound::Kind::Included) return low ? c >= 0 : c <= 0;
    return low ? c > 0 : c < 0;
  };
  return side(s.low, true) && side(s.high, false);
}

// Whether the index entry of `doc` lies in one of the scan's key ranges.
bool in_ranges(const access::IndexScanOperation& scan, const Value::Object& doc, const Row& outer) {
  // The ranges are alternatives, while the spans inside one range must all match. No ranges select
  // no document.
  return std::ranges::any_of(scan.spans, [&](const std::vector<access::PlannedSpan>& range) {
    // Spans pair with index keys by position, up to the shorter list. On an index over x and y, a
    // range with a single span tests x and leaves y free.
    for (std::size_t i = 0; i < range.size() && i < scan.index.keys.size(); ++i) {
      const auto names = scan.index.keys[i].key.components();
      const Value* v = nullptr;
      // Only a key of one component is looked up in the document. A longer path, like an absent
      // field, is compared as missing.
      if (names.size() == 1) {
        auto it = doc.find(names.front());
        if (it != doc.end()) v = &it->second;
      }
      const zql_shared::SpanValue key = v ? zql_shared::SpanValue(types::ValueOrd(*v)) : zql_shared::SpanValue::missing();
      if (!in_span(range[i], key, outer)) return false;
    }
    return true;
  });
}

// This text serves as the identity of a row when union and intersection compare rows and when the
// test compares results.
std::string row_text(const Row& r) { return types::to_json_string(Value::object(r)); }

// Back into the order of the documents of `alias`: storage reads collections in id order, and
// the evaluator's index scans do too, so that LIMIT keeps the same rows whatever the path.
void in_id_order(std::vector<Row>& rows, const Row& outer) {
  // The alias is worked out from the first row, so there must be one.
  if (rows.empty()) return;
  std::string alias;
  for (const auto& [k, v] : rows.front()) {
    // The alias wanted is the one this scan added: an object with an _id that the outer row does
    // not have. With a bound outside and rows holding a and b, that is b. Plain top-level fields
    // such as x are not objects and are passed over.
    if (!outer.contains(k) && v.if_object() && v.if_object()->contains("_id")) alias = k;
  }
  std::ranges::stable_sort(rows, [&](const Row& a, const Row& b) {
    // Ids are compared as strings, which matches document order for d0 to d5. With more than ten
    // documents, "d10" would sort before "d2".
    return *a.at(alias).if_object()->at("_id").if_string() < *b.at(alias).if_object()->at("_id").if_string();
  });
}

// Rows ordered by (expression, direction) terms, MISSING first, equal rows kept in their order.
template <class Terms>
void order_rows(std::vector<Row>& rows, const Terms& terms) {
  // A failed evaluation and MISSING both give no key, so the two sort together.
  const auto key = [](const zql_shared::ScalarExpr& e, const Row& r) {
    auto v = expression::evaluate_expr(e, r, nullptr);
    return v && !v->is_missing() ? std::optional<Value>(*v->get()) : std::nullopt;
  };
  std::ranges::stable_sort(rows, [&](const Row& a, const Row& b) {
    for (const auto& [expr, direction] : terms) {
      const zql_shared::ScalarExpr& e = expr;
      const auto ka = key(e, a);
      const auto kb = key(e, b);
      std::strong_ordering c = std::strong_ordering::equal;
      if (ka && kb) {
        c = types::collate(*ka, *kb, types::QlKind::Zql);
      } else if (ka || kb) {
        // A row without a key is less than one with a key, so it comes first when ascending and
        // last when descending. Two rows without keys tie and go on to the next term.
        c = ka ? std::strong_ordering::greater : std::strong_ordering::less;
      }
      if (c == 0) continue;
      return direction == types::QuerySortDirection::Descending ? c > 0 : c < 0;
    }
    // Rows equal on every term must compare as not less in both directions, as the sort requires.
    // The stable sort then keeps their input order.
    return false;
  });
}

// OFFSET then LIMIT.
void cut(std::vector<Row>& rows, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  // The offset is clamped to the row count, so one past the end removes everything. With six rows,
  // offset 2 and limit 3, the rows at positions 2, 3 and 4 remain.
  const std::size_t skip = std::min<std::size_t>(rows.size(), offset.value_or(0));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit && rows.size() > *limit) rows.resize(*limit);
}

// Runs a plan; `outer` is the row the enclosing join has bound.
class Evaluator {
 public:
  // The documents are held by reference and must outlive the evaluator. `single` must say whether
  // the statement has just one FROM term, since it decides the shape of every row built here.
  Evaluator(const Docs& docs, bool single) : docs_(docs), single_(single) {}

  std::vector<Row> run(const plan::PlanOperator& op, const Row& outer) {
    using plan::PlanKind;
    switch (op.kind()) {
      case PlanKind::Sequence: {
        std::vector<Row> rows{outer};
        bool first = true;
        for (const auto& child : op.get_if<plan::sequence::SequenceOperator>()->children) {
          // The first child is a source and gets no input; each later child gets the rows of the
          // one before. Filter, Sort, Limit, Offset, Fetch and NlJoin dereference their input
          // unchecked, so they cannot stand first in a sequence or be run alone.
          rows = step(child, first ? std::nullopt : std::optional(rows), outer);
          first = false;
        }
        return rows;
      }
      default: return step(op, std::nullopt, outer);
    }
  }

 private:
  std::vector<Row> step(const plan::PlanOperator& op, std::optional<std::vector<Row>> input, const Row& outer) {
    using plan::PlanKind;
    std::vector<Row> out;
    switch (op.kind()) {
      case PlanKind::Scan: {
        const auto* s = op.get_if<plan::scan::ScanOperator>();
        // The order is condition, then offset, then limit, so rejected documents use up neither
        // count. If four documents pass the condition, offset 1 with limit 2 returns the second
        // and third of them.
        std::uint64_t skipped = 0;
        for (const auto& doc : docs_.at(s->collection)) {
          if (!holds(s->scan.operation.if_collection()->condition, doc)) continue;
          if (skipped < s->scan.offset.value_or(0)) {
            ++skipped;
            continue;
          }
          // Checked before adding a row, so that a limit of 0 returns nothing.
          if (s->scan.limit && out.size() >= *s->scan.limit) break;
          out.push_back(with_term(outer, s->alias, doc, single_));
        }
        return out;
      }
      case PlanKind::IdScan: {
        const auto* s = op.get_if<plan::id_scan::IdScanOperator>();
        // The id expressions are evaluated against the outer row, so in a join they can read the
        // collections bound earlier. Ids that fail to evaluate or are MISSING select nothing.
        std::vector<Value> ids;
        for (const auto& e : s->ids) {
          auto v = expression::evaluate_expr(e, outer, nullptr);
          if (v && !v->is_missing() && std::ranges::find(ids, *v->get()) == ids.end()) ids.push_back(*v->get());
        }
        for (const auto& doc : docs_.at(s->collection)) {
          // Walking the documents rather than the ids returns rows in document order, whatever the
          // order of the id list.
          if (std::ranges::find(ids, doc.at("_id")) != ids.end()) out.push_back(with_term(outer, s->alias, doc, single_));
        }
        return out;
      }
      // The value scans that plan_select builds carry no values; they stand for a WHERE or HAVING
      // that folds to something other than true.
      case PlanKind::ValueScan: return {};
      case PlanKind::IndexScan: {
        const auto* s = op.get_if<plan::index_scan::IndexScanOperator>();
        const access::IndexScanOperation& scan = *s->scan.operation.if_index_scan();
        for (const auto& doc : docs_.at(s->collection)) {
          if (in_ranges(scan, doc, outer)) out.push_back(with_term(outer, s->alias, doc, single_));
        }
        // Entries come in key order (documents in id order within equal keys).
        std::vector<std::pair<zql_shared::ScalarExpr, types::QuerySortDirection>> keys;
        for (const auto& k : scan.index.keys) {
          std::vector<std::string> names(k.key.components().begin(), k.key.components().end());
          // The alias is put in front so that key x of collection b is read as b.x. Joined rows
          // hold no fields at the top level.
          names.insert(names.begin(), s->alias);
          keys.emplace_back(zql_shared::ScalarExpr::field(std::move(names)), k.direction);
        }
        order_rows(out, keys);
        return out;
      }
      // The index scan above already returns whole documents, so nothing is left to fetch.
      case PlanKind::Fetch: return std::move(*input);
      case PlanKind::Sort: {
        const auto* so = op.get_if<plan::sort::SortOperator>();
        // Ordering has to come before the cut, because OFFSET and LIMIT count rows in sorted
        // order.
        order_rows(*input, so->order_by);
        cut(*input, so->offset, so->limit);
        return std::move(*input);
      }
      case PlanKind::Limit:
        cut(*input, std::nullopt, op.get_if<plan::limit::LimitOperator>()->limit);
        return std::move(*input);
      case PlanKind::Offset:
        cut(*input, op.get_if<plan::offset::OffsetOperator>()->offset, std::nullopt);
        return std::move(*input);
      case PlanKind::UnionScan: {
        const auto* u = op.get_if<plan::union_scan::UnionScanOperator>();
        std::vector<std::string> seen;
        for (const auto& child : u->children) {
          for (auto& row : run(child, outer)) {
            const std::string t = row_text(row);
            // A document reached through two children is kept once, unless the operator asks for
            // all rows.
            if (!u->all && std::ranges::find(seen, t) != seen.end()) continue;
            seen.push_back(t);
            out.push_back(std::move(row));
          }
        }
        in_id_order(out, outer);
        return out;
      }
      case PlanKind::IntersectScan: {
        const auto* x = op.get_if<plan::intersect_scan::IntersectScanOperator>();
        bool first = true;
        for (const auto& child : x->children) {
          std::vector<Row> rows = run(child, outer);
          // The first child supplies the starting set and each later child only removes rows from
          // it. Without this case the result would start empty and stay so.
          if (first) {
            out = std::move(rows);
            first = false;
            continue;
          }
          std::vector<std::string> keep;
          for (const auto& r : rows) keep.push_back(row_text(r));
          std::erase_if(out, [&](const Row& r) { return std::ranges::find(keep, row_text(r)) == keep.end(); });
        }
        in_id_order(out, outer);
        return out;
      }
      case PlanKind::Filter: {
        const auto* f = op.get_if<plan::filter::FilterOperator>();
        for (auto& row : *input) {
          if (holds(f->condition, row)) out.push_back(std::move(row));
        }
        return out;
      }
      case PlanKind::NlJoin: {
        const auto* j = op.get_if<plan::nl_join::NlJoinOperator>();
        // The inner plan runs again for each left row, with that row as its outer row, so its id
        // expressions and span bounds can depend on the left side.
        for (const auto& left : *input) {
          bool matched = false;
          for (auto& row : run(j->inner, left)) {
            if (j->condition && !holds(*j->condition, row)) continue;
            // Set only once the join condition has held. A left row whose inner rows all fail the
            // condition therefore still counts as unmatched.
            matched = true;
            out.push_back(std::move(row));
          }
          // The unmatched row is kept without any entry for the inner alias, the same shape the
          // reference gives it.
          if (j->outer && !matched) out.push_back(left);
        }
        return out;
      }
      default:
        // Recorded as a test failure, so a plan with an operator this evaluator does not know
        // cannot pass merely by returning no rows.
        ADD_FAILURE() << "not evaluated here: " << plan::plan_kind_name(op.kind());
        return {};
    }
  }

  const Docs& docs_;
  bool single_;
};

// The rows of the SELECT by definition: every combination of documents, ON applied per term
// (an outer term keeps unmatched rows), then WHERE.
std::vector<Row> reference(const resolver::select::Select& select, const Docs& docs) {
  // Must agree with the flag given to the evaluator, or the row texts would differ even for the
  // same documents.
  const bool single = select.from.size() == 1;
  // Starts from one empty row, which the first term extends with each of its documents. Starting
  // from no rows would leave every join empty.
  std::vector<Row> rows{Row{}};
  for (const auto& term : select.from) {
    const auto* c = term.from.collection();
    std::vector<Row> next;
    for (const auto& left : rows) {
      bool matched = false;
      for (const auto& doc : docs.at(c->name)) {
        Row row = with_term(left, c->alias, doc, single);
        if (term.on && !holds(*term.on, row)) continue;
        matched = true;
        next.push_back(std::move(row));
      }
      if (term.outer && !matched) next.push_back(left);
    }
    rows = std::move(next);
  }
  // WHERE is applied after all the joins, so it also judges rows that an outer join kept
  // unmatched. A left row without b is kept by the join and then dropped by "b.x = 1".
  std::erase_if(rows, [&](const Row& r) { return !holds(select.pred, r); });
  std::vector<std::pair<zql_shared::ScalarExpr, types::QuerySortDirection>> terms;
  for (const auto& [e, d] : select.order_by) terms.emplace_back(e.expr(), d);
  order_rows(rows, terms);
  cut(rows, select.offset, select.limit);
  return rows;
}

// Sorting the texts makes the comparison ignore row order while still counting duplicates.
std::vector<std::string> texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(types::to_json_string(Value::object(r)));
  std::ranges::sort(out);
  return out;
}

// All random choices come from one engine, so adding, removing or moving a draw changes every case
// generated after it. The distributions and the shuffle are left to the standard library, so the
// same seed may give other cases on another one.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1 inclusive, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string atom(const std::vector<std::string>& aliases, bool ids) {
    const std::string& a = aliases[pick(static_cast<int>(aliases.size()))];
    const std::string n = std::to_string(pick(4));
    // The seventh choice, a condition on a bare _id, is open only when `ids` is set. Joined rows
    // have no top-level _id for it to read.
    switch (pick(ids ? 7 : 6)) {
      case 0: return a + ".x = " + n;
      case 1: return a + ".y > " + n;
      case 2: return a + ".z IS MISSING";
      case 3: {
        // The second alias may be the same as the first, so this yields both conditions across
        // collections and ones such as a.x = a.y.
        const std::string& b = aliases[pick(static_cast<int>(aliases.size()))];
        return a + ".x = " + b + ".y";
      }
      // Constant conditions lead the planner into its folding paths, including plans that read no
      // collection.
      case 4: return pick(2) ? "true" : "1 = 2";
      case 5: return a + ".x IN (" + n + ", " + std::to_string(pick(4)) + ")";
      default: return "_id = 'd" + n + "'";
    }
  }

  std::string predicate(const std::vector<std::string>& aliases, bool ids, int depth) {
    // Depth bounds the nesting: depth 3 gives at most eight atoms. Above depth 0, one time in
    // three an atom is chosen early, which varies the shape.
    if (depth == 0 || pick(3) == 0) return atom(aliases, ids);
    switch (pick(3)) {
      case 0: return "(" + predicate(aliases, ids, depth - 1) + " AND " + predicate(aliases, ids, depth - 1) + ")";
      case 1: return "(" + predicate(aliases, ids, depth - 1) + " OR " + predicate(aliases, ids, depth - 1) + ")";
      default: return "NOT (" + predicate(aliases, ids, depth - 1) + ")";
    }
  }

  Docs documents() {
    Docs docs;
    for (const char* name : {"a", "b"}) {
      auto& list = docs[name];
      // x differs between the documents of a collection, so that ORDER BY x is a total order.
      std::vector<int> xs{0, 1, 2, 3, 4, 5};
      std::shuffle(xs.begin(), xs.end(), rng_);
      for (int i = 0; i < 6; ++i) {
        Value::Object d;
        d.emplace("_id", Value::string("d" + std::to_string(i)));
        d.emplace("x", Value::i64(xs[i]));
        d.emplace("y", Value::i64(pick(4)));
        // About half the documents have no z, so IS MISSING splits the collection.
        if (pick(2)) d.emplace("z", Value::i64(pick(4)));
        list.push_back(std::move(d));
      }
    }
    return docs;
  }

 private:
  std::mt19937 rng_;
};

// Each round draws fresh documents, a statement and a set of indexes, plans the statement, runs
// the plan and compares its rows with the reference.
TEST(SelectPlanProperty, PlansReturnTheRowsOfAFullScanWithFilter) {
  testing::PlannerFixture f;
  Generator g(20261217);
  for (int round = 0; round < 400; ++round) {
    const Docs docs = g.documents();
    const bool join = g.pick(2) == 1;
    std::string text;
    if (!join) {
      text = "SELECT * FROM a WHERE " + g.predicate({"a"}, true, 3);
    } else {
      text = std::string("SELECT * FROM a ") + (g.pick(3) == 0 ? "LEFT OUTER JOIN" : "JOIN") + " b ON " +
             g.predicate({"a", "b"}, false, 2) + " WHERE " + g.predicate({"a", "b"}, false, 3);
    }
    // Only statements on one collection are ordered. In a join, one document of a can appear in
    // several rows with the same x, and the exact order checked below would no longer be
    // determined.
    if (!join && g.pick(2) == 0) text += g.pick(2) ? " ORDER BY a.x" : " ORDER BY x DESC";
    if (g.pick(3) == 0) text += " LIMIT " + std::to_string(g.pick(4));
    if (g.pick(4) == 0) text += " OFFSET " + std::to_string(g.pick(3));
    const auto select = testing::resolved_select(text);
    if (select.from.empty()) continue;
    for (const char* name : {"a", "b"}) {
      auto& c = f.store.collection(name);
      // One time in four the store does not take filters, so the planner has to place that work
      // elsewhere in the plan.
      c.push_filters = g.pick(4) != 0;
      // The fixture is shared by all rounds, so the indexes of the previous round have to go
      // first.
      c.indexes.clear();
      const auto key = [&](const char* field) {
        return zql_shared::IndexKey{.key = zql_shared::IndexPath::top_level(field),
                                    .direction = types::QuerySortDirection::Ascending,
                                    .include_missing = g.pick(2) == 0};
      };
      if (g.pick(2)) c.indexes.push_back({.index_name = "ix", .collection = name, .keys = {key("x")}});
      if (g.pick(2)) c.indexes.push_back({.index_name = "iy", .collection = name, .keys = {key("y")}});
      if (g.pick(3) == 0) c.indexes.push_back({.index_name = "ixy", .collection = name, .keys = {key("x"), key("y")}});
    }
    auto plan = f.plan(select);
    // The planner refuses a join whose inner side starts with a full scan unless the index
    // directive allows it. The random indexes often leave no other path, so the statement is
    // planned again with that directive.
    if (!plan && plan.error().message().starts_with("Joining to")) {
      plan = f.plan(select, testing::directives_from(R"({"#index": null})"));
    }
    ASSERT_TRUE(plan) << text << ": " << plan.error().message();
    Evaluator evaluator(docs, !join);
    const std::vector<Row> rows = evaluator.run(*plan, Row{});
    const std::vector<std::string> got = texts(rows);
    if (!select.order_by.empty()) {
      // ORDER BY x is a total order here: the rows come exactly in it.
      std::vector<std::string> in_order;
      for (const auto& r : rows) in_order.push_back(row_text(r));
      std::vector<std::string> wanted;
      for (const auto& r : reference(select, docs)) wanted.push_back(row_text(r));
      EXPECT_EQ(in_order, wanted) << text << "\nplan: " << testing::render(*plan);
    }
    if (select.order_by.empty() && (select.limit || select.offset)) {
      // Without ORDER BY the rows kept are any of the right number: the order of the access
      // path decides.
      auto unlimited = select;
      unlimited.limit.reset();
      unlimited.offset.reset();
      const std::vector<std::string> all = texts(reference(unlimited, docs));
      // The number of rows is still fixed. If four rows match, OFFSET 3 LIMIT 3 must return
      // exactly one, though it may be any of the four.
      EXPECT_EQ(got.size(), texts(reference(select, docs)).size()) << text << "\nplan: " << testing::render(*plan);
      // The inclusion test needs both lists sorted, which `texts` ensures. It also respects
      // duplicates, so a row returned twice must occur twice in the full result.
      EXPECT_TRUE(std::ranges::includes(all, got)) << text << "\nplan: " << testing::render(*plan);
    } else {
      EXPECT_EQ(got, texts(reference(select, docs))) << text << "\nplan: " << testing::render(*plan);
    }
  }
}

}  // namespace
}  // namespace zelto::zql::planner
