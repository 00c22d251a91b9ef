// A resolved CREATE INDEX or DROP INDEX.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "zql/resolver/records/collection.h"
#include "zql_shared/index.h"

namespace zelto::zql::resolver::index {

struct CreateIndex {
  collection::Collection collection;
  std::string name;
  // Equality compares the keys position by position, so the same keys in another order make a
  // different index.
  std::vector<zql_shared::IndexKey> keys;
  // Starts out true, so tolerating an index that exists has to be asked for explicitly.
  bool fail_if_exists = true;
  std::optional<types::Value> directives;

  std::string debug() const;
  friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
};

struct DropIndex {
  collection::Collection collection;
  std::string name;
  // As in CreateIndex, the strict behaviour is the default.
  bool fail_if_not_exists = true;
  std::optional<types::Value> directives;

  std::string debug() const;
  friend bool operator==(const DropIndex&, const DropIndex&) = default;
};

}  // namespace zelto::zql::resolver::index
