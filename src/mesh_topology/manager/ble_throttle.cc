/*
 * Decides whether an outbound Bluetooth LE connect may start now and how long it sleeps first. A
 * caller asks refusal, which checks the in-flight cap and then the time since the last start, and
 * calls start for an attempt that goes ahead. Only start stamps the time that refusal measures
 * from, so a refused attempt does not push the interval back.
 */
#include "mesh_topology/manager/ble_throttle.h"

#include <chrono>
#include <random>
#include <string_view>

#include "logging/log.h"
#include "mesh_topology/manager/metrics.h"
#include "mesh_topology/params.h"

namespace zelto::mesh_topology::manager {

namespace {
constexpr std::string_view kLogTarget = "zelto_mesh_topology::connection_manager";
}  // namespace

BleThrottle BleThrottle::from_params(const configuration::ParameterStore& params) {
  BleThrottle t;
  t.inflight_cap_ = static_cast<std::size_t>(params.get<std::uint64_t>("mesh_chooser_max_inflight_ble_outbound_connects"));
  t.min_connect_interval_ = detail::millis_param(params, "mesh_chooser_min_ble_outbound_connect_interval_ms");
  t.max_connect_jitter_ = detail::millis_param(params, "mesh_chooser_max_ble_outbound_connect_jitter_ms");
  return t;
}

std::optional<transports::ManagerConnectError> BleThrottle::refusal(transports::ConnectionId id,
                                                                    std::size_t inflight) const {
  using transports::ManagerConnectError;
  if (inflight >= inflight_cap_) {
    ZLOG_DEBUG(kLogTarget, "Deferring outbound BLE connect: in-flight cap reached",
               logging::field("remote_connection_id", id.value), logging::field("inflight", inflight),
               logging::field("cap", inflight_cap_));
    manager_metrics::ble_throttled_counter(manager_metrics::ThrottleReason::InflightCap).increment(1);
    return ManagerConnectError::of(ManagerConnectError::Kind::BleThrottled, id);
  }
  // The first attempt has no earlier start and passes. With an interval of 500 ms, an attempt 300
  // ms after the last start is refused and one at exactly 500 ms passes.
  if (last_start_ && time::Instant::now() - *last_start_ < min_connect_interval_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(min_connect_interval_).count();
    ZLOG_DEBUG(kLogTarget, "Deferring outbound BLE connect: minimum start interval not elapsed",
               logging::field("remote_connection_id", id.value), logging::field("min_interval_ms", ms));
    manager_metrics::ble_throttled_counter(manager_metrics::ThrottleReason::RateLimit).increment(1);
    return ManagerConnectError::of(ManagerConnectError::Kind::BleThrottled, id);
  }
  return std::nullopt;
}

std::optional<time::Duration> BleThrottle::start() {
  // The stamp is taken before the jitter is slept, so the interval runs from this call and not
  // from the delayed connect.
  last_start_ = time::Instant::now();
  return sample_jitter(max_connect_jitter_);
}

std::optional<time::Duration> BleThrottle::sample_jitter(time::Duration max) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(max).count();
  if (ms <= 0) return std::nullopt;
  // One generator per thread, seeded on first use, so this static function needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive: a maximum of 250 ms gives 0 to 249, and 1 ms gives 0.
  std::uniform_int_distribution<std::int64_t> dist(0, ms - 1);
  return std::chrono::milliseconds(dist(rng));
}

}  // namespace zelto::mesh_topology::manager
