#include "multiplexer/virt/repo.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "runtime/select.h"
#include "auth/testing/fake_identity_source.h"
#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::multiplexer {
namespace {

using namespace std::chrono_literals;
using Flags = std::vector<std::uint8_t>;
using ChooserAnswer = std::expected<Flags, transports::ProtocolChooserError>;

class FixedChooser final : public transports::ProtocolVersionChooserIfc {
 public:
  runtime::Task<ChooserAnswer> active_flags() const override { co_return Flags{2, 3}; }
};

// Runs until the connection is asked to end locally (or the repository ends it).
class WaitingProtocol final : public VirtProtocol {
 public:
  runtime::Task<void> run_phys(VirtTaskParts parts) override { (void)co_await parts.local_shutdown.recv(); }
};

// Counts accepts; while `hold` is set, the next accept waits until the test releases it.
class TestAcceptor final : public VirtAcceptor {
 public:
  struct Shared {
    int accepts = 0;
    std::deque<runtime::oneshot::Receiver<Unit>> holds;
  };
  explicit TestAcceptor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  runtime::Task<std::unique_ptr<VirtProtocol>> accept(std::string, ProtocolVersion, RawProtocolFlags) override {
    ++shared_->accepts;
    if (!shared_->holds.empty()) {
      auto hold = std::move(shared_->holds.front());
      shared_->holds.pop_front();
      (void)co_await hold.recv();
    }
    co_return std::make_unique<WaitingProtocol>();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// What the upgrade callbacks answer and how often they ran.
struct Upgrades {
  std::expected<bool, std::string> should = false;
  std::expected<void, std::string> perform;
  int checks = 0;
  int performs = 0;
  // When set, the upgrade waits for this long on the virtual clock.
  time::Duration perform_takes{0};
  // When set, the next check waits until the test releases it.
  std::optional<runtime::oneshot::Receiver<Unit>> check_hold;
};

runtime::Task<std::expected<bool, std::string>> answer_should(std::shared_ptr<Upgrades> u) {
  ++u->checks;
  if (u->check_hold) {
    auto hold = std::move(*u->check_hold);
    u->check_hold.reset();
    (void)co_await hold.recv();
  }
  co_return u->should;
}
runtime::Task<std::expected<void, std::string>> answer_perform(std::shared_ptr<Upgrades> u) {
  ++u->performs;
  if (u->perform_takes.count() != 0) (void)co_await time::delay_for(u->perform_takes).wait();
  co_return u->perform;
}

PeerId peer(std::uint8_t b) {
  const std::vector<std::uint8_t> key(33, b);
  return PeerId{base::PeerPubkey::from_bytes(key)};
}
const PeerId kPeerA = peer(0xaa);
const PeerId kPeerB = peer(0xbb);
const std::vector<std::uint8_t> kHash{1, 2, 3};
const Flags kFlags{2, 3};
constexpr ProtocolVersion kV = 27;

struct Fixture {
  time::VirtualTime vt;
  std::shared_ptr<TestAcceptor::Shared> accepted = std::make_shared<TestAcceptor::Shared>();
  std::shared_ptr<Upgrades> upgrades = std::make_shared<Upgrades>();
  std::unique_ptr<VirtualConnRepo> repo;

  explicit Fixture(const std::function<void(VirtRepoOptions&)>& tweak = {}) { repo = make_repo(tweak); }

  std::unique_ptr<VirtualConnRepo> make_repo(const std::function<void(VirtRepoOptions&)>& tweak = {}) {
    auto u = upgrades;
    VirtRepoOptions o{
        vt.handle(),
        transports::ProtocolVersionChooser(std::make_shared<FixedChooser>()),
        std::make_unique<TestAcceptor>(accepted),
        [u](std::string, RawProtocolFlags) { return answer_should(u); },
        [u](std::string, RawProtocolFlags) { return answer_perform(u); },
        std::make_shared<int>(0),
        nullptr,
        std::nullopt,
        std::nullopt,
        nullptr,
    };
    if (tweak) tweak(o);
    return std::make_unique<VirtualConnRepo>(std::move(o));
  }
  ~Fixture() {
    (void)vt.run(repo->shutdown());
    vt.run_until_idle();
  }

  VirtualConnReservation reserve(const PeerId& peer, std::vector<std::uint8_t> hash = kHash) {
    return vt.run(repo->reserve_virtual_conn("app", peer, std::move(hash)));
  }
  AcquireResult acquire(VirtualConnReservation r, const PeerId& peer, std::uint64_t local, std::uint64_t remote,
                        ProtocolVersion v = kV, Flags flags = kFlags) {
    return vt.run(repo->acquire_virtual_conn(std::move(r), "app", peer, std::move(flags), local, remote, v, std::nullopt));
  }
  // Reserves and acquires against a remote whose next generation is `their_next`.
  std::shared_ptr<VirtualConn> connect(const PeerId& peer, std::uint64_t their_next) {
    auto r = reserve(peer);
    const auto local = r.next_gen();
    auto got = acquire(std::move(r), peer, local, their_next);
    auto* a = std::get_if<Acquired>(&got);
    if (!a) ADD_FAILURE() << "not acquired, index " << got.index();
    return a ? a->conn : nullptr;
  }
};

TEST(ProposedGenerations, TargetsTable) {
  struct Case {
    ProposedGenerations g;
    std::pair<std::uint64_t, std::uint64_t> target;
  };
  const Case cases[] = {
      // The peer reports our pair mirrored: keep it.
      {{std::pair{1, 2}, 2, 1, 10, 20}, {1, 2}},
      // Any other reported pair: both sides move to their next generations.
      {{std::pair{1, 2}, 1, 2, 10, 20}, {10, 20}},
      {{std::pair{1, 2}, 2, 7, 10, 20}, {10, 20}},
      // The peer has nothing: keep ours only when its next generation is our remote one.
      {{std::pair{1, 2}, std::nullopt, std::nullopt, 10, 2}, {1, 2}},
      {{std::pair{1, 2}, std::nullopt, std::nullopt, 10, 20}, {10, 20}},
      {{std::pair{1, 2}, 5, std::nullopt, 10, 20}, {10, 20}},
      // We have nothing; the peer already made one from our next generation: join it.
      {{std::nullopt, 30, 10, 10, 20}, {10, 30}},
      {{std::nullopt, 30, 11, 10, 20}, {10, 20}},
      {{std::nullopt, std::nullopt, std::nullopt, 10, 20}, {10, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.g.calculate_targets(), c.target) << c.g.debug();
}

TEST(VirtualConnRepo, ReservationKeepsItsGenerationAndPinsAMatchingConnection) {
  Fixture f;
  auto r1 = f.reserve(kPeerA);
  auto r2 = f.reserve(kPeerA);
  EXPECT_EQ(r1.next_gen(), r2.next_gen());  // created once, refreshed after
  EXPECT_FALSE(r1.existing());
  // Both legs set up before any virtual connection exists converge on one.
  const auto local = r1.next_gen();
  auto first = f.acquire(std::move(r1), kPeerA, local, 77);
  auto second = f.acquire(std::move(r2), kPeerA, local, 77);
  ASSERT_TRUE(std::holds_alternative<Acquired>(first));
  ASSERT_TRUE(std::holds_alternative<Acquired>(second));
  EXPECT_EQ(std::get<Acquired>(first).conn, std::get<Acquired>(second).conn);
  EXPECT_EQ(f.accepted->accepts, 1);

  auto conn = std::get<Acquired>(first).conn;
  {
    auto pin = f.reserve(kPeerA);
    EXPECT_EQ(pin.existing(), (std::pair<std::uint64_t, std::uint64_t>{local, 77}));
    EXPECT_NE(pin.next_gen(), local);  // the record was consumed by the creation
    EXPECT_EQ(conn->phys_in_setup.load(), 1u);
    // A pinned connection survives the idle checker however old its idle mark.
    f.vt.advance(1h);
    EXPECT_EQ(f.vt.run(f.repo->check_idle(60s)), 0u);
  }
  EXPECT_EQ(conn->phys_in_setup.load(), 0u);
  auto other_identity = f.reserve(kPeerA, {9});
  EXPECT_FALSE(other_identity.existing());
  EXPECT_EQ(conn->phys_in_setup.load(), 0u);
}

TEST(VirtualConnRepo, RefusesWithoutAMatchingReservation) {
  Fixture f;
  auto r = f.reserve(kPeerA);
  const auto gen = r.next_gen();
  // Another next generation; a reservation made under another local identity.
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(f.acquire(f.reserve(kPeerA), kPeerA, gen + 1, 5)));
  auto stale = VirtualConnReservation(std::nullopt, {9, 9}, gen, nullptr);
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(f.acquire(std::move(stale), kPeerA, gen, 5)));
  // No reservation for this peer at all.
  auto none = VirtualConnReservation(std::nullopt, kHash, gen, nullptr);
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(f.acquire(std::move(none), kPeerB, gen, 5)));
  EXPECT_EQ(f.accepted->accepts, 0);
  // The record is untouched by the refusals.
  EXPECT_TRUE(std::holds_alternative<Acquired>(f.acquire(std::move(r), kPeerA, gen, 5)));
}

TEST(VirtualConnRepo, OutdatedConnectionIsEndedBeforeANewOneIsMade) {
  Fixture f;
  auto old_conn = f.connect(kPeerA, 5);
  ASSERT_TRUE(old_conn);
  for (ProtocolVersion v : {kV, kV + 1}) {  // other generations; or the same with another version
    auto r = f.reserve(kPeerA);
    const auto local = v == kV ? r.next_gen() : old_conn->local_vc_gen;
    const auto remote = v == kV ? 6 : old_conn->remote_vc_gen;
    if (v != kV) {
      // The same generations are only joined with the same version; a record must match to replace.
      auto joined = f.acquire(std::move(r), kPeerA, local, remote, v);
      EXPECT_TRUE(std::holds_alternative<NotAvailable>(joined));
      continue;
    }
    auto got = f.acquire(std::move(r), kPeerA, local, remote, v);
    ASSERT_TRUE(std::holds_alternative<WaitAndRetry>(got));
    auto& wait = std::get<WaitAndRetry>(got);
    (void)f.vt.run(wait.wake.recv());
    EXPECT_EQ(f.vt.run(f.repo->find("app", kPeerA)), nullptr);  // removed before the waiter woke
    auto retry = f.acquire(std::move(wait.reservation), kPeerA, local, remote, v);
    ASSERT_TRUE(std::holds_alternative<Acquired>(retry));
    EXPECT_NE(std::get<Acquired>(retry).conn, old_conn);
    old_conn = std::get<Acquired>(retry).conn;
  }
  // A waiter taken after the task finished completes at once.
  auto r = f.reserve(kPeerA);
  const auto next = r.next_gen();
  auto got = f.acquire(std::move(r), kPeerA, next, 99);
  ASSERT_TRUE(std::holds_alternative<WaitAndRetry>(got));
  (void)f.vt.run(std::get<WaitAndRetry>(got).wake.recv());
  auto later = old_conn->add_shutdown_waiter();
  EXPECT_FALSE(later.try_recv());  // closed at once
}

TEST(VirtualConnRepo, AcceptRunsWithoutTheRepositoryLock) {
  Fixture f;
  auto [release, hold] = runtime::oneshot::channel<Unit>();
  f.accepted->holds.push_back(std::move(hold));
  auto ra = f.reserve(kPeerA);
  auto ra2 = f.reserve(kPeerA);
  const auto gen = ra.next_gen();
  auto first = f.vt.spawn("first", f.repo->acquire_virtual_conn(std::move(ra), "app", kPeerA, kFlags, gen, 5, kV, std::nullopt));
  f.vt.run_until_idle();
  EXPECT_FALSE(first.is_finished());  // waiting in accept
  // Another peer is served meanwhile, and the same peer waits for the creation in progress.
  EXPECT_TRUE(f.connect(kPeerB, 8));
  EXPECT_EQ(f.vt.run(f.repo->auth_server()), nullptr);  // no server installed; not blocked either
  auto same = f.acquire(std::move(ra2), kPeerA, gen, 5);
  ASSERT_TRUE(std::holds_alternative<WaitAndRetry>(same));
  auto& wait = std::get<WaitAndRetry>(same);
  (void)std::move(release).send(Unit{});
  (void)f.vt.run(wait.wake.recv());
  auto created = f.vt.run(std::move(first).join());
  ASSERT_TRUE(created);
  ASSERT_TRUE(std::holds_alternative<Acquired>(*created));
  auto joined = f.acquire(std::move(wait.reservation), kPeerA, gen, 5);
  ASSERT_TRUE(std::holds_alternative<Acquired>(joined));
  EXPECT_EQ(std::get<Acquired>(joined).conn, std::get<Acquired>(*created).conn);
  EXPECT_EQ(f.accepted->accepts, 2);
}

// A link whose set-up goes while the connection it began creating is still being accepted (the
// link was ended meanwhile) leaves no creation behind: the acquisition that waited for it is
// woken and makes the connection under the same generations, and so does a later link.
TEST(VirtualConnRepo, AnAcquisitionDroppedWhileCreatingLeavesNoCreationBehind) {
  for (const bool waiter_retries : {true, false}) {
    SCOPED_TRACE(waiter_retries ? "the waiting link retries" : "a later link comes");
    Fixture f;
    auto [release, hold] = runtime::oneshot::channel<Unit>();
    f.accepted->holds.push_back(std::move(hold));
    auto ra = f.reserve(kPeerA);
    auto ra2 = f.reserve(kPeerA);
    const auto gen = ra.next_gen();
    auto first =
        f.vt.spawn("first", f.repo->acquire_virtual_conn(std::move(ra), "app", kPeerA, kFlags, gen, 5, kV, std::nullopt));
    f.vt.run_until_idle();
    ASSERT_FALSE(first.is_finished());  // waiting in accept
    auto same = f.acquire(std::move(ra2), kPeerA, gen, 5);
    ASSERT_TRUE(std::holds_alternative<WaitAndRetry>(same));
    auto& wait = std::get<WaitAndRetry>(same);
    first.abort();
    f.vt.run_until_idle();
    ASSERT_TRUE(first.is_finished());
    // Woken: the creation it waited for will not come.
    EXPECT_EQ(wait.wake.try_recv().error(), runtime::Errc::closed);
    AcquireResult next = waiter_retries ? f.acquire(std::move(wait.reservation), kPeerA, gen, 5)
                                        : f.acquire(f.reserve(kPeerA), kPeerA, gen, 5);
    ASSERT_TRUE(std::holds_alternative<Acquired>(next)) << "index " << next.index();
    EXPECT_EQ(std::get<Acquired>(next).conn->local_vc_gen, gen);
    (void)std::move(release).send(Unit{});
  }
}

TEST(VirtualConnRepo, BlockingUpgradeEndsTheAppsConnectionsAndReopens) {
  for (bool upgrade_fails : {false, true}) {
    Fixture f;
    auto existing = f.connect(kPeerB, 3);
    ASSERT_TRUE(existing);
    const int checks_before = f.upgrades->checks;
    f.upgrades->should = true;
    f.upgrades->perform_takes = 10s;
    if (upgrade_fails) f.upgrades->perform = std::unexpected(std::string("disk full"));
    auto r = f.reserve(kPeerA);
    const auto gen = r.next_gen();
    auto trigger = f.vt.spawn("trigger", f.repo->acquire_virtual_conn(std::move(r), "app", kPeerA, kFlags, gen, 4, kV, std::nullopt));
    f.vt.advance(1s);
    EXPECT_EQ(f.vt.run(f.repo->find("app", kPeerB)), nullptr);  // ended by the upgrade
    // An acquisition arriving during the upgrade waits without asking the callback again.
    f.upgrades->should = false;
    auto during = f.acquire(f.reserve(kPeerB), kPeerB, 1, 1);
    ASSERT_TRUE(std::holds_alternative<WaitAndRetry>(during));
    EXPECT_EQ(f.upgrades->checks, checks_before + 1);
    f.vt.advance(10s);
    auto outcome = f.vt.run(std::move(trigger).join());
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<NotAvailable>(*outcome));  // the triggering peer reconnects later
    EXPECT_EQ(f.upgrades->performs, 1);
    auto woken = f.vt.run(std::get<WaitAndRetry>(during).wake.recv());
    EXPECT_TRUE(woken) << "woken by the reallow step, failed upgrade or not";
    // Back to normal: a new connection is made.
    EXPECT_TRUE(f.connect(kPeerA, 12));
  }
}

TEST(VirtualConnRepo, UpgradeCheckRunsWithoutTheRepositoryLock) {
  Fixture f;
  auto [release, hold] = runtime::oneshot::channel<Unit>();
  f.upgrades->check_hold = std::move(hold);
  auto r = f.reserve(kPeerA);
  const auto gen = r.next_gen();
  auto stuck = f.vt.spawn("stuck", f.repo->acquire_virtual_conn(std::move(r), "app", kPeerA, kFlags, gen, 5, kV, std::nullopt));
  f.vt.run_until_idle();
  EXPECT_FALSE(stuck.is_finished());
  EXPECT_TRUE(f.connect(kPeerB, 8));  // another peer is served while the check hangs
  (void)std::move(release).send(Unit{});
  auto got = f.vt.run(std::move(stuck).join());
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<Acquired>(*got));
}

TEST(VirtualConnRepo, CreationRacingAnUpgradeIsAbandoned) {
  Fixture f;
  auto [release, hold] = runtime::oneshot::channel<Unit>();
  f.accepted->holds.push_back(std::move(hold));
  auto r = f.reserve(kPeerA);
  const auto gen = r.next_gen();
  auto creating = f.vt.spawn("creating", f.repo->acquire_virtual_conn(std::move(r), "app", kPeerA, kFlags, gen, 5, kV, std::nullopt));
  f.vt.run_until_idle();
  // Another peer's flags start an upgrade, which completes while the creation is in accept.
  f.upgrades->should = true;
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(f.acquire(f.reserve(kPeerB), kPeerB, 1, 1)));
  EXPECT_EQ(f.upgrades->performs, 1);
  (void)std::move(release).send(Unit{});
  auto got = f.vt.run(std::move(creating).join());
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(*got));
  EXPECT_EQ(f.vt.run(f.repo->find("app", kPeerA)), nullptr);
}

TEST(VirtualConnRepo, GateFailuresRefuse) {
  Fixture f;
  f.upgrades->should = std::unexpected(std::string("store closed"));
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(f.acquire(f.reserve(kPeerA), kPeerA, 1, 1)));
  f.upgrades->should = false;
  auto r = f.reserve(kPeerA);
  const auto gen = r.next_gen();
  // Mismatched document-format flags.
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(f.acquire(f.reserve(kPeerA), kPeerA, gen, 1, kV, Flags{2})));
  EXPECT_EQ(f.accepted->accepts, 0);
  EXPECT_TRUE(std::holds_alternative<Acquired>(f.acquire(std::move(r), kPeerA, gen, 1)));
}

TEST(VirtualConnRepo, OutOfBandUpgrade) {
  Fixture f;
  // An application never seen before: its state is created and the check runs.
  EXPECT_TRUE(f.vt.run(f.repo->perform_out_of_band_upgrade("app", Flags{3})));
  EXPECT_EQ(f.upgrades->checks, 1);
  // A running upgrade that outlasts the polling makes the request fail, and runs on unaffected.
  f.upgrades->should = true;
  f.upgrades->perform_takes = 60s;
  auto running = f.vt.spawn("running", f.repo->perform_out_of_band_upgrade("app", Flags{3}));
  f.vt.run_until_idle();
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  auto started = f.vt.now();
  EXPECT_FALSE(f.vt.run(f.repo->perform_out_of_band_upgrade("app", Flags{3})));
  EXPECT_LE(f.vt.now() - started, 6s);
  bool logged = false;
  for (const auto& e : sink->events()) {
    logged |= e.message == "Failed to perform out-of-band upgrade. Timed out waiting for connection state to not be busy.";
  }
  EXPECT_TRUE(logged);
  f.vt.advance(60s);
  auto done = f.vt.run(std::move(running).join());
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

// An out-of-band request whose check is overtaken by a connection's upgrade of the same
// application waits for that upgrade and then goes on, rather than failing.
TEST(VirtualConnRepo, OutOfBandUpgradeOvertakenByAConnectionsUpgradeWaitsForIt) {
  Fixture f;
  auto [release, hold] = runtime::oneshot::channel<Unit>();
  f.upgrades->check_hold = std::move(hold);
  f.upgrades->should = true;
  f.upgrades->perform_takes = 1s;
  auto out_of_band = f.vt.spawn("out of band", f.repo->perform_out_of_band_upgrade("app", Flags{3}));
  f.vt.run_until_idle();
  auto r = f.reserve(kPeerB);
  const auto gen = r.next_gen();
  auto acquiring =
      f.vt.spawn("acquiring", f.repo->acquire_virtual_conn(std::move(r), "app", kPeerB, kFlags, gen, 1, kV, std::nullopt));
  f.vt.run_until_idle();
  EXPECT_EQ(f.upgrades->performs, 1);  // the connection's check started the upgrade
  (void)std::move(release).send(Unit{});
  f.vt.run_until_idle();
  EXPECT_FALSE(out_of_band.is_finished());
  f.upgrades->should = false;  // once the running upgrade is done, none is needed any more
  f.vt.advance(1s);
  auto done = f.vt.run(std::move(out_of_band).join());
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(f.upgrades->performs, 1);
  auto got = f.vt.run(std::move(acquiring).join());
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(*got));
}

TEST(VirtualConnRepo, CredentialChangesAndIdleChecks) {
  Fixture f;
  auto conn = f.connect(kPeerA, 2);
  ASSERT_TRUE(conn);
  f.vt.run(f.repo->credential_changed(CredentialKind::X509));
  auto epochs = f.vt.run(f.repo->credential_epochs());
  EXPECT_EQ(epochs.x509, 1u);
  EXPECT_EQ(epochs.jwt, 0u);
  f.vt.advance(59s);
  EXPECT_EQ(f.vt.run(f.repo->check_idle(60s)), 0u);
  conn->set_idle_since(std::nullopt);  // a physical connection is attached
  f.vt.advance(10min);
  EXPECT_EQ(f.vt.run(f.repo->check_idle(60s)), 0u);
  conn->set_idle_since(f.vt.now());
  f.vt.advance(60s);
  EXPECT_EQ(f.vt.run(f.repo->check_idle(60s)), 1u);
  f.vt.run_until_idle();
  EXPECT_EQ(f.vt.run(f.repo->find("app", kPeerA)), nullptr);
}

TEST(VirtualConnRepo, NothingIsCreatedAfterShutdown) {
  Fixture f;
  auto conn = f.connect(kPeerA, 2);
  auto waiter = conn->add_shutdown_waiter();
  auto r = f.reserve(kPeerB);
  const auto gen = r.next_gen();
  (void)f.vt.run(f.repo->shutdown());
  (void)f.vt.run(waiter.recv());
  EXPECT_EQ(f.vt.run(f.repo->find("app", kPeerA)), nullptr);
  // The gate's callbacks are gone: refused before any accept.
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(f.acquire(std::move(r), kPeerB, gen, 1)));
  EXPECT_EQ(f.accepted->accepts, 1);
}

TEST(VirtualConnRepo, IdleCheckerFollowsTheWatchedTimeout) {
  auto [timeout_tx, timeout_rx] = runtime::watch::channel<std::uint64_t>(60'000);
  Fixture f([&](VirtRepoOptions& o) {
    o.check_interval = 15s;
    o.idle_timeout_ms.emplace(timeout_rx);
  });
  auto conn = f.connect(kPeerA, 2);
  ASSERT_TRUE(conn);
  f.vt.advance(50s);
  EXPECT_TRUE(f.vt.run(f.repo->find("app", kPeerA)));
  (void)timeout_tx.send(20'000);  // taken at the next check
  f.vt.advance(15s);
  EXPECT_EQ(f.vt.run(f.repo->find("app", kPeerA)), nullptr);
}

// One side's handshake towards the other: what it reserved and the targets it computes from the
// other side's reservation.
struct Leg {
  VirtualConnReservation mine;
  std::pair<std::uint64_t, std::uint64_t> targets;
};

std::pair<Leg, Leg> handshake(Fixture& f, VirtualConnRepo& x, VirtualConnRepo& y) {
  auto rx = f.vt.run(x.reserve_virtual_conn("app", kPeerB, kHash));
  auto ry = f.vt.run(y.reserve_virtual_conn("app", kPeerA, kHash));
  auto proposed = [](const VirtualConnReservation& mine, const VirtualConnReservation& theirs) {
    ProposedGenerations g;
    g.my_local_and_remote = mine.existing();
    if (theirs.existing()) {
      g.their_local = theirs.existing()->first;
      g.their_remote = theirs.existing()->second;
    }
    g.my_next = mine.next_gen();
    g.their_next = theirs.next_gen();
    return g.calculate_targets();
  };
  auto tx = proposed(rx, ry);
  auto ty = proposed(ry, rx);
  return {Leg{std::move(rx), tx}, Leg{std::move(ry), ty}};
}

std::shared_ptr<VirtualConn> acquire_leg(Fixture& f, VirtualConnRepo& repo, const PeerId& remote, Leg leg) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto got = f.vt.run(repo.acquire_virtual_conn(std::move(leg.mine), "app", remote, kFlags, leg.targets.first,
                                                  leg.targets.second, kV, std::nullopt));
    if (auto* a = std::get_if<Acquired>(&got)) return a->conn;
    auto* w = std::get_if<WaitAndRetry>(&got);
    if (!w) return nullptr;
    (void)f.vt.run(w->wake.recv());
    leg.mine = std::move(w->reservation);
  }
  return nullptr;
}

TEST(VirtualConnRepo, TwoPeersConvergeOnOneVirtualConnection) {
  for (bool reverse : {false, true}) {
    Fixture f;
    auto x = f.make_repo();  // peer A, talking to B
    auto y = f.make_repo();  // peer B, talking to A
    // Two simultaneous connections: both handshakes happen before either side acquires.
    auto [x1, y1] = handshake(f, *x, *y);
    auto [x2, y2] = handshake(f, *x, *y);
    EXPECT_EQ(x1.targets, x2.targets);
    std::shared_ptr<VirtualConn> cx1, cx2, cy1, cy2;
    if (!reverse) {
      cx1 = acquire_leg(f, *x, kPeerB, std::move(x1));
      cy1 = acquire_leg(f, *y, kPeerA, std::move(y1));
      cx2 = acquire_leg(f, *x, kPeerB, std::move(x2));
      cy2 = acquire_leg(f, *y, kPeerA, std::move(y2));
    } else {
      cy2 = acquire_leg(f, *y, kPeerA, std::move(y2));
      cx2 = acquire_leg(f, *x, kPeerB, std::move(x2));
      cy1 = acquire_leg(f, *y, kPeerA, std::move(y1));
      cx1 = acquire_leg(f, *x, kPeerB, std::move(x1));
    }
    ASSERT_TRUE(cx1 && cx2 && cy1 && cy2);
    EXPECT_EQ(cx1, cx2);
    EXPECT_EQ(cy1, cy2);
    EXPECT_EQ(cx1->local_vc_gen, cy1->remote_vc_gen);
    EXPECT_EQ(cx1->remote_vc_gen, cy1->local_vc_gen);

    // A later connection keeps the pair.
    auto [x3, y3] = handshake(f, *x, *y);
    EXPECT_EQ(acquire_leg(f, *x, kPeerB, std::move(x3)), cx1);
    EXPECT_EQ(acquire_leg(f, *y, kPeerA, std::move(y3)), cy1);

    // One side lost its connection: both move to a new pair.
    auto gone = cx1->add_shutdown_waiter();
    cx1->local_shutdown();
    (void)f.vt.run(gone.recv());
    auto [x4, y4] = handshake(f, *x, *y);
    auto nx = acquire_leg(f, *x, kPeerB, std::move(x4));
    auto ny = acquire_leg(f, *y, kPeerA, std::move(y4));
    ASSERT_TRUE(nx && ny);
    EXPECT_NE(ny, cy1);
    EXPECT_EQ(nx->local_vc_gen, ny->remote_vc_gen);
    EXPECT_EQ(nx->remote_vc_gen, ny->local_vc_gen);
    (void)f.vt.run(x->shutdown());
    (void)f.vt.run(y->shutdown());
  }
}

// Keeps every command its virtual connection receives until the connection is asked to end.
class RecordingProtocol final : public VirtProtocol {
 public:
  explicit RecordingProtocol(std::shared_ptr<std::vector<VirtEvent>> seen) : seen_(std::move(seen)) {}
  runtime::Task<void> run_phys(VirtTaskParts parts) override {
    for (;;) {
      auto got = co_await runtime::select(parts.commands.recv(), parts.local_shutdown.recv());
      if (got.first && *got.first) seen_->push_back(std::move(**got.first));
      if (got.index == 1) co_return;
    }
  }

 private:
  std::shared_ptr<std::vector<VirtEvent>> seen_;
};
class RecordingAcceptor final : public VirtAcceptor {
 public:
  explicit RecordingAcceptor(std::shared_ptr<std::vector<VirtEvent>> seen) : seen_(std::move(seen)) {}
  runtime::Task<std::unique_ptr<VirtProtocol>> accept(std::string, ProtocolVersion, RawProtocolFlags) override {
    co_return std::make_unique<RecordingProtocol>(seen_);
  }

 private:
  std::shared_ptr<std::vector<VirtEvent>> seen_;
};

TEST(VirtualConnRepo, CredentialWatchersTellEveryVirtualConnection) {
  auto identity = std::make_shared<auth::testing::FakeIdentitySource>();
  auto seen = std::make_shared<std::vector<VirtEvent>>();
  Fixture f([&](VirtRepoOptions& o) {
    o.identity = identity;
    o.acceptor = std::make_unique<RecordingAcceptor>(seen);
  });
  ASSERT_TRUE(f.connect(kPeerA, 2));
  ASSERT_TRUE(f.connect(kPeerB, 3));
  f.vt.run_until_idle();
  (void)identity->web_cell.first.send(std::nullopt);
  f.vt.run_until_idle();
  (void)identity->x509_cell.first.send(std::nullopt);
  f.vt.run_until_idle();
  const auto epochs = f.vt.run(f.repo->credential_epochs());
  EXPECT_EQ(epochs.jwt, 1u);
  EXPECT_EQ(epochs.x509, 1u);
  std::vector<CredentialKind> kinds;
  for (const auto& e : *seen) {
    if (auto* c = std::get_if<CredentialChanged>(&e)) kinds.push_back(c->kind);
  }
  // Each of the two connections heard of each change once, the web token's first.
  EXPECT_EQ(kinds, (std::vector<CredentialKind>{CredentialKind::Jwt, CredentialKind::Jwt, CredentialKind::X509,
                                                CredentialKind::X509}));
}

struct MetricCalls {
  std::shared_ptr<metrics::testing::RecordingExporter> exporter = std::make_shared<metrics::testing::RecordingExporter>();
  metrics::ExporterRegistration registration = *metrics::global_metrics_recorder().register_exporter(exporter);
  ~MetricCalls() { metrics::global_metrics_recorder().unregister_exporter(registration); }
  std::size_t count(std::string_view op, std::string_view key) const {
    std::size_t n = 0;
    for (const auto& c : exporter->calls()) n += c.starts_with(op) && c.find(key) != std::string::npos;
    return n;
  }
};

TEST(VirtualConnRepo, WithTheDefaultsAnIdleConnectionEndsAtTheFirstCheckPastAMinute) {
  MetricCalls calls;
  Fixture f([](VirtRepoOptions& o) { o.check_interval = 15s; });
  auto conn = f.connect(kPeerA, 2);
  ASSERT_TRUE(conn);
  f.vt.advance(1s);
  conn->set_idle_since(f.vt.now());  // its last physical connection left at 1 s
  f.vt.advance(59s);                 // the check at 60 s finds it idle for 59 s
  f.vt.run_until_idle();
  EXPECT_TRUE(f.vt.run(f.repo->find("app", kPeerA)));
  EXPECT_EQ(calls.count("counter_increment", "idle_timeout_count"), 0u);
  f.vt.advance(15s);
  f.vt.run_until_idle();
  EXPECT_EQ(f.vt.run(f.repo->find("app", kPeerA)), nullptr);
  EXPECT_EQ(calls.count("counter_increment", "idle_timeout_count"), 1u);
}

TEST(VirtualConnRepo, AnEndedConnectionLowersTheGaugeAndCompletesLateWaiters) {
  MetricCalls calls;
  Fixture f;
  auto conn = f.connect(kPeerA, 2);
  ASSERT_TRUE(conn);
  EXPECT_EQ(calls.count("gauge_increment", "virt.connections_gauge"), 1u);
  EXPECT_EQ(calls.count("counter_increment", "unscoped_tasks_created"), 1u);
  conn->local_shutdown();
  f.vt.run_until_idle();
  EXPECT_EQ(calls.count("gauge_decrement", "virt.connections_gauge"), 1u);
  // The task's end is recorded with its status.
  EXPECT_EQ(calls.count("histogram_record", "unscoped_tasks_duration_secs"), 1u);
  auto late = conn->add_shutdown_waiter();
  EXPECT_FALSE(f.vt.run(late.recv()).has_value());  // closed at once: the task has finished
}

TEST(VirtualConnRepo, AJoiningLinkIsNotEndedByTheIdleCheckBeforeItAttaches) {
  Fixture f;
  auto conn = f.connect(kPeerA, 2);
  ASSERT_TRUE(conn);
  f.vt.advance(59s);  // idle since its creation
  auto r = f.reserve(kPeerA);
  ASSERT_TRUE(r.existing());
  const auto [local, remote] = *r.existing();
  auto joined = f.acquire(std::move(r), kPeerA, local, remote);
  ASSERT_TRUE(std::holds_alternative<Acquired>(joined));
  EXPECT_EQ(conn->phys_in_setup.load(), 0u);  // the pin went with the acquisition
  f.vt.advance(2s);
  EXPECT_EQ(f.vt.run(f.repo->check_idle(60s)), 0u);
  // A link that never attaches leaves the connection idle: it ends a timeout after the join.
  f.vt.advance(58s);
  EXPECT_EQ(f.vt.run(f.repo->check_idle(60s)), 1u);
}

}  // namespace
}  // namespace zelto::multiplexer
