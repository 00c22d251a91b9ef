// The registry names a service in the message of a failed look-up; services whose types carry
// no name of their own are named here.
#pragma once

#include <string_view>

#include "configuration/store.h"
#include "service_registry/service_registry.h"

template <>
struct zelto::service_registry::ServiceName<zelto::configuration::ParameterStore> {
  static constexpr std::string_view value = "zelto_configuration::store::ParameterStore";
};
