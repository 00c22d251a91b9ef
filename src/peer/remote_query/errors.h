// The error of the store access through which statements from outside the host's own calls run
// (other peers, diagnostic queries, the debug socket). The engine carries it type-erased inside
// its store error; the remote query messages turn each kind into a code of the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "configuration/error.h"
#include "store/error.h"
#include "types/ids/document_id.h"
#include "zql/access/all_errors.h"
#include "zql/errors.h"
#include "zql_shared/eval_error.h"

namespace zelto::peer::remote_query {

class RemoteExecError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    DisallowedQueryType,
    DisallowedMethod,
    StoreError,
    QueryError,
    ParameterStoreError,
    UnsupportedSystemCollection,
    PeerUnsupportedError,
    OffsetLimitUnsupported,
    DocumentIdError,
    SystemCollectionError,
  };

  static RemoteExecError disallowed_query_type(std::string text) { return {Kind::DisallowedQueryType, std::move(text)}; }
  static RemoteExecError disallowed_method(std::string method) { return {Kind::DisallowedMethod, std::move(method)}; }
  static RemoteExecError store(store::error::Error e) {
    RemoteExecError out{Kind::StoreError, e.message()};
    out.store_ = std::move(e);
    return out;
  }
  // The store's query error, by its text.
  static RemoteExecError query(std::string text) { return {Kind::QueryError, std::move(text)}; }
  static RemoteExecError parameter_store(const configuration::Error& e) {
    return {Kind::ParameterStoreError, e.to_string()};
  }
  static RemoteExecError unsupported_system_collection(std::string name) {
    return {Kind::UnsupportedSystemCollection, std::move(name)};
  }
  static RemoteExecError peer_unsupported(const zql::errors::PeerUnsupportedQueryError& e) {
    return {Kind::PeerUnsupportedError, e.message()};
  }
  static RemoteExecError offset_limit_unsupported() { return {Kind::OffsetLimitUnsupported, {}}; }
  static RemoteExecError document_id(const types::document_id::Error& e) { return {Kind::DocumentIdError, e.to_string()}; }
  static RemoteExecError system_collection(const zql_shared::EvalError& e) {
    return {Kind::SystemCollectionError, e.message()};
  }

  Kind kind() const noexcept { return kind_; }
  // The payload's own text (the disallowed type, the method, the store error's text, ...); empty
  // for OffsetLimitUnsupported.
  const std::string& detail() const noexcept { return detail_; }
  // The store's error of a StoreError.
  const std::optional<store::error::Error>& store_error() const noexcept { return store_; }

  // The display text.
  std::string message() const;
  // Variant name with its text: StoreError("..."), OffsetLimitUnsupported.
  std::string debug() const;

 private:
  RemoteExecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<store::error::Error> store_;
};

// As the engine carries it from a store access.
inline zql::access::StoreError to_store_error(RemoteExecError e) { return zql::access::StoreError(std::move(e)); }
// As the engine carries it from a collection access, whose operations fail with the engine's
// error: a store failure holding the display text.
zql::errors::Error to_engine_error(const RemoteExecError& e);

}  // namespace zelto::peer::remote_query
