/*
 * Moves queries between the older builder form and ZQL statements, and produces the texts,
 * arguments and order that callers need from either. convert_to_zql does the unwrapping of
 * zql(...) for the older form; the accessors reach it through to_zql_query_and_args, while
 * normalization and query_to_string call it directly. Its failure is passed on as an error by the
 * accessors but is an ordinary outcome for the other two, which fall back to the older query.
 * Nothing is cached, so each such call on an older query converts again.
 */
#include "sync_docs/subscription/query.h"

#include <utility>
#include <fmt/format.h>

#include "ql_compat/compat.h"
#include "types/debug_text.h"
#include "types/value/value_cbor.h"
#include "types/value/value_json.h"

namespace zelto::sync_docs::subscription {

namespace {

// An empty argument map gives no bytes at all instead of an encoded empty map. Both query kinds go
// through here, so callers see "no arguments" in the same way for each.
std::optional<std::vector<std::uint8_t>> arguments_cbor(const zql::Parameters& arguments) {
  if (arguments.empty()) return std::nullopt;
  return types::to_cbor_bytes(types::Value::from_map(arguments));
}

// The zql(...) statement of an older query with its argument map, or why it has none.
std::expected<ql_compat::ZqlStatementText, ql::errors::Error> convert_to_zql(const LegacyBuilderQuery& q) {
  std::vector<ql_compat::OrderByText> terms;
  terms.reserve(q.order_by.size());
  for (const auto& t : q.order_by) {
    terms.push_back({t.expr, t.direction == 1 ? types::QuerySortDirection::Ascending
                                              : types::QuerySortDirection::Descending});
  }
  // The QueryRef is used up within this expression, while q and the local terms are still alive.
  return ql_compat::QueryRef{q.expr, terms, q.limit, q.offset}.try_convert_to_zql();
}

}  // namespace

std::expected<ZqlQueryAndArgs, ql::errors::Error> LegacyBuilderQuery::to_zql_query_and_args() const {
  auto converted = convert_to_zql(*this);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return ZqlQueryAndArgs{std::move(converted->first), arguments_cbor(converted->second)};
}

std::expected<LegacyBuilderQuery, zql::errors::PeerUnsupportedQueryError> LegacyBuilderQuery::try_from(
    const Query& query) {
  if (const auto* legacy = query.legacy()) return *legacy;
  // The older case has returned above, so the query holds a statement here and the pointer is not
  // null.
  auto expr = query.statement()->try_convert_to_legacy_expr_str();
  if (!expr) return std::unexpected(std::move(expr.error()));
  return LegacyBuilderQuery(std::move(*expr));
}

std::string LegacyBuilderQuery::debug() const {
  std::string out = "LegacyBuilderQuery { expr: " + types::debug_quote(expr) + ", order_by: [";
  for (std::size_t i = 0; i < order_by.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("({}, {})", types::debug_quote(order_by[i].expr), order_by[i].direction);
  }
  out += "], limit: ";
  // Limit 0 prints as Some(0), distinct from None, while offset 0 prints as a plain 0.
  out += limit ? "Some(" + std::to_string(*limit) + ")" : std::string("None");
  out += ", offset: " + std::to_string(offset) + " }";
  return out;
}

Query Query::from_legacy_with_normalization(LegacyBuilderQuery legacy) {
  auto converted = convert_to_zql(legacy);
  // A failed conversion just means the query stays as it was, so the error is dropped.
  // convert_to_zql only reads legacy, which is why it can still be moved from here.
  if (!converted) return Query(std::move(legacy));
  Zql statement;
  statement.v = zql::dto::v1::kFormatVersion;
  statement.i = zql::dto::v1::kInternalZqlVersion;
  statement.e = std::move(converted->first);
  statement.a.values = std::move(converted->second);
  statement.mt = zql_shared::OnUnknownType::Register;
  return Query(std::move(statement));
}

std::expected<std::string, ql::errors::Error> Query::zql_query_string() const {
  if (const auto* s = statement()) return s->e;
  auto converted = legacy()->to_zql_query_and_args();
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::move(converted->text);
}

std::expected<std::optional<std::vector<std::uint8_t>>, ql::errors::Error> Query::zql_query_arguments() const {
  if (const auto* s = statement()) return arguments_cbor(s->a.values);
  auto converted = legacy()->to_zql_query_and_args();
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::move(converted->arguments);
}

std::optional<std::string> Query::zql_query_parameters_as_json() const {
  const auto* s = statement();
  if (s == nullptr || s->a.empty()) return std::nullopt;
  return types::to_json_string(types::Value::from_map(s->a.values));
}

std::string Query::debug() const {
  if (const auto* s = statement()) return s->e;
  return legacy()->debug();
}

// The variant compares the kind first and the contents only when the kinds match. Equality is
// defined through this operator, so the two cannot disagree.
std::strong_ordering operator<=>(const Query& a, const Query& b) noexcept { return a.node_ <=> b.node_; }

std::string query_to_string(std::string_view collection, const Query& query) {
  if (const auto* s = query.statement()) return s->e;
  const LegacyBuilderQuery& legacy = *query.legacy();
  // When the conversion fails, the expression is shown as written: "a == 1" in "cars" gives
  // "SELECT * FROM COLLECTION cars WHERE a == 1".
  if (auto converted = convert_to_zql(legacy)) return std::move(converted->first);
  std::string out = "SELECT * FROM COLLECTION ";
  out += collection;
  out += " WHERE ";
  out += legacy.expr;
  return out;
}

}  // namespace zelto::sync_docs::subscription
