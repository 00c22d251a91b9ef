// The error of every operation of the core's store access for the query engine.
//
// Variants in declaration order, with their display texts:
//   Store               "<store> " followed by the store error's text
//   NoTransaction       "<store> No transaction"
//   Eval                "<zql> " followed by the evaluation error's text
//   PrepareUnsupported  the text alone
//   Unsupported         "unsupported system collection: " followed by the text
//   Parameter           the system-parameter error's text
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include "configuration/error.h"
#include "lume_peer_store/query/error.h"
#include "store/error.h"
#include "types/ids/document_id.h"
#include "zql_shared/eval_error.h"

namespace zelto::core::store_access {

class CoreError {
 public:
  enum class Kind : std::uint8_t { Store = 0, NoTransaction = 1, Eval = 2, PrepareUnsupported = 3, Unsupported = 4, Parameter = 5 };

  static CoreError store(store::error::Error e) { return CoreError(Payload(std::in_place_index<0>, std::move(e))); }
  static CoreError no_transaction() { return CoreError(Payload(std::in_place_index<1>)); }
  static CoreError eval(zql_shared::EvalError e) { return CoreError(Payload(std::in_place_index<2>, std::move(e))); }
  static CoreError prepare_unsupported(std::string text) {
    return CoreError(Payload(std::in_place_index<3>, std::move(text)));
  }
  static CoreError unsupported(std::string text) { return CoreError(Payload(std::in_place_index<4>, std::move(text))); }
  static CoreError parameter(configuration::Error e) { return CoreError(Payload(std::in_place_index<5>, std::move(e))); }
  // A document-id error becomes a free-text store error holding the id error's debug form.
  static CoreError from_document_id_error(const types::document_id::Error& e);
  // A store query error: the store error it wraps, or else its display text as a free-text
  // store error.
  static CoreError from_query_error(const lume_peer_store::query::Error& e);

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const store::error::Error* store_error() const noexcept { return std::get_if<0>(&payload_); }
  const zql_shared::EvalError* eval_error() const noexcept { return std::get_if<2>(&payload_); }
  const configuration::Error* parameter_error() const noexcept { return std::get_if<5>(&payload_); }
  // The text of PrepareUnsupported or the collection name of Unsupported.
  const std::string* text() const noexcept {
    if (const auto* t = std::get_if<3>(&payload_)) return t;
    return std::get_if<4>(&payload_);
  }

  std::string message() const;
  // The same as a log line may show it: the store's and the evaluation's errors by their log
  // forms, which name no document, value or collection.
  std::string log_text() const;

 private:
  using Payload = std::variant<store::error::Error, std::monostate, zql_shared::EvalError, std::string, std::string,
                               configuration::Error>;
  explicit CoreError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

std::ostream& operator<<(std::ostream& os, const CoreError& e);

}  // namespace zelto::core::store_access
