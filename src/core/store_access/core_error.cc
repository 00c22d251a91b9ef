/*
 * Turns errors of the layers below into one CoreError and renders it as text. The two converters
 * both end in the Store variant, so their results print with the "<store> " prefix; message and
 * log_text then branch on kind(), which is the index of the live variant alternative.
 */
#include "core/store_access/core_error.h"

#include <ostream>

namespace zelto::core::store_access {

CoreError CoreError::from_document_id_error(const types::document_id::Error& e) {
  return store(store::error::Error::other(store::error::dyn_error(e.debug())));
}

CoreError CoreError::from_query_error(const lume_peer_store::query::Error& e) {
  if (const auto* wrapped = e.store_error()) return store(*wrapped);
  return store(store::error::Error::other(store::error::dyn_error(e.message())));
}

std::string CoreError::message() const {
  switch (kind()) {
    // Alternatives are fetched by index, not by type: PrepareUnsupported and Unsupported both hold
    // a std::string, and std::get for that type would not compile.
    case Kind::Store: return "<store> " + std::get<0>(payload_).message();
    case Kind::NoTransaction: return "<store> No transaction";
    case Kind::Eval: return "<zql> " + std::get<2>(payload_).message();
    case Kind::PrepareUnsupported: return std::get<3>(payload_);
    case Kind::Unsupported: return "unsupported system collection: " + std::get<4>(payload_);
    case Kind::Parameter: return std::get<5>(payload_).to_string();
  }
  return {};
}

std::string CoreError::log_text() const {
  switch (kind()) {
    case Kind::Store: return "<store> " + std::get<0>(payload_).log_text();
    case Kind::Eval: return "<zql> " + std::string(zql_shared::eval_error_kind_name(std::get<2>(payload_).kind()));
    default: return message();
  }
}

std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.message(); }

}  // namespace zelto::core::store_access
