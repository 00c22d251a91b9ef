/*
 * Checks the version first, so outside the gated versions the remote's flags are not consulted;
 * inside them the flag alone decides between success and the session-ending error.
 */
#include "sync_docs/machine/resetting/mitigation.h"

#include <string>

#include "sync_docs/machine/gates.h"

namespace zelto::sync_docs::machine::resetting {

std::expected<void, error::DynError> mitigate_unlinked_on_reset_bug_on_remote(
    protocol::ProtocolVersion version, const protocol::ProtocolFlags& remote_flags) {
  if (gates::kResetClosesUnfixedRemote.allows(version) && !remote_flags.satisfies(protocol::ProtocolFlag::Ds509Fix)) {
    return std::unexpected(error::dyn_error(std::string(kUnfixedRemoteResetText)));
  }
  return {};
}

}  // namespace zelto::sync_docs::machine::resetting
