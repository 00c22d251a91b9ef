// The registry names a service in the message of a failed look-up; the parameter store and the
// task executor carry no name of their own and are named here.
#pragma once

#include <string_view>

#include "configuration/store.h"
#include "service_registry/service_registry.h"
#include "utils/task_executor.h"

template <>
struct zelto::service_registry::ServiceName<zelto::configuration::ParameterStore> {
  static constexpr std::string_view value = "zelto_configuration::store::ParameterStore";
};
template <>
struct zelto::service_registry::ServiceName<zelto::utils::TaskExecutor> {
  static constexpr std::string_view value = "zelto_utils::executor::TaskExecutor";
};
