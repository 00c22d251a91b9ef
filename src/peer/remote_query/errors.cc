#include "peer/remote_query/errors.h"

#include "lume_peer_store/zql_access_common.h"

namespace zelto::peer::remote_query {

std::string RemoteExecError::message() const {
  switch (kind_) {
    case Kind::DisallowedQueryType:
    case Kind::ParameterStoreError:
    case Kind::PeerUnsupportedError:
      return detail_;
    case Kind::DisallowedMethod:
      return "Query engine method " + detail_ + " is not allowed for remote execution";
    case Kind::StoreError:
      return "Error from store while executing remote query: " + detail_;
    case Kind::QueryError:
      return "Query error while executing remote query: " + detail_;
    case Kind::UnsupportedSystemCollection:
      return "System collection '" + detail_ + "' is not supported";
    case Kind::OffsetLimitUnsupported:
      return "Offset and limit are not supported for collection scans of store";
    case Kind::DocumentIdError:
      return "<store> invalid document id: " + detail_;
    case Kind::SystemCollectionError:
      return "system collection delete error; " + detail_;
  }
  return detail_;
}

std::string RemoteExecError::debug() const {
  static constexpr std::string_view kNames[] = {
      "DisallowedQueryType", "DisallowedMethod",       "StoreError",           "QueryError",
      "ParameterStoreError", "UnsupportedSystemCollection", "PeerUnsupportedError", "OffsetLimitUnsupported",
      "DocumentIdError",     "SystemCollectionError"};
  std::string out(kNames[static_cast<std::size_t>(kind_)]);
  if (kind_ == Kind::OffsetLimitUnsupported) return out;
  return out + "(\"" + detail_ + "\")";
}

zql::errors::Error to_engine_error(const RemoteExecError& e) {
  const store::error::Error* store = e.store_error() ? &*e.store_error() : nullptr;
  return zql::errors::Error::store_failure(lume_peer_store::zql_access_common::store_failure_kind(store), e.message());
}

}  // namespace zelto::peer::remote_query
