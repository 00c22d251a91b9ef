// Internal back-ends on a real link inside namespaces the test makes. Of two in one process, one
// finds the other's registration, or takes its name and must give way; from the far namespace, `dig` asks the registering responder over
// unicast, a responder written with scapy plays a peer that falls silent, and an avahi-daemon of
// the test's own resolves our registration and publishes a service of its own: outside checks of
// what is on the wire in both directions. tshark reads our announcements and our answers to dig's
// queries record by record; a far host written with scapy sends names at and past the wire's
// limits; and a registration made inside the far namespace shows what a peer across the link is
// handed of the other host's addresses.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "discovery_mdns/platform/internal/internal_dns_sd.h"
#include "metrics/test_registry.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "test_support/avahi.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "transports/network/interfaces.h"

namespace zelto::discovery_mdns::platform::internal {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

constexpr const char* kNear = "169.254.61.1";
constexpr std::uint16_t kPort = 4242;
// Probing and announcing take about a second; a lost packet costs a retry of a second or two.
// The responder's timers run on the machine's clock, so this bound is on real time; every wait
// ends at the awaited item.
constexpr auto kLimit = 20s;

transports::LocalDiscoveryAnnounce announce(std::uint32_t network_id) {
  transports::LocalDiscoveryAnnounce a;
  a.network_id = transports::NetworkId{network_id};
  return a;
}

// A coroutine cannot `return` out of a failed ASSERT.
#define CO_REQUIRE(condition, message) \
  if (!(condition)) {                  \
    ADD_FAILURE() << message;          \
    co_return;                         \
  }

// The stream's next item, or nothing when none came within `limit`.
template <class Stream>
auto next_within(Stream& stream, std::chrono::steady_clock::duration limit)
    -> Task<typename decltype(stream.next())::value_type> {
  const auto deadline = runtime::Clock::now() + limit;
  auto next = stream.next();
  auto timer = runtime::real_time().wait_until(deadline);
  auto got = co_await runtime::select(std::move(next), std::move(timer));
  if (got.first) co_return std::move(*got.first);
  co_return std::nullopt;
}

// The next item of `stream` for which `match` holds, skipping others, within kLimit.
template <class Stream, class Match>
Task<std::optional<DnsSdPlatformEvent>> wait_for(Stream& stream, Match match) {
  const auto deadline = runtime::Clock::now() + kLimit;
  for (int i = 0; i < 1000 && runtime::Clock::now() < deadline; ++i) {
    auto item = co_await next_within(stream, deadline - runtime::Clock::now());
    if (!item) co_return std::nullopt;
    if (match(*item)) co_return item;
  }
  co_return std::nullopt;
}

class InternalBackendLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::in_netns()) return;
    link.emplace("mdn0", "mdn1", kNear, "169.254.61.2");
    ASSERT_TRUE(link->error().empty()) << link->error();
    rt.emplace(std::move(*runtime::Runtime::create()));
  }
  void TearDown() override { rt.reset(); }

  transports::Interface near_interface() const {
    return transports::Interface{"mdn0", if_nametoindex("mdn0"), {}};
  }

  // `dig` from the far host, asking the near responder directly; its short answer.
  std::string dig(const std::string& name, const char* type, int tries = 3) {
    int status = 0;
    return test_support::run_status(
        link->there("dig +short +time=1 +tries=" + std::to_string(tries) + " -p 5353 @" + std::string(kNear) + " " +
                    test_support::shell_quote(name) + " " + type) +
            " 2>&1",
        &status);
  }

  const transports::AppName app{"app", 1};
  std::optional<test_support::VethLink> link;
  std::optional<runtime::Runtime> rt;
};

// As two named values: a structured binding must not live across a suspension.
struct VerifyChannel {
  VerifySender verify_tx;
  VerifyReceiver verify_rx;
};
VerifyChannel verify_channel() {
  auto channel = runtime::mpsc::unbounded_channel<VerifyRequest>();
  return VerifyChannel{std::move(channel.first), std::move(channel.second)};
}

bool appeared_as(const DnsSdPlatformEvent& e, const std::string& instance) {
  const auto* a = std::get_if<PeerAppeared>(&e);
  return a != nullptr && a->service.instance_name == instance;
}

TEST_F(InternalBackendLinkTest, ABrowseFindsARegistrationAndSeesItWithdrawn) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("dig")) GTEST_SKIP() << "dig is not installed";
  const ServiceInfo service = ServiceInfo::new_tcp(app, announce(11), {}, kPort, "_http-alt");
  const std::string full_name = ServiceRef::from_service_info(service).full_name;

  rt->block_on([&]() -> Task<void> {
    InternalDnsSd registering;
    InternalDnsSd browsing;
    auto registration = co_await registering.register_service(std::nullopt, service);
    CO_REQUIRE(registration.has_value(), registration.error().debug());
    std::optional<InternalRegistrationStream> registered(std::move(*registration));
    auto first = co_await registered->next();
    EXPECT_EQ(first, TransportCondition::Ok);

    // What the responder answers a plain DNS client: the SRV record names our port and host (the
    // host's addresses may come in the same answer). Asked while the registration's server is the
    // only one here: a unicast query reaches just one of the sockets that share the port. Until
    // the probes are over there is no answer, so it is asked a few times.
    const std::string srv_line = "0 0 " + std::to_string(kPort) + " " + service.host_name + "\n";
    std::string srv;
    for (int i = 0; i < 8 && srv.find(srv_line) == std::string::npos; ++i) srv = dig(full_name, "SRV", 1);
    EXPECT_NE(srv.find(srv_line), std::string::npos) << srv;
    EXPECT_NE(dig(service.host_name, "A").find(kNear), std::string::npos);

    VerifyChannel verify = verify_channel();
    auto browse = co_await browsing.browse(near_interface(), BrowseRequest::new_tcp(app, "_http-alt"),
                                           std::move(verify.verify_rx));
    CO_REQUIRE(browse.has_value(), browse.error().debug());
    auto opening = co_await browse->next();
    CO_REQUIRE(opening.has_value(), "no first item");
    EXPECT_EQ(*opening, DnsSdPlatformEvent{ConditionChanged{TransportCondition::Ok}});

    auto found = co_await wait_for(*browse, [&](const auto& e) { return appeared_as(e, service.instance_name); });
    CO_REQUIRE(found.has_value(), "the registration was not found");
    const auto& peer = std::get<PeerAppeared>(*found);
    EXPECT_EQ(peer.interface_index, near_interface().index);
    EXPECT_EQ(peer.service.port, kPort);
    EXPECT_EQ(peer.service.host_name, service.host_name);
    EXPECT_EQ(peer.service.service_name, "_http-alt");
    EXPECT_EQ(peer.service.domain, "local");
    EXPECT_FALSE(peer.service.ip_addrs.empty());
    for (const auto& ip : peer.service.ip_addrs) {
      // Automatic addresses: the link's own, IPv4 or IPv6 link-local.
      EXPECT_TRUE(ip.to_string() == kNear || (ip.is_v6() && ip.to_v6().is_link_local())) << ip.to_string();
    }

    // Dropping the sending end of the verification channel leaves the browse running.
    {
      auto gone = std::move(verify.verify_tx);
    }
    registered.reset();
    auto removed = co_await wait_for(*browse, [&](const auto& e) {
      const auto* d = std::get_if<PeerDisappeared>(&e);
      return d != nullptr && d->service.full_name == full_name;
    });
    CO_REQUIRE(removed.has_value(), "the withdrawal was not seen");
    EXPECT_EQ(std::get<PeerDisappeared>(*removed).interface_index, near_interface().index);
  }());
}

TEST_F(InternalBackendLinkTest, ATakenInstanceNameIsRenamedAndReportedAsAFailure) {
  ZELTO_RUN_IN_NETNS();
  zelto::metrics::testing::InstalledRegistry registry;
  const ServiceInfo first = ServiceInfo::new_udp(app, announce(22), {}, kPort, "_http-alt");
  // Same instance and host, another port: the records differ, so the second must give way.
  ServiceInfo second = first;
  second.port = kPort + 1;

  rt->block_on([&]() -> Task<void> {
    InternalDnsSd backend;
    VerifyChannel verify = verify_channel();
    auto browse = co_await backend.browse(std::nullopt, BrowseRequest::new_for_udp(app, "_http-alt"),
                                          std::move(verify.verify_rx));
    CO_REQUIRE(browse.has_value(), browse.error().debug());
    auto holder = co_await backend.register_service(std::nullopt, first);
    CO_REQUIRE(holder.has_value(), holder.error().debug());
    auto held = co_await wait_for(*browse, [&](const auto& e) { return appeared_as(e, first.instance_name); });
    CO_REQUIRE(held.has_value(), "the first registration was not found");

    auto late = co_await backend.register_service(std::nullopt, second);
    CO_REQUIRE(late.has_value(), late.error().debug());
    auto opening = co_await late->next();
    EXPECT_EQ(opening, TransportCondition::Ok);
    auto renamed = co_await next_within(*late, kLimit);
    EXPECT_EQ(renamed, TransportCondition::MdnsFailure);
    EXPECT_EQ(registry.counter("zelto.discovery.mdns.name_conflicts"), 1u);

    // The loser now answers under the conflicted name, which other peers ignore.
    auto moved = co_await wait_for(*browse, [&](const auto& e) { return appeared_as(e, first.instance_name + " (2)"); });
    CO_REQUIRE(moved.has_value(), "the renamed registration was not found");
    EXPECT_EQ(std::get<PeerAppeared>(*moved).service.port, kPort + 1);
    EXPECT_FALSE(std::get<PeerAppeared>(*moved).service.remote_announce(app).has_value());

    // The holder's stream was never polled; dropping it still withdraws its service.
    std::optional<InternalRegistrationStream> unpolled(std::move(*holder));
    unpolled.reset();
    const std::string held_name = ServiceRef::from_service_info(first).full_name;
    auto withdrawn = co_await wait_for(*browse, [&](const auto& e) {
      const auto* d = std::get_if<PeerDisappeared>(&e);
      return d != nullptr && d->service.full_name == held_name;
    });
    EXPECT_TRUE(withdrawn.has_value()) << "the unpolled registration was not withdrawn";
  }());
}

// The far host's socket, written with scapy: on the mDNS port and group of the link, it goes on
// once it has heard a query for the UDP service type (the browse's), so what follows is heard.
constexpr const char* kFarHearsTheBrowse = R"(import socket
from scapy.layers.dns import DNS
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(('',5353))
s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,socket.inet_aton('224.0.0.251')+socket.inet_aton('169.254.61.2'))
s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton('169.254.61.2'))
s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_TTL,255)
s.settimeout(15)
while True:
  data,src=s.recvfrom(9000)
  q=DNS(data)
  if q.qr==0 and any(r.qname==b'_http-alt._udp.local.' for r in (q.qd or [])):
    break
)";

// The far host's responder: answers the first query it hears with one service and its host's
// address, then stops without a goodbye, as a host that loses power does.
constexpr const char* kFarResponder = R"(import sys
from scapy.layers.dns import DNS,DNSRR,DNSRRSRV
inst,host=sys.argv[1].encode(),sys.argv[2].encode()
full=inst+b'._http-alt._udp.local.'
pkt=DNS(id=0,qr=1,aa=1,qd=None,qdcount=0,an=DNSRR(rrname=b'_http-alt._udp.local.',type='PTR',ttl=4500,rdata=full)
  /DNSRRSRV(rrname=full,rclass=0x8001,ttl=120,port=int(sys.argv[3]),target=host)
  /DNSRR(rrname=full,type='TXT',rclass=0x8001,ttl=4500,rdata=[b''])
  /DNSRR(rrname=host,type='A',rclass=0x8001,ttl=120,rdata='169.254.61.2'))
s.sendto(bytes(pkt),('224.0.0.251',5353))
)";

TEST_F(InternalBackendLinkTest, AFarServiceIsResolvedAndRemovedOnceItNoLongerAnswersAVerification) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  // A name the far host writes in UTF-8, as multicast DNS carries names.
  const std::string instance = "zelto" + app.hashed_string() + "_f\xC3\xA4r";
  const std::string host = "f\xC3\xA4rhost.local.";
  const std::string full_name = instance + "._http-alt._udp.local.";

  rt->block_on([&]() -> Task<void> {
    InternalDnsSd backend;
    // Started before the browse, so it hears one of the browse's queries; joined when done.
    int status = 0;
    std::string out;
    std::jthread far([&] {
      out = test_support::run_with_input(link->there("/usr/bin/python3 - " + test_support::shell_quote(instance) + " " +
                                                     test_support::shell_quote(host) + " 4343") +
                                             " 2>&1",
                                         std::string(kFarHearsTheBrowse) + kFarResponder, &status);
    });
    VerifyChannel verify = verify_channel();
    auto browse = co_await backend.browse(std::nullopt, BrowseRequest::new_for_udp(app, "_http-alt"),
                                          std::move(verify.verify_rx));
    CO_REQUIRE(browse.has_value(), browse.error().debug());
    auto found = co_await wait_for(*browse, [&](const auto& e) { return appeared_as(e, instance); });
    far.join();
    CO_REQUIRE(test_support::exit_code(status) == 0, out);
    CO_REQUIRE(found.has_value(), "the far service was not found");
    const auto& peer = std::get<PeerAppeared>(*found);
    EXPECT_EQ(peer.interface_index, 0u);
    EXPECT_EQ(peer.service.host_name, host);
    EXPECT_EQ(peer.service.port, 4343);
    EXPECT_EQ(peer.service.protocol, "_udp");
    EXPECT_EQ(peer.service.ip_addrs, std::vector{boost::asio::ip::make_address("169.254.61.2")});

    // Only the full name counts: the interface index of the request is not looked at.
    (void)verify.verify_tx.try_send(VerifyRequest{ServiceRef{full_name}, 12345});
    auto removed = co_await wait_for(*browse, [](const auto& e) { return std::holds_alternative<PeerDisappeared>(e); });
    CO_REQUIRE(removed.has_value(), "the silent service was not removed");
    EXPECT_EQ(std::get<PeerDisappeared>(*removed), (PeerDisappeared{ServiceRef{full_name}, 0}));
  }());
}

// Every peer advertises the loopback addresses beside its own: two registrations that share an
// address under different host names must both keep their names.
TEST_F(InternalBackendLinkTest, RegistrationsSharingAnAddressKeepTheirNames) {
  ZELTO_RUN_IN_NETNS();
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const ServiceInfo one = ServiceInfo::new_tcp(app, announce(55), {loopback, boost::asio::ip::make_address(kNear)},
                                               kPort, "_http-alt");
  const ServiceInfo two = ServiceInfo::new_tcp(app, announce(66), {loopback, boost::asio::ip::make_address(kNear)},
                                               kPort + 1, "_http-alt");

  rt->block_on([&]() -> Task<void> {
    InternalDnsSd backend;
    VerifyChannel verify = verify_channel();
    auto browse = co_await backend.browse(near_interface(), BrowseRequest::new_tcp(app, "_http-alt"),
                                          std::move(verify.verify_rx));
    CO_REQUIRE(browse.has_value(), browse.error().debug());
    auto first = co_await backend.register_service(std::nullopt, one);
    CO_REQUIRE(first.has_value(), first.error().debug());
    auto found_one = co_await wait_for(*browse, [&](const auto& e) { return appeared_as(e, one.instance_name); });
    CO_REQUIRE(found_one.has_value(), "the first registration was not found");
    auto second = co_await backend.register_service(std::nullopt, two);
    CO_REQUIRE(second.has_value(), second.error().debug());
    auto found_two = co_await wait_for(*browse, [&](const auto& e) { return appeared_as(e, two.instance_name); });
    EXPECT_TRUE(found_two.has_value()) << "the second registration was not found under its own name";
    // Past their first `Ok`, neither stream reports a forced rename.
    InternalRegistrationStream* streams[] = {&*first, &*second};
    for (InternalRegistrationStream* stream : streams) {
      auto opening = co_await stream->next();
      EXPECT_EQ(opening, TransportCondition::Ok);
      auto later = co_await next_within(*stream, std::chrono::seconds(3));
      EXPECT_EQ(later, std::nullopt);
    }
  }());
}

// An outside responder on the far host: it resolves our registration as a peer of another make
// would, and what it publishes under our naming comes to our browse and goes again.
TEST_F(InternalBackendLinkTest, AnOutsideDaemonResolvesOurRegistrationAndItsOwnServiceComesAndGoes) {
  ZELTO_RUN_IN_NETNS();
  test_support::AvahiDaemon avahi(*link, "mdn1", "outside");
  if (avahi.error().ends_with("is missing")) GTEST_SKIP() << avahi.error();
  ASSERT_EQ(avahi.error(), "");
  const ServiceInfo ours = ServiceInfo::new_tcp(app, announce(33), {}, kPort, "_http-alt");
  const ServiceInfo theirs = ServiceInfo::new_tcp(app, announce(44), {}, kPort + 7, "_http-alt");

  rt->block_on([&]() -> Task<void> {
    InternalDnsSd backend;
    auto registration = co_await backend.register_service(std::nullopt, ours);
    CO_REQUIRE(registration.has_value(), registration.error().debug());
    auto first = co_await registration->next();
    EXPECT_EQ(first, TransportCondition::Ok);

    // Probing and announcing take a second or two, so the daemon is asked until our instance is there.
    const auto found = avahi.resolved_one("_http-alt._tcp", [&](const auto& b) {
      return b.instance == ours.instance_name && b.protocol == "IPv4";
    });
    CO_REQUIRE(found.has_value(), "avahi-browse did not resolve " + ours.instance_name);
    EXPECT_EQ(found->interface, "mdn1");
    EXPECT_EQ(found->type, "_http-alt._tcp");
    EXPECT_EQ(found->domain, "local");
    EXPECT_EQ(found->host + ".", ours.host_name);
    EXPECT_EQ(found->address, kNear);
    EXPECT_EQ(found->port, std::to_string(kPort));

    VerifyChannel verify = verify_channel();
    auto browse = co_await backend.browse(near_interface(), BrowseRequest::new_tcp(app, "_http-alt"),
                                          std::move(verify.verify_rx));
    CO_REQUIRE(browse.has_value(), browse.error().debug());
    std::optional<test_support::BackgroundCommand> publisher;
    publisher.emplace(avahi.client("exec avahi-publish-service " + test_support::shell_quote(theirs.instance_name) +
                                   " _http-alt._tcp " + std::to_string(theirs.port) + " 2>&1"));
    EXPECT_TRUE(publisher->wait_output("Established under name", kLimit)) << publisher->output();
    // Each family's resolution comes on its own; the IPv4 one carries the far end's address.
    const auto far = boost::asio::ip::make_address("169.254.61.2");
    auto appeared = co_await wait_for(*browse, [&](const auto& e) {
      if (!appeared_as(e, theirs.instance_name)) return false;
      const auto& addrs = std::get<PeerAppeared>(e).service.ip_addrs;
      return std::find(addrs.begin(), addrs.end(), far) != addrs.end();
    });
    CO_REQUIRE(appeared.has_value(), "the outside service was not found at its IPv4 address");
    const auto& peer = std::get<PeerAppeared>(*appeared);
    EXPECT_EQ(peer.interface_index, near_interface().index);
    EXPECT_EQ(peer.service.port, theirs.port);
    EXPECT_EQ(peer.service.host_name, "outside.local.");
    const ParsedAnnounce read = peer.service.remote_announce(app);
    EXPECT_TRUE(read && *read && (*read)->network_id == transports::NetworkId{44});

    // Withdrawn by its publisher's end, the goodbye reaches the browse.
    publisher.reset();
    const std::string full_name = ServiceRef::from_service_info(theirs).full_name;
    auto removed = co_await wait_for(*browse, [&](const auto& e) {
      const auto* d = std::get_if<PeerDisappeared>(&e);
      return d != nullptr && d->service.full_name == full_name;
    });
    EXPECT_TRUE(removed.has_value()) << "the outside service's withdrawal was not seen";
  }());
}

// ---------------------------------------------------------------- on the wire, read by outside tools

// What the host's interfaces hold, as a LAN instance advertises it with its default settings
// (both families, link-local addresses kept): loopback addresses included.
std::vector<boost::asio::ip::address> advertised_addresses() {
  std::vector<boost::asio::ip::address> out;
  auto interfaces = transports::get_interfaces();
  if (!interfaces) return out;
  for (const auto& i : *interfaces) {
    if (!i.is_awdl()) out.insert(out.end(), i.addresses.begin(), i.addresses.end());
  }
  return out;
}

// The widest announce there is: every field present and at its longest text.
transports::LocalDiscoveryAnnounce longest_announce() {
  transports::LocalDiscoveryAnnounce a;
  a.network_id = transports::NetworkId{0xffffffffu};
  a.wifi_aware_udp_port = 65535;
  a.transport_protocol.bits = 0xff;
  return a;
}

// One resource record of a response as tshark dissected it.
struct WireRecord {
  int port = 0;  // where the response went: 5353 for the group, else a querier's own port
  bool authoritative = false;
  std::string name;
  int type = 0;
  bool cache_flush = false;
  long ttl = 0;
  int length = 0;
  int srv_port = -1;
  std::string srv_target;
};

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(by, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Every record of every mDNS response in the capture, one line each, as tshark's dissection
// reads them (jq picks the fields out of its JSON).
constexpr const char* kRecordsOfCapture =
    R"jq(.[]._source.layers | select(.mdns["dns.flags_tree"]["dns.flags.response"] == "1")
  | .udp["udp.dstport"] as $port | .mdns["dns.flags_tree"]["dns.flags.authoritative"] as $aa
  | (.mdns.Answers // {}), (.mdns["Additional records"] // {}), (.mdns["Authoritative nameservers"] // {})
  | .[] | [$port, $aa,
           (.["dns.resp.name"] // ([.["dns.srv.service"], .["dns.srv.proto"], .["dns.srv.name"]] | join("."))),
           .["dns.resp.type"], .["dns.resp.cache_flush"], .["dns.resp.ttl"], .["dns.resp.len"],
           (.["dns.srv.port"] // "-1"), (.["dns.srv.target"] // "")] | join(";"))jq";

std::vector<WireRecord> records_of(const std::filesystem::path& capture, std::string* text) {
  *text = test_support::run_checked("tshark -n -r " + test_support::shell_quote(capture.string()) +
                                    " -Y mdns -T json 2>/dev/null | jq -r " +
                                    test_support::shell_quote(kRecordsOfCapture));
  std::vector<WireRecord> out;
  for (const auto& line : split(*text, '\n')) {
    const auto f = split(line, ';');
    if (f.size() != 9) continue;
    out.push_back(WireRecord{std::atoi(f[0].c_str()), f[1] == "1", f[2], std::atoi(f[3].c_str()), f[4] == "1",
                             std::atol(f[5].c_str()), std::atoi(f[6].c_str()), std::atoi(f[7].c_str()), f[8]});
  }
  return out;
}

TEST_F(InternalBackendLinkTest, DigsQueriesAndOurAnnouncementsReadAsRegisteredInTshark) {
  ZELTO_RUN_IN_NETNS();
  for (const char* tool : {"dig", "tshark", "jq"}) {
    if (!test_support::tool_available(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // dig's query to the group leaves the far host by the link.
  ASSERT_TRUE(test_support::run(link->there("ip route add 224.0.0.0/4 dev mdn1")).has_value());
  const auto addresses = advertised_addresses();
  const ServiceInfo tcp = ServiceInfo::new_tcp(app, longest_announce(), addresses, kPort, "_http-alt");
  const ServiceInfo udp = ServiceInfo::new_udp(app, longest_announce(), addresses, kPort + 1, "_http-alt");
  // The longest instance name still fits one label.
  ASSERT_LE(tcp.instance_name.size(), 63u) << tcp.instance_name;
  const std::string tcp_full = ServiceRef::from_service_info(tcp).full_name;
  const std::string udp_full = ServiceRef::from_service_info(udp).full_name;
  const auto dotless = [](const std::string& name) { return name.substr(0, name.size() - 1); };

  test_support::TempDir dir("mdns-capture");
  const auto pcap = dir.file("mdns.pcapng");
  std::optional<test_support::BackgroundCommand> capture;
  capture.emplace(
      link->there("exec tshark -n -i mdn1 -f 'udp port 5353' -w " + test_support::shell_quote(pcap.string()) + " 2>&1"));
  ASSERT_TRUE(capture->wait_output("Capturing on", kLimit)) << capture->output();

  struct Query {
    std::string name;
    const char* type;
  };
  const Query queries[] = {
      {"_http-alt._tcp.local.", "PTR"}, {"_http-alt._udp.local.", "PTR"}, {tcp_full, "SRV"}, {udp_full, "SRV"},
      {tcp_full, "TXT"},                {udp_full, "TXT"},                {tcp.host_name, "A"}, {tcp.host_name, "AAAA"},
  };
  rt->block_on([&]() -> Task<void> {
    InternalDnsSd backend;
    auto tcp_registration = co_await backend.register_service(std::nullopt, tcp);
    CO_REQUIRE(tcp_registration.has_value(), tcp_registration.error().debug());
    auto udp_registration = co_await backend.register_service(std::nullopt, udp);
    CO_REQUIRE(udp_registration.has_value(), udp_registration.error().debug());
    // Once a browse has found both, the probes are over and the responders answer.
    for (const ServiceInfo* service : {&tcp, &udp}) {
      VerifyChannel verify = verify_channel();
      transports::Interface on = near_interface();
      BrowseRequest request = service == &tcp ? BrowseRequest::new_tcp(app, "_http-alt")
                                              : BrowseRequest::new_for_udp(app, "_http-alt");
      auto browse = co_await backend.browse(std::move(on), std::move(request), std::move(verify.verify_rx));
      CO_REQUIRE(browse.has_value(), browse.error().debug());
      auto found = co_await wait_for(*browse, [&](const auto& e) { return appeared_as(e, service->instance_name); });
      CO_REQUIRE(found.has_value(), service->instance_name + " was not found");
    }
    std::string digs;
    for (const auto& q : queries) {
      digs += "dig -p 5353 @224.0.0.251 +norec +time=1 +tries=1 " + test_support::shell_quote(q.name) + " " + q.type +
              " >/dev/null 2>&1 & ";
    }
    (void)test_support::run(link->there(digs + "wait"));
    // Stopped while the services stand, so the goodbyes of their end are not among the records.
    capture.reset();
  }());

  std::string text;
  const auto records = records_of(pcap, &text);
  struct Expected {
    std::string name;
    int type;
    bool cache_flush;
    long ttl;
    int length;  // 0: not checked
  };
  const Expected expected[] = {
      // Shared: every peer answers for the service type.
      {"_http-alt._tcp.local", 12, false, 4500, 0},
      {"_http-alt._udp.local", 12, false, 4500, 0},
      // Unique to us: an answer replaces what caches hold.
      {dotless(tcp_full), 33, true, 120, 0},
      {dotless(udp_full), 33, true, 120, 0},
      // No keys: one empty string, one zero byte.
      {dotless(tcp_full), 16, true, 4500, 1},
      {dotless(udp_full), 16, true, 4500, 1},
      {dotless(tcp.host_name), 1, true, 120, 4},
      {dotless(tcp.host_name), 28, true, 120, 16},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name + " type " + std::to_string(e.type));
    int announced = 0;
    int to_dig = 0;
    for (const auto& r : records) {
      if (r.name != e.name || r.type != e.type) continue;
      EXPECT_TRUE(r.authoritative);
      if (e.length != 0) {
        EXPECT_EQ(r.length, e.length);
      }
      if (e.type == 33) {
        EXPECT_EQ(r.srv_port, e.name == dotless(tcp_full) ? kPort : kPort + 1);
        EXPECT_EQ(r.srv_target, dotless(tcp.host_name));
      }
      if (r.port == 5353) {
        ++announced;
        EXPECT_EQ(r.cache_flush, e.cache_flush);
        EXPECT_EQ(r.ttl, e.ttl);
      } else {
        // To a plain DNS client: no cache-flush bit, and at most 10 seconds in its cache.
        ++to_dig;
        EXPECT_FALSE(r.cache_flush);
        EXPECT_LE(r.ttl, 10);
      }
    }
    EXPECT_GT(announced, 0) << text;
    EXPECT_GT(to_dig, 0) << text;
  }
}

// The far host, written with scapy and by hand: once it hears the browse's query, it sends
// announcements whose names break the wire's rules (each carries our prefix, so one read wrongly
// would come to the browse), queries with such names to the registering responder, and last the
// announcement of a service at the limits: an instance label of 63 bytes whose host name is 255
// bytes on the wire.
constexpr const char* kNameLimits = R"(import struct,sys
from scapy.layers.dns import DNS,DNSRR,DNSRRSRV
prefix=sys.argv[1].encode()
def label(b): return bytes([len(b)])+b
def name(*labels): return b''.join(label(x) for x in labels)+b'\0'
ptr_owner=name(b'_http-alt',b'_udp',b'local')
def head(qd,an,flags=0x8400): return struct.pack('!HHHHHH',0,flags,qd,an,0,0)
def ptr(rdata,rdlen=None):
  return head(0,1)+ptr_owner+struct.pack('!HHIH',12,1,4500,len(rdata) if rdlen is None else rdlen)+rdata
at=12+len(ptr_owner)+10
bad=[
  ptr(label(prefix+b'x'*(64-len(prefix)))+name(b'_http-alt',b'_udp',b'local')),  # a label of 64 bytes
  ptr(struct.pack('!H',0xc000|at)),  # a pointer to itself
  ptr(label(prefix+b'p')+b'\xc0\xff'),  # a pointer past the end
  ptr(label(prefix+b'n'*(63-len(prefix)))+name(b'a'*63,b'b'*63,b'c'*63,b'local')),  # 263 bytes
  ptr(label(prefix+b'r')+bytes([50])+b'short'),  # a label longer than what is left
  ptr(label(prefix+b't')+name(b'_http-alt',b'_udp',b'local'),rdlen=200),  # rdata past the end
  head(0,1)+ptr_owner[:5],  # a record cut short
]
queries=[
  head(1,0,0)+struct.pack('!H',0xc00c)+struct.pack('!HH',33,1),  # a question naming itself
  head(1,0,0)+label(b'q'*64)+struct.pack('!HH',33,1),
  head(1,0,0)+b'\x05ab',
]
inst=prefix+b'g'*(63-len(prefix))
full=inst+b'._http-alt._udp.local.'
host=b'.'.join([b'h'*63,b'i'*63,b'j'*63,b'k'*55,b'local'])+b'.'
good=DNS(id=0,qr=1,aa=1,qd=None,qdcount=0,an=DNSRR(rrname=b'_http-alt._udp.local.',type='PTR',ttl=4500,rdata=full)
  /DNSRRSRV(rrname=full,rclass=0x8001,ttl=120,port=4545,target=host)
  /DNSRR(rrname=full,type='TXT',rclass=0x8001,ttl=4500,rdata=[b''])
  /DNSRR(rrname=host,type='A',rclass=0x8001,ttl=120,rdata='169.254.61.2'))
for p in bad+queries: s.sendto(p,('224.0.0.251',5353))
s.sendto(bytes(good),('224.0.0.251',5353))
)";

TEST_F(InternalBackendLinkTest, NamesAtTheWiresLimitsAreFoundAndBrokenOnesAreIgnored) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string prefix = "zelto" + app.hashed_string() + "_";
  const std::string instance = prefix + std::string(63 - prefix.size(), 'g');
  const std::string host = std::string(63, 'h') + "." + std::string(63, 'i') + "." + std::string(63, 'j') + "." +
                           std::string(55, 'k') + ".local.";
  const ServiceInfo ours = ServiceInfo::new_tcp(app, announce(77), {}, kPort, "_http-alt");

  rt->block_on([&]() -> Task<void> {
    InternalDnsSd backend;
    auto registration = co_await backend.register_service(std::nullopt, ours);
    CO_REQUIRE(registration.has_value(), registration.error().debug());
    int status = 0;
    std::string out;
    std::jthread far([&] {
      out = test_support::run_with_input(
          link->there("/usr/bin/python3 - " + test_support::shell_quote(prefix)) + " 2>&1",
          std::string(kFarHearsTheBrowse) + kNameLimits, &status);
    });
    VerifyChannel verify = verify_channel();
    auto browse = co_await backend.browse(std::nullopt, BrowseRequest::new_for_udp(app, "_http-alt"),
                                          std::move(verify.verify_rx));
    CO_REQUIRE(browse.has_value(), browse.error().debug());
    std::vector<std::string> appeared;
    auto found = co_await wait_for(*browse, [&](const auto& e) {
      if (const auto* a = std::get_if<PeerAppeared>(&e)) appeared.push_back(a->service.instance_name);
      return appeared_as(e, instance);
    });
    far.join();
    CO_REQUIRE(test_support::exit_code(status) == 0, out);
    CO_REQUIRE(found.has_value(), "the service at the limits was not found");
    const auto& peer = std::get<PeerAppeared>(*found);
    EXPECT_EQ(peer.service.host_name, host);
    EXPECT_EQ(peer.service.port, 4545);
    EXPECT_EQ(peer.service.ip_addrs, std::vector{boost::asio::ip::make_address("169.254.61.2")});
    // The broken names came first, and none became a service.
    EXPECT_EQ(appeared, std::vector{instance});

    // The registering responder heard the broken queries and still answers a new browse's.
    VerifyChannel fresh_verify = verify_channel();
    auto fresh = co_await backend.browse(std::nullopt, BrowseRequest::new_tcp(app, "_http-alt"),
                                         std::move(fresh_verify.verify_rx));
    CO_REQUIRE(fresh.has_value(), fresh.error().debug());
    auto answered = co_await wait_for(*fresh, [&](const auto& e) { return appeared_as(e, ours.instance_name); });
    EXPECT_TRUE(answered.has_value()) << "the registration no longer answers";
  }());
}

// ---------------------------------------------------------------- what a remote peer receives

// Each host advertises what its interfaces hold, loopback addresses included: across the link, a
// resolution must hand the browse the far host's link addresses of both families, and only those,
// since its 127.0.0.1 and ::1 would lead back here (the resolver alone may settle on those and
// leave a family empty); over the loopback interface, where they do lead to the host that sent
// them, a host's own registration keeps them, so two peers of one host still meet.
TEST_F(InternalBackendLinkTest, TheFarHostsLoopbackAddressesStayBehindAndOurOwnOverLoopbackStay) {
  ZELTO_RUN_IN_NETNS();
  const auto far = boost::asio::ip::make_address("169.254.61.2");
  std::optional<runtime::Runtime> far_rt;
  std::optional<InternalRegistrationStream> far_registration;
  ServiceInfo far_service;
  // Registered from a thread inside the far namespace: the responder and its sockets live there.
  const std::string entered = test_support::run_in_netns_of(link->far_pid(), [&] {
    far_service = ServiceInfo::new_tcp(app, announce(88), advertised_addresses(), kPort, "_http-alt");
    auto made = runtime::Runtime::create();
    if (!made) return;
    far_rt.emplace(std::move(*made));
    InternalDnsSd far_backend;
    auto registered = far_rt->block_on(far_backend.register_service(std::nullopt, far_service));
    if (registered) far_registration.emplace(std::move(*registered));
  });
  ASSERT_EQ(entered, "");
  ASSERT_TRUE(far_registration.has_value());
  // What the far host advertises holds its loopback addresses.
  const auto& far_advertised = far_service.ip_addrs;
  ASSERT_NE(std::find(far_advertised.begin(), far_advertised.end(), boost::asio::ip::make_address("127.0.0.1")),
            far_advertised.end());
  ASSERT_NE(std::find(far_advertised.begin(), far_advertised.end(), far), far_advertised.end());
  const auto far_v6 = std::find_if(far_advertised.begin(), far_advertised.end(), [](const auto& ip) {
    return ip.is_v6() && ip.to_v6().is_link_local();
  });
  ASSERT_NE(far_v6, far_advertised.end()) << "the far end holds no IPv6 link-local address";
  // As it travels: the far host's scope stays there; the browse reports the scope beside it.
  auto far_unscoped = far_v6->to_v6();
  far_unscoped.scope_id(0);
  const boost::asio::ip::address far_link_local = far_unscoped;
  const std::uint32_t near_index = if_nametoindex("mdn0");

  // A peer of the near host that only has its loopback addresses to give, as on a host whose
  // only interface is the loopback one; the responders of one host meet over it too.
  const ServiceInfo near_service = ServiceInfo::new_tcp(
      app, announce(99), {boost::asio::ip::make_address("127.0.0.1")}, kPort + 1, "_http-alt");

  rt->block_on([&]() -> Task<void> {
    InternalDnsSd backend;
    auto near_registration = co_await backend.register_service(std::nullopt, near_service);
    CO_REQUIRE(near_registration.has_value(), near_registration.error().debug());
    VerifyChannel verify = verify_channel();
    // As a LAN instance browses: on every interface.
    auto browse = co_await backend.browse(std::nullopt, BrowseRequest::new_tcp(app, "_http-alt"),
                                          std::move(verify.verify_rx));
    CO_REQUIRE(browse.has_value(), browse.error().debug());

    std::vector<boost::asio::ip::address> far_received;
    bool far_at_link = false;
    bool far_at_link_local = false;
    bool near_at_loopback = false;
    const auto has = [](const std::vector<boost::asio::ip::address>& list, const boost::asio::ip::address& ip) {
      return std::find(list.begin(), list.end(), ip) != list.end();
    };
    auto done = co_await wait_for(*browse, [&](const auto& e) {
      const auto* a = std::get_if<PeerAppeared>(&e);
      if (a == nullptr) return false;
      const auto& ips = a->service.ip_addrs;
      if (a->service.instance_name == far_service.instance_name) {
        far_received.insert(far_received.end(), ips.begin(), ips.end());
        far_at_link = far_at_link || has(ips, far);
        // Under the interface it was heard on, which scopes it.
        far_at_link_local = far_at_link_local || (has(ips, far_link_local) && a->interface_index == near_index);
      } else if (a->service.instance_name == near_service.instance_name) {
        near_at_loopback = near_at_loopback || has(ips, boost::asio::ip::make_address("127.0.0.1"));
      }
      return far_at_link && far_at_link_local && near_at_loopback;
    });
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(far_at_link) << "the far service was not found at its link address";
    EXPECT_TRUE(far_at_link_local) << "the far service was not found at " << far_link_local.to_string() << "%mdn0";
    EXPECT_TRUE(near_at_loopback) << "our own service was not found at 127.0.0.1 over the loopback interface";
    for (const auto& ip : far_received) EXPECT_FALSE(ip.is_loopback()) << ip.to_string();
  }());
  far_registration.reset();
}

}  // namespace
}  // namespace zelto::discovery_mdns::platform::internal
