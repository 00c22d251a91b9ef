/*
 * Holds the counting and latency logic behind one instance's service-level state. Each event or
 * duration is written twice, to the instance's relaxed atomics and to the process-wide metric.
 * Durations land in fixed buckets beside a running maximum, and quantiles are estimated from those
 * two only when a snapshot is taken. The published handler count is the exception to the atomics:
 * it is a plain integer read under a mutex.
 */
#include "transport_udp/sli/sli.h"

#include <algorithm>
#include <limits>

namespace zelto::transport_udp {

namespace {
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// Whole seconds and remainder are converted apart, which keeps precision for counts too large for
// a double to hold exactly: 1,500,000,000 gives 1 + 0.5.
double nanos_to_secs(std::uint64_t nanos) noexcept {
  return static_cast<double>(nanos / kNanosPerSec) + static_cast<double>(nanos % kNanosPerSec) / 1e9;
}

// Negative durations become 0; cast directly they would turn into huge values and stick as the
// maximum.
std::uint64_t saturating_nanos(std::chrono::nanoseconds d) noexcept {
  const auto n = d.count();
  return n <= 0 ? 0 : static_cast<std::uint64_t>(n);
}
}  // namespace

// Walks the buckets until the running total reaches the rank. With one sample in bucket 0, two in
// bucket 2 and a maximum of 40,000 ns, percent 50 gives product 150 and rank 2; bucket 2 reaches
// it, and its bound of 50,000 is cut to 40,000 ns.
std::optional<double> quantile_secs(const std::array<std::uint64_t, kLatencyBuckets>& buckets,
                                    std::uint64_t max_nanos, std::uint64_t percent) {
  std::uint64_t total = 0;
  for (auto b : buckets) total += b;
  if (total == 0) return std::nullopt;
  // ceil(total * percent / 100) with the product saturating.
  std::uint64_t product = 0;
  // Tests by division, since the product itself would already have wrapped; the zero check guards
  // that division.
  if (percent != 0 && total > std::numeric_limits<std::uint64_t>::max() / percent) {
    product = std::numeric_limits<std::uint64_t>::max();
  } else {
    product = total * percent;
  }
  std::uint64_t rank = product / 100 + (product % 100 != 0 ? 1 : 0);
  // Percent 0 would give rank 0, which bucket 0 satisfies even when empty; rank 1 selects the
  // first sample's bucket.
  rank = std::max<std::uint64_t>(rank, 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
    running += buckets[i];
    if (running >= rank) {
      if (i < kLatencyBoundsNanos.size()) return nanos_to_secs(std::min(kLatencyBoundsNanos[i], max_nanos));
      // The last bucket has no upper bound, so the maximum stands in for it.
      return nanos_to_secs(max_nanos);
    }
  }
  // Only a rank above the total lands here, which the saturated product can give.
  return nanos_to_secs(max_nanos);
}

// Bounds are inclusive and must ascend, as the first match wins: 10,000 ns falls in bucket 0,
// 10,001 in bucket 1.
std::size_t LatencyState::bucket_of(std::uint64_t nanos) noexcept {
  for (std::size_t i = 0; i < kLatencyBoundsNanos.size(); ++i) {
    if (nanos <= kLatencyBoundsNanos[i]) return i;
  }
  return kLatencyBuckets - 1;
}

void LatencyState::record(std::chrono::nanoseconds duration) noexcept {
  const std::uint64_t nanos = saturating_nanos(duration);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
  // has stored one at least as large.
  while (nanos > seen && !max_.compare_exchange_weak(seen, nanos, std::memory_order_relaxed)) {
  }
  buckets_[bucket_of(nanos)].fetch_add(1, std::memory_order_relaxed);
}

std::array<std::uint64_t, kLatencyBuckets> LatencyState::buckets() const noexcept {
  std::array<std::uint64_t, kLatencyBuckets> out{};
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

LatencySnapshot LatencyState::snapshot() const noexcept {
  const auto max = max_nanos();
  // Count and both quantiles come from this one copy, so they agree with each other while other
  // threads keep recording.
  const auto b = buckets();
  LatencySnapshot s;
  for (auto v : b) s.count += v;
  s.p50_secs = quantile_secs(b, max, 50);
  s.p99_secs = quantile_secs(b, max, 99);
  // Without samples the maximum stays empty, which tells "nothing recorded" from a recorded
  // duration of 0.
  if (s.count != 0) s.max_secs = nanos_to_secs(max);
  return s;
}

void UdpTransportSliState::count(UdpCounter c) noexcept {
  counters_[static_cast<std::size_t>(c)].fetch_add(1, std::memory_order_relaxed);
  udp_metrics::counter(c).increment(1);
}

std::uint64_t UdpTransportSliState::value(UdpCounter c) const noexcept {
  return counters_[static_cast<std::size_t>(c)].load(std::memory_order_relaxed);
}

void UdpTransportSliState::record_outbound(std::chrono::nanoseconds duration) noexcept {
  outbound_.record(duration);
  // The histogram takes seconds, the unit of its bucket bounds: 2 ms is recorded as 0.002.
  udp_metrics::OUTBOUND_PROCESSING_DURATION_SECS.record(std::chrono::duration<double>(duration).count());
}

void UdpTransportSliState::record_inbound(std::chrono::nanoseconds duration) noexcept {
  inbound_.record(duration);
  udp_metrics::INBOUND_PROCESSING_DURATION_SECS.record(std::chrono::duration<double>(duration).count());
}

UdpTransportSliSnapshot UdpTransportSliState::snapshot() const {
  UdpTransportSliSnapshot s;
  s.datagrams_enqueued = value(UdpCounter::DatagramsEnqueued);
  s.datagrams_delivered = value(UdpCounter::DatagramsDelivered);
  s.outbound_processing_duration_secs = outbound_.snapshot();
  s.inbound_processing_duration_secs = inbound_.snapshot();
  s.socket_send_errors = value(UdpCounter::SocketSendErrors);
  s.socket_receive_errors = value(UdpCounter::SocketReceiveErrors);
  s.recv_dropped_no_sender = value(UdpCounter::RecvDroppedNoSender);
  s.recv_dropped_no_sink = value(UdpCounter::RecvDroppedNoSink);
  s.sink_delivery_failures = value(UdpCounter::SinkDeliveryFailures);
  s.overlay_outgoing_failures = value(UdpCounter::OverlayOutgoingFailures);
  s.overlay_incoming_rejections = value(UdpCounter::OverlayIncomingRejections);
  {
    // The lock covers just this copy, so a snapshot barely delays whoever updates the record.
    std::lock_guard lock(published_mutex_);
    s.published_interface_handlers = published_.published_interface_handlers;
  }
  s.interface_discovery_failures = value(UdpCounter::InterfaceDiscoveryFailures);
  s.candidate_notifications_succeeded = value(UdpCounter::CandidateNotificationsSucceeded);
  s.candidate_notifications_filtered = value(UdpCounter::CandidateNotificationsFiltered);
  s.candidate_notification_failures = value(UdpCounter::CandidateNotificationFailures);
  s.byod_notification_retries = value(UdpCounter::ByodNotificationRetries);
  s.outbound_dropped_queue_full = value(UdpCounter::OutboundDroppedQueueFull);
  return s;
}

runtime::Task<shutdown::Residue> UdpTransportSliState::shutdown() const {
  // The counters hold nothing to stop; the two records are the fields that have a shutdown.
  (void)co_await outbound_.shutdown();
  (void)co_await inbound_.shutdown();
  co_return shutdown::Residue();
}

std::shared_ptr<UdpTransportSliState> instance_sli_state(service_registry::ServiceRegistry& registry) {
  // The factory's default member initializer creates the state. Callers get their own shared_ptr,
  // so the state lives as long as one of them holds it.
  return registry.get_or_register_with<UdpTransportSliService>([] { return UdpTransportSliService{}; })->state;
}

}  // namespace zelto::transport_udp
