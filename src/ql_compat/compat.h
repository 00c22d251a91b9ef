// Store queries in one compiled form whatever language they were written in, and the zql(...)
// wrapper: an older-language text that is exactly one call zql(statement) or
// zql(statement, arguments) carries a ZQL statement (arguments: base64 of a CBOR map) through
// interfaces that take only older-language texts.
//
//   QueryRef q{"color == 'red'", order_by, 10, 0};
//   auto compiled = CompiledQuery<ql::Expression>::compile_with_features(q, features);
//   auto zql = QueryRef{"zql('SELECT * FROM cars')"}.try_convert_to_zql();   // ("SELECT * FROM cars", {})
//
// Older-language expressions are never translated into ZQL: a query reaches the store either as
// an older-language expression or as a compiled ZQL one.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/panic.h"
#include "ql/ast.h"
#include "ql/errors.h"
#include "ql/expression.h"
#include "types/ids/sort_direction.h"
#include "types/value/value.h"
#include "zql/errors.h"
#include "zql/access/scan_descriptor.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/select.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/scalar_expr/compiled_expr.h"

namespace zelto::ql_compat {

// An ORDER BY term written in the older language.
struct OrderByText {
  std::string text;
  types::QuerySortDirection direction = types::QuerySortDirection::Ascending;
};

using ZqlArguments = std::map<std::string, types::Value, std::less<>>;
using ZqlStatementText = std::pair<std::string, ZqlArguments>;

// An older-language query, borrowed: its text, ORDER BY terms, limit and offset (0: none).
struct QueryRef {
  std::string_view text;
  std::span<const OrderByText> order_by{};
  std::optional<std::uint64_t> limit{};
  std::uint64_t offset = 0;

  // The ZQL statement a zql(...) text carries, with its arguments. Refuses ORDER BY, a limit or
  // an offset, texts that are not one call, and calls of other functions.
  std::expected<ZqlStatementText, ql::errors::Error> try_convert_to_zql() const;
};

// The ZQL preparation error as the older language's ZqlError, holding its display text.
ql::errors::Error from_prepare_err(const zql::errors::PrepareError& error);

// The statement text and the arguments of a zql call, from its argument trees: one or two
// string literals, the second the base64 of a CBOR map of named arguments.
std::expected<ZqlStatementText, ql::errors::Error> deserialize_zql_stmt_from_ast(
    std::span<const std::unique_ptr<ql::Ast>> arguments, std::size_t count);

// The statement of a zql call, resolved under `features`: always a SELECT. Any other kind of
// statement fails with its own text.
std::expected<zql::resolver::Statement, ql::errors::Error> deserialize_and_compile_zql_query(
    std::span<const std::unique_ptr<ql::Ast>> arguments, std::size_t count, std::uint64_t features);

template <ql::CompilableExpression E>
struct CompiledQuery {
  using OrderBy = std::vector<std::pair<ql::Expression, types::QuerySortDirection>>;

  E filter;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  OrderBy order_by;
  // The collection's declared CRDT types, and how it reads undeclared fields (the byte of
  // zql_shared::OnUnknownType, as serialised statements write it); empty and 0 for
  // older-language queries.
  zql_shared::ast::CrdtTypeMap type_definition;
  std::uint8_t collection_option = 0;

  // A zql(...) text compiles as the SELECT it carries, under `features` (the ZQL feature word);
  // the query's ORDER BY, limit and offset are then not used, the SELECT's own apply. Any
  // other text is an older-language query.
  static std::expected<CompiledQuery, ql::errors::Error> compile_with_features(const QueryRef& query,
                                                                               std::uint64_t features);
  // Whether compile_with_features succeeds, with its error.
  static std::expected<void, ql::errors::Error> verify_compilable(const QueryRef& query, std::uint64_t features);
  // The ORDER BY terms (the first failure is returned), then the filter; an offset of 0 is none.
  static std::expected<CompiledQuery, ql::errors::Error> compile_old_builder_query(const QueryRef& query);
  // Nothing unless the SELECT reads exactly one collection.
  static std::optional<CompiledQuery> from_resolved_select(const zql::resolver::select::Select& select);
  // The scan's collection condition (TRUE for other scans) with its limit and offset.
  static CompiledQuery new_from_scan_descriptor(const zql::resolver::Collection& collection,
                                                const zql::access::ScanDescriptor& scan);
  // A predicate and ORDER BY terms of a statement on `collection` (its fields may be qualified
  // by the collection's alias).
  static CompiledQuery new_from_predicate_with_constraints(
      const zql::resolver::Collection& collection, const zql_shared::CompiledExpr& predicate,
      std::span<const zql::resolver::Statement::OrderTerm> order_by, std::optional<std::uint64_t> limit,
      std::optional<std::uint64_t> offset);
};

// ---- Implementation ----------------------------------------------------------------------------

namespace detail {

// The parsed tree of `text` when it is one call of `zql` (the name is case-sensitive). A parse
// failure is returned; any other text gives a null tree.
std::expected<std::shared_ptr<const ql::Ast>, ql::errors::Error> parse_zql_call(std::string_view text);

// `expr` as read on one stored document of the collection named `alias`: statements qualify
// the collection's fields with its alias, but a stored document holds them at its top level.
// A predicate that calls store-backed functions is left as it is: cutting those terms out would
// widen the filter.
std::shared_ptr<const zql_shared::ScalarExpr> on_document(const zql_shared::ScalarExpr& expr, std::string_view alias);

inline std::uint8_t collection_option(const zql::resolver::Collection& c) {
  return static_cast<std::uint8_t>(c.on_unknown_field_type);
}

inline ql::errors::Error joins_not_supported() {
  return ql::errors::Error::zql_error("joins are not supported in this context");
}

}  // namespace detail

template <ql::CompilableExpression E>
std::expected<CompiledQuery<E>, ql::errors::Error> CompiledQuery<E>::compile_with_features(const QueryRef& query,
                                                                                         std::uint64_t features) {
  auto call = detail::parse_zql_call(query.text);
  if (!call) return std::unexpected(std::move(call.error()));
  if (*call == nullptr) return compile_old_builder_query(query);
  const ql::Ast& tree = **call;
  auto statement = deserialize_and_compile_zql_query(tree.args, tree.args.size(), features);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const auto* select = statement->as_select();
  if (select == nullptr) zelto::panic("a zql call resolved to a statement other than SELECT");
  auto compiled = from_resolved_select(*select);
  if (!compiled) return std::unexpected(detail::joins_not_supported());
  return std::move(*compiled);
}

template <ql::CompilableExpression E>
std::expected<void, ql::errors::Error> CompiledQuery<E>::verify_compilable(const QueryRef& query,
                                                                         std::uint64_t features) {
  auto compiled = compile_with_features(query, features);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return {};
}

template <ql::CompilableExpression E>
std::expected<CompiledQuery<E>, ql::errors::Error> CompiledQuery<E>::compile_old_builder_query(const QueryRef& query) {
  OrderBy order_by;
  order_by.reserve(query.order_by.size());
  for (const auto& term : query.order_by) {
    auto e = ql::Expression::compile_old_builder_query(term.text);
    if (!e) return std::unexpected(std::move(e.error()));
    order_by.emplace_back(std::move(*e), term.direction);
  }
  auto filter = E::compile_old_builder_query(query.text);
  if (!filter) return std::unexpected(std::move(filter.error()));
  return CompiledQuery{std::move(*filter), query.limit,
                       query.offset != 0 ? std::optional<std::uint64_t>(query.offset) : std::nullopt,
                       std::move(order_by), {}, 0};
}

template <ql::CompilableExpression E>
std::optional<CompiledQuery<E>> CompiledQuery<E>::from_resolved_select(const zql::resolver::select::Select& select) {
  if (select.from.size() != 1) return std::nullopt;
  const zql::resolver::Collection* collection = select.from.front().from.collection();
  if (collection == nullptr) return std::nullopt;
  OrderBy order_by;
  order_by.reserve(select.order_by.size());
  for (const auto& [term, direction] : select.order_by) {
    order_by.emplace_back(ql::Expression::compile_zql(detail::on_document(term.expr(), collection->alias)), direction);
  }
  return CompiledQuery{E::compile_zql(detail::on_document(select.pred, collection->alias)),
                       select.limit,
                       select.offset,
                       std::move(order_by),
                       collection->def,
                       detail::collection_option(*collection)};
}

template <ql::CompilableExpression E>
CompiledQuery<E> CompiledQuery<E>::new_from_scan_descriptor(const zql::resolver::Collection& collection,
                                                            const zql::access::ScanDescriptor& scan) {
  return CompiledQuery{E::compile_zql(detail::on_document(scan.compiled_pred().expr(), collection.alias)),
                       scan.limit,
                       scan.offset,
                       {},
                       collection.def,
                       detail::collection_option(collection)};
}

template <ql::CompilableExpression E>
CompiledQuery<E> CompiledQuery<E>::new_from_predicate_with_constraints(
    const zql::resolver::Collection& collection, const zql_shared::CompiledExpr& predicate,
    std::span<const zql::resolver::Statement::OrderTerm> order_by, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset) {
  OrderBy terms;
  terms.reserve(order_by.size());
  for (const auto& [term, direction] : order_by) {
    terms.emplace_back(ql::Expression::compile_zql(detail::on_document(term.get().expr(), collection.alias)),
                       direction);
  }
  return CompiledQuery{E::compile_zql(detail::on_document(predicate.expr(), collection.alias)),
                       limit,
                       offset,
                       std::move(terms),
                       collection.def,
                       detail::collection_option(collection)};
}

}  // namespace zelto::ql_compat
