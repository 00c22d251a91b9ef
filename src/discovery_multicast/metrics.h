// What multicast discovery reports: counters of what it sends, receives and rejects, socket
// failures by operation, three gauges of current state and the addresses-per-peer histogram.
//
// Advertising sessions follow one another (a new one on every change of the TCP listen address),
// and the tasks of a stopped session may still be unwinding when its successor starts. The gauges
// are therefore kept through a session accounting: each session adds and later withdraws exactly
// its own share, and a task of an older generation changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "metrics/handles.h"

namespace zelto::discovery_multicast::multicast_metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsGauge;
using zelto::metrics::MetricsHistogram;

inline constexpr std::string_view kModule = "zelto_discovery_multicast::metrics";
inline constexpr HistogramConfig kAddressesConfig{zelto::metrics::ExponentialBuckets{0.99, 2, 18}, 1024};

#define ZELTO_MC_METRIC_INFO(ident, name, description)                                          \
  inline constinit MetricInfo ident{zelto::metrics::kStatic, name, description, kModule,        \
                                    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count}

ZELTO_MC_METRIC_INFO(ADVERTISEMENTS_SENT_INFO, "zelto.discovery.multicast.advertisements_sent",
                     "Logical advertisement publications accepted by the interface broadcast channel. This measures "
                     "accepted publication cadence, including scheduled and immediate publications, not wire "
                     "datagrams or successful socket sends.");
ZELTO_MC_METRIC_INFO(ADVERTISEMENTS_RECEIVED_INFO, "zelto.discovery.multicast.advertisements_received",
                     "Aggregate valid matching non-self advertisements accepted by discovery. This is receive "
                     "cadence and does not prove per-peer completeness.");
ZELTO_MC_METRIC_INFO(APP_ID_MISMATCHES_INFO, "zelto.discovery.multicast.app_id_mismatches",
                     "Advertisements received with non-matching app ID");
ZELTO_MC_METRIC_INFO(SYNC_GROUP_MISMATCHES_INFO, "zelto.discovery.multicast.sync_group_mismatches",
                     "Advertisements received with non-matching sync group");
ZELTO_MC_METRIC_INFO(INVALID_ANNOUNCES_INFO, "zelto.discovery.multicast.invalid_announces",
                     "Invalid or unparseable announce strings received");
ZELTO_MC_METRIC_INFO(SELF_DISCOVERY_DETECTED_INFO, "zelto.discovery.multicast.self_discovery_detected",
                     "Tracks when a peer discovers its own multicast advertisement");
ZELTO_MC_METRIC_INFO(INTERFACE_ENUMERATION_FAILURES_INFO, "zelto.discovery.multicast.interface_enumeration_failures",
                     "Failures to enumerate network interfaces");
ZELTO_MC_METRIC_INFO(SOCKET_ERRORS_INFO, "zelto.discovery.multicast.socket_errors",
                     "Multicast socket-operation failures and send timeouts, labeled by create, configure, bind, "
                     "join, leave, receive, or send");
ZELTO_MC_METRIC_INFO(ACTIVE_PEERS_INFO, "zelto.discovery.multicast.active_peers",
                     "Sum of per-session unique remote announcements retained by active multicast search workers. "
                     "Worker shutdown resets this gauge but does not prove manager candidate withdrawal.");
ZELTO_MC_METRIC_INFO(ACTIVE_INTERFACES_INFO, "zelto.discovery.multicast.active_interfaces",
                     "Successfully configured receive candidates summed across active coordinators' latest "
                     "interface scans");
ZELTO_MC_METRIC_INFO(TRANSMITTING_INTERFACES_INFO, "zelto.discovery.multicast.transmitting_interfaces",
                     "Transmit candidates whose socket configuration succeeded, summed across active coordinators' "
                     "latest interface scans; does not prove worker liveness");
ZELTO_MC_METRIC_INFO(ADDRESSES_PER_PEER_INFO, "zelto.discovery.multicast.addresses_per_peer_count",
                     "Observation-weighted socket-address counts after each accepted advertisement and each "
                     "address expiry that leaves the peer active");
// Not among the advertised set above: the bounds this build puts on what strangers can make it
// hold (see the search).
ZELTO_MC_METRIC_INFO(REJECTED_ADVERTISEMENTS_INFO, "zelto.discovery.multicast.rejected_advertisements",
                     "Advertisements dropped because their source exceeded its rate or the peer table was full");

#undef ZELTO_MC_METRIC_INFO

inline constinit MetricsCounter ADVERTISEMENTS_SENT{ADVERTISEMENTS_SENT_INFO};
inline constinit MetricsCounter ADVERTISEMENTS_RECEIVED{ADVERTISEMENTS_RECEIVED_INFO};
inline constinit MetricsCounter APP_ID_MISMATCHES{APP_ID_MISMATCHES_INFO};
inline constinit MetricsCounter SYNC_GROUP_MISMATCHES{SYNC_GROUP_MISMATCHES_INFO};
inline constinit MetricsCounter INVALID_ANNOUNCES{INVALID_ANNOUNCES_INFO};
inline constinit MetricsCounter SELF_DISCOVERY_DETECTED{SELF_DISCOVERY_DETECTED_INFO};
inline constinit MetricsCounter INTERFACE_ENUMERATION_FAILURES{INTERFACE_ENUMERATION_FAILURES_INFO};
inline constinit MetricsCounter SOCKET_ERRORS{SOCKET_ERRORS_INFO};
inline constinit MetricsCounter REJECTED_ADVERTISEMENTS{REJECTED_ADVERTISEMENTS_INFO};
inline constinit MetricsGauge ACTIVE_PEERS{ACTIVE_PEERS_INFO};
inline constinit MetricsGauge ACTIVE_INTERFACES{ACTIVE_INTERFACES_INFO};
inline constinit MetricsGauge TRANSMITTING_INTERFACES{TRANSMITTING_INTERFACES_INFO};
inline constinit MetricsHistogram ADDRESSES_PER_PEER{ADDRESSES_PER_PEER_INFO, kAddressesConfig};

enum class SocketOp : std::uint8_t { Create, Configure, Bind, Join, Leave, Receive, Send };
std::string_view op_label(SocketOp op) noexcept;
void count_socket_error(SocketOp op);

// The socket-error handles of every operation, the two advertisement counters and the three
// gauges, all at 0, so an exporter lists them from the start.
void initialize_registry();

// The shared accounting of one discovery; the mutex is held for a few additions only.
struct SessionState {
  std::mutex mutex;
  bool active = false;
  std::uint64_t current_generation = 0;
  std::uint64_t next_generation = 0;
  std::size_t peers = 0;
  std::size_t interfaces = 0;
  std::size_t transmitting = 0;
};
using SharedSessionState = std::shared_ptr<SessionState>;

// What the tasks of one session hold; it does not keep the session alive.
class SessionRecord {
 public:
  SessionRecord(SharedSessionState state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}
  // Each moves the gauge by (new − stored share) while this session is the current one.
  void set_peers(std::size_t n) const;
  void set_interfaces(std::size_t receiving, std::size_t transmitting) const;
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  SharedSessionState state_;
  std::uint64_t generation_;
};
using SharedSessionRecord = std::shared_ptr<const SessionRecord>;

// The one owner of a session; dropping it ends the session and withdraws its shares.
class SessionMetricsOwner {
 public:
  // Withdraws whatever an earlier session left, then starts the next generation.
  static SessionMetricsOwner begin(const SharedSessionState& state);
  SessionMetricsOwner(SessionMetricsOwner&& other) noexcept
      : record_(std::move(other.record_)), state_(std::move(other.state_)) {}
  SessionMetricsOwner& operator=(SessionMetricsOwner&&) = delete;
  SessionMetricsOwner(const SessionMetricsOwner&) = delete;
  ~SessionMetricsOwner();
  const SharedSessionRecord& record() const noexcept { return record_; }

 private:
  SessionMetricsOwner(SharedSessionRecord record, SharedSessionState state)
      : record_(std::move(record)), state_(std::move(state)) {}
  SharedSessionRecord record_;
  SharedSessionState state_;
};

// Keeps the load-time registration of the histogram's buckets linked in.
std::size_t registered_histogram_count() noexcept;

}  // namespace zelto::discovery_multicast::multicast_metrics
