// The overlay IPv6 router: its interfaces, the published route table, the local UDP sinks, the
// ICMPv6 service, the buffer of locally sent packets that wait for a route, and the way packets
// leave (SendBuilder).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ip_router/address.h"
#include "ip_router/interface.h"
#include "ip_router/interface_id.h"
#include "ip_router/packet.h"
#include "ip_router/route_table.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::zql_shared {
class CollectionChangeNotifier;
}

namespace zelto::ip_router {

class IpRouterInner;

// Receives the UDP datagrams addressed to the router (or one of its interface addresses) on one
// port. Runs on an inbound worker and must not block.
class UdpSink {
 public:
  virtual ~UdpSink() = default;
  virtual void sink(const Ipv6Header& ipv6_header, const UdpHeader& udp_header, Bytes payload) = 0;
};

// "UDP port unreachable".
struct UdpError {
  std::string message() const { return "UDP port unreachable"; }
};

// The local UDP ports, fixed when the router is built.
class UdpService {
 public:
  UdpService() = default;
  explicit UdpService(std::map<std::uint16_t, std::shared_ptr<UdpSink>> sinks) : sinks_(std::move(sinks)) {}
  std::expected<void, UdpError> handle_inbound_packet(const Ipv6Header& ipv6_header, const UdpHeader& udp_header,
                                                      Bytes payload) const;

 private:
  std::map<std::uint16_t, std::shared_ptr<UdpSink>> sinks_;
};

// Why a send failed: the ICMPv6 answer the failure calls for, or the interface being gone.
class SendError {
 public:
  static SendError icmpv6(Icmpv6Type type) { return SendError(type); }
  static SendError interface_not_available() { return SendError(std::nullopt); }

  const std::optional<Icmpv6Type>& icmpv6_type() const noexcept { return type_; }
  // "ICMPv6 Response: ..." or "An internal error occurred: The requested interface is not available".
  std::string message() const;
  friend bool operator==(const SendError&, const SendError&) = default;

 private:
  explicit SendError(std::optional<Icmpv6Type> t) : type_(t) {}
  std::optional<Icmpv6Type> type_;
};

// The key of an outstanding echo request and what its answer reports.
struct EchoRequest {
  Ipv6Addr target{};
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  friend bool operator==(const EchoRequest&, const EchoRequest&) = default;
};
struct EchoRequestHash {
  std::size_t operator()(const EchoRequest& e) const noexcept {
    return std::hash<Ipv6Addr>{}(e.target) ^ (std::size_t{e.identifier} << 16 | e.sequence);
  }
};
struct EchoAnswer {
  Ipv6Addr from{};
  Icmpv6Type type = Icmpv6Type::echo_reply(0, 0);
};

// Builds one packet and sends it. Header stage first (addresses, hop limit, traffic class, the
// UDP step), then a payload gives the packet stage, which sends.
class SendBuilder {
 public:
  SendBuilder(std::shared_ptr<IpRouterInner> router, const Ipv6Addr& source, const Ipv6Addr& destination,
              std::uint8_t hop_limit);

  SendBuilder& traffic_class(std::uint8_t tc) noexcept {
    header_.traffic_class = tc;
    return *this;
  }
  SendBuilder& udp(std::uint16_t source_port, std::uint16_t destination_port) noexcept {
    udp_ports_ = std::pair{source_port, destination_port};
    return *this;
  }
  const Ipv6Header& header() const noexcept { return header_; }

  // After udp(): the IPv6 and UDP headers and the payload (at most 65,527 bytes).
  SendBuilder& with_payload(Bytes payload);
  // An ICMPv6 message; error and neighbour-discovery messages are cut to 1280 bytes in all.
  SendBuilder& icmpv6_with_payload(const Icmpv6Type& type, Bytes payload);
  // The header chain with `next_header` as its last next header, then the payload.
  std::expected<std::reference_wrapper<SendBuilder>, BuildError> with_payload(
      std::span<const ExtensionHeader> extensions, std::uint8_t next_header, Bytes payload);

  // The packet built by one of the payload steps; empty in the header stage.
  const Packet& packet() const noexcept { return packet_; }
  const Ipv6Addr& destination() const noexcept { return header_.destination; }

  // By route: with no route the packet waits in the pending buffer, which is success.
  runtime::Task<std::expected<void, SendError>> send() const;
  // On one interface, without a route lookup.
  runtime::Task<std::expected<void, SendError>> send_on_interface(InterfaceId interface,
                                                                  std::optional<Ipv6Addr> next_hop) const;

 private:
  friend class IpRouterInner;  // a forwarded packet keeps its flow label
  std::shared_ptr<IpRouterInner> router_;
  Ipv6Header header_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> udp_ports_;
  Packet packet_;
};

struct PreparedInterface {
  InterfaceId id;
  std::shared_ptr<Interface> interface;
  utils::KronTaskHandle<void> worker;
};

// The state that the router handle and every worker share.
class IpRouterInner : public std::enable_shared_from_this<IpRouterInner> {
 public:
  // Limits of the pending buffer and of ICMPv6 error answers.
  static constexpr std::size_t kPendingPerDestination = 32;
  static constexpr std::size_t kPendingDestinations = 1024;
  static constexpr time::Duration kPendingMaxAge = std::chrono::seconds(3);
  static constexpr time::Duration kPendingAgeingPeriod = std::chrono::seconds(1);
  static constexpr std::size_t kRouteLossRecordMax = 1024;
  static constexpr double kIcmpErrorsPerSecond = 100;
  static constexpr double kIcmpErrorBurst = 100;

  IpRouterInner(const Ipv6Addr& local_address, UdpService udp_service,
                std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier);

  const Ipv6Addr& local_address() const noexcept { return local_address_; }

  SendBuilder create_outbound_packet(const Ipv6Addr& destination, std::optional<std::uint8_t> hop_limit = {});
  SendBuilder create_outbound_packet_with_source(const Ipv6Addr& source, const Ipv6Addr& destination,
                                                 std::optional<std::uint8_t> hop_limit = {});

  // The current route snapshot, read without locking.
  std::shared_ptr<const RouteTable> route_table() const { return routes_.load(std::memory_order_acquire); }
  std::expected<IpRoute, Icmpv6Type> get_next_hop(const Ipv6Addr& destination) const;
  runtime::Task<void> with_route_table_mut(std::function<void(RouteTable&)> change);

  std::shared_ptr<Interface> find_interface(InterfaceId id) const;
  std::size_t interface_count() const;
  void put_interface(InterfaceId id, std::shared_ptr<Interface> interface);
  void erase_interface(InterfaceId id);

  // Keeps a locally sent packet until its destination has a route.
  void buffer_packet(const Ipv6Addr& destination, Packet packet);
  // Sends what now has a route and drops what waited too long.
  runtime::Task<void> flush_pending_packets();
  // Drops what waited too long, without sending; the pending buffer's own timer runs it.
  void expire_pending_packets();
  std::size_t pending_destinations() const;
  std::size_t pending_packets() const;

  // Registers an outstanding echo request; the receiver gets the answer of the first matching
  // Echo Reply or Time Exceeded.
  runtime::oneshot::Receiver<EchoAnswer> expect_echo_answer(const EchoRequest& request);

  // One inbound packet of an interface: parse, decide, act.
  runtime::Task<void> handle_inbound(Packet packet);

  // Takes one token of the ICMPv6 error budget; false when the budget is spent.
  bool take_icmp_error_token();

 private:
  friend class SendBuilder;
  runtime::Task<void> handle_icmpv6(const Ipv6Header& header, Bytes message);

  Ipv6Addr local_address_;
  UdpService udp_;
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier_;

  std::atomic<std::shared_ptr<const std::unordered_map<InterfaceId, std::shared_ptr<Interface>>>> interfaces_;
  std::mutex interfaces_write_;

  std::atomic<std::shared_ptr<const RouteTable>> routes_;
  runtime::Mutex<std::monostate> routes_write_;
  std::mutex route_loss_mu_;
  std::unordered_map<Ipv6Prefix, time::Instant> route_loss_;

  struct Pending {
    Packet packet;
    time::Instant arrived;
  };
  mutable std::mutex pending_mu_;
  std::unordered_map<Ipv6Addr, std::deque<Pending>> pending_;

  std::mutex echo_mu_;
  std::unordered_map<EchoRequest, runtime::oneshot::Sender<EchoAnswer>, EchoRequestHash> echo_;

  std::mutex icmp_budget_mu_;
  double icmp_tokens_ = kIcmpErrorBurst;
  std::optional<time::Instant> icmp_refilled_;
};

class IpRouter;

class IpRouterBuilder {
 public:
  explicit IpRouterBuilder(const Ipv6Addr& local_address) : local_address_(local_address) {}
  // A second sink for the same port replaces the first.
  IpRouterBuilder& with_udp_sink(std::uint16_t port, std::shared_ptr<UdpSink> sink);
  IpRouterBuilder& with_collection_change_notifier(std::shared_ptr<const zql_shared::CollectionChangeNotifier> n);
  // Starts the metrics task and the pending buffer's timer on the calling thread's executor, or on
  // the one given.
  IpRouter build();
  IpRouter build(utils::TaskExecutor executor);

 private:
  Ipv6Addr local_address_;
  std::map<std::uint16_t, std::shared_ptr<UdpSink>> sinks_;
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier_;
};

// The handle the network service keeps; dropping it ends the router's tasks and workers.
class IpRouter {
 public:
  static IpRouterBuilder build(const Ipv6Addr& local_address) { return IpRouterBuilder(local_address); }

  IpRouter(IpRouter&&) noexcept;
  IpRouter& operator=(IpRouter&&) noexcept;
  ~IpRouter();

  const Ipv6Addr& local_address() const noexcept { return inner_->local_address(); }
  const std::shared_ptr<IpRouterInner>& inner() const noexcept { return inner_; }

  PreparedInterface prepare_interface(std::shared_ptr<Interface> interface);
  runtime::Task<void> insert_interface(PreparedInterface prepared);
  runtime::Task<void> remove_interface(InterfaceId id);

  runtime::Task<void> with_route_table_mut(std::function<void(RouteTable&)> change) {
    return inner_->with_route_table_mut(std::move(change));
  }
  std::shared_ptr<const RouteTable> route_table() const { return inner_->route_table(); }
  std::expected<IpRoute, Icmpv6Type> get_next_hop(const Ipv6Addr& destination) const {
    return inner_->get_next_hop(destination);
  }

  SendBuilder create_outbound_packet(const Ipv6Addr& destination, std::optional<std::uint8_t> hop_limit = {}) {
    return inner_->create_outbound_packet(destination, hop_limit);
  }
  SendBuilder create_outbound_packet_with_source(const Ipv6Addr& source, const Ipv6Addr& destination,
                                                 std::optional<std::uint8_t> hop_limit = {}) {
    return inner_->create_outbound_packet_with_source(source, destination, hop_limit);
  }

 private:
  friend class IpRouterBuilder;
  IpRouter(utils::TaskExecutor executor, std::shared_ptr<IpRouterInner> inner,
           std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier);

  utils::TaskExecutor executor_;
  std::shared_ptr<IpRouterInner> inner_;
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier_;
  std::optional<utils::KronTaskHandle<void>> metrics_task_;
  std::optional<utils::KronTaskHandle<void>> ageing_task_;
  std::unique_ptr<std::mutex> workers_mu_ = std::make_unique<std::mutex>();
  std::unordered_map<InterfaceId, utils::KronTaskHandle<void>> workers_;
};

}  // namespace zelto::ip_router
