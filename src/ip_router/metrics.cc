/*
 * Picks the labelled child counter for a parse error or an ICMPv6 type. Each public function
 * builds its children from the parent counter on first use, in a function-local static whose
 * initialization is thread-safe, and later calls only index the array.
 */
#include "ip_router/metrics.h"

#include <array>
#include <string>

#include "metrics/histogram.h"

namespace zelto::ip_router::router_metrics {

// Uses the same metric name and bucket configuration as ROUTE_LOSS_DURATION_SECS in the header;
// change them together.
ZELTO_HISTOGRAM_META(kRouteLossMeta, kRouteLossConfig, "zelto.network.router.route_loss.duration_secs");

namespace {

// The strings must equal those returned by Icmpv6Type::label(), as icmp_index compares text.
// "other" must stay last, because it is the fallback index.
constexpr std::array<std::string_view, 7> kIcmpLabels = {"dest_unreachable", "packet_too_big", "time_exceeded",
                                                        "parameter_problem", "echo_request", "echo_reply", "other"};

std::size_t icmp_index(const Icmpv6Type& t) {
  auto label = t.label();
  for (std::size_t i = 0; i < kIcmpLabels.size(); ++i) {
    if (kIcmpLabels[i] == label) return i;
  }
  return kIcmpLabels.size() - 1;
}

std::array<MetricsCounter, 7> icmp_children(const MetricsCounter& parent) {
  auto child = [&](std::size_t i) {
    return parent.with_labels({zelto::metrics::Label("icmpv6_type", std::string(kIcmpLabels[i]))});
  };
  // Child i carries label i, so a new label needs another entry here and a larger array size.
  return {child(0), child(1), child(2), child(3), child(4), child(5), child(6)};
}

}  // namespace

const MetricsCounter& parse_errors(UpperError e) {
  static const std::array<MetricsCounter, 4> children = [] {
    auto child = [](std::string_view l) {
      return PARSE_ERRORS.with_labels({zelto::metrics::Label("error_type", std::string(l))});
    };
    return std::array<MetricsCounter, 4>{child("udp_checksum"), child("udp_decode"), child("icmp_checksum"),
                                         child("icmp_decode")};
  }();
  switch (e) {
    case UpperError::UdpZeroChecksum:
    // Zero and wrong UDP checksums share one label; only the log tells them apart.
    case UpperError::UdpBadChecksum: return children[0];
    case UpperError::UdpMalformed: return children[1];
    case UpperError::IcmpBadChecksum: return children[2];
    case UpperError::IcmpMalformed: return children[3];
  }
  return children[1];
}

const MetricsCounter& icmpv6_inbound(const Icmpv6Type& t) {
  static const auto children = icmp_children(ICMPV6_INBOUND);
  return children[icmp_index(t)];
}

const MetricsCounter& icmpv6_responses_sent(const Icmpv6Type& t) {
  static const auto children = icmp_children(ICMPV6_RESPONSES_SENT);
  return children[icmp_index(t)];
}

}  // namespace zelto::ip_router::router_metrics
