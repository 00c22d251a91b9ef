// The router's metrics.
#pragma once

#include <string_view>

#include "ip_router/packet.h"
#include "metrics/handles.h"

namespace zelto::ip_router::router_metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsGauge;
using zelto::metrics::MetricsHistogram;

// Recorded as the module of each metric defined through the macro below.
inline constexpr std::string_view kModule = "zelto_ip_router::metrics";
// Shared by the histogram handle below and by the histogram metadata in metrics.cc, so both
// describe the same buckets.
inline constexpr HistogramConfig kRouteLossConfig{zelto::metrics::ExponentialBuckets{0.5, 2.0, 22}, 128};

// `inline` gives the whole program one object per metric although many files include this header.
// `constinit` makes the build fail if the object would need code at startup, so a metric can be
// used from any static initializer. The last argument is a bare enumerator name: Count becomes
// MetricUnit::Count.
#define ZELTO_ROUTER_METRIC_INFO(ident, name, description, unit)                            \
  inline constinit MetricInfo ident{zelto::metrics::kStatic, name, description, kModule,    \
                                    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::unit}

ZELTO_ROUTER_METRIC_INFO(INTERFACES_INFO, "zelto.network.router.interfaces",
                         "The number of ip interfaces currently active in the router", Count);
ZELTO_ROUTER_METRIC_INFO(ACTIVE_ROUTES_INFO, "zelto.network.router.active_routes",
                         "Number of active routes in the router route table", Count);
ZELTO_ROUTER_METRIC_INFO(INACTIVE_ROUTES_INFO, "zelto.network.router.inactive_routes",
                         "Number of inactive (backup) routes in the router route table", Count);
// handle_inbound raises this once a packet is chosen for local delivery, before the service has
// handled it.
ZELTO_ROUTER_METRIC_INFO(PACKETS_SUNK_INFO, "zelto.network.router.packets_sunk",
                         "Total packets delivered to a local service (UDP or ICMPv6) by the router", Count);
// Raised when forwarding is decided, ahead of building and sending the outbound packet.
ZELTO_ROUTER_METRIC_INFO(PACKETS_FORWARDED_INFO, "zelto.network.router.packets_forwarded",
                         "Total packets forwarded to another peer by the router", Count);
// In handle_inbound this also covers packets that earned an ICMPv6 error which was then withheld,
// either by the rules on answering or for lack of a token.
ZELTO_ROUTER_METRIC_INFO(PACKETS_DROPPED_INFO, "zelto.network.router.packets_dropped",
                         "Total packets silently dropped by the router (invalid checksum, unsupported protocol, etc.)",
                         Count);
// The labels come from UpperError, so they tell UDP and ICMPv6 failures apart; a failure in the
// IPv6 header itself has no label here.
ZELTO_ROUTER_METRIC_INFO(PARSE_ERRORS_INFO, "zelto.network.router.parse_errors",
                         "Total inbound packet parse errors, labeled by error_type", Count);
ZELTO_ROUTER_METRIC_INFO(ICMPV6_INBOUND_INFO, "zelto.network.router.icmpv6_inbound",
                         "Total ICMPv6 messages received by the local ICMPv6 service, labeled by icmpv6_type", Count);
// Covers errors as well as echo replies, and is raised just before the send, whatever its outcome.
ZELTO_ROUTER_METRIC_INFO(ICMPV6_RESPONSES_SENT_INFO, "zelto.network.router.icmpv6_responses_sent",
                         "Total ICMPv6 responses sent by the router, labeled by icmpv6_type", Count);
ZELTO_ROUTER_METRIC_INFO(UDP_PACKETS_SUNK_INFO, "zelto.network.router.udp_packets_sunk",
                         "Total UDP packets delivered to a registered sink", Count);
ZELTO_ROUTER_METRIC_INFO(UDP_PORT_UNREACHABLE_INFO, "zelto.network.router.udp_port_unreachable",
                         "Total UDP packets dropped due to no registered sink for the destination port", Count);
ZELTO_ROUTER_METRIC_INFO(ROUTE_LOSS_COUNT_INFO, "zelto.network.router.route_loss.count",
                         "Number of installed destination prefixes that lost their last exact route", Count);
// The only metric here measured in seconds; its name is repeated in metrics.cc.
ZELTO_ROUTER_METRIC_INFO(ROUTE_LOSS_DURATION_SECS_INFO, "zelto.network.router.route_loss.duration_secs",
                         "Time between losing and restoring an exact destination-prefix route", Seconds);

#undef ZELTO_ROUTER_METRIC_INFO

// Each handle is bound to its description above, so the descriptions have to be defined first.
// Being `inline`, a handle is the same object in every file that uses it.
inline constinit MetricsGauge INTERFACES{INTERFACES_INFO};
inline constinit MetricsGauge ACTIVE_ROUTES{ACTIVE_ROUTES_INFO};
inline constinit MetricsGauge INACTIVE_ROUTES{INACTIVE_ROUTES_INFO};
inline constinit MetricsCounter PACKETS_SUNK{PACKETS_SUNK_INFO};
inline constinit MetricsCounter PACKETS_FORWARDED{PACKETS_FORWARDED_INFO};
inline constinit MetricsCounter PACKETS_DROPPED{PACKETS_DROPPED_INFO};
inline constinit MetricsCounter PARSE_ERRORS{PARSE_ERRORS_INFO};
inline constinit MetricsCounter ICMPV6_INBOUND{ICMPV6_INBOUND_INFO};
inline constinit MetricsCounter ICMPV6_RESPONSES_SENT{ICMPV6_RESPONSES_SENT_INFO};
inline constinit MetricsCounter UDP_PACKETS_SUNK{UDP_PACKETS_SUNK_INFO};
inline constinit MetricsCounter UDP_PORT_UNREACHABLE{UDP_PORT_UNREACHABLE_INFO};
inline constinit MetricsCounter ROUTE_LOSS_COUNT{ROUTE_LOSS_COUNT_INFO};
inline constinit MetricsHistogram ROUTE_LOSS_DURATION_SECS{ROUTE_LOSS_DURATION_SECS_INFO, kRouteLossConfig};

// The labelled children, built once.
const MetricsCounter& parse_errors(UpperError e);
// Types without a label of their own, such as redirects or neighbour messages, are counted under
// "other". The returned reference stays valid for the rest of the program, as the children are
// static.
const MetricsCounter& icmpv6_inbound(const Icmpv6Type& t);
const MetricsCounter& icmpv6_responses_sent(const Icmpv6Type& t);

}  // namespace zelto::ip_router::router_metrics
