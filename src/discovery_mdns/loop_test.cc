// The discovery loop over a scripted back-end: what it browses and registers as its inputs change,
// what it reports to the discovery manager and the UDP transport, and how it recovers.
#include "discovery_mdns/loop.h"

#include "discovery_mdns/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/test_registry.h"
#include "metrics/test_support.h"
#include "time/virtual_time.h"
#include "transport_udp/interface/events.h"
#include "transports/transport/services.h"
#include "utils/task_executor.h"
#include "utils/transport_id_counter.h"

namespace zelto::discovery_mdns {
namespace {

namespace ip = boost::asio::ip;
using logging::Level;
using platform::BrowseRequest;
using platform::ServiceInfo;
using transports::ConnectionId;
using transports::TransportCondition;
using Labels = zelto::metrics::testing::InstalledRegistry::Labels;

// ---------------------------------------------------------------- the scripted back-end

// A stream the test feeds; dropping the sender ends it, and a dropped stream shows as a closed
// sender.
template <class Item>
struct ScriptedStream {
  // Holds the receiving half only; the matching sender is kept in the script's record of the call.
  // Destroying the stream therefore closes that sender, which is how the tests see that the loop
  // has let a stream go.
  runtime::mpsc::Receiver<Item> items;
  // An empty receive means that no sender is left and becomes the end of the stream. The test
  // never sends an explicit end marker; it drops or replaces the recorded sender instead.
  runtime::Task<std::optional<Item>> next() {
    auto got = co_await items.recv();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }
};

// One successful browse call. `events` is the test's end of the stream and `verify` the back-end's
// end of the reconfirmation requests, so a test can play both roles after the loop has made the
// call.
struct BrowseCall {
  BrowseRequest request;
  std::optional<transports::Interface> interface;
  runtime::mpsc::Sender<platform::DnsSdPlatformEvent> events;
  platform::VerifyReceiver verify;
};
// One successful registration. Overwriting `conditions` ends the stream the loop reads, while
// `conditions.is_closed()` turning true means that the loop dropped it.
struct RegisterCall {
  ServiceInfo service;
  runtime::mpsc::Sender<TransportCondition> conditions;
};

// What the back-ends of a test were asked, and how many of the next calls fail.
struct Script {
  // Taken by the back-end while it records a call. The tests read the vectors without it, which
  // relies on `settle()` having run the executor idle before they look.
  std::mutex mu;
  std::vector<BrowseCall> browses;
  std::vector<RegisterCall> registrations;
  // Counts down by one per refused call, and a refused call isn't recorded. With 1 here, the first
  // browse fails and leaves `browses` empty, and the second becomes `browses[0]`.
  int failing_browses = 0;
  int failing_registrations = 0;
};
// The way a back-end finds the running test's script, since `ScriptedPlatform` is
// default-constructed, also by the restart wrapper's factory. The fixture sets it before any
// back-end exists and clears it last.
Script* g_script = nullptr;

// Not convertible to a string view, so `detail::error_text` picks its `message()` branch for this
// type.
struct ScriptError {
  std::string message() const { return "scripted failure"; }
};

// A back-end whose only state is a pointer to the shared script. Every instance of a test appends
// to the same vectors, so after a restart the indexes go on counting: the second back-end's first
// TCP browse is `browses[1]`, not `browses[0]`.
class ScriptedPlatform {
 public:
  using Error = ScriptError;
  using BrowseStream = ScriptedStream<platform::DnsSdPlatformEvent>;
  using RegistrationStream = ScriptedStream<TransportCondition>;

  // Either refuses the call and uses up one scripted failure, or opens a fresh channel, files the
  // sender with the request and returns the receiver as the stream. Nothing is awaited in the
  // body, so the lock is never held across a suspension.
  runtime::Task<std::expected<BrowseStream, Error>> browse(std::optional<transports::Interface> interface,
                                                           BrowseRequest request, platform::VerifyReceiver verify) {
    std::lock_guard lk(script_->mu);
    if (script_->failing_browses > 0) {
      --script_->failing_browses;
      co_return std::unexpected(ScriptError{});
    }
    // Unbounded, so that `feed()` can send without waiting for the loop to read. A bounded channel
    // could refuse an event merely because it was full.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<platform::DnsSdPlatformEvent>();
    script_->browses.push_back(BrowseCall{std::move(request), std::move(interface), std::move(tx), std::move(verify)});
    co_return BrowseStream{std::move(rx)};
  }
  // Works like `browse()`, with its own failure count. The interface is left unnamed and isn't
  // recorded, so the tests can check the AWDL restriction on browses only.
  runtime::Task<std::expected<RegistrationStream, Error>> register_service(
      std::optional<transports::Interface>, ServiceInfo service) {
    std::lock_guard lk(script_->mu);
    if (script_->failing_registrations > 0) {
      --script_->failing_registrations;
      co_return std::unexpected(ScriptError{});
    }
    auto [tx, rx] = runtime::mpsc::unbounded_channel<TransportCondition>();
    script_->registrations.push_back(RegisterCall{std::move(service), std::move(tx)});
    co_return RegistrationStream{std::move(rx)};
  }

 private:
  // Read once, when the back-end is constructed. A back-end built while `g_script` is null would
  // dereference null at its first call.
  Script* script_ = g_script;
};
// Checks the concept here, where a mismatch is reported against this class and not from deep
// inside the loop's templates.
static_assert(platform::DnsSdPlatform<ScriptedPlatform>);

// ---------------------------------------------------------------- the manager and the peers

class RecordingManager final : public transports::TransportManager {
 public:
  // A recognisable value: the hand-off test expects exactly 77 on the peer, which shows that the
  // loop takes the transport id from the manager.
  transports::TransportId transport_id() const override { return transports::TransportId{77}; }
  transports::LegacyTransport legacy_type() const override { return transports::LegacyTransport::Tcp; }
  // The id has to be read before the peer is moved into the vector, because the pointer is empty
  // afterwards.
  void peer_appeared(transports::BoxedRemotePeer peer) override {
    discovered.insert(peer->id());
    appeared.push_back(std::move(peer));
  }
  // Marks the peer as discovered again. This matters after a test has cleared `discovered`: one
  // refresh restores the entry, so a later identical report has no reason to refresh once more.
  void peer_refreshed(transports::BoxedRemotePeer peer) override {
    discovered.insert(peer->id());
    refreshed.push_back(std::move(peer));
  }
  // The loop's decision between silence and a refresh depends on this answer. An unchanged report
  // is ignored while it is true and becomes a refresh once it is false.
  bool is_peer_discovered(ConnectionId id) const override { return discovered.contains(id); }
  // Records the id even if it wasn't in `discovered`, so a peer withdrawn twice would show up as
  // two entries and fail the exact comparisons.
  void peer_disappeared(ConnectionId id) override {
    discovered.erase(id);
    disappeared.push_back(id);
  }
  // From here on the overrides are inert. The tests look only at appearing, refreshed and
  // disappearing peers, so these report success or do nothing.
  std::expected<void, transports::ManagerConnectError> connect_to_peer(ConnectionId) override { return {}; }
  void on_connection_ready(transports::PeerConnection) override {}
  std::expected<void, transports::NoSuchEstablishedConnection> terminate_connection(ConnectionId) override { return {}; }
  void inform_incoming_l2(transports::IncomingL2Link) override {}
  bool is_connection_tracked(ConnectionId) const override { return false; }

  // Kept apart from the three logs below so that a test can make the manager forget its peers by
  // clearing it without losing the history.
  std::set<ConnectionId> discovered;
  std::vector<transports::BoxedRemotePeer> appeared;
  std::vector<transports::BoxedRemotePeer> refreshed;
  std::vector<ConnectionId> disappeared;
};

// The transport's own peer as the constructor makes it: it records its connect target and fails
// every attempt.
class TargetPeer final : public transports::RemotePeerIfc {
 public:
  // The parameter `target` hides the member of the same name inside the initialiser list, so the
  // move reads the parameter and fills the member.
  TargetPeer(ConnectionId id, transports::TransportId transport, ConnectTarget target)
      : id_(id), transport_(transport), target(std::move(target)) {}
  std::string debug() const override { return "TargetPeer"; }
  ConnectionId id() const override { return id_; }
  transports::TransportId transport_id() const override { return transport_; }
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return std::nullopt; }
  std::optional<base::PeerPubkey> peer_key() const override { return std::nullopt; }
  transports::LegacyTransport transport_type() const override { return transports::LegacyTransport::Tcp; }
  transports::BoxedRemotePeerRef make_reference() const override { return nullptr; }
  types::DiscoveredPeerType connection_type() const override { return types::DiscoveredPeerType::Candidate; }
  // Says "test" as its source, whereas the peer that reaches the manager says "mdns". What the
  // manager holds is therefore not this object itself but a peer of the loop's making.
  transports::DiscoveryInfo discovery_info() const override { return transports::DiscoveryInfo("test", types::Value::null()); }
  // Fails without waiting, so an attempt finishes within one `settle()` and whatever the loop's
  // side does after a failed connection can be observed directly.
  runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect() override {
    co_return std::unexpected(transports::ConnectError::of(transports::ConnectError::Kind::Timeout));
  }

  ConnectionId id_;
  transports::TransportId transport_;
  ConnectTarget target;
};

// The socket addresses a handed-off peer names in its details.
std::vector<std::string> target_texts(const transports::RemotePeerIfc& peer) {
  // Stays empty when the details have no "addresses" field or when it isn't an array, so a missing
  // list fails the callers' comparisons instead of crashing the test.
  std::vector<std::string> out;
  // Has to be a named local: `addresses` points into its details and would dangle if the value
  // were a temporary.
  const auto info = peer.discovery_info();
  const types::Value* addresses = info.details.get_field("addresses");
  if (addresses == nullptr || !addresses->is_array()) return out;
  // A non-string element becomes "?" and keeps its place, so it shows in the comparison instead of
  // silently shortening the list.
  for (const auto& a : addresses->array_ref()) out.push_back(a.is_string() ? a.string_ref() : "?");
  return out;
}

// ---------------------------------------------------------------- the bed

const transports::AppName& app() {
  // Built on first use and then shared, so both the local inputs and the simulated remote services
  // carry the same application name. A service under another name is dropped by the loop.
  static const transports::AppName a("com.example.loop", 3);
  return a;
}

// Only the network id is set, and it is what tells services apart in these tests. The same number
// means the same announcer: 1 and 2 are two remote peers, and `kLocalNetwork` is the instance
// itself.
transports::LocalDiscoveryAnnounce announce_with(std::uint32_t network_id) {
  transports::LocalDiscoveryAnnounce a;
  a.network_id = transports::NetworkId{network_id};
  return a;
}

// The remote services must use other numbers, because a service announced under this one is
// ignored as self-discovery.
constexpr std::uint32_t kLocalNetwork = 1000;
// The interface the scripted route lookup answers with unless `routes` says otherwise, and the
// default index of `UdpWorker`. The two must agree, or no candidate reaches the worker.
constexpr std::uint32_t kRoutedInterface = 7;

// Throws on text that isn't an address, so a typo in a test ends that test instead of yielding
// some other address.
ip::address addr(const char* text) { return ip::make_address(text); }

// A service another peer registered, as a browse reports it.
ServiceInfo remote_service(std::uint32_t network_id, std::vector<ip::address> addresses, bool udp = false,
                           std::uint16_t port = 4100) {
  // The `udp` flag changes the protocol alone; name, announce, port and label are filled the same
  // way. A test can therefore feed a UDP service through the TCP browse and see which of the two
  // decides.
  auto info = udp ? ServiceInfo::new_udp(app(), announce_with(network_id), std::move(addresses), port, "_http-alt")
                  : ServiceInfo::new_tcp(app(), announce_with(network_id), std::move(addresses), port, "_http-alt");
  info.host_name = "remote.local.";
  return info;
}

// Interface 0 names no particular interface: UDP services reported with it are accepted although
// their route goes through interface 7, whereas one reported on interface 4 is filtered.
platform::DnsSdPlatformEvent appeared(ServiceInfo info, std::uint32_t interface_index = 0) {
  return platform::PeerAppeared{std::move(info), interface_index};
}
// Carries a reference made from the service, not its address list. A disappearance built from the
// first report still withdraws a peer whose addresses have changed since. The interface index does
// count: a wrong one matches nothing.
platform::DnsSdPlatformEvent disappeared(const ServiceInfo& info, std::uint32_t interface_index = 0) {
  return platform::PeerDisappeared{platform::ServiceRef::from_service_info(info), interface_index};
}

// Covers what the address selection has to tell apart: both families, link-local addresses of
// each, two AWDL interfaces and loopback. "AWDL0" is in capitals although the restriction is
// spelled "awdl0", so the selection must ignore case. The LAN instance takes interfaces 2 and 1,
// the AWDL instance 7 and 8.
std::vector<transports::Interface> host_interfaces() {
  return {
      transports::Interface{"eth0", 2, {addr("192.0.2.10"), addr("169.254.3.4"), addr("2001:db8::10"), addr("fe80::10")}},
      transports::Interface{"AWDL0", 7, {addr("fe80::77"), addr("192.0.2.77")}},
      transports::Interface{"llw0", 8, {addr("fe80::88")}},
      transports::Interface{"lo", 1, {addr("127.0.0.1"), addr("::1")}},
  };
}

// A parameter store in memory, the executor and the id counter.
void register_services(service_registry::ServiceRegistry& registry, time::VirtualTime& vt) {
  // Runs on the virtual clock, so the services built on this executor see time pass only when a
  // test advances it.
  utils::TaskExecutor executor(vt.handle());
  auto file = std::make_shared<configuration::PersistableFileLayer>(
      std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
  EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
  EXPECT_TRUE(registry.register_service(executor).has_value());
  EXPECT_TRUE(registry.register_service(utils::TransportIdCounter()).has_value());
}

// The bed for one loop: it owns the script, the virtual clock, the manager and the sending ends of
// the loop's inputs. A test sets its flags, calls `start()`, and then changes one input at a time,
// settling after each before it looks at the recorded effects.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    g_script = &script;
    register_services(registry, vt);
    manager = std::make_shared<transport_tcp::LockedTransportManager>(std::make_unique<RecordingManager>());
  }
  // The handle goes first, and the executor then runs until idle, so remaining work can unwind
  // while the fixture is whole. The members below `vt` are destroyed before it, and the loop's
  // callbacks reach several of them through `this`, so work left for later would find them gone.
  ~LoopTest() override {
    loop.reset();
    vt.run_until_idle();
    g_script = nullptr;
  }

  // The write guard is a temporary that ends with this expression, so the lock isn't held when the
  // loop next needs the manager. The reference stays valid because the manager object lives behind
  // its own pointer. The cast relies on the constructor having put a `RecordingManager` there.
  RecordingManager& recorded() { return static_cast<RecordingManager&>(**manager->blocking_write()); }
  const configuration::ParameterStore& params() { return *registry.get<configuration::ParameterStore>(); }
  // Settles before returning, so the loop has acted on the switch by the next line of the test.
  void set(std::string_view name, bool value) {
    EXPECT_TRUE(params().set<bool>(name, value).has_value());
    settle();
  }

  // Reads `with_udp` and `awdl` once, so both must be set before `start()`. The gate, the
  // interface list and the routes are reached through `this` on every call and may be changed
  // while the loop runs.
  DiscoveryInputs inputs() {
    // The callables given as null here are all assigned further down. An explicit null replaces
    // the struct's own default, and calling an empty `std::function` throws, so dropping one of
    // those assignments would break the loop at its first use.
    DiscoveryInputs in{.registry = registry,
                       .app_name = app(),
                       .service_name = "_http-alt",
                       .local_announce = announce_with(kLocalNetwork),
                       .restriction = std::nullopt,
                       .manager = manager,
                       .conditions = [this](ConditionEvent e) { conditions.push_back(e); },
                       .tcp_server_addr = tcp_addr.second,
                       .udp_server_info = with_udp ? std::optional(udp_info.second) : std::nullopt,
                       .browse_switch = "transports_dns_sd_browse_enabled",
                       .registration_switch = "transports_dns_sd_registration_enabled",
                       .registration_gate = nullptr,
                       .peer_constructor = nullptr,
                       .is_awdl = false,
                       .list_interfaces = nullptr,
                       .udp_route_lookup = nullptr};
    in.is_awdl = awdl;
    // An AWDL instance differs in its two switches and in being confined to one interface. Setting
    // `is_awdl` alone would leave it listening to the LAN's switches.
    if (awdl) {
      in.browse_switch = "transports_awdl_browse_enabled";
      in.registration_switch = "transports_awdl_registration_enabled";
      in.restriction = transports::Interface{"awdl0", 7, {addr("fe80::77")}};
    }
    in.registration_gate = [this] { return gate_open; };
    // The announce and the number before the target aren't needed: the tests look at the target
    // through the peer's details, not through these arguments.
    in.peer_constructor = [](ConnectionId id, transports::TransportId transport, transports::RemoteDiscoveryAnnounce,
                             std::uint32_t, ConnectTarget target) -> transports::BoxedRemotePeer {
      return std::make_unique<TargetPeer>(id, transport, std::move(target));
    };
    // Returns a copy of the current list each time, so an edit of `interfaces` is noticed at the
    // loop's next pass and not before.
    in.list_interfaces = [this]() -> std::expected<std::vector<transports::Interface>, std::error_code> {
      if (enumeration_fails) return std::unexpected(std::make_error_code(std::errc::permission_denied));
      return interfaces;
    };
    in.udp_route_lookup = [this](const transport_udp::SocketAddr& to)
        -> std::expected<transports::Interface, transport_udp::OutboundInterfaceError> {
      if (unroutable.contains(to.address())) {
        return std::unexpected(transport_udp::OutboundInterfaceError{{}, "Network is unreachable"});
      }
      const auto routed = routes.find(to.address());
      const std::uint32_t index = routed == routes.end() ? kRoutedInterface : routed->second;
      return transports::Interface{"eth" + std::to_string(index), index, {}};
    };
    return in;
  }

  // The server address is still empty at this point unless the test has sent one, so the first
  // pass normally finds nothing to browse or register.
  void start() {
    loop.emplace(vt.spawn("discovery_mdns_test_loop", run_mdns_discovery_common_inner<ScriptedPlatform>(
                                                            std::make_shared<ScriptedPlatform>(), inputs(),
                                                            mdns_metrics::PlatformKind::Bonjour)));
    settle();
  }
  // Repeats because one run may leave new work behind, and stops at the first run that did
  // nothing. The limit of 50 keeps a loop that keeps waking itself from hanging the test. Virtual
  // time doesn't move here: a timer needs `vt.advance()` and then another `settle()`.
  void settle() {
    for (int i = 0; i < 50 && vt.run_until_idle() > 0; ++i) {
    }
  }
  // Sends even when the address is the same as before, which the loop treats as a new
  // registration. Tests that count registrations must allow for each call.
  void listen(const char* address, std::uint16_t port = 4000) {
    (void)tcp_addr.first.send(ip::tcp::endpoint(addr(address), port));
    settle();
  }
  // `browse` counts successful browse calls since the fixture was built, so a restarted browse has
  // a new index. The assertions need a `void` function and leave only this helper: the test is
  // marked as failed but carries on with its next line.
  void feed(std::size_t browse, platform::DnsSdPlatformEvent event) {
    ASSERT_LT(browse, script.browses.size());
    ASSERT_TRUE(script.browses[browse].events.try_send(std::move(event)).has_value());
    settle();
  }
  // Counts exact matches at exactly this level. A message with a variable part must be given in
  // full, as the self-discovery case does.
  std::size_t logged(Level level, std::string_view message) const {
    const auto all = sink->messages(level);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  // A counter nobody has touched reads as 0, so the tests can compare before and after without
  // caring whether it exists yet.
  std::uint64_t counter(std::string_view name, const Labels& labels = {}) const {
    return metrics_registry.counter(name, labels).value_or(0);
  }
  const Labels lan{{"interface_type", "lan"}};
  Labels with_lan(Labels first) const {
    first.push_back({"interface_type", "lan"});
    return first;
  }

  // Declared first and so destroyed last, because back-ends hold a bare pointer to it and may live
  // on in tasks of the clock below.
  Script script;
  time::VirtualTime vt;
  service_registry::ServiceRegistry registry;
  zelto::metrics::testing::InstalledRegistry metrics_registry;
  // Captures from debug level up, since several expectations count debug messages. It must precede
  // `sinks`, whose initialiser uses it.
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(Level::Debug);
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
  transport_tcp::SharedTransportManager manager;
  // Starts empty, which the loop reads as "no server is listening". The fixture keeps the sender,
  // so this input doesn't end while a test runs.
  std::pair<runtime::watch::Sender<TcpServerAddress>, runtime::watch::Receiver<TcpServerAddress>> tcp_addr =
      runtime::watch::channel<TcpServerAddress>(std::nullopt);
  std::pair<runtime::watch::Sender<UdpServerInfoValue>, runtime::watch::Receiver<UdpServerInfoValue>> udp_info =
      runtime::watch::channel<UdpServerInfoValue>(std::nullopt);
  std::vector<ConditionEvent> conditions;
  std::vector<transports::Interface> interfaces = host_interfaces();
  bool enumeration_fails = false;
  bool with_udp = false;
  bool awdl = false;
  bool gate_open = true;
  // UDP destinations without a route, and those routed elsewhere than through kRoutedInterface.
  std::set<ip::address> unroutable;
  // An address listed here is also an ordinary routable one; an entry in `unroutable` wins, since
  // the lookup asks that set first.
  std::map<ip::address, std::uint32_t> routes;
  // Optional because some tests spawn the wrapper or the LAN entry themselves and never start a
  // bare loop.
  std::optional<runtime::JoinHandle<bool>> loop;
};

// ---------------------------------------------------------------- browsing and the TCP side

TEST_F(LoopTest, BrowsesAndRegistersOnlyWhileTheServerListens) {
  start();
  EXPECT_TRUE(script.browses.empty());
  EXPECT_TRUE(script.registrations.empty());

  listen("0.0.0.0");
  ASSERT_EQ(script.registrations.size(), 1u);
  ASSERT_EQ(script.browses.size(), 1u);
  EXPECT_EQ(script.browses[0].request, BrowseRequest::new_tcp(app(), "_http-alt"));
  EXPECT_EQ(script.registrations[0].service,
            ServiceInfo::new_tcp(app(), announce_with(kLocalNetwork), {addr("192.0.2.10"), addr("169.254.3.4"),
                                                                       addr("127.0.0.1")},
                                 4000, "_http-alt"));
  EXPECT_EQ(logged(Level::Info, "DNS-SD starting TCP browse"), 1u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_browse_sessions", lan), 1);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_registrations", lan), 1);
  // Without a UDP server nothing is browsed or registered for UDP.
  EXPECT_EQ(logged(Level::Info, "DNS-SD starting UDP browse"), 0u);

  // The server stops listening: the service goes, browsing stops and every peer is withdrawn.
  feed(0, appeared(remote_service(1, {addr("127.0.0.5")})));
  ASSERT_EQ(recorded().appeared.size(), 1u);
  (void)tcp_addr.first.send(std::nullopt);
  settle();
  // Said at the start too, when the watch's first value was empty.
  EXPECT_EQ(logged(Level::Debug, "DNS-SD stopping previous registration."), 2u);
  EXPECT_EQ(logged(Level::Info, "DNS-SD stopping TCP browse by request"), 1u);
  // A closed sender is the evidence that the loop dropped its stream and didn't merely stop
  // reading it.
  EXPECT_TRUE(script.registrations[0].conditions.is_closed());
  EXPECT_TRUE(script.browses[0].events.is_closed());
  EXPECT_EQ(recorded().disappeared, std::vector<ConnectionId>{recorded().appeared[0]->id()});
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_browse_sessions", lan), 0);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 0);
}

TEST_F(LoopTest, AFoundTcpServiceIsHandedOffOnceAndRefreshedOnlyWhenItChanged) {
  start();
  listen("0.0.0.0");
  const auto service = remote_service(1, {addr("127.0.0.2"), addr("127.0.0.1"), addr("127.0.0.2")});
  feed(0, appeared(service));
  auto& m = recorded();
  ASSERT_EQ(m.appeared.size(), 1u);
  const ConnectionId id = m.appeared[0]->id();
  EXPECT_EQ(m.appeared[0]->transport_id(), transports::TransportId{77});
  // Sorted and without the repeat.
  EXPECT_EQ(target_texts(*m.appeared[0]), (std::vector<std::string>{"127.0.0.1:4100", "127.0.0.2:4100"}));
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 1);
  EXPECT_EQ(counter("zelto.discovery.mdns.services_handed_off", {{"interface_type", "lan"}, {"service_type", "tcp"}}), 1u);
  EXPECT_EQ(metrics_registry.histogram_count("zelto.discovery.mdns.addresses_per_service_count", lan), 1u);

  struct Step {
    const char* what;
    bool forget_first;  // the manager no longer counts the peer as discovered
    std::vector<ip::address> addresses;
    std::size_t refreshed;  // refreshes so far
  };
  // Run in this order, the steps build on each other. The first leaves the refresh count at 0, the
  // second makes it 1 because the manager lost the peer, and the third makes it 2 because the list
  // changed. The peer keeps its id throughout.
  const Step steps[] = {
      {"the same report", false, {addr("127.0.0.1"), addr("127.0.0.2")}, 0},
      {"the manager forgot it", true, {addr("127.0.0.1"), addr("127.0.0.2")}, 1},
      {"another address list", false, {addr("127.0.0.3")}, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.forget_first) recorded().discovered.clear();
    feed(0, appeared(remote_service(1, s.addresses)));
    EXPECT_EQ(recorded().appeared.size(), 1u);
    ASSERT_EQ(recorded().refreshed.size(), s.refreshed);
    if (s.refreshed > 0) {
      EXPECT_EQ(recorded().refreshed.back()->id(), id);
    }
  }
  EXPECT_EQ(target_texts(*recorded().refreshed.back()), std::vector<std::string>{"127.0.0.3:4100"});
  // A refresh counts as a hand-off but not as another active peer.
  EXPECT_EQ(counter("zelto.discovery.mdns.services_handed_off", {{"interface_type", "lan"}, {"service_type", "tcp"}}), 3u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 1);

  // Built from the first report, although the latest one listed only 127.0.0.3. It still matches,
  // because services are identified by reference and not by address.
  feed(0, disappeared(service));
  EXPECT_EQ(recorded().disappeared, std::vector<ConnectionId>{id});
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 0);
  EXPECT_EQ(counter("zelto.discovery.mdns.services_disappeared", {{"interface_type", "lan"}, {"service_type", "tcp"}}),
            1u);
}

// Every case is fed through the same running TCP browse, so it also shows that one unusable
// service doesn't stop the loop from handling the next.
TEST_F(LoopTest, ServicesThatCannotBeUsedAreDroppedAndCounted) {
  start();
  listen("0.0.0.0");
  // Same label, protocol and port as an acceptable service; only the application name differs, so
  // that alone must cause the drop.
  auto other_app = ServiceInfo::new_tcp(transports::AppName("com.example.other", 3), announce_with(5),
                                        {addr("127.0.0.1")}, 4100, "_http-alt");
  auto other_protocol = remote_service(6, {addr("127.0.0.1")});
  other_protocol.protocol = "_sctp";
  struct Case {
    const char* what;
    ServiceInfo service;
    std::uint32_t interface_index;
    const char* counter;  // null: none
    Level level;
    std::string message;
  };
  // Each row fails for one reason. The link-local row depends on interface index 0: without a
  // known interface, fe80::1 can't be given a scope to connect through. The last row has no
  // counter and is recognised by its warning only.
  const Case cases[] = {
      {"another application's name", other_app, 0, "zelto.discovery.mdns.invalid_announces", Level::Debug, ""},
      {"our own service", remote_service(kLocalNetwork, {addr("127.0.0.1")}), 0,
       "zelto.discovery.mdns.self_discovery_detected", Level::Debug,
       "Ignoring self-discovery (`" + transports::RemoteDiscoveryAnnounce::from_str(announce_with(kLocalNetwork).display())->debug() + "`)"},
      {"no address at all", remote_service(2, {}), 0, "zelto.discovery.mdns.services_without_addresses", Level::Debug,
       "A discovered service has no connectable address(es). This should not happen. "},
      {"link-local on an unknown interface", remote_service(3, {addr("fe80::1")}), 0,
       "zelto.discovery.mdns.link_local_only_peers", Level::Warn,
       "A discovered peer `" + announce_with(3).display() +
           "` only has link-local IP address(es). Zelto cannot connect to this peer: " +
           remote_service(3, {addr("fe80::1")}).debug()},
      {"another protocol", other_protocol, 0, nullptr, Level::Warn,
       "Ignoring mDNS-discovered service with unexpected protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the event because counters add up over the life of the fixture; the check is on
    // the difference of one.
    const std::uint64_t before = c.counter ? counter(c.counter, lan) : 0;
    feed(0, appeared(c.service, c.interface_index));
    // The list is never cleared, so a service wrongly accepted in one row would fail this row and
    // all later ones.
    EXPECT_TRUE(recorded().appeared.empty());
    if (c.counter) {
      EXPECT_EQ(counter(c.counter, lan), before + 1);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(logged(c.level, c.message), 1u);
    }
  }
  // A reference put together by hand that ends after the service label and names no protocol. The
  // loop can't assign it to TCP or UDP, so it must warn and leave the manager alone.
  auto odd = platform::PeerDisappeared{platform::ServiceRef{"zelto" + app().hashed_string() + "_" +
                                                            announce_with(3).display() + "._http-alt"},
                                       5};
  feed(0, odd);
  EXPECT_EQ(logged(Level::Warn, "Ignoring mDNS PeerDisappeared with unexpected protocol"), 1u);
  EXPECT_TRUE(recorded().disappeared.empty());
}

TEST_F(LoopTest, TheBrowseSwitchAndAnEndedStreamWithdrawEveryTcpPeer) {
  start();
  listen("0.0.0.0");
  feed(0, appeared(remote_service(1, {addr("127.0.0.1")})));
  feed(0, appeared(remote_service(2, {addr("127.0.0.2")})));
  ASSERT_EQ(recorded().appeared.size(), 2u);

  set("transports_dns_sd_browse_enabled", false);
  EXPECT_TRUE(script.browses[0].events.is_closed());
  EXPECT_EQ(recorded().disappeared.size(), 2u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.browse_enabled", lan), 0);
  // Registration has its own switch.
  EXPECT_FALSE(script.registrations[0].conditions.is_closed());

  set("transports_dns_sd_browse_enabled", true);
  // Switching back on opens a new stream; the old one isn't revived, so events must go to index 1
  // from here on.
  ASSERT_EQ(script.browses.size(), 2u);
  feed(1, appeared(remote_service(1, {addr("127.0.0.1")})));
  // Third appearance, not a refresh: switching off withdrew both peers, so the loop no longer
  // knows this service.
  ASSERT_EQ(recorded().appeared.size(), 3u);

  // A browse stream that ends takes its peers with it and is started again at once.
  script.browses[1].events = runtime::mpsc::unbounded_channel<platform::DnsSdPlatformEvent>().first;
  settle();
  // Only an end that the loop didn't ask for counts here. The earlier stop by the switch left this
  // counter alone, hence exactly 1.
  EXPECT_EQ(counter("zelto.discovery.mdns.unexpected_stream_closures",
                    {{"stream_type", "browse"}, {"service_type", "tcp"}, {"interface_type", "lan"}}),
            1u);
  ASSERT_EQ(script.browses.size(), 3u);
  // Two from the switch and one from the ended stream.
  EXPECT_EQ(recorded().disappeared.size(), 3u);
}

// The loop remembers which browse last reported each service. Here that origin moves from browse 0
// to browse 1 only when browse 1 reports the service itself, and until then a disappearance from
// browse 1 must not remove the peer.
TEST_F(LoopTest, ADisappearanceMatchesOnlyTheBrowseThatLastReportedTheService) {
  start();
  listen("0.0.0.0");
  const auto service = remote_service(1, {addr("127.0.0.1")});
  feed(0, appeared(service));
  // A watchdog pause keeps the peer; the next browse reports it again under its own origin.
  feed(0, platform::ConditionChanged{TransportCondition::MdnsFailure});
  vt.advance(std::chrono::seconds(5));
  settle();
  ASSERT_EQ(script.browses.size(), 2u);
  EXPECT_TRUE(recorded().disappeared.empty());
  // The new browse has not reported the service yet: its disappearance is not the entry's.
  feed(1, disappeared(service));
  EXPECT_TRUE(recorded().disappeared.empty());
  feed(1, appeared(service));
  // The addresses are the same as before, so it is the new origin that causes this refresh.
  EXPECT_EQ(recorded().refreshed.size(), 1u);
  // Under another interface it is another service.
  feed(1, disappeared(service, 9));
  EXPECT_TRUE(recorded().disappeared.empty());
  feed(1, disappeared(service));
  EXPECT_EQ(recorded().disappeared.size(), 1u);
}

TEST_F(LoopTest, AFailedStartIsCountedAndTriedAgainAtTheNextPass) {
  start();
  // Set after `start()`, which is harmless because nothing is attempted until a server listens.
  // Browse and registration then each fail once in the same pass, independently of each other.
  script.failing_browses = 1;
  script.failing_registrations = 1;
  listen("0.0.0.0");
  EXPECT_TRUE(script.browses.empty());
  EXPECT_TRUE(script.registrations.empty());
  // Pairs each warning with its failure counter. The "bonjour" label comes from the platform kind
  // that `start()` passes in, not from the scripted back-end.
  for (const auto& [message, name] :
       {std::pair{"DNS-SD failed to start TCP browsing.", "zelto.discovery.mdns.browse_failures"},
        std::pair{"DNS-SD failed to register TCP service.", "zelto.discovery.mdns.registration_failures"}}) {
    EXPECT_EQ(logged(Level::Warn, message), 1u);
    EXPECT_EQ(counter(name, {{"platform", "bonjour"}, {"service_type", "tcp"}, {"interface_type", "lan"}}), 1u);
  }
  // The reconcile tick brings the next pass.
  vt.advance(std::chrono::seconds(5));
  settle();
  ASSERT_EQ(script.browses.size(), 1u);
  ASSERT_EQ(script.registrations.size(), 1u);

  // A registration stream that ends is counted and registered again at once.
  script.registrations[0].conditions = runtime::mpsc::unbounded_channel<TransportCondition>().first;
  settle();
  EXPECT_EQ(counter("zelto.discovery.mdns.unexpected_stream_closures",
                    {{"stream_type", "register"}, {"service_type", "tcp"}, {"interface_type", "lan"}}),
            1u);
  EXPECT_EQ(script.registrations.size(), 2u);
}

// The failure arrives on the browse stream, yet the registration is torn down too. All streams go
// together, and the manager isn't told of any loss, because the peers are expected to be found
// again.
TEST_F(LoopTest, TheWatchdogRebuildsEveryStreamAfterAPauseAndKeepsTheTcpPeers) {
  start();
  listen("0.0.0.0");
  feed(0, appeared(remote_service(1, {addr("127.0.0.1")})));
  ASSERT_TRUE(script.registrations[0].conditions.try_send(TransportCondition::Ok).has_value());
  settle();
  EXPECT_EQ(conditions, (std::vector<ConditionEvent>{{TransportCondition::Ok, kDnsSdConditionSource}}));

  feed(0, platform::ConditionChanged{TransportCondition::MdnsFailure});
  EXPECT_EQ(conditions.back(), (ConditionEvent{TransportCondition::MdnsFailure, kDnsSdConditionSource}));
  EXPECT_EQ(counter("zelto.discovery.mdns.watchdog_restarts"), 1u);
  EXPECT_TRUE(script.browses[0].events.is_closed());
  EXPECT_TRUE(script.registrations[0].conditions.is_closed());
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_registrations", lan), 0);
  EXPECT_TRUE(recorded().disappeared.empty());
  // Nothing is served during the pause, not even a new address.
  listen("0.0.0.0", 4001);
  // 4.9 s and then 0.1 s bracket the pause: nothing may have been rebuilt just before 5 s, and
  // everything must be by exactly 5 s.
  vt.advance(std::chrono::milliseconds(4900));
  settle();
  EXPECT_EQ(script.browses.size(), 1u);
  vt.advance(std::chrono::milliseconds(100));
  settle();
  ASSERT_EQ(script.browses.size(), 2u);
  // The service as it was, then the new address held back by the pause.
  ASSERT_EQ(script.registrations.size(), 3u);
  EXPECT_EQ(script.registrations[1].service.port, 4000);
  EXPECT_EQ(script.registrations[2].service.port, 4001);
  EXPECT_TRUE(recorded().disappeared.empty());
}

// The counterpart of keeping peers through a pause: one that the new browse doesn't confirm in
// time is withdrawn after all. Without this, a service that vanished during the pause would stay
// with the manager for good.
TEST_F(LoopTest, AWatchdogRestartWithdrawsTheTcpPeersTheNewBrowseDoesNotReportAgain) {
  start();
  listen("0.0.0.0");
  const auto kept = remote_service(1, {addr("127.0.0.1")});
  const auto gone = remote_service(2, {addr("127.0.0.2")});
  feed(0, appeared(kept));
  feed(0, appeared(gone));
  ASSERT_EQ(recorded().appeared.size(), 2u);
  const ConnectionId gone_id = recorded().appeared[1]->id();
  feed(0, platform::ConditionChanged{TransportCondition::MdnsFailure});
  vt.advance(std::chrono::seconds(5));
  settle();
  ASSERT_EQ(script.browses.size(), 2u);
  feed(1, appeared(kept));
  // The new browse has its grace period to find the rest again.
  vt.advance(std::chrono::milliseconds(9900));
  settle();
  EXPECT_TRUE(recorded().disappeared.empty());
  vt.advance(std::chrono::seconds(6));
  settle();
  // Only the unconfirmed peer goes; the one browse 1 reported again has a fresh origin and stays.
  EXPECT_EQ(recorded().disappeared, (std::vector<ConnectionId>{gone_id}));
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 1);
  EXPECT_EQ(counter("zelto.discovery.mdns.services_disappeared", {{"interface_type", "lan"}, {"service_type", "tcp"}}),
            1u);
  // Found again later, it is a new peer.
  feed(1, appeared(gone));
  EXPECT_EQ(recorded().appeared.size(), 3u);
}

TEST_F(LoopTest, AFailureThatKeepsComingBackIsRetriedLessOftenUpToAMinute) {
  start();
  listen("0.0.0.0");
  // Each failure right after the rebuild doubles the pause; the first after a calm minute is 5 s again.
  const int pauses[] = {5, 10, 20, 40, 60, 60};
  // Each round fails the newest registration right after it was built, so no calm period comes
  // between them. The pause runs 5, 10, 20, 40 s, and the next doubling would give 80 s but is
  // held at 60 s, twice, to show that the limit stays put.
  for (int pause : pauses) {
    SCOPED_TRACE(pause);
    const std::size_t before = script.registrations.size();
    ASSERT_TRUE(script.registrations.back().conditions.try_send(TransportCondition::MdnsFailure).has_value());
    settle();
    // Stops 100 ms short of the expected pause. A rebuild that came too early would already show
    // here, and one that came too late fails after the next advance.
    vt.advance(std::chrono::milliseconds(pause * 1000 - 100));
    settle();
    EXPECT_EQ(script.registrations.size(), before);
    vt.advance(std::chrono::milliseconds(100));
    settle();
    ASSERT_EQ(script.registrations.size(), before + 1);
  }
  // One second over the calm minute, with the streams running undisturbed. The next failure must
  // then wait 5 s, not 60 s.
  vt.advance(std::chrono::seconds(61));
  settle();
  const std::size_t before = script.registrations.size();
  ASSERT_TRUE(script.registrations.back().conditions.try_send(TransportCondition::MdnsFailure).has_value());
  settle();
  vt.advance(std::chrono::seconds(5));
  settle();
  EXPECT_EQ(script.registrations.size(), before + 1);
}

// Unlike `MdnsFailure`, this isn't repaired inside the loop: the run ends with true so that its
// caller replaces the back-end. The peers are withdrawn at once and not kept for a grace period,
// since no later browse of this run could confirm them.
TEST_F(LoopTest, ADefunctConnectionWithdrawsEverythingAndAsksForAFreshBackEnd) {
  start();
  listen("0.0.0.0");
  feed(0, appeared(remote_service(1, {addr("127.0.0.1")})));
  feed(0, platform::Defunct{});
  // The join below must not wait, because nothing would drive the executor meanwhile.
  ASSERT_TRUE(loop->is_finished());
  EXPECT_TRUE(*loop->blocking_join());
  // The handle has been joined and its result taken, so the fixture must not find it again on
  // teardown.
  loop.reset();
  EXPECT_EQ(logged(Level::Warn, "DNS-SD subsystem restart required due to defunct connection"), 1u);
  EXPECT_EQ(recorded().disappeared.size(), 1u);
  EXPECT_EQ(conditions.back(), (ConditionEvent{TransportCondition::MdnsFailure, kDnsSdConditionSource}));
  EXPECT_TRUE(script.registrations[0].conditions.is_closed());
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 0);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.browse_enabled", lan), 0);
}

// ---------------------------------------------------------------- the restart wrapper

TEST_F(LoopTest, ADefunctBackEndIsReplacedEveryFiveSecondsAndTheNewLoopResumesAtOnce) {
  // Captured by reference in the factory. It counts constructed back-ends, which the script alone
  // can't show when a back-end is built but never browses.
  int backends = 0;
  auto wrapper = vt.spawn("discovery_mdns_test_wrapper",
                          run_mdns_discovery_common(backend_factory<ScriptedPlatform>([&backends] {
                                                      ++backends;
                                                      return ScriptedPlatform();
                                                    }),
                                                    inputs(), mdns_metrics::PlatformKind::Bonjour));
  settle();
  EXPECT_EQ(backends, 1);
  listen("0.0.0.0");
  ASSERT_EQ(script.browses.size(), 1u);
  const std::string restarting = "Restarting mDNS subsystem with fresh platform";

  // In round 1 there is one back-end and one browse; the defunct event is counted immediately, at
  // 4.9 s nothing has changed, and at 5.0 s there are two of each. The pause stays at 5 s in every
  // round and doesn't grow as the watchdog's does.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    feed(script.browses.size() - 1, platform::Defunct{});
    EXPECT_EQ(logged(Level::Info, restarting), static_cast<std::size_t>(round));
    EXPECT_EQ(counter("zelto.discovery.mdns.subsystem_restarts"), static_cast<std::uint64_t>(round));
    vt.advance(std::chrono::milliseconds(4900));
    settle();
    EXPECT_EQ(backends, round);
    EXPECT_EQ(script.browses.size(), static_cast<std::size_t>(round));
    vt.advance(std::chrono::milliseconds(100));
    settle();
    // A new back-end, browsing and registering with the address the server already had.
    EXPECT_EQ(backends, round + 1);
    ASSERT_EQ(script.browses.size(), static_cast<std::size_t>(round + 1));
    ASSERT_EQ(script.registrations.size(), static_cast<std::size_t>(round + 1));
    // Nobody announced the address again: the new loop gets it from its copy of the watch, which
    // still holds the last value.
    EXPECT_EQ(script.registrations.back().service.port, 4000);
  }
  EXPECT_FALSE(wrapper.is_finished());

  // Cancelled during the pause, the wrapper starts nothing more.
  feed(script.browses.size() - 1, platform::Defunct{});
  // Aborting takes effect inside the pause. The fourth restart has been counted already, since the
  // count rises when the back-end fails, but a fifth back-end is never built.
  wrapper.abort();
  vt.advance(std::chrono::seconds(30));
  settle();
  EXPECT_EQ(backends, 4);
  EXPECT_EQ(counter("zelto.discovery.mdns.subsystem_restarts"), 4u);
}

TEST(BackendChoice, OnlyTheExactInternalValueNamesTheInternalBackEnd) {
  const std::pair<std::string_view, mdns_metrics::PlatformKind> cases[] = {
      {"INTERNAL", mdns_metrics::PlatformKind::Internal}, {"internal", mdns_metrics::PlatformKind::Bonjour},
      {"SYSTEM", mdns_metrics::PlatformKind::Bonjour},    {"BONJOUR", mdns_metrics::PlatformKind::Bonjour},
      {"DEFAULT", mdns_metrics::PlatformKind::Bonjour},   {"", mdns_metrics::PlatformKind::Bonjour},
      {"INTERNAL ", mdns_metrics::PlatformKind::Bonjour},
  };
  // The comparison is exact: lower case and a trailing space already count as other values, and
  // anything unknown, the empty string included, means Bonjour.
  for (const auto& [value, kind] : cases) EXPECT_EQ(backend_choice(value), kind) << value;
  // No system daemon serves this host, so every choice runs the internal one.
  EXPECT_EQ(backend_on_this_host(mdns_metrics::PlatformKind::Bonjour), mdns_metrics::PlatformKind::Internal);
  EXPECT_EQ(backend_on_this_host(mdns_metrics::PlatformKind::Internal), mdns_metrics::PlatformKind::Internal);
}

// Runs the real LAN entry, not the scripted back-end, and passes no UDP server info, as for an
// instance without a UDP transport.
TEST_F(LoopTest, TheLanEntrySaysOnceThatTheInternalBackEndStandsIn) {
  auto entry = vt.spawn("discovery_mdns", run_mdns_discovery(registry, app(), announce_with(kLocalNetwork), manager,
                                                             [](ConditionEvent) {}, tcp_addr.second, std::nullopt));
  settle();
  // Twenty seconds cover several five-second passes, so a message repeated on each pass would be
  // counted more than once below.
  vt.advance(std::chrono::seconds(20));
  settle();
  EXPECT_FALSE(entry.is_finished());
  EXPECT_EQ(logged(Level::Info, "DNS-SD system service unavailable on this host; using the internal back-end"), 1u);
  // This handle isn't the fixture's `loop`, so the test has to stop the task itself and let it
  // unwind while the fixture's members still exist.
  entry.abort();
  settle();
}

// A peer that fails to connect may belong to a service that is gone but hasn't been reported as
// such. The failed attempt therefore sends a request back to the browse that found it, naming the
// service and the interface.
TEST_F(LoopTest, AFailedConnectionAsksTheCurrentBrowseToReconfirmTheService) {
  start();
  listen("0.0.0.0");
  const auto service = remote_service(1, {addr("127.0.0.1")});
  // Interface 3 rather than the default 0, so that the request below proves it carries the
  // interface of the report.
  feed(0, appeared(service, 3));
  ASSERT_EQ(recorded().appeared.size(), 1u);
  // Refers to the peer in the manager's record. `appeared` must not grow or be cleared while the
  // attempt runs, as the element that owns the peer is in that vector.
  auto& peer = *recorded().appeared[0];
  EXPECT_EQ(peer.discovery_info().source, "mdns");
  auto attempt = vt.spawn("connect", peer.connect());
  settle();
  ASSERT_TRUE(attempt.is_finished());
  auto request = script.browses[0].verify.try_recv();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, (platform::VerifyRequest{platform::ServiceRef::from_service_info(service), 3}));
}

TEST_F(LoopTest, AnAwdlInstanceBrowsesAndRegistersOnAwdlWhileItsGateIsOpen) {
  // Must come before `start()`, because `inputs()` picks switches and restriction once. The gate
  // is different: it is asked again on every pass.
  awdl = true;
  gate_open = false;
  start();
  listen("fe80::77");
  EXPECT_TRUE(script.browses.empty());
  EXPECT_TRUE(script.registrations.empty());
  // Opening the gate wakes nobody, so the change takes effect at the next five-second pass. A
  // `settle()` alone would show nothing.
  gate_open = true;
  vt.advance(std::chrono::seconds(5));
  settle();
  ASSERT_EQ(script.browses.size(), 1u);
  EXPECT_EQ(script.browses[0].request, BrowseRequest::new_for_awdl(app(), "_http-alt"));
  EXPECT_EQ(script.browses[0].interface->name, "awdl0");
  ASSERT_EQ(script.registrations.size(), 1u);
  // Only the AWDL interfaces, IPv6 only, link-local kept.
  EXPECT_EQ(script.registrations[0].service,
            ServiceInfo::new_for_awdl(app(), announce_with(kLocalNetwork), {addr("fe80::77"), addr("fe80::88")}, 4000,
                                      "_http-alt"));
  ASSERT_TRUE(script.registrations[0].conditions.try_send(TransportCondition::Ok).has_value());
  settle();
  EXPECT_EQ(conditions, (std::vector<ConditionEvent>{{TransportCondition::Ok, kAwdlConditionSource}}));
  gate_open = false;
  vt.advance(std::chrono::seconds(5));
  settle();
  EXPECT_TRUE(script.browses[0].events.is_closed());
  EXPECT_TRUE(script.registrations[0].conditions.is_closed());
  EXPECT_EQ(logged(Level::Info, "DNS-SD stopping registration by request"), 1u);
}

// ---------------------------------------------------------------- registration

TEST(AdvertisedAddresses, FamiliesLinkLocalAndInterfaceKinds) {
  time::VirtualTime vt;
  service_registry::ServiceRegistry registry;
  register_services(registry, vt);
  const auto& params = *registry.get<configuration::ParameterStore>();
  // The advertised interfaces of the last collection are kept in here, so the object is shared by
  // all rows below.
  mdns_metrics::MdnsLoopMetrics loop_metrics(registry, false);
  InterfaceLister lister = [] { return std::expected<std::vector<transports::Interface>, std::error_code>(host_interfaces()); };

  struct Case {
    const char* what;
    std::optional<IpFilter> filter;
    bool awdl;
    bool v4_link_local, v6_link_local;
    std::vector<ip::address> expected;
    std::set<std::uint32_t> interfaces;
  };
  const Case cases[] = {
      {"IPv4 only", IpFilter::V4Only, false, true, true,
       {addr("192.0.2.10"), addr("169.254.3.4"), addr("127.0.0.1")}, {2, 1}},
      {"IPv6 only", IpFilter::V6Only, false, true, true, {addr("2001:db8::10"), addr("fe80::10"), addr("::1")}, {2, 1}},
      {"both", IpFilter::Both, false, true, true,
       {addr("192.0.2.10"), addr("169.254.3.4"), addr("2001:db8::10"), addr("fe80::10"), addr("127.0.0.1"), addr("::1")},
       {2, 1}},
      {"no filter, no link-local", std::nullopt, false, false, false,
       {addr("192.0.2.10"), addr("2001:db8::10"), addr("127.0.0.1"), addr("::1")}, {2, 1}},
      {"AWDL keeps IPv6 link-local whatever the switch", IpFilter::V6Only, true, true, false,
       {addr("fe80::77"), addr("fe80::88")}, {7, 8}},
      {"AWDL without IPv4 link-local", IpFilter::V4Only, true, false, false, {addr("192.0.2.77")}, {7}},
  };
  // Both switches are set for every row, so no row depends on what the previous one left in the
  // store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(params.set<bool>("transports_dns_sd_advertise_link_local_v4", c.v4_link_local).has_value());
    ASSERT_TRUE(params.set<bool>("transports_dns_sd_advertise_link_local_v6", c.v6_link_local).has_value());
    const auto got = collect_advertise_ips(params, c.filter, c.awdl, mdns_metrics::ServiceType::Tcp, loop_metrics, lister);
    EXPECT_EQ(got, c.expected);
    // Only interfaces that gave at least one address are listed, and each call replaces the set:
    // the AWDL rows hold no trace of 2 and 1 from the rows before.
    EXPECT_EQ(loop_metrics.advertised_interfaces(mdns_metrics::ServiceType::Tcp), c.interfaces);
  }
}

TEST(AdvertisedAddresses, TheFilterFollowsTheListeningAddressAndListsCompareAsSets) {
  struct FilterCase {
    const char* listening;
    IpFilter filter;
    const char* text;
  };
  // The unspecified IPv6 address stands for both families, whereas a particular one such as ::1
  // limits the service to IPv6. An IPv4 address, unspecified or not, limits it to IPv4.
  for (const auto& c : {FilterCase{"0.0.0.0", IpFilter::V4Only, "IPv4 only"},
                        FilterCase{"127.0.0.1", IpFilter::V4Only, "IPv4 only"},
                        FilterCase{"::", IpFilter::Both, "IPv4 and IPv6"},
                        FilterCase{"::1", IpFilter::V6Only, "IPv6 only"}}) {
    const auto filter = ip_filter_for(ip::tcp::endpoint(addr(c.listening), 1));
    EXPECT_EQ(filter, c.filter) << c.listening;
    EXPECT_EQ(ip_filter_text(filter), c.text) << c.listening;
  }
  const std::vector<ip::address> ab{addr("127.0.0.1"), addr("::1")};
  struct ChangeCase {
    std::vector<ip::address> other;
    bool changed;
  };
  // Order and repeats don't count as a change; a missing, an added or no address at all does.
  // Comparing the lists directly would register the service anew whenever the system lists its
  // interfaces in another order.
  for (const auto& c : {ChangeCase{{addr("::1"), addr("127.0.0.1")}, false},
                        ChangeCase{{addr("::1"), addr("127.0.0.1"), addr("::1")}, false},
                        ChangeCase{{addr("::1")}, true}, ChangeCase{{}, true},
                        ChangeCase{{addr("127.0.0.1"), addr("::1"), addr("127.0.0.2")}, true}}) {
    EXPECT_EQ(advertised_ips_changed(c.other, ab), c.changed) << address_list_text(c.other);
  }
}

TEST_F(LoopTest, AddressChangesAndRepeatedAddressesReRegisterTheService) {
  start();
  listen("::");
  ASSERT_EQ(script.registrations.size(), 1u);
  // The same addresses in another order: nothing.
  std::reverse(interfaces.begin(), interfaces.end());
  vt.advance(std::chrono::seconds(5));
  settle();
  EXPECT_EQ(script.registrations.size(), 1u);

  interfaces[0].addresses.push_back(addr("127.0.0.9"));
  vt.advance(std::chrono::seconds(5));
  settle();
  ASSERT_EQ(script.registrations.size(), 2u);
  EXPECT_TRUE(script.registrations[0].conditions.is_closed());
  EXPECT_EQ(logged(Level::Info, "DNS-SD detected interface address change, triggering TCP re-registration"), 1u);
  EXPECT_EQ(counter("zelto.discovery.mdns.interface_change_reregistrations",
                    {{"service_type", "tcp"}, {"interface_type", "lan"}}),
            1u);
  // Refers into the last recorded registration and is used only before the next one is appended,
  // which may move the vector's elements.
  const auto& ips = script.registrations[1].service.ip_addrs;
  EXPECT_NE(std::find(ips.begin(), ips.end(), addr("127.0.0.9")), ips.end());

  // A failing enumeration counts, and the service is registered again without addresses.
  enumeration_fails = true;
  vt.advance(std::chrono::seconds(5));
  settle();
  EXPECT_EQ(logged(Level::Warn, "DNS-SD failed to get system IP addresses."), 1u);
  EXPECT_EQ(counter("zelto.discovery.mdns.interface_enumeration_failures"), 1u);
  ASSERT_EQ(script.registrations.size(), 3u);
  EXPECT_TRUE(script.registrations[2].service.ip_addrs.empty());
  // Must be reset before the address is sent again, since otherwise the next registrations would
  // also go out without addresses.
  enumeration_fails = false;

  // The same listening address again still registers anew.
  listen("::", 4000);
  listen("::", 4000);
  EXPECT_GE(script.registrations.size(), 5u);
  EXPECT_TRUE(script.registrations[3].conditions.is_closed());
}

TEST_F(LoopTest, TheRegistrationSwitchWithdrawsAndRestoresTheSameService) {
  start();
  listen("0.0.0.0");
  ASSERT_EQ(script.registrations.size(), 1u);

  set("transports_dns_sd_registration_enabled", false);
  EXPECT_TRUE(script.registrations[0].conditions.is_closed());
  EXPECT_EQ(logged(Level::Info, "DNS-SD stopping registration by request"), 1u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.registration_enabled", lan), 0);
  // Browsing has its own switch.
  EXPECT_FALSE(script.browses[0].events.is_closed());
  set("transports_dns_sd_registration_enabled", true);
  ASSERT_EQ(script.registrations.size(), 2u);
  // The whole service is compared, so a changed name, port or address list after switching back on
  // would fail here.
  EXPECT_EQ(script.registrations[1].service, script.registrations[0].service);
}

// ---------------------------------------------------------------- the UDP side

// The UDP transport's worker of the interface every destination is routed through.
struct UdpWorker {
  // Registers itself under its index on construction. The parameter hides the member of the same
  // name, so the member is filled by moving the parameter and `replace()` then works on the
  // member.
  explicit UdpWorker(std::shared_ptr<transport_udp::InterfaceSenders> senders, std::uint32_t index = kRoutedInterface)
      : senders(std::move(senders)), index(index) {
    replace();
  }
  // Plays a worker that ended and was succeeded by another: the shared table gets a new sender for
  // the index, and the old receiver is destroyed together with any events still in it.
  void replace() {
    auto [tx, rx] = transport_udp::udp_transport_event_channel();
    senders->insert(index, tx);
    receiver.emplace(std::move(rx));
  }
  // "+127.0.0.2:5000" for a candidate, "-127.0.0.2:5000" for its removal.
  std::vector<std::string> drain() {
    // Takes what is queued without waiting, so it must follow a `settle()`. Events other than
    // candidates and removals are skipped, and the bound of 64 only keeps a faulty loop from
    // running forever.
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      auto got = receiver->try_recv();
      if (!got) break;
      if (const auto* c = std::get_if<transport_udp::Candidate>(&*got)) {
        out.push_back("+" + transport_udp::socket_addr_text(c->neighbour_id));
      } else if (const auto* r = std::get_if<transport_udp::CandidateRemoved>(&*got)) {
        // A removal made for another kind of source has no mDNS key and appears as "?", which no
        // expectation accepts.
        const auto* key = std::get_if<transport_udp::RemoveMdns>(&r->key);
        out.push_back(key ? "-" + transport_udp::socket_addr_text(key->neighbour_id) : "?");
      }
    }
    return out;
  }
  std::shared_ptr<transport_udp::InterfaceSenders> senders;
  std::uint32_t index;
  // Optional so that a test can end the worker in two ways. Resetting it leaves a dead sender in
  // the table, so sending fails; `senders->remove()` takes the entry out, so no worker is found at
  // all.
  std::optional<transport_udp::UdpTransportEventReceiver> receiver;
};

class UdpLoopTest : public LoopTest {
 protected:
  // Set in the constructor because `inputs()` decides at `start()` whether the loop gets a UDP
  // server input.
  UdpLoopTest() { with_udp = true; }
  // Each call sends a new value, even with identical contents, and the loop then first takes back
  // everything that went out through the earlier one. A test that calls it twice must expect
  // removals.
  void serve_udp() {
    transport_udp::UdpServerInfo info{transport_udp::SocketAddr(addr("::"), 4040), senders, sli,
                                      runtime::mpsc::unbounded_channel<transport_udp::InterfaceUpdateRequest>().first};
    (void)udp_info.first.send(std::move(info));
    settle();
  }
  std::uint64_t udp_counter(std::string_view name) const {
    return counter(name, {{"interface_type", "lan"}, {"service_type", "udp"}});
  }
  std::shared_ptr<transport_udp::InterfaceSenders> senders = std::make_shared<transport_udp::InterfaceSenders>();
  std::shared_ptr<transport_udp::UdpTransportSliState> sli = std::make_shared<transport_udp::UdpTransportSliState>();
  // Uses `senders` in its initialiser, so it has to be declared after it.
  UdpWorker worker{senders};
};

TEST_F(UdpLoopTest, TheUdpServiceIsRegisteredAndBrowsedWhileTheUdpServerRuns) {
  start();
  listen("0.0.0.0");
  EXPECT_EQ(logged(Level::Info, "DNS-SD starting UDP browse"), 0u);
  serve_udp();
  // The TCP browse is already at index 0, so the UDP browse is at 1 in all of these tests; both
  // were opened by different inputs and are stopped separately.
  ASSERT_EQ(script.browses.size(), 2u);
  EXPECT_EQ(script.browses[1].request, BrowseRequest::new_for_udp(app(), "_http-alt"));
  ASSERT_EQ(script.registrations.size(), 2u);
  const auto& udp = script.registrations[1].service;
  EXPECT_EQ(udp.protocol, "_udp");
  EXPECT_EQ(udp.port, 4040);
  EXPECT_EQ(udp.instance_name, script.registrations[0].service.instance_name);
  // No filter: both families.
  EXPECT_EQ(udp.ip_addrs.size(), 6u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_registrations", lan), 2);

  // A UDP browse that ends takes back what it handed over and is started again.
  feed(1, appeared(remote_service(1, {addr("127.0.0.2")}, true, 5000)));
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"+127.0.0.2:5000"});
  script.browses[1].events = runtime::mpsc::unbounded_channel<platform::DnsSdPlatformEvent>().first;
  settle();
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"-127.0.0.2:5000"});
  EXPECT_EQ(counter("zelto.discovery.mdns.unexpected_stream_closures",
                    {{"stream_type", "browse"}, {"service_type", "udp"}, {"interface_type", "lan"}}),
            1u);
  ASSERT_EQ(script.browses.size(), 3u);
  EXPECT_EQ(script.browses[2].request, BrowseRequest::new_for_udp(app(), "_http-alt"));

  (void)udp_info.first.send(std::nullopt);
  settle();
  EXPECT_TRUE(script.browses[2].events.is_closed());
  EXPECT_TRUE(script.registrations[1].conditions.is_closed());
  // The UDP server's end must not touch the TCP registration.
  EXPECT_FALSE(script.registrations[0].conditions.is_closed());
  EXPECT_EQ(logged(Level::Debug, "DNS-SD stopping previous UDP registration."), 2u);
}

TEST_F(UdpLoopTest, FoundUdpServicesBecomeCandidatesThatAreTakenBackWhenTheyGo) {
  start();
  listen("0.0.0.0");
  const auto first = remote_service(1, {addr("127.0.0.3"), addr("127.0.0.2")}, true, 5000);
  serve_udp();
  ASSERT_EQ(script.browses.size(), 2u);
  const std::size_t udp_browse = 1;

  feed(udp_browse, appeared(first));
  // The report listed .3 before .2; candidates go out in sorted order, so the expectation doesn't
  // follow the report.
  EXPECT_EQ(worker.drain(), (std::vector<std::string>{"+127.0.0.2:5000", "+127.0.0.3:5000"}));
  // A hand-off is counted per service, but the notification below is logged per address, hence 1
  // here and 2 there.
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_handed_off"), 1u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 1);
  EXPECT_EQ(logged(Level::Debug, "Notified UDP candidate from mDNS discovery"), 2u);

  // The same report sends nothing and counts nothing.
  feed(udp_browse, appeared(first));
  EXPECT_TRUE(worker.drain().empty());
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_handed_off"), 1u);

  // One more address: the old candidates are taken back before the new list goes out.
  const auto grown = remote_service(1, {addr("127.0.0.2"), addr("127.0.0.3"), addr("127.0.0.4")}, true, 5000);
  feed(udp_browse, appeared(grown));
  // Both old addresses are taken back although both are in the new list as well. The list is
  // replaced as a whole and not patched, and the removals must come first, since they would
  // otherwise undo the candidates just sent.
  EXPECT_EQ(worker.drain(), (std::vector<std::string>{"-127.0.0.2:5000", "-127.0.0.3:5000", "+127.0.0.2:5000",
                                                      "+127.0.0.3:5000", "+127.0.0.4:5000"}));
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_handed_off"), 2u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 1);

  // The worker ends and a new one takes the interface: the identical report delivers every
  // address again, without removals to the ended worker.
  worker.replace();
  feed(udp_browse, appeared(grown));
  EXPECT_EQ(worker.drain(), (std::vector<std::string>{"+127.0.0.2:5000", "+127.0.0.3:5000", "+127.0.0.4:5000"}));

  // A disappearance reported by the TCP browse is another origin: nothing happens.
  feed(0, disappeared(grown));
  EXPECT_TRUE(worker.drain().empty());
  feed(udp_browse, disappeared(grown));
  EXPECT_EQ(worker.drain(), (std::vector<std::string>{"-127.0.0.2:5000", "-127.0.0.3:5000", "-127.0.0.4:5000"}));
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_disappeared"), 1u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 0);
}

TEST_F(UdpLoopTest, UndeliverableCandidatesAreNotRecordedAndANewServerInfoTakesEverythingBack) {
  start();
  listen("0.0.0.0");
  serve_udp();
  const std::size_t udp_browse = 1;
  // Found on interface 4 but routed through interface 7.
  feed(udp_browse, appeared(remote_service(1, {addr("127.0.0.2")}, true, 5000), 4));
  EXPECT_TRUE(worker.drain().empty());
  EXPECT_EQ(logged(Level::Debug, "Ignoring UDP candidate on non-preferred interface"), 1u);
  EXPECT_EQ(sli->value(transport_udp::UdpCounter::CandidateNotificationsFiltered), 1u);
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_handed_off"), 0u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 0);

  // No worker on the interface: nothing recorded, so the next report tries it from scratch.
  senders->remove(worker.index);
  feed(udp_browse, appeared(remote_service(2, {addr("127.0.0.3")}, true, 5000)));
  EXPECT_EQ(logged(Level::Warn, "No UDP transport interface for index"), 1u);
  worker.replace();
  feed(udp_browse, appeared(remote_service(2, {addr("127.0.0.3")}, true, 5000)));
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"+127.0.0.3:5000"});

  // The worker ends and nothing takes the interface: the candidate is forgotten without a removal
  // and the peer no longer counts; the route stays, but a route without candidates never matches,
  // so the next report hands the service off anew.
  senders->remove(worker.index);
  worker.receiver.reset();
  feed(udp_browse, appeared(remote_service(2, {addr("127.0.0.3")}, true, 5000)));
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 0);
  worker.replace();
  feed(udp_browse, appeared(remote_service(2, {addr("127.0.0.3")}, true, 5000)));
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"+127.0.0.3:5000"});
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 1);

  // A new server info withdraws what went out through the old one first.
  serve_udp();
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"-127.0.0.3:5000"});
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 0);
}

TEST_F(UdpLoopTest, AnAddressThatFailedIsTriedAgainOnlyWhenTheServiceIsReportedAgain) {
  start();
  listen("0.0.0.0");
  serve_udp();
  zelto::metrics::testing::MetricsCapture capture;
  // Read by the route lookup at each attempt, so clearing the set later repairs the route without
  // restarting anything.
  unroutable = {addr("127.0.0.3")};
  const auto service = remote_service(1, {addr("127.0.0.2"), addr("127.0.0.3")}, true, 5000);
  feed(1, appeared(service));
  // A partly delivered service counts as handed off: the one address that could be sent is a
  // usable candidate.
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"+127.0.0.2:5000"});
  EXPECT_EQ(logged(Level::Warn, "No available interface for candidate"), 1u);
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_handed_off"), 1u);
  // No timer tries it again.
  vt.advance(std::chrono::seconds(30));
  settle();
  EXPECT_EQ(logged(Level::Warn, "No available interface for candidate"), 1u);

  // Reported again, still without a route: only the missing address is tried, nothing counts.
  feed(1, appeared(service));
  EXPECT_TRUE(worker.drain().empty());
  EXPECT_EQ(logged(Level::Warn, "No available interface for candidate"), 2u);
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_handed_off"), 1u);

  unroutable.clear();
  feed(1, appeared(service));
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"+127.0.0.3:5000"});
  // Delivering the missing address counts as a second hand-off, while the service is still one
  // active peer.
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_handed_off"), 2u);
  // The sample is the route's whole number of candidates.
  const auto samples = capture.matching("histogram_record zelto.discovery.mdns.addresses_per_service_count");
  ASSERT_FALSE(samples.empty());
  EXPECT_TRUE(samples.back().ends_with(" 2")) << samples.back();
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 1);
}

TEST_F(UdpLoopTest, AWithdrawalThatCannotReachEveryWorkerTakesTheRouteButIsNotCounted) {
  start();
  listen("0.0.0.0");
  serve_udp();
  // A second worker in the same table at index 8. Together with the route below, one service is
  // spread over two workers, so that one can fail while the other still works.
  UdpWorker other(senders, 8);
  routes = {{addr("127.0.0.3"), 8}};
  const auto service = remote_service(1, {addr("127.0.0.2"), addr("127.0.0.3")}, true, 5000);
  feed(1, appeared(service));
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"+127.0.0.2:5000"});
  EXPECT_EQ(other.drain(), std::vector<std::string>{"+127.0.0.3:5000"});

  other.receiver.reset();
  feed(1, disappeared(service));
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"-127.0.0.2:5000"});
  EXPECT_EQ(logged(Level::Debug, "Failed to send UDP candidate removed event"), 1u);
  // Counted only when every removal was delivered, which isn't so here. The peer stops counting as
  // active nevertheless, because the route itself is gone.
  EXPECT_EQ(udp_counter("zelto.discovery.mdns.services_disappeared"), 0u);
  EXPECT_EQ(metrics_registry.gauge("zelto.discovery.mdns.active_peers"), 0);
  // The route is gone: the same disappearance again sends nothing.
  feed(1, disappeared(service));
  EXPECT_TRUE(worker.drain().empty());
}

TEST_F(UdpLoopTest, AUdpServiceGoesByItsProtocolAndNeedsAUdpServer) {
  start();
  listen("0.0.0.0");
  // The TCP browse reports a UDP service while no UDP server runs: nothing is drawn or sent.
  const auto service = remote_service(1, {addr("127.0.0.2")}, true, 5000);
  // Goes in through browse 0, the TCP one. The service's own protocol decides where it is handed,
  // so it must not reach the discovery manager even though a TCP browse found it.
  feed(0, appeared(service));
  EXPECT_EQ(logged(Level::Debug, "Discovered a UDP service but no UDP candidate notifier is active; ignoring"), 1u);
  EXPECT_TRUE(worker.drain().empty());
  EXPECT_TRUE(recorded().appeared.empty());
  serve_udp();
  // The ignored report left nothing behind: the same event, again through the TCP browse, is now
  // delivered to the UDP worker as if seen for the first time.
  feed(0, appeared(service));
  EXPECT_EQ(worker.drain(), std::vector<std::string>{"+127.0.0.2:5000"});
  EXPECT_TRUE(recorded().appeared.empty());
}

}  // namespace
}  // namespace zelto::discovery_mdns
