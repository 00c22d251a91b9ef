#include "multiplexer/physical/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "auth/client/client.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/panic.h"
#include "logging/test_sink.h"
#include "auth/testing/fake_identity_source.h"
#include "multiplexer/physical/auth/peer_verification_error.h"
#include "multiplexer/test_support.h"
#include "multiplexer/virt/ingress.h"
#include "runtime/test_util.h"
#include "time/backend.h"
#include "time/virtual_time.h"
#include "transports/connect/test_support.h"
#include "transports/model/test_io.h"
#include "utils/task_executor.h"

namespace zelto::multiplexer::physical {
namespace {

using namespace std::chrono_literals;
using K = PhyError::Kind;
using testing::FakeFramedIO;
using FakeIdentity = auth::testing::FakeIdentitySource;
using testing::Incoming;
using transports::testing::SilentIO;

// Suspends for good: the sender lives in this coroutine's frame, so the channel stays open and
// empty, and the wait ends just when the task is dropped. Without the named sender the channel
// would close and the receive would return at once.
runtime::Task<void> never() {
  auto [keep, rx] = runtime::mpsc::unbounded_channel<int>();
  (void)co_await rx.recv();
}

runtime::Task<void> close_after(std::shared_ptr<int> calls, bool hang) {
  ++*calls;
  if (hang) co_await never();
}

const base::PeerPubkey kRemote = base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, 0x42));

// Compares the whole message, so counting "physical connection ended" leaves out the longer
// "physical connection ended (permanent failure)". Each comparison adds 0 or 1.
std::size_t count(const logging::CaptureSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) n += e.message == message;
  return n;
}
// Returns the first record with exactly this message, or null. The pointer leads into a per-thread
// copy of the events, so the next call on the same thread invalidates it; finish with one record
// before looking up another.
const logging::CaptureSink::Record* find(const logging::CaptureSink& sink, std::string_view message) {
  static thread_local std::vector<logging::CaptureSink::Record> held;
  held = sink.events();
  for (const auto& e : held) {
    if (e.message == message) return &e;
  }
  return nullptr;
}
// An absent field gives nullopt, which differs from any expected value, so a comparison fails
// plainly instead of reading something that is not there.
std::optional<logging::FieldValue> field_of(const logging::CaptureSink::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

using VK = peer_auth::PeerVerificationError::Kind;

PhyError rejected(RejectionReason r) { return PhyError::rejected_by_remote(r); }
PhyError verification(const peer_auth::PeerVerificationError& e) { return PhyError::peer_authentication_failure(e); }
const peer_auth::PeerVerificationError kEqualKeys(VK::EqualPeerKeys);

// Fixture for the closing stage alone: fakes for the identity and the framed link, a captured log
// and a virtual clock. Tests adjust the public fields first and then call `run`, which copies them
// into the stage.
struct Closing {
  time::VirtualTime vt;
  // Declared before `sinks`, which is initialised from it; members are initialised in order of
  // declaration.
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks{{sink}};
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeFramedIO> io = std::make_shared<FakeFramedIO>();
  std::shared_ptr<int> transport_closes = std::make_shared<int>(0);
  transports::SharedFlag closed_locally;
  transports::SharedDisconnectReason reason;
  // The 2 s keep-alive makes each close allowance 3 s, the number the hanging-close test counts
  // on.
  transports::PhyConnSettings settings{2s, true, false, 0};
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  bool hang_transport = false;

  // Number of events captured when the login refresh ran, which is also the index the next event
  // will get. It stays 0 if no refresh happens.
  std::size_t events_before_refresh = 0;

  Closing() {
    // The callback keeps a raw pointer to this fixture, so a `Closing` must not be copied or moved
    // once it is built.
    identity->on_refresh = [this] { events_before_refresh = sink->events().size(); };
  }

  // Runs the closing stage to its end for one error. The flag and the reason cell are handed over
  // as copies that share their state with the fixture, so a reason set before the call is seen by
  // the stage, and a flag raised in it is seen by the test.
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
    // Steps one second at a time and stops at the first step that finds the task finished, so the
    // clock shows how long the closing took. Ten steps leave room for two abandoned closes of 3 s
    // each; a stage that still hangs fails the check below.
    for (int i = 0; i < 10 && !task.is_finished(); ++i) {
      vt.advance(1s);
      vt.run_until_idle();
    }
    EXPECT_TRUE(task.is_finished());
    auto r = task.blocking_join();
    // If the task gave no result, both fields come back true, so a test that expects a
    // non-permanent end fails too.
    return r ? *r : PhysicalConnOutcome{true, true};
  }
};

TEST(PhysicalConnection, CloseAllowanceIsOneAndAHalfKeepalives) {
  EXPECT_EQ(close_allowance(10s), 15s);
  EXPECT_EQ(close_allowance(2s), 3s);
  // 1.5 x 3 ns is 4.5 ns; the half nanosecond is dropped.
  EXPECT_EQ(close_allowance(std::chrono::nanoseconds(3)), std::chrono::nanoseconds(4));
  EXPECT_EQ(close_allowance(0s), time::Duration::zero());
  // Checks the sign alone: 1.5 times the largest duration does not fit, and a wrapped result could
  // come out negative, which would be no allowance at all.
  EXPECT_GT(close_allowance(time::Duration::max()), time::Duration::zero());
}

// The table pairs ends with their verdict. Two kinds depend on their detail: a verification
// failure is permanent unless it is equal peer keys, and a remote rejection is permanent for a
// revoked authentication but not for the other reasons listed.
TEST(PhysicalConnection, ClassifiesEnds) {
  struct Case {
    PhyError error;
    bool permanent;
  };
  const Case cases[] = {
      {PhyError(K::ProtocolVersionMismatch), true},
      {PhyError(K::IncompatibleProtocolFlags, "mismatch"), true},
      {verification(peer_auth::PeerVerificationError::jwt_expired(10, 20)), true},
      // Only the kind decides: a bare text that reads like equal keys is another failure.
      {PhyError(K::PeerAuthenticationFailure, kEqualKeys.message()), true},
      {verification(kEqualKeys), false},
      {rejected(RejectionReason::PeerAuthenticationRevoked), true},
      {rejected(RejectionReason::CredentialsExpired), false},
      {rejected(RejectionReason::CredentialsPremature), false},
      {rejected(RejectionReason::Unspecified), false},
      {PhyError(K::ShutDownViaHandle), false},
      {PhyError(K::SetupTimeout), false},
      {PhyError(K::ActiveTimeout), false},
      {PhyError(K::BrokenStream, "Stream exited"), false},
      {PhyError(K::NoSuitableVirtualConn), false},
  };
  // The error's text is printed on a mismatch, since the loop would otherwise not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(is_permanent_failure(c.error), c.permanent) << c.error.message();
  EXPECT_EQ(remote_rejection(rejected(RejectionReason::CredentialsPremature)), RejectionReason::CredentialsPremature);
  EXPECT_EQ(remote_rejection(PhyError(K::ShutDownViaHandle)), std::nullopt);
}

// The one rejection that both refreshes the login and is permanent. It follows the whole closing:
// one refresh with the matching reason, one warning inside the connection's span, and one close
// each of the sink and the transport.
TEST(PhysicalConnection, RevokedRejectionRefreshesTheLoginFirstAndIsPermanent) {
  Closing c;
  auto out = c.run(rejected(RejectionReason::PeerAuthenticationRevoked));
  EXPECT_TRUE(out.is_permanent_failure);
  // Must be fatal, because the next line reads the first element.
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
  // With 4 events captured at the refresh, the next one has index 4, so a warning at 4 or later
  // was logged after the refresh began. A warning logged first would have a smaller index and
  // fail.
  EXPECT_LE(c.events_before_refresh, warn_at);
  EXPECT_EQ(warn->spans, std::vector<std::string>{"physical_connection"});
  EXPECT_EQ(c.io->closes, 1);
  EXPECT_EQ(*c.transport_closes, 1);
  // The remote end caused this close, so the flag that marks a local shutdown stays down.
  EXPECT_FALSE(c.closed_locally.is_raised());
}

// The first row meets all the conditions and gets one refresh. Each later row changes one thing,
// the role, the flag or the kind of error, and gets none.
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
      {transports::ConnectionRole::Client, true, PhyError(K::ActiveTimeout), 0},
  };
  for (const auto& k : cases) {
    // A new fixture for each row, so the refresh count and the captured log start empty.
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

// Runs once with a reset that works and once with one that fails. The failure adds one log line
// and changes nothing else: the end stays non-permanent, because a new key can mend it, and it is
// still logged once.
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
  (void)other.run(verification(peer_auth::PeerVerificationError(VK::PeerAuthenticationRevoked)));
  EXPECT_EQ(other.identity->resets, 0);
}

// Both closes hang, so each must be given up after its own allowance of 1.5 x 2 s = 3 s. They run
// one after the other, hence 6 s in all; closes run side by side would take 3 s.
TEST(PhysicalConnection, HangingClosesAreAbandonedAfterTheAllowance) {
  Closing c;
  c.io->hang_close = true;
  c.hang_transport = true;
  // Written before the run, as the transport would on losing its link; it comes back as
  // `peer_terminated` in the outcome.
  c.reason.set(1);
  const auto start = c.vt.now();
  auto out = c.run(PhyError(K::ShutDownViaHandle));
  // 3 s for the sink, 3 s for the transport.
  EXPECT_EQ(c.vt.now() - start, 6s);
  EXPECT_TRUE(out.peer_terminated);
  EXPECT_FALSE(out.is_permanent_failure);
  // A shutdown through the handle is the end that raises this flag, even though both closes timed
  // out.
  EXPECT_TRUE(c.closed_locally.is_raised());
  EXPECT_EQ(count(*c.sink, "Physical connection close timed out"), 1u);
  const auto* warn = find(*c.sink, "Transport close timed out");
  ASSERT_TRUE(warn);
  EXPECT_EQ(count(*c.sink, "Transport close timed out"), 1u);
  // The allowance is logged as display text and the connection id as a number, so the two expected
  // values are built differently.
  EXPECT_EQ(field_of(*warn, "close_timeout"), logging::FieldValue(logging::Display{"3s"}));
  EXPECT_EQ(field_of(*warn, "connection_id"), logging::FieldValue(std::int64_t{9}));
}

// ------------------------------------------------------------------ the whole task

struct Task {
  // Fixture for the whole task, not to be confused with the coroutine type `runtime::Task`, which
  // is written with its namespace. The runtime comes first because the executor is built from its
  // handle and must be gone before it.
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
    // Non-fatal checks, since the fatal ones of googletest return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(registry.register_service(executor).has_value());
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
    EXPECT_TRUE(registry.register_service(auth::identity_source::IdentitySource(identity)).has_value());
  }
  void set_setup_timeout(std::uint64_t secs) {
    auto r = registry.get<configuration::ParameterStore>()->set("established_physical_connection_setup_timeout",
                                                                 configuration::Seconds{secs});
    // A fatal check here leaves just this helper; the calling test goes on.
    ASSERT_TRUE(r.has_value());
  }

  // Builds the inputs by position, so the order must follow the fields of `PhysicalConnInputs`.
  // The transport close ends at once and is counted. Nothing runs yet: the caller must spawn or
  // run the returned future.
  PhysicalConnHandle start(SetupFn setup, transports::BoxedAsyncIO io = std::make_unique<transports::testing::MemoryIO>()) {
    PhysicalConnInputs in{registry,
                          transports::LegacyTransport::Tcp,
                          transports::ConnectionRole::Client,
                          transports::ConnectionId{5},
                          transports::TransportIO(std::move(io)),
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
    // The captured counter lives in the closure and not in the coroutine's frame, so the `SetupFn`
    // must stay alive until the body has used it. The count tells that set-up was entered, not
    // that it finished.
    return [calls = calls](std::shared_ptr<FramedIO>) -> runtime::Task<SetupResult> {
      ++*calls;
      co_await never();
      co_return std::unexpected(PhyError(K::NoSuitableVirtualConn));
    };
  }
};

// The future is never awaited, so however long the clock idles the set-up is not entered. The
// handle's own fields are filled in from the inputs all the same.
TEST(PhysicalConnection, NothingRunsUntilTheFutureIsAwaited) {
  Task t;
  HeldSetup setup;
  auto handle = t.start(setup.fn());
  t.vt.run_until_idle();
  EXPECT_EQ(*setup.calls, 0);
  EXPECT_EQ(handle.connection_id, transports::ConnectionId{5});
  EXPECT_EQ(handle.remote_peer, kRemote);
}

// Sending on the shutdown channel and dropping its sender must have the same effect. Set-up is
// checked to have been entered first, so the signal really arrives in the middle of it.
TEST(PhysicalConnection, ShutdownDuringSetupEndsItAsShutDown) {
  for (bool drop : {false, true}) {
    Task t;
    HeldSetup setup;
    auto handle = t.start(setup.fn());
    auto task = t.vt.spawn("physical_connection", std::move(handle.future));
    t.vt.run_until_idle();
    EXPECT_EQ(*setup.calls, 1);
    if (drop) {
      // Moving the sender into a local of this block destroys it at the closing brace, which is
      // the drop under test.
      auto gone = std::move(handle.shutdown);
    } else {
      ASSERT_TRUE(std::move(handle.shutdown).send(std::monostate{}));
    }
    t.vt.run_until_idle();
    // Longer than the two close allowances of 3 s together, so the task has time to finish even if
    // both are used up.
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

// The limit is 5 s when the task starts and is raised to 100 s while set-up hangs. The task still
// runs at 4 s and has ended at 5 s; had it read the limit again, it would still be waiting.
TEST(PhysicalConnection, SetupTimeoutIsReadOnceAtStart) {
  Task t;
  t.set_setup_timeout(5);
  HeldSetup setup;
  auto handle = t.start(setup.fn());
  auto task = t.vt.spawn("physical_connection", std::move(handle.future));
  // Lets the task start and read its limit before the value changes; without this the test would
  // measure the new value.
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
  // A time-out is not a shutdown by the owner, so the flag stays down.
  EXPECT_FALSE(t.closed_locally.is_raised());
}

// A set-up that attaches the connection to a virtual connection whose commands the test reads.
struct Attaching {
  std::optional<runtime::mpsc::Receiver<VirtEvent>> commands;
  // Kept so that the loop's action queue stays open.
  std::optional<runtime::mpsc::Sender<PhyAction>> actions;

  // `session` is how long the loop bears the peer's silence. The queue ends are held through
  // shared pointers because `std::function` needs a copyable callable. The action receiver is
  // moved out when set-up runs, so the returned function is good for one connection.
  SetupFn setup(PhyId id, time::Duration session) {
    auto [cmd_tx, cmd_rx] = runtime::mpsc::unbounded_channel<VirtEvent>();
    auto [act_tx, act_rx] = runtime::mpsc::channel<PhyAction>(4);
    commands.emplace(std::move(cmd_rx));
    actions.emplace(std::move(act_tx));
    auto to_virt = std::make_shared<runtime::mpsc::Sender<VirtEvent>>(std::move(cmd_tx));
    auto from_virt = std::make_shared<std::optional<runtime::mpsc::Receiver<PhyAction>>>(std::move(act_rx));
    return [id, session, to_virt, from_virt](std::shared_ptr<FramedIO> io) -> runtime::Task<SetupResult> {
      LoopConn conn{id, 2s, session, 24h, std::move(io), *to_virt, std::make_shared<runtime::Semaphore>(1),
                    std::move(**from_virt), true, true};
      co_return EstablishedPhysicalConn{std::move(conn), transports::ConnectionRole::Client,
                                        transports::LegacyTransport::Tcp, kRemote, 27, nullptr};
    };
  }
  // The ids of the removals the virtual connection was told of so far, in order.
  std::vector<PhyId> removed() {
    // Takes the waiting events out of the queue and discards those that are not removals, so a
    // second call reports just what came in between.
    std::vector<PhyId> ids;
    for (;;) {
      auto e = commands->try_recv();
      if (!e) break;
      if (auto* r = std::get_if<PhyRemoved>(&*e)) ids.push_back(r->id);
    }
    return ids;
  }
};

// The set-up's error must become the end reason unchanged: a version mismatch is permanent, so a
// permanent outcome shows that it reached the classification. The transport is closed even though
// no loop ever ran.
TEST(PhysicalConnection, SetupFailureIsTheEndReason) {
  Task t;
  SetupFn refuses = [](std::shared_ptr<FramedIO>) -> runtime::Task<SetupResult> {
    co_return std::unexpected(PhyError(K::ProtocolVersionMismatch));
  };
  auto handle = t.start(std::move(refuses));
  auto out = t.vt.run(std::move(handle.future));
  EXPECT_TRUE(out.is_permanent_failure);
  EXPECT_EQ(*t.transport_closes, 1);
}

TEST(PhysicalConnection, TheLoopRunsAfterSetupAndTheVirtualConnectionLearnsTheEnd) {
  Task t;
  Attaching v;
  SetupFn attaches = v.setup(PhyId{77}, 10s);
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
  const auto removed = v.removed();
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.back(), PhyId{77});
}

// The end comes while the loop is running, not during set-up. The 10 s of silence stay well under
// the 60 s session time-out, so the shutdown is what ends it, and the virtual connection must hear
// of the removal exactly once.
TEST(PhysicalConnection, ShutdownOfAnEstablishedConnectionDetachesItOnce) {
  Task t;
  Attaching v;
  SetupFn attaches = v.setup(PhyId{78}, 60s);
  auto handle = t.start(std::move(attaches), std::make_unique<SilentIO>());
  auto task = t.vt.spawn("physical_connection", std::move(handle.future));
  t.vt.advance(10s);  // keep-alives go out; the peer's silence is within its session time-out
  t.vt.run_until_idle();
  ASSERT_FALSE(task.is_finished());
  { auto gone = std::move(handle.shutdown); }
  t.vt.run_until_idle();
  // Enough for the sink's 3 s allowance; the transport close of this fixture does not wait.
  t.vt.advance(5s);
  t.vt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  auto out = task.blocking_join();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->is_permanent_failure);
  EXPECT_TRUE(t.closed_locally.is_raised());
  EXPECT_EQ(v.removed().size(), 1u);
}

// The links of one virtual connection share its ingress window: together they hand on no more
// chunks than it has permits however much each has read, each permit given back lets one more
// through, and every link's chunks still reach the virtual connection in the order it read them.
TEST(PhysicalConnection, TwoLinksOfOneVirtualConnectionShareItsIngressWindow) {
  time::VirtualTime vt;
  auto [cmd_tx, cmd_rx] = runtime::mpsc::unbounded_channel<VirtEvent>();
  // One semaphore for both links, and below one command queue as well; a semaphore for each link
  // would let twice as many chunks through.
  auto ingress = std::make_shared<runtime::Semaphore>(kIngressPermits);
  std::vector<runtime::mpsc::Sender<Incoming>> peers;
  std::vector<runtime::mpsc::Sender<PhyAction>> action_senders;
  std::vector<std::unique_ptr<LoopConn>> conns;
  std::vector<runtime::JoinHandle<PhyError>> loops;
  for (std::uint64_t id : {1, 2}) {
    auto [ptx, prx] = runtime::mpsc::unbounded_channel<Incoming>();
    auto [atx, arx] = runtime::mpsc::channel<PhyAction>(4);
    peers.push_back(std::move(ptx));
    action_senders.push_back(std::move(atx));
    // Each `LoopConn` has its own allocation, so it keeps its address when the vector grows while
    // a loop is already using it.
    conns.push_back(std::make_unique<LoopConn>(LoopConn{PhyId{id}, 5s, 60s, 24h, std::make_shared<FakeFramedIO>(std::move(prx)),
                                                        cmd_tx, ingress, std::move(arx), true, true}));
    loops.push_back(vt.spawn("loop", run_connection_loop(*conns.back())));
  }
  // Each link alone has a window's worth to hand on.
  constexpr std::uint64_t kPerLink = kIngressPermits;
  // All chunks are queued before either loop runs: a full window for each link, so twice what the
  // shared window lets through. The index `i` doubles as the message index and is used to check
  // the order later.
  for (std::uint64_t i = 0; i < kPerLink; ++i) {
    for (auto& p : peers) {
      ASSERT_TRUE(p.try_send(Incoming{PhysicalConnMessage{Chunk{i, MessageMode::Reliable, 0, true, SharedBytes{}}}}));
    }
  }
  vt.run_until_idle();
  std::vector<ChunkReceived> held;
  std::map<std::uint64_t, std::vector<std::uint64_t>> order;  // by link, the message indices handed on
  // Empties the command queue and notes each link's message indices. The chunks are kept in `held`
  // because each one carries its permit: as long as it is held, the window stays taken.
  auto take = [&] {
    std::size_t n = 0;
    while (auto e = cmd_rx.try_recv()) {
      auto& c = std::get<ChunkReceived>(*e);
      order[c.id.value].push_back(c.chunk.message_index);
      held.push_back(std::move(c));
      ++n;
    }
    return n;
  };
  std::size_t total = take();
  ASSERT_EQ(total, kIngressPermits);
  EXPECT_EQ(ingress->available_permits(), 0u);
  held.pop_back();  // the multiplexer took one: its permit goes back
  vt.run_until_idle();
  // One permit came back, so exactly one more chunk passes, from whichever link gets it.
  ASSERT_EQ(take(), 1u);
  ++total;
  // Each round gives back the permits of the held chunks and collects what they let through, at
  // most one window. The bound on rounds makes a stalled link end the loop and fail the total,
  // where the test would otherwise spin for ever.
  for (std::size_t round = 0; round < 2 * kPerLink && total < 2 * kPerLink; ++round) {
    held.clear();
    vt.run_until_idle();
    const std::size_t more = take();
    EXPECT_LE(more, kIngressPermits);
    total += more;
  }
  EXPECT_EQ(total, 2 * kPerLink);
  std::vector<std::uint64_t> want(kPerLink);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order[1], want);
  EXPECT_EQ(order[2], want);
  // Once the chunks are dropped and the loops aborted, the full count must be back, so neither a
  // consumed chunk nor a cancelled loop keeps a permit.
  held.clear();
  for (auto& l : loops) l.abort();
  vt.run_until_idle();
  EXPECT_EQ(ingress->available_permits(), kIngressPermits);
}

// ------------------------------------------------------------------ two instances, real set-up

// One end of an in-memory byte stream; what one end writes the other reads.
class PairIO final : public transports::AsyncIO {
 public:
  PairIO(runtime::mpsc::Receiver<std::vector<std::uint8_t>> in, runtime::mpsc::Sender<std::vector<std::uint8_t>> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override {
    // Serves what is left of the last piece before waiting for another. A piece of 10 bytes read
    // through a 4-byte buffer comes out as 4, 4 and 2 bytes, and then the next receive happens.
    if (pending_.empty()) {
      auto got = co_await in_.recv();
      if (!got) co_return 0;  // the other end shut its sending side
      pending_ = std::move(*got);
    }
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override {
    // The pipe counts as broken in two cases: this end has shut its sending side, or the other
    // end's receiver is gone.
    if (!out_ || !out_->try_send(std::vector<std::uint8_t>(buf.begin(), buf.end()))) {
      co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    }
    co_return buf.size();
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    // Dropping the sender is what the other end sees as the end of the stream, after it has read
    // what was already queued. Reading on this end still works, and a second shutdown changes
    // nothing.
    out_.reset();
    co_return std::expected<void, std::error_code>{};
  }

 private:
  runtime::mpsc::Receiver<std::vector<std::uint8_t>> in_;
  std::optional<runtime::mpsc::Sender<std::vector<std::uint8_t>>> out_;
  std::vector<std::uint8_t> pending_;
};

// The two instances share the app name, which must match the `app_id` given to the set-up, and
// differ in their site id.
runtime::Task<auth::client::AuthClient::Result> unit_test_client(std::uint64_t site) {
  auto config = transports::testing::unit_test_identity("pairapp");
  config.site_id = site;
  co_return auth::client::AuthClient::new_unit_test(std::move(config));
}

struct Instance {
  service_registry::ServiceRegistry registry;
  std::shared_ptr<auth::client::AuthClient> client;
  std::shared_ptr<VirtualConnRepo> repo;
  std::optional<runtime::mpsc::Receiver<VirtEvent>> commands;
  transports::SharedFlag closed_locally;

  Instance(time::VirtualTime& vt, const utils::TaskExecutor& executor, std::uint64_t site) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    registry.register_inner(executor);
    registry.register_inner(configuration::ParameterStore::create(executor, {file}, file));
    auto made = vt.run(unit_test_client(site));
    if (!made) ADD_FAILURE() << made.error().message();
    client = *made;
    registry.register_inner(auth::identity_source::IdentitySource(client));
    // The same chooser goes into the registry and the repository, so set-up and virtual
    // connections choose by the same rule. Its flags are the ones `start` states for the remote.
    const transports::ProtocolVersionChooser chooser(
        std::make_shared<transports::testing::FixedChooser>(std::vector<std::uint8_t>{2, 3}));
    registry.register_inner(chooser);
    auto [ctx, crx] = runtime::mpsc::unbounded_channel<VirtEvent>();
    commands.emplace(std::move(crx));
    // The repository is given the sending end of the queue whose receiver is `commands`, which is
    // how `count` gets to see its events.
    repo = std::make_shared<VirtualConnRepo>(
        testing::forwarding_repo_options(vt.handle(), chooser, std::move(ctx)));
  }

  PhysicalConnHandle start(transports::BoxedAsyncIO io, std::uint64_t id, transports::ConnectionRole role,
                           const Instance& remote) {
    SetupContext ctx;
    ctx.id = PhyId{id};
    ctx.transport = transports::LegacyTransport::Websocket;  // no TLS key to attest on this link
    ctx.role = role;
    ctx.security.app_id = "pairapp";
    ctx.security.remote_protocol_flags = {2, 3};
    // Taken from the other instance's client, since set-up authenticates the peer against this
    // key; both instances must exist before either link is started.
    ctx.security.remote_peer_key = remote.client->peer_id().key;
    ctx.keepalive = 2s;
    ctx.registry = registry;
    ctx.repo = repo;
    PhysicalConnInputs in{registry,
                          transports::LegacyTransport::Websocket,
                          role,
                          transports::ConnectionId{static_cast<std::int64_t>(id)},
                          transports::TransportIO(std::move(io)),
                          transports::completed_close_signal(),
                          closed_locally,
                          {},
                          remote.client->peer_id().key,
                          transports::RemoteHelloAnnounce{},
                          transports::PhyConnSettings{2s, true, false, 0},
                          established_setup(std::move(ctx))};
    return run_physical_connection(std::move(in));
  }
  // Kept: an attached link's handle holds the sender of its action queue, whose end ends the link.
  std::vector<VirtEvent> seen;
  // Moves newly arrived events into `seen` and counts over all of them, so the result is the total
  // since the instance was made. A count of 1 after a second look means that no further event of
  // that kind came.
  std::size_t count(std::size_t index) {
    for (auto e = commands->try_recv(); e; e = commands->try_recv()) seen.push_back(std::move(*e));
    std::size_t n = 0;
    for (const auto& e : seen) n += e.index() == index;
    return n;
  }
};

TEST(PhysicalConnection, TwoInstancesSetUpRunAndCloseALink) {
  runtime::Runtime rt = runtime::testing::make_runtime(1);
  utils::TaskExecutor executor{rt.handle()};
  // Declared before the instances, whose repositories are built on its handle, so it is destroyed
  // after them.
  time::VirtualTime vt;
  Instance a(vt, executor, 11);
  Instance b(vt, executor, 22);
  // The queues are crossed: what `a` writes into `to_b` is read by `b` from `b_in`, and the other
  // way round.
  auto [to_b, b_in] = runtime::mpsc::unbounded_channel<std::vector<std::uint8_t>>();
  auto [to_a, a_in] = runtime::mpsc::unbounded_channel<std::vector<std::uint8_t>>();
  auto ha = a.start(std::make_unique<PairIO>(std::move(a_in), std::move(to_b)), 1, transports::ConnectionRole::Client, b);
  auto hb = b.start(std::make_unique<PairIO>(std::move(b_in), std::move(to_a)), 2, transports::ConnectionRole::Server, a);
  auto ta = vt.spawn("physical_connection", std::move(ha.future));
  auto tb = vt.spawn("physical_connection", std::move(hb.future));
  vt.run_until_idle();
  vt.advance(1s);
  vt.run_until_idle();
  // Both ends attached their link to a virtual connection, and keep it open with keep-alives.
  EXPECT_EQ(a.count(1), 1u);  // PhyAdded
  EXPECT_EQ(b.count(1), 1u);
  // Far beyond the 2 s keep-alive, so a link whose keep-alives did not get through would have time
  // to fail.
  vt.advance(30s);
  vt.run_until_idle();
  ASSERT_FALSE(ta.is_finished());
  ASSERT_FALSE(tb.is_finished());
  // One end shuts its link down; the other sees the stream end.
  { auto gone = std::move(ha.shutdown); }
  vt.run_until_idle();
  vt.advance(5s);
  vt.run_until_idle();
  ASSERT_TRUE(ta.is_finished());
  ASSERT_TRUE(tb.is_finished());
  auto oa = ta.blocking_join();
  auto ob = tb.blocking_join();
  ASSERT_TRUE(oa && ob);
  EXPECT_FALSE(oa->is_permanent_failure);
  EXPECT_FALSE(ob->is_permanent_failure);
  // The flag tells the two ends apart: it is raised where the handle was dropped and stays down
  // where the stream merely ended. Neither end is permanent, and each virtual connection is told
  // of one removal.
  EXPECT_TRUE(a.closed_locally.is_raised());
  EXPECT_FALSE(b.closed_locally.is_raised());
  EXPECT_EQ(a.count(2), 1u);  // PhyRemoved
  EXPECT_EQ(b.count(2), 1u);
  (void)vt.run(a.repo->shutdown());
  (void)vt.run(b.repo->shutdown());
  vt.run_until_idle();
}

}  // namespace
}  // namespace zelto::multiplexer::physical
