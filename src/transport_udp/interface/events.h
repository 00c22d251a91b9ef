// What reaches one UDP transport interface's worker: datagrams the receiver read for its
// interface, and the candidates, leases and removals that point its neighbours at overlay
// addresses. None of it travels between peers.
#pragma once

#include <boost/asio/ip/address_v6.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "runtime/notify.h"
#include "time/instant.h"
#include "transport_udp/socket/socket.h"
#include "transports/announce/announce.h"
#include "transports/model/ids.h"

namespace zelto::transport_udp {

using Ipv6Address = boost::asio::ip::address_v6;
using Bytes = std::vector<std::uint8_t>;

// A lease on a neighbour's overlay mapping, held by whoever needs the neighbour reachable
// without a remote peer of its own. Leases are told apart by the token itself, never by content:
// two leases made apart are two owners even when nothing else distinguishes them.
class UdpOverlayLeaseId {
 public:
  static UdpOverlayLeaseId create() { return UdpOverlayLeaseId(std::make_shared<Token>()); }

  bool same_token(const UdpOverlayLeaseId& other) const noexcept { return token_ == other.token_; }
  // How many holders share the token (the registry's reference among them).
  long use_count() const noexcept { return token_.use_count(); }
  // The token's address, e.g. "0x55d0c2a1b2c0".
  std::string text() const;

 private:
  struct Token {
    char unused = 0;
  };
  explicit UdpOverlayLeaseId(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  std::shared_ptr<Token> token_;
};

// One datagram that arrived on the interface: exactly its bytes, its sender and when it was read.
struct Datagram {
  Bytes payload;
  SocketAddr source;
  time::Instant received_at;
};

// A neighbour endpoint some discovery found. `candidate_kind` is 0 (a peer to connect to
// whatever), 1 (a candidate peer) or 2 (found on the local network); kinds 1 and 2 report a
// candidate connection type.
struct Candidate {
  std::optional<transports::RemoteDiscoveryAnnounce> announce;
  SocketAddr neighbour_id;
  transports::ConnectionId connection_id;
  // The neighbour's overlay address when known; otherwise its jump-start address stands for it.
  std::optional<Ipv6Address> remote_addr;
  // The announce is kept with the remote peer but not indexed, so no announce-keyed removal
  // finds the candidate.
  bool skip_announce_index = false;
  std::uint8_t candidate_kind = 0;
};

struct LeaseRegistered {
  SocketAddr neighbour_id;
  UdpOverlayLeaseId lease_id;
  std::optional<Ipv6Address> remote_addr;
};

struct LeaseReleased {
  SocketAddr neighbour_id;
  UdpOverlayLeaseId lease_id;
};

// Which candidates a removal takes.
struct RemoveByAnnounce {
  // Every candidate indexed under an announce equal to this one in all fields.
  transports::RemoteDiscoveryAnnounce announce;
};
struct RemoveMdns {
  // The candidate with this id, if its neighbour is this one and it holds an announce of the
  // same raw text.
  transports::RemoteDiscoveryAnnounce announce;
  SocketAddr neighbour_id;
  transports::ConnectionId connection_id;
};
struct RemoveEndpoint {
  // The candidate with this id, if its neighbour is this one.
  SocketAddr neighbour_id;
  transports::ConnectionId connection_id;
};
using CandidateRemovalKey = std::variant<RemoveByAnnounce, RemoveMdns, RemoveEndpoint>;
// "ByAnnounce { .. }", "Mdns { .. }", "Endpoint { .. }"
std::string removal_key_debug(const CandidateRemovalKey& key);

struct CandidateRemoved {
  CandidateRemovalKey key;
};

using UdpTransportEvent = std::variant<Datagram, Candidate, LeaseRegistered, LeaseReleased, CandidateRemoved>;

// How many received datagrams may wait for one interface's worker. Datagrams come from the
// network at whatever rate peers choose, so the receiver must never queue them without bound;
// a datagram that finds the queue full is dropped like any other datagram no worker took.
inline constexpr std::size_t kDatagramQueueCapacity = 1024;

// Why an event was not taken: the worker has ended (closed), or too many datagrams wait (full;
// only a `Datagram` is ever refused so). The event comes back.
struct EventSendError {
  enum class Reason : std::uint8_t { Closed, Full };
  Reason reason;
  UdpTransportEvent event;

  bool is_closed() const noexcept { return reason == Reason::Closed; }
  std::string_view message() const noexcept {
    return reason == Reason::Closed ? "channel closed" : "channel full";
  }
};

namespace detail {
struct EventLanes;
}

// The sending end of one interface's event channel; copies send to the same worker. Sending
// never waits: datagrams go on a bounded lane, everything else on a lane that is never full,
// so a flood of datagrams cannot crowd out a candidate or its removal.
class UdpTransportEventSender {
 public:
  std::expected<void, EventSendError> send(UdpTransportEvent event) const;
  // The worker has ended (or closed its receiver).
  bool is_closed() const;
  // Both send to the same worker's channel (copies of one sender).
  bool same_channel(const UdpTransportEventSender& other) const noexcept { return channel_ == other.channel_; }

 private:
  friend std::pair<UdpTransportEventSender, class UdpTransportEventReceiver> udp_transport_event_channel(
      std::size_t datagram_capacity);
  UdpTransportEventSender(runtime::mpsc::Sender<UdpTransportEvent> control, runtime::mpsc::Sender<UdpTransportEvent> datagrams)
      : control_(std::move(control)), datagrams_(std::move(datagrams)), channel_(std::make_shared<const char>(0)) {}
  runtime::mpsc::Sender<UdpTransportEvent> control_;
  runtime::mpsc::Sender<UdpTransportEvent> datagrams_;
  // Names the channel: made with it and shared by every copy of its sender.
  std::shared_ptr<const char> channel_;
};

// The receiving end, the worker's alone.
class UdpTransportEventReceiver {
 public:
  // The next event without waiting: control events before datagrams. Errc::empty while a sender
  // lives, Errc::closed once every sender is gone (or close() was called) and nothing is left.
  std::expected<UdpTransportEvent, std::error_code> try_recv();
  // The next event, waiting for one.
  runtime::Task<std::expected<UdpTransportEvent, std::error_code>> recv();
  // `n` is told of every event sent and of the senders' end.
  void notify_on(const runtime::Notify& n);
  // Refuses further events: senders then fail with Closed.
  void close();

 private:
  friend std::pair<UdpTransportEventSender, UdpTransportEventReceiver> udp_transport_event_channel(
      std::size_t datagram_capacity);
  UdpTransportEventReceiver(runtime::mpsc::Receiver<UdpTransportEvent> control,
                            runtime::mpsc::Receiver<UdpTransportEvent> datagrams)
      : control_(std::move(control)), datagrams_(std::move(datagrams)) {}
  runtime::mpsc::Receiver<UdpTransportEvent> control_;
  runtime::mpsc::Receiver<UdpTransportEvent> datagrams_;
  runtime::Notify notify_;
};

std::pair<UdpTransportEventSender, UdpTransportEventReceiver> udp_transport_event_channel(
    std::size_t datagram_capacity = kDatagramQueueCapacity);

}  // namespace zelto::transport_udp
