// The pacing of outbound Bluetooth LE connects: a radio that starts many connects at once starts
// none of them well. An attempt waits while too many are in flight or the last one started too
// recently, and each attempt that starts sleeps a random jitter first so that peers that woke
// together do not connect in step. Other transports are not paced: their throttle lets all pass.
#pragma once

#include <cstddef>
#include <optional>

#include "configuration/store.h"
#include "time/instant.h"
#include "transports/transport/interfaces.h"

namespace zelto::mesh_topology::manager {

class BleThrottle {
 public:
  // Lets everything pass.
  BleThrottle() = default;
  // Reads its three parameters once.
  static BleThrottle from_params(const configuration::ParameterStore& params);

  // Nothing when an attempt to `id` may start now with `inflight` outbound connects still
  // before their finalizing; else the refusal, logged and counted.
  std::optional<transports::ManagerConnectError> refusal(transports::ConnectionId id, std::size_t inflight) const;
  // An attempt started now: the next one waits the minimum interval. Returns its jitter.
  std::optional<time::Duration> start();

  // None for a maximum under one millisecond, else a uniform whole number of milliseconds below it.
  static std::optional<time::Duration> sample_jitter(time::Duration max);

  std::size_t inflight_cap() const { return inflight_cap_; }
  time::Duration min_connect_interval() const { return min_connect_interval_; }
  time::Duration max_connect_jitter() const { return max_connect_jitter_; }

 private:
  std::size_t inflight_cap_ = static_cast<std::size_t>(-1);
  time::Duration min_connect_interval_{};
  time::Duration max_connect_jitter_{};
  std::optional<time::Instant> last_start_;
};

}  // namespace zelto::mesh_topology::manager
