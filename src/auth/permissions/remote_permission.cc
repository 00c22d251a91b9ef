/*
 * Decodes the CBOR permission held in a peer's identity data and compiles it, turning a failure of
 * either step into plain text so the caller handles one error type.
 */
#include "auth/permissions/remote_permission.h"

#include <utility>

namespace zelto::auth {

std::expected<std::shared_ptr<const CompiledPermission>, std::string> compile_remote_permission(
    const identity_data::IdentityData& remote) {
  auto permission = cbor::from_bytes<Permission>(remote->permission.cbor);
  if (!permission) return std::unexpected("CborError(\"" + permission.error().message + "\")");
  auto compiled = CompiledPermission::create(*permission);
  if (!compiled) return std::unexpected(compiled.error().display());
  return std::move(*compiled);
}

}  // namespace zelto::auth
