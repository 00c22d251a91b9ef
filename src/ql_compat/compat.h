// Store queries in one compiled form whatever language they were written in, and the zql(...)
// wrapper: an older-language text that is exactly one call zql(statement) or
// zql(statement, arguments) carries a ZQL statement (arguments: base64 of a CBOR map) through
// interfaces that take only older-language texts.
//
//   QueryRef q{"color == 'red'", order_by, 10, 0};
//   auto compiled = CompiledQuery<ql::Expression>::compile_old_builder_query(q);
//   auto zql = QueryRef{"zql('SELECT * FROM cars')"}.try_convert_to_zql();   // ("SELECT * FROM cars", {})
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

#include "ql/ast.h"
#include "ql/errors.h"
#include "ql/expression.h"
#include "types/ids/sort_direction.h"
#include "types/value/value.h"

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
  std::span<const OrderByText> order_by;
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;

  // The ZQL statement a zql(...) text carries, with its arguments. Refuses ORDER BY, a limit or
  // an offset, texts that are not one call, and calls of other functions.
  std::expected<ZqlStatementText, ql::errors::Error> try_convert_to_zql() const;
};

template <ql::CompilableExpression E>
struct CompiledQuery {
  E filter;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::vector<std::pair<ql::Expression, types::QuerySortDirection>> order_by;
  // The collection's declared CRDT types and mode flag (ZQL sources only).
  std::map<std::string, types::CrdtType, std::less<>> type_definition;
  std::uint8_t collection_option = 0;

  // The ORDER BY terms (the first failure is returned), then the filter; an offset of 0 is none.
  static std::expected<CompiledQuery, ql::errors::Error> compile_old_builder_query(const QueryRef& query);
};

// The statement text and the arguments of a zql call, from its argument trees: one or two
// string literals.
std::expected<ZqlStatementText, ql::errors::Error> deserialize_zql_stmt_from_ast(
    std::span<const std::unique_ptr<ql::Ast>> arguments, std::size_t count);

// The arguments text of a zql call: empty for none, else base64 of a CBOR map of named values.
std::expected<ZqlArguments, ql::errors::Error> deserialize_parameters(std::string_view text);

// ---- Implementation ----------------------------------------------------------------------------

template <ql::CompilableExpression E>
std::expected<CompiledQuery<E>, ql::errors::Error> CompiledQuery<E>::compile_old_builder_query(const QueryRef& query) {
  std::vector<std::pair<ql::Expression, types::QuerySortDirection>> order_by;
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

}  // namespace zelto::ql_compat
