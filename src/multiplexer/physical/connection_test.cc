#include "multiplexer/physical/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/panic.h"
#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "time/backend.h"
#include "time/virtual_time.h"
#include "transports/model/test_io.h"
#include "utils/task_executor.h"

namespace zelto::multiplexer::physical {
namespace {

using namespace std::chrono_literals;
using K = PhyError::Kind;
using auth::identity_source::IdentitySourceIfc;

[[noreturn]] void unused() { zelto::panic("the closing stage uses only the login refresh and the peer-key reset"); }

// The identity as the closing stage sees it: it counts the two calls the stage may make.
class FakeIdentity final : public IdentitySourceIfc {
 public:
  mutable std::vector<auth::client::RejectionReason> refreshes;
  mutable int resets = 0;
  bool reset_fails = false;
  // Order of the calls and of the log lines, for the "refresh before classification" check.
  std::shared_ptr<logging::CaptureSink> sink;
  mutable std::size_t events_before_refresh = 0;

  runtime::Task<void> force_login_refresh(auth::client::RejectionReason reason) const override {
    refreshes.push_back(reason);
    if (sink) events_before_refresh = sink->events().size();
    co_return;
  }
  runtime::Task<std::expected<void, auth::AuthClientError>> reset_peer_key_identity() const override {
    ++resets;
    if (reset_fails) co_return std::unexpected(auth::AuthClientError(auth::AuthClientError::Kind::InvalidManualIdentity));
    co_return std::expected<void, auth::AuthClientError>{};
  }

  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
  std::uint64_t current_site_id() const override { unused(); }
  runtime::watch::Receiver<std::uint64_t> site_id() const override { unused(); }
  types::PeerId peer_id() const override { unused(); }
  std::optional<std::string> user_id() const override { unused(); }
  tlv::TLV peer_public_key_tlv() const override { unused(); }
  runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const override { unused(); }
  std::optional<auth::identity_source::CertificateResolver> get_cert_resolver(
      std::vector<std::vector<std::uint8_t>>) const override {
    unused();
  }
  const std::string& app_id() const override { unused(); }
  std::expected<std::vector<std::uint8_t>, auth::AuthClientError> x509_public_key() const override { unused(); }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::X509Config>>> x509() const override { unused(); }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::WebConfig>>> web() const override { unused(); }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::link::ZsoqCertificateConfig>>>
  zsoq_certificate_chain() const override {
    unused();
  }
  auth::Permission local_permission() const override { unused(); }
  auth::client::IdentityType identity_type() const override { unused(); }
  runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t>) const override { unused(); }
  runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>> signed_peer_metadata() const override { unused(); }
  runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>> signed_identity_service_metadata() const override {
    unused();
  }
  std::optional<auth::identity_data::IdentityData> default_identity_data() const override { unused(); }
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override { unused(); }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::InBandConfig>>> in_band() const override {
    unused();
  }
  runtime::watch::Receiver<std::vector<auth::keys::RemotePeerKey>> in_band_verifying_keys() const override {
    unused();
  }
  auth::keys::Signature peer_key_sign(auth::keys::SignaturePurpose, std::span<const std::uint8_t>) const override {
    unused();
  }
  std::expected<auth::keys::SignedInfo, auth::AuthClientError> verify_identity_service_metadata(
      std::span<const std::uint8_t>) const override {
    unused();
  }
  void set_validity_listener(std::shared_ptr<const auth::client::SdkValidityListener>) const override { unused(); }
  runtime::Task<std::expected<void, auth::AuthClientError>> login(auth::identity_source::Credentials,
                                                                  std::string) const override {
    unused();
  }
  runtime::Task<std::expected<void, auth::AuthClientError>> logout() const override { unused(); }
  runtime::Task<void> set_login_provider(std::shared_ptr<const auth::client::SdkLoginProvider>) const override {
    unused();
  }
  bool is_login_provider_set() const override { unused(); }
  runtime::Task<std::expected<void, auth::AuthClientError>> set_peer_key(std::vector<std::uint8_t>) const override {
    unused();
  }
  runtime::Task<std::optional<auth::PeerPermissions>> get_peer_permissions(base::PeerPubkey) const override {
    unused();
  }
  runtime::Task<auth::PermissionsChangeReceiver> subscribe_to_permission_changes() const override { unused(); }
  runtime::Task<std::expected<void, auth::PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t>) const override {
    unused();
  }
  runtime::Task<bool> is_grom_peer(base::PeerPubkey) const override { unused(); }
  std::mutex& zelto_metadata_mutex() const override { unused(); }
  types::ZeltoMetadata& zelto_metadata() const override { unused(); }
};

runtime::Task<void> never() {
  auto [keep, rx] = runtime::mpsc::unbounded_channel<int>();
  (void)co_await rx.recv();
}

// A framed connection whose close can be made to hang and whose reads wait for the test.
class FakeIO final : public FramedIO {
 public:
  runtime::Task<std::expected<std::optional<PhysicalConnMessage>, Error>> next() override {
    co_await never();
    co_return std::optional<PhysicalConnMessage>{};
  }
  runtime::Task<std::expected<void, Error>> send(const PhysicalConnMessage&) override {
    co_return std::expected<void, Error>{};
  }
  runtime::Task<std::expected<void, Error>> flush() override { co_return std::expected<void, Error>{}; }
  runtime::Task<std::expected<void, Error>> close() override {
    ++closes;
    if (hang_close) co_await never();
    co_return std::expected<void, Error>{};
  }
  int closes = 0;
  bool hang_close = false;
};

runtime::Task<void> close_after(std::shared_ptr<int> calls, bool hang) {
  ++*calls;
  if (hang) co_await never();
}

const base::PeerPubkey kRemote = base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, 0x42));

std::size_t count(const logging::CaptureSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) n += e.message == message;
  return n;
}
const logging::CaptureSink::Record* find(const logging::CaptureSink& sink, std::string_view message) {
  static thread_local std::vector<logging::CaptureSink::Record> held;
  held = sink.events();
  for (const auto& e : held) {
    if (e.message == message) return &e;
  }
  return nullptr;
}
std::optional<logging::FieldValue> field_of(const logging::CaptureSink::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

PhyError rejected(RejectionReason r) { return PhyError(K::RejectedByRemotePeer, std::string(rejection_reason_display(r))); }
PhyError verification(std::string text) { return PhyError(K::PeerFailedVerification, std::move(text)); }
const std::string kEqualKeys =
    "Local and remote peers have the same Peer Key. This usually happens when the same Zelto directory is used "
    "between apps/devices.";

struct Closing {
  time::VirtualTime vt;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks{{sink}};
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeIO> io = std::make_shared<FakeIO>();
  std::shared_ptr<int> transport_closes = std::make_shared<int>(0);
  transports::SharedFlag closed_locally;
  transports::SharedDisconnectReason reason;
  transports::PhyConnSettings settings{2s, true, false, 0};
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  bool hang_transport = false;

  Closing() { identity->sink = sink; }

  PhysicalConnOutcome run(PhyError error) {
    ClosingStage stage{std::move(error),
                       io,
                       identity,
                       kRemote,
                       role,
                       transports::LegacyTransport::Tcp,
                       transports::ConnectionId{9},
                       settings,
                       close_after(transport_closes, hang_transport),
                       closed_locally,
                       reason};
    auto task = vt.spawn("closing", run_closing_stage(std::move(stage)));
    vt.run_until_idle();
    for (int i = 0; i < 10 && !task.is_finished(); ++i) {
      vt.advance(1s);
      vt.run_until_idle();
    }
    EXPECT_TRUE(task.is_finished());
    auto r = task.blocking_join();
    return r ? *r : PhysicalConnOutcome{true, true};
  }
};

TEST(PhysicalConnection, CloseAllowanceIsOneAndAHalfKeepalives) {
  EXPECT_EQ(close_allowance(10s), 15s);
  EXPECT_EQ(close_allowance(2s), 3s);
  EXPECT_EQ(close_allowance(std::chrono::nanoseconds(3)), std::chrono::nanoseconds(4));
  EXPECT_EQ(close_allowance(0s), time::Duration::zero());
  EXPECT_GT(close_allowance(time::Duration::max()), time::Duration::zero());
}

TEST(PhysicalConnection, ClassifiesEnds) {
  struct Case {
    PhyError error;
    bool permanent;
  };
  const Case cases[] = {
      {PhyError(K::IncompatiblePeer), true},
      {PhyError(K::IncompatibleFlags, "mismatch"), true},
      {verification("JWT has expired: x"), true},
      {verification(kEqualKeys), false},
      {rejected(RejectionReason::PeerAuthenticationRevoked), true},
      {rejected(RejectionReason::CredentialsExpired), false},
      {rejected(RejectionReason::CredentialsPremature), false},
      {rejected(RejectionReason::Unspecified), false},
      {PhyError(K::ShutDown), false},
      {PhyError(K::SetupTimeout), false},
      {PhyError(K::ReceiveTimeout), false},
      {PhyError(K::StreamFailed, "Stream exited"), false},
      {PhyError(K::NoVirtualConn), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_permanent_failure(c.error), c.permanent) << c.error.message();
  EXPECT_EQ(remote_rejection(rejected(RejectionReason::CredentialsPremature)), RejectionReason::CredentialsPremature);
  EXPECT_EQ(remote_rejection(PhyError(K::ShutDown)), std::nullopt);
}

TEST(PhysicalConnection, RevokedRejectionRefreshesTheLoginFirstAndIsPermanent) {
  Closing c;
  auto out = c.run(rejected(RejectionReason::PeerAuthenticationRevoked));
  EXPECT_TRUE(out.is_permanent_failure);
  ASSERT_EQ(c.identity->refreshes.size(), 1u);
  EXPECT_EQ(c.identity->refreshes[0], auth::client::RejectionReason::AuthenticationRevoked);
  const auto* warn = find(*c.sink, "physical connection ended (permanent failure)");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, logging::Level::Warn);
  EXPECT_EQ(count(*c.sink, "physical connection ended (permanent failure)"), 1u);
  // The refresh ran before the classification was logged.
  std::size_t warn_at = 0;
  const auto events = c.sink->events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].message == "physical connection ended (permanent failure)") warn_at = i;
  }
  EXPECT_LE(c.identity->events_before_refresh, warn_at);
  EXPECT_EQ(warn->spans, std::vector<std::string>{"physical_connection"});
  EXPECT_EQ(c.io->closes, 1);
  EXPECT_EQ(*c.transport_closes, 1);
  EXPECT_FALSE(c.closed_locally.is_raised());
}

TEST(PhysicalConnection, LoginRefreshOnlyForOurOwnAttemptsWithTheFlag) {
  struct Case {
    transports::ConnectionRole role;
    bool flag;
    PhyError error;
    std::size_t refreshes;
  };
  const Case cases[] = {
      {transports::ConnectionRole::Client, true, rejected(RejectionReason::CredentialsExpired), 1},
      {transports::ConnectionRole::Server, true, rejected(RejectionReason::CredentialsExpired), 0},
      {transports::ConnectionRole::Client, false, rejected(RejectionReason::CredentialsExpired), 0},
      {transports::ConnectionRole::Client, true, PhyError(K::ReceiveTimeout), 0},
  };
  for (const auto& k : cases) {
    Closing c;
    c.role = k.role;
    c.settings.refresh_login_on_rejection = k.flag;
    auto out = c.run(k.error);
    EXPECT_FALSE(out.is_permanent_failure);
    EXPECT_EQ(c.identity->refreshes.size(), k.refreshes) << k.error.message();
    const auto* debug = find(*c.sink, "physical connection ended (extended info)");
    ASSERT_TRUE(debug);
    EXPECT_EQ(debug->level, logging::Level::Debug);
  }
}

TEST(PhysicalConnection, EqualPeerKeysResetsTheKeyOnceAndIsNotPermanent) {
  for (bool fails : {false, true}) {
    Closing c;
    c.identity->reset_fails = fails;
    auto out = c.run(verification(kEqualKeys));
    EXPECT_FALSE(out.is_permanent_failure);
    EXPECT_EQ(c.identity->resets, 1);
    EXPECT_EQ(count(*c.sink, "tried and failed to reset peer key"), fails ? 1u : 0u);
    EXPECT_EQ(count(*c.sink, "physical connection ended"), 1u);
  }
  // Any other verification failure leaves the key alone.
  Closing other;
  (void)other.run(verification("Peer authentication has been revoked"));
  EXPECT_EQ(other.identity->resets, 0);
}

TEST(PhysicalConnection, HangingClosesAreAbandonedAfterTheAllowance) {
  Closing c;
  c.io->hang_close = true;
  c.hang_transport = true;
  c.reason.set(1);
  const auto start = c.vt.now();
  auto out = c.run(PhyError(K::ShutDown));
  // 3 s for the sink, 3 s for the transport.
  EXPECT_EQ(c.vt.now() - start, 6s);
  EXPECT_TRUE(out.peer_terminated);
  EXPECT_FALSE(out.is_permanent_failure);
  EXPECT_TRUE(c.closed_locally.is_raised());
  EXPECT_EQ(count(*c.sink, "Physical connection close timed out"), 1u);
  const auto* warn = find(*c.sink, "Transport close timed out");
  ASSERT_TRUE(warn);
  EXPECT_EQ(count(*c.sink, "Transport close timed out"), 1u);
  EXPECT_EQ(field_of(*warn, "close_timeout"), logging::FieldValue(logging::Display{"3s"}));
  EXPECT_EQ(field_of(*warn, "connection_id"), logging::FieldValue(std::uint64_t{9}));
}

// ------------------------------------------------------------------ the whole task

struct Task {
  runtime::Runtime rt = runtime::testing::make_runtime(1);
  utils::TaskExecutor executor{rt.handle()};
  service_registry::ServiceRegistry registry;
  time::VirtualTime vt;
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
  std::shared_ptr<int> transport_closes = std::make_shared<int>(0);
  transports::SharedFlag closed_locally;
  transports::SharedDisconnectReason reason;

  Task() {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry.register_service(executor).has_value());
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
    EXPECT_TRUE(registry.register_service(auth::identity_source::IdentitySource(identity)).has_value());
  }
  void set_setup_timeout(std::uint64_t secs) {
    auto r = registry.get<configuration::ParameterStore>()->set("established_physical_connection_setup_timeout",
                                                                 configuration::Seconds{secs});
    ASSERT_TRUE(r.has_value());
  }

  PhysicalConnHandle start(SetupFn setup) {
    PhysicalConnInputs in{registry,
                          transports::LegacyTransport::Tcp,
                          transports::ConnectionRole::Client,
                          transports::ConnectionId{5},
                          transports::TransportIO(std::make_unique<transports::testing::MemoryIO>()),
                          close_after(transport_closes, false),
                          closed_locally,
                          reason,
                          kRemote,
                          transports::RemoteHelloAnnounce{},
                          transports::PhyConnSettings{2s, false, false, 0},
                          std::move(setup)};
    return run_physical_connection(std::move(in));
  }
};

// Set-up that waits until the test lets it go (never, when the sender is kept).
struct HeldSetup {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  SetupFn fn() {
    return [calls = calls](std::shared_ptr<FramedIO>) -> runtime::Task<SetupResult> {
      ++*calls;
      co_await never();
      co_return std::unexpected(PhyError(K::NoVirtualConn));
    };
  }
};

TEST(PhysicalConnection, NothingRunsUntilTheFutureIsAwaited) {
  Task t;
  HeldSetup setup;
  auto handle = t.start(setup.fn());
  t.vt.run_until_idle();
  EXPECT_EQ(*setup.calls, 0);
  EXPECT_EQ(handle.connection_id, transports::ConnectionId{5});
  EXPECT_EQ(handle.remote_peer, kRemote);
}

TEST(PhysicalConnection, ShutdownDuringSetupEndsItAsShutDown) {
  for (bool drop : {false, true}) {
    Task t;
    HeldSetup setup;
    auto handle = t.start(setup.fn());
    auto task = t.vt.spawn("physical_connection", std::move(handle.future));
    t.vt.run_until_idle();
    EXPECT_EQ(*setup.calls, 1);
    if (drop) {
      auto gone = std::move(handle.shutdown);
    } else {
      ASSERT_TRUE(std::move(handle.shutdown).send(std::monostate{}));
    }
    t.vt.run_until_idle();
    t.vt.advance(10s);
    t.vt.run_until_idle();
    ASSERT_TRUE(task.is_finished());
    auto out = task.blocking_join();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->is_permanent_failure);
    EXPECT_TRUE(t.closed_locally.is_raised()) << "drop " << drop;
    EXPECT_EQ(*t.transport_closes, 1);
  }
}

TEST(PhysicalConnection, SetupTimeoutIsReadOnceAtStart) {
  Task t;
  t.set_setup_timeout(5);
  HeldSetup setup;
  auto handle = t.start(setup.fn());
  auto task = t.vt.spawn("physical_connection", std::move(handle.future));
  t.vt.run_until_idle();
  t.set_setup_timeout(100);
  t.vt.advance(4s);
  t.vt.run_until_idle();
  EXPECT_FALSE(task.is_finished());
  t.vt.advance(1s);
  t.vt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  auto out = task.blocking_join();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->is_permanent_failure);
  EXPECT_FALSE(t.closed_locally.is_raised());
}

TEST(PhysicalConnection, SetupFailureIsTheEndReason) {
  Task t;
  SetupFn refuses = [](std::shared_ptr<FramedIO>) -> runtime::Task<SetupResult> {
    co_return std::unexpected(PhyError(K::IncompatiblePeer));
  };
  auto handle = t.start(std::move(refuses));
  auto out = t.vt.run(std::move(handle.future));
  EXPECT_TRUE(out.is_permanent_failure);
  EXPECT_EQ(*t.transport_closes, 1);
}

TEST(PhysicalConnection, TheLoopRunsAfterSetupAndTheVirtualConnectionLearnsTheEnd) {
  Task t;
  auto [cmd_tx, cmd_rx] = runtime::mpsc::unbounded_channel<VirtEvent>();
  auto [act_tx, act_rx] = runtime::mpsc::channel<PhyAction>(4);
  auto commands = std::make_shared<runtime::mpsc::Sender<VirtEvent>>(std::move(cmd_tx));
  auto actions = std::make_shared<std::optional<runtime::mpsc::Receiver<PhyAction>>>(std::move(act_rx));
  SetupFn attaches = [commands, actions](std::shared_ptr<FramedIO> io) -> runtime::Task<SetupResult> {
    LoopConn conn{PhyId{77}, 2s, 10s, 24h, std::move(io), *commands, std::make_shared<runtime::Semaphore>(1),
                  std::move(**actions), true, true};
    co_return EstablishedPhysicalConn{std::move(conn)};
  };
  auto handle = t.start(std::move(attaches));
  auto task = t.vt.spawn("physical_connection", std::move(handle.future));
  t.vt.run_until_idle();
  // The memory stream ends at once: the loop ends as a broken stream, and the removal follows.
  t.vt.advance(10s);
  t.vt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  auto out = task.blocking_join();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->is_permanent_failure);
  bool removed = false;
  for (;;) {
    auto e = cmd_rx.try_recv();
    if (!e) break;
    if (auto* r = std::get_if<PhyRemoved>(&*e)) removed = r->id == PhyId{77};
  }
  EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace zelto::multiplexer::physical
