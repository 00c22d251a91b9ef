#pragma once
// The error of store queries and live queries: what the observer store access, the live queries'
// evaluations and the older-language store queries fail with.
//
//   return std::unexpected(query::Error::other("observers only support selects"));
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "ql/jmespath_ext.h"
#include "shutdown/until_shutdown.h"
#include "store/error.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::query {

class Error {
 public:
  enum class Kind : std::uint8_t { JmespathError, StoreError, NotFound, UntilShutdownError, IdError, OtherError };

  struct NotFoundTag {};
  struct Other {
    std::string text;
  };

  static Error jmespath(ql::jmespath_ext::RuntimeError e) { return Error(std::move(e)); }
  static Error store(store::error::Error e) { return Error(std::move(e)); }
  static Error not_found() { return Error(NotFoundTag{}); }
  static Error until_shutdown(shutdown::UntilShutdownError e) { return Error(e); }
  static Error id(types::document_id::Error e) { return Error(std::move(e)); }
  static Error other(std::string text) { return Error(Other{std::move(text)}); }

  // Implicit, so that `co_return std::unexpected(store_error)` reads naturally.
  Error(store::error::Error e) : v_(std::move(e)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const store::error::Error* store_error() const noexcept { return std::get_if<store::error::Error>(&v_); }
  const types::document_id::Error* id_error() const noexcept { return std::get_if<types::document_id::Error>(&v_); }
  // The text of OtherError; null for the other variants.
  const std::string* other_text() const noexcept {
    const auto* o = std::get_if<Other>(&v_);
    return o == nullptr ? nullptr : &o->text;
  }

  // The display text: the held error's text, except for the two variants with fixed texts.
  std::string message() const;
  // The variant's name, then the held error's debug form in parentheses (NotFound bare).
  std::string debug() const;

 private:
  explicit Error(ql::jmespath_ext::RuntimeError e) : v_(std::move(e)) {}
  explicit Error(NotFoundTag t) : v_(t) {}
  explicit Error(shutdown::UntilShutdownError e) : v_(e) {}
  explicit Error(types::document_id::Error e) : v_(std::move(e)) {}
  explicit Error(Other o) : v_(std::move(o)) {}

  std::variant<ql::jmespath_ext::RuntimeError, store::error::Error, NotFoundTag, shutdown::UntilShutdownError,
               types::document_id::Error, Other>
      v_;
};

}  // namespace zelto::lume_peer_store::query
