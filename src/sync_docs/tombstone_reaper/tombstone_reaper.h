#pragma once
// The tombstone reaper: when the document store's reap runs and with which TTL. A removed
// document leaves a tombstone so that its removal replicates; about once every
// "days_between_reaping" days (optionally moved into a preferred local hour, plus a random extra
// delay) the reaper removes the tombstones older than the TTL and publishes the outcome in the
// system-information namespace "reaper". A change of "test_force_reap" to true runs one extra
// cycle at once.
//
// Nothing stays in memory between cycles: the time of the last reap is read from the store's
// metadata ("last_successful_reap_time", written by the reap itself) at every cycle, so the
// schedule survives restarts. Every parameter is read afresh in every cycle.
//
// The test overrides ("test_tombstone_ttl_override_seconds", "test_reaper_frequency_override_seconds",
// "test_force_reap") are ordinary parameters that any configuration can set; a short TTL removes
// tombstones before the removal has reached other peers, and the deleted documents come back
// from them. Whenever one is set, the reaper says so at WARN when it starts and before every reap.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configuration/store.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "time/instant.h"
#include "types/value/value.h"
#include "utils/kron.h"

namespace zelto::sync_docs::tombstone_reaper {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;

inline constexpr std::string_view kTarget = "zelto_sync_docs::tombstone_reaper";
inline constexpr std::string_view kNamespace = "reaper";
inline constexpr std::string_view kLastReapTime = "last_reap_time";
inline constexpr std::string_view kNumTombstonesReaped = "num_tombstones_reaped";

// The shortest wait after a cycle that did not reap (reaping switched off, or the reap failed):
// without it, a store with no recorded reap and no random part would be asked again at once,
// for ever.
inline constexpr std::chrono::seconds kIdleCycleFloor{60};

// The reaper's namespace of the instance's system information; the instance supplies it.
class SystemInfoSender {
 public:
  virtual ~SystemInfoSender() = default;
  // Queues the value under the key; never waits and never fails.
  virtual void send(std::string_view key, types::Value value) = 0;
};

class SystemInfoService {
 public:
  virtual ~SystemInfoService() = default;
  // The namespace's sender, or none when the service keeps no values; an error when the
  // namespace cannot be registered (it already was, for one).
  virtual std::expected<std::shared_ptr<SystemInfoSender>, std::string> register_namespace(std::string_view name) const = 0;
};

// The registry's entry for the reaper's system information. Without it the values are simply not
// published, as with a service that keeps none.
struct ReaperSystemInfo {
  static constexpr std::string_view kServiceName = "zelto_sync_system_info::ReaperNamespace";
  std::shared_ptr<const SystemInfoService> service;
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;
};

// The two tasks of a running reaper; dropping a handle aborts its task.
struct TombstoneReaper {
  // "tombstone_reaper", the scheduled cycles.
  utils::KronTaskHandle<void> scheduled;
  // "test_force_reap_watcher", the forced test cycles; it also ends by itself when the
  // parameter's subscription ends.
  utils::KronTaskHandle<void> test_cycle;
};

// Starts both tasks on the registry's task executor; the registry also holds the parameter store
// (both must be there) and, optionally, the reaper's system information.
TombstoneReaper start(const service_registry::ServiceRegistry& registry, Store store);

// The wait until the next reap: none without a recorded reap; else until `last` plus `days`
// days (none when that has passed), moved into the preferred local hour when there is one and
// the local hour at the planned instant is known. Arithmetic saturates instead of wrapping.
time::Duration next_reap_delay(std::uint64_t now_ms, std::optional<std::uint64_t> last_ms, std::uint64_t days,
                               std::optional<std::uint64_t> preferred_hour);

// The local time zone's hour (0 to 23) at the instant (ms since the Unix epoch), or none outside
// the calendar's range. The TZ environment variable is honoured as it stands at the call.
std::optional<unsigned> local_tz_hour(std::uint64_t instant_ms);

// A whole number of seconds from 0 to "reaper_timing_random_variation_seconds", uniformly.
time::Duration random_reaper_delay(const configuration::ParameterStore& params);

// The tombstone TTL: the test override in seconds when it is not 0, else "tombstone_ttl_hours".
time::Duration get_ttl(const configuration::ParameterStore& params);

// The last reap time; now (wall clock) when it cannot be read, which postpones the next reap.
runtime::Task<std::optional<std::uint64_t>> last_reap_time(const Store& store);

// One WARN line per test override that is set ("when" says at which moment: "start", "reap").
void warn_of_test_overrides(const configuration::ParameterStore& params, std::string_view when);

// One reap with the current TTL; on success the values are published through `sender` (when
// there is one). True when the reap succeeded.
runtime::Task<bool> maybe_reap_tombstones(const Store& store, const configuration::ParameterStore& params,
                                          const std::shared_ptr<SystemInfoSender>& sender);

// "last_reap_time" as published: RFC 3339 in UTC with milliseconds, e.g. "2024-05-01T03:04:05.678Z".
std::string reap_time_text(time::DateTime at);

}  // namespace zelto::sync_docs::tombstone_reaper
