/*
 * Defines the process-wide metrics of physical connections and the functions that update them.
 * Base metrics are built at compile time without labels; the payload metrics and histograms are
 * then split into one labelled handle per transport kind, in tables built on first use and looked
 * up through `index_of`. A connection calls `for_connection` once and counts its payload through
 * the result, whose state object updates a counter and a gauge together. Timeouts and keep-alives
 * go straight to the unlabelled base counters.
 */
#include "multiplexer/physical/metrics.h"

#include <string>
#include <vector>

#include "time/instant.h"

namespace zelto::multiplexer::physical {

namespace {

using metrics::HistogramConfig;
using metrics::Label;
using metrics::MetricInfo;
using metrics::MetricsCounter;
using metrics::MetricsGauge;
using metrics::MetricsHistogram;
using transports::LegacyTransport;

constexpr std::string_view kModule = "zelto_multiplexer::metrics";

// `unit` is pasted after `metrics::MetricUnit::`, so pass the bare enumerator, such as `Bytes`.
// `constinit` makes the build fail if an entry would need run-time initialisation, so the entries
// are ready before any dynamic initialiser runs.
#define ZELTO_PHY_METRIC_INFO(ident, name, description, unit)                                           \
  constinit MetricInfo ident{metrics::kStatic, name, description, kModule, metrics::Level::Info, \
                             metrics::MetricUnit::unit}

ZELTO_PHY_METRIC_INFO(kBytesSentInfo, "zelto.multiplexer.phy.bytes_sent",
                      "Application payload bytes sent on physical connections (pre-framing, pre-encryption; excludes "
                      "keepalives and control messages)",
                      Bytes);
ZELTO_PHY_METRIC_INFO(kBytesReceivedInfo, "zelto.multiplexer.phy.bytes_received",
                      "Application payload bytes received on physical connections (pre-framing, pre-encryption; "
                      "excludes keepalives and control messages)",
                      Bytes);
ZELTO_PHY_METRIC_INFO(kLastSentInfo, "zelto.multiplexer.phy.last_sent_at",
                      "Unix-epoch seconds when payload was last sent on a physical connection; meaningful only per "
                      "transport_type label",
                      Seconds);
ZELTO_PHY_METRIC_INFO(kLastReceivedInfo, "zelto.multiplexer.phy.last_received_at",
                      "Unix-epoch seconds when payload was last received on a physical connection; meaningful only "
                      "per transport_type label",
                      Seconds);
ZELTO_PHY_METRIC_INFO(kRecvTimeoutInfo, "zelto.multiplexer.phy.recv.timeout_count",
                      "The total number of recv timeouts on a physical connection", Count);
ZELTO_PHY_METRIC_INFO(kRecvKeepaliveInfo, "zelto.multiplexer.phy.recv.keepalive_count",
                      "The total number of keepalive messages received on a physical connection", Count);
ZELTO_PHY_METRIC_INFO(kSentKeepaliveInfo, "zelto.multiplexer.phy.sent.keepalive_count",
                      "The total number of keepalive messages sent on a physical connection", Count);
ZELTO_PHY_METRIC_INFO(kHandshakeRttInfo, "zelto.multiplexer.phy.handshake_rtt",
                      "RTT of the physical-connection handshake (seconds)", Seconds);
ZELTO_PHY_METRIC_INFO(kInterArrivalInfo, "zelto.multiplexer.phy.inter_arrival",
                      "Time between consecutive received messages on a physical connection (seconds)", Seconds);
ZELTO_PHY_METRIC_INFO(kSessionTimeoutInfo, "zelto.multiplexer.phy.session_timeout",
                      "Computed session timeout applied to a physical connection (seconds)", Seconds);

#undef ZELTO_PHY_METRIC_INFO

// Each config is used twice, by its meta entry and by its histogram below, so a change to the
// buckets here reaches both.
constexpr HistogramConfig kHandshakeRttConfig{metrics::ExponentialBuckets{0.0005, 2.0, 22}, 1024};
constexpr HistogramConfig kInterArrivalConfig{metrics::ExponentialBuckets{0.0025, 2.0, 22}, 1024};
constexpr HistogramConfig kSessionTimeoutConfig{metrics::ExponentialBuckets{0.5, 2.0, 22}, 128};

// The names repeat those in the `MetricInfo` entries above; renaming a histogram means changing
// both places.
ZELTO_HISTOGRAM_META(kHandshakeRttMeta, kHandshakeRttConfig, "zelto.multiplexer.phy.handshake_rtt");
ZELTO_HISTOGRAM_META(kInterArrivalMeta, kInterArrivalConfig, "zelto.multiplexer.phy.inter_arrival");
ZELTO_HISTOGRAM_META(kSessionTimeoutMeta, kSessionTimeoutConfig, "zelto.multiplexer.phy.session_timeout");

// These are the bases without a `transport_type` label. The byte counters, the gauges and the
// histograms are recorded through handles derived with `with_labels`, while the timeout and
// keep-alive counters are incremented directly.
constinit MetricsCounter kBytesSent{kBytesSentInfo};
constinit MetricsCounter kBytesReceived{kBytesReceivedInfo};
constinit MetricsGauge kLastSent{kLastSentInfo};
constinit MetricsGauge kLastReceived{kLastReceivedInfo};
constinit MetricsCounter kRecvTimeouts{kRecvTimeoutInfo};
constinit MetricsCounter kRecvKeepalives{kRecvKeepaliveInfo};
constinit MetricsCounter kSentKeepalives{kSentKeepaliveInfo};
constinit MetricsHistogram kHandshakeRtt{kHandshakeRttInfo, kHandshakeRttConfig};
constinit MetricsHistogram kInterArrival{kInterArrivalInfo, kInterArrivalConfig};
constinit MetricsHistogram kSessionTimeout{kSessionTimeoutInfo, kSessionTimeoutConfig};

constexpr std::size_t kKinds = transports::kLegacyTransports.size();

// Turns a transport kind into its position in the per-kind tables. These are filled in the order
// of `kLegacyTransports`, so that order has to match the enumerator values, or a kind would record
// under another's label. The modulo keeps the index in range: a value equal to `kKinds` would wrap
// to 0.
std::size_t index_of(LegacyTransport t) { return static_cast<std::size_t>(t) % kKinds; }

// Shares the key `transport_type` with the payload metrics but takes its value from
// `legacy_transport_name`, where they use `legacy_transport_label`. Swapping the two would change
// the label values of the exported series.
Label display_label(LegacyTransport t) {
  return Label("transport_type", std::string(transports::legacy_transport_name(t)));
}

// Derives one labelled handle per transport kind from `base`, in the order `index_of` relies on.
template <class H>
std::vector<H> by_display_name(const H& base) {
  std::vector<H> out;
  out.reserve(kKinds);
  for (auto t : transports::kLegacyTransports) out.push_back(base.with_labels({display_label(t)}));
  return out;
}

}  // namespace

const PayloadHandles& PayloadHandles::of(LegacyTransport transport) {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. The table is const and never grows afterwards, so the returned references,
  // and the pointers connections keep to them, stay valid until static destruction.
  static const auto table = [] {
    std::vector<PayloadHandles> out;
    out.reserve(kKinds);
    for (auto t : transports::kLegacyTransports) {
      const Label label("transport_type", std::string(transports::legacy_transport_label(t)));
      out.push_back(PayloadHandles{kBytesSent.with_labels({label}), kBytesReceived.with_labels({label}),
                                   kLastSent.with_labels({label}), kLastReceived.with_labels({label})});
    }
    return out;
  }();
  return table[index_of(transport)];
}

PhysicalPayloadMetrics PhysicalPayloadMetrics::for_connection(service_registry::ServiceRegistry& registry,
                                                              LegacyTransport transport) {
  auto service = registry.get_or_register_with<transports::sli::AwdlSliService>(
      [] { return transports::sli::AwdlSliService(); });
  // The handles are a plain pointer because the static table owns them; the payload state is a
  // `shared_ptr`, so it outlives the local `service`.
  return PhysicalPayloadMetrics{&PayloadHandles::of(transport), service->state_for(transport)};
}

// Needs an object made by `for_connection`: a default-constructed one has null `handles` and
// `sli`, and both are dereferenced here. Wall-clock time is used because the gauge reports
// Unix-epoch seconds.
void PhysicalPayloadMetrics::record_sent(std::size_t bytes) const {
  sli->payloads_sent.record(bytes, time::wall_clock(), handles->bytes_sent, handles->last_sent_at);
}

void PhysicalPayloadMetrics::record_received(std::size_t bytes) const {
  sli->payloads_received.record(bytes, time::wall_clock(), handles->bytes_received, handles->last_received_at);
}

// Set-up calls this as soon as the handshakes are exchanged, before it compares versions or
// verifies the peer, so connections refused later are counted too.
void record_handshake_rtt(LegacyTransport transport, double seconds) {
  static const auto table = by_display_name(kHandshakeRtt);
  table[index_of(transport)].record(seconds);
}

// Recorded only after the connection has been attached, so this histogram can hold fewer samples
// than the handshake one.
void record_session_timeout(LegacyTransport transport, double seconds) {
  static const auto table = by_display_name(kSessionTimeout);
  table[index_of(transport)].record(seconds);
}

// Hands out the table's own entry, so a caller can keep the reference and record repeatedly
// without another lookup.
const MetricsHistogram& phy_inter_arrival_histogram(LegacyTransport transport) {
  static const auto table = by_display_name(kInterArrival);
  return table[index_of(transport)];
}

void count_receive_timeout() { kRecvTimeouts.increment(1); }
void count_keepalive_received() { kRecvKeepalives.increment(1); }
void count_keepalive_sent() { kSentKeepalives.increment(1); }

}  // namespace zelto::multiplexer::physical
