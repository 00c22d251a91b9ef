#include "transport_websocket/client/metrics.h"

#include <array>
#include <string>
#include <vector>

#include "metrics/histogram.h"

namespace zelto::transport_websocket::client::ws_metrics {

using zelto::metrics::Label;

ZELTO_HISTOGRAM_META(kLatencyMeta, kLatencyConfig, "zelto.transport.websocket.connection_establishment_latency_secs");

std::size_t registered_histogram_count() noexcept { return 1; }

namespace {

constexpr std::array<std::string_view, 3> kOutcomes = {"established", "failed", "timed_out"};
constexpr std::size_t kReasons = 8;

// The labelled children, built once: an attempt must not build a key each time.
const std::vector<MetricsCounter>& attempt_children() {
  static const auto table = [] {
    std::vector<MetricsCounter> out;
    for (auto o : kOutcomes) out.push_back(CONNECTION_ATTEMPTS.with_labels({Label("outcome", std::string(o))}));
    return out;
  }();
  return table;
}

const std::vector<MetricsCounter>& failure_children() {
  static const auto table = [] {
    std::vector<MetricsCounter> out;
    for (std::size_t r = 0; r < kReasons; ++r) {
      out.push_back(CONNECTION_FAILURES.with_labels(
          {Label("reason", std::string(failure_reason_label(static_cast<ConnectionFailureReason>(r))))}));
    }
    return out;
  }();
  return table;
}

}  // namespace

std::string_view outcome_label(const ConnectionOutcome& outcome) noexcept { return kOutcomes[outcome.index()]; }

void record_connection_attempt(const ConnectionOutcome& outcome) {
  if (const auto* e = std::get_if<Established>(&outcome)) {
    LATENCY.record(std::chrono::duration<double>(e->latency).count());
  }
  attempt_children()[outcome.index()].increment(1);
}

void record_connection_failure(ConnectionFailureReason reason) {
  failure_children()[static_cast<std::size_t>(reason)].increment(1);
}

}  // namespace zelto::transport_websocket::client::ws_metrics
