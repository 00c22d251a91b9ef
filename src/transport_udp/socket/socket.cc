/*
 * Opens, configures and binds one non-blocking UDP socket and moves datagrams through it with
 * coroutines. Copies of the handle share one State, which owns the descriptor. send_to and recv
 * try the system call first and wait only when it would block: the receiver on the shared socket
 * object, a sender on a duplicate descriptor of its own. read_control turns the ancillary data
 * requested at creation into the interface, destination and ECN bits of RecvMeta. Failures come
 * back as IoError, except a cancelled wait, which is thrown.
 */
#include "transport_udp/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "logging/log.h"

namespace zelto::transport_udp {

namespace {
constexpr std::string_view kTarget = "zelto_transport_udp::socket";
// Makes a wait return its error code instead of throwing, so the caller can tell a cancellation
// from a failure to report.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Call this right after the failing system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }
IoError io(std::error_code code) { return IoError{code, {}}; }

// Boost's system and generic categories are replaced by the standard ones, so that a code compares
// equal to a std::error_code built from the same errno value.
std::error_code to_std_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
  if (ec.category() == boost::system::generic_category()) return {ec.value(), std::generic_category()};
  return ec;
}

// A cancelled wait ends the task that was cancelled, as every other wait of the runtime does.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

std::expected<void, std::error_code> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(last_error());
  return {};
}

// Asio's endpoint has no accessor for the flow information, so it is read from the raw address.
// The family check comes first because an IPv4 address has no such field.
std::uint32_t flowinfo_of(const SocketAddr& a) noexcept {
  if (!a.address().is_v6()) return 0;
  return reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_flowinfo;
}

// An IPv6 socket reaches an IPv4 neighbour through the neighbour's IPv4-mapped address.
SocketAddr to_v6_destination(const SocketAddr& destination) {
  if (destination.address().is_v6()) return destination;
  auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, destination.address().to_v4());
  return SocketAddr(mapped, destination.port());
}

SocketAddr endpoint_from(const sockaddr_storage& storage, socklen_t len) {
  SocketAddr out;
  std::memcpy(out.data(), &storage, std::min<std::size_t>(len, out.capacity()));
  // The length decides how much of the endpoint is valid. It is capped at the capacity because
  // resize throws on anything larger.
  out.resize(std::min<std::size_t>(len, out.capacity()));
  return out;
}

// The ancillary data the socket asks for: arrival interface and destination, traffic class.
void read_control(msghdr& msg, RecvMeta& meta) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      // The payload is copied out rather than read in place, since CMSG_DATA does not promise the
      // alignment of the structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      meta.dst_ip = boost::asio::ip::address_v6(bytes);
      meta.interface_index = info.ipi6_ifindex;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
      // If a datagram carries both kinds of packet info, the later entry wins, because both
      // branches write the same two fields.
      meta.dst_ip = boost::asio::ip::address_v4(bytes);
      meta.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int tclass = 0;
      std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
      // ECN is the low two bits of the traffic class; the upper six are the service class. A value
      // of 0xB9 gives 1.
      meta.ecn = static_cast<std::uint8_t>(tclass & 0x3);
    } else if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS) &&
               c->cmsg_len >= CMSG_LEN(sizeof(std::uint8_t))) {
      std::uint8_t tos = 0;
      std::memcpy(&tos, CMSG_DATA(c), sizeof tos);
      meta.ecn = static_cast<std::uint8_t>(tos & 0x3);
    }
  }
}

}  // namespace

namespace detail {
// A descriptor of its own for one send that must wait for room, so that senders on several
// threads never share a wait on the receiver's socket object.
class WritabilityPoller {
 public:
  static std::expected<WritabilityPoller, std::error_code> open(boost::asio::io_context& io, int fd) {
    // The duplicate names the same open socket, so it becomes writable together with it, but has
    // its own number to register for waiting. It also keeps the port bound until it is closed.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(last_error());
    WritabilityPoller poller(io);
    boost::system::error_code ec;
    poller.descriptor_.assign(copy, ec);
    if (ec) {
      ::close(copy);
      return std::unexpected(to_std_error(ec));
    }
    return poller;
  }
  runtime::Task<boost::system::error_code> wait() {
    auto [ec] = co_await descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write, kTuple);
    co_return ec;
  }

 private:
  explicit WritabilityPoller(boost::asio::io_context& io) : descriptor_(io) {}
  boost::asio::posix::stream_descriptor descriptor_;
};
}  // namespace detail

// Notifies as the state goes; declared first in it, so it goes after the socket has closed.
struct NotifyWhenGone {
  runtime::Notify notify;
  NotifyWhenGone() = default;
  NotifyWhenGone(const NotifyWhenGone&) = delete;
  NotifyWhenGone& operator=(const NotifyWhenGone&) = delete;
  ~NotifyWhenGone() { notify.notify(); }
};

struct AsyncPktInfoUdpSocket::State {
  State(boost::asio::io_context& io, bool v6_family) : io_context(io), socket(io), v6(v6_family) {}
  NotifyWhenGone gone;
  boost::asio::io_context& io_context;
  // The receiver's waits go through this object; it owns the descriptor.
  boost::asio::ip::udp::socket socket;
  bool v6;
};

bool socket_addr_equal(const SocketAddr& a, const SocketAddr& b) noexcept {
  if (a.address().is_v6() != b.address().is_v6()) return false;
  return a == b && flowinfo_of(a) == flowinfo_of(b);
}

bool SocketAddrLess::operator()(const SocketAddr& a, const SocketAddr& b) const noexcept {
  if (a < b) return true;
  if (b < a) return false;
  // Reached only when Asio finds neither endpoint smaller, as its comparison ignores flow
  // information. With the same address, scope and port, flow information 0 sorts before 7, so a
  // map keeps them as two keys.
  return flowinfo_of(a) < flowinfo_of(b);
}

std::string socket_addr_text(const SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

std::string RecvMeta::debug() const {
  std::string out = "RecvMeta { addr: " + socket_addr_text(source) + ", len: " + std::to_string(len) +
                    ", stride: " + std::to_string(stride) + ", ecn: ";
  out += ecn ? std::to_string(*ecn) : "None";
  out += ", dst_ip: ";
  out += dst_ip ? dst_ip->to_string() : "None";
  out += ", interface_index: ";
  out += interface_index ? std::to_string(*interface_index) : "None";
  return out + " }";
}

std::expected<AsyncPktInfoUdpSocket, IoError> create_async_udp_socket(const SocketAddr& address) {
  auto handle = runtime::Handle::try_current();
  if (!handle) return std::unexpected(IoError{std::make_error_code(std::errc::io_error), "Failed to get default runtime"});
  return create_async_udp_socket(address, *handle);
}

std::expected<AsyncPktInfoUdpSocket, IoError> create_async_udp_socket(const SocketAddr& address,
                                                                      const runtime::Handle& runtime) {
  const bool v6 = address.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(io(last_error()));
  auto state = std::make_shared<AsyncPktInfoUdpSocket::State>(runtime.core().io(), v6);
  boost::system::error_code assign_ec;
  state->socket.assign(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), fd, assign_ec);
  if (assign_ec) {
    ::close(fd);
    return std::unexpected(io(to_std_error(assign_ec)));
  }
  // From here the socket object closes the descriptor on every early return.
  //
  // Neither SO_REUSEADDR nor SO_REUSEPORT: on this system either lets a second socket bind the
  // same port and take a share of the datagrams, so a port already in use must fail the bind.
  // The option that widens reception to restricted interfaces elsewhere has no counterpart here.
  std::expected<void, std::error_code> set{};
  if (v6) {
    // Dual stack on purpose: IPv4 neighbours reach the same socket through mapped addresses,
    // whatever the system's default.
    if (set = set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0); !set) return std::unexpected(io(set.error()));
    if (set = set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1); !set) return std::unexpected(io(set.error()));
    if (set = set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1); !set) return std::unexpected(io(set.error()));
  }
  // IPv4 datagrams, on an IPv4 socket or mapped onto a dual-stack one, report their interface
  // through the IPv4 option.
  if (set = set_int(fd, IPPROTO_IP, IP_PKTINFO, 1); !set) return std::unexpected(io(set.error()));
  if (set = set_int(fd, IPPROTO_IP, IP_RECVTOS, 1); !set) return std::unexpected(io(set.error()));
  // Binding comes last, so that datagrams already carry the ancillary data from the first one on.
  // Port 0 lets the system choose a port, which local_addr then reports.
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return std::unexpected(io(last_error()));
  }
  return AsyncPktInfoUdpSocket(std::move(state));
}

std::expected<SocketAddr, IoError> AsyncPktInfoUdpSocket::local_addr() const {
  boost::system::error_code ec;
  auto ep = state_->socket.local_endpoint(ec);
  if (ec) return std::unexpected(io(to_std_error(ec)));
  return ep;
}

int AsyncPktInfoUdpSocket::native_handle() const noexcept {
  return const_cast<boost::asio::ip::udp::socket&>(state_->socket).native_handle();
}

// Returns the notifier and not the state, so waiting for the close does not itself keep the socket
// open.
runtime::Notify AsyncPktInfoUdpSocket::closed() const { return state_->gone.notify; }

runtime::Task<std::expected<void, IoError>> AsyncPktInfoUdpSocket::send_to(std::span<const std::uint8_t> payload,
                                                                           SocketAddr destination) const {
  // The coroutine keeps the state alive across its waits even if the handle goes away meanwhile,
  // so fd below stays valid. The state is declared before the poller and thus released after it:
  // the duplicate descriptor is closed before the state can announce that the socket is gone.
  auto state = state_;
  if (state->v6) destination = to_v6_destination(destination);
  ZLOG_TRACE(kTarget, "Sending UDP packet", logging::field("content_length", payload.size()),
             logging::field("destination", socket_addr_text(destination)));
  const int fd = native_handle();
  iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  std::optional<detail::WritabilityPoller> poller;
  for (;;) {
    msghdr msg{};
    msg.msg_name = destination.data();
    msg.msg_namelen = static_cast<socklen_t>(destination.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A datagram is accepted whole or not at all, so there is no partial send to continue, and
    // trying again after a refusal does not send it twice. Zero is a success too: it is the result
    // for an empty payload.
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) co_return std::expected<void, IoError>{};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(io({err, std::system_category()}));
    if (!poller) {
      auto opened = detail::WritabilityPoller::open(state->io_context, fd);
      if (!opened) co_return std::unexpected(io(opened.error()));
      poller.emplace(std::move(*opened));
    }
    // Being writable is only a hint: another sender may take the room first, so the loop tries the
    // send again and may wait again.
    auto ec = co_await poller->wait();
    rethrow_if_aborted(ec);
    if (ec) co_return std::unexpected(io(to_std_error(ec)));
  }
}

runtime::Task<std::expected<RecvMeta, IoError>> AsyncPktInfoUdpSocket::recv(std::span<std::uint8_t> buffer) const {
  auto state = state_;
  for (;;) {
    if (!state->socket.is_open()) {
      co_return std::unexpected(IoError{std::make_error_code(std::errc::io_error), "Socket closed"});
    }
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    // Room for both kinds of packet info and for two class-of-service entries, since an IPv4
    // datagram on a dual-stack socket may bring the IPv4 and IPv6 forms together. The alignment is
    // that of the headers read from it.
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                          2 * CMSG_SPACE(sizeof(int))];
    // Built anew on each turn, because recvmsg overwrites the name and control lengths with what
    // it filled in.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(state->socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n >= 0) {
      RecvMeta meta;
      meta.source = endpoint_from(from, msg.msg_namelen);
      // Counts the bytes placed in the buffer. The system drops the part of a datagram that does
      // not fit, so the buffer must hold the largest one expected.
      meta.len = static_cast<std::size_t>(n);
      meta.stride = meta.len;
      read_control(msg, meta);
      co_return meta;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(io({err, std::system_category()}));
    auto [ec] = co_await state->socket.async_wait(boost::asio::ip::udp::socket::wait_read, kTuple);
    // Cancellation leaves as an exception and other errors are returned. Readiness leads back to
    // recvmsg, which may still find nothing and wait again.
    rethrow_if_aborted(ec);
    if (ec) co_return std::unexpected(io(to_std_error(ec)));
  }
}

}  // namespace zelto::transport_udp
