// A resolved UPDATE.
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

// The CRDT type given to object values written without a declared type.
enum class DefaultObjectType : std::uint8_t { Register = 0, Map = 1 };
std::string_view default_object_type_name(DefaultObjectType t) noexcept;

// Shares its predicate, ordering, limits, directives and returning fields with Remove; mutators
// and default_object_type are what it adds.
struct Update {
  collection::Collection collection;
  // A vector keeps the mutators in sequence, and repeated ones are not merged by the container.
  std::vector<zql_shared::ast::Mutator> mutators;
  RawAndCompiledPredicate predicate;
  std::vector<RawAndCompiledOrderBy> order_by;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<types::Value> directives;
  Returning returning;
  // Starts as Register, so Map applies only when the code filling this record sets it.
  DefaultObjectType default_object_type = DefaultObjectType::Register;

  std::string debug() const;
};

}  // namespace zelto::zql::resolver::modification
