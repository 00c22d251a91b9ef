// The metrics of physical connections. The payload counters count application bytes only (before
// framing and encryption, without keep-alives or control messages) and are labelled by the
// transport kind's metric name; the histograms are labelled by its display name.
#pragma once

#include <cstddef>

#include "metrics/handles.h"
#include "transports/model/ids.h"

namespace zelto::multiplexer::physical {

// The four payload metrics of one transport kind, made once per kind and shared by every later
// connection of that kind.
struct PhysicalPayloadMetrics {
  metrics::MetricsCounter bytes_sent;
  metrics::MetricsCounter bytes_received;
  metrics::MetricsGauge last_sent_at;
  metrics::MetricsGauge last_received_at;

  static const PhysicalPayloadMetrics& for_connection(transports::LegacyTransport transport);

  // Counts `bytes` of payload and stamps the Unix-epoch second of the send or receipt.
  void record_sent(std::size_t bytes) const;
  void record_received(std::size_t bytes) const;
};

void record_handshake_rtt(transports::LegacyTransport transport, double seconds);
void record_session_timeout(transports::LegacyTransport transport, double seconds);
const metrics::MetricsHistogram& phy_inter_arrival_histogram(transports::LegacyTransport transport);

void count_receive_timeout();
void count_keepalive_received();
void count_keepalive_sent();

}  // namespace zelto::multiplexer::physical
