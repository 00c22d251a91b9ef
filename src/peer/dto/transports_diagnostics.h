// The snapshot of the peer's transports that the host asks for, and its JSON form: members in
// declaration order, compact, latencies as the shortest decimal that reads back as the same
// double (written the way Python's repr writes it), null when absent or not finite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelto::peer::dto {

// One transport: the short ids (network id modulo 10000) of its peers, sorted ascending.
struct SingleTransport {
  // The display name of the transport kind: "Tcp", "Udp", ..., "UnitTest".
  std::string connection_type;
  std::vector<std::int64_t> connecting;
  std::vector<std::int64_t> connected;
  std::vector<std::int64_t> disconnecting;
  std::vector<std::int64_t> disconnected;
};

struct UdpLatencyDiagnostics {
  std::uint64_t count = 0;
  std::optional<double> p50_secs;
  std::optional<double> p99_secs;
  std::optional<double> max_secs;
};

// The UDP transport's counters; all zero while no UDP transport runs.
struct UdpTransportDiagnostics {
  std::uint64_t datagrams_enqueued = 0;
  std::uint64_t datagrams_delivered = 0;
  UdpLatencyDiagnostics outbound_processing_duration_secs;
  UdpLatencyDiagnostics inbound_processing_duration_secs;
  std::uint64_t socket_send_errors = 0;
  std::uint64_t socket_receive_errors = 0;
  std::uint64_t recv_dropped_no_sender = 0;
  std::uint64_t recv_dropped_no_sink = 0;
  std::uint64_t sink_delivery_failures = 0;
  std::uint64_t overlay_outgoing_failures = 0;
  std::uint64_t overlay_incoming_rejections = 0;
  std::uint64_t published_interface_handlers = 0;
  std::uint64_t interface_discovery_failures = 0;
  std::uint64_t candidate_notifications_succeeded = 0;
  std::uint64_t candidate_notifications_filtered = 0;
  std::uint64_t candidate_notification_failures = 0;
  std::uint64_t byod_notification_retries = 0;
};

struct TransportsDiagnostics {
  // One per transport whose connection manager is alive, in no defined order.
  std::vector<SingleTransport> transports;
  UdpTransportDiagnostics udp;

  std::string to_json() const;
};

// A latency as the JSON form writes it: "null" for none, infinity or not-a-number.
std::string json_number(std::optional<double> value);

}  // namespace zelto::peer::dto
