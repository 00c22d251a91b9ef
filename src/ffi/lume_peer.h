// The networked side of an instance, as far as the instance calls need it while no network
// service exists: the protocol flags the peer runs with, the replication-state garbage
// collector (which has no replication state to collect yet) and the transport subsystem's
// condition monitor. It is registered in the core's service registry, so closing the core
// shuts it down with the other services: the collector can no longer be borrowed and the
// host's condition callback is given back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/transport_sync.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"

namespace zelto::ffi {

// Protocol flag numbers (one byte each).
inline constexpr std::uint8_t kProtocolFlagNoV3 = 3;

// How a garbage-collection run treats documents.
struct GcMode {
  bool assuming_everything_evicted = false;
  GcMode assume_everything_evicted() const {
    GcMode m = *this;
    m.assuming_everything_evicted = true;
    return m;
  }
};

// The replication-state garbage collector: a manual run completes with the collector's result.
class ReplicationGc {
 public:
  // Nothing is replicated yet, so a run has nothing to remove and succeeds.
  runtime::Task<std::expected<void, std::string>> run_manual(GcMode mode) const;
};

class LumePeer {
 public:
  static constexpr std::string_view kServiceName = "zelto_peer::peer::Peer";

  LumePeer();

  // Activates the flags on the running peer; with no connection to renegotiate it succeeds.
  runtime::Task<std::expected<void, std::monostate>> perform_out_of_band_upgrade(std::vector<std::uint8_t> flags) const;
  // The flags activated so far.
  std::set<std::uint8_t> active_protocol_flags() const;

  // The collector, until the peer is shut down ("prepare replication gc task").
  std::expected<shutdown::GuardSome<ReplicationGc>, shutdown::UntilShutdownError> replication_gc() const;

  // The transport subsystem's condition monitor.
  TransportConditionMonitor& conditions() const { return state_->conditions; }

  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::set<std::uint8_t> flags;
    shutdown::UntilShutdown<ReplicationGc> gc{ReplicationGc{}};
    TransportConditionMonitor conditions;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zelto::ffi
