// What a call of the session fails with: the instance was closed, the store failed outside any
// statement (reading the target CRDT version, opening or finishing a transaction), or the
// statement failed (the engine's own error or the store access's).
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "shutdown/until_shutdown.h"
#include "store/error.h"
#include "zql/access/all_errors.h"

namespace zelto::core::session {

class Error {
 public:
  struct Closed {
    shutdown::UntilShutdownError error;
  };
  struct Store {
    store::error::Error error;
  };
  struct Statement {
    zql::access::AllErrors error;
  };
  using Kind = std::variant<Closed, Store, Statement>;

  explicit Error(Kind kind) : kind_(std::move(kind)) {}

  const Kind& kind() const noexcept { return kind_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&kind_);
  }
  // The carried error's own text.
  std::string message() const;

 private:
  Kind kind_;
};

}  // namespace zelto::core::session
