#include "transports/sli/sli.h"

#include "metrics/histogram.h"

namespace zelto::transports::sli {

namespace {

using metrics::MetricInfo;

constinit MetricInfo kAwdlInterfaceUpInfo{metrics::kStatic,
                                          "zelto.transport.awdl.interface_up",
                                          "1 when the awdl0 network interface reports both IFF_UP and "
                                          "IFF_RUNNING, 0 otherwise",
                                          // Declared here beside the state that sets it, but it is
                                          // the AWDL transport's metric and carries its module.
                                          "zelto_transport_awdl::metrics",
                                          metrics::Level::Info,
                                          metrics::MetricUnit::Count};
constinit metrics::MetricsGauge kAwdlInterfaceUp{kAwdlInterfaceUpInfo};

// The durations of Wi-Fi Aware connections: 0.5 s up to 1,048,576 s.
constexpr metrics::HistogramConfig kWifiAwareDurationConfig{metrics::ExponentialBuckets{0.5, 2.0, 22}, 128};
ZELTO_HISTOGRAM_META(kWifiAwareDurationMeta, kWifiAwareDurationConfig,
                     "zelto.transport.wifi_aware.connection_duration_secs");

}  // namespace

PayloadPublication PayloadPublication::try_acquire(std::atomic<std::uint8_t>& flag) noexcept {
  std::uint8_t expected = 0;
  if (flag.compare_exchange_strong(expected, 1)) return PayloadPublication(flag, Holding);
  return PayloadPublication(flag, FoundTaken);
}

bool PayloadPublication::try_reacquire() noexcept {
  std::uint8_t expected = 0;
  held_ = flag_->compare_exchange_strong(expected, 1) ? Holding : NotHeld;
  return held_ == Holding;
}

void PayloadPublication::release() noexcept {
  if (held_ == Holding) flag_->store(0);
  held_ = NotHeld;
}

void PayloadSliState::record(std::uint64_t bytes, std::uint64_t timestamp_ms, const metrics::MetricsCounter& counter,
                             const metrics::MetricsGauge& gauge) {
  if (bytes == 0) return;
  total_.fetch_add(bytes);
  counter.increment(bytes);
  std::uint64_t previous = latest_.load();
  while (previous < timestamp_ms && !latest_.compare_exchange_weak(previous, timestamp_ms)) {
  }
  if (timestamp_ms <= previous) return;
  auto claim = PayloadPublication::try_acquire(publishing_);
  if (claim.held() != PayloadPublication::Holding) return;
  // A recorder that raised the latest time while we published found the flag taken and left
  // the gauge to us: publish again until what we showed is the latest time. Each round shows a
  // strictly later time, so the rounds are bounded by the recorders that overlap this one.
  for (;;) {
    const std::uint64_t shown = latest_.load();
    gauge.set(static_cast<double>(shown) / 1000.0);
    claim.release();
    if (latest_.load() == shown || !claim.try_reacquire()) return;
  }
}

std::shared_ptr<AwdlSliState> AwdlSliState::for_kind(LegacyTransport kind) {
  static const auto states = [] {
    std::array<std::shared_ptr<AwdlSliState>, kLegacyTransports.size()> out;
    for (auto& s : out) s = std::make_shared<AwdlSliState>();
    return out;
  }();
  return states[static_cast<std::size_t>(kind) % states.size()];
}

void AwdlSliState::set_interface_online(bool online) {
  std::lock_guard lock(status_mutex_);
  status_ = online ? AwdlInterfaceStatus::Online : AwdlInterfaceStatus::Offline;
  kAwdlInterfaceUp.set(online ? 1.0 : 0.0);
}

AwdlInterfaceStatus AwdlSliState::interface_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

AwdlSliService::AwdlSliService() {
  for (auto kind : kLegacyTransports) states_[static_cast<std::size_t>(kind)] = AwdlSliState::for_kind(kind);
}

std::shared_ptr<AwdlSliState> AwdlSliService::state_for(LegacyTransport kind) const {
  return states_[static_cast<std::size_t>(kind) % states_.size()];
}

}  // namespace zelto::transports::sli
