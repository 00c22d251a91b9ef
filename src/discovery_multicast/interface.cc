/*
 * Sends the session's message out through each usable interface and passes decoded packets on to
 * the search. The supervisor opens one receive socket per address family with a receiver task on
 * each, then runs a publisher and a monitor side by side. Both put the message on one broadcast
 * channel, and each interface has a transmitter task that reads this channel and sends from its
 * own socket. The monitor compares periodic scans, and on a difference it changes group
 * memberships on the shared receive sockets and starts or stops transmitters. Tasks are held by
 * scoped handles, so they stop when the supervisor's state goes.
 */
#include "discovery_multicast/interface.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "time/generic.h"
#include "utils/task_executor.h"

namespace zelto::discovery_multicast::interface {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::udp;
using Message = std::shared_ptr<const std::vector<std::uint8_t>>;
using Publications = runtime::broadcast::Sender<Message, runtime::broadcast::DropOldest>;
using Subscription = runtime::broadcast::Receiver<Message, runtime::broadcast::DropOldest>;
using multicast_metrics::SocketOp;

// Makes socket operations return their error as a value beside the result instead of throwing it.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr auto kScanPeriod = std::chrono::seconds(5);
// Bounds one send, so a stuck interface delays only its own transmitter.
constexpr auto kSendTimeout = std::chrono::seconds(1);

bool is_link_local_v6(const address& a) {
  if (!a.is_v6()) return false;
  auto b = a.to_v6().to_bytes();
  // Matches fe80::/10, that is, the first byte and the top two bits of the second. For febf, 0xBF
  // & 0xC0 is 0x80 and it matches; for fec0 the result is 0xC0 and it does not.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

// Must be called directly after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

utils::TaskExecutor executor_of(const service_registry::ServiceRegistry& registry) {
  auto executor = registry.try_get<utils::TaskExecutor>();
  return executor ? *executor : utils::TaskExecutor::current();
}

// Counts a failed socket call under its operation and passes the result on.
std::error_code counted(SocketOp op, std::error_code ec) {
  if (ec) multicast_metrics::count_socket_error(op);
  return ec;
}

// The receive socket of one family, bound to the group address on the discovery port.
std::expected<std::shared_ptr<udp::socket>, std::error_code> open_receiver(bool v6, std::uint16_t port) {
  auto socket = std::make_shared<udp::socket>(runtime::Handle::current().core().io());
  boost::system::error_code ec;
  socket->open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) return std::unexpected(counted(SocketOp::Create, ec));
  // Has to be set before the bind; it lets several sockets on one host share the discovery port.
  socket->set_option(udp::socket::reuse_address(true), ec);
  if (ec) return std::unexpected(counted(SocketOp::Configure, ec));
  // On Linux, binding to the group address rather than the wildcard keeps out datagrams sent to
  // this port at other addresses.
  const udp::endpoint at = v6 ? udp::endpoint(address(group_v6()), port) : udp::endpoint(address(group_v4()), port);
  socket->bind(at, ec);
  if (ec) return std::unexpected(counted(SocketOp::Bind, ec));
  socket->non_blocking(true, ec);
  if (ec) return std::unexpected(counted(SocketOp::Configure, ec));
  return socket;
}

// Joins or leaves the group on one interface. IPv4 names the interface by its address and IPv6 by
// its index, so both fields of `IpIface` matter. The error is returned uncounted, and the caller
// counts it as a join or a leave.
std::error_code membership(udp::socket& socket, const IpIface& iface, bool join) {
  int rc = 0;
  if (iface.addr.is_v4()) {
    ip_mreq req{};
    const auto g = group_v4().to_bytes();
    const auto a = iface.addr.to_v4().to_bytes();
    std::memcpy(&req.imr_multiaddr, g.data(), 4);
    std::memcpy(&req.imr_interface, a.data(), 4);
    rc = ::setsockopt(socket.native_handle(), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req,
                      sizeof req);
  } else {
    ipv6_mreq req{};
    const auto g = group_v6().to_bytes();
    std::memcpy(&req.ipv6mr_multiaddr, g.data(), 16);
    req.ipv6mr_interface = iface.ifindex;
    rc = ::setsockopt(socket.native_handle(), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &req,
                      sizeof req);
  }
  return rc == 0 ? std::error_code() : last_error();
}

runtime::Task<void> receiver(std::shared_ptr<udp::socket> socket,
                             runtime::mpsc::Sender<protocol::IncomingMessage> incoming) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(boost::asio::buffer(buffer), from, kTuple);
    // The socket was closed or its operation cancelled, which is an ordinary end and not counted
    // as an error.
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (ec) {
      multicast_metrics::count_socket_error(SocketOp::Receive);
      co_return;
    }
    // The buffer is reused, so only the first `n` bytes belong to this packet; the rest may be
    // left over from an earlier one.
    auto decoded = protocol::MulticastMessage::decode(std::span<const std::uint8_t>(buffer.data(), n));
    if (!decoded) {
      ZLOG_TRACE(kTarget, "Multicast received a packet that was not a valid MulticastMessage");
      continue;
    }
    // Discovery's channel is unbounded, so a refused send means that the search has gone and
    // nobody is listening.
    if (!incoming.try_send(protocol::IncomingMessage{from, std::move(*decoded)})) co_return;
  }
}

// Takes the socket and the message by reference; the caller keeps both in its own frame until the
// send ends or times out.
runtime::Task<boost::system::error_code> send_one(udp::socket& socket, const Message& message, udp::endpoint to) {
  auto [ec, n] = co_await socket.async_send_to(boost::asio::buffer(*message), to, kTuple);
  co_return ec;
}

// Owns its socket, which closes when the task ends. Without a subscription it ends at once, as for
// an interface that only receives.
runtime::Task<void> transmitter(udp::socket socket, std::optional<Subscription> subscription, IpIface iface,
                                std::uint16_t port) {
  if (!subscription) co_return;
  const udp::endpoint to = iface.addr.is_v4() ? udp::endpoint(address(group_v4()), port)
                                              : udp::endpoint(address(group_v6()), port);
  for (;;) {
    auto next = co_await subscription->recv();
    if (!next) co_return;
    auto sent = co_await time::timeout(kSendTimeout, send_one(socket, *next, to));
    // An empty `sent` is a timeout and a set error code is a failed send. Both are counted, and
    // the loop goes on to the next message.
    if (!sent || *sent) multicast_metrics::count_socket_error(SocketOp::Send);
  }
}

// What the monitor keeps between scans.
struct MonitorState {
  InterfaceCandidates candidates;
  // Sets rather than counters, so adding or erasing an interface twice cannot skew the sizes
  // reported to the session.
  std::set<IpIface> receiving;
  std::set<IpIface> transmitting;
};

// Shared by the monitor's add and remove steps. Both sockets must be set before the monitor
// starts, because those steps dereference them without a check.
struct ReceiveState {
  std::shared_ptr<udp::socket> v4;
  std::shared_ptr<udp::socket> v6;
  std::mutex mutex;
  // Keyed by address alone, so an address that moves to another interface index uses the same
  // slot.
  std::map<address, utils::KronTaskHandle<void>> transmitters;
};

void iface_removed(ReceiveState& rx, const IpIface& iface) {
  auto& socket = iface.addr.is_v4() ? *rx.v4 : *rx.v6;
  (void)counted(SocketOp::Leave, membership(socket, iface, false));
  // Declared outside the locked block so that the handle is destroyed, and its task stopped, after
  // the mutex is released.
  std::optional<utils::KronTaskHandle<void>> stopped;
  {
    std::lock_guard lock(rx.mutex);
    if (auto it = rx.transmitters.find(iface.addr); it != rx.transmitters.end()) {
      stopped.emplace(std::move(it->second));
      rx.transmitters.erase(it);
    }
  }
}

struct Added {
  bool receiving = false;
  bool transmitting = false;
  // False means that the socket could not be opened or bound: no group was joined, no task was
  // started, and the other two flags are false as well.
  bool bound = false;
};

// Binds a sending socket to the interface's address, joins the group on the shared receive socket
// of that family, and starts the transmitter. Sending and receiving succeed or fail separately, so
// a failed join still leaves an interface that can send.
Added iface_added(ReceiveState& rx, const IpIface& iface, std::optional<Subscription> subscription, std::uint16_t port,
                  const service_registry::ServiceRegistry& registry) {
  Added out;
  udp::socket socket(runtime::Handle::current().core().io());
  boost::system::error_code ec;
  udp::endpoint at(iface.addr, 0);
  // Candidates carry IPv6 addresses without a scope, but a link-local address can only be bound
  // with one, so it is restored from the interface index.
  if (iface.addr.is_v6()) {
    auto v6 = iface.addr.to_v6();
    v6.scope_id(iface.ifindex);
    at = udp::endpoint(address(v6), 0);
  }
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) {
    multicast_metrics::count_socket_error(SocketOp::Bind);
    ZLOG_TRACE(kTarget, "Interface " + iface.debug() + " not able to bind for multicast");
    return out;
  }
  out.bound = true;
  const int ttl = 1;
  const int rc = iface.addr.is_v4()
                     ? ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
                     : ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  const bool ttl_set = rc == 0;
  if (!ttl_set) multicast_metrics::count_socket_error(SocketOp::Configure);
  // An interface that was given no subscription is never counted as transmitting.
  out.transmitting = subscription.has_value() && ttl_set;
  auto joined = membership(iface.addr.is_v4() ? *rx.v4 : *rx.v6, iface, true);
  if (joined) {
    multicast_metrics::count_socket_error(SocketOp::Join);
    ZLOG_TRACE(kTarget, "Joining multicast group for " + iface.addr.to_string() + " failed: " + joined.message());
  }
  out.receiving = !joined;
  auto handle = executor_of(registry).spawn_scoped(
      utils::TaskSpan::named("multicast_tx"), transmitter(std::move(socket), std::move(subscription), iface, port));
  std::optional<utils::KronTaskHandle<void>> replaced;
  {
    std::lock_guard lock(rx.mutex);
    // When the key exists, `try_emplace` leaves its arguments unmoved, so `handle` is still valid
    // for the assignment below. The old handle goes to `replaced` and is destroyed after the lock
    // is released.
    auto [it, inserted] = rx.transmitters.try_emplace(iface.addr, std::move(handle));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(handle);
    }
  }
  return out;
}

runtime::Task<void> publisher(const Publications& publications, const Message& message,
                              const configuration::ParameterStore& params) {
  for (;;) {
    // Read on every round, so a changed interval takes effect after the current wait. The wait
    // comes before the send because the monitor publishes at once when interfaces appear.
    const auto period = configuration::to_duration(params.get<configuration::Milliseconds>(
        "multicast_discovery_interval_secs"));
    co_await time::delay_for(period).wait();
    // Counts one publication however many interfaces carry it, and only when the channel accepted
    // it.
    if (publications.send(message)) multicast_metrics::ADVERTISEMENTS_SENT.increment(1);
  }
}

runtime::Task<void> monitor(ReceiveState& rx, const Publications& publications, const Message& message,
                            const SupervisorConfig& c, std::uint16_t port) {
  MonitorState state;
  for (;;) {
    // The first scan is compared with an empty set, so every interface found then counts as added.
    auto observed = state.candidates.observe(c.candidates());
    // Removals come first. If an address moves from index 2 to index 3, the scan reports one
    // removal and one addition for the same transmitter slot; in the other order the removal would
    // stop the transmitter just started.
    for (const auto& iface : observed.removed) {
      ZLOG_DEBUG(kTarget, "Multicast: removing IP interface " + iface.debug());
      iface_removed(rx, iface);
      state.receiving.erase(iface);
      state.transmitting.erase(iface);
    }
    for (const auto& iface : observed.added) {
      // An IPv4 listener takes no IPv6 connections, so IPv6 interfaces advertise only when the
      // listener is IPv6. They still join the group and receive.
      const bool advertises = iface.addr.is_v4() || c.listen_is_v6;
      ZLOG_DEBUG(kTarget, "Multicast: adding IP interface " + iface.debug() + ", advertising " +
                              (advertises ? "true" : "false"));
      std::optional<Subscription> sub;
      // Subscribed before the send at the end of this scan, so a new transmitter gets that message
      // rather than waiting a full interval.
      if (advertises) sub.emplace(publications.subscribe());
      auto added = iface_added(rx, iface, std::move(sub), port, c.registry);
      if (!added.bound) continue;
      if (added.receiving) {
        state.receiving.insert(iface);
      } else {
        state.receiving.erase(iface);
      }
      if (added.transmitting) {
        state.transmitting.insert(iface);
      } else {
        state.transmitting.erase(iface);
      }
    }
    c.session->set_interfaces(state.receiving.size(), state.transmitting.size());
    // One send serves all the interfaces added in this scan, and it also reaches those already
    // running.
    if (!observed.added.empty() && publications.send(message)) multicast_metrics::ADVERTISEMENTS_SENT.increment(1);
    co_await time::delay_for(kScanPeriod).wait();
  }
}

// Withdraws the supervisor's gauge shares however it ends.
struct InterfaceShare {
  multicast_metrics::SharedSessionRecord session;
  ~InterfaceShare() {
    if (session) session->set_interfaces(0, 0);
  }
};

}  // namespace

boost::asio::ip::address_v4 group_v4() { return boost::asio::ip::make_address_v4("239.255.100.201"); }
boost::asio::ip::address_v6 group_v6() { return boost::asio::ip::make_address_v6("ff08::b4c9:1"); }

std::string IpIface::debug() const {
  return "IpIface { ifindex: " + std::to_string(ifindex) + ", addr: " + addr.to_string() + " }";
}

// Returns the difference between two scans and keeps the new one as the base for the next. Going
// from {A, B} to {B, C} gives C as added and A as removed. An interface is reported as added once,
// then not again until a scan has lacked it.
Observed InterfaceCandidates::observe(std::set<IpIface> next) {
  Observed out;
  for (const auto& i : next) {
    if (!set_.contains(i)) out.added.push_back(i);
  }
  for (const auto& i : set_) {
    if (!next.contains(i)) out.removed.push_back(i);
  }
  set_ = std::move(next);
  return out;
}

std::set<IpIface> candidates_from(const std::vector<transports::Interface>& interfaces) {
  std::set<IpIface> out;
  for (const auto& i : interfaces) {
    if (i.is_awdl() || i.is_loopback()) continue;
    std::optional<address> v4;
    std::optional<address> v6;
    for (const auto& a : i.addresses) {
      // Scope ids do not order candidates: compare the plain addresses.
      if (a.is_v4()) {
        if (!v4 || v4->to_v4() < a.to_v4()) v4 = a;
      } else if (is_link_local_v6(a)) {
        auto plain = a.to_v6();
        plain.scope_id(0);
        if (!v6 || v6->to_v6() < plain) v6 = address(plain);
      }
    }
    if (v4) out.insert(IpIface{i.index, *v4});
    if (v6) out.insert(IpIface{i.index, *v6});
  }
  return out;
}

std::set<IpIface> get_candidate_ifaces() {
  auto list = transports::get_interfaces();
  if (!list) {
    ZLOG_DEBUG(kTarget, "Failed to enumerate interfaces for multicast discovery",
               logging::field("error", list.error().message()));
    multicast_metrics::INTERFACE_ENUMERATION_FAILURES.increment(1);
    // To a monitor, an empty set reads as every interface having gone; the next successful scan
    // adds them again.
    return {};
  }
  return candidates_from(*list);
}

runtime::Task<void> supervisor(SupervisorConfig c) {
  ZLOG_TRACE(kTarget, "Starting supervisor");
  // Placed before the first possible return, so the shares are withdrawn on early exits and when
  // the task is dropped.
  InterfaceShare share{c.session};
  auto params = c.registry.get<configuration::ParameterStore>();
  // Keeps the low 16 bits of the parameter, so 65537 would become port 1.
  const auto port = static_cast<std::uint16_t>(params->get<std::uint64_t>("multicast_discovery_port") & 0xFFFF);
  // Declared before the receiver tasks and therefore destroyed after them; the transmitters it
  // holds stop with it.
  ReceiveState rx;
  auto v4 = open_receiver(false, port);
  if (!v4) co_return;
  rx.v4 = *v4;
  const auto executor = executor_of(c.registry);
  auto v4_task = executor.spawn_scoped(utils::TaskSpan::named("v4_multicast_receiver"), receiver(rx.v4, c.incoming));
  auto v6 = open_receiver(true, port);
  if (!v6) co_return;  // the v4 receiver stops with its handle
  rx.v6 = *v6;
  auto v6_task = executor.spawn_scoped(utils::TaskSpan::named("v6_multicast_receiver"), receiver(rx.v6, c.incoming));
  // The receivers hold their own senders: the search learns of their end when both are gone.
  { auto drop = std::move(c.incoming); }
  // The channel comes with a first subscription that nobody would read. It is dropped right away,
  // which leaves the transmitters as the only subscribers.
  auto [publications, first] = runtime::broadcast::channel<Message, runtime::broadcast::DropOldest>(
      kPublicationCapacity);
  { auto drop = std::move(first); }
  (void)co_await runtime::select(publisher(publications, c.message, *params),
                                 monitor(rx, publications, c.message, c, port));
}

}  // namespace zelto::discovery_multicast::interface
