// What a call of the session fails with: the instance was closed, the store failed outside any
// statement (reading the target CRDT version, opening or finishing a transaction), or the
// statement failed (the engine's own error or the store access's).
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "base/error_variant.h"
#include "shutdown/until_shutdown.h"
#include "store/error.h"
#include "zql/access/all_errors.h"

namespace zelto::core::session {

// The kinds of Error, in order.
struct ErrorKinds {
  struct Closed {
    shutdown::UntilShutdownError error;
  };
  struct Store {
    store::error::Error error;
  };
  struct Statement {
    zql::access::AllErrors error;
  };
  using Variant = std::variant<Closed, Store, Statement>;
};

class Error : public base::ErrorVariant<ErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  // The carried error's own text.
  std::string message() const;
};

}  // namespace zelto::core::session
