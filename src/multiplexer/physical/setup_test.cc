/*
 * Runs EstablishedPhysicalConn::setup over in-memory links on a virtual clock and checks its
 * result, the messages it sent, the commands its virtual connection got and the events told to the
 * mesh. A Side plays one instance and builds the SetupContext; two Sides talk over link(), or the
 * test itself speaks for the peer through scripted(). Set-up runs as a spawned task that moves
 * only while the clock is driven, so results and queues are read after run_until_idle() or
 * advance(). Tests of the host's question add a HostCell, whose handler runs on a real thread and
 * is kept in step by latches. Repositories are shut down while their clock still exists.
 */
#include "multiplexer/physical/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/client/client.h"
#include "auth/x509/revocation_checker.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/histogram.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "multiplexer/test_support.h"
#include "time/virtual_time.h"
#include "transports/connect/test_support.h"

namespace zelto::multiplexer::physical {
namespace {

using namespace std::chrono_literals;
using K = PhyError::Kind;
using testing::FakeFramedIO;
using testing::Incoming;
using Result = std::expected<EstablishedPhysicalConn, PhyError>;
using transports::ConnectionRole;
using transports::LegacyTransport;

constexpr std::string_view kApp = "setupapp";
// Both choosers answer with these bytes and every context names them as the remote's flags, so the
// two ends never differ in flags here.
const RawProtocolFlags kFlags{2, 3};

TEST(ProtocolVersion, MutuallyCompatibleWithinTheSupportedVersions) {
  struct Case {
    ProtocolVersion remote_min, remote_max, local_min, local_max;
    std::optional<ProtocolVersion> want;
  };
  // Each row gives remote min and max, local min and max, then the wanted version. Row one shares
  // 20..27, so 27 is wanted; row three shares 13..20, so 20. In the last row both ranges contain
  // 27, which other rows accept, yet nothing is wanted: a shared range that reaches 40 is not
  // lowered to a supported version.
  const Case cases[] = {
      {20, 30, 13, 27, 27},
      {13, 27, 13, 27, 27},
      {13, 20, 13, 27, 20},
      {28, 30, 13, 27, std::nullopt},  // the peer dropped every version we speak
      {21, 27, 13, 20, std::nullopt},  // no overlap
      {10, 12, 10, 12, std::nullopt},  // an overlap below the supported versions
      {27, 40, 27, 40, std::nullopt},  // and one above
  };
  for (const auto& c : cases) {
    EXPECT_EQ(max_mutually_compatible_version(c.remote_min, c.remote_max, c.local_min, c.local_max), c.want)
        << c.remote_min << ".." << c.remote_max << " against " << c.local_min << ".." << c.local_max;
  }
}

// A chooser whose version range and flags the test sets.
class RangeChooser final : public transports::ProtocolVersionChooserIfc {
 public:
  RangeChooser(ProtocolVersion min, ProtocolVersion max, std::optional<std::string> error = std::nullopt)
      : min_(min), max_(max), error_(std::move(error)) {}
  runtime::Task<std::expected<std::vector<std::uint8_t>, transports::ProtocolChooserError>> active_flags()
      const override {
    co_return kFlags;
  }
  runtime::Task<std::expected<transports::ProtocolInfo, transports::ProtocolChooserError>> protocol_info(
      std::string) const override {
    // A set error makes each call fail, while active_flags() still answers, so a test can fail
    // this one question alone.
    if (error_) co_return std::unexpected(transports::ProtocolChooserError(*error_));
    co_return transports::ProtocolInfo{min_, max_, kFlags};
  }

 private:
  ProtocolVersion min_, max_;
  std::optional<std::string> error_;
};

// Takes the config by value so that the coroutine frame owns it, however late the task starts.
runtime::Task<auth::client::AuthClient::Result> make_client(auth::identity_config::UnitTestIdentityConfig config) {
  co_return auth::client::AuthClient::new_unit_test(std::move(config));
}

// One instance: its identity, chooser and virtual connection repository.
struct Side {
  // A test that needs another service adds it here before context() hands the registry to set-up.
  service_registry::ServiceRegistry registry;
  std::shared_ptr<auth::client::AuthClient> client;
  std::shared_ptr<VirtualConnRepo> repo;
  // Fed by the repository's forwarding acceptor: whatever a virtual connection of this side takes
  // from its queue is passed on here. It is optional only because the channel is made in the
  // constructor body.
  std::optional<runtime::mpsc::Receiver<VirtEvent>> commands;
  std::optional<runtime::mpsc::Receiver<PeerEvent>> peer_events;
  std::optional<runtime::mpsc::Sender<PeerEvent>> peer_events_tx;
  // Null by default, and then no HostCell takes part. It must be set before context(), which
  // passes on the pointer as it is at that moment.
  std::shared_ptr<OnConnectingCell> on_connecting;

  // The chooser error goes only to the chooser in the registry. The repository gets a second
  // chooser with the same range and no error, so a failing side still has a working repository to
  // shut down.
  Side(time::VirtualTime& vt, std::uint64_t site, ProtocolVersion min = 13, ProtocolVersion max = 27,
       std::optional<std::string> chooser_error = std::nullopt) {
    auto config = transports::testing::unit_test_identity(std::string(kApp));
    config.site_id = site;
    // The client takes the executor of the runtime it is made on.
    auto made = vt.run(make_client(std::move(config)));
    if (!made) ADD_FAILURE() << made.error().message();
    client = *made;
    registry.register_inner(auth::identity_source::IdentitySource(client));
    registry.register_inner(
        transports::ProtocolVersionChooser(std::make_shared<RangeChooser>(min, max, std::move(chooser_error))));
    // Unbounded, because the forwarding protocol uses try_send and ignores its result: a full
    // queue would lose commands that a test drains only at its end.
    auto [ctx, crx] = runtime::mpsc::unbounded_channel<VirtEvent>();
    commands.emplace(std::move(crx));
    auto [ptx, prx] = runtime::mpsc::unbounded_channel<PeerEvent>();
    peer_events.emplace(std::move(prx));
    peer_events_tx.emplace(std::move(ptx));
    repo = std::make_shared<VirtualConnRepo>(testing::forwarding_repo_options(
        vt.handle(), transports::ProtocolVersionChooser(std::make_shared<RangeChooser>(min, max)), std::move(ctx)));
  }

  base::PeerPubkey key() const { return client->peer_id().key; }

  // Builds what a transport would hand to set-up after connecting. `remote` supplies only its key,
  // as if it had arrived in the hello. The result is a plain value, so a test may change the
  // keep-alive or transport before moving it into setup().
  SetupContext context(std::shared_ptr<FramedIO> io, std::uint64_t id, ConnectionRole role, const Side& remote) const {
    SetupContext c;
    c.io = std::move(io);
    c.id = PhyId{id};
    // A message-pipe transport: the peer is known by its hello key, the local credential by its
    // token epoch.
    c.transport = LegacyTransport::Websocket;
    c.role = role;
    c.security.app_id = std::string(kApp);
    c.security.remote_protocol_flags = kFlags;
    c.security.remote_peer_key = remote.key();
    // Announced to the peer as 5000 ms, which is where the 7.5 s session time-out expected at the
    // other end comes from.
    c.keepalive = 5s;
    c.conn_info = PhyConnInfo{7, true};
    c.registry = registry;
    c.repo = repo;
    c.peer_events = peer_events_tx;
    c.on_connecting = on_connecting;
    return c;
  }

  // Takes what has arrived so far without waiting, and empties the queue: a second call returns
  // only newer commands. The commands pass through a task of their own, so run the clock until
  // idle first.
  std::vector<VirtEvent> drained_commands() {
    std::vector<VirtEvent> out;
    for (auto e = commands->try_recv(); e; e = commands->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<PeerEvent> drained_peer_events() {
    std::vector<PeerEvent> out;
    for (auto e = peer_events->try_recv(); e; e = peer_events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

struct Link {
  std::shared_ptr<FakeFramedIO> a;
  std::shared_ptr<FakeFramedIO> b;
};
// The channels are crossed: what a sends lands in b's input and the reverse. Each end also records
// its own messages in `sent`, so a test can inspect them after the other end has read them.
Link link() {
  auto [to_b, b_in] = runtime::mpsc::unbounded_channel<Incoming>();
  auto [to_a, a_in] = runtime::mpsc::unbounded_channel<Incoming>();
  return Link{std::make_shared<FakeFramedIO>(std::move(a_in), std::move(to_b)),
              std::make_shared<FakeFramedIO>(std::move(b_in), std::move(to_a))};
}

// A scripted peer: the test says what the peer sends; what set-up sent is in `io->sent`.
struct Scripted {
  std::shared_ptr<FakeFramedIO> io;
  // Must stay alive as long as the peer is meant to be merely silent; dropping it ends the stream,
  // which set-up reports as a different error.
  std::optional<runtime::mpsc::Sender<Incoming>> peer;
};
Scripted scripted() {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<Incoming>();
  return Scripted{std::make_shared<FakeFramedIO>(std::move(rx), std::nullopt), std::move(tx)};
}

// The clock is declared first because both sides are built on it, and so it is also destroyed
// last. The site ids differ because peers with equal ones refuse each other.
struct Fixture {
  time::VirtualTime vt;
  Side a{vt, 11};
  Side b{vt, 22};

  // The repositories need a running clock to shut down, so this happens before any member is
  // destroyed; the last run lets tasks that are still ending finish.
  ~Fixture() {
    (void)vt.run(a.repo->shutdown());
    (void)vt.run(b.repo->shutdown());
    vt.run_until_idle();
  }

  runtime::JoinHandle<Result> start(const Side& side, SetupContext ctx) {
    (void)side;
    // Running until idle here means the caller sees set-up either finished or stopped at a real
    // wait: for the peer, a held flush, the host or a timer.
    auto h = vt.spawn("setup", EstablishedPhysicalConn::setup(std::move(ctx)));
    vt.run_until_idle();
    return h;
  }
  // Set-up on both ends of a link, a as its client and then b as its server.
  std::pair<runtime::JoinHandle<Result>, runtime::JoinHandle<Result>> start_both(const Link& l, std::uint64_t a_id,
                                                                                 std::uint64_t b_id) {
    // This end stops at its wait for the peer's handshake with its own already queued in the link.
    // Starting b then lets both go on in the same run, so without a hold or a host question both
    // are finished on return.
    auto ha = start(a, a.context(l.a, a_id, ConnectionRole::Client, b));
    auto hb = start(b, b.context(l.b, b_id, ConnectionRole::Server, a));
    return {std::move(ha), std::move(hb)};
  }
  // Reads a result without ever waiting on an unfinished task: joining one here would block the
  // only thread that drives the clock. It uses EXPECT because ASSERT cannot return a value, and so
  // gives back an error of its own for the caller's check to fail on.
  static Result done(const runtime::JoinHandle<Result>& h) {
    EXPECT_TRUE(h.is_finished());
    if (!h.is_finished()) return std::unexpected(PhyError(K::ShutDownViaHandle, "not finished"));
    // Two layers: the join fails when the task was cancelled, and inside it lies set-up's own
    // success or error.
    auto r = h.blocking_join();
    if (!r) return std::unexpected(PhyError(K::ShutDownViaHandle, "cancelled"));
    return std::move(*r);
  }
};

// The handshake a peer sends, carrying `identity` and its version range.
HandshakePayload handshake_of(const Side& peer, ProtocolVersion min = 13, ProtocolVersion max = 27,
                              std::uint32_t keepalive_ms = 5000) {
  // The defaults, 13..27 and 5000 ms, equal what a default Side announces itself, so a test states
  // only the value it is about.
  auto encoded = peer.client->default_identity_data_encoded();
  return HandshakePayload::new_from_parts(encoded.value_or(Bytes{}), std::nullopt, min, max, std::nullopt, 99,
                                          keepalive_ms, std::nullopt, std::nullopt);
}

TEST(Setup, BothEndsSendAtOnceAndConvergeOnOneVirtualConnection) {
  auto exporter = std::make_shared<metrics::testing::RecordingExporter>();
  // The recorder is global and a failed ASSERT returns early, so a destructor takes the exporter
  // out again. Declared before the fixture, it runs after the fixture's shutdown.
  struct Unregister {
    metrics::ExporterRegistration r;
    ~Unregister() { metrics::global_metrics_recorder().unregister_exporter(r); }
  } registration{*metrics::global_metrics_recorder().register_exporter(exporter)};
  Fixture f;
  auto l = link();
  auto [ha, hb] = f.start_both(l, 1, 2);
  f.vt.run_until_idle();
  auto ra = Fixture::done(ha);
  auto rb = Fixture::done(hb);
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();

  // Each side's first message was its handshake, announcing our keep-alive and no existing pair.
  ASSERT_FALSE(l.a->sent.empty());
  const auto* sent = std::get_if<HandshakePayload>(&l.a->sent.front());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->min_version, 13u);
  EXPECT_EQ(sent->max_version, 27u);
  auto data = sent->decode_data();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->keepalive_ms, 5000u);
  EXPECT_FALSE(data->local_vc_gen);
  EXPECT_FALSE(data->remote_vc_gen);
  EXPECT_EQ(data->identity_data, f.a.client->default_identity_data_encoded());

  // Both ends settled on the same pair of generations, each from its own side.
  EXPECT_EQ(ra->virtual_conn->local_vc_gen, rb->virtual_conn->remote_vc_gen);
  EXPECT_EQ(ra->virtual_conn->remote_vc_gen, rb->virtual_conn->local_vc_gen);
  EXPECT_EQ(ra->protocol_version, 27u);
  EXPECT_EQ(ra->remote_peer_key, f.b.key());
  // With no measurable round trip the session time-out is 1.5 x the peer's keep-alive.
  EXPECT_EQ(ra->loop.session_timeout, 7500ms);
  EXPECT_EQ(ra->loop.keepalive, 5s);
  // Our handshake was flushed during the exchange, so set-up itself sent the Flushed command
  // checked below and the loop need not send it again. The next test shows the opposite case.
  EXPECT_TRUE(ra->loop.sink_flushed);
  EXPECT_TRUE(ra->loop.flush_notified);
  EXPECT_GT(ra->loop.auth_expiry, 24h);
  ASSERT_TRUE(ra->loop.payload_metrics);
  // Compared by address: connections over one transport are expected to share one set of handles.
  EXPECT_EQ(ra->loop.payload_metrics->handles, &PayloadHandles::of(LegacyTransport::Websocket));
  EXPECT_EQ(ra->loop.transport, LegacyTransport::Websocket);
  EXPECT_EQ(rb->loop.role, ConnectionRole::Server);

  // The virtual connection learned of the link, then that it is flushed.
  auto events = f.a.drained_commands();
  ASSERT_EQ(events.size(), 2u);
  const auto* added = std::get_if<PhyAdded>(&events[0]);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->handle.id, PhyId{1});
  EXPECT_EQ(added->handle.transport, LegacyTransport::Websocket);
  EXPECT_EQ(added->handle.info, (PhyConnInfo{7, true}));
  EXPECT_FALSE(added->handle.prefer_ovl);
  const auto* flushed = std::get_if<Flushed>(&events[1]);
  ASSERT_NE(flushed, nullptr);
  EXPECT_EQ(flushed->id, PhyId{1});
  // Both ends come to the same verdict on the leg, so they keep or drop the same one.
  auto other = f.b.drained_commands();
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(std::holds_alternative<PhyAdded>(other[0]));
  EXPECT_EQ(added->handle.duplicate_keeper, std::get<PhyAdded>(other[0]).handle.duplicate_keeper);

  // What the mesh heard: the version range, then the authenticated peer.
  auto told = f.a.drained_peer_events();
  ASSERT_EQ(told.size(), 2u);
  const auto* v = std::get_if<PeerVersionAnnounced>(&told[0]);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->peer, f.b.key());
  EXPECT_EQ(v->max_version, 27u);
  const auto* who = std::get_if<PeerAuthenticated>(&told[1]);
  ASSERT_NE(who, nullptr);
  EXPECT_FALSE(who->is_wildcard);

  // Both ends recorded the round trip (none on the virtual clock) and the session time-out.
  auto recorded = [&](const std::string& call) {
    const auto calls = exporter->calls();
    return std::count(calls.begin(), calls.end(), call);
  };
  // Two, because both ends run in this process and report to the same recorder. The count is taken
  // before the second link starts, which would add to it. The time-out is recorded in seconds, so
  // 7500 ms reads 7.5 below.
  EXPECT_EQ(recorded("histogram_record zelto.multiplexer.phy.handshake_rtt{transport_type=\"Websocket\"} 0"), 2);
  EXPECT_EQ(recorded("histogram_record zelto.multiplexer.phy.session_timeout{transport_type=\"Websocket\"} 7.5"), 2);
  EXPECT_EQ(metrics::histogram_buckets_for("zelto.multiplexer.phy.handshake_rtt")->front(), 0.0005);
  EXPECT_EQ(metrics::histogram_buckets_for("zelto.multiplexer.phy.session_timeout")->size(), 22u);

  // A second link to the same peer offers the pair that exists and joins the same connection.
  auto l2 = link();
  // New ids, so that commands for this link can be told from those of the first; the sides, and so
  // the repositories, are the same.
  auto [ha2, hb2] = f.start_both(l2, 3, 4);
  f.vt.run_until_idle();
  auto ra2 = Fixture::done(ha2);
  auto rb2 = Fixture::done(hb2);
  ASSERT_TRUE(ra2) << ra2.error().message();
  ASSERT_TRUE(rb2) << rb2.error().message();
  auto data2 = std::get<HandshakePayload>(l2.a->sent.front()).decode_data();
  ASSERT_TRUE(data2);
  EXPECT_EQ(data2->local_vc_gen, ra->virtual_conn->local_vc_gen);
  EXPECT_EQ(data2->remote_vc_gen, ra->virtual_conn->remote_vc_gen);
  EXPECT_EQ(ra2->virtual_conn, ra->virtual_conn);
  EXPECT_EQ(rb2->virtual_conn, rb->virtual_conn);
}

TEST(Setup, AHandshakeStillBeingFlushedIsFinishedBeforeAnythingElseIsWritten) {
  Fixture f;
  auto l = link();
  // Must come before set-up starts, as only the next flush is held. The sender sits in an optional
  // because dropping it is what ends the hold; no value is sent.
  std::optional<runtime::oneshot::Sender<Unit>> release(l.a->hold_next_flush());
  auto [ha, hb] = f.start_both(l, 1, 2);
  // The fake delivers a message in send(), before any flush, so b already has a's handshake and
  // can finish while a's flush hangs.
  EXPECT_TRUE(Fixture::done(hb));
  // The peer's handshake came first; set-up goes on but leaves the link only once ours is out.
  EXPECT_FALSE(ha.is_finished());
  // The count rises only when a flush completes, so zero means it is still pending, not that it
  // was never begun.
  EXPECT_EQ(l.a->flushes, 0);
  release.reset();
  f.vt.run_until_idle();
  auto ra = Fixture::done(ha);
  ASSERT_TRUE(ra) << ra.error().message();
  // Exactly one: set-up finished the pending flush rather than dropping it and starting another.
  EXPECT_EQ(l.a->flushes, 1);
  // The flush did not complete during the exchange: the loop flushes and tells the virtual
  // connection itself.
  EXPECT_FALSE(ra->loop.sink_flushed);
  EXPECT_FALSE(ra->loop.flush_notified);
  auto events = f.a.drained_commands();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PhyAdded>(events[0]));
}

TEST(Setup, HandshakeFailuresEndSetupWithoutTellingThePeer) {
  struct Case {
    // Called with the peer because a valid handshake needs an identity, and the sides exist only
    // once the fixture for that case is built.
    const char* name;
    // What the peer sends first; nothing: it stays silent.
    std::function<std::optional<Incoming>(const Side& peer)> first;
    PhyError want;
    // Null when the case says nothing about a warning.
    const char* warning = nullptr;
  };
  // The returned function keeps its own copy of the message, since the argument is gone by the
  // time the case runs.
  auto message = [](PhysicalConnMessage m) {
    return [m](const Side&) { return std::optional<Incoming>(Incoming{m}); };
  };
  // Three outcomes are nested here. The outer optional says whether anything arrives, the Incoming
  // inside may be a read error, and its own optional is empty at the end of the stream. So "stream
  // ends" returns a present value holding an empty one, while "silent peer" returns an empty outer
  // optional.
  const Case cases[] = {
      {"keep-alive first", message(KeepAlive{}), PhyError(K::FirstMessageNotHandshake)},
      {"rejection first", message(RejectionReason::CredentialsExpired), PhyError(K::FirstMessageNotHandshake)},
      {"stream ends", [](const Side&) { return std::optional<Incoming>(std::optional<PhysicalConnMessage>{}); },
       PhyError(K::BrokenStream, "Stream ended")},
      {"stream fails",
       [](const Side&) { return std::optional<Incoming>(std::unexpected(Error::decoding("bad frame"))); },
       PhyError(K::BrokenStream, Error::decoding("bad frame").message() + ": bad frame")},
      {"peer too new",
       [](const Side& peer) { return std::optional<Incoming>(PhysicalConnMessage{handshake_of(peer, 28, 30)}); },
       PhyError(K::ProtocolVersionMismatch),
       "A peer you are trying to connect to no longer supports the version of the Zelto SDK used in your app."},
      {"undecodable data",
       [](const Side& peer) {
         // Only the data is spoiled; the version range stays 13..27, so the failure cannot come
         // from the version check.
         auto h = handshake_of(peer);
         h.data = Bytes{1, 2, 3};
         return std::optional<Incoming>(PhysicalConnMessage{std::move(h)});
       },
       PhyError(K::InvalidHandshakeData)},
      {"silent peer", [](const Side&) { return std::optional<Incoming>(); }, PhyError(K::HandshakeTimeout)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<logging::CaptureSink>();
    // Installed before the fixture so that everything logged during set-up is caught, alongside
    // the sinks already in place.
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    Fixture f;
    auto s = scripted();
    auto h = f.start(f.a, f.a.context(s.io, 1, ConnectionRole::Client, f.b));
    if (auto first = c.first(f.b)) {
      ASSERT_TRUE(s.peer->try_send(std::move(*first)));
      f.vt.run_until_idle();
    } else {
      // The handshake wait is 30 s whatever the caller's own bound.
      f.vt.advance(29s);
      EXPECT_FALSE(h.is_finished());
      f.vt.advance(1s);
    }
    auto r = Fixture::done(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().message();
    // Only our own handshake went out: no rejection for any of these.
    ASSERT_EQ(s.io->sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<HandshakePayload>(s.io->sent[0]));
    bool warned = false;
    for (const auto& e : sink->events()) warned |= c.warning && e.message == c.warning;
    EXPECT_EQ(warned, c.warning != nullptr);
  }
}

// The wanted values show the bounds. A keep-alive of 0 gives 1500 ms, which is 1.5 x 1 s, so it
// was raised to 1 s; the largest value gives 900 s, which is 1.5 x 600 s, so it was cut to 10
// minutes; 5000 ms lies between and is kept.
TEST(Setup, ThePeersKeepaliveIsClampedBeforeTheSessionTimeoutIsDerived) {
  struct Case {
    std::uint32_t keepalive_ms;
    std::chrono::milliseconds want;
  };
  // No measurable round trip on the virtual clock: 1.5 x the clamped keep-alive.
  const Case cases[] = {{0, 1500ms}, {5000, 7500ms}, {0xffffffff, 900000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keepalive_ms);
    Fixture f;
    auto s = scripted();
    auto h = f.start(f.a, f.a.context(s.io, 1, ConnectionRole::Client, f.b));
    ASSERT_TRUE(s.peer->try_send(Incoming{PhysicalConnMessage{handshake_of(f.b, 13, 27, c.keepalive_ms)}}));
    f.vt.run_until_idle();
    auto r = Fixture::done(h);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->loop.session_timeout, c.want);
  }
}

TEST(Setup, VersionsWithoutOverlapAreRefusedWithoutTheObsoletePeerWarning) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  // Built by hand because the fixture gives both sides the default range. Here a speaks 13..20 and
  // the peer announces 21..27: no overlap, but versions that are still supported, unlike the
  // 28..30 peer above that earns the warning. The shutdowns at the end do the work of the
  // fixture's destructor.
  time::VirtualTime vt;
  Side a(vt, 11, 13, 20);
  Side b(vt, 22);
  auto s = scripted();
  auto h = vt.spawn("setup", EstablishedPhysicalConn::setup(a.context(s.io, 1, ConnectionRole::Client, b)));
  vt.run_until_idle();
  ASSERT_TRUE(s.peer->try_send(Incoming{PhysicalConnMessage{handshake_of(b, 21, 27)}}));
  vt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  auto r = h.blocking_join();
  // This checks that the task was not cancelled; the next line checks that set-up itself failed.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), PhyError(K::ProtocolVersionMismatch));
  int unsupported = 0, obsolete = 0;
  for (const auto& e : sink->events()) {
    unsupported += e.message == "unsupported protocol version; rejecting physical connection";
    obsolete += e.message.starts_with("A peer you are trying to connect to");
  }
  EXPECT_EQ(unsupported, 1);
  EXPECT_EQ(obsolete, 0);
  (void)vt.run(a.repo->shutdown());
  (void)vt.run(b.repo->shutdown());
}

// The handshake carries the chooser's version range, so a chooser that fails leaves nothing to
// send. Set-up ends without waiting for the peer, hence no message is scripted and the clock is
// not advanced.
TEST(Setup, ChooserFailureEndsSetupBeforeAnythingIsSent) {
  time::VirtualTime vt;
  Side a(vt, 11, 13, 27, "check active protocol flags");
  Side b(vt, 22);
  auto s = scripted();
  auto h = vt.spawn("setup", EstablishedPhysicalConn::setup(a.context(s.io, 1, ConnectionRole::Client, b)));
  vt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  auto r = h.blocking_join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), PhyError(K::ProtocolChooserError, "check active protocol flags"));
  EXPECT_TRUE(s.io->sent.empty());
  (void)vt.run(a.repo->shutdown());
  (void)vt.run(b.repo->shutdown());
}

TEST(Setup, AFailedVerificationIsAnsweredWithARejection) {
  time::VirtualTime vt;
  Side a(vt, 11);
  Side b(vt, 11);  // the same site id: the peers refuse each other
  auto l = link();
  auto ha = vt.spawn("setup", EstablishedPhysicalConn::setup(a.context(l.a, 1, ConnectionRole::Client, b)));
  auto hb = vt.spawn("setup", EstablishedPhysicalConn::setup(b.context(l.b, 2, ConnectionRole::Server, a)));
  vt.run_until_idle();
  ASSERT_TRUE(ha.is_finished());
  auto r = ha.blocking_join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), K::PeerAuthenticationFailure);
  EXPECT_EQ(r->error().detail(), peer_auth::PeerVerificationError::equal_site_ids(11).message());
  // The handshake, then the rejection. The local error names the equal site ids, but the peer is
  // told only Unspecified.
  ASSERT_EQ(l.a->sent.size(), 2u);
  EXPECT_EQ(l.a->sent[1], PhysicalConnMessage{RejectionReason::Unspecified});
  // Verification comes before the link is attached, so the virtual connection never hears of a
  // refused one.
  EXPECT_TRUE(a.drained_commands().empty());
  (void)hb.blocking_join();
  (void)vt.run(a.repo->shutdown());
  (void)vt.run(b.repo->shutdown());
}

// What the host's handler does with the question.
enum class Host { Admit, Refuse, DropSender, KeepSender, Block };

// A host handler with a chosen behaviour. Its state is shared because the handler runs on another
// thread and holds its own references. Each latch counts one and must not be counted down twice,
// so a HostCell serves a single question.
struct HostCell {
  std::shared_ptr<OnConnectingCell> cell;
  // Open once the handler has been called and, in every mode but Block, once it has also dealt
  // with the sender. The virtual clock does not wait for that thread, so a test waits on this
  // first.
  std::shared_ptr<std::latch> asked = std::make_shared<std::latch>(1);
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  // Only Block opens this; waiting for it in another mode would hang.
  std::shared_ptr<std::latch> answered = std::make_shared<std::latch>(1);
  // Keeps the sender alive, so set-up sees neither an answer nor a closed channel and has to run
  // into its time-out.
  std::shared_ptr<std::optional<runtime::oneshot::Sender<bool>>> kept =
      std::make_shared<std::optional<runtime::oneshot::Sender<bool>>>();
  // Written on the handler's thread before `asked` is counted down, so it may be read without a
  // lock after waiting on that latch.
  std::shared_ptr<std::optional<ConnectingPeer>> seen = std::make_shared<std::optional<ConnectingPeer>>();

  explicit HostCell(Host host) {
    // Local copies, because naming the members in the lambda would capture `this`, and the handler
    // could then reach a HostCell that is gone.
    auto asked_ = asked;
    auto release_ = release;
    auto kept_ = kept;
    auto answered_ = answered;
    auto seen_ = seen;
    cell = std::make_shared<OnConnectingCell>(
        [=](ConnectingPeer peer, runtime::oneshot::Sender<bool> answer) {
          *seen_ = std::move(peer);
          switch (host) {
            case Host::Admit: (void)std::move(answer).send(true); break;
            case Host::Refuse: (void)std::move(answer).send(false); break;
            case Host::DropSender: {
              // Moved into a local so that the sender is destroyed before `asked` opens; the
              // parameter itself would live until the handler returns.
              auto dropped = std::move(answer);
              break;
            }
            case Host::KeepSender: kept_->emplace(std::move(answer)); break;
            case Host::Block:
              // Opened before the wait, as the test gives the release only after it has seen the
              // question. The early return below then keeps this latch from being counted down a
              // second time.
              asked_->count_down();
              release_->wait();
              (void)std::move(answer).send(true);
              answered_->count_down();
              return;
          }
          asked_->count_down();
        });
  }
};

TEST(Setup, TheHostsHandlerAdmitsRefusesOrFails) {
  struct Case {
    Host host;
    std::optional<PhyError> want;  // nothing: admitted
    const char* log;
  };
  const Case cases[] = {
      {Host::Admit, std::nullopt, "Peer accepted via onConnecting callback. Continuing."},
      {Host::Refuse, PhyError(K::RejectedByUser), "Peer rejected via onConnecting callback. Disconnecting."},
      {Host::DropSender, PhyError(K::OnConnectingFailed),
       "onConnecting callback channel failed, defaulting to reject"},
      {Host::KeepSender, PhyError(K::OnConnectingFailed),
       "onConnecting callback timed out, defaulting to reject"},
      {Host::Block, PhyError(K::OnConnectingFailed),
       "DANGER: onConnecting callback task blocked for longer than timeout and can't be cancelled. This will likely "
       "cause stability/resource exhaustion issues, please fix immediately."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.host));
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    Fixture f;
    HostCell host(c.host);
    f.a.on_connecting = host.cell;
    auto l = link();
    auto ctx = f.a.context(l.a, 1, ConnectionRole::Client, f.b);
    // With 4 s the 10 s wait holds exactly two keep-alives, at 4 s and 8 s. The default 5 s would
    // put the second one at the same moment as the time-out.
    ctx.keepalive = 4s;
    auto ha = f.start(f.a, std::move(ctx));
    auto hb = f.start(f.b, f.b.context(l.b, 2, ConnectionRole::Server, f.a));
    host.asked->wait();  // the handler runs on the blocking pool
    // The answer comes from another thread; set-up acts on it only when the clock is run again.
    f.vt.run_until_idle();
    if (c.host == Host::KeepSender || c.host == Host::Block) {
      f.vt.advance(9s);
      EXPECT_FALSE(ha.is_finished());
      f.vt.advance(1s);
      // Set-up kept the link alive while it waited: at 4 s and 8 s.
      EXPECT_EQ(l.a->count<KeepAlive>(), 2u);
    }
    auto r = Fixture::done(ha);
    // Given only after the result was taken, so the blocked handler's late yes cannot have
    // influenced it. In the other modes nobody waits on this latch.
    host.release->count_down();
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    ASSERT_TRUE(host.seen->has_value());
    EXPECT_EQ((*host.seen)->peer_key, f.b.key());
    EXPECT_EQ((*host.seen)->transport, LegacyTransport::Websocket);
    int logged = 0;
    for (const auto& e : sink->events()) logged += e.message == c.log;
    EXPECT_EQ(logged, 1);
    // The blocked handler's thread finishes before the fixture goes.
    f.vt.run_until_idle();
  }
}

// The handler does answer yes, and the virtual clock is never advanced, so neither a refusal nor a
// time-out ends set-up: the credential change during the wait does, despite the admission.
TEST(Setup, ACredentialReplacedWhileTheHostDecidesEndsSetup) {
  Fixture f;
  HostCell host(Host::Block);
  f.a.on_connecting = host.cell;
  auto l = link();
  auto [ha, hb] = f.start_both(l, 1, 2);
  host.asked->wait();
  f.vt.run(f.a.repo->credential_changed(CredentialKind::Jwt));
  host.release->count_down();
  // The answer is sent from the handler's thread. Without this wait the clock could go idle before
  // it arrives, and set-up would still be unfinished when its result is read.
  host.answered->wait();
  f.vt.run_until_idle();
  auto r = Fixture::done(ha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PhyError(K::AuthenticationExpired));
  for (const auto& e : f.a.drained_commands()) EXPECT_FALSE(std::holds_alternative<PhyAdded>(e));
}

TEST(Setup, ASinkThatFailsDuringTheWaitEndsSetup) {
  Fixture f;
  HostCell host(Host::KeepSender);
  f.a.on_connecting = host.cell;
  auto l = link();
  auto ctx = f.a.context(l.a, 1, ConnectionRole::Client, f.b);
  ctx.keepalive = 4s;
  auto ha = f.start(f.a, std::move(ctx));
  auto hb = f.start(f.b, f.b.context(l.b, 2, ConnectionRole::Server, f.a));
  host.asked->wait();
  f.vt.run_until_idle();
  // The handshake is already out, so the first send to fail is the keep-alive due at 4 s. Set-up
  // must then end at once rather than wait for the host until 10 s.
  l.a->fail_send = true;
  f.vt.advance(4s);
  auto r = Fixture::done(ha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::BrokenSink);
}

// Reports every identity as revoked, whoever it belongs to, so the outcome depends only on whether
// set-up asks.
class RevokingChecker final : public auth::revocation_checker::RevocationChecker {
 public:
  runtime::Task<std::expected<auth::revocation_checker::RevocationStatus, std::string>> check_revocation(
      auth::revocation_checker::RemoteIdentity) const override {
    co_return auth::revocation_checker::Revoked{"rev-1", "lost device"};
  }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
};

TEST(Setup, ARegisteredRevocationCheckerIsConsultedAndARevokedPeerToldSo) {
  Fixture f;
  // Registered on a alone, and before start_both() builds its context; b has no such checker and
  // so accepts a.
  f.a.registry.register_inner(
      auth::revocation_checker::RevocationCheckerService(std::make_shared<RevokingChecker>(), std::nullopt));
  auto l = link();
  auto [ha, hb] = f.start_both(l, 1, 2);
  auto r = Fixture::done(ha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PhyError::peer_authentication_failure(
                           peer_auth::PeerVerificationError(peer_auth::PeerVerificationError::Kind::PeerAuthenticationRevoked)));
  // Unlike the equal site ids above, a revocation is named to the peer in the rejection after our
  // handshake.
  ASSERT_EQ(l.a->sent.size(), 2u);
  EXPECT_EQ(l.a->sent[1], PhysicalConnMessage{RejectionReason::PeerAuthenticationRevoked});
  // The peer reads the rejection only in its connection loop: its own set-up is unaffected.
  auto rb = Fixture::done(hb);
  EXPECT_TRUE(rb) << rb.error().message();
}

TEST(Setup, APeerWithoutAKeyToVerifyIsRefused) {
  Fixture f;
  auto l = link();
  // Over a certificate transport whose peer showed none, nothing binds the hello key.
  auto ca = f.a.context(l.a, 1, ConnectionRole::Client, f.b);
  // The context still carries remote_peer_key, yet set-up must fail: over this transport that key
  // alone does not count.
  ca.transport = LegacyTransport::Tcp;
  auto ha = f.start(f.a, std::move(ca));
  auto hb = f.start(f.b, f.b.context(l.b, 2, ConnectionRole::Server, f.a));
  auto r = Fixture::done(ha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PhyError(K::RemoteKeyMissing));
  // With no key to verify, set-up ends without sending a rejection, in contrast to a verification
  // that was tried and failed.
  EXPECT_EQ(l.a->count<RejectionReason>(), 0u);
}

TEST(Setup, ACancelledSetupReleasesThePinOnTheVirtualConnection) {
  Fixture f;
  auto l = link();
  auto [ha, hb] = f.start_both(l, 1, 2);
  // Kept to the end of the test because it holds the virtual connection whose pin count is read
  // after the second set-up is gone.
  auto first = Fixture::done(ha);
  ASSERT_TRUE(first) << first.error().message();
  (void)Fixture::done(hb);

  // A second link pins the connection while its host is asked; dropping set-up there unpins it.
  HostCell host(Host::KeepSender);
  // Set only after the first link is up, so that link is admitted unasked and only the second one
  // stops at the host.
  f.a.on_connecting = host.cell;
  auto l2 = link();
  auto [ha2, hb2] = f.start_both(l2, 3, 4);
  host.asked->wait();
  f.vt.run_until_idle();
  EXPECT_EQ(first->virtual_conn->phys_in_setup.load(), 1u);
  // Ends the task in the middle of its wait, so the pin has to be released by the task's
  // destruction and not by a step that follows the host's answer.
  ha2.abort();
  f.vt.run_until_idle();
  EXPECT_TRUE(ha2.is_finished());
  EXPECT_EQ(first->virtual_conn->phys_in_setup.load(), 0u);
  // Nothing was attached for the dropped link.
  for (const auto& e : f.a.drained_commands()) {
    // The queue was not drained earlier, so the first link's PhyAdded with id 1 may well be in it;
    // only one with id 3 would belong to the dropped link.
    if (const auto* added = std::get_if<PhyAdded>(&e)) {
      EXPECT_NE(added->handle.id, PhyId{3});
    }
  }
}

}  // namespace
}  // namespace zelto::multiplexer::physical
