// Babel packets from neighbours: past the header nothing fails; every record keeps the invariants
// the routing node relies on; and the records, packed again from the sender's address, parse back
// into the same records.
#include <deque>

#include "babel_proto/packet/parser.h"
#include "babel_proto/packet/serializer.h"
#include "harness.h"
#include "logging/dispatch.h"

namespace {
using namespace zelto::babel_proto::tlv;

bool masked(const Prefix& p) {
  return p.plen <= (p.address.is_v4() ? 32 : 128) && mask_address(p.address, p.plen) == p.address;
}

bool valid(const Tlv& tlv) {
  return std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Hello>) {
          return !r.interval || r.interval->count() > 0;
        } else if constexpr (std::is_same_v<T, Ihu>) {
          return r.interval.count() > 0;
        } else if constexpr (std::is_same_v<T, Update>) {
          // The router id may be anything here: one taken from a prefix (R flag) is not checked.
          return r.interval.count() > 0 && r.metric != kInfinity && masked(r.prefix) && r.next_hop.has_value();
        } else if constexpr (std::is_same_v<T, PrefixRetraction>) {
          return r.interval.count() > 0 && masked(r.prefix) && r.next_hop.has_value();
        } else if constexpr (std::is_same_v<T, WildcardRetraction>) {
          return r.interval.count() > 0 && r.next_hop.has_value();
        } else if constexpr (std::is_same_v<T, RouteRequest>) {
          return masked(r.prefix);
        } else if constexpr (std::is_same_v<T, SeqnoRequest>) {
          return masked(r.prefix) && r.router_id != 0 && r.router_id != ~std::uint64_t{0};
        } else {
          return true;
        }
      },
      tlv);
}
}  // namespace

ZELTO_FUZZ_TARGET(babel_packet) {
  using namespace zelto;
  // Invalid TLVs log a warning each; the harness has no use for them.
  static const logging::ScopedSinks quiet{logging::SinkList{}};
  if (size < 1) return 0;
  const IpAddress source = data[0] & 1 ? IpAddress(boost::asio::ip::make_address_v4("192.0.2.1"))
                                       : IpAddress(boost::asio::ip::make_address_v6("fe80::1"));
  const auto in = fuzz::bytes(data + 1, size - 1);
  const auto parsed = parser::parse_babel_packet(in, source);
  if (in.size() >= kHeaderLen && in[0] == kMagic && in[1] == kVersion &&
      in.size() - kHeaderLen >= ((std::size_t{in[2]} << 8) | in[3])) {
    FUZZ_CHECK(parsed.has_value());
  }
  if (!parsed) return 0;
  for (const auto& r : *parsed) FUZZ_CHECK(valid(r));

  std::deque<Tlv> queue(parsed->begin(), parsed->end());
  std::vector<Tlv> again;
  while (auto p = serializer::next_packet(queue, 1280, source)) {
    FUZZ_CHECK(p->bytes.size() <= 1280);
    const auto reparsed = parser::parse_babel_packet(p->bytes, source);
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK_MSG(*reparsed == p->records, fuzz::hex(p->bytes));
    again.insert(again.end(), p->records.begin(), p->records.end());
  }
  FUZZ_CHECK(queue.empty());
  FUZZ_CHECK(again == *parsed);
  return 0;
}
