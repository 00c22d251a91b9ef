#pragma once
// The instance's door to data streams: the endpoint the network service registers in the peer's
// service registry while the overlay runs. The C interface reaches data streams only through here.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "link2/host/datastreams.h"
#include "runtime/task.h"

namespace zelto::core {

class ZeltoCore;

// What the host is told while the overlay does not run (or the instance is closing).
inline constexpr std::string_view kDatastreamsUnavailable =
    "The data-stream service is unavailable: set the system parameter network_enable_ovl to true before sync "
    "starts";

// The data-stream endpoint, or kDatastreamsUnavailable.
runtime::Task<std::expected<std::shared_ptr<link2::host::IEndpoint>, std::string>> datastreams_endpoint(
    const ZeltoCore& core);

}  // namespace zelto::core
