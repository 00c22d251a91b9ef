// Peers already connected when a revocation arrives: each new entry's filter is evaluated against
// the verified identity of every connected peer, and the connection of every peer one matches is
// dropped from the channel repository, which ends it with all its channels. New connections are
// the handshake check's.
#pragma once

#include <cstdint>
#include <vector>

#include "auth/revocation/protocol.h"
#include "peer/revocation/config.h"
#include "runtime/task.h"

namespace zelto::peer::revocation {

// The number of connections dropped. A filter that cannot be evaluated never drops one
// (fail-open); a Lume Peer with `peer_certificate_revocation_check_enabled` off checks nothing.
runtime::Task<std::uint64_t> check_revocations_against_connections(RevocationServiceConfig config,
                                                                   std::vector<auth::revocation::RevocationEntry> entries);

}  // namespace zelto::peer::revocation
