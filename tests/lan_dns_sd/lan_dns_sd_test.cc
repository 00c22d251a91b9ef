// Two instances on one LAN that know nothing of each other's addresses: both listen on every
// interface with DNS-SD discovery on (and multicast discovery off), each finds the other's
// registration and they replicate. The LAN is a veth pair whose ends live in two namespaces the
// test makes, A on the near end and B on the far one, so nothing leaves the machine. An
// avahi-daemon of the test's own on the far end resolves A's registration, as a peer of another
// make on the same network would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "core/session/session.h"
#include "core/two_instances_test_support.h"
#include "test_support/avahi.h"
#include "test_support/netns.h"
#include "test_support/run.h"

namespace zelto::lan_dns_sd {
namespace {

using namespace std::chrono_literals;
namespace wiring = core::two_instances::wiring;
using core::two_instances::NetnsInstance;
using Resolved = test_support::AvahiDaemon::Resolved;

constexpr const char* kNear = "169.254.53.1";
constexpr const char* kFar = "169.254.53.2";

std::string insert(std::string_view id) {
  return "INSERT INTO " + std::string(core::two_instances::kCollection) + " DOCUMENTS ({'_id': '" +
         std::string(id) + "'})";
}

// "zelto" + 8 hex digits of the application's hash + "_" + the announce; the host name is
// "zelto" + the same announce + ".local". The announce, or nothing when `r` is not of that form.
std::optional<std::string> announce_of(const Resolved& r) {
  const std::string& name = r.instance;
  if (name.size() < 15 || !name.starts_with("zelto") || name[13] != '_') return std::nullopt;
  if (!std::all_of(name.begin() + 5, name.begin() + 13, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return name.substr(14);
}

TEST(LanDnsSd, TwoInstancesFindEachOtherByDnsSdAloneAndAnOutsideDaemonSeesBoth) {
  ZELTO_RUN_IN_NETNS();
  test_support::VethLink link("sd0", "sd1", kNear, kFar);
  ASSERT_EQ(link.error(), "");
  // Without loopback addresses, each advertises its link's addresses alone: a resolution yields
  // one address of each family, and a loopback one would reach nobody across the link. (A
  // loopback interface that is only down keeps its addresses, and they are still advertised.)
  const std::string no_loopback = "ip link set lo down && ip addr flush dev lo";
  ASSERT_TRUE(test_support::run(no_loopback + " && " + link.there(no_loopback)).has_value());
  test_support::AvahiDaemon avahi(link, "sd1", "outside");
  const bool outside = !avahi.error().ends_with("is missing");
  if (outside) {
    ASSERT_EQ(avahi.error(), "");
  }

  NetnsInstance a("lan-dns-sd-a", std::nullopt);
  NetnsInstance b("lan-dns-sd-b", link.far_pid());
  for (NetnsInstance* side : {&a, &b}) {
    wiring::subscribe(side->core());
    side->start_sync(wiring::lan_dns_sd_transports());
  }
  auto from_a = a.run(wiring::run_statement(a.core().session(), insert("a"), {}));
  ASSERT_TRUE(from_a.has_value()) << from_a.error();
  auto from_b = b.run(wiring::run_statement(b.core().session(), insert("b"), {}));
  ASSERT_TRUE(from_b.has_value()) << from_b.error();
  EXPECT_EQ(a.run(wiring::count_reaches(a.core(), 2, time::Duration(60s)), 70s), 2u) << a.diagnostics();
  EXPECT_EQ(b.run(wiring::count_reaches(b.core(), 2, time::Duration(60s)), 70s), 2u) << b.diagnostics();

  if (!outside) GTEST_SKIP() << avahi.error() << ": the outside daemon's view is not checked";
  // A's registration as the daemon across the link resolves it. (B shares the daemon's host,
  // whose responder takes B's answers for its own host's echoes.)
  const auto port = a.run(wiring::listening_port(a.core()));
  ASSERT_TRUE(port.has_value());
  const auto found = avahi.resolved_one("_http-alt._tcp", [&](const Resolved& r) {
    return r.protocol == "IPv4" && r.port == std::to_string(*port) && r.address == kNear;
  });
  ASSERT_TRUE(found) << "avahi-browse did not resolve A's registration";
  EXPECT_EQ(found->interface, "sd1");
  EXPECT_EQ(found->domain, "local");
  const auto announce = announce_of(*found);
  ASSERT_TRUE(announce) << found->instance;
  EXPECT_EQ(found->host, "zelto" + *announce + ".local");
}

}  // namespace
}  // namespace zelto::lan_dns_sd
