// The service-level indicators of the transports: per transport kind, the payload bytes that
// physical connections moved with the time payload last moved in each direction, and the AWDL
// interface status. The connection and peer counts of each kind live with the connection
// managers (`mesh_topology/manager/established_totals.h`).
//
// The states are process-wide, one per kind, like the gauges they publish: two instances in one
// process add to the same counters, so each keeps the same running figures and no instance can
// move a gauge back below what another published. `AwdlSliService` is the instance's door to
// them through its service registry.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "metrics/handles.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "transports/model/ids.h"

namespace zelto::transports::sli {

// A claim on a payload state's publication flag. Only one recorder at a time holds it, so the
// gauge of one direction and kind is never set by two callers at once.
class PayloadPublication {
 public:
  enum Held : std::uint8_t { NotHeld = 0, Holding = 1, FoundTaken = 2 };

  // Takes the flag if it is free; a claim that found it taken holds nothing and leaves it to
  // its holder. Clearing a taken flag here would let the next recorder take it while its holder
  // is still setting the gauge, and two publishers could then leave an older time showing; the
  // holder already publishes again when the latest time moved under it, so the new time is shown
  // without the flag being touched.
  static PayloadPublication try_acquire(std::atomic<std::uint8_t>& flag) noexcept;
  // Takes the flag again after `release`; whether that succeeded.
  bool try_reacquire() noexcept;
  void release() noexcept;
  Held held() const noexcept { return held_; }

  PayloadPublication(const PayloadPublication&) = delete;
  PayloadPublication& operator=(const PayloadPublication&) = delete;
  PayloadPublication(PayloadPublication&& o) noexcept : flag_(o.flag_), held_(o.held_) { o.held_ = NotHeld; }
  ~PayloadPublication() { release(); }

 private:
  PayloadPublication(std::atomic<std::uint8_t>& flag, Held held) noexcept : flag_(&flag), held_(held) {}
  std::atomic<std::uint8_t>* flag_;
  Held held_;
};

// The payload of one direction of one transport kind: bytes recorded and the latest time payload
// moved (wall-clock milliseconds since the Unix epoch). Recording takes no lock.
class PayloadSliState {
 public:
  // Adds `bytes` to the total and the counter; when `timestamp_ms` is a new latest time, sets
  // the gauge to it in seconds. Zero bytes record nothing.
  void record(std::uint64_t bytes, std::uint64_t timestamp_ms, const metrics::MetricsCounter& counter,
              const metrics::MetricsGauge& gauge);

  std::uint64_t total() const noexcept { return total_.load(); }
  std::uint64_t latest() const noexcept { return latest_.load(); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> latest_{0};
  std::atomic<std::uint8_t> publishing_{0};
};

enum class AwdlInterfaceStatus : std::uint8_t { Unknown = 0, Offline = 1, Online = 2 };

class AwdlSliState {
 public:
  // The process-wide state of a kind. The gauges and counters it publishes are the process's own
  // (one "zelto.transport..." series per kind, whichever instance records), so the counts behind
  // them are kept once per process too: states of their own per instance would each publish a
  // share of the connections and overwrite each other's totals.
  static std::shared_ptr<AwdlSliState> for_kind(LegacyTransport kind);

  PayloadSliState payloads_sent;
  PayloadSliState payloads_received;

  // What the AWDL transport reports of its interface; sets "zelto.transport.awdl.interface_up".
  void set_interface_online(bool online);
  AwdlInterfaceStatus interface_status() const;

 private:
  mutable std::mutex status_mutex_;
  AwdlInterfaceStatus status_ = AwdlInterfaceStatus::Unknown;
};

// Held by a running AWDL listener: when it goes, the interface counts as offline.
class AwdlInterfaceGuard {
 public:
  explicit AwdlInterfaceGuard(std::shared_ptr<AwdlSliState> state) : state_(std::move(state)) {}
  AwdlInterfaceGuard(const AwdlInterfaceGuard&) = delete;
  AwdlInterfaceGuard& operator=(const AwdlInterfaceGuard&) = delete;
  ~AwdlInterfaceGuard() {
    if (state_) state_->set_interface_online(false);
  }

 private:
  std::shared_ptr<AwdlSliState> state_;
};

// The instance's service-level-indicator service, created in its registry on first use.
class AwdlSliService {
 public:
  static constexpr std::string_view kServiceName = "zelto_transports::awdl_sli::AwdlSliService";

  AwdlSliService();
  std::shared_ptr<AwdlSliState> state_for(LegacyTransport kind) const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  std::array<std::shared_ptr<AwdlSliState>, kLegacyTransports.size()> states_;
};

}  // namespace zelto::transports::sli
