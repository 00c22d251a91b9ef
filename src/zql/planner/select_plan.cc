// SELECT planning: one access path per FROM term, nested-loop joins for the later terms, then
// the WHERE work that the terms left, grouping, HAVING, projection, DISTINCT, sorting, OFFSET,
// LIMIT and the final projection, wrapped in one sequence node.
#include <algorithm>
#include <utility>
#include <vector>

#include "zql/access/store_access.h"
#include "zql/expression/analysis.h"
#include "zql/planner/collection_access.h"
#include "zql/planner/directives.h"
#include "zql/planner/id_list.h"
#include "zql/planner/planner.h"
#include "zql/plan/relational/filter.h"

namespace zelto::zql::planner {

using plan::PlanKind;
using plan::PlanOperator;
using resolver::select::FromTerm;
using resolver::select::Select;
using zql_shared::EvalError;
using zql_shared::ScalarExpr;
namespace ex = expression::extract_for_collection;

namespace {

constexpr std::string_view kProjectionName = "$$(projection)$$";

bool truthy(const ScalarExpr& e) { return expression::is_expr_truthy(e, nullptr); }

// The AND of two optional parts: the one present, one of two equal ones, and a true side drops
// out.
std::optional<ScalarExpr> and_parts(std::optional<ScalarExpr> a, std::optional<ScalarExpr> b) {
  if (!b) return a;
  if (!a) return b;
  if (*a == *b) return a;
  const bool ta = truthy(*a);
  const bool tb = truthy(*b);
  if (ta && tb) return ScalarExpr::literal(types::Value(true));
  if (ta) return b;
  if (tb) return a;
  return ScalarExpr(ScalarExpr::And{{std::move(*a), std::move(*b)}});
}

// The part of `expr` for `alias` read with `bound` bound, when it restricts that collection.
std::optional<ScalarExpr> restricting_part(const ScalarExpr& expr, std::string_view alias,
                                           std::span<const std::string> bound) {
  auto part = ex::extract(expr, alias, bound, true);
  if (!part || !part->references_collection) return std::nullopt;
  return std::move(part->expr);
}

// The alias of a FROM term, from its collection or its expression source.
std::string term_alias(const FromTerm& term) {
  if (const auto* c = term.from.collection()) return c->alias;
  return std::get<resolver::select::Source::Expr>(term.from.node).alias;
}

std::optional<std::string> only_alias(const Select& select) {
  if (select.from.size() != 1) return std::nullopt;
  return term_alias(select.from.front());
}

// The terms of the AND tree of `e`, leaves only.
void and_leaves(const ScalarExpr& e, std::vector<const ScalarExpr*>& out) {
  if (const auto* a = e.get_if<ScalarExpr::And>()) {
    for (const ScalarExpr& t : a->list) and_leaves(t, out);
    return;
  }
  out.push_back(&e);
}

// Whether every AND term of the WHERE went whole into the filter of some FROM term or into the
// part that reads no collection. The parts taken for a term may be wider than the WHERE: the
// terms of an AND beneath an OR that do not restrict the collection are left out of them, and a
// term that none can take (NOT over a condition on two collections, for example) is in none.
bool every_term_placed_whole(const Select& select) {
  std::vector<const ScalarExpr*> leaves;
  and_leaves(select.pred, leaves);
  return std::ranges::all_of(leaves, [&](const ScalarExpr* leaf) {
    if (auto part = ex::extract(*leaf, std::nullopt, std::nullopt, false); part && part->expr == *leaf) return true;
    std::vector<std::string> bound;
    for (const FromTerm& term : select.from) {
      bound.push_back(term_alias(term));
      if (auto part = restricting_part(*leaf, bound.back(), bound); part && *part == *leaf) return true;
    }
    return false;
  });
}

const plan::filter::FilterOperator* as_filter(const PlanOperator& op) {
  return op.get_if<plan::filter::FilterOperator>();
}

}  // namespace

runtime::Task<std::expected<PlanOperator, errors::Error>> Planner::plan_select(const Select& select) {
  using Result = std::expected<PlanOperator, errors::Error>;
  if (feature_flags.subscription()) {
    co_return Result(std::unexpect, EvalError::internal_execution_error("Attempt to plan an original syntax statement"));
  }
  const std::uint64_t max_joins =
      directives::get_directive<std::uint64_t>(directives, "", directives::kMaxJoins).value_or(directives::kDefaultMaxJoins);
  const std::size_t joins = select.from.empty() ? 0 : select.from.size() - 1;
  if (joins > max_joins) co_return Result(std::unexpect, EvalError::too_many_joins());

  const bool aggregating = !select.group_by.second.empty();
  // Folded without a group, a group key reads as MISSING instead of failing, so a HAVING over
  // the keys would seem constant when it is not: only one that reads nothing of the group (no
  // key, no aggregate, in none of its parts) may answer for every group.
  if ((!aggregating && fold(select.pred) == Fold::NotTrue) ||
      (aggregating && select.having && zql_shared::is_request_constant(**select.having) &&
       fold(**select.having) == Fold::NotTrue)) {
    co_return PlanOperator::new_value_scan(next_id(), only_alias(select), {}, false);
  }

  // Set-up.
  order_by = select.order_by;
  id_order_added = false;
  const bool star = select.projection.empty() && !select.raw_projection;
  if (store_access().is_live_query_observer()) {
    // Observers see rows in a stable order: by document id after the statement's own terms.
    if (star && feature_flags.legacy_projection()) id_order_added = true;
    const ScalarExpr id = zql_shared::CompiledExpr::from_id().expr();
    if (std::ranges::any_of(order_by, [&](const OrderByTerm& t) { return t.first.expr() == id; })) {
      id_order_added = false;
    } else {
      order_by.emplace_back(zql_shared::CompiledExpr::from_id(), types::QuerySortDirection::Ascending);
    }
  }
  bool final_by_alias = star && feature_flags.legacy_projection();
  order_pending = !order_by.empty();
  sort_before_fetch = false;
  limit_applied = false;
  grouping = !select.group_by.first.empty() || aggregating || select.having.has_value();
  // LIMIT and OFFSET go into the access path only when no filter of the whole WHERE has to
  // follow it (step below).
  whole_where_after = expression::contains_async_function(select.pred) ||
                                 (select.from.size() >= 2 && expression::has_or_terms(select.pred)) ||
                                 !every_term_placed_whole(select);
  if (order_by.empty() && !select.distinct && !grouping && select.from.size() == 1 && !whole_where_after) {
    pushed_limit = select.limit;
    pushed_offset = select.offset;
  } else {
    pushed_limit.reset();
    pushed_offset.reset();
  }
  independent_predicate.reset();
  if (auto part = ex::extract(select.pred, std::nullopt, std::nullopt, false); part && !truthy(part->expr)) {
    independent_predicate = std::move(part->expr);
  }
  std::optional<ScalarExpr> residual;
  std::vector<std::string> bound;
  std::vector<std::string> unindexed;

  // FROM terms.
  for (std::size_t i = 0; i < select.from.size(); ++i) {
    const FromTerm& term = select.from[i];
    const FromTerm* next = i + 1 < select.from.size() ? &select.from[i + 1] : nullptr;
    const resolver::Collection* collection = term.from.collection();
    if (collection == nullptr) {
      co_return Result(std::unexpect, EvalError::internal_execution_error("Attempt to plan an unsupported statement"));
    }
    const std::string& alias = collection->alias;
    bound.push_back(alias);

    std::optional<ScalarExpr> where = restricting_part(select.pred, alias, bound);
    std::optional<ScalarExpr> join;
    if (term.on) {
      join = *term.on;
    } else if (next != nullptr && next->on) {
      join = restricting_part(*next->on, alias, bound);
      if (join && next->outer) {
        const std::vector<std::string> only_this{alias};
        join = restricting_part(*join, term_alias(*next), only_this);
      }
    }
    ScalarExpr filter = ScalarExpr::literal(types::Value(true));
    if (term.outer) {
      if (join) filter = std::move(*join);
      if (where) {
        if (!residual) {
          residual = std::move(*where);
        } else if (auto* conj = std::get_if<ScalarExpr::And>(&residual->node())) {
          conj->list.push_back(std::move(*where));
        } else {
          residual = and_of(std::move(*residual), std::move(*where));
        }
      }
    } else if (auto both = and_parts(std::move(join), std::move(where))) {
      filter = std::move(*both);
    }

    std::vector<PlanOperator> pipeline;
    std::swap(pipeline, ops);
    auto planned = co_await plan_collection_access(select, *collection, std::move(filter), bound);
    std::vector<PlanOperator> own;
    std::swap(own, ops);
    std::swap(ops, pipeline);
    if (!planned) co_return Result(std::unexpect, std::move(planned.error()));

    if (bound.size() >= 2) {
      const auto index = directives::get_directive<std::vector<std::string>>(directives, alias, directives::kIndex);
      if (!index.is_unusable() && !own.empty() && own.front().kind() == PlanKind::Scan) {
        unindexed.push_back("\"" + alias + "\"");
      }
    }

    if (ops.empty()) {
      for (auto& op : own) ops.push_back(std::move(op));
      continue;
    }
    std::optional<ScalarExpr> condition;
    std::optional<PlanOperator> inner;
    if (own.size() == 1) {
      inner = std::move(own.front());
      condition = term.on;
    } else {
      if (const auto* f = as_filter(own.back())) {
        condition = f->condition;
        own.pop_back();
      } else {
        condition = term.on;
      }
      inner = PlanOperator::new_sequence(next_id(), std::move(own));
    }
    add_op(PlanOperator::new_nl_join(next_id(), term.outer, std::move(*inner), std::move(condition)));
  }
  if (!unindexed.empty()) {
    std::string names;
    for (const std::string& a : unindexed) {
      if (!names.empty()) names += " and ";
      names += a;
    }
    co_return Result(std::unexpect, EvalError::joins_restricted(std::move(names)));
  }

  // Remaining WHERE work.
  predicate = select.pred;
  predicate_is_true = truthy(select.pred);
  if (whole_where_after) {
    add_op(PlanOperator::new_filter(next_id(), select.pred));
  } else {
    std::optional<ScalarExpr> independent = std::move(independent_predicate);
    independent_predicate.reset();
    std::optional<ScalarExpr> rest;
    if (independent && residual) {
      rest = and_of(std::move(*independent), std::move(*residual));
    } else {
      rest = independent ? std::move(independent) : std::move(residual);
    }
    residual.reset();
    if (rest) {
      if (!ops.empty()) {
        if (const auto* f = as_filter(ops.back())) {
          rest = and_of(f->condition, std::move(*rest));
          ops.pop_back();
        }
      }
      if (select.from.size() == 1 && fold(*rest) == Fold::NotTrue) {
        if (!ops.empty() && ops.back().kind() == PlanKind::CountScan) grouping = true;
        ops.clear();
        add_op(PlanOperator::new_value_scan(next_id(), term_alias(select.from.front()), {}, false));
      } else {
        add_op(PlanOperator::new_filter(next_id(), std::move(*rest)));
      }
    }
  }

  if (grouping) add_op(PlanOperator::new_group_by(next_id(), select.group_by.first, select.group_by.second));
  if (select.having) add_op(PlanOperator::new_filter(next_id(), **select.having));
  if (order_pending || select.distinct) {
    if (!select.projection.empty()) {
      add_op(PlanOperator::new_projection(next_id(), select.projection, true));
    } else if (select.raw_projection) {
      add_op(PlanOperator::new_raw_projection(next_id(), **select.raw_projection));
    }
  }

  if (order_pending && select.distinct) {
    BindingsExtractor names;
    for (const auto& term : order_by) names.extract(term.first.expr());
    const bool reads_projection_only =
        std::ranges::all_of(names.names(), [](const std::string& n) { return n == kProjectionName; });
    if (reads_projection_only) {
      add_op(PlanOperator::new_distinct(next_id()));
      add_op(PlanOperator::new_sort(next_id(), sort_terms(order_by), select.limit, select.offset));
      limit_applied = true;
    } else {
      add_op(PlanOperator::new_sort(next_id(), sort_terms(order_by), std::nullopt, std::nullopt));
      add_op(PlanOperator::new_distinct(next_id()));
    }
  } else if (order_pending) {
    add_op(PlanOperator::new_sort(next_id(), sort_terms(order_by), select.limit, select.offset));
    limit_applied = true;
  } else if (select.distinct) {
    add_op(PlanOperator::new_distinct(next_id()));
  }

  if (!limit_applied) {
    if (!pushed_offset && select.offset) add_op(PlanOperator::new_offset(next_id(), *select.offset));
    if (!pushed_limit && select.limit) add_op(PlanOperator::new_limit(next_id(), *select.limit));
  }

  if (!order_pending && !select.distinct) {
    if (!select.projection.empty()) {
      add_op(PlanOperator::new_projection(next_id(), select.projection, false));
      final_by_alias = false;
    } else if (select.raw_projection) {
      add_op(PlanOperator::new_raw_projection(next_id(), **select.raw_projection));
      final_by_alias = false;
    }
  } else if (!select.projection.empty()) {
    add_op(PlanOperator::new_final_projection(next_id(), std::string()));
    final_by_alias = false;
  }
  if (final_by_alias) add_op(PlanOperator::new_final_projection(next_id(), only_alias(select)));

  std::vector<PlanOperator> all;
  std::swap(all, ops);
  co_return PlanOperator::new_sequence(next_id(), std::move(all));
}

}  // namespace zelto::zql::planner
