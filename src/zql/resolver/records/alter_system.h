// A resolved ALTER SYSTEM.
#pragma once

#include <string>
#include <variant>

#include "types/value/value.h"

namespace zelto::zql::resolver::system_parameter {

// Holds one form at a time; since Set comes first, a default-constructed node is a Set with an
// empty name.
struct AlterSystem {
  struct Set {
    std::string name;
    types::Value value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Reset {
    std::string name;
    friend bool operator==(const Reset&, const Reset&) = default;
  };
  struct ResetAll {
    friend bool operator==(const ResetAll&, const ResetAll&) = default;
  };
  using Node = std::variant<Set, Reset, ResetAll>;
  Node node;

  // Renders the active form without the AlterSystem name: resetting p gives Reset("p"), and
  // ResetAll is the bare word.
  std::string debug() const;
  friend bool operator==(const AlterSystem&, const AlterSystem&) = default;
};

}  // namespace zelto::zql::resolver::system_parameter
