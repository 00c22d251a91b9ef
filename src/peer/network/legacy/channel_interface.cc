#include "peer/network/legacy/channel_interface.h"

#include <string>
#include <utility>
#include <vector>

#include "auth/link/peer_address.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "multiplexer/virt/protocol_flags.h"
#include "peer/network/legacy/datagrams.h"
#include "runtime/select.h"

namespace zelto::peer::network::legacy {
namespace {

// The protocol flag of a virtual connection that prefers the overlay.
constexpr std::uint8_t kFlagPreferOvl = 4;

base::PeerPubkey remote_key(const auth::identity_data::IdentityData& identity) {
  auto key = identity.peer_id();
  if (!key) zelto::panic("the remote identity of a channel can never be None");
  return *key;
}

}  // namespace

ip_router::Ipv6Addr link_local_of(const base::PeerPubkey& peer) {
  return link_local_of_address(auth::link::PeerAddress::from(peer));
}

ip_router::Ipv6Addr link_local_of_address(const auth::link::PeerAddress& address) {
  const auto& overlay = address.octets();
  ip_router::Ipv6Addr out{};
  out[0] = 0xfe;
  out[1] = 0x80;
  for (std::size_t i = 8; i < 16; ++i) out[i] = overlay[i];
  return out;
}

bool is_link_local_64(const ip_router::Ipv6Addr& a) noexcept {
  if (a[0] != 0xfe || a[1] != 0x80) return false;
  for (std::size_t i = 2; i < 8; ++i)
    if (a[i] != 0) return false;
  return true;
}

void OverlayReport::report_up() {
  std::lock_guard lk(mu_);
  if (ended_ || up_sent_) return;
  auto tracker = tracker_.lock();
  if (!tracker) return;
  tracker->send(transports::MeshEvent::overlay_up(peer_, flag_));
  up_sent_ = true;
}

void OverlayReport::channel_ended() {
  std::lock_guard lk(mu_);
  if (ended_) return;
  ended_ = true;
  if (!up_sent_) return;
  if (auto tracker = tracker_.lock()) tracker->send(transports::MeshEvent::overlay_down(peer_));
}

std::vector<std::vector<std::uint8_t>> pack_messages(std::span<const ip_router::Packet> packets,
                                                      std::uint32_t send_size) {
  const std::size_t limit = send_size == 0 ? 1 : send_size;
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> message;
  for (const auto& p : packets) {
    if (!message.empty() && message.size() + p->size() > limit) {
      out.push_back(std::move(message));
      message.clear();
    }
    if (message.empty()) message.reserve(std::max(limit, p->size()));
    message.insert(message.end(), p->begin(), p->end());
  }
  if (!message.empty()) out.push_back(std::move(message));
  return out;
}

LegacyChannelInterface::LegacyChannelInterface(runtime::watch::Receiver<std::uint32_t> mtu, IdentityRx identity,
                                               runtime::mpsc::Sender<ip_router::Packet> outbound)
    : mtu_(std::move(mtu)), identity_(std::move(identity)), outbound_(std::move(outbound)) {}

LegacyChannelInterface::~LegacyChannelInterface() = default;

ip_router::Ipv6Addr LegacyChannelInterface::address() const {
  std::shared_ptr<const auth::identity_data::IdentityData> identity = *identity_.borrow();
  if (!identity) zelto::panic("the remote identity of a channel can never be None");
  return link_local_of(remote_key(*identity));
}

std::uint32_t LegacyChannelInterface::mtu() const { return *mtu_.borrow(); }

runtime::Task<void> LegacyChannelInterface::enqueue_traffic(ip_router::Packet packet,
                                                            std::optional<ip_router::Ipv6Addr>) {
  // A full or closed queue drops the packet: the router never waits on a slow channel.
  (void)outbound_.try_send(std::move(packet));
  co_return;
}

void LegacyChannelInterface::register_inbound_traffic_sink(ip_router::DataSink sink) {
  std::lock_guard lk(mu_);
  if (sink_set_) zelto::panic("the inbound sink of a legacy channel interface can only be set once");
  sink_set_ = true;
  sink_.emplace(std::move(sink));
}

std::optional<ip_router::DataSink> LegacyChannelInterface::take_sink() {
  std::lock_guard lk(mu_);
  return std::exchange(sink_, std::nullopt);
}

void LegacyChannelInterface::set_channel_task(utils::KronTaskHandle<void> task) {
  std::lock_guard lk(mu_);
  task_.emplace(std::move(task));
}

namespace {

enum class LoopEnd { stream_ended, sink_closed, queue_closed };

runtime::Task<LoopEnd> inbound_loop(channels::Channel& channel, const ip_router::DataSink& sink,
                                    const std::string& remote) {
  for (;;) {
    auto message = co_await channel.next();
    if (!message) co_return LoopEnd::stream_ended;
    Datagrams packets(message->data.span());
    while (auto packet = packets.next()) {
      auto sent = sink.send(ip_router::make_packet(std::vector<std::uint8_t>(packet->begin(), packet->end())));
      if (!sent) {
        ZLOG_DEBUG(kChannelTarget, "IP router sink closed, stopping legacy channel", logging::field("remote", remote));
        co_return LoopEnd::sink_closed;
      }
    }
  }
}

runtime::Task<LoopEnd> outbound_loop(channels::Channel& channel, runtime::mpsc::Receiver<ip_router::Packet>& queue) {
  std::vector<ip_router::Packet> buffer;
  for (;;) {
    if (buffer.empty()) {
      auto first = co_await queue.recv();
      if (!first) co_return LoopEnd::queue_closed;
      buffer.push_back(std::move(*first));
    }
    const std::uint32_t size = channel.recommended_send_size();
    std::size_t buffered = 0;
    for (const auto& p : buffer) buffered += p->size();
    while (buffer.size() < kOutboundBufferPackets && buffered < std::max<std::uint32_t>(size, 1)) {
      auto more = queue.try_recv();
      if (!more) break;
      buffered += (*more)->size();
      buffer.push_back(std::move(*more));
    }
    auto messages = pack_messages(buffer, size);
    buffer.clear();
    for (auto& m : messages) {
      // A failed send loses the message's packets; the router's peers retransmit what matters.
      (void)co_await channel.send(channels::SharedBytes(std::move(m)));
    }
  }
}

}  // namespace

runtime::Task<void> channel_task(channels::Channel channel, runtime::mpsc::Receiver<ip_router::Packet> outbound,
                                 ip_router::DataSink sink, base::PeerPubkey remote,
                                 std::weak_ptr<ip_router::IpRouter> router, std::shared_ptr<OverlayReport> report,
                                 utils::TaskExecutor executor) {
  // Whichever way the task ends (its own loop, or the router dropping the interface), the overlay
  // reachability the channel reported goes with it.
  struct Withdraw {
    std::shared_ptr<OverlayReport> report;
    ~Withdraw() {
      if (report) report->channel_ended();
    }
  } withdraw{report};
  const std::string remote_text = remote.to_string();
  (void)co_await runtime::select(inbound_loop(channel, sink, remote_text), outbound_loop(channel, outbound));
  ZLOG_DEBUG(kChannelTarget, "Channel shutdown detected, removing network interface", logging::field("remote", remote_text));
  report->channel_ended();
  auto live = router.lock();
  if (!live) co_return;
  const auto id = ip_router::InterfaceId::from_interface_address(link_local_of(remote));
  // The removal drops the interface and with it this task's handle, so it runs as a task of its own.
  executor.spawn_unscoped(utils::TaskSpan::named("networking_remove_legacy_interface"),
                          [](std::shared_ptr<ip_router::IpRouter> r, ip_router::InterfaceId i) -> runtime::Task<void> {
                            co_await r->remove_interface(i);
                          }(std::move(live), id));
}

void InterfaceRegistration::channel_opened(channels::Channel channel) {
  const auto identity = channel.remote_identity();
  const base::PeerPubkey remote = remote_key(*identity);
  bool overlay_flag = false;
  if (multiplexer::flags_satisfy(channel.protocol_flags(), kFlagPreferOvl)) {
    if (auto params = params_.lock()) overlay_flag = params->get<bool>("replication_over_ovl");
  }
  auto [tx, rx] = runtime::mpsc::channel<ip_router::Packet>(kOutboundQueuePackets);
  auto iface = std::make_shared<LegacyChannelInterface>(channel.recommended_send_size_rx(),
                                                        channel.remote_identity_changes_rx(), std::move(tx));
  auto router = router_.lock();
  if (!router) return;  // the channel and the queue go with this frame
  auto prepared = router->prepare_interface(iface);
  auto sink = iface->take_sink();
  if (!sink) zelto::panic("the router registers an inbound sink while it prepares an interface");
  auto report = std::make_shared<OverlayReport>(tracker_, remote, overlay_flag ? std::uint8_t{1} : std::uint8_t{0});
  iface->set_channel_task(executor_.spawn_scoped(
      utils::TaskSpan::named("networking_legacy_channel", logging::Level::Debug,
                             logging::field("remote", remote.to_string())),
      channel_task(std::move(channel), std::move(rx), std::move(*sink), remote, router_, report, executor_)));
  const auto peer_address = auth::link::PeerAddress::from(remote).octets();
  executor_.spawn_unscoped(
      utils::TaskSpan::named("networking_configure_initial_route"),
      [](std::shared_ptr<ip_router::IpRouter> r, ip_router::PreparedInterface p, ip_router::Ipv6Addr destination,
         std::shared_ptr<OverlayReport> rep) -> runtime::Task<void> {
        const auto id = p.id;
        co_await r->insert_interface(std::move(p));
        co_await r->with_route_table_mut([destination, id](ip_router::RouteTable& table) {
          table.add_route(ip_router::IpRoute{
              .next_hop = destination,
              .interface = id,
              .metric = kInitialRouteMetric,
              .destination = ip_router::Ipv6Prefix(destination, 128),
          });
        });
        rep->report_up();
      }(std::move(router), std::move(prepared), peer_address, std::move(report)));
}

}  // namespace zelto::peer::network::legacy
