// The browse side's bookkeeping without a network: which resolved services become PeerAppeared
// on which interface, and which removals become PeerDisappeared.
#include "discovery_mdns/platform/internal/internal_dns_sd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "runtime/runtime.h"

namespace zelto::discovery_mdns::platform::internal {
namespace {

using boost::asio::ip::make_address;

// The filter handed to the tables. kFull begins with it, so a service under that name passes.
constexpr std::string_view kPrefix = "zelto0f1e2d3c_";
const std::string kFull = "zelto0f1e2d3c_PEER._http-alt._tcp.local.";

// Seen on two links, 3 and 4. Neither index may turn up in a result, because IPv4 addresses are
// filed under the selected interface or 0.
SeenAddress v4(const char* text) { return SeenAddress{make_address(text), {{"eth0", 3}, {"eth1", 4}}}; }
// Seen on a single interface whose index is the scope, so the expected group can be read off the
// argument.
SeenAddress v6(const char* text, std::uint32_t scope) {
  return SeenAddress{make_address(text), {{"if" + std::to_string(scope), scope}}};
}

// The host name and the port are fixed, and appeared() checks that they come through unchanged.
ResolvedService resolved(std::string full_name, std::vector<SeenAddress> addresses) {
  return ResolvedService{"_http-alt._tcp.local.", std::move(full_name), "zeltoPEER.local.", 4242, {}, std::nullopt,
                         std::move(addresses)};
}

// Interface index -> sorted address texts, of every PeerAppeared in `items`.
std::map<std::uint32_t, std::vector<std::string>> appeared(const std::deque<DnsSdPlatformEvent>& items) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  for (const auto& item : items) {
    const auto* a = std::get_if<PeerAppeared>(&item);
    if (a == nullptr) continue;
    EXPECT_EQ(a->service.instance_name, "zelto0f1e2d3c_PEER");
    EXPECT_EQ(a->service.host_name, "zeltoPEER.local.");
    EXPECT_EQ(a->service.port, 4242);
    EXPECT_EQ(a->service.protocol, "_tcp");
    // Creates the entry on first sight. A second item for the same interface would find it already
    // filled, which the next check reports.
    auto& list = out[a->interface_index];
    EXPECT_TRUE(list.empty()) << "two groups for interface " << a->interface_index;
    for (const auto& ip : a->service.ip_addrs) list.push_back(ip.to_string());
    // Sorted so that the order of the addresses within a group does not matter to the comparison.
    std::sort(list.begin(), list.end());
  }
  return out;
}

TEST(BrowseTableTest, AddressesAreGroupedByInterfaceAndLoopbackOnesOnlyKeptOverLoopback) {
  // Interface 1 is the loopback one; the others are links.
  const auto loopback = [](std::uint32_t index) { return index == 1; };
  const SeenAddress v4_on_lo{make_address("127.0.0.1"), {{"lo", 1}}};
  // The link is listed first and the loopback interface second, so the address is kept only if the
  // whole list is searched.
  const SeenAddress v4_on_lo_and_link{make_address("127.0.0.1"), {{"eth0", 3}, {"lo", 1}}};
  struct Case {
    const char* what;
    std::uint32_t selected;
    std::vector<SeenAddress> addresses;
    std::map<std::uint32_t, std::vector<std::string>> groups;
  };
  const Case cases[] = {
      {"IPv4 under any, IPv6 under its scope",
       0,
       {v4("192.0.2.1"), v4("192.0.2.2"), v6("fe80::1", 7)},
       {{0, {"192.0.2.1", "192.0.2.2"}}, {7, {"fe80::1"}}}},
      {"IPv4 under the selected interface, other scopes dropped",
       7,
       {v4("192.0.2.1"), v6("fe80::9", 9), v6("fe80::7", 7)},
       {{7, {"192.0.2.1", "fe80::7"}}}},
      {"only an IPv6 address of another scope", 7, {v6("fe80::9", 9)}, {}},
      {"no address at all", 0, {}, {}},
      // A far host's loopback addresses would lead back to this one.
      {"a far host's loopback addresses over a link",
       0,
       {v4("127.0.0.1"), v4("169.254.1.2"), v6("::1", 7), v6("fe80::2", 7)},
       {{0, {"169.254.1.2"}}, {7, {"fe80::2"}}}},
      {"all of 127/8 is loopback", 0, {v4("127.1.2.3"), v4("192.0.2.1")}, {{0, {"192.0.2.1"}}}},
      {"only loopback addresses over a link: no peer", 7, {v4("127.0.0.1"), v6("::1", 7)}, {}},
      {"over the loopback interface they stay", 0, {v4_on_lo, v6("::1", 1)}, {{0, {"127.0.0.1"}}, {1, {"::1"}}}},
      {"seen over the loopback interface as well", 0, {v4_on_lo_and_link}, {{0, {"127.0.0.1"}}}},
  };
  for (const auto& c : cases) {
    // A new table for each case keeps one case's record out of the next, and the loopback test
    // passed in makes the result independent of the interfaces of the machine.
    BrowseTable table(std::string(kPrefix), c.selected, loopback);
    std::deque<DnsSdPlatformEvent> out;
    table.on_event(resolved(kFull, c.addresses), out);
    EXPECT_EQ(appeared(out), c.groups) << c.what;
    // The table must remember the service exactly when it yielded something: a service whose
    // addresses were all dropped leaves no entry behind.
    EXPECT_EQ(table.found().contains(kFull), !c.groups.empty()) << c.what;
  }
  // The real test this time, with the one index that is certain to belong to no interface.
  EXPECT_FALSE(is_loopback_interface(0));
}

TEST(BrowseTableTest, ServicesOutsideThePrefixOrWithUnsplittableNamesYieldNothing) {
  // The first name fails the prefix test. The other two pass it and fail later, when the full name
  // is split into its parts.
  const std::string names[] = {
      "zelto99999999_PEER._http-alt._tcp.local.",  // another application's
      "zelto0f1e2d3c_PEER",                         // no dot at all
      "zelto0f1e2d3c_PEER._http-alt",               // no protocol label
  };
  for (const auto& name : names) {
    // The real loopback test is the default here, but it is not called: neither address below is a
    // loopback one.
    BrowseTable table(std::string(kPrefix), 0);
    std::deque<DnsSdPlatformEvent> out;
    table.on_event(resolved(name, {v4("192.0.2.1"), v6("fe80::1", 7)}), out);
    // The removal follows a resolution that yielded nothing, so it has nothing to withdraw either.
    table.on_event(ServiceRemoved{"_http-alt._tcp.local.", name}, out);
    EXPECT_TRUE(out.empty()) << name;
    EXPECT_TRUE(table.found().empty()) << name;
  }
}

TEST(BrowseTableTest, ARemovalReportsEveryInterfaceOnceAndOnlyForReportedServices) {
  BrowseTable table(std::string(kPrefix), 0);
  std::deque<DnsSdPlatformEvent> out;
  // Never reported: nothing to withdraw.
  table.on_event(ServiceRemoved{"_http-alt._tcp.local.", kFull}, out);
  EXPECT_TRUE(out.empty());

  table.on_event(resolved(kFull, {v4("192.0.2.1")}), out);
  // A later resolution adds an interface and keeps the earlier one.
  table.on_event(resolved(kFull, {v6("fe80::1", 7)}), out);
  // 0 comes from the IPv4 address, as no interface is selected, and 7 from the scope of the IPv6
  // one.
  EXPECT_EQ(table.found().at(kFull), (std::set<std::uint32_t>{0, 7}));
  // Takes the two PeerAppeared items away, so that what follows sees only the items of the
  // removal.
  out.clear();

  table.on_event(ServiceRemoved{"_http-alt._tcp.local.", kFull}, out);
  std::set<std::uint32_t> gone;
  for (const auto& item : out) {
    // Throws, and so fails the test, if the removal queued any other kind of item.
    const auto& d = std::get<PeerDisappeared>(item);
    EXPECT_EQ(d.service.full_name, kFull);
    gone.insert(d.interface_index);
  }
  // The set alone would hide a repeated index; together with the count it shows that 0 and 7 were
  // each reported once.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(gone, (std::set<std::uint32_t>{0, 7}));
  EXPECT_TRUE(table.found().empty());

  out.clear();
  // The first removal took the entry out, so the same one again is silent.
  table.on_event(ServiceRemoved{"_http-alt._tcp.local.", kFull}, out);
  EXPECT_TRUE(out.empty());
}

TEST(BrowseTableTest, OtherBrowseEventsYieldNothing) {
  BrowseTable table(std::string(kPrefix), 0);
  std::deque<DnsSdPlatformEvent> out;
  // All three name the right type, and the second even a matching service, but without resolved
  // addresses there is no peer to report.
  table.on_event(SearchStarted{"_http-alt._tcp.local."}, out);
  table.on_event(ServiceFound{"_http-alt._tcp.local.", kFull}, out);
  table.on_event(SearchStopped{"_http-alt._tcp.local."}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(table.found().empty());
}

TEST(ResponderNamesTest, AConflictedInstanceTakesTheNextNumberWithinOneLabel) {
  // 63 bytes is the longest label DNS allows, so there is no room left for a suffix.
  const std::string long_name(63, 'x');
  struct Case {
    std::string name;
    std::string alternative;
  };
  // The suffix " (2)" takes 4 of the 63 bytes, which leaves 59 for the base. With 58 letters
  // before the "é", byte 59 is its first half, so the cut moves back to 58; with 57 letters the
  // "é" ends exactly at 59 and stays.
  const Case cases[] = {
      {"peer", "peer (2)"},
      {"peer (2)", "peer (3)"},
      {"peer (41)", "peer (42)"},
      // Not a number of ours: the whole name is the base.
      {"peer (x)", "peer (x) (2)"},
      {"peer ()", "peer () (2)"},
      {long_name, std::string(59, 'x') + " (2)"},
      // A cut never splits a UTF-8 sequence ("é" is two bytes).
      {std::string(58, 'x') + "\xC3\xA9xx", std::string(58, 'x') + " (2)"},
      // A cut just after a whole "é" keeps it.
      {std::string(57, 'x') + "\xC3\xA9xx", std::string(57, 'x') + "\xC3\xA9 (2)"},
  };
  for (const auto& c : cases) {
    const std::string got = alternative_instance_name(c.name);
    EXPECT_EQ(got, c.alternative) << c.name;
    // The limit counts bytes and not characters, which is what size() gives.
    EXPECT_LE(got.size(), 63u) << c.name;
    // The renamed name is one the announce reader treats as conflicted.
    EXPECT_TRUE(got.ends_with(")"));
  }
}

TEST(ResponderNamesTest, HostNamesAreReportedAsTheirBytesWithAFinalDot) {
  struct Case {
    const char* escaped;
    std::string text;
  };
  // Three digits after a backslash are one byte in decimal: 195 and 164 are C3 and A4, the UTF-8
  // form of "ä", and 032 is a space. A final dot is added only where it is missing.
  const Case cases[] = {
      {"plain.local", "plain.local."},
      {"plain.local.", "plain.local."},
      {"f\\195\\164rhost.local", "f\xC3\xA4rhost.local."},
      {"with\\032space.local", "with space.local."},
      // A dot inside a label stays escaped, or the label would read as two.
      {"a\\.b.local", "a\\.b.local."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_text(c.escaped), c.text) << c.escaped;
}

TEST(ResponderNamesTest, DescriptionsOfOurOwnServicesAreAccepted) {
  const transports::AppName app("app", 7);
  transports::LocalDiscoveryAnnounce announce;
  // Takes the three ways a service is made, so that a change to the names they produce which the
  // responder would refuse is noticed here.
  for (const auto& service :
       {ServiceInfo::new_tcp(app, announce, {}, 1, "_http-alt"), ServiceInfo::new_udp(app, announce, {}, 2, "_http-alt"),
        ServiceInfo::new_for_awdl(app, announce, {make_address("169.254.1.1")}, 3, "_http-alt")}) {
    // The same form the back-end passes when it registers: the parts joined by dots, with a final
    // dot.
    const std::string type = service.service_name + "." + service.protocol + "." + service.domain + ".";
    auto d = Responder::describe_service(type, service.instance_name, service.host_name, service.ip_addrs, service.port,
                                         {});
    // Has to stop the test on failure, since the lines below read the description.
    ASSERT_TRUE(d.has_value()) << d.error().debug();
    // The type is split: its first two labels stay together, and the domain is held apart without
    // the final dot.
    EXPECT_EQ(d->type, service.service_name + "." + service.protocol);
    EXPECT_EQ(d->domain, "local");
    // The host name is split after its first label; joined again with the final dot it must give
    // the name that went in.
    EXPECT_EQ(d->host_label + "." + d->host_domain + ".", service.host_name);
    // The first two services bring no addresses and leave them to the responder; the awdl one
    // brings its own, which must not be replaced by automatic ones.
    EXPECT_EQ(d->automatic_addresses, service.ip_addrs.empty());
  }
  // An empty instance name is refused, and so, below, is a type without a dot to split it at.
  EXPECT_FALSE(Responder::describe_service("_http-alt._tcp.local.", "", "host.local.", {}, 1, {}).has_value());
  EXPECT_FALSE(Responder::describe_service("nodots", "peer", "host.local.", {}, 1, {}).has_value());
}

TEST(InternalDnsSdTest, AServiceNameTheResponderRefusesFailsTheRegistrationWithoutEndingTheProcess) {
  // register_service is a coroutine task, so it takes a runtime to carry it to its result.
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  const transports::AppName app("app", 7);
  // A name without the leading underscore, an empty one, and one whose inner dot would make it two
  // labels.
  for (const char* name : {"http-alt", "", "_has.dot"}) {
    InternalDnsSd backend;
    auto registered = rt->block_on(backend.register_service(
        std::nullopt, ServiceInfo::new_tcp(app, transports::LocalDiscoveryAnnounce{}, {}, 1, name)));
    // Stops the test if the registration went through, because the next line may read the error
    // only when there is one.
    ASSERT_FALSE(registered.has_value()) << name;
    EXPECT_EQ(registered.error().kind, ResponderError::Kind::Message) << name;
  }
}

}  // namespace
}  // namespace zelto::discovery_mdns::platform::internal
