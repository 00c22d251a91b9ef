// What the router does with one packet received on an interface: parse it, decide, act.
#include <variant>

#include "ip_router/metrics.h"
#include "ip_router/router.h"
#include "logging/log.h"

namespace zelto::ip_router {

namespace inbound_detail {

constexpr std::string_view kTarget = "zelto_ip_router::inbound";

// The spans inside `parsed` point into the received packet, so this action is usable only while
// that packet is held. The same goes for the datagram and message in the two sink actions below.
struct ForwardAction {
  ParsedIpv6 parsed;
  IpRoute route;
};
struct SinkUdp {
  Ipv6Header header;
  UdpDatagram datagram;
};
struct SinkIcmp {
  Ipv6Header header;
  Bytes message;
};
// An ICMPv6 message to send back. `target` is the source address of the packet that caused it.
struct RespondAction {
  Icmpv6Type type;
  Ipv6Addr target;
};
struct DropAction {};
using Action = std::variant<ForwardAction, SinkUdp, SinkIcmp, RespondAction, DropAction>;

// Used for a log field only; a number without an entry is logged as UNKNOWN and is handled no
// differently for it.
std::string_view protocol_keyword(std::uint8_t n) {
  switch (n) {
    case 0: return "IPV6_HOP_BY_HOP";
    case 1: return "ICMP";
    case 2: return "IGMP";
    case 4: return "IPV4";
    case 6: return "TCP";
    case 17: return "UDP";
    case 41: return "IPV6";
    case 43: return "IPV6_ROUTE";
    case 44: return "IPV6_FRAG";
    case 47: return "GRE";
    case 50: return "ESP";
    case 51: return "AUTH";
    case 58: return "IPV6_ICMP";
    case 59: return "IPV6_NO_NXT";
    case 60: return "IPV6_OPTS";
    case 132: return "SCTP";
    default: return "UNKNOWN";
  }
}

// Turns a parse failure into an ICMPv6 parameter problem or a plain drop. Each kind must either
// return or set `pointer`, because the code after the switch dereferences it unconditionally. The
// pointer is the offset, within the received packet, that the answer reports.
Action from_ipv6_slice_err(const Ipv6ParseError& err, Bytes packet) {
  using K = Ipv6ParseError::Kind;
  ZLOG_TRACE(kTarget, "Deciding ICMPv6 error response", logging::field("err", err.message()));
  std::optional<std::uint32_t> pointer;
  switch (err.kind) {
    case K::UnexpectedVersion:
      ZLOG_DEBUG(kTarget, "Only ipv6 supported");
      return DropAction{};
    case K::AuthHeaderMalformed:
      ZLOG_DEBUG(kTarget, "Failed to parse ipv6 packet", logging::field("err", err.message()));
      return DropAction{};
    case K::HopByHopNotAtStart:
      ZLOG_DEBUG(kTarget, "Failed to parse ipv6 packet", logging::field("err", err.message()));
      pointer = 40;
      break;
    case K::FixedHeaderTooShort:
      ZLOG_DEBUG(kTarget, "Failed to parse ipv6 packet", logging::field("err", err.message()));
      // A 30-byte packet gives 4 and a 3-byte one gives 3, though the size test after the switch
      // drops the latter.
      pointer = static_cast<std::uint32_t>(std::min<std::size_t>(4, err.present));
      break;
    case K::PayloadTooShort:
      ZLOG_DEBUG(kTarget, "Failed to parse ipv6 packet", logging::field("err", err.message()));
      // The parser reports this kind with layer_start 0, so the pointer is 4, the offset of the
      // payload length field.
      pointer = static_cast<std::uint32_t>(err.layer_start + 4);
      break;
    case K::ExtensionHeaderTooShort:
      ZLOG_DEBUG(kTarget, "Failed to parse ipv6 packet", logging::field("err", err.message()));
      // Byte 1 of an extension header is where the parser reads its length; a header starting at
      // offset 40 gives pointer 41.
      pointer = static_cast<std::uint32_t>(err.layer_start + 1);
      break;
  }
  // The source address occupies bytes 8 to 23, so 24 bytes are enough to know whom to answer, even
  // when the rest of the fixed header is missing. The version is tested again because an empty
  // packet also reaches this function.
  if (packet.size() >= 24 && (packet[0] >> 4) == 6) {
    Ipv6Addr source{};
    std::copy_n(packet.data() + 8, 16, source.begin());
    return RespondAction{Icmpv6Type::parameter_problem(0, *pointer), source};
  }
  ZLOG_DEBUG(kTarget, "Unable to parse source address from packet to send ICMPv6 response. Dropping.");
  return DropAction{};
}

// An error answer must not go to a packet that is itself an ICMPv6 error (or a redirect), nor to
// one sent to a multicast group or from an address that names no single node: a storm of errors
// answering errors or one packet drawing answers from a whole group.
bool may_answer_with_error(Bytes packet) {
  // The destination of a packet this short cannot be read in full, so the multicast and source
  // tests are skipped and it passes once its source address is complete. The bound is the same 24
  // as in from_ipv6_slice_err.
  if (packet.size() < kIpv6HeaderLen) return packet.size() >= 24;
  auto h = Ipv6Header::read(packet);
  if (is_multicast(h.destination) || is_multicast(h.source) || h.source == Ipv6Addr{}) return false;
  // The type is the first byte after the fixed header, hence the strict size comparison: a packet
  // of exactly the header length has no type byte to read.
  if (h.next_header == kProtoIcmpv6 && packet.size() > kIpv6HeaderLen) {
    auto type = packet[kIpv6HeaderLen];
    // ICMPv6 error types are those below 128; 137 is the redirect. An echo request (128) may
    // therefore be answered with an error.
    if (type < 128 || type == 137) return false;
  }
  return true;
}

}  // namespace inbound_detail

using namespace inbound_detail;

// Works in two stages. The first only chooses an Action and sends nothing; the second carries it
// out and is where the coroutine suspends. An action left at its initial DropAction falls through
// to the drop counter at the end.
runtime::Task<void> IpRouterInner::handle_inbound(Packet packet) {
  // `bytes` is a view. The `packet` parameter lives in the coroutine frame and keeps the bytes
  // alive across each co_await below, as the actions and ICMPv6 answers refer to them.
  Bytes bytes(*packet);
  Action action = DropAction{};
  auto parsed = parse_ipv6_packet(bytes);
  if (!parsed) {
    action = from_ipv6_slice_err(parsed.error(), bytes);
  } else {
    const auto& header = parsed->header;
    std::optional<UdpDatagram> udp;
    std::optional<Bytes> icmp;
    std::optional<UpperError> upper_error;
    // UDP and ICMPv6 are checked for every packet, before it is known whether it is local, so a
    // bad checksum stops a transit packet too. Another protocol is merely logged here and can
    // still be forwarded.
    if (header.next_header == kProtoUdp) {
      auto r = parse_udp(header, parsed->upper);
      if (r) {
        udp = *r;
      } else {
        upper_error = r.error();
      }
    } else if (header.next_header == kProtoIcmpv6) {
      auto r = parse_icmpv6(header, parsed->upper);
      if (r) {
        icmp = *r;
      } else {
        upper_error = r.error();
      }
    } else {
      ZLOG_DEBUG(kTarget, "Received unsupported upper layer protocol.",
                 logging::field("packet_type", protocol_keyword(header.next_header)),
                 logging::field("ip_number", std::uint64_t{header.next_header}));
    }
    // `action` is left as DropAction on this branch, so such a packet raises both the parse error
    // counter and the dropped counter, and its sender gets no answer.
    if (upper_error) {
      router_metrics::parse_errors(*upper_error).increment(1);
      switch (*upper_error) {
        case UpperError::UdpMalformed:
          ZLOG_DEBUG(kTarget, "Error decoding UDP packet", logging::field("err", upper_error_label(*upper_error)));
          break;
        case UpperError::UdpZeroChecksum:
          ZLOG_DEBUG(kTarget, "Zero UDP checksum", logging::field("source_addr", to_string(header.source)));
          break;
        case UpperError::UdpBadChecksum:
          ZLOG_DEBUG(kTarget, "Invalid UDP checksum", logging::field("source_addr", to_string(header.source)));
          break;
        case UpperError::IcmpMalformed:
          ZLOG_DEBUG(kTarget, "Error decoding ICMP packet", logging::field("err", upper_error_label(*upper_error)));
          break;
        case UpperError::IcmpBadChecksum:
          ZLOG_DEBUG(kTarget, "Invalid ICMPv6 checksum", logging::field("source_addr", to_string(header.source)));
          break;
      }
    } else {
      // A destination is local if it is the router's own address or that of one of its interfaces.
      // Interface ids derive from addresses, so hashing the destination gives the id to look up.
      bool local = header.destination == local_address_ ||
                   find_interface(InterfaceId::from_interface_address(header.destination)) != nullptr;
      if (local) {
        if (udp) {
          action = SinkUdp{header, *udp};
        } else if (icmp) {
          action = SinkIcmp{header, *icmp};
        } else {
          ZLOG_TRACE(kTarget, "Protocol not supported. Dropping.");
        }
      } else if (header.hop_limit <= 1) {
        // Tested after the local case, so a packet with hop limit 1 is still delivered when it is
        // for this node, and is answered with time exceeded only when it would have to travel on.
        action = RespondAction{Icmpv6Type::time_exceeded(0), header.source};
      } else if (auto route = get_next_hop(header.destination); !route) {
        // The error of get_next_hop is already the ICMPv6 type to send back.
        action = RespondAction{route.error(), header.source};
      } else if (auto link = find_interface(route->interface); !link) {
        ZLOG_DEBUG(kTarget,
                   "Cannot find the requested interface, this shouldn't happen and is likely an error with the "
                   "routing algorithm in use");
        action = RespondAction{Icmpv6Type::destination_unreachable(Icmpv6Type::kNoRoute), header.source};
      } else if (auto mtu = link->mtu(); kIpv6HeaderLen + parsed->extensions_len() + parsed->upper.size() > mtu) {
        // The size is that of the packet as it would be rebuilt: with 8 bytes of extensions and
        // 1300 of upper layer it is 40 + 8 + 1300 = 1348, too much for an MTU of 1280, and the
        // answer carries that 1280. Received bytes past the stated payload length are not counted.
        action = RespondAction{Icmpv6Type::packet_too_big(mtu), header.source};
      } else {
        // `header` refers into `*parsed`, so it must not be used after this move.
        action = ForwardAction{std::move(*parsed), *route};
      }
    }
  }

  if (auto* f = std::get_if<ForwardAction>(&action)) {
    router_metrics::PACKETS_FORWARDED.increment(1);
    auto header = f->parsed.header;
    // The original source and destination are kept. The subtraction cannot wrap, because hop
    // limits 0 and 1 were turned into time exceeded above: 64 goes out as 63 and 2 as 1.
    auto builder = SendBuilder(shared_from_this(), header.source, header.destination,
                               static_cast<std::uint8_t>(header.hop_limit - 1));
    builder.traffic_class(header.traffic_class);
    // Traffic class and flow label belong to the sender's flow, so both are carried over to the
    // rebuilt header.
    builder.header_.flow_label = header.flow_label;
    auto built = builder.with_payload(f->parsed.extensions, f->parsed.upper_protocol, f->parsed.upper);
    if (!built) {
      ZLOG_TRACE(kTarget, "Failed to build outbound packet, dropping packet...",
                 logging::field("error", build_error_message(built.error())));
      co_return;
    }
    auto sent = co_await builder.send_on_interface(f->route.interface, f->route.next_hop);
    if (!sent) {
      ZLOG_DEBUG(kTarget, "Failed to send outbound packet, dropping the packet...",
                 logging::field("error", sent.error().message()));
    }
    co_return;
  }
  if (auto* s = std::get_if<SinkIcmp>(&action)) {
    router_metrics::PACKETS_SUNK.increment(1);
    // handle_icmpv6 takes the header by reference. That holds because it is awaited here, while
    // `action` is still alive in this frame.
    co_await handle_icmpv6(s->header, s->message);
    co_return;
  }
  if (auto* s = std::get_if<SinkUdp>(&action)) {
    // Raised before the UDP service has accepted the datagram, so a rejected one is counted here
    // as well as in whatever follows.
    router_metrics::PACKETS_SUNK.increment(1);
    auto r = udp_.handle_inbound_packet(s->header, s->datagram.header, s->datagram.payload);
    if (r) co_return;
    ZLOG_TRACE(kTarget, "failed to consume packet", logging::field("error", r.error().message()));
    // The order matters: a packet that may not be answered at all is turned away first and does
    // not use up an error token.
    if (!may_answer_with_error(bytes) || !take_icmp_error_token()) {
      router_metrics::PACKETS_DROPPED.increment(1);
      co_return;
    }
    auto answer = create_outbound_packet(s->header.source);
    answer.icmpv6_with_payload(Icmpv6Type::destination_unreachable(Icmpv6Type::kPortUnreachable), bytes);
    auto sent = co_await answer.send();
    if (!sent) {
      ZLOG_TRACE(kTarget, "failed to send ICMPv6 Destination Unreachable", logging::field("error", sent.error().message()));
    }
    co_return;
  }
  if (auto* r = std::get_if<RespondAction>(&action)) {
    // The same gate as for port unreachable, so all ICMPv6 errors sent from this method draw on
    // one allowance. Echo replies are sent from handle_icmpv6 and do not pass through it.
    if (!may_answer_with_error(bytes) || !take_icmp_error_token()) {
      ZLOG_TRACE(kTarget, "Dropping packet", logging::field("pkt", bytes.size()));
      router_metrics::PACKETS_DROPPED.increment(1);
      co_return;
    }
    router_metrics::icmpv6_responses_sent(r->type).increment(1);
    auto answer = create_outbound_packet(r->target);
    answer.icmpv6_with_payload(r->type, bytes);
    auto sent = co_await answer.send();
    if (!sent) {
      ZLOG_TRACE(kTarget, "failed to send ICMPv6 Destination Unreachable", logging::field("error", sent.error().message()));
    }
    co_return;
  }
  router_metrics::PACKETS_DROPPED.increment(1);
  ZLOG_TRACE(kTarget, "Dropping packet", logging::field("pkt", bytes.size()));
}

// Needs a message holding a full ICMPv6 header, because the type is read without a size check;
// parse_icmpv6 has made sure of that, and of the checksum, before the message gets here.
runtime::Task<void> IpRouterInner::handle_icmpv6(const Ipv6Header& header, Bytes message) {
  auto type = Icmpv6Type::from_header(message);
  ZLOG_TRACE(kTarget, "Received ICMPv6 packet", logging::field("header", header.debug()),
             logging::field("icmpv6_slice", type.debug()));
  router_metrics::icmpv6_inbound(type).increment(1);
  // Hands an answer to whoever waits under this echo key. The entry is erased with the first
  // answer, so a duplicate or late reply finds nothing and is ignored.
  auto complete = [&](const EchoRequest& key, EchoAnswer answer) {
    std::optional<runtime::oneshot::Sender<EchoAnswer>> slot;
    {
      std::lock_guard lk(echo_mu_);
      auto it = echo_.find(key);
      if (it == echo_.end()) return;
      // The sender is moved out under the lock but used after it is released, so waking the waiter
      // never happens with echo_mu_ held.
      slot.emplace(std::move(it->second));
      echo_.erase(it);
    }
    (void)std::move(*slot).send(answer);
  };
  switch (type.kind()) {
    case Icmpv6Type::Kind::EchoRequest: {
      // The reply returns the request's identifier, sequence and data unchanged, which is how the
      // requester matches it.
      auto reply = create_outbound_packet(header.source, 64);
      reply.icmpv6_with_payload(Icmpv6Type::echo_reply(type.identifier(), type.sequence()),
                                message.subspan(kIcmpv6HeaderLen));
      router_metrics::icmpv6_responses_sent(Icmpv6Type::echo_reply(0, 0)).increment(1);
      (void)co_await reply.send();
      break;
    }
    case Icmpv6Type::Kind::EchoReply:
      // The key is the replying address, so a reply from an address other than the one asked
      // completes nothing.
      complete(EchoRequest{header.source, type.identifier(), type.sequence()}, EchoAnswer{header.source, type});
      break;
    case Icmpv6Type::Kind::TimeExceeded: {
      ZLOG_DEBUG(kTarget, "Received ICMPv6 Time Exceeded", logging::field("icmp_type", type.debug()));
      // The quoted packet is often cut short, so only its fixed header and the echo header after it
      // are read.
      auto quoted = message.subspan(kIcmpv6HeaderLen);
      // The size test covers both headers before either is read, since neither read function
      // checks bounds itself.
      if (quoted.size() >= kIpv6HeaderLen + kIcmpv6HeaderLen && (quoted[0] >> 4) == 6) {
        auto inner_header = Ipv6Header::read(quoted);
        auto echo = Icmpv6Type::from_header(quoted.subspan(kIpv6HeaderLen));
        if (inner_header.next_header == kProtoIcmpv6 && echo.kind() == Icmpv6Type::Kind::EchoRequest) {
          // The key and the answer name different nodes. If an echo request to A expires at router
          // B, the quoted header has destination A, which finds the waiter, and the answer carries
          // B, the source of this error. A trace of the path can learn its hops this way.
          complete(EchoRequest{inner_header.destination, echo.identifier(), echo.sequence()},
                   EchoAnswer{header.source, type});
        }
      }
      break;
    }
    case Icmpv6Type::Kind::DestinationUnreachable:
      ZLOG_DEBUG(kTarget, "Received ICMPv6 Destination Unreachable", logging::field("icmp_type", type.debug()));
      break;
    default:
      ZLOG_DEBUG(kTarget, "Received unsupported ICMPv6 packet type", logging::field("icmp_type", type.debug()));
      break;
  }
}

}  // namespace zelto::ip_router
