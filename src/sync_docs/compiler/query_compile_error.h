// Why a subscription query cannot become a store query.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "ql/errors.h"
#include "zql/errors.h"

namespace zelto::sync_docs::compiler {

class QueryCompileError {
 public:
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
  using Kind = std::variant<DisallowedStatement, JoinsNotSupported, PeerUnsupportedQuery, OlderLanguage>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  QueryCompileError(K&& kind) : kind_(std::forward<K>(kind)) {}

  const Kind& kind() const noexcept { return kind_; }
  template <class K>
  const K* get() const noexcept {
    return std::get_if<K>(&kind_);
  }

  std::string display() const;

 private:
  Kind kind_;
};

}  // namespace zelto::sync_docs::compiler
