// The UDP transport: one socket for every network interface, a receiver task that hands each
// datagram to the worker of the interface it arrived on, and the interface monitor that keeps
// one worker per interface and tells the network service about them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>

#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_udp/interface/events.h"
#include "transport_udp/interface/interface_senders.h"
#include "transport_udp/interface/udp_transport_interface.h"
#include "transport_udp/sli/sli.h"
#include "transport_udp/socket/socket.h"
#include "utils/kron.h"

namespace zelto::transport_udp {

// The connection managers the interfaces report their neighbours to, by interface kind.
using SharedDiscoveryManager = std::shared_ptr<LockedDiscoveryManager>;
struct UdpTransportManagers {
  SharedDiscoveryManager udp;
  SharedDiscoveryManager wifi_aware;
  // The Wi-Fi Aware transport's current manager, which replaces `wifi_aware` while it lives.
  runtime::watch::Receiver<WeakDiscoveryManager> wifi_aware_current;
  SharedDiscoveryManager awdl;
};


// To the network service: register this interface with the router, or forget this index.
struct InterfaceAdded {
  std::shared_ptr<UdpTransportInterface> interface;
};
struct InterfaceRemoved {
  std::uint32_t interface_index = 0;
};
using UdpTransportInterfaceEvent = std::variant<InterfaceAdded, InterfaceRemoved>;

// A request to list the interfaces now; the monitor raises the signal once it has.
using InterfaceUpdateRequest = runtime::Notify;

// What discovery needs of the running transport.
struct UdpServerInfo {
  SocketAddr address;
  SharedInterfaceSenders interface_senders;
  std::shared_ptr<UdpTransportSliState> sli_state;
  runtime::mpsc::Sender<InterfaceUpdateRequest> interface_update_requests;

  // UdpServerInfo { address: [::]:4040, .. }
  std::string debug() const;
};

class UdpTransport {
 public:
  // Drops (and so aborts) the registration task stored before.
  void set_register_interface_task(zelto::utils::KronTaskHandle<void> task);
  // Once: later calls find nothing.
  std::optional<runtime::mpsc::Receiver<UdpTransportInterfaceEvent>> take_interface_events() {
    return std::exchange(interface_events_, std::nullopt);
  }
  UdpServerInfo server_info() const;

  const SocketAddr& local_addr() const noexcept { return local_addr_; }
  std::uint32_t network_id() const noexcept { return network_id_; }
  std::uint16_t port() const noexcept { return port_; }
  const SharedInterfaceSenders& interface_senders() const noexcept { return interface_senders_; }
  const std::shared_ptr<UdpTransportSliState>& sli_state() const noexcept { return sli_state_; }
  // Notified once the socket is closed, which is after the transport and every task holding the
  // socket are gone: a transport made again on the same port waits for it.
  const runtime::Notify& socket_closed() const noexcept { return socket_closed_; }

 private:
  friend std::expected<UdpTransport, IoError> create_udp_transport(std::uint32_t, UdpTransportManagers,
                                                                   service_registry::ServiceRegistry);
  UdpTransport() = default;

  // Declared last-to-first of how they must end: the tasks go before what they share.
  SharedInterfaceSenders interface_senders_;
  runtime::mpsc::Sender<InterfaceUpdateRequest> interface_update_requests_{nullptr};
  std::shared_ptr<UdpTransportSliState> sli_state_;
  std::optional<runtime::mpsc::Receiver<UdpTransportInterfaceEvent>> interface_events_;
  SocketAddr local_addr_;
  std::uint32_t network_id_ = 0;
  std::uint16_t port_ = 0;
  runtime::Notify socket_closed_;
  std::optional<zelto::utils::KronTaskHandle<void>> monitor_task_;
  std::optional<zelto::utils::KronTaskHandle<void>> receiver_task_;
  std::optional<zelto::utils::KronTaskHandle<void>> register_interface_task_;
};

// Reads `transports_udp_port` once, binds [::]:port and starts the monitor and the receiver.
std::expected<UdpTransport, IoError> create_udp_transport(std::uint32_t network_id, UdpTransportManagers managers,
                                                          service_registry::ServiceRegistry registry);

// The receiver's body. It ends only when the socket is closed: a closed socket can never yield
// another datagram. A socket that keeps failing is read again only after a pause, so it never
// spins; a single error costs no delay.
runtime::Task<void> shared_receiver_task(AsyncPktInfoUdpSocket socket, SharedInterfaceSenders interface_senders,
                                         std::shared_ptr<UdpTransportSliState> sli_state);

// The same loop over any receive operation (the tests give one that fails on cue).
using ReceiveOperation = std::function<runtime::Task<std::expected<RecvMeta, IoError>>(std::span<std::uint8_t>)>;
runtime::Task<void> receive_loop(ReceiveOperation receive, SharedInterfaceSenders interface_senders,
                                 std::shared_ptr<UdpTransportSliState> sli_state);
// How long a stop waits for the socket of the transport it stopped to close.
inline constexpr std::chrono::seconds kSocketCloseBound{2};
inline constexpr auto kFirstReceiveErrorPause = std::chrono::milliseconds(10);
inline constexpr auto kLongestReceiveErrorPause = std::chrono::seconds(1);

}  // namespace zelto::transport_udp
