/*
 * Renders the query error as text in two forms by visiting the variant it holds: message() for
 * display and debug() with the variant's name around the detail. Both visits need a handler for
 * each alternative, so adding one to the variant means extending both.
 */
#include "lume_peer_store/query/error.h"

#include "types/debug_text.h"
#include "types/overloaded.h"

namespace zelto::lume_peer_store::query {

namespace {
using zelto::types::Overloaded;
}  // namespace

// The handlers must share one return type, hence the explicit std::string on those that return a
// literal.
std::string Error::message() const {
  return std::visit(Overloaded{
                        [](const ql::jmespath_ext::RuntimeError&) -> std::string {
                          // The held error's own text is dropped here; debug() is where it can be
                          // read.
                          return "An error occurred with the jmespath expression";
                        },
                        [](const store::error::Error& e) { return e.message(); },
                        [](const NotFoundTag&) -> std::string { return "Document not found"; },
                        [](const shutdown::UntilShutdownError& e) { return e.message(); },
                        [](const types::document_id::Error& e) { return e.to_string(); },
                        [](const Other& o) { return o.text; },
                    },
                    v_);
}

// For example, a not-found error reads "NotFound" here but "Document not found" in message(),
// while free text is quoted inside OtherError(...).
std::string Error::debug() const {
  return std::visit(Overloaded{
                        [](const ql::jmespath_ext::RuntimeError& e) {
                          return "JmespathError(" + types::debug_quote(e.message()) + ")";
                        },
                        [](const store::error::Error& e) { return "StoreError(" + e.debug() + ")"; },
                        [](const NotFoundTag&) -> std::string { return "NotFound"; },
                        [](const shutdown::UntilShutdownError& e) { return "UntilShutdownError(" + e.debug_string() + ")"; },
                        [](const types::document_id::Error& e) { return "IdError(" + e.debug() + ")"; },
                        [](const Other& o) { return "OtherError(" + types::debug_quote(o.text) + ")"; },
                    },
                    v_);
}

}  // namespace zelto::lume_peer_store::query
