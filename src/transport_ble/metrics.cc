#include "transport_ble/metrics.h"

#include <array>
#include <chrono>
#include <string>

#include "metrics/histogram.h"

namespace zelto::transport_ble::ble_metrics {

ZELTO_HISTOGRAM_META(kNegotiatedMtuMeta, MTU_HISTOGRAM_CONFIG, "zelto.transport.ble.negotiated_mtu_bytes");
ZELTO_HISTOGRAM_META(kEstablishmentLatencyMeta, LATENCY_HISTOGRAM_CONFIG,
                     "zelto.transport.ble.connection_establishment_latency_secs");

namespace {

using zelto::metrics::Label;

// One labelled handle per value, built once per process on first use.
template <class E>
const MetricsCounter& labelled(const MetricsCounter& declared, std::string_view label_name, E value) {
  static const std::array<MetricsCounter, 3> table = [&] {
    auto make = [&](std::uint8_t v) {
      return declared.with_labels({Label(std::string(label_name), std::string(label(static_cast<E>(v))))});
    };
    return std::array<MetricsCounter, 3>{make(0), make(1), make(2)};
  }();
  return table[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view label(DisconnectKind kind) noexcept {
  switch (kind) {
    case DisconnectKind::Short:
      return "short";
    case DisconnectKind::Normal:
      return "normal";
    case DisconnectKind::GattErrorPreEstablish:
      return "gatt_error_pre_establish";
  }
  return "normal";
}

std::string_view label(AttemptOutcome outcome) noexcept {
  switch (outcome) {
    case AttemptOutcome::Established:
      return "established";
    case AttemptOutcome::Failed:
      return "failed";
    case AttemptOutcome::TimedOut:
      return "timed_out";
  }
  return "failed";
}

void record_disconnect(DisconnectKind kind) { labelled(DISCONNECTS_COUNTER, "kind", kind).increment(1); }

void record_connection_attempt(AttemptOutcome outcome, time::Duration elapsed) {
  labelled(CONNECTION_ATTEMPTS_COUNTER, "outcome", outcome).increment(1);
  if (outcome == AttemptOutcome::Established) {
    ESTABLISHMENT_LATENCY_HIST.record(std::chrono::duration<double>(elapsed).count());
  }
}

void record_negotiated_mtu(std::uint32_t mtu) { NEGOTIATED_MTU_HIST.record(static_cast<double>(mtu)); }

}  // namespace zelto::transport_ble::ble_metrics
