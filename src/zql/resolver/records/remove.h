// A resolved EVICT, DELETE or tombstone removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/insert.h"
#include "zql/resolver/records/predicate.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::resolver::modification {

// "Evict", "Delete", "Tombstone".
std::string_view remove_mode_name(zql_shared::ast::RemoveMode m) noexcept;

// One record serves all three removals, and remove_mode tells them apart: statement_type_word
// reads it to choose its word.
struct Remove {
  collection::Collection collection;
  RawAndCompiledPredicate predicate;
  std::vector<RawAndCompiledOrderBy> order_by;
  // An absent limit and a limit of 0 are different states, so test for presence before reading the
  // number. The same goes for offset.
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  zql_shared::ast::RemoveMode remove_mode = zql_shared::ast::RemoveMode::Evict;
  std::optional<types::Value> directives;
  Returning returning;

  std::string debug() const;
};

}  // namespace zelto::zql::resolver::modification
