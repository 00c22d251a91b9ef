/*
 * Drives the blob service through channels whose connection side the test holds, and checks what
 * it sends, logs, asks for and releases. A channel goes through offer to channel_opened; the
 * worker it starts asks the scripted application for a session, which the test then steers through
 * a state object shared with that session. Tasks advance on a virtual pump, so tests pump until a
 * condition holds before they look at a result. The closing test swaps the scripted sessions for
 * real transfer machines and joins two services with a pair of relay tasks. Teardown has a fixed
 * order: the keep-alive can be waited for once the channels that hold workers open are gone.
 */
#include "peer/transfer/service/blob_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "configuration/host_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/service/replication/replication_test_support.h"
#include "peer/transfer/message/codec.h"
#include "peer/transfer/peer/attachments_peer_test_support.h"
#include "peer/transfer/session/blob_session_test_support.h"
#include "shutdown/coordinated_shutdown.h"
#include "time/generic.h"
#include "sync_docs/session/session_test_support.h"
#include "sync_docs/update/update_test_support.h"
#include "transports/mesh_event/mesh_state.h"
#include "utils/task_executor.h"

namespace zelto::peer::transfer {
namespace blob_service_test {

using namespace std::chrono_literals;
namespace mt = sync_docs::machine::testing;
using service::replication::testing::FarEnd;
using service::replication::testing::identity_of;
using service::replication::testing::IdentityData;
using testing::NextBlob;
using testing::ScriptedBlobSession;

// Applications whose sessions are scripted, one per remote peer at a time as the component admits
// them, and what the service asked for.
class ScriptedApps final : public BlobApps, public BlobApp, public std::enable_shared_from_this<ScriptedApps> {
 public:
  // One admitted session. The state is shared with the session object that the service owns, so a
  // test can still script it, and see that it was dropped, after the session itself is destroyed.
  struct Made {
    std::string remote;
    SessionPeers peers;
    std::shared_ptr<ScriptedBlobSession::State> state;
  };

  // The id is recorded before the refusal is considered, so a refused request still counts as
  // asked.
  runtime::Task<std::expected<std::shared_ptr<BlobApp>, std::string>> get_or_create(std::string app_id) override {
    std::lock_guard lock(mutex);
    asked.push_back(app_id);
    if (refuse) co_return std::unexpected(*refuse);
    co_return std::shared_ptr<BlobApp>(shared_from_this());
  }

  runtime::Task<std::expected<std::unique_ptr<BlobSession>, AttachmentPeerError>> create_session(
      types::PeerId remote, std::shared_ptr<const auth::CompiledPermission> permission, SessionPeers peers) override {
    // The body has no co_await, so the lock is not held across a suspension.
    std::lock_guard lock(mutex);
    if (!permission) zelto::panic("a blob session was asked for without the remote's permission");
    // Entries stay in the list after their session ends. An earlier entry for the same remote
    // blocks a new session just until its state says dropped, which lets a peer reconnect.
    for (const Made& m : made) {
      if (m.remote == remote.key.to_string() && !m.state->with([&] { return m.state->dropped; })) {
        co_return std::unexpected(AttachmentPeerError::peer_already_exists(remote));
      }
    }
    auto state = std::make_shared<ScriptedBlobSession::State>();
    // The entry takes its copy of the state pointer before the next statement moves the pointer
    // into the session; the other order would record null.
    made.push_back(Made{remote.key.to_string(), std::move(peers), state});
    co_return testing::scripted(std::move(state));
  }

  // Counts the sessions created so far, ended ones included: it goes from 1 to 2 when a peer comes
  // back after its first session was dropped.
  std::size_t sessions() const {
    std::lock_guard lock(mutex);
    return made.size();
  }
  // Null before the first session, so tests wait for the session count before they use it.
  std::shared_ptr<ScriptedBlobSession::State> last() const {
    std::lock_guard lock(mutex);
    return made.empty() ? nullptr : made.back().state;
  }

  mutable std::mutex mutex;
  // When set, get_or_create fails with this text; a test must reset it to admit applications
  // again.
  std::optional<std::string> refuse;
  std::vector<std::string> asked;
  std::vector<Made> made;
};

// The number becomes the last byte of the attachment id, so busy(1) and busy(2) compare unequal
// and a test can tell which message arrived.
BlobMessage busy(std::uint8_t n) {
  auto id = *types::AttachmentId::from_bytes(std::vector<std::uint8_t>{0x45, 0x03, n});
  return BlobMessage(message::AttachmentErrPayload{id, message::AttachmentErrorKind::Busy});
}

channels::SharedBytes frame_of(const BlobMessage& m) { return channels::SharedBytes(message::Encoder::encode(m)); }

// The decoder's result has two layers, and both are checked before the message is reached; either
// one being empty gives nullopt.
std::optional<BlobMessage> message_of(const channels::SharedBytes& frame) {
  auto m = message::Decoder::decode_bytes(frame.span());
  if (!m || !*m) return std::nullopt;
  // Owned, so that it outlives the frame.
  return (**m).to_owned();
}

// The Notify is local to the coroutine, so nothing else can signal it. The task ends just by being
// dropped or aborted.
runtime::Task<void> forever() {
  runtime::Notify never;
  co_await never.wait();
}

// Lets `d` of virtual time pass, with a timer of its own so that the clock has somewhere to go.
runtime::Task<void> virtual_wait(time::Duration d) {
  // Running into the timeout is the expected outcome, hence the ignored result.
  auto waiting = forever();
  (void)co_await time::timeout(d, std::move(waiting));
}

// Holds one service with its surroundings: the registry, repository, scripted applications and far
// ends. The local peer is built from seed 1 and the default remote from seed 2.
class BlobServiceTest : public ::testing::Test {
 protected:
  BlobServiceTest() {
    (void)registry_.register_service(utils::TaskExecutor(pump_.handle()));
    (void)registry_.register_service(host_.params());
    (void)registry_.register_service(transports::MeshStateTracker());
    (void)registry_.register_service(auth::identity_source::IdentitySource(identity_));
    repo_ = channels::ChannelRepo::create(utils::TaskExecutor(pump_.handle()));
    // Built after the registrations above, because the service's constructor looks its
    // dependencies up in the registry. It receives a weak keep-alive; the strong side stays in
    // completion_.
    service_ = std::make_shared<BlobService>(apps_, registry_, completion_->new_weak_keepalive(), repo_);
  }
  ~BlobServiceTest() override {
    (void)pump_.run(repo_->shutdown());
    // Stops the opener but not the workers, which go on until their channels end.
    service_.reset();
    // Every far end goes: the workers see their channels end and let the keep-alive go.
    fars_.clear();
    // The wait runs as a task of its own so that the pump can drive it together with the workers
    // it waits for.
    auto done = pump_.handle().spawn(
        "close", shutdown::ShutdownCompletionHandle::wait_for_shutdown_completion(std::move(*completion_)));
    // Moving the handle out leaves the optional engaged, so it is emptied explicitly.
    completion_.reset();
    // A fatal assertion cannot be used in a destructor, so a worker that hangs is reported as a
    // non-fatal failure.
    if (!pump_.until([&] { return done.is_finished(); }, 10min)) ADD_FAILURE() << "a blob worker did not end";
  }

  // A channel from `remote` to the service, whose connection side the test holds.
  FarEnd& offer(std::uint32_t version = 27, std::optional<IdentityData> remote = std::nullopt) {
    auto [channel, far] =
        service::replication::testing::channel_with_far_end(remote ? *remote : identity_of(remote_key_), version);
    // Hands the channel straight to the service, without the repository, so these tests do not
    // depend on the opener.
    service_->channel_opened(std::move(channel));
    // Each far end has its own allocation, so the reference returned here stays valid when a later
    // offer makes the vector grow.
    fars_.push_back(std::make_unique<FarEnd>(std::move(far)));
    return *fars_.back();
  }
  // Pumps until the channel's close notice arrives or the time runs out. try_recv consumes the
  // notice, so the flag keeps the answer, and asking again for the same far end would need another
  // notice.
  bool released(FarEnd& far, time::Duration within = 10min) {
    bool gone = false;
    (void)pump_.until(
        [&] {
          if (far.close_notices.try_recv()) gone = true;
          return gone;
        },
        within);
    return gone;
  }
  // Taking the frame also frees the channel for the next message, so calling this changes what the
  // worker does next. Nullopt means either that nothing came in time or that the frame did not
  // decode.
  std::optional<BlobMessage> next_sent(FarEnd& far, time::Duration within = 10min) {
    std::optional<channels::SharedBytes> frame;
    (void)pump_.until(
        [&] {
          frame = far.take();
          return frame.has_value();
        },
        within);
    if (!frame) return std::nullopt;
    return message_of(*frame);
  }
  // `from` indexes the unfiltered event list. Callers take it from the sink's event count
  // beforehand, to see just what was logged since; events of other targets are skipped.
  std::vector<std::string> messages_of(const logging::CaptureSink& sink, std::size_t from = 0) const {
    std::vector<std::string> out;
    auto events = sink.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].target == kBlobServiceTarget) out.push_back(events[i].message);
    }
    return out;
  }

  // Declared first because the members below use its handle; being first, it is also destroyed
  // last.
  mt::VirtualPump pump_;
  configuration::test_host::Host host_{1, pump_.external()};
  base::PeerPubkey local_key_ = sync_docs::update::testing::peer_id(1).key;
  base::PeerPubkey remote_key_ = sync_docs::update::testing::peer_id(2).key;
  // Shared with the registered identity source, so a test can change the local identity after the
  // service was built.
  std::shared_ptr<service::replication::testing::TestIdentity> identity_ =
      std::make_shared<service::replication::testing::TestIdentity>(local_key_);
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<ScriptedApps> apps_ = std::make_shared<ScriptedApps>();
  // Optional so that the strong side can be given up, either by the destructor or by a test that
  // plays an instance already closing.
  std::optional<shutdown::ShutdownCompletionHandle> completion_{std::in_place};
  std::shared_ptr<channels::ChannelRepo> repo_;
  std::shared_ptr<BlobService> service_;
  std::vector<std::unique_ptr<FarEnd>> fars_;
};

TEST_F(BlobServiceTest, MovesMessagesBothWaysAndSurvivesAPayloadThatDoesNotDecode) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks capture(logging::SinkList{sink});
  FarEnd& far = offer();
  ASSERT_TRUE(pump_.until([&] { return apps_->sessions() == 1; }));
  auto state = apps_->last();
  EXPECT_EQ(apps_->asked, std::vector<std::string>{"app"});
  EXPECT_EQ(apps_->made.back().peers.remote, remote_key_.to_string());
  EXPECT_EQ(apps_->made.back().peers.local, local_key_.to_string());

  // First direction: what the session offers must come out at the far end as one encoded frame.
  state->push(NextBlob{busy(1)});
  EXPECT_EQ(next_sent(far), busy(1));
  // The session was asked with the channel's send size; the budget is the session's business.
  EXPECT_EQ(state->with([&] { return state->asked_sizes; }), std::vector<std::size_t>{16 * 1024});

  ASSERT_TRUE(far.give(channels::copy_of(std::string_view("not a frame"))));
  // Retries until the channel accepts the frame, encoding it anew for each attempt.
  ASSERT_TRUE(pump_.until([&] { return far.give(frame_of(busy(2))); }));
  ASSERT_TRUE(pump_.until([&] { return state->with([&] { return state->received.size() == 1; }); }));
  EXPECT_EQ(state->with([&] { return state->received; }), std::vector<BlobMessage>{busy(2)});
  // Exact equality shows that the bad payload caused one warning and nothing else at that level,
  // while the good one after it still reached the session.
  EXPECT_EQ(messages_of(*sink), std::vector<std::string>{"BlobService: failed to decode bytes as a blob message"});
}

TEST_F(BlobServiceTest, ASendInFlightHoldsTheNextMessageBackButNotTheTimers) {
  FarEnd& far = offer();
  ASSERT_TRUE(pump_.until([&] { return apps_->sessions() == 1; }));
  auto state = apps_->last();
  state->push(NextBlob{busy(1)});
  state->push(NextBlob{busy(2)});
  // The first message sits in the channel's slot, not handed out: the session is not asked again.
  ASSERT_TRUE(pump_.until([&] { return state->with([&] { return state->asked_sizes.size() == 1; }); }));
  // Gives the worker a second of virtual time in which a wrong extra request would show up.
  pump_.run(virtual_wait(1s));
  EXPECT_EQ(state->with([&] { return state->asked_sizes.size(); }), 1u);
  state->set_timer_due();
  // The timer is polled while busy(1) is still waiting, and the request count checked next stays
  // at 1: a blocked send must not stall the session's timers.
  ASSERT_TRUE(pump_.until([&] { return state->with([&] { return state->timer_polls == 1; }); }));
  EXPECT_EQ(state->with([&] { return state->asked_sizes.size(); }), 1u);

  // A new send size reaches the next request; a fast link's sizes ask for messages of 1 MiB.
  far.send_size->send_replace(4000);
  pump_.run(virtual_wait(1s));
  EXPECT_EQ(next_sent(far), busy(1));
  state->push(NextBlob{busy(3)});
  state->push(NextBlob{busy(4)});
  EXPECT_EQ(next_sent(far), busy(2));
  // Set right after busy(2) was taken and before the pump runs, so the request for busy(3) sees
  // it. The 32 KiB size turns into a request for 1 MiB, whereas the later 2 MiB size is passed on
  // unchanged.
  far.send_size->send_replace(32 * 1024);
  pump_.run(virtual_wait(1s));
  EXPECT_EQ(next_sent(far), busy(3));
  far.send_size->send_replace(2 * 1024 * 1024);
  pump_.run(virtual_wait(1s));
  EXPECT_EQ(next_sent(far), busy(4));
  // One entry per message, in order: the initial 16 KiB for busy(1), 4000 for busy(2), then 1 MiB
  // and 2 MiB for busy(3) and busy(4).
  EXPECT_EQ(state->with([&] { return state->asked_sizes; }),
            (std::vector<std::size_t>{16 * 1024, 4000, 1024 * 1024, 2 * 1024 * 1024}));
}

TEST_F(BlobServiceTest, TheRemoteClosingEndsTheWorkerAndDropsTheSession) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks capture(logging::SinkList{sink});
  FarEnd& far = offer();
  ASSERT_TRUE(pump_.until([&] { return apps_->sessions() == 1; }));
  auto state = apps_->last();
  // Dropping the sending half is how the test plays a remote that closes the channel.
  far.inbound.reset();
  ASSERT_TRUE(released(far));
  EXPECT_TRUE(state->with([&] { return state->dropped; }));
  auto lines = messages_of(*sink);
  // Guards the index arithmetic below, which would wrap around with fewer than two lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Ending session: ReceiveStopped");
  EXPECT_EQ(lines.back(), "Notifying shutdown over to the zelto core");

  // A session failing ends its worker too, and a new channel to the peer gets a new session.
  FarEnd& again = offer();
  // The scripted application admits this second session because the first one's state is already
  // marked dropped.
  ASSERT_TRUE(pump_.until([&] { return apps_->sessions() == 2; }));
  auto second = apps_->last();
  second->with([&] {
    // Planted before the frame is given, so that receiving busy(3) is what fails and ends the
    // worker.
    second->receive_error = AttachmentPeerError::token_never_issued(1);
    return 0;
  });
  ASSERT_TRUE(pump_.until([&] { return again.give(frame_of(busy(3))); }));
  ASSERT_TRUE(released(again));
  EXPECT_TRUE(second->with([&] { return second->dropped; }));
}

TEST_F(BlobServiceTest, AChannelThatMayNotHaveASessionIsReleasedWithItsReason) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks capture(logging::SinkList{sink});
  // One reason for refusal: how to bring it about, who connects with which protocol version, and
  // the one log line that must result.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<IdentityData> remote;
    std::uint32_t version;
    std::string line;
    // How often the application was asked for. 0 means the worker gave up before that step; 1
    // means it got as far as the application and was refused there or later.
    std::size_t asked;
  };
  // Built for the local key but with the wildcard app name, as a replacement for the identity's
  // usual data.
  auto wildcard = identity_of(local_key_, std::string(auth::identity_data::kWildcardAppName));
  const std::vector<Case> cases{
      {"data sync disabled", [&] { ASSERT_TRUE(host_.try_set("data_sync_enabled", false)); }, std::nullopt, 27,
       "Refusing to create blob session while data sync has been disabled by system", 0},
      {"no local identity data", [&] { identity_->set_default_identity_data(std::nullopt); }, std::nullopt, 27,
       "Could not obtain local identity to start blob session", 0},
      {"no common app", [] {}, identity_of(remote_key_, "another.app"), 27, "Unable to agree on app name", 0},
      // A local identity that agrees to any app still serves only its own.
      {"a remote's app on a wildcard identity", [&] { identity_->set_default_identity_data(wildcard); },
       identity_of(remote_key_, "another.app"), 27, "Unable to agree on app name", 0},
      {"no application", [&] { apps_->refuse = "the store did not open"; }, std::nullopt, 27,
       "no application for the blob session", 1},
      {"protocol without blob messages", [] {}, std::nullopt, 18, "Unsupported protocol", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases change the shared identity, parameter and application, so each starts from the working
    // setup; otherwise one refusal would carry over and hide the next.
    identity_->set_default_identity_data(identity_of(local_key_));
    ASSERT_TRUE(host_.try_set("data_sync_enabled", true));
    apps_->refuse.reset();
    apps_->asked.clear();
    c.arrange();
    const std::size_t seen = sink->events().size();
    FarEnd& far = offer(c.version, c.remote);
    ASSERT_TRUE(released(far));
    // The sink captures from Debug up, so equality also rules out the lines that the end of a
    // running session logs.
    EXPECT_EQ(messages_of(*sink, seen), std::vector<std::string>{c.line});
    EXPECT_EQ(apps_->asked.size(), c.asked);
    EXPECT_EQ(apps_->sessions(), 0u);
  }

  // After the instance began to close (its workers all ended), a channel is refused at once.
  auto weak = completion_->new_weak_keepalive();
  completion_.reset();
  // The weak reference expires when the last strong holder is gone, so this also waits for workers
  // still finishing from the cases above.
  ASSERT_TRUE(pump_.until([&] { return weak.expired(); }));
  const std::size_t seen = sink->events().size();
  FarEnd& late = offer();
  // Checked without pumping: the refusal has to happen inside channel_opened itself, not in a task
  // started by it.
  EXPECT_TRUE(late.close_notices.try_recv().has_value());
  EXPECT_EQ(messages_of(*sink, seen), std::vector<std::string>{"Can't handle a channel opening after shutdown"});
  completion_.emplace();  // for the fixture's close
}

TEST_F(BlobServiceTest, OneSessionPerPeer) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks capture(logging::SinkList{sink});
  FarEnd& first = offer();
  // The first session must exist before the second channel is offered, or it would be open which
  // of the two gets it.
  ASSERT_TRUE(pump_.until([&] { return apps_->sessions() == 1; }));
  FarEnd& second = offer();
  ASSERT_TRUE(released(second));
  EXPECT_EQ(messages_of(*sink), std::vector<std::string>{"Failed to acquire AttachmentsPeer"});
  // The first goes on.
  apps_->last()->push(NextBlob{busy(4)});
  EXPECT_EQ(next_sent(first), busy(4));

}

TEST_F(BlobServiceTest, EachNewConnectionThatDoesNotPreferTheOverlayAsksForABlobChannel) {
  auto [tx, rx] = runtime::mpsc::channel<channels::RepoRequest>(8);
  // The peer has to be known to the repository first, since its queue is where the opens are
  // observed.
  pump_.run(repo_->add_peer(remote_key_, std::move(tx), identity_of(remote_key_)));
  // The concurrent opens that reached the peer's queue, answered.
  auto opens = [&, requests = std::move(rx)]() mutable {
    // Lets the opener react to the events sent so far before the queue is emptied.
    pump_.run(virtual_wait(1s));
    int n = 0;
    while (auto r = requests.try_recv()) {
      auto* open = std::get_if<channels::RepoRequest::OpenConcurrent>(&r->request);
      if (!open) continue;
      EXPECT_EQ(open->service, channels::kBlobServiceId);
      (void)std::move(open->completion).send(std::monostate{});
      ++n;
    }
    // Lets the answers reach the opener, so that no open is still pending when the next event is
    // sent.
    pump_.run(virtual_wait(1s));
    return n;
  };
  const auto& tracker = *registry_.get<transports::MeshStateTracker>();
  tracker.send(transports::MeshEvent::overlay_up(remote_key_, 0));
  tracker.send(transports::MeshEvent::legacy_up(remote_key_, /*prefer_ovl=*/true));
  tracker.send(transports::MeshEvent::legacy_up(remote_key_, false, /*active_only=*/true));
  // None of the three events may ask: an overlay connection, a legacy one that prefers the
  // overlay, and one flagged active-only.
  EXPECT_EQ(opens(), 0);
  tracker.send(transports::MeshEvent::legacy_up(remote_key_, false));
  EXPECT_EQ(opens(), 1);
  // Every qualifying event asks again: the channel layer joins what both sides asked for, and a
  // second channel to the peer gets no session.
  tracker.send(transports::MeshEvent::legacy_up(remote_key_, false));
  EXPECT_EQ(opens(), 1);
}

// ---------------------------------------------------------------- two peers, real transfer machines

// The application of one peer of a pair: its sessions run the real transfer machine over an
// attachment store of plain maps, one per remote at a time.
class PortApps final : public BlobApps, public BlobApp, public std::enable_shared_from_this<PortApps> {
 public:
  explicit PortApps(std::shared_ptr<testing::FakePort> port) : port_(std::move(port)) {}

  runtime::Task<std::expected<std::shared_ptr<BlobApp>, std::string>> get_or_create(std::string) override {
    co_return std::shared_ptr<BlobApp>(shared_from_this());
  }
  runtime::Task<std::expected<std::unique_ptr<BlobSession>, AttachmentPeerError>> create_session(
      types::PeerId remote, std::shared_ptr<const auth::CompiledPermission>, SessionPeers peers) override {
    // Clears the mark an earlier session with this peer left, so that a later deregistration can
    // be attributed to the new session.
    if (port_->deregistered == remote) port_->deregistered.reset();
    ++sessions;
    // `remote` is moved from here, so the comparison above has to come first.
    auto peer = std::make_unique<AttachmentsPeer>(std::move(remote), port_);
    using Session = PeerBlobSession<std::unique_ptr<AttachmentsPeer>, testing::FakePermission>;
    co_return std::make_unique<Session>(std::move(peer), testing::FakePermission{}, data_sync_tx.subscribe(),
                                        std::move(peers));
  }

  int sessions = 0;
  // Just the sender is kept; sessions subscribe to it for their own receivers and start with data
  // sync on.
  runtime::watch::Sender<bool> data_sync_tx = runtime::watch::channel<bool>(true).first;

 private:
  std::shared_ptr<testing::FakePort> port_;
};

// One peer of the pair: a registry, an identity and a blob service of its own.
struct TransferNode {
  // The initializers depend on the declaration order of the members: the identity needs the key,
  // and the applications need the port. Different seeds give the nodes different keys.
  TransferNode(mt::VirtualPump& pump, const configuration::ParameterStore& params, std::uint8_t seed)
      : key(sync_docs::update::testing::peer_id(seed).key),
        identity(std::make_shared<service::replication::testing::TestIdentity>(key)),
        port(std::make_shared<testing::FakePort>(params)),
        apps(std::make_shared<PortApps>(port)) {
    (void)registry.register_service(utils::TaskExecutor(pump.handle()));
    (void)registry.register_service(params);
    (void)registry.register_service(transports::MeshStateTracker());
    (void)registry.register_service(auth::identity_source::IdentitySource(identity));
    repo = channels::ChannelRepo::create(utils::TaskExecutor(pump.handle()));
    service = std::make_shared<BlobService>(apps, registry, completion->new_weak_keepalive(), repo);
  }

  base::PeerPubkey key;
  std::shared_ptr<service::replication::testing::TestIdentity> identity;
  std::shared_ptr<testing::FakePort> port;
  std::shared_ptr<PortApps> apps;
  service_registry::ServiceRegistry registry;
  std::optional<shutdown::ShutdownCompletionHandle> completion{std::in_place};
  std::shared_ptr<channels::ChannelRepo> repo;
  std::shared_ptr<BlobService> service;
};

// Hands what one side sends to the other, as a connection would, noting the largest payload.
runtime::Task<void> relay(FarEnd* from, FarEnd* to, std::size_t* largest, std::size_t* count) {
  for (;;) {
    // Ends when the sending side closes its channel; the send further down ends it when the
    // receiving side no longer takes payloads.
    auto out = co_await from->outbound->recv();
    if (!out) co_return;
    *largest = std::max(*largest, out->data.span().size());
    ++*count;
    // Announces the payload as handed out by publishing a count that rises by one each time. A
    // payload not yet handed out holds the sender's next message back.
    from->handed_out.send_replace(++from->handed);
    // The sequence number comes from the receiving end's own counter, so it follows the order of
    // delivery there.
    channels::Inbound in{std::move(out->data), to->next_sequence++};
    auto sent = co_await to->inbound->send(std::move(in));
    if (!sent) co_return;
  }
}

TEST_F(BlobServiceTest, TwoServicesMoveAnAttachmentOverTheirBlobChannel) {
  TransferNode a(pump_, host_.params(), 11);
  TransferNode b(pump_, host_.params(), 12);
  // A holds the attachment, linked by one of its documents; B wants it.
  const AttachmentId id = testing::test_id(7);
  constexpr std::size_t kLen = 100'000;
  a.port->add_complete(id, kLen, {AttachmentLink{"cars", testing::test_doc(1)}});
  // B starts with zeroed content of the full length and no valid ranges, so matching content at
  // the end must have come over the channel.
  b.port->add(id, std::vector<std::uint8_t>(kLen, 0), {});
  b.port->queue.push_back(id);
  // Published after the id is in the queue, so a session woken by the change finds it there.
  b.port->queue_tx.send_replace(1);

  // One channel between them, each service holding its end.
  auto [to_a, far_a] = service::replication::testing::channel_with_far_end(identity_of(b.key), 27, 4096);
  // The identities cross over: A's channel names B as its remote, and B's names A. Both have a
  // send size of 4096.
  auto [to_b, far_b] = service::replication::testing::channel_with_far_end(identity_of(a.key), 27, 4096);
  a.service->channel_opened(std::move(to_a));
  b.service->channel_opened(std::move(to_b));
  std::size_t largest = 0, a_sent = 0, b_sent = 0;
  // Both relays update the same `largest`, so the size check covers the two directions together.
  auto a_to_b = pump_.handle().spawn("relay", relay(&far_a, &far_b, &largest, &a_sent));
  auto b_to_a = pump_.handle().spawn("relay", relay(&far_b, &far_a, &largest, &b_sent));

  auto complete = [&] {
    const auto& r = b.port->records.at(id);
    // Completion means one range over the whole length; separate pieces or a gap would not compare
    // equal.
    return r.valid == std::vector<ByteRange>{{0, kLen}};
  };
  ASSERT_TRUE(pump_.until(complete, 10min));
  EXPECT_EQ(b.port->records.at(id).content, a.port->records.at(id).content);
  EXPECT_EQ(a.apps->sessions, 1);
  EXPECT_EQ(b.apps->sessions, 1);
  // The chunks were sized to the channel's send size: no payload is larger.
  EXPECT_LE(largest, 4096u);
  // Integer division gives 24 here. 24 payloads of 4096 bytes carry at most 98,304 of the 100,000
  // bytes, so a real transfer needs more than this lower bound.
  EXPECT_GE(a_sent, kLen / 4096);
  EXPECT_GE(b_sent, 1u);

  // The channel's end ends both workers, and each session lets its remote go.
  far_a.inbound.reset();
  far_b.inbound.reset();
  ASSERT_TRUE(pump_.until([&] { return a.port->deregistered && b.port->deregistered; }));
  // The relays hold raw pointers to the far ends and counters of this test, so they are stopped
  // before those go out of scope.
  a_to_b.abort();
  b_to_a.abort();
  for (TransferNode* n : {&a, &b}) {
    (void)pump_.run(n->repo->shutdown());
    // Same order as the fixture's close: the service goes first, then the keep-alive is waited
    // for, which succeeds because the workers already saw their channels end.
    n->service.reset();
    auto done = pump_.handle().spawn(
        "close", shutdown::ShutdownCompletionHandle::wait_for_shutdown_completion(std::move(*n->completion)));
    n->completion.reset();
    ASSERT_TRUE(pump_.until([&] { return done.is_finished(); }, 10min));
  }
}

}  // namespace blob_service_test
}  // namespace zelto::peer::transfer
