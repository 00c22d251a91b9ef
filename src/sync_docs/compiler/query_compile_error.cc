/*
 * Renders a compile error as text by visiting the kind it holds, passing on the wrapped error's
 * own message where there is one.
 */
#include "sync_docs/compiler/query_compile_error.h"

namespace zelto::sync_docs::compiler {

std::string QueryCompileError::display() const {
  struct Visitor {
    std::string operator()(const DisallowedStatement& e) const {
      return "query contained " + e.name + " statement, which is not allowed in subscription queries";
    }
    std::string operator()(const JoinsNotSupported&) const { return "subscription queries with joins are not supported"; }
    std::string operator()(const PeerUnsupportedQuery& e) const { return e.error.message(); }
    std::string operator()(const OlderLanguage& e) const { return e.error.display(); }
  };
  // std::visit needs an overload for each kind, so a kind added without one fails to build.
  return std::visit(Visitor{}, get());
}

}  // namespace zelto::sync_docs::compiler
