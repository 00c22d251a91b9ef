// What the QUIC links report: process-wide counters of protocol events, six counters per data
// stream, and per-remote path and UDP figures fed from each connection's statistics.
//
// Per-remote figures live in one process-wide registry behind one mutex: every connection task
// files its latest statistics under its remote IP address, and the `remote`-labelled gauges show,
// per remote, the path MTU and round-trip time of the connection collected last and the running
// UDP totals of every connection ever opened to it (those of ended connections carried over).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/peer_pubkey.h"
#include "link2/quic/quic.h"
#include "metrics/handles.h"

namespace zelto::link2::metrics {

// Inside link2, `metrics::` also names the registry's own vocabulary (MetricInfo, kStatic, Label,
// Level, testing::...), whether or not a file has seen this header.
using namespace zelto::metrics;

inline constexpr std::string_view kTarget = "zelto_link2::metrics";

#define ZELTO_LINK2_METRIC_INFO(ident, name, description, unit)                            \
  inline constinit MetricInfo ident{zelto::metrics::kStatic, name, description, kTarget, \
                                    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::unit}

ZELTO_LINK2_METRIC_INFO(HANDSHAKE_FAILED_INFO, "zelto.network.zsoq.handshake_failed",
                        "The number of ZSOQ authentication handshakes that failed.", Count);
ZELTO_LINK2_METRIC_INFO(CONNECTION_OPENED_INFO, "zelto.network.zsoq.connection.opened",
                        "The number of ZSOQ connections that successfully reached Authenticated.", Count);
ZELTO_LINK2_METRIC_INFO(CONNECTION_CLOSED_INFO, "zelto.network.zsoq.connection.closed",
                        "The number of ZSOQ connections that left the Authenticated stage.", Count);
ZELTO_LINK2_METRIC_INFO(TLV_DECODE_INVALID_INFO, "zelto.network.zsoq.tlv.decode_invalid",
                        "The number of ZSOQ TLVs whose payload failed inner decoding.", Count);
ZELTO_LINK2_METRIC_INFO(TLV_UNKNOWN_TYPE_FATAL_INFO, "zelto.network.zsoq.tlv.unknown_type_fatal",
                        "The number of ZSOQ TLVs received with an unknown mandatory type.", Count);
ZELTO_LINK2_METRIC_INFO(TLV_UNKNOWN_TYPE_OPTIONAL_INFO, "zelto.network.zsoq.tlv.unknown_type_optional",
                        "The number of ZSOQ TLVs received with an unknown optional type.", Count);
ZELTO_LINK2_METRIC_INFO(ENDPOINT_CONNECT_FAILED_INFO, "zelto.network.zsoq.endpoint.connect_failed",
                        "The number of outbound QUIC endpoint connect attempts that failed.", Count);
ZELTO_LINK2_METRIC_INFO(RELIABLE_IMPLICIT_REFUSED_INFO, "zelto.network.zsoq.stream.reliable.implicit_refused",
                        "The number of reliable streams implicitly refused (closed before being accepted).", Count);
ZELTO_LINK2_METRIC_INFO(UNRELIABLE_DATAGRAM_DROPPED_NO_STREAM_INFO,
                        "zelto.network.zsoq.stream.unreliable.datagram_dropped_no_stream",
                        "The number of unreliable datagrams dropped because their stream wasn't opened in time.",
                        Count);
ZELTO_LINK2_METRIC_INFO(CONNECTIONS_INFO, "zelto.network.connections", "The number of active QUIC connections",
                        Count);
ZELTO_LINK2_METRIC_INFO(STREAM_MESSAGES_SENT_INFO, "zelto.stream.messages_sent", "The number of user messages sent",
                        Count);
ZELTO_LINK2_METRIC_INFO(STREAM_MESSAGES_RECEIVED_INFO, "zelto.stream.messages_received",
                        "The number of user messages received", Count);
ZELTO_LINK2_METRIC_INFO(STREAM_BYTES_SENT_INFO, "zelto.stream.bytes_sent", "The sum of sizes of all user messages sent",
                        Bytes);
ZELTO_LINK2_METRIC_INFO(STREAM_BYTES_RECEIVED_INFO, "zelto.stream.bytes_received",
                        "The sum of sizes of all user messages received", Bytes);
ZELTO_LINK2_METRIC_INFO(STREAM_RAW_BYTES_SENT_INFO, "zelto.stream.raw_bytes_sent",
                        "The sum of raw bytes sent including protocol overhead", Bytes);
ZELTO_LINK2_METRIC_INFO(STREAM_RAW_BYTES_RECEIVED_INFO, "zelto.stream.raw_bytes_received",
                        "The sum of raw bytes received including protocol overhead", Bytes);
ZELTO_LINK2_METRIC_INFO(
    PATH_MTU_INFO, "zelto.network.quic.path.mtu",
    "Sum of the current path MTUs across remotes with live QUIC connections; NOT a single path's MTU. Per-remote "
    "values are on the `remote`-labeled children, which reset to 0 once their remote has no live connection left",
    Bytes);
ZELTO_LINK2_METRIC_INFO(
    PATH_RTT_INFO, "zelto.network.quic.path.rtt",
    "Sum of the current round-trip-time estimates across remotes with live QUIC connections; NOT a single "
    "connection's latency. Per-remote values are on the `remote`-labeled children, which reset to 0 once their "
    "remote has no live connection left",
    Seconds);
ZELTO_LINK2_METRIC_INFO(UDP_TX_DATAGRAMS_INFO, "zelto.network.quic.udp_tx.datagrams",
                        "Total UDP datagrams sent across all QUIC connections ever opened; per-remote totals are on "
                        "the `remote`-labeled children",
                        Count);
ZELTO_LINK2_METRIC_INFO(UDP_TX_BYTES_INFO, "zelto.network.quic.udp_tx.bytes",
                        "Total bytes sent inside UDP datagrams across all QUIC connections ever opened; per-remote "
                        "totals are on the `remote`-labeled children",
                        Bytes);
ZELTO_LINK2_METRIC_INFO(UDP_TX_IOS_INFO, "zelto.network.quic.udp_tx.ios",
                        "Total send I/O operations across all QUIC connections ever opened; per-remote totals are on "
                        "the `remote`-labeled children",
                        Count);
ZELTO_LINK2_METRIC_INFO(UDP_RX_DATAGRAMS_INFO, "zelto.network.quic.udp_rx.datagrams",
                        "Total UDP datagrams received across all QUIC connections ever opened; per-remote totals are "
                        "on the `remote`-labeled children",
                        Count);
ZELTO_LINK2_METRIC_INFO(UDP_RX_BYTES_INFO, "zelto.network.quic.udp_rx.bytes",
                        "Total bytes received inside UDP datagrams across all QUIC connections ever opened; "
                        "per-remote totals are on the `remote`-labeled children",
                        Bytes);
ZELTO_LINK2_METRIC_INFO(UDP_RX_IOS_INFO, "zelto.network.quic.udp_rx.ios",
                        "Total receive I/O operations across all QUIC connections ever opened; per-remote totals are "
                        "on the `remote`-labeled children",
                        Count);

#undef ZELTO_LINK2_METRIC_INFO

inline constinit MetricsCounter HANDSHAKE_FAILED{HANDSHAKE_FAILED_INFO};
inline constinit MetricsCounter CONNECTION_OPENED{CONNECTION_OPENED_INFO};
inline constinit MetricsCounter CONNECTION_CLOSED{CONNECTION_CLOSED_INFO};
inline constinit MetricsCounter TLV_DECODE_INVALID{TLV_DECODE_INVALID_INFO};
inline constinit MetricsCounter TLV_UNKNOWN_TYPE_FATAL{TLV_UNKNOWN_TYPE_FATAL_INFO};
inline constinit MetricsCounter TLV_UNKNOWN_TYPE_OPTIONAL{TLV_UNKNOWN_TYPE_OPTIONAL_INFO};
inline constinit MetricsCounter ENDPOINT_CONNECT_FAILED{ENDPOINT_CONNECT_FAILED_INFO};
inline constinit MetricsCounter RELIABLE_IMPLICIT_REFUSED{RELIABLE_IMPLICIT_REFUSED_INFO};
inline constinit MetricsCounter UNRELIABLE_DATAGRAM_DROPPED_NO_STREAM{UNRELIABLE_DATAGRAM_DROPPED_NO_STREAM_INFO};
// Labelled `pubkey` (the local peer key's text) by the bus.
inline constinit MetricsGauge CONNECTIONS{CONNECTIONS_INFO};
inline constinit MetricsCounter STREAM_MESSAGES_SENT{STREAM_MESSAGES_SENT_INFO};
inline constinit MetricsCounter STREAM_MESSAGES_RECEIVED{STREAM_MESSAGES_RECEIVED_INFO};
inline constinit MetricsCounter STREAM_BYTES_SENT{STREAM_BYTES_SENT_INFO};
inline constinit MetricsCounter STREAM_BYTES_RECEIVED{STREAM_BYTES_RECEIVED_INFO};
inline constinit MetricsCounter STREAM_RAW_BYTES_SENT{STREAM_RAW_BYTES_SENT_INFO};
inline constinit MetricsCounter STREAM_RAW_BYTES_RECEIVED{STREAM_RAW_BYTES_RECEIVED_INFO};
inline constinit MetricsGauge PATH_MTU{PATH_MTU_INFO};
inline constinit MetricsGauge PATH_RTT{PATH_RTT_INFO};
inline constinit MetricsGauge UDP_TX_DATAGRAMS{UDP_TX_DATAGRAMS_INFO};
inline constinit MetricsGauge UDP_TX_BYTES{UDP_TX_BYTES_INFO};
inline constinit MetricsGauge UDP_TX_IOS{UDP_TX_IOS_INFO};
inline constinit MetricsGauge UDP_RX_DATAGRAMS{UDP_RX_DATAGRAMS_INFO};
inline constinit MetricsGauge UDP_RX_BYTES{UDP_RX_BYTES_INFO};
inline constinit MetricsGauge UDP_RX_IOS{UDP_RX_IOS_INFO};

// The `pubkey`-labelled connections gauge of the local peer.
MetricsGauge connections_gauge(const base::PeerPubkey& local);

// The six counters of one data stream, labelled `client`, `server` (the peer keys of the link's
// QUIC client and server sides), `role` ("Client" or "Server": this side) and `topic`.
struct StreamMetrics {
  StreamMetrics(const base::PeerPubkey& local, const base::PeerPubkey& remote, std::string_view topic,
                quic::Side side);
  MetricsCounter messages_sent;
  MetricsCounter messages_received;
  MetricsCounter bytes_sent;
  MetricsCounter bytes_received;
  MetricsCounter raw_bytes_sent;
  MetricsCounter raw_bytes_received;

 private:
  explicit StreamMetrics(const std::vector<zelto::metrics::Label>& labels);
};

// The UDP figures of one connection: datagrams, bytes and I/O operations in each direction.
struct UdpTotals {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t ios = 0;
};
struct PathStats {
  std::chrono::nanoseconds rtt{0};
  std::uint64_t mtu = 0;
  UdpTotals udp_tx;
  UdpTotals udp_rx;
};
// What a connection's statistics give: the QUIC layer counts packets, each sent or received in a
// datagram of its own by one I/O operation, so packets stand for datagrams and I/Os alike.
PathStats path_stats_of(const quic::ConnectionStats& stats);

// One QUIC connection's share of the per-remote figures. Made once per connection (taking the next
// process-wide connection number); collected by the connection's task; its end retires the
// connection, carrying its UDP totals over to its remote.
class ConnectionMetrics {
 public:
  ConnectionMetrics();
  ~ConnectionMetrics();
  ConnectionMetrics(ConnectionMetrics&& other) noexcept;
  ConnectionMetrics& operator=(ConnectionMetrics&&) = delete;
  ConnectionMetrics(const ConnectionMetrics&) = delete;
  ConnectionMetrics& operator=(const ConnectionMetrics&) = delete;

  // Refreshes the registry from the connection's remote address and statistics. Inline, so that
  // only its callers need the QUIC layer.
  void collect(const quic::Connection& connection) {
    collect(connection.remote_address().address(), path_stats_of(connection.stats()));
  }
  void collect(const boost::asio::ip::address& remote, const PathStats& stats);

  std::uint64_t id() const noexcept { return id_; }
  // The remote it was last filed under; none before the first collection.
  std::optional<boost::asio::ip::address> remote() const;

 private:
  std::uint64_t id_;
  std::optional<boost::asio::ip::address> remote_;
  bool moved_ = false;
};

}  // namespace zelto::link2::metrics
