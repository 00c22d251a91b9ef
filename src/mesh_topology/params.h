// Reading the chooser's parameters as time spans. Values come from configuration layers and may
// be very large; a span is capped at a century so that adding it to an instant cannot overflow.
#pragma once

#include <algorithm>
#include <chrono>
#include <string_view>

#include "configuration/store.h"
#include "time/instant.h"

namespace zelto::mesh_topology::detail {

inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

inline time::Duration capped(std::chrono::milliseconds ms) {
  return std::min(ms, kLongestWait);
}
inline time::Duration millis_param(const configuration::ParameterStore& params, std::string_view name) {
  return capped(configuration::to_duration(params.get<configuration::Milliseconds>(name)));
}
inline time::Duration seconds_param(const configuration::ParameterStore& params, std::string_view name) {
  return capped(configuration::to_duration(params.get<configuration::Seconds>(name)));
}

inline constexpr std::string_view kChooserTarget = "zelto_mesh_topology::mesh_chooser";

}  // namespace zelto::mesh_topology::detail
