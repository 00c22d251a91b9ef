/*
 * Binds one IPv6 socket for the whole transport and starts two tasks on it. The receiver reads
 * datagrams and hands each to the worker registered for its arrival interface, while the monitor
 * fills the sender table it looks them up in. Both share that table, the counters and the socket.
 * The socket must be bound and its address known before either task starts, and the transport
 * keeps only task handles and a closed signal, not the socket itself.
 */
#include "transport_udp/transport.h"

#include <boost/asio/error.hpp>

#include <algorithm>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "service_registry/service_registry.h"
#include "time/backend.h"
#include "transport_udp/interface_monitor.h"
#include "utils/task_executor.h"

namespace zelto::transport_udp {

namespace {
constexpr std::string_view kTarget = "zelto_transport_udp::transport";
// Above the largest UDP payload, 65507 bytes over IPv4 and 65527 over IPv6 without jumbograms, so
// no ordinary datagram is cut short.
constexpr std::size_t kReceiveBufferSize = 65536;

// The text is compared as well as the code because a closed socket may be reported under another
// code. If the wording changes where it is produced, the receiver retries forever instead of
// ending.
bool is_closed(const IoError& e) {
  return e.text == "Socket closed" || e.code == std::errc::bad_file_descriptor;
}
}  // namespace

std::string UdpServerInfo::debug() const { return "UdpServerInfo { address: " + socket_addr_text(address) + ", .. }"; }

// The new task is already running when it gets here, and the old one ends only once the executor
// turns after the abort, so the two can briefly overlap.
void UdpTransport::set_register_interface_task(zelto::utils::KronTaskHandle<void> task) {
  register_interface_task_.reset();
  register_interface_task_.emplace(std::move(task));
}

// The pointers are shared, not cloned: the holder sees later changes to the sender table and
// counters, and keeps both alive after the transport is gone.
UdpServerInfo UdpTransport::server_info() const {
  return UdpServerInfo{local_addr_, interface_senders_, sli_state_, interface_update_requests_};
}

runtime::Task<void> shared_receiver_task(AsyncPktInfoUdpSocket socket, SharedInterfaceSenders interface_senders,
                                         std::shared_ptr<UdpTransportSliState> sli_state) {
  // The lambda owns a copy of the socket and moves into the loop's frame, so the socket stays open
  // until that frame is destroyed.
  return receive_loop([socket](std::span<std::uint8_t> buffer) { return socket.recv(buffer); },
                      std::move(interface_senders), std::move(sli_state));
}

// After a failed receive that follows another failure the loop waits before reading again, from
// the first pause doubling up to the longest; a success resets it. A lone error costs nothing.
runtime::Task<void> receive_loop(ReceiveOperation receive, SharedInterfaceSenders interface_senders,
                                 std::shared_ptr<UdpTransportSliState> sli_state) {
  std::vector<std::uint8_t> buffer(kReceiveBufferSize, 0);
  bool previous_failed = false;
  time::Duration pause = kFirstReceiveErrorPause;
  for (;;) {
    auto received = co_await receive(buffer);
    if (!received) {
      // Counted before the closed check, so the error that ends the loop is included.
      sli_state->count(UdpCounter::SocketReceiveErrors);
      ZLOG_TRACE(kTarget, "Failed to receive UDP packet", logging::field("error", received.error().message()));
      if (is_closed(received.error())) {
        ZLOG_DEBUG(kTarget, "UDP socket closed, the receiver ends");
        co_return;
      }
      // Pauses run 10, 20, 40 up to 640 ms, then stay at 1 s because 1280 ms is capped. The first
      // failure skips this block and only sets the flag.
      if (previous_failed) {
        (void)co_await time::delay_for(pause).wait();
        pause = std::min<time::Duration>(pause * 2, kLongestReceiveErrorPause);
      }
      previous_failed = true;
      continue;
    }
    previous_failed = false;
    pause = kFirstReceiveErrorPause;
    // Taken before dispatch, so time spent in the worker's queue does not shift it.
    const auto received_at = time::Instant::now();
    const RecvMeta& meta = *received;
    ZLOG_TRACE(kTarget, "Received UDP packet", logging::field("len", meta.len), logging::field("pk_info", meta.debug()));
    if (!meta.interface_index) {
      sli_state->count(UdpCounter::RecvDroppedNoSender);
      continue;
    }
    const std::size_t len = std::min(meta.len, buffer.size());
    // The payload is copied out because the next receive overwrites the buffer.
    Datagram datagram{Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len)), meta.source, received_at};
    // The result has two layers: an empty outcome means no worker is registered for the index, an
    // error inside it means the worker's channel did not take the datagram.
    auto outcome = interface_senders->send(*meta.interface_index, UdpTransportEvent(std::move(datagram)));
    if (!outcome) {
      sli_state->count(UdpCounter::RecvDroppedNoSender);
      continue;
    }
    auto& sent = *outcome;
    if (!sent) {
      sli_state->count(UdpCounter::RecvDroppedNoSender);
      // A worker that is behind drops datagrams as a lossy link does; only a worker that has
      // ended is worth an error.
      if (sent.error().is_closed()) {
        ZLOG_ERROR(kTarget, "Failed to send UDP packet event", logging::field("error", std::string(sent.error().message())));
      }
    }
  }
}

std::expected<UdpTransport, IoError> create_udp_transport(std::uint32_t network_id, UdpTransportManagers managers,
                                                          service_registry::ServiceRegistry registry) {
  auto store = registry.try_get<configuration::ParameterStore>();
  if (!store) zelto::panic("no zelto_configuration::store::ParameterStore service has been registered");
  // Read once: a later change takes effect only when the transport is made again.
  const std::uint16_t port = [&] {
    auto watch = store->watch<std::uint16_t>("transports_udp_port");
    return *watch.borrow();
  }();
  auto executor = registry.try_get<zelto::utils::TaskExecutor>();
  if (!executor) zelto::panic("no zelto_utils::executor::TaskExecutor service has been registered");

  // The wildcard address also receives IPv4 traffic, whose sources appear in mapped form such as
  // ::ffff:127.0.0.1.
  const SocketAddr bind_to(boost::asio::ip::address_v6::any(), port);
  auto socket = create_async_udp_socket(bind_to, executor->runtime().handle());
  if (!socket) return std::unexpected(socket.error());
  // With port 0 the system picks the port, so the bound address is read back rather than reusing
  // the configured number.
  auto local = socket->local_addr();
  if (!local) return std::unexpected(local.error());
  if (!local->address().is_v6()) zelto::panic("We created an IPv6 socket");
  ZLOG_DEBUG(kTarget, "UDP transport bound to", logging::field("actual_socket_addr", socket_addr_text(*local)));

  // Unbounded, so interfaces found before anyone takes the receiving end wait in the channel.
  auto [event_tx, event_rx] = runtime::mpsc::unbounded_channel<UdpTransportInterfaceEvent>();
  auto senders = std::make_shared<InterfaceSenders>();
  auto [request_tx, request_rx] = runtime::mpsc::unbounded_channel<InterfaceUpdateRequest>();
  auto sli_state = instance_sli_state(registry);
  UdpTransportMetrics::initialize_registry();

  UdpTransport t;
  t.interface_senders_ = senders;
  t.interface_update_requests_ = request_tx;
  t.sli_state_ = sli_state;
  t.interface_events_.emplace(std::move(event_rx));
  t.local_addr_ = *local;
  t.network_id_ = network_id;
  t.port_ = local->port();
  // Fetched here because the transport keeps no socket from which to ask for it later.
  t.socket_closed_ = socket->closed();
  MonitorParts parts{transports::ExternalDiscoveredPeers("udp", registry),
                     std::move(event_tx),
                     senders,
                     *socket,
                     network_id,
                     std::move(managers),
                     *executor,
                     registry,
                     sli_state,
                     std::move(request_rx)};
  t.monitor_task_.emplace(executor->spawn_scoped(zelto::utils::TaskSpan::named("UDP interfaces monitor task"),
                                                 run_interface_monitor(std::move(parts))));
  // The table starts empty, so datagrams arriving before the monitor has added a worker are
  // counted as dropped.
  t.receiver_task_.emplace(executor->spawn_scoped(zelto::utils::TaskSpan::named("UDP receiver task"),
                                                  shared_receiver_task(*socket, senders, sli_state)));
  return t;
}

}  // namespace zelto::transport_udp
