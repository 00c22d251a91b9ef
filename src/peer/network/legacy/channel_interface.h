// Peers joined by a virtual connection carry overlay IPv6 over it: every channel a remote peer
// opens to the link service becomes one interface of the overlay router, whose packets travel
// batched into channel messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "auth/identity_data/identity_data.h"
#include "auth/link/peer_address.h"
#include "base/peer_pubkey.h"
#include "channels/channel.h"
#include "channels/service.h"
#include "configuration/store.h"
#include "ip_router/address.h"
#include "ip_router/interface.h"
#include "ip_router/router.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "transports/mesh_event/mesh_state.h"
#include "utils/task_executor.h"

namespace zelto::peer::network::legacy {

inline constexpr std::size_t kOutboundQueuePackets = 16;
inline constexpr std::size_t kOutboundBufferPackets = 64;
// Below the metric of routes the routing node selects, so a learnt route wins and this one waits
// as the alternative for the prefix.
inline constexpr std::uint32_t kInitialRouteMetric = 2000;

// fe80::/64 followed by the low 64 bits of the peer's overlay address: the name of the channel's
// remote end, as an interface address and as the routing node's interface id.
ip_router::Ipv6Addr link_local_of(const base::PeerPubkey& peer);
ip_router::Ipv6Addr link_local_of_address(const auth::link::PeerAddress& overlay);
bool is_link_local_64(const ip_router::Ipv6Addr& address) noexcept;

// The overlay reachability a channel reported, withdrawn when the channel ends: the report goes
// out once the first route is in, the withdrawal only if the report went out.
class OverlayReport {
 public:
  OverlayReport(std::weak_ptr<transports::MeshStateTracker> tracker, base::PeerPubkey peer, std::uint8_t flag)
      : tracker_(std::move(tracker)), peer_(std::move(peer)), flag_(flag) {}
  void report_up();
  void channel_ended();

 private:
  std::mutex mu_;
  std::weak_ptr<transports::MeshStateTracker> tracker_;
  base::PeerPubkey peer_;
  std::uint8_t flag_;
  bool up_sent_ = false;
  bool ended_ = false;
};

// Packs queued packets into messages of at most `send_size` bytes, in queue order; a packet
// larger than the size travels alone. A size of 0 is taken as 1: each packet alone.
std::vector<std::vector<std::uint8_t>> pack_messages(std::span<const ip_router::Packet> packets, std::uint32_t send_size);

class LegacyChannelInterface : public ip_router::Interface {
 public:
  using IdentityRx = runtime::watch::Receiver<std::shared_ptr<const auth::identity_data::IdentityData>>;

  LegacyChannelInterface(runtime::watch::Receiver<std::uint32_t> mtu, IdentityRx identity,
                         runtime::mpsc::Sender<ip_router::Packet> outbound);
  ~LegacyChannelInterface() override;

  ip_router::Ipv6Addr address() const override;
  std::uint32_t mtu() const override;
  runtime::Task<void> enqueue_traffic(ip_router::Packet packet, std::optional<ip_router::Ipv6Addr> next_hop) override;
  void register_inbound_traffic_sink(ip_router::DataSink sink) override;

  // The sink the router registered; taken once by the channel task.
  std::optional<ip_router::DataSink> take_sink();
  // The interface owns its channel task: the router dropping the interface ends the task.
  void set_channel_task(utils::KronTaskHandle<void> task);

 private:
  runtime::watch::Receiver<std::uint32_t> mtu_;
  IdentityRx identity_;
  runtime::mpsc::Sender<ip_router::Packet> outbound_;
  mutable std::mutex mu_;
  std::optional<ip_router::DataSink> sink_;
  bool sink_set_ = false;
  std::optional<utils::KronTaskHandle<void>> task_;
};

// The task "networking_legacy_channel": moves packets between one channel and the router until
// the channel ends, the outbound queue closes or the router's sink goes; then it removes its
// interface from the router.
runtime::Task<void> channel_task(channels::Channel channel, runtime::mpsc::Receiver<ip_router::Packet> outbound,
                                 ip_router::DataSink sink, base::PeerPubkey remote,
                                 std::weak_ptr<ip_router::IpRouter> router, std::shared_ptr<OverlayReport> report,
                                 utils::TaskExecutor executor);

// The channel service of the link service: every channel opened to it becomes a router interface
// with a first route to the remote peer. Holds only weak references.
class InterfaceRegistration : public channels::Service {
 public:
  InterfaceRegistration(std::weak_ptr<ip_router::IpRouter> router, std::weak_ptr<transports::MeshStateTracker> tracker,
                        std::weak_ptr<const configuration::ParameterStore> params, utils::TaskExecutor executor)
      : router_(std::move(router)), tracker_(std::move(tracker)), params_(std::move(params)), executor_(std::move(executor)) {}

  void channel_opened(channels::Channel channel) override;

 private:
  std::weak_ptr<ip_router::IpRouter> router_;
  std::weak_ptr<transports::MeshStateTracker> tracker_;
  std::weak_ptr<const configuration::ParameterStore> params_;
  utils::TaskExecutor executor_;
};

}  // namespace zelto::peer::network::legacy
