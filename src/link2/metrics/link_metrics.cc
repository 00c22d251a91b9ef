/*
 * Keeps a per-remote bucket of connection snapshots and turns it into labelled gauges. A collect
 * replaces the connection's snapshot in its remote's bucket and publishes that bucket; the
 * destructor, or a change of remote, withdraws the snapshot and publishes again. All of this runs
 * under the registry's mutex, which publish and withdraw expect their caller to hold. The UDP
 * gauges outlive the buckets and are moved by differences, while the path gauges are simply set.
 */
#include "link2/metrics/link_metrics.h"

#include <array>
#include <atomic>
#include <map>
#include <utility>

namespace zelto::link2::metrics {

namespace {

using zelto::metrics::Label;

// The six UDP figures in publishing order.
constexpr std::size_t kFigures = 6;
using Totals = std::array<double, kFigures>;
// The order must match the list that collect writes into Snapshot::totals, since publish pairs the
// two by index.
const std::array<const MetricsGauge*, kFigures> kTotalGauges = {&UDP_TX_DATAGRAMS, &UDP_TX_BYTES,     &UDP_TX_IOS,
                                                                &UDP_RX_DATAGRAMS, &UDP_RX_BYTES,     &UDP_RX_IOS};

// The last statistics of one connection. The totals run from the connection's start, so a newer
// snapshot replaces the older one and is not added to it.
struct Snapshot {
  std::uint64_t generation = 0;
  double rtt_seconds = 0;
  double mtu = 0;
  Totals totals{};
};

struct RemoteBucket {
  std::map<std::uint64_t, Snapshot> live;  // by connection number
  Totals carried{};                        // of the connections to this remote that have ended
  // The part of the gauges' value that this bucket has already contributed; publish adds only what
  // goes beyond it.
  Totals published{};
};

struct RemoteGaugeRegistry {
  // Guards the buckets and the generation, and stays held while gauges are updated, so that
  // differences are computed and applied in one order.
  std::mutex mutex;
  std::map<boost::asio::ip::address, RemoteBucket> buckets;
  std::uint64_t generation = 0;
};

// Never destroyed: connection tasks may still retire while the process exits.
RemoteGaugeRegistry& remote_gauge_registry() {
  static auto* registry = new RemoteGaugeRegistry();
  return *registry;
}

// Relaxed order is enough: the number only has to be unique and orders no other memory.
std::atomic<std::uint64_t> next_connection_id{0};

void publish(RemoteBucket& bucket, const boost::asio::ip::address& remote) {
  const std::vector<Label> labels{Label("remote", remote.to_string())};
  const Snapshot* latest = nullptr;
  // Generations are unique, so there are no ties. When the connection collected last goes away,
  // the next most recent one takes over the path gauges.
  for (const auto& [id, snapshot] : bucket.live) {
    if (!latest || snapshot.generation > latest->generation) latest = &snapshot;
  }
  PATH_RTT.with_labels(labels).set(latest ? latest->rtt_seconds : 0.0);
  PATH_MTU.with_labels(labels).set(latest ? latest->mtu : 0.0);
  for (std::size_t i = 0; i < kFigures; ++i) {
    double total = bucket.carried[i];
    for (const auto& [id, snapshot] : bucket.live) total += snapshot.totals[i];
    // The difference is negative when a connection has moved to another remote. Setting the total
    // instead would lose what earlier, forgotten buckets added: with the gauge at 4, a fresh
    // bucket with a total of 2 must give 6.
    kTotalGauges[i]->with_labels(labels).increment(total - bucket.published[i]);
    bucket.published[i] = total;
  }
}

// Takes the connection's snapshot out of its bucket (carrying its totals over when it ended),
// publishes the bucket, and forgets a bucket with no live connection left.
void withdraw(RemoteGaugeRegistry& registry, const boost::asio::ip::address& remote, std::uint64_t id, bool carry) {
  auto bucket = registry.buckets.find(remote);
  if (bucket == registry.buckets.end()) return;
  auto snapshot = bucket->second.live.find(id);
  if (snapshot != bucket->second.live.end()) {
    if (carry) {
      for (std::size_t i = 0; i < kFigures; ++i) bucket->second.carried[i] += snapshot->second.totals[i];
    }
    bucket->second.live.erase(snapshot);
  }
  // Must come before the erase: this sets the path gauges to zero when no connection is left and
  // adds the last differences. After that the gauge alone remembers the ended connections' totals.
  publish(bucket->second, remote);
  if (bucket->second.live.empty()) registry.buckets.erase(bucket);
}

}  // namespace

MetricsGauge connections_gauge(const base::PeerPubkey& local) {
  return CONNECTIONS.with_labels({Label("pubkey", local.to_string())});
}

StreamMetrics::StreamMetrics(const base::PeerPubkey& local, const base::PeerPubkey& remote, std::string_view topic,
                             quic::Side side)
    : StreamMetrics(side == quic::Side::Client
                        ? std::vector<Label>{Label("client", local.to_string()), Label("server", remote.to_string()),
                                             Label("role", "Client"), Label("topic", std::string(topic))}
                        : std::vector<Label>{Label("client", remote.to_string()), Label("server", local.to_string()),
                                             Label("role", "Server"), Label("topic", std::string(topic))}) {}

StreamMetrics::StreamMetrics(const std::vector<Label>& labels)
    : messages_sent(STREAM_MESSAGES_SENT.with_labels(labels)),
      messages_received(STREAM_MESSAGES_RECEIVED.with_labels(labels)),
      bytes_sent(STREAM_BYTES_SENT.with_labels(labels)),
      bytes_received(STREAM_BYTES_RECEIVED.with_labels(labels)),
      raw_bytes_sent(STREAM_RAW_BYTES_SENT.with_labels(labels)),
      raw_bytes_received(STREAM_RAW_BYTES_RECEIVED.with_labels(labels)) {}

PathStats path_stats_of(const quic::ConnectionStats& stats) {
  PathStats out;
  out.rtt = stats.rtt;
  out.mtu = stats.current_mtu;
  out.udp_tx = UdpTotals{stats.sent_packets, stats.sent_bytes, stats.sent_packets};
  out.udp_rx = UdpTotals{stats.received_packets, stats.received_bytes, stats.received_packets};
  return out;
}

ConnectionMetrics::ConnectionMetrics() : id_(next_connection_id.fetch_add(1, std::memory_order_relaxed)) {}

// The new object takes over the number and thus the filed snapshot, so nothing is published. The
// source is marked so that its destructor doesn't retire the connection, and its remote is reset
// because a moved-from optional still holds a value.
ConnectionMetrics::ConnectionMetrics(ConnectionMetrics&& other) noexcept
    : id_(other.id_), remote_(std::move(other.remote_)), moved_(std::exchange(other.moved_, true)) {
  other.remote_.reset();
}

ConnectionMetrics::~ConnectionMetrics() {
  if (moved_ || !remote_) return;
  auto& registry = remote_gauge_registry();
  std::lock_guard lock(registry.mutex);
  withdraw(registry, *remote_, id_, true);
}

// A changed remote is withdrawn without carrying, because the full totals are filed again under
// the new one and would otherwise count twice.
void ConnectionMetrics::collect(const boost::asio::ip::address& remote, const PathStats& stats) {
  auto& registry = remote_gauge_registry();
  std::lock_guard lock(registry.mutex);
  // A connection that moved takes its figures with it: they leave the old remote's totals.
  if (remote_ && *remote_ != remote) withdraw(registry, *remote_, id_, false);
  Snapshot snapshot;
  // Incremented under the lock, so this snapshot is newer than every one filed before and decides
  // the path gauges.
  snapshot.generation = ++registry.generation;
  snapshot.rtt_seconds = std::chrono::duration<double>(stats.rtt).count();
  snapshot.mtu = static_cast<double>(stats.mtu);
  snapshot.totals = {static_cast<double>(stats.udp_tx.datagrams), static_cast<double>(stats.udp_tx.bytes),
                     static_cast<double>(stats.udp_tx.ios),       static_cast<double>(stats.udp_rx.datagrams),
                     static_cast<double>(stats.udp_rx.bytes),     static_cast<double>(stats.udp_rx.ios)};
  auto& bucket = registry.buckets[remote];
  bucket.live[id_] = snapshot;
  remote_ = remote;
  publish(bucket, remote);
}

std::optional<boost::asio::ip::address> ConnectionMetrics::remote() const { return remote_; }

}  // namespace zelto::link2::metrics
