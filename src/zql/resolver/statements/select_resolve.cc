/*
 * Walks a parsed query in a fixed order: flag checks, FROM, WHERE, projection, GROUP BY, HAVING,
 * ORDER BY, a rewrite of grouped or sorted terms, then LIMIT and OFFSET. The first failure
 * returns, so this order also decides which error a statement with several faults reports.
 * Collections found in FROM form the scope of the later conversions. Aggregates from the
 * projection, HAVING and ORDER BY meet in one set, and a non-empty set makes the query grouped
 * even without GROUP BY. The rewrite follows the conversions because it needs the complete lists
 * of keys and columns.
 */
#include "zql/resolver/statements/select_resolve.h"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "logging/panic.h"
#include "zql/resolver/binding/converter.h"
#include "zql/resolver/binding/bindings_resolve.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/records/sync_context.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql::resolver::select {

namespace ast = zql_shared::ast;
using errors::ResolverError;
using expression::NameBinding;
using zql_shared::CompiledExpr;
using zql_shared::OnUnknownType;
using zql_shared::ScalarExpr;

namespace {

// The same rule goes to the collections and to the expressions over them, so both treat a field
// without a declared type alike.
OnUnknownType unknown_type_rule(std::uint64_t flags) {
  return (flags & kLenientTypes) != 0 ? OnUnknownType::LatestVariant : OnUnknownType::Register;
}

// Looks at the top node only: COUNT(*) qualifies, COUNT(*) + 1 does not.
bool is_aggregate(const ScalarExpr& e) { return e.get_if<ScalarExpr::Aggregate>() != nullptr; }

// The whole expression is one aggregate call.
bool is_aggregate(const CompiledExpr& e) { return is_aggregate(e.expr()); }

// Puts each column's expression in place of the references to it by name; whether there was any.
// Variables of searches and transforms carry no qualification, so they are never taken for one.
bool replace_column_names(ScalarExpr& e, const std::unordered_map<std::string_view, ScalarExpr>& columns) {
  if (const auto* ref = e.get_if<ScalarExpr::BindingRef>()) {
    if (ref->alias != kProjectionQualification) return false;
    auto it = columns.find(ref->name);
    if (it == columns.end()) return false;
    // Assigns a copy, as the map serves further terms, and returns without descending into it. The
    // inserted expression may itself read a field called like the column, and that read must stay
    // as it is.
    e = it->second;
    return true;
  }
  bool replaced = false;
  // The call stands to the left of ||, so a hit in one part does not keep the remaining parts from
  // being visited: in a - b with both a and b as columns, both are replaced.
  zql_shared::for_each_subexpr(e, [&](ScalarExpr& part) { replaced = replace_column_names(part, columns) || replaced; });
  return replaced;
}

}  // namespace

std::string unnamed_column_name(std::size_t position) { return "($" + std::to_string(position) + ")"; }

std::string group_key_name(std::size_t position) { return "$$(group_by_key_" + std::to_string(position) + ")$$"; }

std::string unnamed_item_alias(const ast::Expr& e, std::size_t position) {
  if (const auto* ident = e.get_if<ast::Ident>()) return ident->value;
  if (const auto* path = e.get_if<ast::Expr::Path>(); path && !path->components.empty()) {
    // Only a path that ends in a field has a name to lend: b.c gives c, while d[0] in third place
    // falls through to ($3).
    if (const auto* field = std::get_if<ast::PathComponent::Field>(&path->components.back().node)) {
      return field->ident.value;
    }
  }
  return unnamed_column_name(position);
}

// The Path node is required even around a lone name: a qualifier that is a bare Ident gives false.
bool is_wildcard_qualifier(const ast::Expr& e) {
  const auto* path = e.get_if<ast::Expr::Path>();
  return path != nullptr && path->expr->get_if<ast::Ident>() != nullptr;
}

// `aliases` holds the aliases of `columns`, so that a wide projection is not compared pairwise.
std::expected<void, ResolverError> append_column(std::vector<Binding>& columns,
                                                std::unordered_set<std::string>& aliases,
                                                zql_shared::AggregateSet& aggregates, ScalarExpr expr,
                                                std::string alias, std::optional<std::string> qualification) {
  // Wildcards come with an empty alias and skip the check, so x.*, x.* is accepted. The set stores
  // a copy, since alias is still to be moved into the binding or the error. A refusal returns
  // before columns or aggregates have changed.
  if (!alias.empty() && !aliases.insert(alias).second) {
    return std::unexpected(ResolverError::DuplicateAlias{std::move(alias)});
  }
  // Gathering reads expr and therefore has to precede the move into the Binding. The aggregate
  // also stays in the column's own expression.
  expr.extract_aggregates_to(aggregates);
  columns.push_back(Binding{std::move(expr), std::move(alias), std::move(qualification)});
  return {};
}

std::expected<std::optional<std::uint64_t>, ResolverError> resolve_rows_to_return(
    const std::optional<ast::RowsToReturn>& clause, const Parameters& arguments) {
  // No clause is a success holding an empty optional, so a caller tests the expected for an error
  // first and the optional for a number second.
  if (!clause) return std::nullopt;
  if (const auto* fixed = std::get_if<ast::RowsToReturn::Fixed>(&clause->node)) {
    return static_cast<std::uint64_t>(fixed->count);
  }
  const std::string& name = std::get<ast::RowsToReturn::Parameter>(clause->node).name.value;
  auto it = arguments.find(name);
  if (it == arguments.end()) return std::unexpected(ResolverError::MissingParameterError{name});
  // The count is the value: the statement serves these arguments only.
  if (ParameterScope* scope = ParameterScope::current()) scope->fold();
  const types::Value& v = it->second;
  if (const auto* u = v.if_u64()) return *u;
  if (const auto* i = v.if_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  // NaN fails the first comparison, infinity the finiteness test and 2.5 the truncation test, so
  // all three end in the error below. -0.0 passes and gives 0.
  if (const auto* f = v.if_f64(); f && *f >= 0 && std::isfinite(*f) && std::trunc(*f) == *f) {
    // 2^64 and above saturate.
    if (*f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*f);
  }
  return std::unexpected(ResolverError::ExpectedUsizeArgument{name});
}

// The query is taken by value because parts of it are moved into the record: each FROM collection
// in the loop below, the directives at the end.
std::expected<Select, ResolverError> resolve_select(std::string_view text, ast::Query query,
                                                    const Parameters& arguments, std::uint64_t flags) {
  const OnUnknownType rule = unknown_type_rule(flags);

  // A subscription is only ever SELECT * FROM one collection WHERE ...
  bool subscription = false;
  // These checks come before the joins bit is looked at, and their order picks the message: SELECT
  // a FROM x JOIN y reports the projection, not the join.
  if ((flags & kSubscriptionForm) != 0) {
    if (query.projection.size() != 1 || !std::holds_alternative<ast::SelectItem::Wildcard>(query.projection[0].node)) {
      return std::unexpected(ResolverError::unsupported("A projection other than wildcard (*)"));
    }
    if (query.from.size() != 1) return std::unexpected(ResolverError::unsupported("Joining"));
    const auto* collection = std::get_if<ast::Collection>(&query.from[0].from.node);
    if (collection == nullptr) return std::unexpected(ResolverError::unsupported("An expression source"));
    if (collection->ids) return std::unexpected(ResolverError::unsupported("USE IDS"));
    if (query.distinct) return std::unexpected(ResolverError::unsupported("DISTINCT"));
    if (!query.group_by.empty() || query.having) return std::unexpected(ResolverError::unsupported("Grouping"));
    // From here on this changes two things: WHERE and ORDER BY are compiled without a default
    // alias, and ORDER BY terms neither see projection names nor add to the aggregates.
    subscription = true;
  }

  // Applies to plain SELECT statements too when the bit is set. OFFSET is not covered.
  if ((flags & kRestrictSubscriptions) != 0 && (!query.order_by.empty() || query.limit)) {
    return std::unexpected(ResolverError::unsupported("Limit or Order by"));
  }
  // The test is for exactly one term, so without the joins bit an empty FROM is refused as well.
  if ((flags & kJoinsAdmitted) == 0 && query.from.size() != 1) return std::unexpected(ResolverError::unsupported("Joining"));

  // With a single source, unqualified names refer to it.
  std::optional<std::string> default_alias;
  // FROM cars AS c gives c, FROM cars gives cars. With more terms it stays empty, which also rules
  // out RAW. It has to be read here, because the FROM loop moves the collection out of the query.
  if (query.from.size() == 1) {
    const auto* collection = std::get_if<ast::Collection>(&query.from[0].from.node);
    if (collection == nullptr) return std::unexpected(ResolverError::unsupported("An expression source"));
    default_alias = collection->alias ? collection->alias->value : collection->name.value;
  }

  // FROM terms in written order; a RIGHT OUTER join is turned around into a LEFT OUTER one, so the
  // planner only ever sees inner and left joins.
  std::vector<Collection> collections;
  // collections keeps the written order and serves as the name scope, while from goes into the
  // record and may be reordered by a RIGHT OUTER join.
  std::vector<FromTerm> from;
  for (auto& term : query.from) {
    auto* term_collection = std::get_if<ast::Collection>(&term.from.node);
    if (term_collection == nullptr) return std::unexpected(ResolverError::unsupported("An expression source"));
    auto collection = collection::try_from_ast(std::move(*term_collection), rule, arguments);
    if (!collection) return std::unexpected(std::move(collection.error()));
    // Aliases are compared, not names: cars JOIN cars AS x passes, cars c JOIN bikes c does not.
    for (const auto& earlier : collections) {
      if (earlier.alias == collection->alias) {
        return std::unexpected(ResolverError::DuplicateCollectionAlias{collection->alias});
      }
    }
    // Added before the condition is compiled, so ON can read its own term and the earlier ones,
    // but none written after it. It is a copy, since the collection itself is moved into the
    // Source below.
    collections.push_back(*collection);

    std::optional<ScalarExpr> on;
    if (term.on) {
      auto compiled = resolver::convert_with_formalise(*term.on, std::nullopt, arguments, collections, rule,
                                                         /*allow_aggregates=*/false, nullptr);
      if (!compiled) return std::unexpected(std::move(compiled.error()));
      on = std::move(*compiled).into_expr();
    }

    FromTerm placed{Source{std::move(*collection)}, std::move(on), false};
    switch (term.op) {
      case ast::JoinOp::Inner:
        from.push_back(std::move(placed));
        break;
      case ast::JoinOp::LeftOuter:
        placed.outer = true;
        from.push_back(std::move(placed));
        break;
      case ast::JoinOp::RightOuter:
        if (from.size() > 1) return std::unexpected(ResolverError::unsupported("RIGHT OUTER join that isn't the first join"));
        if (from.empty()) {
          // Only a first term could be here, and the parser gives it no operator.
          from.push_back(std::move(placed));
          break;
        }
        // For a RIGHT OUTER JOIN b ON p, from holds [a] at this point. The condition p and the
        // outer mark go to a, then b is put in front, giving [b, a outer ON p]. That needs the
        // condition slot of a to be free.
        if (from[0].on) return std::unexpected(ResolverError::InvalidFromTerm{});
        from[0].on = std::move(placed.on);
        from[0].outer = true;
        // Moving out of an optional leaves it engaged, so without the reset the new first term
        // would still seem to have a condition.
        placed.on.reset();
        from.insert(from.begin(), std::move(placed));
        break;
    }
  }
  // Taken once the loop has finished growing the vector; a later push_back could reallocate it and
  // leave the span dangling.
  const std::span<const Collection> in_scope(collections);

  const auto convert = [&](const ast::Expr& e, std::optional<std::string> alias, bool allow_aggregates,
                           const expression::NameIndex* names = nullptr) {
    return resolver::convert_with_formalise(e, std::move(alias), arguments, in_scope, rule, allow_aggregates, names);
  };

  ScalarExpr pred = ScalarExpr::literal(types::Value(true));
  if (query.selection) {
    auto compiled = convert(*query.selection, subscription ? std::nullopt : default_alias, false);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    pred = std::move(*compiled).into_expr();
  }

  std::vector<Binding> projection;
  std::unordered_set<std::string> aliases;
  std::optional<zql_shared::Box<ScalarExpr>> raw_projection;
  zql_shared::AggregateSet aggregates;
  // Filled by the projection and GROUP BY loops but passed to ORDER BY alone, so WHERE, GROUP BY
  // and HAVING cannot refer to a column by its alias.
  expression::NameIndex names;
  for (std::size_t i = 0; i < query.projection.size(); ++i) {
    const std::size_t position = i + 1;
    auto& item = query.projection[i];
    const ast::Expr* source = nullptr;
    std::string alias;
    if (std::holds_alternative<ast::SelectItem::Wildcard>(item.node)) {
      if (query.projection.size() > 1) {
        return std::unexpected(ResolverError::unsupported("unqualified * with other projection elements"));
      }
      continue;
    } else if (auto* raw = std::get_if<ast::SelectItem::RawExpr>(&item.node)) {
      const auto* ident = raw->expr.get_if<ast::Ident>();
      // FROM cars c admits RAW c but not RAW cars, and a join admits no RAW at all because it has
      // no default alias.
      if (ident == nullptr || !default_alias || *default_alias != ident->value) {
        return std::unexpected(ResolverError::unsupported("raw projection other than on a collection"));
      }
      auto converted = resolver::convert(raw->expr, arguments, in_scope, rule);
      if (!converted) return std::unexpected(std::move(converted.error()));
      raw_projection = std::move(*converted).into_expr();
      break;  // the row is the document itself: later items are not looked at
    } else if (auto* qualified = std::get_if<ast::SelectItem::QualifiedWildcard>(&item.node)) {
      if (!is_wildcard_qualifier(qualified->expr)) return std::unexpected(ResolverError::unsupported("qualified *"));
      source = &qualified->expr;
    } else if (auto* named = std::get_if<ast::SelectItem::ExprWithAlias>(&item.node)) {
      source = &named->expr;
      alias = named->alias.value;
    } else {
      source = &std::get<ast::SelectItem::UnnamedExpr>(item.node).expr;
      alias = unnamed_item_alias(*source, position);
    }
    auto compiled = convert(*source, default_alias, true);
    if (!compiled) return std::unexpected(std::move(compiled.error()));

    // The name is copied into the index before the next call moves alias away.
    names.add(NameBinding{std::string(kProjectionQualification), alias});
    auto appended = append_column(projection, aliases, aggregates, std::move(*compiled).into_expr(), std::move(alias),
                                  std::string(kProjectionQualification));
    if (!appended) return std::unexpected(std::move(appended.error()));
  }

  std::vector<Binding> group_keys;
  for (std::size_t i = 0; i < query.group_by.size(); ++i) {
    auto compiled = convert(query.group_by[i], default_alias, false);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    std::string name = group_key_name(i + 1);
    // Keys get an empty qualification, which keeps replace_column_names from taking a key for a
    // projection column.
    names.add(NameBinding{std::string(), name});
    group_keys.push_back(Binding{std::move(*compiled).into_expr(), std::move(name), std::nullopt});
  }

  std::optional<ScalarExpr> having;
  if (query.having) {
    auto compiled = convert(*query.having, default_alias, true);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    having = std::move(*compiled).into_expr();
    // An aggregate that occurs only in HAVING joins the set too, and is enough to make the query
    // grouped.
    having->extract_aggregates_to(aggregates);
  }

  // Outside the subscription form an ORDER BY term may name a projection column or a group key.
  std::vector<std::pair<CompiledExpr, OrderDirection>> order_by;
  for (const auto& term : query.order_by) {
    const OrderDirection direction =
        term.asc == std::optional<bool>(false) ? OrderDirection::Descending : OrderDirection::Ascending;
    auto compiled = subscription ? convert(*term.expr, std::nullopt, true)
                                 : convert(*term.expr, default_alias, true, &names);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    // An aggregate anywhere in the term needs a GROUP BY, so COUNT(*) + 1 without keys is refused
    // here. For a subscription the first operand stops the test and nothing is gathered; having no
    // keys either, it goes to the ungrouped branch below.
    if (!subscription && compiled->expr().extract_aggregates_to(aggregates) && group_keys.empty()) {
      return std::unexpected(ResolverError::AggregatesNotAvailable{});
    }
    order_by.emplace_back(std::move(*compiled), direction);
  }

  // SELECT COUNT(*) comes here with no keys and one aggregate. A plain column beside it then has
  // no key to match and is refused.
  if (!group_keys.empty() || !aggregates.empty()) {
    // Grouped rows hold only the group keys and the aggregates.
    if (projection.empty() && !query.projection.empty()) {
      std::string first;
      ast::print(first, query.projection.front());
      return std::unexpected(ResolverError::ProjectionDependency{std::move(first)});
    }
    // An ORDER BY term may read a column by its name inside an expression that is a group key as
    // written (ORDER BY a - b beside the column a and the key a - b): with the column's own
    // expression in place of the name the term is the key.
    std::unordered_map<std::string_view, ScalarExpr> written_columns;
    // Copied now because the next loop rewrites columns to read group keys, whereas the retry for
    // ORDER BY needs them as written.
    if (!order_by.empty()) {
      for (const auto& binding : projection) {
        // The map's keys are views of the aliases held in projection, so no column may be added or
        // removed while the map is in use.
        if (!binding.alias.empty()) written_columns.try_emplace(binding.alias, binding.expr);
      }
    }
    // Strict: an expression that reads anything but keys and aggregates fails instead of remaining
    // a document read, and each use below turns that into its own error.
    BindingsResolver resolver(group_keys, /*lenient=*/false);
    for (auto& binding : projection) {
      // The argument of an aggregate need not be a key: SUM(price) is fine under GROUP BY color.
      if (is_aggregate(binding.expr)) continue;
      auto resolved = resolver.resolve_bindings(binding.expr);
      if (!resolved) return std::unexpected(ResolverError::ProjectionDependency{binding.alias});
      binding.expr = std::move(*resolved);
    }
    if (having) {
      auto resolved = resolver.resolve_bindings(*having);
      if (!resolved) return std::unexpected(ResolverError::HavingTermDependency{});
      having = std::move(*resolved);
    }
    // Columns join the resolver only now, in rewritten form. Earlier, the projection and HAVING
    // could have been matched against columns instead of keys.
    resolver.insert_bindings(projection);
    for (auto& [term, direction] : order_by) {
      if (is_aggregate(term)) {
        if (group_keys.empty()) return std::unexpected(ResolverError::AggregatesNotAvailable{});
        continue;
      }
      auto resolved = resolver.resolve_bindings(term.expr());
      if (!resolved) {
        ScalarExpr written = term.expr();
        // Tried on a copy and only after the term failed as it stands, so a term that resolves
        // directly, such as ORDER BY a, keeps its reference to the column.
        if (replace_column_names(written, written_columns)) resolved = resolver.resolve_bindings(written);
      }
      if (!resolved) return std::unexpected(ResolverError::OrderTermDependency{});
      term.inner_mut().expr = std::move(*resolved);
    }
  } else if (!order_by.empty()) {
    // An ORDER BY term that repeats a projected value sorts on the column.
    BindingsResolver resolver(projection, /*lenient=*/true);
    for (auto& [term, direction] : order_by) {
      if (is_aggregate(term)) return std::unexpected(ResolverError::AggregatesNotAvailable{});
      auto resolved = resolver.resolve_bindings(term.expr());
      // A lenient resolver leaves what it cannot match as a document read, so a refusal here means
      // a broken invariant and not a faulty statement.
      if (!resolved) zelto::panic("a lenient bindings resolver refused an ORDER BY term");
      term.inner_mut().expr = std::move(*resolved);
    }
  }

  // Settled last, so a fault in an expression is reported before a missing LIMIT argument, and
  // LIMIT before OFFSET.
  auto limit = resolve_rows_to_return(query.limit, arguments);
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto offset = resolve_rows_to_return(query.offset, arguments);
  if (!offset) return std::unexpected(std::move(offset.error()));

  Select select;
  select.projection = std::move(projection);
  select.raw_projection = std::move(raw_projection);
  select.from = std::move(from);
  select.pred = std::move(pred);
  select.order_by = std::move(order_by);
  select.limit = *limit;
  select.offset = *offset;
  select.group_by = {std::move(group_keys), std::move(aggregates)};
  if (having) select.having = zql_shared::Box<ScalarExpr>(std::move(*having));
  select.raw = ZqlStmt{std::string(text), arguments};
  select.distinct = query.distinct;
  select.directives = std::move(query.directives);
  return select;
}

// There is no received text here, so the raw predicate is wrapped in a query over peers and
// printed, giving for example SELECT * FROM peers WHERE (name = :p). The compiled predicate is
// taken as it is, without a second conversion. The wrapping reads peers and so must come before
// peers is moved into the FROM term.
Select select_from_peers(RawAndCompiledPredicate predicate) {
  Collection peers = sync_context::Peers::collection();
  ParsedSelect parsed = ParsedSelect::new_from_predicate(peers, predicate.raw);
  Select select;
  ast::print(select.raw.statement, parsed.query);
  select.raw.parameters = std::move(parsed.parameters);
  select.from.push_back(FromTerm{Source{std::move(peers)}, std::nullopt, false});
  select.pred = std::move(predicate.compiled).into_expr();
  return select;
}

// First means first in the record: after a RIGHT OUTER JOIN b that is b, since the join was turned
// around.
zql_shared::ast::CrdtTypeMap cloned_first_def(const Select& select) {
  if (select.from.empty()) return {};
  const Collection* c = select.from.front().from.collection();
  return c != nullptr ? c->def : zql_shared::ast::CrdtTypeMap{};
}

std::string first_collection_name(const Select& select) {
  if (select.from.empty()) return {};
  const Collection* c = select.from.front().from.collection();
  return c != nullptr ? c->name : std::string();
}

}  // namespace zelto::zql::resolver::select

namespace zelto::zql::resolver {

namespace {

// The one collection is the whole scope, and no name index is passed, so a term cannot refer to a
// projection column.
std::expected<zql_shared::CompiledExpr, errors::ResolverError> compile_for_collection(
    const zql_shared::ast::Expr& e, const Parameters& arguments, const Collection& collection, std::uint64_t flags,
    std::string_view alias, bool allow_aggregates) {
  const Collection in_scope[] = {collection};
  const auto rule = (flags & select::kLenientTypes) != 0 ? zql_shared::OnUnknownType::LatestVariant
                                                         : zql_shared::OnUnknownType::Register;
  return resolver::convert_with_formalise(e, std::string(alias), arguments, in_scope, rule, allow_aggregates,
                                            nullptr);
}

}  // namespace

std::expected<RawAndCompiledPredicate, errors::ResolverError> predicate_with_alias(
    std::optional<zql_shared::ast::Expr> predicate, const Parameters& arguments, const Collection& collection,
    std::uint64_t flags, std::string_view alias) {
  if (!predicate) return RawAndCompiledPredicate{ParsedPred{std::nullopt, arguments}, zql_shared::CompiledExpr::true_expr()};
  auto compiled = compile_for_collection(*predicate, arguments, collection, flags, alias, false);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // The tree can be moved into the raw half only now that compiling has read it.
  return RawAndCompiledPredicate{ParsedPred{std::move(predicate), arguments}, std::move(*compiled)};
}

std::expected<RawAndCompiledOrderBy, errors::ResolverError> order_by_with_alias(
    zql_shared::ast::Expr expression, const Parameters& arguments, const Collection& collection, std::uint64_t flags,
    types::QuerySortDirection direction, std::string_view alias) {
  // Unlike in resolve_select, an aggregate needs no GROUP BY here: ORDER BY COUNT(*) comes back
  // compiled.
  auto compiled = compile_for_collection(expression, arguments, collection, flags, alias, true);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return RawAndCompiledOrderBy{std::move(expression), std::move(*compiled), direction};
}

}  // namespace zelto::zql::resolver
