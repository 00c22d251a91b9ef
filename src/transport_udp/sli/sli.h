// The UDP transport's service-level state: plain counters and two latency records, one per
// instance (held in its service registry), read by the transports diagnostics as a snapshot.
// Every event counted here is counted in the process-wide metric of the same name as well
// (metrics.h); `count` does both.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/shutdown.h"
#include "transport_udp/sli/metrics.h"

namespace zelto::transport_udp {

inline constexpr std::size_t kLatencyBuckets = 15;
// The upper bounds of buckets 0 to 13 in nanoseconds, 10 us to 1 s; bucket 14 takes the rest.
inline constexpr std::array<std::uint64_t, kLatencyBuckets - 1> kLatencyBoundsNanos = {
    10'000,     25'000,     50'000,      100'000,     250'000,    500'000,     1'000'000,
    2'500'000,  5'000'000,  10'000'000,  25'000'000,  50'000'000, 100'000'000, 1'000'000'000};

struct LatencySnapshot {
  std::uint64_t count = 0;
  std::optional<double> p50_secs;
  std::optional<double> p99_secs;
  std::optional<double> max_secs;
  friend bool operator==(const LatencySnapshot&, const LatencySnapshot&) = default;
};

// The upper bound of the bucket that holds the sample of rank ceil(N * percent / 100), never
// above `max_nanos`; nothing for no samples.
std::optional<double> quantile_secs(const std::array<std::uint64_t, kLatencyBuckets>& buckets,
                                    std::uint64_t max_nanos, std::uint64_t percent);

// A cumulative histogram of durations since the state was made, updated without locks.
class LatencyState {
 public:
  void record(std::chrono::nanoseconds duration) noexcept;
  LatencySnapshot snapshot() const noexcept;

  std::uint64_t max_nanos() const noexcept { return max_.load(std::memory_order_relaxed); }
  std::array<std::uint64_t, kLatencyBuckets> buckets() const noexcept;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

  // The bucket a duration of `nanos` falls in.
  static std::size_t bucket_of(std::uint64_t nanos) noexcept;

 private:
  std::atomic<std::uint64_t> max_{0};
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets> buckets_{};
};

// Which interface-monitor instance may publish, and how many handlers it published.
struct PublishedInterfaceHandlersState {
  std::uint64_t generation = 0;
  std::uint64_t published_interface_handlers = 0;
};

struct UdpTransportSliSnapshot {
  std::uint64_t datagrams_enqueued = 0;
  std::uint64_t datagrams_delivered = 0;
  LatencySnapshot outbound_processing_duration_secs;
  LatencySnapshot inbound_processing_duration_secs;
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
  std::uint64_t outbound_dropped_queue_full = 0;
  friend bool operator==(const UdpTransportSliSnapshot&, const UdpTransportSliSnapshot&) = default;
};

class UdpTransportSliState final : public shutdown::Shutdown {
 public:
  // One event: the state's counter and the metric of the same name, by one each. Counters wrap
  // at 2^64 and are never reset.
  void count(UdpCounter c) noexcept;
  std::uint64_t value(UdpCounter c) const noexcept;

  // A completed send, from its enqueueing: the outbound record and its histogram.
  void record_outbound(std::chrono::nanoseconds duration) noexcept;
  // A delivery into the router, from the datagram's receipt: the inbound record and histogram.
  void record_inbound(std::chrono::nanoseconds duration) noexcept;

  const LatencyState& outbound_latency() const noexcept { return outbound_; }
  const LatencyState& inbound_latency() const noexcept { return inbound_; }

  // The interface monitor's record; hold the lock only for a few assignments.
  std::mutex& published_mutex() const noexcept { return published_mutex_; }
  PublishedInterfaceHandlersState& published_locked() noexcept { return published_; }

  // The values are read one by one, not at one instant.
  UdpTransportSliSnapshot snapshot() const;

  // Holds nothing to stop: the counters keep their values.
  runtime::Task<shutdown::Residue> shutdown() const override;

 private:
  LatencyState outbound_;
  LatencyState inbound_;
  std::array<std::atomic<std::uint64_t>, kUdpCounterCount> counters_{};
  mutable std::mutex published_mutex_;
  PublishedInterfaceHandlersState published_;
};

// The instance's state as its service registry holds it: one per instance, made empty on first
// use and shared by the transport, its interfaces and the diagnostics.
struct UdpTransportSliService {
  static constexpr std::string_view kServiceName = "zelto_transport_udp::sli::UdpTransportSliState";
  std::shared_ptr<UdpTransportSliState> state = std::make_shared<UdpTransportSliState>();
  runtime::Task<shutdown::Residue> shutdown() const { return state->shutdown(); }
};

// The instance's state, registered empty by the first caller.
std::shared_ptr<UdpTransportSliState> instance_sli_state(service_registry::ServiceRegistry& registry);

}  // namespace zelto::transport_udp
