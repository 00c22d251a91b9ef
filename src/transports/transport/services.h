// The registry name of the instance's transport-id counter, which the transports and their
// connection managers look up for the ids of connections they create.
#pragma once

#include <string_view>

#include "service_registry/service_registry.h"
#include "utils/transport_id_counter.h"

template <>
struct zelto::service_registry::ServiceName<zelto::utils::TransportIdCounter> {
  static constexpr std::string_view value = "zelto_types::TransportIdCounter";
};
