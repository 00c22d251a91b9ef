#include "core/datastreams.h"

#include "core/zelto_core.h"
#include "peer/composition/peer.h"

namespace zelto::core {

runtime::Task<std::expected<std::shared_ptr<link2::host::IEndpoint>, std::string>> datastreams_endpoint(
    const ZeltoCore& core) {
  // The peer is held (its read side) for the lookup only: the endpoint is shared and lives on its own.
  std::shared_ptr<const peer::Peer> lume_peer = co_await core.peer();
  if (!lume_peer) co_return std::unexpected(std::string(kDatastreamsUnavailable));
  auto service = lume_peer->registry().try_get<link2::host::DatastreamsService>();
  if (!service || !service->endpoint) co_return std::unexpected(std::string(kDatastreamsUnavailable));
  co_return service->endpoint;
}

}  // namespace zelto::core
