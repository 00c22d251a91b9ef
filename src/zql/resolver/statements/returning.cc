/*
 * Compiles the RETURNING items of a write into named columns over the target collection, then
 * decides between two shapes of result. With no aggregate among them, the columns stand as
 * compiled; with one, the columns share a single row, and those that are not aggregates must do
 * without document fields. Items are taken in order, and the first failure ends the work.
 */
#include "zql/resolver/statements/returning.h"

#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "zql/resolver/binding/converter.h"
#include "zql/resolver/binding/bindings_resolve.h"
#include "zql/resolver/statements/select_resolve.h"

namespace zelto::zql::resolver::modification {

namespace ast = zql_shared::ast;
using errors::ResolverError;
using select::Binding;
using zql_shared::ScalarExpr;

std::expected<Returning, ResolverError> resolve_returning(std::optional<std::vector<ast::SelectItem>> items,
                                                          const Parameters& parameters, const Collection& collection,
                                                          bool unknown_as_latest_variant) {
  // No clause and RETURNING * must stay distinct: the former leaves the column list unset, the
  // latter sets it to an empty list.
  if (!items) return Returning{};
  const auto rule =
      unknown_as_latest_variant ? zql_shared::OnUnknownType::LatestVariant : zql_shared::OnUnknownType::Register;
  const Collection in_scope[] = {collection};

  std::vector<Binding> bindings;
  std::unordered_set<std::string> aliases;
  zql_shared::AggregateSet aggregates;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    const ast::Expr* source = nullptr;
    std::string alias;
    if (std::holds_alternative<ast::SelectItem::Wildcard>(item.node)) {
      if (items->size() > 1) return std::unexpected(ResolverError::unsupported("unqualified * with other projection elements"));
      return Returning{std::vector<Binding>{}, std::nullopt};
    } else if (std::holds_alternative<ast::SelectItem::RawExpr>(item.node)) {
      return std::unexpected(ResolverError::unsupported("raw projection in returning clause"));
    } else if (const auto* qualified = std::get_if<ast::SelectItem::QualifiedWildcard>(&item.node)) {
      if (!select::is_wildcard_qualifier(qualified->expr)) return std::unexpected(ResolverError::unsupported("qualified *"));
      source = &qualified->expr;
    } else if (const auto* named = std::get_if<ast::SelectItem::ExprWithAlias>(&item.node)) {
      source = &named->expr;
      alias = named->alias.value;
    } else {
      source = &std::get<ast::SelectItem::UnnamedExpr>(item.node).expr;
      // Positions count from 1, so a + 1 as the third item is named ($3).
      alias = select::unnamed_item_alias(*source, i + 1);
    }
    auto compiled = resolver::convert_with_formalise(*source, collection.alias, parameters, in_scope, rule,
                                                       /*allow_aggregates=*/true, nullptr);
    if (!compiled) return std::unexpected(std::move(compiled.error()));

    // Works on the state gathered from earlier items, which is why the loop hands the same
    // bindings, aliases and aggregates to each call.
    auto appended =
        select::append_column(bindings, aliases, aggregates, std::move(*compiled).into_expr(), std::move(alias),
                              std::nullopt);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }

  if (aggregates.empty()) return Returning{std::move(bindings), std::nullopt};

  // With aggregates there is one row for all documents: nothing may read a single document.
  select::BindingsResolver resolver(std::span<const Binding>{}, /*lenient=*/false);
  for (auto& binding : bindings) {
    // An aggregate column is left alone. The others go through a resolver that knows no bindings,
    // so an expression that reads a document field fails: RETURNING COUNT(*), a is refused under
    // the alias a.
    if (binding.expr.get_if<ScalarExpr::Aggregate>() != nullptr) continue;
    auto resolved = resolver.resolve_bindings(binding.expr);
    if (!resolved) return std::unexpected(ResolverError::ReturningDependency{binding.alias});
    binding.expr = std::move(*resolved);
  }
  return Returning{std::move(bindings), std::move(aggregates)};
}

}  // namespace zelto::zql::resolver::modification
