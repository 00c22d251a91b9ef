#pragma once
// The permission a remote peer's identity carries, compiled for the checks of a channel service.
#include <expected>
#include <memory>
#include <string>

#include "auth/identity_data/identity_data.h"
#include "auth/permissions/compiled_permission.h"

namespace zelto::auth {

// A permission that does not read fails like one that does not compile; the error is the text a
// service logs.
std::expected<std::shared_ptr<const CompiledPermission>, std::string> compile_remote_permission(
    const identity_data::IdentityData& remote);

}  // namespace zelto::auth
