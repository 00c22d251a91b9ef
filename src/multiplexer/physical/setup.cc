#include "multiplexer/physical/setup.h"

#include <algorithm>

namespace zelto::multiplexer::physical {

std::optional<ProtocolVersion> max_mutually_compatible_version(ProtocolVersion remote_min, ProtocolVersion remote_max,
                                                               ProtocolVersion local_min, ProtocolVersion local_max) {
  const auto candidate = std::min(local_max, remote_max);
  if (candidate < std::max(local_min, remote_min)) return std::nullopt;
  if (candidate < kLowestProtocolVersion || candidate > kHighestProtocolVersion) return std::nullopt;
  return candidate;
}

void record_handshake_rtt(transports::LegacyTransport, double) {}
void record_session_timeout(transports::LegacyTransport, double) {}

runtime::Task<std::expected<EstablishedPhysicalConn, PhyError>> EstablishedPhysicalConn::setup(SetupContext ctx) {
  (void)ctx;
  co_return std::unexpected(PhyError(PhyError::Kind::NoLocalIdentity));
}

}  // namespace zelto::multiplexer::physical
