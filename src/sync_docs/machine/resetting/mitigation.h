#pragma once
// A remote of protocol 23 or 24 without "ds509_fix" keeps its session metadata database open
// (unlinked on its side) across a reset, so the local peer ends the session when a reset is
// answered or acknowledged: the remote then closes the database before the next session.
#include <expected>
#include <string_view>

#include "sync_docs/cause/dyn.h"
#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::machine::resetting {

inline constexpr std::string_view kUnfixedRemoteResetText =
    "closing session on reset, to force remote peer to close session metadata DB";

// Fails with kUnfixedRemoteResetText for versions 23 and 24 when `remote_flags` do not satisfy
// "ds509_fix"; succeeds otherwise.
std::expected<void, error::DynError> mitigate_unlinked_on_reset_bug_on_remote(protocol::ProtocolVersion version,
                                                                             const protocol::ProtocolFlags& remote_flags);

}  // namespace zelto::sync_docs::machine::resetting
