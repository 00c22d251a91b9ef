/*
 * Checks that the names written for the local peer are the ones a browse filter accepts and the
 * announce parser reads back. The name tests share one fixed application, and expected names are
 * put together by hand from the hash and the announce text, so a change to the external format
 * shows up as a mismatch. Names without a usable announce are checked together with the debug
 * event they log, and failed splits with their exact error text. A silent back-end at the end is
 * held to the interface concept at compile time.
 */
#include "discovery_mdns/platform/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/test_sink.h"

namespace zelto::discovery_mdns::platform {
namespace {

using boost::asio::ip::make_address;

// The static is built on the first call and shared by the tests, so the returned reference stays
// valid while they run.
const AppName& app() {
  static const AppName a("com.example.names", 7);
  return a;
}

// Sets the two fields that the round-trip test reads back; the rest keep their defaults. Each call
// builds a new value, so the tests rely on equal announces giving equal display() text.
LocalDiscoveryAnnounce local_announce() {
  LocalDiscoveryAnnounce a;
  a.network_id = transports::NetworkId{0x0badf00d};
  a.wifi_aware_udp_port = 4711;
  return a;
}

TEST(ServiceNames, LocalRegistrationsCarryThePrefixHashAndAnnounce) {
  const std::string h = app().hashed_string();
  const std::string a = local_announce().display();
  // The label budget depends on this width: "zeltoawdl" (9) + hash (8) + "_" (1) is 18 bytes,
  // which leaves 63 - 18 = 45 for the announce.
  ASSERT_EQ(h.size(), 8u);
  ASSERT_FALSE(a.empty());
  using Make = ServiceInfo (*)(const AppName&, const LocalDiscoveryAnnounce&, std::vector<boost::asio::ip::address>,
                               std::uint16_t, std::string_view);
  // The four factories have one signature, so a function pointer in the table lets a single loop
  // body check them all.
  struct Case {
    const char* what;
    Make make;
    std::string instance;
    const char* protocol;
    bool awdl;
  };
  const std::vector<Case> cases = {
      {"lan tcp", &ServiceInfo::new_tcp, "zelto" + h + "_" + a, "_tcp", false},
      {"lan udp", &ServiceInfo::new_udp, "zelto" + h + "_" + a, "_udp", false},
      {"awdl tcp", &ServiceInfo::new_for_awdl, "zeltoawdl" + h + "_" + a, "_tcp", true},
      {"awdl udp", &ServiceInfo::new_udp_for_awdl, "zeltoawdl" + h + "_" + a, "_udp", true},
  };
  for (const auto& c : cases) {
    // One address of each family; the vector comparison below also demands that the factory keeps
    // their order.
    const std::vector addrs{make_address("192.0.2.1"), make_address("2001:db8::1")};
    const ServiceInfo info = c.make(app(), local_announce(), addrs, 4000, "_http-alt");
    EXPECT_EQ(info.instance_name, c.instance) << c.what;
    // The host carries neither the hash nor "awdl".
    EXPECT_EQ(info.host_name, "zelto" + a + ".local.") << c.what;
    EXPECT_EQ(info.service_name, "_http-alt") << c.what;
    EXPECT_EQ(info.protocol, c.protocol) << c.what;
    EXPECT_EQ(info.domain, "local") << c.what;
    EXPECT_EQ(info.is_awdl, c.awdl) << c.what;
    EXPECT_EQ(info.port, 4000) << c.what;
    EXPECT_EQ(info.ip_addrs, addrs) << c.what;
    // `domain` holds "local" without a dot, and the reference adds the final one, so the full name
    // ends in ".local.".
    EXPECT_EQ(ServiceRef::from_service_info(info).full_name,
              c.instance + "._http-alt." + c.protocol + ".local.")
        << c.what;
  }
}

// An instance name is one DNS label: the longest announce we write must leave it within 63 bytes.
TEST(ServiceNames, TheLongestInstanceNameFitsOneLabel) {
  // The AWDL prefix is four bytes longer than the LAN one, so this factory gives the longer name.
  // A field added to the announce text has to be set here to its longest form, or the bound no
  // longer covers it.
  LocalDiscoveryAnnounce longest;
  longest.network_id = transports::NetworkId{0xffffffffu};
  longest.wifi_aware_udp_port = 65535;
  longest.outer_protocol_version = 'z';
  longest.transport_protocol = transports::TransportProtocolBits{0xff};
  const auto info = ServiceInfo::new_udp_for_awdl(app(), longest, {}, 1, "_http-alt");
  EXPECT_LE(info.instance_name.size(), 63u) << info.instance_name;
  // A dot in the instance would shift the later parts: "a.b._x._tcp.local." would split into
  // instance "a", service "b" and protocol "_x".
  EXPECT_EQ(info.instance_name.find('.'), std::string::npos) << info.instance_name;
}

TEST(ServiceNames, BrowseRequestsMatchTheirOwnRegistrationsOnly) {
  const auto tcp = ServiceInfo::new_tcp(app(), local_announce(), {}, 1, "_http-alt");
  const auto awdl = ServiceInfo::new_for_awdl(app(), local_announce(), {}, 1, "_http-alt");
  const auto other = ServiceInfo::new_tcp(AppName("com.example.other", 7), local_announce(), {}, 1, "_http-alt");

  const auto lan = BrowseRequest::new_tcp(app(), "_x");
  // The literal follows the field order of BrowseRequest, so reordering its string fields would
  // still compile but change what is compared. The filter ends in "_", which closes the hash and
  // leaves the announce open.
  EXPECT_EQ(lan, (BrowseRequest{"_x", "_tcp", "local", "zelto" + app().hashed_string() + "_", false}));
  EXPECT_EQ(BrowseRequest::new_for_udp(app(), "_x").protocol, "_udp");
  const auto awdl_udp = BrowseRequest::new_for_udp_awdl(app(), "_x");
  EXPECT_EQ(awdl_udp, (BrowseRequest{"_x", "_udp", "local", "zeltoawdl" + app().hashed_string() + "_", true}));
  EXPECT_EQ(BrowseRequest::new_for_awdl(app(), "_x").protocol, "_tcp");

  // The requests ask for "_x" while the services are "_http-alt", and the UDP request accepts a
  // TCP registration's name: accepts() compares the instance name alone, not the service type or
  // protocol.
  EXPECT_TRUE(lan.accepts(tcp.instance_name));
  // Both prefixes start with "zelto", but the next bytes are the hash in one and "awdl" in the
  // other, so neither filter takes the other's names.
  EXPECT_FALSE(lan.accepts(awdl.instance_name));
  EXPECT_FALSE(lan.accepts(other.instance_name));
  EXPECT_TRUE(awdl_udp.accepts(awdl.instance_name));
  EXPECT_FALSE(awdl_udp.accepts(tcp.instance_name));
}

// What another peer of the application reads from our names is our announce, by either prefix
// and from either the service or its reference.
TEST(ServiceNames, AnAnnounceSurvivesTheTripThroughTheNames) {
  // One LAN and one AWDL factory cover both prefixes that the parser has to recognise.
  for (auto make : {&ServiceInfo::new_tcp, &ServiceInfo::new_udp_for_awdl}) {
    const auto info = make(app(), local_announce(), {}, 1, "_http-alt");
    for (const ParsedAnnounce& parsed :
         {info.remote_announce(app()), ServiceRef::from_service_info(info).remote_announce(app())}) {
      // Two layers: the outer optional says the name is ours, the inner expected says its announce
      // parsed. Both are asserted, not just expected, because the lines below dereference them.
      ASSERT_TRUE(parsed.has_value());
      ASSERT_TRUE(parsed->has_value()) << parsed->error().message();
      // `raw` is the announce alone, with prefix, hash and "_" cut off.
      EXPECT_EQ((*parsed)->raw, local_announce().display());
      EXPECT_EQ((*parsed)->network_id, local_announce().network_id);
      EXPECT_EQ((*parsed)->wifi_aware_udp_port, local_announce().wifi_aware_udp_port);
    }
  }
}

// Separates names that are not ours, which give an empty result, from names with our prefix whose
// announce is malformed, which give an error. The log differs too: a rename or a bad announce
// leaves one debug event, an unrelated name leaves none.
TEST(ServiceNames, NamesThatCarryNoUsableAnnounce) {
  const std::string lan = "zelto" + app().hashed_string() + "_";
  const std::string announce = local_announce().display();
  struct Case {
    std::string name;
    bool parse_error;
    const char* event;  // the debug message, or empty when none
  };
  const std::vector<Case> cases = {
      // A conflict rename is refused before the prefix is looked at, announce or not.
      {lan + announce + " (2)", false, "DNS-SD got a Zelto-like conflicted service name, ignoring"},
      {"somebody else (3)", false, "DNS-SD got a Zelto-like conflicted service name, ignoring"},
      {"zelto" + AppName("com.example.other", 7).hashed_string() + "_" + announce, false, ""},
      {"printer", false, ""},
      {lan + "Q2CGAQIDB", true, "DNS-SD got an invalid, Zelto-like announce: `Q2CGAQIDB`"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the event count below covers one call only.
    logging::LogCapture log;
    const ParsedAnnounce parsed = parse_remote_announce(c.name, app());
    if (c.parse_error) {
      // The optional is filled even though parsing failed, which lets a caller tell a broken
      // announce from a foreign name.
      ASSERT_TRUE(parsed.has_value()) << c.name;
      EXPECT_FALSE(parsed->has_value()) << c.name;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.name;
    }
    const auto events = log.events();
    if (*c.event == '\0') {
      // Unrelated services are ordinary on a shared network, so they must pass without a message.
      EXPECT_TRUE(events.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, logging::Level::Debug);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].message, c.event);
  }
}

TEST(ServiceNames, SplittingFullNames) {
  struct Case {
    const char* full;
    const char* instance;  // null when the split fails
    const char* service;
    const char* protocol;
    const char* domain_or_error;
  };
  // Dots at the end of the domain are dropped however many there are, while inner ones stay.
  // "a._x._tcp." has its third dot but no domain behind it, so it fails with the same error as
  // "a.b.c", which has no third dot at all.
  const Case cases[] = {
      {"a._x._tcp.local.", "a", "_x", "_tcp", "local"},
      {"a._x._tcp.local...", "a", "_x", "_tcp", "local"},
      {"a._x._tcp.local.example", "a", "_x", "_tcp", "local.example"},
      {"a._x._tcp.", nullptr, nullptr, nullptr,
       "invalid fullname, does not contain `.` separating protocol and domain"},
      {"a", nullptr, nullptr, nullptr, "invalid fullname, does not contain `.`"},
      {"a.b", nullptr, nullptr, nullptr,
       "invalid fullname, does not contain `.` separating service name from protocol and domain"},
      {"a.b.c", nullptr, nullptr, nullptr, "invalid fullname, does not contain `.` separating protocol and domain"},
  };
  for (const auto& c : cases) {
    const std::vector addrs{make_address("fe80::1")};
    auto got = ServiceInfo::new_from_full_name(c.full, "host.local.", addrs, 9);
    // A null instance marks an expected failure; the last column then holds the error text instead
    // of the domain.
    if (c.instance == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.full;
      EXPECT_EQ(got.error(), c.domain_or_error) << c.full;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.full;
    EXPECT_EQ(*got, (ServiceInfo{c.instance, "host.local.", addrs, 9, c.service, c.protocol, c.domain_or_error, false}))
        << c.full;
  }
}

TEST(ServiceNames, ReferenceProtocolAndAnnounce) {
  // Two dots are enough for a protocol, so "a.b.c" gives "c" although new_from_full_name refuses
  // that name. "a.b." gives an empty text, not nullopt, because the third piece exists but is
  // empty.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"zelto0f1e2d3c_X._http-alt._tcp.local.", "_tcp"},
      {"a.b.c", "c"},
      {"a.b.", ""},
      {"a.b", std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& [name, protocol] : cases) EXPECT_EQ(ServiceRef{name}.protocol(), protocol) << name;
  // The text is a complete instance name that parse_remote_announce would accept, but as a
  // reference it has no dot to end the first label, so nothing is read from it.
  EXPECT_FALSE(ServiceRef{"zelto" + app().hashed_string() + "_" + local_announce().display()}
                   .remote_announce(app())
                   .has_value());
}

// A back-end that yields nothing, to hold the interface to what the loop will call.
struct SilentPlatform {
  // Can be empty, since the concept asks only that the type exists.
  struct Error {};
  struct BrowseStream {
    runtime::Task<std::optional<DnsSdPlatformEvent>> next() { co_return std::nullopt; }
  };
  struct RegistrationStream {
    runtime::Task<std::optional<TransportCondition>> next() { co_return std::nullopt; }
  };
  // The concept compares return types with same_as, so a type that merely converts to this one
  // would not do.
  runtime::Task<std::expected<BrowseStream, Error>> browse(std::optional<transports::Interface>, BrowseRequest,
                                                           VerifyReceiver) {
    co_return BrowseStream{};
  }
  runtime::Task<std::expected<RegistrationStream, Error>> register_service(std::optional<transports::Interface>,
                                                                           ServiceInfo) {
    co_return RegistrationStream{};
  }
};
// A signature that drifts from the concept breaks the build here, before any test runs.
static_assert(DnsSdPlatform<SilentPlatform>);

}  // namespace
}  // namespace zelto::discovery_mdns::platform
