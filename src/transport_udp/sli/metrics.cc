/*
 * Keeps the process-wide counters in one table indexed by UdpCounter, so an event's enumerator
 * value is all that is needed to find its metric. Start-up code can touch each entry once through
 * initialize_registry, after which events arrive through counter(). The two candidate-notification
 * helpers go through UdpTransportSliState::count instead of the table, which moves the instance's
 * own counter too. The gauge of published handlers is moved by differences, since several
 * instances share it.
 */
#include "transport_udp/sli/metrics.h"

#include "metrics/histogram.h"
#include "transport_udp/sli/sli.h"

namespace zelto::transport_udp {

namespace udp_metrics {

// Name and bucket configuration repeat those of the histogram object in the header; change both
// places together, or the declaration and the recorded metric drift apart.
ZELTO_HISTOGRAM_META(kInboundProcessingMeta, kProcessingDurationConfig,
                     "zelto.transport.udp.inbound_processing_duration_secs");
ZELTO_HISTOGRAM_META(kOutboundProcessingMeta, kProcessingDurationConfig,
                     "zelto.transport.udp.outbound_processing_duration_secs");

std::size_t registered_histogram_count() noexcept { return 2; }

namespace {
// Entries stand in the order of UdpCounter because counter() indexes by the enumerator's value.
// Two swapped entries would still compile and count events under the wrong name.
inline constinit zelto::metrics::MetricsCounter kCounters[kUdpCounterCount] = {
    zelto::metrics::MetricsCounter{DATAGRAMS_ENQUEUED_INFO},
    zelto::metrics::MetricsCounter{DATAGRAMS_DELIVERED_INFO},
    zelto::metrics::MetricsCounter{SOCKET_SEND_ERRORS_INFO},
    zelto::metrics::MetricsCounter{SOCKET_RECEIVE_ERRORS_INFO},
    zelto::metrics::MetricsCounter{RECV_DROPPED_NO_SENDER_INFO},
    zelto::metrics::MetricsCounter{RECV_DROPPED_NO_SINK_INFO},
    zelto::metrics::MetricsCounter{SINK_DELIVERY_FAILURES_INFO},
    zelto::metrics::MetricsCounter{OVERLAY_OUTGOING_FAILURES_INFO},
    zelto::metrics::MetricsCounter{OVERLAY_INCOMING_REJECTIONS_INFO},
    zelto::metrics::MetricsCounter{INTERFACE_DISCOVERY_FAILURES_INFO},
    zelto::metrics::MetricsCounter{CANDIDATE_NOTIFICATIONS_SUCCEEDED_INFO},
    zelto::metrics::MetricsCounter{CANDIDATE_NOTIFICATIONS_FILTERED_INFO},
    zelto::metrics::MetricsCounter{CANDIDATE_NOTIFICATION_FAILURES_INFO},
    zelto::metrics::MetricsCounter{BYOD_NOTIFICATION_RETRIES_INFO},
    zelto::metrics::MetricsCounter{OUTBOUND_DROPPED_QUEUE_FULL_INFO},
};
}  // namespace

// The index is not range-checked, so c has to be a declared enumerator: the last,
// OutboundDroppedQueueFull, is 14 in a table of 15.
const zelto::metrics::MetricsCounter& counter(UdpCounter c) noexcept { return kCounters[static_cast<std::size_t>(c)]; }

}  // namespace udp_metrics

std::string_view udp_counter_name(UdpCounter c) noexcept {
  switch (c) {
    case UdpCounter::DatagramsEnqueued: return "datagrams_enqueued";
    case UdpCounter::DatagramsDelivered: return "datagrams_delivered";
    case UdpCounter::SocketSendErrors: return "socket_send_errors";
    case UdpCounter::SocketReceiveErrors: return "socket_receive_errors";
    case UdpCounter::RecvDroppedNoSender: return "recv_dropped_no_sender";
    case UdpCounter::RecvDroppedNoSink: return "recv_dropped_no_sink";
    case UdpCounter::SinkDeliveryFailures: return "sink_delivery_failures";
    case UdpCounter::OverlayOutgoingFailures: return "overlay_outgoing_failures";
    case UdpCounter::OverlayIncomingRejections: return "overlay_incoming_rejections";
    case UdpCounter::InterfaceDiscoveryFailures: return "interface_discovery_failures";
    case UdpCounter::CandidateNotificationsSucceeded: return "candidate_notifications_succeeded";
    case UdpCounter::CandidateNotificationsFiltered: return "candidate_notifications_filtered";
    case UdpCounter::CandidateNotificationFailures: return "candidate_notification_failures";
    case UdpCounter::ByodNotificationRetries: return "byod_notification_retries";
    case UdpCounter::OutboundDroppedQueueFull: return "outbound_dropped_queue_full";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

void UdpTransportMetrics::initialize_registry() {
  // Adding 0 leaves existing totals alone, so a late or repeated call loses no counts.
  for (std::size_t i = 0; i < kUdpCounterCount; ++i) udp_metrics::counter(static_cast<UdpCounter>(i)).increment(0);
  udp_metrics::PUBLISHED_INTERFACE_HANDLERS.increment(0.0);
}

void UdpTransportMetrics::record_candidate_notification_failure(UdpTransportSliState& sli_state) {
  sli_state.count(UdpCounter::CandidateNotificationFailures);
}

void UdpTransportMetrics::record_candidate_notification_filtered(UdpTransportSliState& sli_state) {
  sli_state.count(UdpCounter::CandidateNotificationsFiltered);
}

// Subtracts the smaller value from the larger, as an unsigned difference would wrap: 5 to 2
// decrements by 3, and equal values leave the gauge alone. old_value must be what the caller last
// contributed, or the sum drifts.
void adjust_process_wide_published_interface_handlers(std::uint64_t old_value, std::uint64_t new_value) {
  if (new_value > old_value) {
    udp_metrics::PUBLISHED_INTERFACE_HANDLERS.increment(static_cast<double>(new_value - old_value));
  } else if (new_value < old_value) {
    udp_metrics::PUBLISHED_INTERFACE_HANDLERS.decrement(static_cast<double>(old_value - new_value));
  }
}

}  // namespace zelto::transport_udp
