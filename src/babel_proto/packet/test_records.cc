#include "babel_proto/packet/test_records.h"

#include <fmt/format.h>

namespace zelto::babel_proto::tlv::testing {

namespace {
std::string s(const std::optional<IpAddress>& a) { return a ? a->to_string() : "-"; }
std::string s(const Prefix& p) { return fmt::format("{}/{}", p.address.to_string(), p.plen); }
std::string s(time::Duration d) { return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }
}  // namespace

std::string describe(const Tlv& tlv) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Hello>) {
          return fmt::format("Hello{{{} seqno={} unicast={}}}", r.interval ? s(*r.interval) : "-", r.seqno, r.unicast);
        } else if constexpr (std::is_same_v<T, Ihu>) {
          return fmt::format("Ihu{{{} rxcost={} {}}}", s(r.interval), r.rxcost, s(r.address));
        } else if constexpr (std::is_same_v<T, Update>) {
          return fmt::format("Update{{{} rid={:x} {} seqno={} metric={} nh={}}}", s(r.interval), r.router_id, s(r.prefix),
                             r.seqno, r.metric, s(r.next_hop));
        } else if constexpr (std::is_same_v<T, PrefixRetraction>) {
          return fmt::format("PrefixRetraction{{{} {} nh={}}}", s(r.interval), s(r.prefix), s(r.next_hop));
        } else if constexpr (std::is_same_v<T, WildcardRetraction>) {
          return fmt::format("WildcardRetraction{{{} nh={}}}", s(r.interval), s(r.next_hop));
        } else if constexpr (std::is_same_v<T, RouteRequest>) {
          return fmt::format("RouteRequest{{{}}}", s(r.prefix));
        } else if constexpr (std::is_same_v<T, WildcardRouteRequest>) {
          return "WildcardRouteRequest";
        } else if constexpr (std::is_same_v<T, SeqnoRequest>) {
          return fmt::format("SeqnoRequest{{rid={:x} {} seqno={} hops={}}}", r.router_id, s(r.prefix), r.seqno,
                             r.hop_count);
        } else if constexpr (std::is_same_v<T, AckRequest>) {
          return fmt::format("AckRequest{{opaque={} {}}}", r.opaque, s(r.interval));
        } else {
          return fmt::format("Ack{{opaque={}}}", r.opaque);
        }
      },
      tlv);
}

}  // namespace zelto::babel_proto::tlv::testing
