/*
 * Holds the TCP metrics' label texts, the table of labelled failure counters and the zero-valued
 * first export. A failed connect is counted by turning its origin and reason into an index into a
 * table of 25 counters, built on the first failure. The enum values, the two arrays and the index
 * formula therefore have to agree on order.
 */
#include "transport_tcp/metrics.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/histogram.h"

namespace zelto::transport_tcp::tcp_metrics {

using zelto::metrics::Label;

ZELTO_HISTOGRAM_META(kDnsDurationMeta, kDurationConfig, "zelto.transport.tcp.dns.duration_secs");
ZELTO_HISTOGRAM_META(kConnectDurationMeta, kDurationConfig, "zelto.transport.tcp.connect.duration_secs");

// Matches the two histogram registrations above; change it together with them.
std::size_t registered_histogram_count() noexcept { return 2; }

namespace {
constexpr std::size_t kOrigins = 5;
constexpr std::size_t kReasons = 5;
// Must list the enumerators in declaration order, as must kAllReasons: the table is filled in
// array order but indexed by enumerator value.
constexpr std::array<Origin, kOrigins> kAllOrigins = {Origin::User, Origin::Mdns, Origin::Awdl, Origin::WifiAware,
                                                      Origin::Unknown};
constexpr std::array<FailureReason, kReasons> kAllReasons = {FailureReason::MissingHost, FailureReason::MissingPort,
                                                             FailureReason::Dns, FailureReason::Timeout,
                                                             FailureReason::Io};

// The labelled children, built once on first use: a failure must not build a key each time.
const std::vector<MetricsCounter>& failure_children() {
  // Initialisation of a function-local static is thread-safe, so failures racing on first use
  // still build one table.
  static const auto table = [] {
    std::vector<MetricsCounter> out;
    out.reserve(kOrigins * kReasons);
    for (auto o : kAllOrigins) {
      for (auto r : kAllReasons) {
        // Origin is the outer loop, so each origin owns a run of kReasons neighbouring entries.
        out.push_back(CONNECT_FAILURES.with_labels(
            {Label("origin", std::string(origin_label(o))), Label("reason", std::string(reason_label(r)))}));
      }
    }
    return out;
  }();
  return table;
}
}  // namespace

// Inverse of origin_label for the four named sources. The match is exact and case-sensitive.
Origin origin_of_source(std::string_view source) noexcept {
  if (source == "user") return Origin::User;
  if (source == "mdns") return Origin::Mdns;
  if (source == "awdl") return Origin::Awdl;
  if (source == "wifi_aware") return Origin::WifiAware;
  return Origin::Unknown;
}

std::string_view origin_label(Origin o) noexcept {
  switch (o) {
    case Origin::User: return "user";
    case Origin::Mdns: return "mdns";
    case Origin::Awdl: return "awdl";
    case Origin::WifiAware: return "wifi_aware";
    case Origin::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view reason_label(FailureReason r) noexcept {
  switch (r) {
    case FailureReason::MissingHost: return "missing_host";
    case FailureReason::MissingPort: return "missing_port";
    case FailureReason::Dns: return "dns";
    case FailureReason::Timeout: return "timeout";
    case FailureReason::Io: return "io";
  }
  return "io";
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Adding 0 leaves the value unchanged but touches the counter. The labelled failure children
    // are not created here.
    ACCEPT_CONNECTIONS.increment(0);
    ACCEPT_FAILURES.increment(0);
    CONNECT_ATTEMPTS.increment(0);
    CONNECT_SUCCESSES.increment(0);
    CONNECT_FAILURES.increment(0);
  });
}

// Awdl (2) with Timeout (3) gives 2 * 5 + 3 = 13, the entry built for that pair.
void count_connect_failure(Origin origin, FailureReason reason) {
  // A labelled child folds into the unlabelled total, so the total is not incremented here.
  failure_children()[static_cast<std::size_t>(origin) * kReasons + static_cast<std::size_t>(reason)].increment(1);
}

}  // namespace zelto::transport_tcp::tcp_metrics
