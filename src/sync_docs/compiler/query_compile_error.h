// Why a subscription query cannot become a store query.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "base/error_variant.h"
#include "ql/errors.h"
#include "zql/errors.h"

namespace zelto::sync_docs::compiler {

// The kinds of QueryCompileError, in order.
struct QueryCompileErrorKinds {
  // A prepared statement that is not a SELECT, named by its query type ("INSERT", "EVICT", ...).
  struct DisallowedStatement {
    std::string name;
  };
  struct JoinsNotSupported {};
  struct PeerUnsupportedQuery {
    zql::errors::PeerUnsupportedQueryError error;
  };
  struct OlderLanguage {
    ql::errors::Error error;
  };
  using Variant = std::variant<DisallowedStatement, JoinsNotSupported, PeerUnsupportedQuery, OlderLanguage>;
};

class QueryCompileError : public base::ErrorVariant<QueryCompileErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string display() const;
};

}  // namespace zelto::sync_docs::compiler
