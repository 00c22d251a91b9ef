// The UDP transport's process-wide metrics ("zelto.transport.udp.*"): one counter per event the
// transport counts, the gauge of published interface handlers and the two processing-time
// histograms. The instance's service-level state counts the same events (sli.h); both are moved
// together through UdpTransportSliState::count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/handles.h"

namespace zelto::transport_udp {

class UdpTransportSliState;

// The events counted twice, in the instance's state and in the metric of the same name.
enum class UdpCounter : std::uint8_t {
  DatagramsEnqueued,
  DatagramsDelivered,
  SocketSendErrors,
  SocketReceiveErrors,
  RecvDroppedNoSender,
  RecvDroppedNoSink,
  SinkDeliveryFailures,
  OverlayOutgoingFailures,
  OverlayIncomingRejections,
  InterfaceDiscoveryFailures,
  CandidateNotificationsSucceeded,
  CandidateNotificationsFiltered,
  CandidateNotificationFailures,
  ByodNotificationRetries,
  // An interface's send queue was full: the link is lossy, so the packet is dropped rather than
  // holding the router back.
  OutboundDroppedQueueFull,
};
inline constexpr std::size_t kUdpCounterCount = 15;

// "datagrams_enqueued", ...: the state's field and the metric's name after its prefix.
std::string_view udp_counter_name(UdpCounter c) noexcept;

namespace udp_metrics {

inline constexpr std::string_view kModule = "zelto_transport_udp::metrics";

// Exponential bounds from 0.5 ms, doubling, 22 of them (to about 17 minutes).
inline constexpr zelto::metrics::HistogramConfig kProcessingDurationConfig{
    zelto::metrics::ExponentialBuckets{0.0005, 2.0, 22}, 2048};

#define ZELTO_UDP_METRIC_INFO(ident, name, description, unit)                            \
  inline constinit zelto::metrics::MetricInfo ident{zelto::metrics::kStatic, name, description, kModule, \
                                                    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::unit}

ZELTO_UDP_METRIC_INFO(DATAGRAMS_ENQUEUED_INFO, "zelto.transport.udp.datagrams_enqueued",
                      "UDP datagrams successfully enqueued for outbound transport processing", Count);
ZELTO_UDP_METRIC_INFO(DATAGRAMS_DELIVERED_INFO, "zelto.transport.udp.datagrams_delivered",
                      "UDP datagrams successfully delivered to the inbound IP-router sink", Count);
ZELTO_UDP_METRIC_INFO(SOCKET_SEND_ERRORS_INFO, "zelto.transport.udp.socket_send_errors",
                      "UDP socket send operations that failed with a non-WouldBlock error", Count);
ZELTO_UDP_METRIC_INFO(SOCKET_RECEIVE_ERRORS_INFO, "zelto.transport.udp.socket_receive_errors",
                      "UDP socket receive operations that failed", Count);
ZELTO_UDP_METRIC_INFO(RECV_DROPPED_NO_SENDER_INFO, "zelto.transport.udp.recv_dropped_no_sender",
                      "UDP datagrams dropped because no registered interface sender accepted them", Count);
ZELTO_UDP_METRIC_INFO(RECV_DROPPED_NO_SINK_INFO, "zelto.transport.udp.recv_dropped_no_sink",
                      "UDP datagrams dropped because the IP router has not installed an inbound sink", Count);
ZELTO_UDP_METRIC_INFO(SINK_DELIVERY_FAILURES_INFO, "zelto.transport.udp.sink_delivery_failures",
                      "UDP datagrams rejected because the inbound IP-router sink is closed", Count);
ZELTO_UDP_METRIC_INFO(OVERLAY_OUTGOING_FAILURES_INFO, "zelto.transport.udp.overlay_outgoing_failures",
                      "Outbound UDP datagrams rejected by overlay address translation", Count);
ZELTO_UDP_METRIC_INFO(OVERLAY_INCOMING_REJECTIONS_INFO, "zelto.transport.udp.overlay_incoming_rejections",
                      "Inbound UDP datagrams rejected by overlay packet validation", Count);
ZELTO_UDP_METRIC_INFO(INTERFACE_DISCOVERY_FAILURES_INFO, "zelto.transport.udp.interface_discovery_failures",
                      "Attempts to enumerate UDP network interfaces that failed", Count);
ZELTO_UDP_METRIC_INFO(CANDIDATE_NOTIFICATIONS_SUCCEEDED_INFO, "zelto.transport.udp.candidate_notifications_succeeded",
                      "UDP candidate notifications successfully delivered to an interface task", Count);
ZELTO_UDP_METRIC_INFO(CANDIDATE_NOTIFICATIONS_FILTERED_INFO, "zelto.transport.udp.candidate_notifications_filtered",
                      "UDP candidate notifications skipped for a non-preferred interface", Count);
ZELTO_UDP_METRIC_INFO(CANDIDATE_NOTIFICATION_FAILURES_INFO, "zelto.transport.udp.candidate_notification_failures",
                      "UDP candidate notifications rejected before reaching an interface task", Count);
ZELTO_UDP_METRIC_INFO(BYOD_NOTIFICATION_RETRIES_INFO, "zelto.transport.udp.byod_notification_retries",
                      "Bring-your-own-discovery UDP candidate notification attempts that require a retry", Count);
ZELTO_UDP_METRIC_INFO(OUTBOUND_DROPPED_QUEUE_FULL_INFO, "zelto.transport.udp.outbound_dropped_queue_full",
                      "Outbound UDP datagrams dropped because the interface's send queue was full", Count);
ZELTO_UDP_METRIC_INFO(PUBLISHED_INTERFACE_HANDLERS_INFO, "zelto.transport.udp.published_interface_handlers",
                      "Interface handlers published by the current UDP interface-monitor generation", Count);
ZELTO_UDP_METRIC_INFO(INBOUND_PROCESSING_DURATION_SECS_INFO, "zelto.transport.udp.inbound_processing_duration_secs",
                      "Time from receiving a UDP datagram until delivery to the IP-router sink", Seconds);
ZELTO_UDP_METRIC_INFO(OUTBOUND_PROCESSING_DURATION_SECS_INFO,
                      "zelto.transport.udp.outbound_processing_duration_secs",
                      "Time from enqueueing a UDP datagram until the socket send completes", Seconds);

#undef ZELTO_UDP_METRIC_INFO

inline constinit zelto::metrics::MetricsGauge PUBLISHED_INTERFACE_HANDLERS{PUBLISHED_INTERFACE_HANDLERS_INFO};
inline constinit zelto::metrics::MetricsHistogram INBOUND_PROCESSING_DURATION_SECS{
    INBOUND_PROCESSING_DURATION_SECS_INFO, kProcessingDurationConfig};
inline constinit zelto::metrics::MetricsHistogram OUTBOUND_PROCESSING_DURATION_SECS{
    OUTBOUND_PROCESSING_DURATION_SECS_INFO, kProcessingDurationConfig};

// The counter of an event.
const zelto::metrics::MetricsCounter& counter(UdpCounter c) noexcept;

// Keeps the load-time declarations of the two histograms linked in.
std::size_t registered_histogram_count() noexcept;

}  // namespace udp_metrics

struct UdpTransportMetrics {
  // Every counter (in the order of UdpCounter) and the gauge appear with the value 0, before
  // anything happened. The histograms are left alone.
  static void initialize_registry();
  static void record_candidate_notification_failure(UdpTransportSliState& sli_state);
  static void record_candidate_notification_filtered(UdpTransportSliState& sli_state);
};

// Moves the process-wide gauge by new - old: with several instances it shows the sum of what
// their current interface monitors published.
void adjust_process_wide_published_interface_handlers(std::uint64_t old_value, std::uint64_t new_value);

}  // namespace zelto::transport_udp
