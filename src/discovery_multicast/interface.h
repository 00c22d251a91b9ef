// The network side of one advertising session: two receive sockets on the discovery port (one per
// family), the groups joined on every suitable interface, one transmitter per interface that
// sends the session's message whenever the publisher publishes it (periodically, and at once when
// interfaces appear), and every valid received message handed to the search.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "discovery_multicast/metrics.h"
#include "discovery_multicast/protocol.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transports/network/interfaces.h"

namespace zelto::discovery_multicast::interface {

inline constexpr std::string_view kTarget = "zelto_discovery_multicast::interface";
inline constexpr std::size_t kReceiveBuffer = 1024;
inline constexpr std::size_t kPublicationCapacity = 8;

boost::asio::ip::address_v4 group_v4();
boost::asio::ip::address_v6 group_v6();

// One candidate address of one interface.
struct IpIface {
  std::uint32_t ifindex = 0;
  boost::asio::ip::address addr;
  // IpIface { ifindex: 4, addr: fe80::1 }
  std::string debug() const;
  friend bool operator==(const IpIface&, const IpIface&) = default;
  friend bool operator<(const IpIface& a, const IpIface& b) {
    return a.ifindex != b.ifindex ? a.ifindex < b.ifindex : a.addr < b.addr;
  }
};

struct Observed {
  std::vector<IpIface> added;
  std::vector<IpIface> removed;
};

class InterfaceCandidates {
 public:
  // (added = next − stored, removed = stored − next); `next` becomes the stored set.
  Observed observe(std::set<IpIface> next);
  const std::set<IpIface>& current() const noexcept { return set_; }

 private:
  std::set<IpIface> set_;
};

// Per interface that is neither loopback nor AWDL: its greatest IPv4 address and its greatest
// IPv6 link-local address; no other address is a candidate.
std::set<IpIface> candidates_from(const std::vector<transports::Interface>& interfaces);
// The host's candidates now; a listing failure is counted, logged and taken for no interface.
std::set<IpIface> get_candidate_ifaces();

struct SupervisorConfig {
  std::shared_ptr<const std::vector<std::uint8_t>> message;
  runtime::mpsc::Sender<protocol::IncomingMessage> incoming;
  bool listen_is_v6 = false;
  service_registry::ServiceRegistry registry;
  multicast_metrics::SharedSessionRecord session;
  // Tests replace the host's interface list.
  std::function<std::set<IpIface>()> candidates = get_candidate_ifaces;
};

// The task "multicast_transmit": runs until dropped, or ends early (and stays silent) when a
// receive socket cannot be set up.
runtime::Task<void> supervisor(SupervisorConfig config);

}  // namespace zelto::discovery_multicast::interface
