// The resolved statement: one variant per statement kind.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zql/resolver/records/alter_system.h"
#include "zql/resolver/records/execute_function.h"
#include "zql/resolver/records/index_ddl.h"
#include "zql/resolver/records/insert.h"
#include "zql/resolver/records/remove.h"
#include "zql/resolver/records/select.h"
#include "zql/resolver/records/update.h"
#include "zql/errors.h"
#include "zql_shared/scalar_expr/box.h"

namespace zelto::zql::resolver {

// What SHOW shows.
struct Show {
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  struct Parameter {
    std::string name;
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  struct Pattern {
    std::string pattern;
    bool case_insensitive = false;
    std::optional<char32_t> escape_char;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  using Node = std::variant<All, Parameter, Pattern>;
  Node node;

  std::string debug() const;
  friend bool operator==(const Show&, const Show&) = default;
};

struct Statement {
  struct Explain {
    zql_shared::Box<Statement> statement;
  };
  struct Advise {
    zql_shared::Box<Statement> statement;
    std::string text;
    bool flag = false;
  };
  // Declaration order is the variant order.
  using Node = std::variant<Explain, select::Select, modification::Insert, modification::Update,
                            modification::Remove, system_parameter::AlterSystem, Show, index::CreateIndex,
                            index::DropIndex, Advise, ExecuteFunction>;
  Node node;

  // An empty SELECT (the first variant would hold a statement of its own).
  Statement();
  template <class A>
    requires errors::is_alternative_of_v<std::remove_cvref_t<A>, Node>
  Statement(A&& a) : node(std::forward<A>(a)) {}

  template <class A>
  const A* get_if() const noexcept {
    return std::get_if<A>(&node);
  }
  const select::Select* as_select() const noexcept { return get_if<select::Select>(); }

  std::string debug() const;

  using Arguments = std::map<std::string, types::Value, std::less<>>;
  using OrderTerm = std::pair<std::reference_wrapper<const zql_shared::CompiledExpr>, types::QuerySortDirection>;

  // Parses exactly one statement (the dialect chosen by bit 0x80 of `flags`) and resolves it.
  static std::expected<Statement, errors::PrepareError> parse(std::string_view text, const Arguments& arguments,
                                                              std::uint64_t flags);
  // Resolves a statement already parsed from `text` (the whole text it came from).
  static std::expected<Statement, errors::ResolverError> resolve(std::string_view text,
                                                                 zql_shared::ast::Statement statement,
                                                                 const Arguments& arguments, std::uint64_t flags);

  // The statement's own directive object; EXPLAIN and ADVISE answer for the statement inside,
  // kinds without directives with an absent one.
  const std::optional<types::Value>& directives() const noexcept;
  // The projection of a SELECT (or of an INSERT's source SELECT), none when it is empty.
  const std::vector<select::Binding>* projection() const noexcept;
  // The ORDER BY terms, borrowed from the statement; none for kinds without the clause.
  std::optional<std::vector<OrderTerm>> order_by() const;
  bool requires_write_transaction() const noexcept;
};

// The kind a refused received statement is named by: "explain", "select", "mutation", "system",
// "show", "create_index", "drop_index", "advise", "execute_function".
std::string_view statement_kind_name(const Statement& s) noexcept;
// The statement type a refusal of mutating statements names: "EXPLAIN", "SELECT", "INSERT",
// "UPDATE", the removal's mode ("EVICT", "DELETE", "TOMBSTONE"), "ALTER", "SHOW",
// "CREATE_INDEX", "DROP_INDEX", "ADVISE", "EXECUTE_FUNCTION".
std::string_view statement_type_word(const Statement& s) noexcept;

}  // namespace zelto::zql::resolver
