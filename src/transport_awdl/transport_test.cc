/*
 * Checks the AWDL transport at two levels. The peer constructor is called directly with hand-made
 * targets, while the running transport works inside a network namespace on a veth pair that plays
 * awdl0. The fixture owns the link, the test bed and the transport's task handle; tests move
 * virtual time forward and pump the bed until a condition holds. Results are read from captured
 * log lines, the exported gauge, the interface status and the conditions callback, so the log
 * texts are part of what is being tested.
 */
#include "transport_awdl/transport.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "transport_tcp/test_fixture.h"

namespace zelto::transport_awdl {
namespace {

using namespace std::chrono_literals;
using transports::TransportCondition;

// The address goes through its bytes because the scope is a constructor argument next to the byte
// form. The scope is a plain number, so no interface with that index has to exist.
boost::asio::ip::tcp::endpoint scoped(const char* address, std::uint32_t scope, std::uint16_t port) {
  const boost::asio::ip::address_v6 a(boost::asio::ip::make_address_v6(address).to_bytes(), scope);
  return {a, port};
}

TEST(AwdlClientRemotePeerTest, AFoundServiceBecomesAnAwdlCandidateBoundToAwdl0) {
  service_registry::ServiceRegistry registry;
  // Index 12 is given once, here; the construct call below passes 3 as the reporting interface,
  // and the peer must still answer 12.
  auto construct = awdl_peer_constructor(registry, "_http-alt", 12);
  transports::RemoteDiscoveryAnnounce announce;
  announce.raw = "announce";
  const discovery_mdns::ConnectTarget target = {scoped("fe80::1", 12, 4040), scoped("2001:db8::7", 12, 4041)};
  // The interface of the report is not the one connects bind to: awdl0's is.
  auto peer = construct(transports::ConnectionId{5}, transports::TransportId{8}, announce, 3, target);

  EXPECT_EQ(peer->id(), transports::ConnectionId{5});
  EXPECT_EQ(peer->transport_id(), transports::TransportId{8});
  EXPECT_EQ(peer->remote_announce(), announce);
  EXPECT_FALSE(peer->peer_key().has_value());
  EXPECT_EQ(peer->role(), transports::ConnectionRole::Client);
  EXPECT_EQ(peer->transport_type(), transports::LegacyTransport::Awdl);
  // Pins the number itself, so reordering the enum fails here even though the comparison by name
  // above would still pass.
  EXPECT_EQ(static_cast<int>(transports::LegacyTransport::Awdl), 3);
  EXPECT_EQ(peer->connection_type(), types::DiscoveredPeerType::Candidate);

  const auto info = peer->discovery_info();
  EXPECT_EQ(info.source, "awdl");
  // The details keep both addresses in the target's order, and the scope is written out for the
  // global address as well as for the link-local one.
  const types::Value want(types::ValueObject{
      {"service_instance_name", types::Value("_http-alt")},
      {"addresses", types::Value(types::ValueArray{types::Value("[fe80::1%12]:4040"), types::Value("[2001:db8::7%12]:4041")})}});
  EXPECT_EQ(info.details, want);

  const auto* awdl = dynamic_cast<const AwdlClientRemotePeer*>(peer.get());
  // Fatal on purpose: the lines below dereference the result of the cast.
  ASSERT_NE(awdl, nullptr);
  EXPECT_EQ(awdl->inner().interface_index(), std::optional<std::uint32_t>(12));
  EXPECT_EQ(awdl->inner().connect_method(), transport_tcp::ConnectMethod(transport_tcp::Sockets{target}));
  EXPECT_EQ(awdl->inner().discovery_info(), info);
  EXPECT_EQ(awdl->inner().connection_type(), types::DiscoveredPeerType::Candidate);
  EXPECT_TRUE(peer->debug().starts_with("AwdlClientRemotePeer { inner: ")) << peer->debug();

  // The connection manager recognises a later report by the TCP peer's reference.
  auto again = construct(transports::ConnectionId{6}, transports::TransportId{8}, announce, 3, target);
  // The two peers differ in connection id and share the target, so the id must play no part in the
  // comparison.
  EXPECT_TRUE(peer->make_reference()->is_same_peer(*again->make_reference()));
  // Keeps the transport, announce and interface and changes the address alone, which must be
  // enough to make it another peer.
  auto elsewhere = construct(transports::ConnectionId{7}, transports::TransportId{8}, announce, 3,
                             {scoped("fe80::2", 12, 4040)});
  EXPECT_FALSE(peer->make_reference()->is_same_peer(*elsewhere->make_reference()));
}

// The tests compare these texts in full, or as a prefix for the listening line, so a reworded log
// message or a renamed gauge makes the counts below drop to zero.
constexpr const char* kGauge = "zelto.transport.awdl.interface_up";
constexpr std::string_view kStartBrowse = "DNS-SD starting TCP browse";
constexpr std::string_view kStartRegistration = "DNS-SD starting TCP registration";
constexpr std::string_view kListeningPrefix = "AWDL TCP server listening on address: ";

// Inside a namespace of its own: awdl0 is the near end of a veth pair whose far end, llw0, lives
// in a second namespace. Taking llw0 down leaves awdl0 up but not running.
class AwdlTransportLinkTest : public ::testing::Test {
 protected:
  // Outside a namespace the link and bed stay empty, which is why each test of this fixture opens
  // with ZELTO_RUN_IN_NETNS before it touches either.
  void SetUp() override {
    if (!test_support::in_netns()) return;
    link.emplace("awdl0", "llw0", "169.254.77.1", "169.254.77.2");
    ASSERT_TRUE(link->error().empty()) << link->error();
    bed.emplace();
  }
  // The transport goes first because its task was spawned on the bed's executor. Leaving this to
  // the destructor would destroy conditions and mu, declared last, before the transport whose
  // callback writes to them.
  void TearDown() override {
    transport.reset();
    bed.reset();
  }

  // The callback captures the fixture, so a transport started with these inputs must end before
  // the fixture does. It also checks the source of each condition, which covers discovery as well
  // as the listener.
  AwdlTransportInputs inputs() {
    AwdlTransportInputs in;
    in.manager = bed->manager;
    in.registry = bed->registry;
    in.conditions = [this](discovery_mdns::ConditionEvent e) {
      std::lock_guard lock(mu);
      conditions.push_back(e.condition);
      EXPECT_EQ(e.source, discovery_mdns::kAwdlConditionSource);
    };
    return in;
  }

  void start(AwdlTransportInputs in) {
    // Spawns from a coroutine on the bed and keeps the scoped handle; resetting that handle is how
    // a test stops the transport. Registry and inputs are by-value parameters because a coroutine
    // moves those into its own frame, whereas captures would stay in the temporary lambda.
    transport.emplace(bed->run([](service_registry::ServiceRegistry registry,
                                  AwdlTransportInputs in) -> runtime::Task<utils::KronTaskHandle<void>> {
      co_return registry.get<utils::TaskExecutor>()->spawn_scoped(utils::TaskSpan::named("awdl_transport"),
                                                                  run_awdl_transport(std::move(in)));
    }(bed->registry, std::move(in))));
  }

  // Returns a copy, so callers can iterate after the lock is released while the transport keeps
  // reporting.
  std::vector<TransportCondition> seen_conditions() {
    std::lock_guard lock(mu);
    return conditions;
  }
  std::size_t count_of(TransportCondition c) {
    auto all = seen_conditions();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), c));
  }

  // Runs the transport, a virtual second at a time, until `condition` holds.
  template <class Condition>
  bool within_polls(Condition condition, int seconds = 20) {
    // The condition is tried before time moves, so one that already holds costs no virtual time.
    // With seconds = 5 there are six tries, i = 0 to 5, with a second added after each failed one.
    for (int i = 0; i <= seconds; ++i) {
      if (bed->pump_until(condition, 100)) return true;
      bed->vt.advance(1s);
    }
    return false;
  }

  transports::sli::AwdlInterfaceStatus status() {
    return transports::sli::AwdlSliState::for_kind(transports::LegacyTransport::Awdl)->interface_status();
  }
  // Later calls overwrite earlier ones, and the value is whatever follows the last space: a call
  // ending in " 1" gives "1". The result is empty when the gauge was never set.
  std::string last_gauge() {
    std::string last;
    for (const auto& c : bed->exporter->calls()) {
      if (c.starts_with(std::string("gauge_set ") + kGauge)) last = c.substr(c.rfind(' ') + 1);
    }
    return last;
  }
  // Runs in llw0's namespace, with stderr joined to the output so that a failure shows its reason.
  // A failed ASSERT leaves this helper only; the calling test goes on.
  void far(const std::string& command) {
    int status = 0;
    const std::string out = test_support::run_status(link->there(command) + " 2>&1", &status);
    ASSERT_EQ(test_support::exit_code(status), 0) << command << ": " << out;
  }
  std::size_t logged(logging::Level level, std::string_view message) {
    auto all = sink->messages(level);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  // The address of the listening socket, as its debug line gives it.
  std::string listening_text() {
    // Captured messages accumulate, so a match means the listener has been bound at some time, not
    // that it is bound now. Nothing bound yet gives an empty text, which listening() relies on.
    for (const auto& m : sink->messages(logging::Level::Debug)) {
      if (m.starts_with(kListeningPrefix)) return m.substr(kListeningPrefix.size());
    }
    return {};
  }
  bool listening() { return !listening_text().empty(); }
  // The text of field `name` of the first event logged as `message`.
  std::string field_of(std::string_view message, std::string_view name) {
    // An event with the right message but no text field of that name is passed over, so a later
    // one may answer. Fields of other types are skipped, not converted.
    for (const auto& e : sink->events()) {
      if (e.message != message) continue;
      for (const auto& f : e.fields) {
        if (f.name == name && std::holds_alternative<std::string>(f.value)) return std::get<std::string>(f.value);
      }
    }
    return {};
  }
  // Counting the lines tells a listener bound once from one bound again after the link returns.
  std::size_t listening_lines() {
    const auto all = sink->messages(logging::Level::Debug);
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const std::string& m) { return m.starts_with(kListeningPrefix); }));
  }

  // The sink must be declared before the member built from it. It captures at Debug because the
  // listening address is logged at that level.
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
  std::optional<test_support::VethLink> link;
  std::optional<transport_tcp::testing::TcpBed> bed;
  std::optional<utils::KronTaskHandle<void>> transport;
  // Guards conditions, which the transport's callback fills and the tests read.
  std::mutex mu;
  std::vector<TransportCondition> conditions;
};

TEST_F(AwdlTransportLinkTest, TheStatusFollowsIffRunningAndGoesDownWithTheTransport) {
  ZELTO_RUN_IN_NETNS();
  // The link goes down before the transport starts, so the first thing it meets is an interface
  // that is not running. The wait that follows gives the kernel time to clear the flag on the near
  // end.
  far("ip link set llw0 down");
  ASSERT_TRUE(within_polls([] { return !awdl0_is_up(); }, 5));
  start(inputs());
  // Waiting for the link: polled each virtual second, reported down, nothing bound.
  for (int i = 0; i < 3; ++i) {
    // A condition that never holds turns the pump into a plain chance for the tasks to run before
    // the clock moves.
    bed->pump_until([] { return false; }, 20);
    bed->vt.advance(1s);
  }
  EXPECT_EQ(status(), transports::sli::AwdlInterfaceStatus::Offline);
  EXPECT_EQ(last_gauge(), "0");
  EXPECT_TRUE(seen_conditions().empty());
  EXPECT_TRUE(sink->messages(logging::Level::Error).empty());
  EXPECT_TRUE(listening_text().empty());
  EXPECT_EQ(logged(logging::Level::Info, kStartBrowse), 0u);

  far("ip link set llw0 up");
  ASSERT_TRUE(within_polls([&] { return listening(); }));
  // At least one, not exactly one, since discovery on awdl0 reports under the same source.
  EXPECT_GE(count_of(TransportCondition::Ok), 1u);
  EXPECT_EQ(status(), transports::sli::AwdlInterfaceStatus::Online);
  EXPECT_EQ(last_gauge(), "1");
  EXPECT_EQ(count_of(TransportCondition::TcpListenFailure), 0u);

  // Discovery on awdl0 browses and registers while it runs.
  ASSERT_TRUE(within_polls([&] {
    return logged(logging::Level::Info, kStartBrowse) == 1 && logged(logging::Level::Info, kStartRegistration) == 1;
  }));

  // Bound once: losing the link only moves the status, and discovery stops browsing and
  // registering at its next pass, as the gate closes.
  far("ip link set llw0 down");
  ASSERT_TRUE(within_polls([&] { return status() == transports::sli::AwdlInterfaceStatus::Offline; }));
  EXPECT_EQ(last_gauge(), "0");
  ASSERT_TRUE(within_polls([&] {
    return logged(logging::Level::Info, "DNS-SD stopping TCP browse by request") == 1 &&
           logged(logging::Level::Info, "DNS-SD stopping registration by request") == 1;
  }, 10));
  far("ip link set llw0 up");
  ASSERT_TRUE(within_polls([&] { return status() == transports::sli::AwdlInterfaceStatus::Online; }));
  // Still a single line after the link went and came back: the first listener was kept.
  EXPECT_EQ(listening_lines(), 1u);
  // The counts are cumulative, so 2 means one start before the link was lost and one after it
  // returned.
  EXPECT_TRUE(within_polls([&] {
    return logged(logging::Level::Info, kStartBrowse) == 2 && logged(logging::Level::Info, kStartRegistration) == 2;
  }, 10));

  // The link is up at this point, so the status can turn offline only because the transport ended.
  transport.reset();
  EXPECT_TRUE(bed->pump_until([&] { return status() == transports::sli::AwdlInterfaceStatus::Offline; }));
  EXPECT_EQ(last_gauge(), "0");
}

TEST_F(AwdlTransportLinkTest, TheListenerOnAwdl0sLinkLocalAddressTakesAConnectionFromTheFarHost) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "python3 is not installed";
  start(inputs());
  ASSERT_TRUE(within_polls([&] { return listening(); }));
  // The expected address is read from the interface, as the kernel chooses the link-local address
  // of the veth end.
  auto awdl0 = Awdl0Configuration::create();
  ASSERT_TRUE(awdl0.has_value()) << awdl0.error().debug();
  const std::string text = listening_text();
  // If the address were fe80::1 and the index 4, the prefix would be "[fe80::1%4]:" and the
  // remaining text the port. The port must be the one actually bound, so "0" is refused below.
  const std::string want_prefix =
      "[" + awdl0->link_local().to_string() + "%" + std::to_string(if_nametoindex("awdl0")) + "]:";
  ASSERT_TRUE(text.starts_with(want_prefix)) << text;
  const std::string port = text.substr(want_prefix.size());
  ASSERT_NE(port, "0");

  // The far host dials the link-local address through its own end of the link.
  const std::string script = "import socket; s = socket.create_connection(('" + awdl0->link_local().to_string() +
                             "%llw0', " + port + "), timeout=10); assert s.recv(1) == b''";
  std::atomic<bool> done = false;
  int status = 0;
  std::string out;
  // The dialer blocks until its connection is taken and then closed, and the transport advances
  // only while this thread pumps it, so the two need separate threads.
  std::thread dialer([&] {
    out = test_support::run_status(link->there("python3 -c " + test_support::shell_quote(script)) + " 2>&1", &status);
    done = true;
  });
  // The result is kept and asserted after the join: a fatal assertion here would leave the test
  // with the thread still joinable, and its destructor would terminate the process.
  const bool handed = bed->pump_until([&] { return bed->fake->connection_count() == 1; }, 5000);
  {
    std::lock_guard lock(bed->fake->mu);
    // Closing our end lets the dialer's read return.
    bed->fake->connections.clear();
  }
  // The join also makes out and status readable, as the thread writes both without a lock.
  dialer.join();
  ASSERT_TRUE(handed) << out;
  EXPECT_EQ(test_support::exit_code(status), 0) << out;
  EXPECT_EQ(logged(logging::Level::Debug, "Handling new AWDL connection"), 1u);

  // Discovery advertises that port, on awdl0's link-local address alone.
  ASSERT_TRUE(within_polls([&] { return logged(logging::Level::Info, kStartRegistration) == 1; }));
  const std::string advertised = field_of(kStartRegistration, "service_info");
  // The bracket right after "%awdl0" shows that no second address follows, and the comma after the
  // port keeps 4040 from matching 40401.
  EXPECT_NE(advertised.find("ip_addrs: [" + awdl0->link_local().to_string() + "%awdl0], port: " + port + ","),
            std::string::npos)
      << advertised;
  EXPECT_NE(advertised.find("is_awdl: true"), std::string::npos) << advertised;
}

// The AWDL switches, not the LAN ones, decide what discovery on awdl0 does.
TEST_F(AwdlTransportLinkTest, TheAwdlRegistrationSwitchStopsOnlyTheRegistration) {
  ZELTO_RUN_IN_NETNS();
  // The two switches are set to opposite values, so a discovery that read the LAN one would
  // register and fail the zero count below.
  ASSERT_TRUE(bed->params().set<bool>("transports_awdl_registration_enabled", false).has_value());
  ASSERT_TRUE(bed->params().set<bool>("transports_dns_sd_registration_enabled", true).has_value());
  start(inputs());
  ASSERT_TRUE(within_polls([&] { return logged(logging::Level::Info, kStartBrowse) == 1; }));
  // Six virtual seconds give a registration time to appear, which makes its absence mean
  // something.
  for (int i = 0; i < 6; ++i) {
    bed->vt.advance(1s);
    bed->pump_until([] { return false; }, 20);
  }
  EXPECT_EQ(logged(logging::Level::Info, kStartRegistration), 0u);
  // Switched on while the transport runs: the change must be noticed without a restart.
  ASSERT_TRUE(bed->params().set<bool>("transports_awdl_registration_enabled", true).has_value());
  EXPECT_TRUE(within_polls([&] { return logged(logging::Level::Info, kStartRegistration) == 1; }, 10));
}

TEST_F(AwdlTransportLinkTest, AListenerThatCannotBindIsReportedOnceThenRetriedQuietly) {
  ZELTO_RUN_IN_NETNS();
  // While `broken`, awdl0 seems to carry an address no interface has, so every bind fails.
  auto broken = std::make_shared<std::atomic<bool>>(true);
  AwdlTransportInputs in = inputs();
  // The flag is shared, not captured by reference, because the transport is stopped in TearDown,
  // after the locals of this test are gone.
  in.read_configuration = [broken]() -> std::expected<Awdl0Configuration, AwdlConfigError> {
    auto real = Awdl0Configuration::create();
    // A real failure to read awdl0 is passed on as it is, so the false address never hides it.
    if (!real || !broken->load()) return real;
    // Value-initialised, so ifa_next is null and the list ends after this one entry.
    ifaddrs entry{};
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    const auto bytes = boost::asio::ip::make_address_v6("fe80::dead:beef").to_bytes();
    std::memcpy(&address.sin6_addr, bytes.data(), bytes.size());
    entry.ifa_name = const_cast<char*>("awdl0");
    entry.ifa_addr = reinterpret_cast<sockaddr*>(&address);
    // The real flags are kept so that the interface still counts as up; only the address is wrong,
    // and the attempt gets as far as the bind.
    entry.ifa_flags = real->flags();
    return Awdl0Configuration::from_list(&entry, system_index_of);
  };
  start(std::move(in));
  ASSERT_TRUE(within_polls([&] { return count_of(TransportCondition::TcpListenFailure) == 1; }));
  for (int i = 0; i < 3; ++i) {
    bed->vt.advance(1s);
    bed->pump_until([] { return false; }, 20);
  }
  EXPECT_EQ(logged(logging::Level::Error, "Failed to create AWDL server listener; retrying"), 1u);
  // One quiet line for each of the three seconds advanced, while the error count stays at 1.
  EXPECT_GE(logged(logging::Level::Debug, "AWDL server listener is still unavailable"), 3u);
  EXPECT_EQ(count_of(TransportCondition::TcpListenFailure), 1u);
  bool stage_bind = false;
  for (const auto& e : sink->events()) {
    if (e.message != "Failed to create AWDL server listener; retrying") continue;
    // The error must name the bind as its failing stage, which rules out a failure to read the
    // configuration.
    for (const auto& f : e.fields) stage_bind = stage_bind || (f.name == "stage" && f.value == logging::FieldValue(std::string("bind")));
  }
  EXPECT_TRUE(stage_bind);

  broken->store(false);
  ASSERT_TRUE(within_polls([&] { return listening(); }));
  // Discovery on awdl0 reports under the same source once it runs, after the listener's Ok.
  const auto seen = seen_conditions();
  // Fatal because the next two lines index the vector.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], TransportCondition::TcpListenFailure);
  EXPECT_EQ(seen[1], TransportCondition::Ok);
  EXPECT_EQ(count_of(TransportCondition::TcpListenFailure), 1u);
  EXPECT_EQ(logged(logging::Level::Error, "Failed to create AWDL server listener; retrying"), 1u);
}

}  // namespace
}  // namespace zelto::transport_awdl
