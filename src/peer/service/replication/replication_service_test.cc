#include "peer/service/replication/replication_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/repo.h"
#include "channels/virt_protocol.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "multiplexer/test_support.h"
#include "multiplexer/virt/events.h"
#include "multiplexer/virt/repo.h"
#include "peer/service/message/encoder.h"
#include "peer/service/replication/replication_test_support.h"
#include "peer/service/session/session_test_support.h"
#include "shutdown/coordinated_shutdown.h"
#include "transports/mesh_event/mesh_state.h"
#include "utils/task_executor.h"

namespace zelto::peer::service::replication {
namespace {

using namespace std::chrono_literals;
namespace mt = sync_docs::machine::testing;
using base::PeerPubkey;
using testing::AppControl;
using testing::FarEnd;
using testing::identity_of;
using transports::MeshEvent;

using Pair = mt::SessionPair<session::testing::UnifiedStack>;
const std::vector<std::string> kColls{"cars"};
constexpr std::string_view kCompleted = "zelto.replication.sessions_completed";

std::string completed(std::string_view reason) {
  return std::string(kCompleted) + "{reason=\"" + std::string(reason) + "\"}";
}

// One peer of the pair as the service sees it: the fixture peer's store and engine behind the
// applications, and a registry of its own with the executor, the parameter store, the mesh-state
// tracker and the local identity; its channel repository and the instance's keep-alive.
struct Node {
  Node(mt::VirtualPump& pump, mt::Peer& peer)
      : peer(peer), identity(std::make_shared<testing::TestIdentity>(peer.side.id.key)) {
    (void)registry.register_service(utils::TaskExecutor(pump.handle()));
    (void)registry.register_service(*peer.side.registry.get<configuration::ParameterStore>());
    (void)registry.register_service(transports::MeshStateTracker());
    (void)registry.register_service(auth::identity_source::IdentitySource(identity));
    repo = channels::ChannelRepo::create(utils::TaskExecutor(pump.handle()));
    apps = std::make_shared<testing::FixtureApps>(peer, control);
    service = std::make_shared<ReplicationService>(apps, registry, completion->new_weak_keepalive(), repo);
    repo->register_service(channels::kReplicationServiceId, service);
  }

  const PeerPubkey& key() const { return peer.side.id.key; }
  const transports::MeshStateTracker& tracker() const { return *registry.get<transports::MeshStateTracker>(); }

  mt::Peer& peer;
  std::shared_ptr<testing::TestIdentity> identity;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<AppControl> control = std::make_shared<AppControl>();
  std::shared_ptr<testing::FixtureApps> apps;
  std::optional<shutdown::ShutdownCompletionHandle> completion{std::in_place};
  std::shared_ptr<channels::ChannelRepo> repo;
  std::shared_ptr<ReplicationService> service;
};

// The virtual connection of one side, running the channel protocol as the repository would run
// it, with the links a test attaches.
struct VirtEnd {
  std::shared_ptr<multiplexer::VirtualConn> conn;
  std::unique_ptr<multiplexer::VirtProtocol> protocol;
  std::optional<runtime::oneshot::Sender<multiplexer::Unit>> repo_trigger;
  runtime::JoinHandle<channels::VirtEnd> task;
};

class ReplicationServiceTest : public ::testing::Test {
 protected:
  ReplicationServiceTest() : pair_(pump_), a_(pump_, pair_.a), b_(pump_, pair_.b) {}

  ~ReplicationServiceTest() override {
    for (auto& e : ends_) e.conn->local_shutdown();
    (void)pump_.until([&] { return all_ended(); }, 10min);
    for (auto& p : pumps_) p.abort();
    // The services go first; the instance's close then waits for every channel task.
    for (Node* n : {&a_, &b_}) {
      (void)pump_.run(n->repo->shutdown());
      n->service.reset();
      auto done = pump_.handle().spawn(
          "close", shutdown::ShutdownCompletionHandle::wait_for_shutdown_completion(std::move(*n->completion)));
      n->completion.reset();
      if (!pump_.until([&] { return done.is_finished(); }, 10min)) ADD_FAILURE() << "a channel task did not end";
    }
  }

  bool all_ended() const {
    for (const auto& e : ends_) {
      if (!e.task.is_finished()) return false;
    }
    return true;
  }

  // A virtual connection of `self` to `remote` at protocol `version`, its link to the other side
  // attached; its first link tells `self`'s mesh of the connection, as the mesh would.
  VirtEnd& start(Node& self, const Node& remote, std::uint32_t version) {
    VirtEnd& e = ends_.emplace_back();
    const transports::MeshStateTracker* tracker = &self.tracker();
    channels::VirtMeshEvents mesh{[tracker](const channels::VirtualConnUp& up) {
                                    tracker->send(MeshEvent::legacy_up(up.peer.key, up.prefer_ovl));
                                    return true;
                                  },
                                  {}};
    channels::ChannelVirtAcceptor acceptor(self.repo, 100s, mesh);
    e.protocol = pump_.run(acceptor.accept("app", version, {}));
    auto [cmd_tx, cmd_rx] = runtime::mpsc::unbounded_channel<multiplexer::VirtEvent>();
    auto [local_tx, local_rx] = runtime::oneshot::channel<multiplexer::Unit>();
    auto [repo_tx, repo_rx] = runtime::oneshot::channel<multiplexer::Unit>();
    e.conn = std::make_shared<multiplexer::VirtualConn>(next_gen_, next_gen_, version, std::vector<std::uint8_t>{},
                                                        std::move(cmd_tx), std::move(local_tx));
    ++next_gen_;
    e.repo_trigger.emplace(std::move(repo_tx));
    multiplexer::VirtTaskParts parts{e.conn, std::move(cmd_rx), std::move(local_rx), std::move(repo_rx), nullptr,
                                     "app",  multiplexer::PeerId{remote.key()}, identity_of(remote.key())};
    auto* proto = static_cast<channels::ChannelVirtProtocol*>(e.protocol.get());
    e.task = pump_.handle().spawn("virtual_connection", proto->run(std::move(parts)));
    return e;
  }

  // Both sides' virtual connections with a link each way; the mesh of each side hears of it.
  std::pair<VirtEnd*, VirtEnd*> connect(std::uint32_t version = 27) {
    VirtEnd& ea = start(a_, b_, version);
    VirtEnd& eb = start(b_, a_, version);
    const std::uint64_t id = ++next_link_;
    auto la = attach(ea, id);
    auto lb = attach(eb, id);
    link(ea, std::move(la), eb, multiplexer::PhyId{id});
    link(eb, std::move(lb), ea, multiplexer::PhyId{id});
    return {&ea, &eb};
  }

  // Ends both sides' connections as a peer going away would; each side's mesh hears of it.
  void disconnect(std::pair<VirtEnd*, VirtEnd*> c) {
    c.first->conn->local_shutdown();
    c.second->conn->local_shutdown();
    ASSERT_TRUE(pump_.until([&] { return c.first->task.is_finished() && c.second->task.is_finished(); }, 10min));
    a_.tracker().send(MeshEvent::legacy_down(b_.key()));
    b_.tracker().send(MeshEvent::legacy_down(a_.key()));
  }

  struct Phy {
    runtime::mpsc::Receiver<multiplexer::PhyAction> actions;
    multiplexer::PhyId id;
  };
  Phy attach(VirtEnd& e, std::uint64_t id) {
    auto [tx, rx] = runtime::mpsc::channel<multiplexer::PhyAction>(8);
    (void)e.conn->commands.try_send(multiplexer::PhyAdded{
        multiplexer::ActivePhyHandle{std::move(tx), multiplexer::PhyId{id}, multiplexer::LegacyTransport::Tcp, {}, false,
                                     false}});
    (void)e.conn->commands.try_send(multiplexer::Flushed{multiplexer::PhyId{id}});
    return Phy{std::move(rx), multiplexer::PhyId{id}};
  }
  // Carries what `from` writes on its link to `to`, each chunk or status holding one of `to`'s
  // ingress permits, and reports every write flushed.
  void link(VirtEnd& from, Phy phy, VirtEnd& to, multiplexer::PhyId to_id) {
    auto carry = [](runtime::mpsc::Receiver<multiplexer::PhyAction> rx, multiplexer::PhyId from_id,
                    std::shared_ptr<multiplexer::VirtualConn> src, std::shared_ptr<multiplexer::VirtualConn> dst,
                    multiplexer::PhyId dst_id) -> runtime::Task<void> {
      for (;;) {
        auto a = co_await rx.recv();
        if (!a) co_return;
        auto permit = co_await dst->ingress_limiter->acquire();
        if (!permit) co_return;
        multiplexer::VirtEvent ev =
            std::holds_alternative<multiplexer::Chunk>(a->message)
                ? multiplexer::VirtEvent{multiplexer::ChunkReceived{
                      dst_id, multiplexer::testing::as_read(std::get<multiplexer::Chunk>(a->message)), std::move(*permit)}}
                : multiplexer::VirtEvent{multiplexer::StatusReceived{dst_id, std::get<multiplexer::Status>(a->message),
                                                                     std::move(*permit)}};
        (void)dst->commands.try_send(std::move(ev));
        (void)src->commands.try_send(multiplexer::VirtEvent{multiplexer::Flushed{from_id}});
      }
    };
    pumps_.push_back(pump_.handle().spawn("link", carry(std::move(phy.actions), phy.id, from.conn, to.conn, to_id)));
  }

  // Both sides subscribe to "cars".
  void subscribe() {
    pair_.a.subscribe("cars");
    pair_.b.subscribe("cars");
  }
  bool converge(time::Duration limit = 30min) {
    return pump_.until([&] { return pair_.converged(kColls); }, limit);
  }

  mt::VirtualPump pump_;
  Pair pair_;
  Node a_;
  Node b_;
  std::deque<VirtEnd> ends_;
  std::vector<runtime::JoinHandle<void>> pumps_;
  std::uint64_t next_gen_ = 1;
  std::uint64_t next_link_ = 0;
};

// The samples of every histogram while it lives, by full key ("name{label=value}").
class Recorded {
 public:
  Recorded() : rec_(std::make_shared<Exporter>()) {
    auto r = zelto::metrics::global_metrics_recorder().register_exporter(rec_);
    if (!r) zelto::panic("replication tests: the metrics recorder could not be registered");
    reg_ = *r;
  }
  ~Recorded() { zelto::metrics::global_metrics_recorder().unregister_exporter(reg_); }
  std::size_t samples(const std::string& key) const {
    std::lock_guard lock(rec_->mutex);
    auto it = rec_->samples.find(key);
    return it == rec_->samples.end() ? 0 : it->second;
  }
  // Samples of every key of the histogram `name`.
  std::size_t samples_of(std::string_view name) const {
    std::lock_guard lock(rec_->mutex);
    std::size_t n = 0;
    for (const auto& [k, v] : rec_->samples) {
      if (k.starts_with(name) && (k.size() == name.size() || k[name.size()] == '{')) n += v;
    }
    return n;
  }

 private:
  struct Exporter final : zelto::metrics::MetricsExporter {
    void counter_increment(const zelto::metrics::MetricsCounter&, std::uint64_t) override {}
    void counter_absolute(const zelto::metrics::MetricsCounter&, std::uint64_t) override {}
    void gauge_increment(const zelto::metrics::MetricsGauge&, double) override {}
    void gauge_decrement(const zelto::metrics::MetricsGauge&, double) override {}
    void gauge_set(const zelto::metrics::MetricsGauge&, double) override {}
    void histogram_record(const zelto::metrics::MetricsHistogram& h, double) override {
      std::lock_guard lock(mutex);
      ++samples[h.info().key.to_string()];
    }
    std::mutex mutex;
    std::map<std::string, std::size_t> samples;
  };
  std::shared_ptr<Exporter> rec_;
  zelto::metrics::ExporterRegistration reg_{};
};

constexpr std::string_view kBytesSent = "zelto.peer.bytes_sent";
constexpr std::string_view kBytesReceived = "zelto.peer.bytes_received";

TEST_F(ReplicationServiceTest, TwoServicesReplicateBothWaysOverTheirChannel) {
  mt::ScopedCounters counters;
  Recorded recorded;
  subscribe();
  pair_.a.side.put("cars", "a1", R"({"make":"volvo"})");
  pair_.b.side.put("cars", "b1", R"({"make":"fiat"})");
  // Each opener asks for the channel when its mesh hears of the connection; the channel opens on
  // both sides and each side's service runs one session on it.
  connect();
  ASSERT_TRUE(converge()) << pair_.describe_sessions();
  pair_.a.side.put("cars", "a2", R"({"make":"saab"})");
  pair_.b.side.remove("cars", "a1");
  ASSERT_TRUE(converge());
  EXPECT_EQ(pair_.a.side.dump(kColls)["cars"].size(), 2u);
  EXPECT_EQ(a_.control->activations.load(), 1);
  EXPECT_EQ(b_.control->activations.load(), 1);
  EXPECT_EQ(a_.control->asked, std::vector<std::string>{"app"});
  // Running sessions have not completed; the frames of both ways were counted as document sync.
  EXPECT_EQ(counters->total(kCompleted), 0u);
  EXPECT_GT(recorded.samples("zelto.peer.bytes_sent{sync=\"doc\"}"), 0u);
  EXPECT_GT(recorded.samples("zelto.peer.bytes_received{sync=\"doc\"}"), 0u);
  EXPECT_EQ(recorded.samples_of(kBytesSent), recorded.samples("zelto.peer.bytes_sent{sync=\"doc\"}"));
}

TEST_F(ReplicationServiceTest, APeerGoingAwayMidSessionEndsBothTasksAndAReconnectionCatchesUp) {
  mt::ScopedCounters counters;
  Recorded recorded;
  subscribe();
  auto first = connect(23);
  pair_.a.side.put("cars", "warmup", R"({"v":0})");
  ASSERT_TRUE(converge());
  const std::size_t before = recorded.samples_of(kBytesSent);
  pair_.a.side.put_many("cars", "bulk", 0, 1000);
  // Some of the transfer is on its way when the connection goes.
  ASSERT_TRUE(pump_.until([&] { return recorded.samples_of(kBytesSent) > before + 2; }));
  disconnect(first);
  ASSERT_TRUE(pump_.until([&] { return counters->total(kCompleted) == 2; }, 10min));
  // Each task saw its channel's end, in receiving or in sending, whichever came first.
  EXPECT_EQ(counters->keyed(completed(kStreamFailed)) + counters->keyed(completed(kSinkFailed)), 2u)
      << ::testing::PrintToString(counters->keys_of(kCompleted));
  EXPECT_FALSE(pair_.converged(kColls));

  connect(23);
  ASSERT_TRUE(converge()) << pair_.describe_sessions();
  EXPECT_EQ(pair_.b.side.dump(kColls)["cars"].size(), 1001u);
  EXPECT_EQ(a_.control->activations.load(), 2);
  EXPECT_EQ(counters->total(kCompleted), 2u);
}

// ---------------------------------------------------------------- one service, its far ends held

class ReplicationChannelTest : public ReplicationServiceTest {
 protected:
  // A channel from B to A's service, whose connection side the test holds.
  FarEnd hand_to_a(std::uint32_t version = 27, std::optional<testing::IdentityData> remote = std::nullopt) {
    auto [channel, far] = testing::channel_with_far_end(remote ? *remote : identity_of(b_.key()), version);
    a_.service->channel_opened(std::move(channel));
    return std::move(far);
  }
  // The close notice of the channel, once the service let it go.
  std::optional<channels::CloseNotice> released(FarEnd& far, time::Duration within = 10min) {
    std::optional<channels::CloseNotice> notice;
    (void)pump_.until(
        [&] {
          auto n = far.close_notices.try_recv();
          if (n) notice = *n;
          return notice.has_value();
        },
        within);
    return notice;
  }
  // Hands out everything the service sent until `done` holds; the payloads.
  std::vector<channels::SharedBytes> drain(FarEnd& far, const std::function<bool(std::size_t)>& done,
                                           time::Duration within = 10min) {
    std::vector<channels::SharedBytes> out;
    (void)pump_.until(
        [&] {
          while (auto p = far.take()) out.push_back(std::move(*p));
          return done(out.size());
        },
        within);
    return out;
  }
};

TEST_F(ReplicationChannelTest, EveryReleaseOfAReplicationChannelAsksToStopItsConnection) {
  mt::ScopedCounters counters;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks capture(logging::SinkList{sink});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<testing::IdentityData> remote;
    std::string warning;
    int activations;
  };
  const std::vector<Case> cases{
      {"no local identity data", [&] { a_.identity->set_default_identity_data(std::nullopt); }, std::nullopt,
       "Could not obtain local identity to create Session", 0},
      {"no common app", [] {}, identity_of(b_.key(), "another.app"), "Unable to agree on app name: AppNameMismatch", 0},
      {"no application", [&] { a_.control->refuse = "the store did not open"; }, std::nullopt,
       "failed to acquire Application", 0},
      {"activation too slow", [&] { a_.control->hang = true; }, std::nullopt,
       "timed out while acquiring DocSessionContext", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_.identity->set_default_identity_data(identity_of(a_.key()));
    a_.control->refuse.reset();
    a_.control->hang = false;
    a_.control->activations = 0;
    c.arrange();
    const std::size_t seen = sink->events().size();
    const time::Instant opened = pump_.now();
    FarEnd far = hand_to_a(27, c.remote);
    auto notice = released(far);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->stop_virtual_conn_on_drop);
    if (c.activations > 0) {
      EXPECT_FALSE(pump_.now() < opened + 120s);  // the default time limit
    }
    std::vector<std::string> warnings;
    auto events = sink->events();
    for (std::size_t i = seen; i < events.size(); ++i) {
      if (events[i].target != kServiceTarget) continue;
      warnings.push_back(events[i].message);
      // The task's span is declared at error level: it is there whatever the filter lets through.
      EXPECT_EQ(events[i].spans, std::vector<std::string>{"channel"});
    }
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    EXPECT_EQ(a_.control->activations.load(), c.activations);
  }
  // None of them had a session to complete.
  EXPECT_EQ(counters->total(kCompleted), 0u);

  // After the instance began to close, a channel is refused at once.
  a_.control->hang = false;
  auto weak = a_.completion->new_weak_keepalive();
  a_.completion.reset();
  ASSERT_TRUE(weak.expired());
  const std::size_t seen = sink->events().size();
  FarEnd far = hand_to_a();
  auto notice = far.close_notices.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->stop_virtual_conn_on_drop);
  auto events = sink->events();
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(events.back().message, "Can't handle a channel opening after shutdown");
  a_.completion.emplace();  // for the fixture's close
}

// The envelope key of a frame's first message: the byte after the map head of its CBOR.
char version_key(const channels::SharedBytes& frame) {
  auto s = frame.span();
  // 0x25: the CBOR type tag alone; then the BEV64 length (one or two bytes), the one-entry map
  // (0xA1) and a one-character text (0x61).
  std::size_t at = 1 + ((s[1] & 1) ? 1 : 2);
  if (s.size() < at + 3 || s[at] != 0xA1 || s[at + 1] != 0x61) return '?';
  return static_cast<char>(s[at + 2]);
}

TEST_F(ReplicationChannelTest, TheProtocolVersionChoosesTheMessageVersion) {
  struct Case {
    std::uint32_t version;
    char key;
  };
  for (const auto& c : {Case{13, '4'}, Case{17, '4'}, Case{18, '5'}, Case{19, '5'}, Case{27, '5'}}) {
    SCOPED_TRACE(c.version);
    FarEnd far = hand_to_a(c.version);
    auto frames = drain(far, [](std::size_t n) { return n >= 1; });
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(version_key(frames.front()), c.key);
    far.inbound.reset();  // the task ends; the next case's session may claim the pair's storage
    ASSERT_TRUE(released(far));
  }
}

TEST_F(ReplicationChannelTest, FramesThatCannotBeReadAreDroppedAndTheSessionGoesOn) {
  mt::ScopedCounters counters;
  Recorded recorded;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks capture(logging::SinkList{sink});
  FarEnd far = hand_to_a();
  (void)drain(far, [](std::size_t n) { return n >= 1; });

  struct Case {
    std::vector<std::uint8_t> frame;
    std::string warning;
  };
  const std::vector<Case> cases{
      {{}, "session message not a valid TLV"},
      {{0xFF, 0xFF, 0x00, 0x13}, "session message not a valid TLV"},
      // A CBOR TLV whose value is no CBOR item at all, and one of a version this build does not know.
      {{0x25, 0x03, 0xFF}, "undeserializable session message"},
      {{0x25, 0x11, 0xA1, 0x61, 0x36, 0xA1, 0x61, 0x6D, 0x61, 0x72}, "undeserializable session message"},
      // Envelopes of the versions 3 and 2 are refused.
      {{0x25, 0x09, 0xA1, 0x61, 0x33, 0xF6}, "could not convert message to latest"},
      {{0x25, 0x09, 0xA1, 0x61, 0x32, 0x00}, "could not convert message to latest"},
  };
  auto ours = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (e.target == kServiceTarget) out.push_back(e.message);
    }
    return out;
  };
  for (const auto& c : cases) {
    const std::size_t seen = ours().size();
    ASSERT_TRUE(far.give(channels::copy_of(std::span<const std::uint8_t>(c.frame))));
    ASSERT_TRUE(pump_.until([&] { return ours().size() > seen; }, 1min));
    EXPECT_EQ(ours().back(), c.warning);
  }
  // A message of no known kind reaches the session, which drops it; no byte metric counts it.
  ASSERT_TRUE(far.give(channels::copy_of(std::span<const std::uint8_t>(std::vector<std::uint8_t>{0x25, 0x05, 0x61, 0x6E}))));
  pump_.pass(1s);
  EXPECT_EQ(recorded.samples_of(kBytesReceived), 0u);
  EXPECT_EQ(counters->total(kCompleted), 0u);

  // The channel still carries the session: its end is the receiving half's end.
  far.inbound.reset();
  auto notice = released(far);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->stop_virtual_conn_on_drop);
  EXPECT_EQ(counters->keyed(completed(kStreamFailed)), 1u);
}

TEST_F(ReplicationChannelTest, ChannelsOfProtocols13To18CarryAttachmentsToo) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks capture(logging::SinkList{sink});
  auto id = *types::AttachmentId::from_bytes(std::vector<std::uint8_t>{0x45, 0x03, 0x09});
  const message::BlobMessage busy(message::AttachmentErrPayload{id, message::AttachmentErrKind::Busy});
  for (std::uint32_t v : {13u, 17u, 18u, 19u}) {
    SCOPED_TRACE(v);
    const bool carries = v <= 18;
    session::testing::ReplicationFrames codec(*sync_docs::protocol::protocol_version_from_number(v));
    const std::size_t before = a_.control->blob_sessions.size();
    FarEnd far = hand_to_a(v);
    (void)drain(far, [](std::size_t n) { return n >= 1; });
    ASSERT_EQ(a_.control->blob_sessions.size(), before + (carries ? 1 : 0));
    const std::size_t seen = sink->events().size();
    auto frame = codec.encode(message::UnifiedMessage(busy));
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(pump_.until([&] { return far.give(channels::copy_of(std::span<const std::uint8_t>(*frame))); }));
    if (carries) {
      auto atts = a_.control->blob_sessions.back();
      ASSERT_TRUE(pump_.until([&] { return atts->with([&] { return atts->received.size() == 1; }); }));
      EXPECT_EQ(atts->with([&] { return atts->received.front(); }), busy);
      // What the attachment half has to send goes out on the same channel.
      atts->push(transfer::testing::NextBlob{busy});
      std::optional<message::UnifiedMessage> sent;
      (void)pump_.until([&] {
        while (auto p = far.take()) {
          auto m = codec.decode(channels::to_vector(*p));
          if (m && m->blob()) sent = std::move(*m);
        }
        return sent.has_value();
      });
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(*sent->blob(), busy);
    } else {
      ASSERT_TRUE(pump_.until([&] { return sink->events().size() > seen; }));
      EXPECT_EQ(sink->events().back().message, "Received attachments message on the wrong service: " + busy.debug());
    }
    far.inbound.reset();
    ASSERT_TRUE(released(far));
  }

  // An attachment session refused ends the channel before it starts.
  a_.control->refuse_blob_session = attachments::AttachmentPeerError::peer_already_exists(types::PeerId{b_.key()});
  const std::size_t seen = sink->events().size();
  FarEnd far = hand_to_a(17);
  ASSERT_TRUE(released(far));
  ASSERT_GT(sink->events().size(), seen);
  EXPECT_EQ(sink->events().back().message, "failed to acquire AttachmentsPeer");
}

TEST_F(ReplicationChannelTest, AFailedSinkAndAGoneSendSizeEndTheSession) {
  mt::ScopedCounters counters;
  {
    // The session's first message cannot be handed over.
    FarEnd far = hand_to_a();
    far.outbound.reset();
    ASSERT_TRUE(released(far));
  }
  {
    FarEnd far = hand_to_a();
    (void)drain(far, [](std::size_t n) { return n >= 1; });
    far.send_size.reset();
    ASSERT_TRUE(released(far));
  }
  EXPECT_EQ(counters->keyed(completed(kSinkFailed)), 2u);
  EXPECT_EQ(counters->total(kCompleted), 2u);
}

// ---------------------------------------------------------------- the opener

// What the opener asks of one peer's channel layer, read from the peer's request queue.
class OpenerTest : public ReplicationChannelTest {
 protected:
  OpenerTest() {
    auto [tx, rx] = runtime::mpsc::channel<channels::RepoRequest>(8);
    requests_.emplace(std::move(rx));
    pump_.run(a_.repo->add_peer(b_.key(), std::move(tx), identity_of(b_.key())));
  }
  // The concurrent opens of the replication service that reached B's queue, answered.
  int opens() {
    pump_.pass(1s);
    int n = 0;
    while (auto r = requests_->try_recv()) {
      auto* open = std::get_if<channels::RepoRequest::OpenConcurrent>(&r->request);
      if (!open) continue;
      EXPECT_EQ(open->service, channels::kReplicationServiceId);
      (void)std::move(open->completion).send(std::monostate{});
      ++n;
    }
    pump_.pass(1s);
    return n;
  }
  std::optional<runtime::mpsc::Receiver<channels::RepoRequest>> requests_;
};

TEST_F(OpenerTest, OnlyNewConnectionsThatDoNotPreferTheOverlayAskForAChannel) {
  const auto& t = a_.tracker();
  t.send(MeshEvent::overlay_up(b_.key(), 0));
  t.send(MeshEvent::legacy_up(b_.key(), /*prefer_ovl=*/true));
  EXPECT_EQ(opens(), 0);
  t.send(MeshEvent::legacy_down(b_.key()));
  EXPECT_EQ(opens(), 0);
  t.send(MeshEvent::legacy_up(b_.key(), false));
  EXPECT_EQ(opens(), 1);
}

TEST_F(OpenerTest, AtMostOneChannelPerPeerAndTheRequestMadeMeanwhileFollowsItsEnd) {
  mt::ScopedCounters counters;
  const auto& t = a_.tracker();
  // The second connection comes while the first request waits for its answer: its request
  // follows once the first is answered (it may be the one the newer connection needs).
  t.send(MeshEvent::legacy_up(b_.key(), false));
  pump_.pass(1s);
  t.send(MeshEvent::legacy_up(b_.key(), false));
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(opens(), 0);
  FarEnd far = hand_to_a();
  (void)drain(far, [](std::size_t n) { return n >= 1; });

  // A newer connection to the same peer while the channel runs: no second channel is asked for.
  t.send(MeshEvent::legacy_up(b_.key(), false));
  t.send(MeshEvent::legacy_up(b_.key(), false));
  EXPECT_EQ(opens(), 0);
  EXPECT_EQ(a_.control->activations.load(), 1);

  // Once the running channel has ended, the request made meanwhile goes out, once.
  far.inbound.reset();
  ASSERT_TRUE(released(far));
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(counters->keyed(completed(kStreamFailed)), 1u);

  // A channel that ends with no request made meanwhile asks for nothing.
  FarEnd second = hand_to_a();
  (void)drain(second, [](std::size_t n) { return n >= 1; });
  second.inbound.reset();
  ASSERT_TRUE(released(second));
  EXPECT_EQ(opens(), 0);
}

}  // namespace
}  // namespace zelto::peer::service::replication
