/*
 * Keeps a table of peers keyed by announce text, each with the addresses it was heard from, and a
 * delay queue holding one expiry item per stored address. `on_message` filters an advertisement,
 * stores or renews its address and reports the peer; `on_due` takes expired addresses out and
 * reports what is left or that the peer is gone. `run_multicast_search` awaits one of these calls
 * at a time in a single task, so the tables need no lock even though the calls suspend.
 */
#include "discovery_multicast/search.h"

#include <algorithm>
#include <chrono>

#include "configuration/service_names.h"
#include "logging/log.h"
#include "runtime/select.h"
#include "transport_tcp/services.h"
#include "transport_tcp/tcp_client.h"

namespace zelto::discovery_multicast::search {

namespace {
using boost::asio::ip::tcp;

// A full table of sources is swept for idle ones at most this often, so a flood of new sources
// costs one sweep per period, not one per datagram.
constexpr auto kSweepPeriod = std::chrono::seconds(1);

std::string endpoint_debug(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}
}  // namespace

// An interval of 3000 ms gives 7000 ms, 40000 ms is capped to 59000 + 1000 = 60000 ms, and 0 still
// gives one second. The doubling is done in 64 bits because a large `adv_ms` would overflow 32.
time::Duration expiry_after(std::uint32_t adv_ms) {
  const std::uint64_t twice = std::min<std::uint64_t>(2ull * adv_ms, 59000);
  return std::chrono::milliseconds(twice + 1000);
}

PeerSearch::~PeerSearch() {
  if (c_.session) c_.session->set_peers(0);
}

// Token bucket per source address: each admitted datagram costs one token, and tokens grow back
// with elapsed time up to the burst. With a burst of 20 and a rate of 10, twenty datagrams pass at
// once and the next one about 100 ms later.
bool PeerSearch::admit_source(const boost::asio::ip::address& source, time::Instant now) {
  const double burst = c_.limits.source_burst;
  const double rate = c_.limits.source_rate_per_sec;
  auto refill = [&](Bucket& b) {
    const double secs = std::chrono::duration<double>(now.duration_since(b.refilled)).count();
    b.tokens = std::min(burst, b.tokens + secs * rate);
    b.refilled = now;
  };
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= c_.limits.max_sources) {
      // Until the next sweep is allowed, unknown sources are refused outright; sources already in
      // the table take the other branch and are unaffected.
      if (now.duration_since(last_sweep_) < kSweepPeriod) return false;
      last_sweep_ = now;
      // A source whose bucket is full again has been quiet long enough to be forgotten.
      for (auto s = sources_.begin(); s != sources_.end();) {
        // Stored counts date from the source's last datagram, so they must be brought up to now
        // before the comparison. Forgetting a full bucket loses nothing, since a returning source
        // starts with a full one anyway.
        refill(s->second);
        s = s->second.tokens >= burst ? sources_.erase(s) : std::next(s);
      }
      if (sources_.size() >= c_.limits.max_sources) return false;
    }
    it = sources_.emplace(source, Bucket{burst, now}).first;
  } else {
    refill(it->second);
  }
  // Tokens are fractional, so a partly refilled bucket such as 0.7 still refuses.
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

// Builds a new peer object with the full current address list on each call. `entry` refers into
// `peers_` and must survive the suspension below, which holds because the caller awaits this
// before touching the table again.
runtime::Task<void> PeerSearch::report(const Entry& entry) {
  transport_tcp::Sockets sockets;
  sockets.addresses.reserve(entry.addresses.size());
  for (const auto& [address, key] : entry.addresses) sockets.addresses.push_back(address);
  auto peer = std::make_unique<transport_tcp::TcpClientRemotePeer>(transport_tcp::TcpClientRemotePeer::Fields{
      transport_tcp::ConnectMethod(std::move(sockets)), entry.announce, std::nullopt,
      transports::DiscoveryInfo("unknown", types::Value::null()), c_.registry, entry.id, c_.transport_id,
      types::DiscoveredPeerType::Candidate});
  auto guard = co_await c_.manager->write();
  (*guard)->peer_appeared(std::move(peer));
}

void PeerSearch::report_count() const {
  if (c_.session) c_.session->set_peers(peers_.size());
}

runtime::Task<void> PeerSearch::on_message(protocol::IncomingMessage incoming) {
  ZLOG_TRACE(kTarget, "Received message " + incoming.debug());
  const auto now = time::Instant::now();
  if (!admit_source(incoming.socket.address(), now)) {
    multicast_metrics::REJECTED_ADVERTISEMENTS.increment(1);
    co_return;
  }
  // Refers into the coroutine's own parameter, so it stays valid across the awaits below.
  const auto& m = incoming.message.active;
  if (m.app_id != c_.app_id) {
    multicast_metrics::APP_ID_MISMATCHES.increment(1);
    co_return;
  }
  if (m.sync_group != c_.sync_group) {
    multicast_metrics::SYNC_GROUP_MISMATCHES.increment(1);
    co_return;
  }
  auto parsed = transports::RemoteDiscoveryAnnounce::from_str(m.announce);
  if (!parsed) {
    ZLOG_DEBUG(kTarget, "Failed to parse incoming announce!", logging::field("error", parsed.error().message()));
    multicast_metrics::INVALID_ANNOUNCES.increment(1);
    co_return;
  }
  // An announce without a network id cannot be recognised as our own and passes on.
  if (parsed->network_id && *parsed->network_id == c_.local_announce.network_id) {
    multicast_metrics::SELF_DISCOVERY_DETECTED.increment(1);
    co_return;
  }
  // The IP comes from the datagram's sender, the port from the message: the sender's UDP port is
  // not where it accepts TCP connections.
  const tcp::endpoint address(incoming.socket.address(), m.port);
  auto found = peers_.find(m.announce);
  if (found == peers_.end()) {
    // Both limits are checked before anything is stored. An address already known is always
    // renewed, even when its peer is at the address limit.
    if (peers_.size() >= c_.limits.max_peers) {
      multicast_metrics::REJECTED_ADVERTISEMENTS.increment(1);
      co_return;
    }
  } else if (!found->second.addresses.contains(address) && found->second.addresses.size() >= c_.limits.max_addresses) {
    multicast_metrics::REJECTED_ADVERTISEMENTS.increment(1);
    co_return;
  }
  multicast_metrics::ADVERTISEMENTS_RECEIVED.increment(1);
  ZLOG_TRACE(kTarget, "Multicast advertisement from " + endpoint_debug(address) + ": " + incoming.message.debug());
  const auto due = now + expiry_after(m.adv_ms);
  if (found == peers_.end()) {
    // The id is drawn once, when the announce is first stored, so later reports of the same peer
    // carry the same id.
    transports::ConnectionId id{static_cast<std::int64_t>(transport_tcp::next_transport_id(c_.registry))};
    found = peers_.emplace(m.announce, Entry{id, std::move(*parsed), {}}).first;
  }
  Entry& entry = found->second;
  if (auto a = entry.addresses.find(address); a != entry.addresses.end()) {
    // Moves the existing queue item instead of adding another; a second item would remove the
    // address at the old deadline despite the renewal.
    queue_.reset_at(a->second, due);
  } else {
    entry.addresses.emplace(address, queue_.insert_at({m.announce, address}, due));
  }
  co_await report(entry);
  report_count();
  multicast_metrics::ADDRESSES_PER_PEER.record(static_cast<double>(entry.addresses.size()));
}

runtime::Task<void> PeerSearch::on_due() {
  // Taken once, so the loop ends even if more items fall due while it awaits the manager; those
  // wait for the next call.
  const auto now = time::Instant::now();
  for (;;) {
    auto earliest = queue_.earliest_deadline();
    if (!earliest || *earliest > now) co_return;
    auto item = co_await queue_.next();
    if (!item || !*item) co_return;
    auto& [announce, address] = (*item)->data;
    auto found = peers_.find(announce);
    if (found == peers_.end()) continue;
    found->second.addresses.erase(address);
    if (found->second.addresses.empty()) {
      // Copied out first, because erasing the entry destroys it.
      const auto id = found->second.id;
      peers_.erase(found);
      {
        auto guard = co_await c_.manager->write();
        (*guard)->peer_disappeared(id);
      }
      report_count();
    } else {
      co_await report(found->second);
      multicast_metrics::ADDRESSES_PER_PEER.record(static_cast<double>(found->second.addresses.size()));
    }
  }
}

runtime::Task<void> run_multicast_search(SearchConfig config,
                                         runtime::mpsc::Receiver<protocol::IncomingMessage> incoming) {
  ZLOG_TRACE(kTarget, "Beginning multicast search");
  PeerSearch search(std::move(config));
  bool open = true;
  for (;;) {
    // With the channel closed, the loop only waits for the remaining expiries and ends when none
    // is left.
    if (!open) {
      if (!search.has_pending_expiry()) co_return;
      co_await search.queue().next_ready();
      co_await search.on_due();
      continue;
    }
    if (!search.has_pending_expiry()) {
      auto m = co_await incoming.recv();
      if (!m) {
        open = false;
        continue;
      }
      co_await search.on_message(std::move(*m));
      continue;
    }
    // The outer optional tells whether the receive finished; the inner one is empty when the
    // channel has closed.
    auto s = co_await runtime::select(incoming.recv(), search.queue().next_ready());
    // A message received by the loser is kept, never dropped.
    if (s.first) {
      auto& m = *s.first;
      if (m) {
        co_await search.on_message(std::move(*m));
      } else {
        open = false;
      }
    }
    // Runs after a message too, so a steady stream of advertisements cannot hold back expiries.
    co_await search.on_due();
  }
}

}  // namespace zelto::discovery_multicast::search
