// UPDATE of the rows it receives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::plan::update {

// How the update operator turns the mutators into changes of a document.
struct MutationFlags {
  // Fields of undeclared CRDT type are read as their latest variant.
  bool unknown_as_latest_variant = false;
  // Objects written into fields of unknown type become maps.
  bool object_default_map = false;

  friend bool operator==(const MutationFlags&, const MutationFlags&) = default;
};

struct UpdateOperator {
  std::uint64_t id = 0;
  DescriptorPtr descriptor;
  std::string datasource;
  std::string collection;
  std::string alias;
  zql_shared::ast::CrdtTypeMap def;
  MutationFlags mutation_flags;
  std::vector<zql_shared::ast::Mutator> mutators;
  bool returning = false;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::update
