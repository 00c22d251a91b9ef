// The metrics of physical connections. The payload counters count application bytes only (before
// framing and encryption, without keep-alives or control messages) and are labelled by the
// transport kind's metric name; the histograms are labelled by its display name.
#pragma once

#include <cstddef>

#include <memory>

#include "metrics/handles.h"
#include "service_registry/service_registry.h"
#include "transports/model/ids.h"
#include "transports/sli/sli.h"

namespace zelto::multiplexer::physical {

// The four payload metrics of one transport kind, made once per kind and process and shared by
// every later connection of that kind.
struct PayloadHandles {
  metrics::MetricsCounter bytes_sent;
  metrics::MetricsCounter bytes_received;
  metrics::MetricsGauge last_sent_at;
  metrics::MetricsGauge last_received_at;

  static const PayloadHandles& of(transports::LegacyTransport transport);
};

// What one physical connection counts its payload with: its kind's handles and the kind's payload
// state, which keeps the last-activity gauges from moving backwards.
struct PhysicalPayloadMetrics {
  const PayloadHandles* handles = nullptr;
  std::shared_ptr<transports::sli::AwdlSliState> sli;

  static PhysicalPayloadMetrics for_connection(service_registry::ServiceRegistry& registry,
                                               transports::LegacyTransport transport);

  // Counts `bytes` of chunk data at the current wall-clock time.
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
