// The query of one sync subscription: either an older-language query as the older collection
// interface builds it, or a ZQL query held as its serialised statement. Queries are totally
// ordered: that order is the order in which a collection's subscriptions are stored, compared,
// hashed and sent, so it must be the same on every peer.
//
//   auto q = Query::from_legacy_with_normalization(LegacyBuilderQuery("zql('SELECT * FROM cars')"));
//   q.is_zql();                           // true: the zql(...) wrapper was unwrapped
//   query_to_string("cars", q);           // "SELECT * FROM cars"
//   LegacyBuilderQuery::try_from(q);      // the older form an older peer needs, or why there is none
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql/errors.h"
#include "zql/dto/v1.h"
#include "zql/errors.h"

namespace zelto::sync_docs::subscription {

// One ORDER BY term of an older-language query: its expression text and the direction code as
// the C interface passes it (1 ascending; any other code is read as descending).
struct OrderingTerm {
  std::string expr;
  std::int32_t direction = 1;

  friend auto operator<=>(const OrderingTerm&, const OrderingTerm&) = default;
  friend bool operator==(const OrderingTerm&, const OrderingTerm&) = default;
};

// A statement text with its arguments as a CBOR map (none when there are no arguments).
struct ZqlQueryAndArgs {
  std::string text;
  std::optional<std::vector<std::uint8_t>> arguments;
  friend bool operator==(const ZqlQueryAndArgs&, const ZqlQueryAndArgs&) = default;
};

class Query;

struct LegacyBuilderQuery {
  std::string expr;
  std::vector<OrderingTerm> order_by;
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;  // 0: none

  LegacyBuilderQuery() = default;
  // No ordering, no limit, no offset.
  explicit LegacyBuilderQuery(std::string expression) : expr(std::move(expression)) {}

  // Replaces the ordering with copies of C-interface terms (anything with a NUL-terminated
  // `query_c_str` and an int32 `direction`). A null or empty text becomes the empty string.
  template <class CTerm>
  LegacyBuilderQuery set_ordering(std::span<const CTerm> terms) && {
    order_by.clear();
    order_by.reserve(terms.size());
    for (const auto& t : terms) {
      const char* text = t.query_c_str;
      order_by.push_back({text != nullptr ? std::string(text) : std::string(), t.direction});
    }
    return std::move(*this);
  }

  // The ZQL statement a zql(...) expression carries, with its arguments. Only an expression that
  // is one zql call converts, and only without ordering, limit and offset; otherwise the older
  // language's error.
  std::expected<ZqlQueryAndArgs, ql::errors::Error> to_zql_query_and_args() const;

  // The older form of any query, for peers that speak only the older wire form: an older query
  // unchanged; a ZQL query as the older expression its filter rewrites to, without ordering,
  // limit or offset.
  static std::expected<LegacyBuilderQuery, zql::errors::PeerUnsupportedQueryError> try_from(const Query& query);

  // LegacyBuilderQuery { expr: "...", order_by: [("...", 1)], limit: None, offset: 0 }
  std::string debug() const;

  // By expression, then ordering term by term (a prefix first), then limit (none first), then
  // offset.
  friend auto operator<=>(const LegacyBuilderQuery&, const LegacyBuilderQuery&) = default;
  friend bool operator==(const LegacyBuilderQuery&, const LegacyBuilderQuery&) = default;
};

class Query {
 public:
  using Zql = zql::dto::v1::Statement;
  // Declared in this order: every older-language query sorts before every ZQL query.
  using Node = std::variant<LegacyBuilderQuery, Zql>;

  Query(LegacyBuilderQuery legacy) : node_(std::move(legacy)) {}
  Query(Zql statement) : node_(std::move(statement)) {}

  // A zql(...) wrapper becomes the ZQL query it carries (format 1, internal version 6, no further
  // entries, undeclared fields read as registers); anything else stays an older-language query.
  static Query from_legacy_with_normalization(LegacyBuilderQuery legacy);

  bool is_zql() const noexcept { return std::holds_alternative<Zql>(node_); }
  const Zql* statement() const noexcept { return std::get_if<Zql>(&node_); }
  const LegacyBuilderQuery* legacy() const noexcept { return std::get_if<LegacyBuilderQuery>(&node_); }
  const Node& node() const noexcept { return node_; }

  // The statement text; for an older query that of its zql(...) wrapper, or why it has none.
  std::expected<std::string, ql::errors::Error> zql_query_string() const;
  // The arguments as a CBOR map, none when there are none; for an older query those of its
  // zql(...) wrapper, or why it has none.
  std::expected<std::optional<std::vector<std::uint8_t>>, ql::errors::Error> zql_query_arguments() const;
  // The arguments of a ZQL query as the text of a JSON object; none for an older query or when
  // there are no arguments.
  std::optional<std::string> zql_query_parameters_as_json() const;

  // The ZQL text, or the older query's debug form.
  std::string debug() const;

  friend std::strong_ordering operator<=>(const Query& a, const Query& b) noexcept;
  friend bool operator==(const Query& a, const Query& b) noexcept { return (a <=> b) == 0; }

 private:
  Node node_;
};

// The text system information shows for a subscription: the statement text, the converted text
// of a zql(...) wrapper, else "SELECT * FROM COLLECTION <collection> WHERE <expr>" (ordering,
// limit and offset are not shown).
std::string query_to_string(std::string_view collection, const Query& query);

}  // namespace zelto::sync_docs::subscription
