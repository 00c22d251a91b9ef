/*
 * Compiles a subscription query, in statement or legacy form, into the query the store evaluates.
 * The public entry points differ only in passing a read restriction or null; both go through
 * compile_restricted, which picks the path by the form of the query. Legacy queries that convert
 * to a statement join the statement path, and both paths end in to_store_query, where the rule is
 * added to the filter. Failures come back as QueryCompileError values.
 */
#include "sync_docs/compiler/compile_query.h"

#include <string>
#include <utility>
#include <vector>

#include "zql/resolver/records/statement.h"

namespace zelto::sync_docs::compiler {

namespace {

namespace st = store::subscription::types;
using OlderCompiled = ql_compat::CompiledQuery<ql::Expression>;

// The compiled parts as the store keeps them, the consumer's rule (when given) as the
// condition in front of the filter.
CompiledStoreQuery to_store_query(OlderCompiled compiled, const ReadRestriction* restriction) {
  ql::Expression filter = std::move(compiled.filter);
  // The rule has to be joined before the filter is converted for the store. It is added as a
  // conjunct, so it can only narrow the result.
  if (restriction != nullptr && restriction->rule != nullptr) filter = filter.with_conjunct(*restriction->rule);
  st::CompiledQuery out;
  out.expression = store::query::Expression::from(std::move(filter));
  out.limit = compiled.limit;
  out.offset = compiled.offset;
  out.order_by = std::move(compiled.order_by);
  // The store's query has no slot for the raw permission record: the rule is already part of
  // the filter, which is all the store evaluates.
  return st::Query::from_compiled_with_raw_permissions(std::move(out), nullptr, nullptr);
}

}  // namespace

CompileResult compile_older(const ql_compat::QueryRef& query, const ReadRestriction* restriction) {
  // After a successful conversion, errors are those of the statement path, such as
  // PeerUnsupportedQuery, and not OlderLanguage.
  if (auto converted = query.try_convert_to_zql()) {
    zql::dto::v1::Statement statement;
    statement.e = std::move(converted->first);
    statement.a.values = std::move(converted->second);
    return compile_statement(statement, restriction);
  }
  // Under a rule the query is compiled as written; alone it takes the language's full road.
  auto compiled = restriction != nullptr ? OlderCompiled::compile_old_builder_query(query)
                                         : OlderCompiled::compile_with_features(query, kSubscriptionFeatures);
  if (!compiled) return std::unexpected(QueryCompileError::OlderLanguage{std::move(compiled.error())});
  return to_store_query(std::move(*compiled), restriction);
}

CompileResult compile_statement(const zql::dto::v1::Statement& statement, const ReadRestriction* restriction) {
  auto prepared = statement.convert_and_prepare(kSubscriptionFeatures);
  if (!prepared) return std::unexpected(QueryCompileError::PeerUnsupportedQuery{std::move(prepared.error())});
  // Null for anything but a select; the error then carries the word for the statement's type.
  const auto* select = prepared->as_select();
  if (select == nullptr) {
    return std::unexpected(
        QueryCompileError::DisallowedStatement{std::string(zql::resolver::statement_type_word(*prepared))});
  }
  auto compiled = OlderCompiled::from_resolved_select(*select);
  if (!compiled) return std::unexpected(QueryCompileError::JoinsNotSupported{});
  return to_store_query(std::move(*compiled), restriction);
}

}  // namespace zelto::sync_docs::compiler

namespace zelto::sync_docs::compiler {

namespace {

std::vector<ql_compat::OrderByText> ordering_of(const subscription::LegacyBuilderQuery& q) {
  std::vector<ql_compat::OrderByText> out;
  out.reserve(q.order_by.size());
  for (const auto& term : q.order_by) {
    // Only 1 means ascending; any other value, 0 included, sorts descending.
    out.push_back({term.expr, term.direction == 1 ? types::QuerySortDirection::Ascending
                                                  : types::QuerySortDirection::Descending});
  }
  return out;
}

// A query without a statement must hold the legacy form, since legacy() is dereferenced directly.
CompileResult compile_restricted(const subscription::Query& query, const ReadRestriction* restriction) {
  if (const auto* statement = query.statement()) return compile_statement(*statement, restriction);
  const auto& legacy = *query.legacy();
  const auto ordering = ordering_of(legacy);
  return compile_older(ql_compat::QueryRef{legacy.expr, ordering, legacy.limit, legacy.offset}, restriction);
}

}  // namespace

CompileResult compile(const subscription::Query& query) { return compile_restricted(query, nullptr); }

CompileResult compile_with_permissions(const subscription::Query& query, const ql::ExpressionKind& rule,
                                       const std::optional<auth::Permission>& narrowed) {
  // Holds pointers to the caller's rule and permission, which must live until the compile returns.
  // An empty `narrowed` becomes null.
  const ReadRestriction restriction{&rule, narrowed ? &*narrowed : nullptr};
  return compile_restricted(query, &restriction);
}

}  // namespace zelto::sync_docs::compiler
