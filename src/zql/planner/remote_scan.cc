/*
 * Rebuilds the part of a statement that concerns one collection as ZQL text and plans a scan that
 * sends it to each remote node. build_remote_scan decides whether the scan is remote, asks the
 * store for the nodes and appends the operators; build_remote_statement writes the text. The
 * column list comes from get_simple_ref, which reduces an expression to top-level fields, and
 * extract_node_filter splits off the condition on `_node`. A node filter and a WHERE clause
 * exclude each other, and the outcome tells the caller which was made. Where an expression's reads
 * cannot be told, all columns are requested.
 */
#include "zql/planner/remote_scan.h"

#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "zql/access/collection_descriptor.h"
#include "zql/access/store_access.h"
#include "zql/expression/analysis.h"
#include "zql/access/scan_descriptor.h"

namespace zelto::zql::planner {

using types::Value;
using zql_shared::PathStep;
using zql_shared::ScalarExpr;
using SE = ScalarExpr;

namespace {

constexpr std::string_view kNode = "_node";

// The synchronous evaluation without a document gives a value.
bool has_value_alone(const ScalarExpr& e) {
  // A missing result counts as no value, so such an expression makes get_simple_ref ask for all
  // columns. So does one whose evaluation fails for want of a document.
  auto r = expression::evaluate_expr(e, nullptr);
  return r && !r->is_missing();
}

// A name between back-quotes, every back-quote inside it doubled: a collection, alias or field
// name, which other peers may choose, is never read back as statement text by the node.
std::string identifier(std::string_view name) {
  std::string out;
  zql_shared::print_identifier(out, name);
  return out;
}

SimpleRef column(std::string_view name) {
  // The pseudo-field is no column to fetch. A projection of `_node` alone thus ends up as the
  // column list "1".
  if (name == kNode) return SimpleRef::none();
  return SimpleRef::of({identifier(name)});
}

// The operands whose columns add up, for the kinds that combine them; nothing for other kinds.
std::optional<std::vector<const ScalarExpr*>> combined_operands(const ScalarExpr& e) {
  // The pointers borrow from `e` and are valid only as long as it is. Kinds not named here, such
  // as NOT or CASE, give nothing, and get_simple_ref then asks for all columns unless the
  // expression has a value of its own.
  std::vector<const ScalarExpr*> out;
  const auto list = [&](const std::vector<ScalarExpr>& l) {
    for (const ScalarExpr& x : l) out.push_back(&x);
  };
  if (const auto* c = e.get_if<SE::Comparison>()) {
    out = {c->lhs.get(), c->rhs.get()};
  } else if (const auto* f = e.get_if<SE::Function>()) {
    list(f->args);
  } else if (const auto* f = e.get_if<SE::AsyncFunction>()) {
    list(f->args);
  } else if (const auto* a = e.get_if<SE::Aggregate>()) {
    out = {&a->aggregate->arg};
  } else if (const auto* b = e.get_if<SE::Between>()) {
    out = {b->expr.get(), b->low.get(), b->high.get()};
  } else if (const auto* s = e.get_if<SE::ArraySearch>()) {
    out = {s->expr.get(), s->condition.get()};
  } else if (const auto* t = e.get_if<SE::ArrayObjectTransform>()) {
    // Every body expression as well as the source: a body may read the collection too, and a
    // column left out would be missing from the remote rows.
    out = {t->source.get()};
    if (t->n_expr) out.push_back(t->n_expr->get());
    out.push_back(t->v_expr.get());
    if (t->condition) out.push_back(t->condition->get());
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Errs towards AllColumns: a wider row only costs transfer, while a column left out would be
// missing from the rows the nodes send. The checks run from the direct forms to the general ones,
// and the last resort is to evaluate the expression without a document.
SimpleRef get_simple_ref(std::string_view alias, const ScalarExpr& expr) {
  if (const auto* id = expr.get_if<SE::GetDocumentId>(); id && id->alias == alias) return SimpleRef::of({"`_id`"});
  // Only the first step counts, since columns are top-level fields: a.b.c asks for `a`.
  if (const auto* m = expr.get_if<SE::MaterializeCrdt>(); m && m->collection == alias && !m->document_path.empty()) {
    return column(m->document_path.front().key);
  }
  if (const auto* p = expr.get_if<SE::ValuePath>()) {
    if (const auto* id = p->expr->get_if<SE::GetDocumentId>(); id && id->alias == alias) {
      return SimpleRef::of({"`_id`"});
    }
    // A path is narrowed only when it starts at the whole document and its first step is a field
    // name. An index as first step, or a path on top of an already extracted field, falls through
    // to all columns.
    const auto* m = p->expr->get_if<SE::MaterializeCrdt>();
    if (m && m->collection == alias && m->document_path.empty() && !p->path.empty()) {
      if (const auto* f = std::get_if<PathStep::ObjectField>(&p->path.front().step)) return column(f->name);
    }
    return SimpleRef::all();
  }
  if (auto operands = combined_operands(expr)) {
    // Operand order and duplicates are kept: concat(b, a, b) gives `b`, `a`, `b`, and
    // remote_columns removes the repeats. One operand that needs all columns settles the result at
    // once; operands that read none add nothing.
    std::vector<std::string> columns;
    for (const ScalarExpr* op : *operands) {
      SimpleRef r = get_simple_ref(alias, *op);
      if (r.kind == SimpleRef::Kind::AllColumns) return r;
      for (std::string& c : r.columns) columns.push_back(std::move(c));
    }
    return columns.empty() ? SimpleRef::none() : SimpleRef::of(std::move(columns));
  }
  // A constant such as "x" reads no column. A field of another collection has no value without a
  // document, so it gives all columns.
  return has_value_alone(expr) ? SimpleRef::none() : SimpleRef::all();
}

namespace {

// The path must be exactly `_node`: a field below it, as in `_node.x`, does not select nodes.
bool is_node_path(const zql_shared::CrdtPath& path) { return path.size() == 1 && path.front().key == kNode; }

bool mentions_node(std::string_view alias, const ScalarExpr& e) {
  if (const auto* m = e.get_if<SE::MaterializeCrdt>()) return m->collection == alias && is_node_path(m->document_path);
  if (const auto* p = e.get_if<SE::ValuePath>()) {
    const auto* m = p->expr->get_if<SE::MaterializeCrdt>();
    if (!m) return false;
    if (is_node_path(m->document_path) && p->path.empty()) return true;
    // The same field in its other form, a one-step path over the whole document.
    if (m->document_path.empty() && p->path.size() == 1) {
      const auto* f = std::get_if<PathStep::ObjectField>(&p->path.front().step);
      return f && f->name == kNode;
    }
  }
  return false;
}

// The operands searched for a mention of `_node` by the kinds that give themselves whole.
std::vector<const ScalarExpr*> searched_operands(const ScalarExpr& e) {
  // Differs from combined_operands on purpose of use: this list decides whether a predicate
  // depends on the node. For IN, array searches and transforms only the tested operand or source
  // is listed, so 'n1' IN [p._node] is no node filter. A kind without a branch gives an empty
  // list. The pointers borrow from `e`.
  std::vector<const ScalarExpr*> out;
  const auto list = [&](const std::vector<ScalarExpr>& l) {
    for (const ScalarExpr& x : l) out.push_back(&x);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, SE::Comparison>) {
          out = {n.lhs.get(), n.rhs.get()};
        } else if constexpr (std::is_same_v<T, SE::Function> || std::is_same_v<T, SE::AsyncFunction>) {
          list(n.args);
        } else if constexpr (std::is_same_v<T, SE::Between>) {
          out = {n.expr.get(), n.low.get(), n.high.get()};
        } else if constexpr (std::is_same_v<T, SE::Case>) {
          if (n.simple) out.push_back(n.simple->get());
          for (const SE::WhenThen& wt : n.when_then) {
            out.push_back(wt.when.get());
            out.push_back(wt.then.get());
          }
          if (n.case_else) out.push_back(n.case_else->get());
        } else if constexpr (std::is_same_v<T, SE::DynamicObjectLiteral> || std::is_same_v<T, SE::DynamicArrayLiteral>) {
          list(n.list);
        } else if constexpr (std::is_same_v<T, SE::ValuePath> || std::is_same_v<T, SE::Not> ||
                             std::is_same_v<T, SE::IsMissing> || std::is_same_v<T, SE::IsNotMissing> ||
                             std::is_same_v<T, SE::IsNull> || std::is_same_v<T, SE::IsNotNull> ||
                             std::is_same_v<T, SE::In> || std::is_same_v<T, SE::Is> || std::is_same_v<T, SE::Like>) {
          out = {n.expr.get()};
        } else if constexpr (std::is_same_v<T, SE::InExpr>) {
          out = {&n.expr()};
        } else if constexpr (std::is_same_v<T, SE::ArraySearch>) {
          out = {n.expr.get()};
        } else if constexpr (std::is_same_v<T, SE::ArrayObjectTransform>) {
          out = {n.source.get()};
        }
      },
      e.node());
  return out;
}

}  // namespace

std::optional<ScalarExpr> extract_node_filter(std::string_view alias, const ScalarExpr& predicate) {
  if (mentions_node(alias, predicate)) return predicate;
  // Dropping a conjunct only loosens the filter, so the parts without `_node` can go: `_node =
  // 'n1' AND a > 1` becomes `_node = 'n1'`. It may select a node without matching rows but loses
  // none that has some. A single part is returned bare, with no AND around it.
  if (const auto* a = predicate.get_if<SE::And>()) {
    std::vector<ScalarExpr> filters;
    for (const ScalarExpr& op : a->list) {
      if (auto f = extract_node_filter(alias, op)) filters.push_back(std::move(*f));
    }
    if (filters.empty()) return std::nullopt;
    if (filters.size() == 1) return std::move(filters.front());
    return ScalarExpr(SE::And{std::move(filters)});
  }
  // Each branch must restrict the node. With `_node = 'n1' OR a > 1` a row on any node can match
  // through the second branch, so no node may be ruled out and there is no filter.
  if (const auto* o = predicate.get_if<SE::Or>()) {
    std::vector<ScalarExpr> filters;
    for (const ScalarExpr& op : o->list) {
      auto f = extract_node_filter(alias, op);
      if (!f) return std::nullopt;
      filters.push_back(std::move(*f));
    }
    return ScalarExpr(SE::Or{std::move(filters)});
  }
  // The wrapper is dropped: the result comes from the inner expression.
  if (const auto* p = predicate.get_if<SE::AttachmentPath>()) return extract_node_filter(alias, *p->expr);
  // For other kinds the recursion only answers whether `_node` occurs; the predicate is then kept
  // whole. Trimming inside it would change its meaning: NOT (_node = 'n1') must stay as it is.
  for (const ScalarExpr* op : searched_operands(predicate)) {
    if (extract_node_filter(alias, *op)) return predicate;
  }
  return std::nullopt;
}

std::string remote_columns(std::string_view alias, const RemoteSelectParts& select) {
  std::vector<const ScalarExpr*> consulted;
  for (const resolver::select::Binding& b : select.group_by) consulted.push_back(&b.expr);
  if (select.aggregates) {
    for (const zql_shared::Aggregate& a : *select.aggregates) consulted.push_back(&a.arg);
  }
  // The projection counts only when there is neither a group key nor an aggregate. A projection of
  // q.z alone gives "*", but with GROUP BY p.b the list is just `b`.
  if (consulted.empty()) {
    for (const resolver::select::Binding& b : select.projection) consulted.push_back(&b.expr);
  }
  // The set removes repeats and fixes the order whatever the order of the expressions, so the same
  // reads give the same text. "1" sorts before a back-quote, hence "1,`a`".
  std::set<std::string> columns;
  for (const ScalarExpr* e : consulted) {
    SimpleRef r = get_simple_ref(alias, *e);
    switch (r.kind) {
      // The constant gives the node something to select, so its rows still arrive when no column
      // of them is read.
      case SimpleRef::Kind::NoColumn: columns.insert("1"); break;
      case SimpleRef::Kind::AllColumns: return "*";
      case SimpleRef::Kind::Columns:
        for (std::string& c : r.columns) columns.insert(std::move(c));
        break;
    }
  }
  // Reached with an empty set when there was nothing to consult at all, for example for a default
  // RemoteSelectParts.
  if (columns.empty()) return "*";
  std::string out;
  for (const std::string& c : columns) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

namespace {

// A datasource name stands bare when it is a plain name, as every datasource of this system's
// is; any other text is quoted so that it cannot change the statement around it.
std::string datasource_name(std::string_view name) {
  const auto plain_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // A leading digit or an empty name fails this test and is quoted, as is a name with a character
  // outside ASCII letters, digits and the underscore.
  bool plain = !name.empty() && plain_start(name.front());
  for (char c : name) plain = plain && (plain_start(c) || (c >= '0' && c <= '9'));
  return plain ? std::string(name) : identifier(name);
}

}  // namespace

// The order of the appended pieces is the grammar's: columns, source, alias, USE IDS, WHERE,
// LIMIT. With projection b, a and limit 5, offset 2 the text is SELECT `a`,`b` FROM system:`c` `p`
// LIMIT 7.
RemoteStatement build_remote_statement(const resolver::Collection& collection, const RemoteSelectParts& select,
                                       const RemotePlannerParts& planner) {
  RemoteStatement out;
  std::string& text = out.text;
  text = "SELECT ";
  text += remote_columns(collection.alias, select);
  text += " FROM ";
  text += datasource_name(collection.datasource);
  text += ':';
  zql_shared::print_identifier(text, collection.name);
  text += ' ';
  zql_shared::print_identifier(text, collection.alias);
  if (collection.ids) {
    text += " USE IDS ";
    for (std::size_t i = 0; i < collection.ids->size(); ++i) {
      if (i > 0) text += ',';
      (*collection.ids)[i].print(text);
    }
  }
  if (planner.predicate) {
    // With a node filter no WHERE is written and has_where stays false, even if other conjuncts
    // exist: for `_node = 'n1' AND a > 1` the caller still has to apply the predicate locally.
    out.node_filter = extract_node_filter(collection.alias, *planner.predicate);
    if (!out.node_filter) {
      const auto part = expression::extract_for_collection::extract(
          *planner.predicate, collection.alias, std::span<const std::string>{}, false);
      // A part that is plainly true or does not touch the collection would select nothing, so it
      // is left out and has_where stays false.
      if (part && part->references_collection && !expression::is_true_expr(part->expr)) {
        text += " WHERE ";
        part->expr.print(text);
        out.has_where = true;
      }
    }
  }
  // Sorting, grouping and DISTINCT work on the rows of all nodes together, so cutting one node's
  // rows early could change their result.
  if (!collection.ids && !planner.has_order_by && !select.distinct && !planner.grouping && select.limit) {
    const std::uint64_t offset = select.offset.value_or(0);
    // A node cannot know how many of its rows the offset will skip, so it must send limit plus
    // offset rows: 5 and 2 give 7. The comparison is made before adding, so a huge limit stops at
    // the maximum and does not wrap round to a small one. A sum of 0 writes no clause.
    const std::uint64_t n = *select.limit > std::numeric_limits<std::uint64_t>::max() - offset
                                ? std::numeric_limits<std::uint64_t>::max()
                                : *select.limit + offset;
    if (n != 0) text += " LIMIT " + std::to_string(n);
  }
  return out;
}

runtime::Task<std::optional<RemoteScanOutcome>> build_remote_scan(RemoteScanState state,
                                                                  const access::CollectionDescriptor& descriptor,
                                                                  const resolver::Collection& collection,
                                                                  RemoteSelectParts select) {
  // Both conditions are tested before the store is asked. When either fails, the planner's node
  // list keeps its earlier content.
  if (state.auth.empty() || !descriptor.coalesce_remote()) co_return std::nullopt;
  // The list is replaced before the test for emptiness, so an empty answer also clears nodes
  // remembered from before.
  state.remote_nodes = co_await state.store_access.remote_nodes();
  if (state.remote_nodes.empty()) co_return std::nullopt;

  RemoteStatement statement = build_remote_statement(collection, select, state.planner);
  std::vector<plan::PlanOperator> scans;
  scans.reserve(state.remote_nodes.size());
  for (const std::string& node : state.remote_nodes) {
    // fetch_add returns the value before the increment. From 5, two nodes take ids 5 and 6, and
    // the union below takes 7.
    const std::uint64_t id = state.next_op_id.fetch_add(1);
    // The scan's own limit and offset stay empty because the limit travels in the text. The auth
    // text is copied, so the operator does not depend on the borrowed view, and each node gets the
    // same statement and filter.
    access::ScanDescriptor scan{std::nullopt, std::nullopt,
                              access::ScanOperation{access::RemoteQueryScanOperation{
                                  std::string(state.auth), statement.text, {}, node, statement.node_filter}},
                              access::DiffScanCondition::Never};
    scans.push_back(plan::PlanOperator::new_remote_query_scan(id, "system", collection.alias, std::move(scan)));
  }
  if (scans.size() == 1) {
    state.ops.push_back(std::move(scans.front()));
  } else {
    // The last argument keeps duplicates: equal rows from different nodes are separate results.
    state.ops.push_back(plan::PlanOperator::new_union_scan(state.next_op_id.fetch_add(1), std::move(scans), true));
  }
  // The filter may be moved only here, since the loop above copies it into each scan.
  co_return RemoteScanOutcome{statement.has_where, std::move(statement.node_filter)};
}

}  // namespace zelto::zql::planner
