// The receiving half of multicast discovery: received advertisements are filtered (application,
// sync group, parse, own advertisement), turned into discovered TCP peers with expiring
// addresses and reported to the transport's discovery manager.
//
// The datagrams come from anyone on the link, so what they can make this peer hold is bounded:
// the table keeps at most `max_peers` announces of at most `max_addresses` addresses each, and
// each source address may deliver at most `source_burst` advertisements at once, refilled at
// `source_rate_per_sec` (sources themselves are tracked up to `max_sources`). An honest peer
// sends one advertisement per interface and interval, far below these bounds.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery_multicast/metrics.h"
#include "discovery_multicast/protocol.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "time/delay_queue.h"
#include "time/instant.h"
#include "transport_tcp/manager.h"
#include "transports/announce/announce.h"

namespace zelto::discovery_multicast::search {

inline constexpr std::string_view kTarget = "zelto_discovery_multicast::search";

struct SearchLimits {
  std::size_t max_peers = 256;
  std::size_t max_addresses = 16;
  std::size_t max_sources = 1024;
  std::uint32_t source_burst = 20;
  std::uint32_t source_rate_per_sec = 10;
};

struct SearchConfig {
  std::string app_id;
  std::uint32_t sync_group = 0;
  transports::LocalDiscoveryAnnounce local_announce;
  transport_tcp::SharedTransportManager manager;
  transports::TransportId transport_id;
  multicast_metrics::SharedSessionRecord session;
  service_registry::ServiceRegistry registry;
  SearchLimits limits;
};

// How long an address stays after an advertisement: twice the sender's interval plus one
// second, at most 60 seconds.
time::Duration expiry_after(std::uint32_t adv_ms);

// The peer table and its expiry queue; one search task owns it.
class PeerSearch {
 public:
  explicit PeerSearch(SearchConfig config) : c_(std::move(config)) {}
  PeerSearch(const PeerSearch&) = delete;
  PeerSearch& operator=(const PeerSearch&) = delete;
  // Withdraws its share of the active-peers gauge.
  ~PeerSearch();

  runtime::Task<void> on_message(protocol::IncomingMessage incoming);
  // Serves every queue item due now.
  runtime::Task<void> on_due();
  bool has_pending_expiry() const { return !queue_.empty(); }
  time::DelayQueue<std::pair<std::string, boost::asio::ip::tcp::endpoint>>& queue() { return queue_; }

  std::size_t peer_count() const { return peers_.size(); }
  std::size_t source_count() const { return sources_.size(); }

 private:
  struct Entry {
    transports::ConnectionId id;
    transports::RemoteDiscoveryAnnounce announce;
    std::map<boost::asio::ip::tcp::endpoint, std::uint64_t> addresses;
  };
  struct Bucket {
    double tokens = 0;
    time::Instant refilled;
  };

  bool admit_source(const boost::asio::ip::address& source, time::Instant now);
  runtime::Task<void> report(const Entry& entry);
  void report_count() const;

  SearchConfig c_;
  std::unordered_map<std::string, Entry> peers_;
  time::DelayQueue<std::pair<std::string, boost::asio::ip::tcp::endpoint>> queue_;
  std::map<boost::asio::ip::address, Bucket> sources_;
  time::Instant last_sweep_;
};

// The task "multicast_discovery": serves messages and expiries until the channel is closed and
// no address is left.
runtime::Task<void> run_multicast_search(SearchConfig config,
                                         runtime::mpsc::Receiver<protocol::IncomingMessage> incoming);

}  // namespace zelto::discovery_multicast::search
