// The registry name of the instance's transport-id counter, which the TCP transports look up.
#pragma once

#include <string_view>

#include "service_registry/service_registry.h"
#include "transports/transport/services.h"

namespace zelto::transport_tcp {

// The next id of the instance's counter; a registry without the counter is a broken invariant.
std::uint64_t next_transport_id(const service_registry::ServiceRegistry& registry);

}  // namespace zelto::transport_tcp
