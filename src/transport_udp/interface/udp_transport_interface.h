// One network interface of the UDP transport as the overlay router sees it: the router hands it
// overlay IPv6 packets for neighbours on the link, and it hands the router what neighbours send.
// Its worker task maps every overlay address it must reach to a neighbour's UDP endpoint, keeps
// that mapping current as candidates and leases come and go, reports new candidates as remote
// peers so that the mesh can connect to them over the overlay, and hands the overlay links that
// neighbours open to it to the same connection manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ip_router/interface.h"
#include "runtime/semaphore.h"
#include "transport_udp/interface/events.h"
#include "transport_udp/sli/sli.h"
#include "transport_udp/socket/socket.h"
#include "transports/transport/interfaces.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::transport_udp {

// The transport's manager of discovered peers, behind the lock its reports are made under.
using LockedDiscoveryManager = runtime::RwLock<std::unique_ptr<transports::TransportManager>>;
using WeakDiscoveryManager = std::weak_ptr<LockedDiscoveryManager>;

// The interface MTU: every datagram carries one overlay packet of at most this size.
inline constexpr std::uint32_t kUdpInterfaceMtu = 1500;
// How many outbound packets may wait for one interface's worker. The link is lossy, so a full
// queue drops the packet (and counts it) instead of holding the router back.
inline constexpr std::size_t kOutboundQueueCapacity = 1024;

// fe80::N1:N2:I1:I2, the network id and the interface index each big-endian: the interface's
// own link-local overlay address.
Ipv6Address udp_interface_address(std::uint32_t network_id, std::uint32_t interface_index);

// The router's and the overlay manager's forms of one address.
inline ip_router::Ipv6Addr to_router_address(const Ipv6Address& a) { return a.to_bytes(); }
inline Ipv6Address from_router_address(const ip_router::Ipv6Addr& a) { return Ipv6Address(a); }

// What the transport hands a new interface.
struct UdpTransportInterfaceParts {
  AsyncPktInfoUdpSocket socket;
  UdpTransportEventReceiver events;
  std::shared_ptr<UdpTransportSliState> sli_state;
  Ipv6Address address;
  std::uint32_t network_id = 0;
  std::uint32_t interface_index = 0;
};

class UdpTransportInterface final : public ip_router::Interface {
 public:
  // Spawns the worker, "UDP transport task", scoped to the returned object: dropping the last
  // reference aborts it wherever it waits.
  static std::shared_ptr<UdpTransportInterface> create(UdpTransportInterfaceParts parts,
                                                       WeakDiscoveryManager discovery_manager,
                                                       const utils::TaskExecutor& executor);

  UdpTransportInterface(const UdpTransportInterface&) = delete;
  UdpTransportInterface& operator=(const UdpTransportInterface&) = delete;
  ~UdpTransportInterface() override;

  ip_router::Ipv6Addr address() const override;
  std::uint32_t mtu() const override { return kUdpInterfaceMtu; }
  // Queues the packet for the worker without waiting. A full queue drops it (counted in
  // `outbound_dropped_queue_full`); after the worker ended it is dropped with an error log.
  runtime::Task<void> enqueue_traffic(ip_router::Packet packet, std::optional<ip_router::Ipv6Addr> next_hop) override;
  // The router's sink, set once; a second registration breaks the router's contract.
  void register_inbound_traffic_sink(ip_router::DataSink sink) override;

  // An overlay link a neighbour opened to this interface: the worker hands it to the
  // transport's connection manager as an inbound connection. Never waits.
  void inform_incoming_l2(const transports::InterfaceAddressPair& pair);

  std::uint32_t interface_index() const noexcept;
  std::uint32_t network_id() const noexcept;
  // Whether the worker has ended (it then takes no more packets or events).
  bool is_finished() const;

  struct Impl;

 private:
  explicit UdpTransportInterface(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::transport_udp
