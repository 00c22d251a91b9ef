#pragma once
// The protocol that runs on every virtual connection: one task per connection that owns the
// peer's channel layer (`PeerChannels`) and, below it, the connection's links with their
// multiplexer (`multiplexer::VirtLinks`, handed the connection's command queue). The channel layer
// hands the links its messages and takes the multiplexer's news; it never talks to a physical
// connection itself.
//
// Physical connections come and go through the command queue; of two Bluetooth LE legs to one
// peer only the one both ends agree on is kept. The task ends when the connection is asked to
// end (locally or by the repository), when no channel was opened within the watchdog's time,
// when a chunk breaks the multiplexer's receive limits, when a credential that one of its
// transports relies on changes, or when the channel layer ends; it does not end when its last
// physical connection goes (the repository's idle checker decides that).
//
// A delivered message that cannot be decoded is dropped with a warning and the connection goes
// on; a request to open a lossy channel is refused.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channels/repo.h"
#include "metrics/handles.h"
#include "multiplexer/multiplexer.h"
#include "multiplexer/virt/duplicate_keeper.h"
#include "multiplexer/virt/repo.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "time/instant.h"

namespace zelto::channels {

inline constexpr std::string_view kVirtProtocolTarget = "zelto_channels::virt_protocol";

// The default of `virt_conn_channel_open_watchdog_secs`.
inline constexpr std::chrono::seconds kDefaultChannelOpenWatchdog{100};

inline constinit metrics::MetricInfo kChannelOpenWatchdogInfo{
    metrics::kStatic, "zelto.multiplexer.virt.channel_open_watchdog_count",
    "The total number of virtual connections torn down due to no channel being opened within the timeout",
    "zelto_multiplexer::metrics", metrics::Level::Info, metrics::MetricUnit::Count};
inline constinit metrics::MetricsCounter kChannelOpenWatchdogCount{kChannelOpenWatchdogInfo};

using multiplexer::is_duplicate_keeper;

// Told to the mesh once per virtual connection, when its first physical connection arrives.
struct VirtualConnUp {
  multiplexer::PeerId peer;
  // Both peers' protocol flags ask for the overlay stack on that connection.
  bool prefer_ovl = false;
};

// Where a virtual connection's news for the mesh goes. Each sink returns false when nobody
// listens any more, which is not an error; an empty sink drops the news.
struct VirtMeshEvents {
  std::function<bool(const VirtualConnUp&)> conn_up;
  multiplexer::PeerEventSink active_changed;
};

// Why a virtual connection's protocol task ended.
enum class VirtEnd : std::uint8_t {
  LocalShutdown,
  RepoShutdown,
  ChannelOpenWatchdog,
  ReassemblyLimit,
  CredentialChanged,
  ChannelsEnded,
};
// "LocalShutdown", ...
std::string_view virt_end_name(VirtEnd end) noexcept;

// What every virtual connection's protocol shares.
struct ChannelVirtShared {
  std::shared_ptr<ChannelRepo> repo;
  VirtMeshEvents mesh;
};

// The per-connection protocol: made by the acceptor, run once by the repository.
class ChannelVirtProtocol final : public multiplexer::VirtProtocol {
 public:
  ChannelVirtProtocol(std::shared_ptr<const ChannelVirtShared> shared, time::Duration watchdog,
                      multiplexer::ProtocolVersion version, multiplexer::RawProtocolFlags remote_flags);

  runtime::Task<void> run_phys(multiplexer::VirtTaskParts parts) override;
  // The same task, telling why it ended.
  runtime::Task<VirtEnd> run(multiplexer::VirtTaskParts parts);

  time::Duration watchdog() const { return watchdog_; }

 private:
  std::shared_ptr<const ChannelVirtShared> shared_;
  time::Duration watchdog_;
  multiplexer::ProtocolVersion version_;
  multiplexer::RawProtocolFlags remote_flags_;
};

// The repository's acceptor: every virtual connection runs the channel protocol.
class ChannelVirtAcceptor final : public multiplexer::VirtAcceptor {
 public:
  // Reads `virt_conn_channel_open_watchdog_secs` once from the registry's parameter store (0
  // switches the watchdog off).
  ChannelVirtAcceptor(std::shared_ptr<ChannelRepo> repo, const service_registry::ServiceRegistry& registry,
                      VirtMeshEvents mesh = {});
  ChannelVirtAcceptor(std::shared_ptr<ChannelRepo> repo, time::Duration watchdog, VirtMeshEvents mesh = {});

  // Builds the protocol at once; no I/O.
  runtime::Task<std::unique_ptr<multiplexer::VirtProtocol>> accept(std::string app_name,
                                                                   multiplexer::ProtocolVersion version,
                                                                   multiplexer::RawProtocolFlags remote_flags) override;
  runtime::Task<shutdown::Residue> shutdown() override;

  time::Duration watchdog() const { return watchdog_; }

 private:
  std::shared_ptr<const ChannelVirtShared> shared_;
  time::Duration watchdog_;
};

}  // namespace zelto::channels
