// The overlay session carrier between two peers whose data-stream endpoints are joined in memory,
// on the virtual clock: who dials, one session per peer pair, the connector's back-off, the
// route-loss grace period, and the session loop's one-message-in-flight rule.
#include "peer/overlay/overlay_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "logging/test_sink.h"
#include "peer/overlay/doc_sync_stream.h"
#include "peer/overlay/stream_loop.h"
#include "sync_docs/protocol/sync_negotiation.h"
#include "time/virtual_time.h"

namespace zelto::peer::overlay {
namespace {

using namespace std::chrono_literals;
using link2::host::CandidateCallback;
using link2::host::ConnectionError;
using link2::host::IStream;
using link2::host::IStreamCandidate;
using link2::host::Payload;
using link2::host::ReceiveCallback;
using link2::host::SendStatus;
using link2::host::SharedBytes;

// ---------------------------------------------------------------- two endpoints joined in memory

struct Pipe {
  // Guards `to` and `closed`. It is not recursive, so nothing called while it is held may come
  // back into the same pipe.
  std::mutex mu;
  // Indexed by the receiving side: 0 is the accepting end and 1 the dialling end, as
  // MemEndpoint::connect hands them out. A slot stays empty until that side opens its candidate.
  std::optional<ReceiveCallback> to[2];
  bool closed = false;
  void close() {
    // Declared outside the locked block so that the two callbacks are destroyed after `mu` is
    // released. Destroying one ends its reader's queue, and code run by that could otherwise meet
    // the mutex still locked. A second close finds both slots empty and changes nothing.
    std::optional<ReceiveCallback> a, b;
    {
      std::lock_guard l(mu);
      closed = true;
      a = std::move(to[0]);
      b = std::move(to[1]);
    }
  }
  // Hands one message to the callback of `side` at once, on the sender's call. Nothing is
  // buffered: a message for a side that has not opened yet, or for a closed pipe, is dropped and
  // reported as false. The callback runs with `mu` held, so it must only take the message and must
  // not send or close on this pipe.
  bool deliver(int side, Payload p) {
    std::lock_guard l(mu);
    if (closed || !to[side]) return false;
    (*to[side])(link2::host::Inbound{std::make_shared<const std::vector<std::uint8_t>>(std::move(p))});
    return true;
  }
};

// A send result that is already final when it is made. There is nothing to cancel, and
// set_on_change calls back before it returns instead of keeping the callback.
struct DoneHandle final : link2::host::ISendHandle {
  explicit DoneHandle(SendStatus s) : status(s) {}
  SendStatus status;
  SendStatus poll() const override { return status; }
  bool cancel() override { return false; }
  void set_on_change(link2::host::SendStatusCallback cb, bool) override { cb(status); }
};

struct MemStream final : IStream {
  MemStream(std::shared_ptr<Pipe> p, int side, base::PeerPubkey peer, link2::host::Topic topic)
      : pipe(std::move(p)), side(side), peer(std::move(peer)), topic_(topic) {}
  // Letting go of either end closes the pipe for both. This is how one side's finished session
  // becomes StreamFailed on the other, and how a refused stream shows up as closed.
  ~MemStream() override { pipe->close(); }
  std::shared_ptr<Pipe> pipe;
  int side;
  base::PeerPubkey peer;
  link2::host::Topic topic_;
  base::PeerPubkey peer_pubkey() const override { return peer; }
  link2::host::Topic topic() const override { return topic_; }
  std::shared_ptr<link2::host::ISendHandle> send(Payload p) override {
    // The peer's side is `1 - side`, so side 0 writes to slot 1 and side 1 to slot 0. A pipe that
    // is closed or not yet open at the far end gives Failed instead of an error from send itself.
    return std::make_shared<DoneHandle>(pipe->deliver(1 - side, std::move(p)) ? SendStatus::Sent : SendStatus::Failed);
  }
  link2::host::StreamStatus current_status() const override { return link2::host::StreamStatus{}; }
  void add_on_close(link2::host::CloseCallback) override {}
  std::uint64_t max_send_size() const override { return 4294967295u; }
  std::uint64_t type_id() const override { return 0; }
};

struct MemCandidate final : IStreamCandidate {
  MemCandidate(std::shared_ptr<Pipe> p, int side, base::PeerPubkey peer, link2::host::Topic topic)
      : pipe(std::move(p)), side(side), peer(std::move(peer)), topic_(topic) {}
  std::shared_ptr<Pipe> pipe;
  int side;
  // The key of the remote end, not of the endpoint that holds the candidate: the accepting side
  // gets the dialler's key and the dialler gets the key it dialled.
  base::PeerPubkey peer;
  link2::host::Topic topic_;
  // Read by connect after the accept callback has returned, to tell an accepted stream from a
  // rejected one.
  bool opened = false;
  base::PeerPubkey peer_pubkey() const override { return peer; }
  link2::host::Topic topic() const override { return topic_; }
  SharedBytes arguments() const override { return nullptr; }
  std::shared_ptr<IStream> open(std::optional<ReceiveCallback> on_receive, std::optional<Payload>) override {
    // A candidate opens once; a second call gives null and leaves the first stream's callback in
    // place.
    if (std::exchange(opened, true)) return nullptr;
    {
      std::lock_guard l(pipe->mu);
      // A pipe closed already releases the callback at once, which ends the reader's queue.
      if (!pipe->closed && on_receive) pipe->to[side] = std::move(on_receive);
    }
    return std::make_shared<MemStream>(pipe, side, peer, topic_);
  }
  std::uint64_t type_id() const override { return 0; }
};

struct Net;

// Must be owned by a shared_ptr: bind_topic takes weak_from_this, and with an empty weak pointer
// the acceptor could not remove its topic again.
struct MemEndpoint final : link2::host::IEndpoint, std::enable_shared_from_this<MemEndpoint> {
  MemEndpoint(Net* net, base::PeerPubkey key) : net(net), key(std::move(key)) {}
  // Not owned. The Net owns the endpoints, and it has to outlive each call to connect.
  Net* net;
  base::PeerPubkey key;
  std::map<std::string, std::shared_ptr<CandidateCallback>> topics;
  // The virtual time of each connect call, written before the outcome is known, so refused
  // attempts count as well.
  std::vector<time::Instant> connects;
  // While true, attempts to reach this endpoint are rejected even if the topic is bound.
  bool refuse = false;

  struct Acceptor final : link2::host::IAcceptor {
    // Weak, so that holding an acceptor does not keep the endpoint alive; if the endpoint went
    // first there is no map left to clean.
    std::weak_ptr<MemEndpoint> ep;
    link2::host::Topic topic_;
    Acceptor(std::weak_ptr<MemEndpoint> e, link2::host::Topic t) : ep(std::move(e)), topic_(t) {}
    ~Acceptor() override {
      // Dropping the acceptor is what unbinds the topic. After that a connect to it is rejected
      // and the same name can be bound again.
      if (auto e = ep.lock()) e->topics.erase(std::string(topic_.view()));
    }
    link2::host::Topic topic() const override { return topic_; }
    link2::host::Reliability reliability() const override { return link2::host::Reliability::Reliable; }
  };

  link2::host::BindResult bind_topic(std::string_view topic, link2::host::Reliability, CandidateCallback cb) override {
    auto t = link2::host::Topic::try_from(topic);
    if (!t) return std::unexpected(link2::host::BindError::InvalidTopic);
    if (topics.contains(std::string(topic))) return std::unexpected(link2::host::BindError::TopicAlreadyBound);
    // Held by shared_ptr so that connect can keep the callback alive through a call that drops the
    // acceptor and erases this map entry.
    topics[std::string(topic)] = std::make_shared<CandidateCallback>(std::move(cb));
    return std::make_shared<Acceptor>(weak_from_this(), *t);
  }
  std::shared_ptr<link2::host::IConnectionHandle> connect(link2::host::ConnectTarget target, std::string_view topic,
                                                          link2::host::Reliability, bool, std::uint32_t,
                                                          link2::host::ResultCallback on_result,
                                                          std::optional<Payload>) override;
  std::uint64_t type_id() const override { return 0; }
};

struct Net {
  std::map<base::PeerPubkey, std::shared_ptr<MemEndpoint>> nodes;
};

std::shared_ptr<link2::host::IConnectionHandle> MemEndpoint::connect(link2::host::ConnectTarget target,
                                                                     std::string_view topic, link2::host::Reliability,
                                                                     bool, std::uint32_t,
                                                                     link2::host::ResultCallback on_result,
                                                                     std::optional<Payload>) {
  // Recorded before the checks below, because the back-off test measures the gaps between failed
  // attempts.
  connects.push_back(time::Instant::now());
  const auto& peer = std::get<base::PeerPubkey>(target);
  auto it = net->nodes.find(peer);
  auto t = link2::host::Topic::try_from(topic);
  // An unknown peer, a refusing one and one whose sessions were not created yet look the same to
  // the dialler: ConnectionRejected, delivered before connect returns.
  if (it == net->nodes.end() || it->second->refuse || !it->second->topics.contains(std::string(topic))) {
    on_result(std::unexpected(ConnectionError::ConnectionRejected));
    return link2::host::noop_connection_handle();
  }
  auto pipe = std::make_shared<Pipe>();
  // The accepting end is side 0 and carries this endpoint's key, since that is who the acceptor
  // sees as its peer.
  auto theirs = std::make_shared<MemCandidate>(pipe, 0, key, *t);
  auto cb = it->second->topics[std::string(topic)];
  (*cb)(theirs);
  // The decision is taken as soon as the accept callback returns, so the acceptor must open the
  // candidate inside that callback. One kept to be opened later counts as rejected.
  if (!theirs->opened) {
    on_result(std::unexpected(ConnectionError::ConnectionRejected));
  } else {
    // The dialler gets side 1 still unopened. Until it opens it, slot 1 is empty and a send from
    // the accepting side fails.
    on_result(std::shared_ptr<IStreamCandidate>(std::make_shared<MemCandidate>(pipe, 1, peer, *t)));
  }
  return link2::host::noop_connection_handle();
}

// ---------------------------------------------------------------- a session that sends what it is given

struct Script {
  // Shared by a side's successive sessions and consumed from the front: what one session has taken
  // is gone for the next.
  std::deque<Outgoing> to_send;
  std::vector<std::string> received;
  std::vector<LoopEnd> ends;
  // Counted when a session's runner starts, whereas `ends` grows when its loop returns; a session
  // still running is the difference between the two.
  int sessions = 0;
  // A received message with this text ends the loop.
  std::string fatal = "fatal";
};

struct ScriptSession final : StreamSession {
  explicit ScriptSession(Script& s) : s(s) {}
  Script& s;
  runtime::Task<bool> becomes_ready() override {
    // Adding to to_send does not wake a parked session, so the tests fill the script before the
    // link comes up.
    if (s.to_send.empty()) co_await runtime::park();
    co_return true;
  }
  runtime::Task<std::expected<std::optional<Outgoing>, std::string>> next_message(std::size_t) override {
    // An empty queue is no error: the loop is told that there is nothing to send this time.
    if (s.to_send.empty()) co_return std::optional<Outgoing>();
    Outgoing o = std::move(s.to_send.front());
    s.to_send.pop_front();
    co_return std::optional<Outgoing>(std::move(o));
  }
  runtime::Task<std::expected<void, std::string>> receive(SharedBytes m) override {
    std::string text(m->begin(), m->end());
    // Checked before the message is recorded, so the fatal text does not appear in `received`. The
    // error makes the loop end with ReceiveFailed.
    if (text == s.fatal) co_return std::unexpected(std::string("refused"));
    s.received.push_back(text);
    co_return std::expected<void, std::string>{};
  }
};

// The second member stays empty for a message that encodes; a text there stands for an encoding
// failure, which the loop skips.
Outgoing msg(std::string_view t) { return Outgoing{std::vector<std::uint8_t>(t.begin(), t.end()), std::nullopt}; }

// Keys that differ in the last byte only. The order of the overlay addresses derived from them
// does not have to follow that byte, which is why SetUp compares the addresses.
base::PeerPubkey key_with(std::uint8_t b) {
  std::vector<std::uint8_t> bytes(32, 7);
  bytes[31] = b;
  return base::PeerPubkey::from_bytes(bytes);
}

class OverlaySessionsTest : public ::testing::Test {
 protected:
  // One peer of the pair. The runner and the grace callback keep pointers into it, so it must stay
  // where it is, and its session tasks must have ended before it is destroyed.
  struct Side {
    base::PeerPubkey key;
    std::shared_ptr<MemEndpoint> endpoint;
    std::shared_ptr<OverlaySessions> sessions;
    Script script;
    // The receiver made with the channel is dropped at once and start subscribes a new one. Tests
    // may set the value before start, and the new receiver then reads that value.
    runtime::watch::Sender<bool> data_sync = runtime::watch::channel<bool>(true).first;
    // Empty means no grace period: a lost link stops the session at once. It is read through a
    // reference when a link goes, so a change after start still counts.
    std::optional<std::chrono::milliseconds> grace;
    OverlayTaskNames task_names;
    std::string_view worker_name = "ovl_session_send_worker";
  };

  void SetUp() override {
    // Whichever of the two keys gives the lower overlay address is `low`.
    auto k1 = key_with(1), k2 = key_with(2);
    // After the swap `low` is the side that dials, and the tests can name the dialler without
    // knowing the addresses.
    if (!should_initiate_outgoing(auth::link::PeerAddress::from(k1), auth::link::PeerAddress::from(k2))) std::swap(k1, k2);
    low.key = k1;
    high.key = k2;
    for (Side* s : {&low, &high}) {
      // The endpoints exist and are registered before any sessions do, so a peer can be dialled
      // before its start; it is rejected for want of a bound topic.
      s->endpoint = std::make_shared<MemEndpoint>(&net, s->key);
      net.nodes[s->key] = s->endpoint;
    }
  }
  void TearDown() override {
    // A test may leave a side unstarted, and one shuts `low` down itself, so shutdown has to bear
    // a second call here.
    for (Side* s : {&low, &high})
      if (s->sessions) vt.run(s->sessions->shutdown());
    // Lets the remaining tasks finish while the scripts, the endpoints and the clock they use
    // still exist.
    vt.run_until_idle();
  }
  void start(Side& s) {
    Script* script = &s.script;
    // Every field named: the second compiler warns about designated fields left out.
    OverlaySessionsOptions o{
        .executor = utils::TaskExecutor(vt.handle()),
        .service = "ovl_test_sync",
        .topic = std::string(kDocSyncTopic),
        .endpoint = s.endpoint,
        .local = s.key,
        .run = [script, worker = s.worker_name](SessionStream stream) -> runtime::Task<void> {
          // The captures live in the lambda object and not in the coroutine's frame, and `script`
          // is read again after the wait. The std::function that holds the lambda must therefore
          // outlive each session task.
          ++script->sessions;
          ScriptSession session(*script);
          auto looping = run_stream_loop(session, stream, std::string("ovl_test_sync"), worker);
          const LoopEnd end = co_await std::move(looping);
          // Reached only when the loop returns, so an unchanged `ends` proves that a session is
          // still running.
          script->ends.push_back(end);
        },
        .data_sync = s.data_sync.subscribe(),
        .grace_period = [&s] { return s.grace; },
        .texts = {},
        .task_names = s.task_names,
    };
    // Creating the sessions binds the topic; from here on this side can be dialled.
    s.sessions = OverlaySessions::create(std::move(o));
  }
  void up() {
    // Both sides are told that they may dial, so it is the address rule alone that keeps `high`
    // from doing so.
    low.sessions->link_up(high.key, true);
    high.sessions->link_up(low.key, true);
    vt.run_until_idle();
  }

  // Declared first and so destroyed last: the sides go before the network that their endpoints
  // point to, and the clock goes after both.
  time::VirtualTime vt;
  Net net;
  Side low, high;
};

TEST(OverlayDialRule, OnlyTheStrictlyLowerAddressDials) {
  auto addr = [](std::initializer_list<std::pair<int, std::uint8_t>> set) {
    std::array<std::uint8_t, 16> o{0xB4, 0xC9, 0x00};
    // The cases differ only in the bytes set here; the leading bytes are the same for every
    // address.
    for (auto [i, v] : set) o[i] = v;
    return *auth::link::PeerAddress::try_from(o);
  };
  // The last case sets byte 6 to 1 against 2 and byte 15 to 0xFF against 0. The local address is
  // lower because byte 6 comes first; a comparison that began at the far end would say the
  // opposite.
  struct Case {
    const char* name;
    auth::link::PeerAddress local, remote;
    bool dials;
  } cases[] = {
      {"last byte lower", addr({{15, 1}}), addr({{15, 2}}), true},
      {"last byte higher", addr({{15, 2}}), addr({{15, 1}}), false},
      {"equal", addr({{15, 3}}), addr({{15, 3}}), false},
      {"first differing word decides", addr({{6, 1}, {15, 0xFF}}), addr({{6, 2}, {15, 0}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_initiate_outgoing(c.local, c.remote), c.dials) << c.name;
}

TEST(OverlayBackoff, DoublesFromFiftyMillisecondsUpToFiveSeconds) {
  std::vector<std::int64_t> waits;
  auto d = kInitialBackoff;
  // The wait is doubled before it is stored, so the list starts at 100 and not at 50. At 3200 the
  // double, 6400, is over the limit and becomes 5000, where it stays.
  for (int i = 0; i < 9; ++i) waits.push_back((d = next_backoff(d)).count());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
}

TEST_F(OverlaySessionsTest, TheLowerPeerDialsAndMessagesCrossBothWays) {
  start(low);
  start(high);
  low.script.to_send = {msg("from low 1"), msg("from low 2")};
  high.script.to_send = {msg("from high")};
  up();
  EXPECT_EQ(low.endpoint->connects.size(), 1u);
  EXPECT_TRUE(high.endpoint->connects.empty());
  EXPECT_EQ(low.script.received, (std::vector<std::string>{"from high"}));
  // Both messages arrive in the order in which they were queued, although each is taken and sent
  // separately.
  EXPECT_EQ(high.script.received, (std::vector<std::string>{"from low 1", "from low 2"}));
  ASSERT_TRUE(low.sessions->entry(high.key));
  EXPECT_EQ(low.sessions->entry(high.key)->direction, Direction::Outgoing);
  ASSERT_TRUE(high.sessions->entry(low.key));
  EXPECT_EQ(high.sessions->entry(low.key)->direction, Direction::Incoming);

  // A second link-up starts nothing new.
  low.sessions->link_up(high.key, true);
  vt.run_until_idle();
  EXPECT_EQ(low.endpoint->connects.size(), 1u);
  EXPECT_EQ(low.script.sessions, 1);
}

TEST_F(OverlaySessionsTest, NothingIsDialledWithoutTheCapabilityOrWhileDataSyncIsOff) {
  low.data_sync.send_replace(false);
  start(low);
  start(high);
  low.sessions->link_up(high.key, false);
  up();
  // Ten seconds is twice the longest back-off, so a connector that was retrying would have left an
  // attempt by now.
  vt.advance(10s);
  EXPECT_TRUE(low.endpoint->connects.empty());
  // No entry is made either, so nothing would stand in the way of a later dial.
  EXPECT_EQ(low.sessions->size(), 0u);
}

TEST_F(OverlaySessionsTest, AConnectorThatDataSyncStoppedLeavesNoEntryAndItsLinkIsDialledWhenDataSyncReturns) {
  start(low);
  start(high);
  // The first session ends at once: the accepting side sends what the dialler refuses, as a
  // session refuses what it is handed once data sync is off.
  high.script.to_send = {msg("fatal")};
  up();
  // `low` refuses the message and ends. Dropping its stream closes the pipe, which ends the
  // session on `high` and removes the incoming entry there.
  ASSERT_EQ(low.script.ends, (std::vector<LoopEnd>{LoopEnd::ReceiveFailed}));
  ASSERT_TRUE(high.script.ends.size() == 1 && !high.sessions->entry(low.key));

  // Off before the connector's next attempt: the connector ends, and its entry with it.
  low.data_sync.send_replace(false);
  // Longer than the 50 ms wait after a session, so the connector has woken, read the switch and
  // left.
  vt.advance(1s);
  EXPECT_EQ(low.endpoint->connects.size(), 1u);
  EXPECT_FALSE(low.sessions->entry(high.key));

  // Back on with the link still up: dialled at once, one new session on each side.
  low.data_sync.send_replace(true);
  vt.run_until_idle();
  EXPECT_EQ(low.endpoint->connects.size(), 2u);
  EXPECT_EQ(low.script.sessions, 2);
  // The fatal message was used up by the first session, so this one has nothing to refuse and
  // stays up.
  EXPECT_EQ(high.script.sessions, 2);
  ASSERT_TRUE(low.sessions->entry(high.key));
  EXPECT_EQ(low.sessions->entry(high.key)->state, OverlaySessions::State::Running);

  // Off and on again while a session runs and sends nothing: it goes on, and no second
  // connector starts beside it.
  low.data_sync.send_replace(false);
  // Lets the watching task see the false value. A watch channel holds just the latest value, and
  // without this run the two changes could pass as none.
  vt.run_until_idle();
  low.data_sync.send_replace(true);
  vt.advance(1s);
  EXPECT_EQ(low.endpoint->connects.size(), 2u);
  EXPECT_EQ(low.script.sessions, 2);
  EXPECT_EQ(low.script.ends.size(), 1u);
}

TEST_F(OverlaySessionsTest, ALinkThatCameUpWhileDataSyncWasOffIsDialledWhenItReturnsAndOneGoneMeanwhileIsNot) {
  low.data_sync.send_replace(false);
  start(low);
  start(high);
  up();
  vt.advance(1s);
  ASSERT_TRUE(low.endpoint->connects.empty());

  // Gone before data sync returns: nothing to dial.
  low.sessions->link_down(high.key);
  // link_down has already forgotten the link, so the switch turning on finds nothing to dial.
  low.data_sync.send_replace(true);
  vt.advance(1s);
  EXPECT_TRUE(low.endpoint->connects.empty());

  // Up again while off, then on: dialled once.
  low.data_sync.send_replace(false);
  low.sessions->link_up(high.key, true);
  vt.advance(1s);
  EXPECT_TRUE(low.endpoint->connects.empty());
  low.data_sync.send_replace(true);
  vt.run_until_idle();
  EXPECT_EQ(low.endpoint->connects.size(), 1u);
  EXPECT_EQ(low.script.sessions, 1);
  EXPECT_EQ(high.script.sessions, 1);

  // A return of the link reported while its old session was being stopped, with data sync off
  // by the time that session has ended: no connector then, one once data sync is back.
  low.sessions->link_down(high.key);
  // No task has run since link_down, so the old session still holds the entry. The link-up can
  // only leave a note on it, which is read once that session has ended.
  low.sessions->link_up(high.key, true);
  ASSERT_TRUE(low.sessions->entry(high.key)->reconnect_after_shutdown);
  low.data_sync.send_replace(false);
  vt.advance(1s);
  EXPECT_EQ(low.script.sessions, 1);
  // The note was dropped because data sync read false by then, but the link is still remembered as
  // up, and that is what the next change of the switch dials.
  EXPECT_FALSE(low.sessions->entry(high.key));
  low.data_sync.send_replace(true);
  vt.run_until_idle();
  EXPECT_EQ(low.script.sessions, 2);
  ASSERT_TRUE(low.sessions->entry(high.key));
  EXPECT_EQ(low.sessions->entry(high.key)->direction, Direction::Outgoing);
}

TEST_F(OverlaySessionsTest, ARefusingPeerIsRetriedWithTheBackoff) {
  start(low);
  high.endpoint->refuse = true;
  low.sessions->link_up(high.key, true);
  vt.run_until_idle();
  // The nine gaps add up to 6300 + 3 * 5000 = 21300 ms, so 30 s holds them all; the loop below
  // leaves out any later attempt.
  vt.advance(30s);
  std::vector<std::int64_t> gaps;
  const auto& c = low.endpoint->connects;
  for (std::size_t i = 1; i < c.size() && i < 10; ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(c[i] - c[i - 1]).count());
  // The first gap is 100 ms and not 50, because a failed attempt doubles the wait before it is
  // used.
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));

  // Once the peer answers, the session starts at the next attempt.
  high.endpoint->refuse = false;
  // Clearing `refuse` is not enough, since the topic is bound only here. `high` is never told of
  // the link and accepts all the same: accepting a stream does not depend on link_up.
  start(high);
  // At least the longest possible wait, so the next attempt falls within it wherever the back-off
  // stands.
  vt.advance(5s);
  EXPECT_EQ(low.script.sessions, 1);
}

TEST_F(OverlaySessionsTest, AStreamFromAPeerWithAnEntryIsRefused) {
  start(low);
  start(high);
  up();
  ASSERT_EQ(high.script.sessions, 1);
  // The higher peer dialling on its own (as a misbehaving peer would) is refused by the lower one,
  // whose outgoing entry exists.
  std::optional<link2::host::StreamResult> got;
  auto task = [&]() -> runtime::Task<void> {
    // Goes straight to the endpoint, past the sessions of `high`, whose address rule would not let
    // it dial.
    auto connecting = link2::host::ConnectionBuilder(high.endpoint, low.key, kDocSyncTopic).finish_async();
    got = co_await std::move(connecting);
  };
  vt.run(task());
  // The stream is taken and closed at once; no second session starts.
  ASSERT_TRUE(got && got->has_value());
  // The cast holds because MemEndpoint hands out no other kind of stream. The refusing side opened
  // its end and let it go, which closed the shared pipe.
  EXPECT_TRUE(std::static_pointer_cast<MemStream>(**got)->pipe->closed);
  EXPECT_EQ(low.script.sessions, 1);
}

TEST_F(OverlaySessionsTest, TheGracePeriodKeepsARecoveredLinkAndEndsALostOne) {
  low.grace = 5000ms;
  high.grace = 5000ms;
  start(low);
  start(high);
  up();
  ASSERT_EQ(low.script.sessions, 1);

  // Down for 2 s: the dialler resumes its session untouched.
  low.sessions->link_down(high.key);
  EXPECT_EQ(low.sessions->entry(high.key)->state, OverlaySessions::State::GracePeriod);
  vt.advance(2s);
  low.sessions->link_up(high.key, true);
  // Runs past the 5 s mark of the drop that was recovered from: the old grace task wakes in this
  // time and must leave the running session alone.
  vt.advance(10s);
  EXPECT_EQ(low.sessions->entry(high.key)->state, OverlaySessions::State::Running);
  EXPECT_TRUE(low.script.ends.empty());
  EXPECT_EQ(low.script.sessions, 1);

  // Dropped twice, 3 s apart: the period counts from the second drop.
  low.sessions->link_down(high.key);
  vt.advance(3s);
  low.sessions->link_down(high.key);
  // Now 7 s after the first drop and 4 s after the second. The first period would have ended at 5
  // s, so a session that still runs shows that the second drop replaced it.
  vt.advance(4s);
  EXPECT_TRUE(low.script.ends.empty());
  // 9 s after the first drop, past the second period's end at 8 s.
  vt.advance(2s);
  EXPECT_EQ(low.script.ends, (std::vector<LoopEnd>{LoopEnd::Shutdown}));
  EXPECT_FALSE(low.sessions->entry(high.key));
  // The accepting side saw its stream end.
  EXPECT_EQ(high.script.ends, (std::vector<LoopEnd>{LoopEnd::StreamFailed}));
  EXPECT_FALSE(high.sessions->entry(low.key));
}

TEST_F(OverlaySessionsTest, WithoutAGracePeriodALostLinkStopsAtOnceAndAReportedReturnRedials) {
  start(low);
  start(high);
  up();
  low.sessions->link_down(high.key);
  // Back before the old task has been reaped: a new connector follows it.
  low.sessions->link_up(high.key, true);
  // Checked before any task runs: the old session is still stopping, and the entry carries the
  // wish for a new one.
  EXPECT_TRUE(low.sessions->entry(high.key)->reconnect_after_shutdown);
  vt.advance(1s);
  EXPECT_EQ(low.script.ends.front(), LoopEnd::Shutdown);
  // One replacement and no more, started after the old session had ended, so the two never share
  // the entry.
  EXPECT_EQ(low.script.sessions, 2);
  EXPECT_EQ(low.sessions->entry(high.key)->state, OverlaySessions::State::Running);

  // Gone and back and gone again before the reaping: nothing new.
  low.sessions->link_down(high.key);
  low.sessions->link_up(high.key, true);
  // The last report decides: this drop takes back the reconnect that the link-up before it had
  // asked for.
  low.sessions->link_down(high.key);
  vt.advance(1s);
  EXPECT_EQ(low.script.sessions, 2);
  EXPECT_FALSE(low.sessions->entry(high.key));
}

TEST_F(OverlaySessionsTest, TheLoopSkipsWhatDoesNotEncodeAndEndsOnARefusedMessage) {
  start(low);
  start(high);
  // Four cases in a row: the first cannot be encoded and is skipped, the second arrives, the third
  // is refused and ends the receiver's loop, and the fourth must not be received by that session.
  low.script.to_send = {Outgoing{{}, std::string("no encoding")}, msg("after"), msg("fatal"), msg("never")};
  up();
  EXPECT_EQ(high.script.received, (std::vector<std::string>{"after"}));
  EXPECT_EQ(high.script.ends.front(), LoopEnd::ReceiveFailed);
  // The dialler saw its stream end and dials again after 50 ms.
  EXPECT_EQ(low.script.ends.front(), LoopEnd::StreamFailed);
  // Just over the 50 ms wait that follows a session and short of the 100 ms that follow a failed
  // attempt, so it also shows that the back-off starts afresh.
  vt.advance(60ms);
  EXPECT_EQ(low.endpoint->connects.size(), 2u);
}

// The names a service gives its tasks are the spans its sessions log in: the accepted stream's,
// the first dial's, the dial after a shut-down session's, and the send worker's.
TEST_F(OverlaySessionsTest, EachKindOfSessionTaskRunsUnderTheServicesNameAndAnAcceptedSessionsEndIsLogged) {
  const OverlayTaskNames names{.incoming = "t_incoming", .dial = "t_dial", .redial = "t_redial"};
  low.task_names = names;
  high.task_names = names;
  low.worker_name = "t_worker";
  low.script.to_send = {Outgoing{{}, std::string("no encoding")}};
  // Made before the sides start, so that the events of the very first session are captured too.
  logging::LogCapture capture;
  start(low);
  start(high);
  up();
  // With no grace period this stops the first session, and the link-up that follows at once asks
  // for the redial whose name is checked below.
  low.sessions->link_down(high.key);
  low.sessions->link_up(high.key, true);
  vt.advance(1s);
  ASSERT_EQ(low.script.sessions, 2);

  auto spans_of = [&](std::string_view message) {
    std::vector<std::string> innermost;
    for (const auto& e : capture.events())
      if (e.message == message && !e.spans.empty()) innermost.push_back(e.spans.back());
    return innermost;
  };
  auto loops = spans_of("starting session message loop");
  // The two sides' loops may start in either order, so the names are compared sorted.
  std::ranges::sort(loops);
  // Two accepted streams on the higher side, the first dial and the dial that followed on the lower.
  EXPECT_EQ(loops, (std::vector<std::string>{"t_dial", "t_incoming", "t_incoming", "t_redial"}));
  EXPECT_EQ(spans_of("send worker failed to encode message"), (std::vector<std::string>{"t_worker"}));

  // The accepting side's first session ended when the dialler stopped its own.
  const auto events = capture.events();
  const auto removed = std::ranges::find_if(
      events, [](const auto& e) { return e.message == "removed OVL session from active sessions"; });
  ASSERT_NE(removed, events.end());
  auto value = [&](std::string_view name) -> std::optional<logging::FieldValue> {
    for (const auto& f : removed->fields)
      if (f.name == name) return f.value;
    return std::nullopt;
  };
  EXPECT_EQ(value("direction"), logging::FieldValue(std::string("Incoming")));
  EXPECT_EQ(value("remote"), logging::FieldValue(auth::link::PeerAddress::from(low.key).to_string()));
  // Only the presence of the field is checked; its value depends on how far the clock has moved.
  EXPECT_TRUE(value("session_duration_ms"));
  // The worker names the peer it sends to.
  const auto unencoded = std::ranges::find_if(
      events, [](const auto& e) { return e.message == "send worker failed to encode message"; });
  ASSERT_NE(unencoded, events.end());
  EXPECT_TRUE(std::ranges::any_of(unencoded->fields, [&](const logging::Field& f) {
    return f.name == "remote" && f.value == logging::FieldValue(auth::link::PeerAddress::from(high.key).to_string());
  }));
}

TEST_F(OverlaySessionsTest, ShutdownEndsEverySessionAndReleasesTheTopic) {
  start(low);
  start(high);
  up();
  // Returns only after the session tasks have ended, so the dialler's loop end is already in the
  // script.
  vt.run(low.sessions->shutdown());
  vt.run_until_idle();
  EXPECT_EQ(low.script.ends, (std::vector<LoopEnd>{LoopEnd::Shutdown}));
  // Releasing the topic means dropping the acceptor, whose destructor takes the name out of the
  // endpoint's map.
  EXPECT_FALSE(low.endpoint->topics.contains(std::string(kDocSyncTopic)));
  low.sessions->link_up(high.key, true);
  vt.run_until_idle();
  // Still the one attempt from before: a link reported after shutdown starts no connector.
  EXPECT_EQ(low.endpoint->connects.size(), 1u);
}

}  // namespace
}  // namespace zelto::peer::overlay

namespace zelto::peer::overlay {
namespace {

namespace proto = sync_docs::protocol;

// Builds the encoded field a remote would send. The flags are raw codes and not enum values, so
// that a code without a known flag can be sent as well.
std::vector<std::uint8_t> field_of(std::uint32_t min, std::uint32_t max, std::vector<std::uint64_t> flags) {
  proto::SyncNegotiation n{.min_supported_version = min, .max_supported_version = max, .flags = std::move(flags)};
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(n.encode(out));
  return out;
}

TEST(OverlayNegotiation, TheSmallerMaximumWinsWhenTheRangesMeet) {
  using F = proto::ProtocolFlag;
  const std::vector<std::uint8_t> garbled{0x00};
  // Each case expects either a version or a failure. The version is the smaller maximum, if it is
  // no lower than the larger minimum: 15 to 22 against 13 to 27 gives 22, while 21 to 27 against
  // 13 to 20 gives 20, below 21, and fails.
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> remote;
    std::uint32_t local_min, local_max;
    std::optional<std::uint32_t> version;
    std::optional<NegotiationFailure> failure;
    std::vector<proto::ProtocolFlag> flags;
    proto::ProtocolFlags local_flags;
  } cases[] = {
      {"no field", std::nullopt, 13, 27, std::nullopt, NegotiationFailure::Missing, {}, {}},
      {"a field that does not decode", garbled, 13, 27, std::nullopt, NegotiationFailure::Undecodable, {}, {}},
      {"ranges that do not meet", field_of(21, 27, {}), 13, 20, std::nullopt, NegotiationFailure::NoCompatibleVersion,
       {}, {}},
      {"remote inside local", field_of(15, 22, {}), 13, 27, 22u, std::nullopt, {}, {}},
      {"a meeting point beyond what this build runs", field_of(28, 40, {}), 13, 40, std::nullopt,
       NegotiationFailure::NoCompatibleVersion, {}, {}},
      {"an unknown flag code is left out", field_of(13, 27, {4, 9, 2}), 13, 27, 27u, std::nullopt,
       {F::PreferOvl, F::NoV2}, {}},
      // Document formats that differ are no mismatch here: the session passes the stricter format
      // on to the other side.
      {"document-format flags that differ", field_of(13, 27, {proto::code(F::NoV2)}), 13, 27, 27u, std::nullopt,
       {F::NoV2}, {F::NoV3, F::Ds509Fix}},
      {"a remote stricter than the local side", field_of(13, 27, {proto::code(F::NoV3), proto::code(F::NoV2)}), 13, 27,
       27u, std::nullopt, {F::NoV3, F::NoV2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const std::uint8_t>> remote;
    // Only a view of the bytes in `c`, which outlives the call.
    if (c.remote) remote = std::span<const std::uint8_t>(*c.remote);
    // A new capture for each case, so the check for at least one event cannot be met by an earlier
    // case.
    logging::LogCapture capture;
    auto r = negotiate_protocol(remote, c.local_min, c.local_max, c.local_flags, "incoming", "peer-address");
    // Every event names the stream's direction and the remote.
    const auto events = capture.events();
    // A negotiation that succeeds has to log something too, not only one that fails.
    EXPECT_FALSE(events.empty());
    for (const auto& e : events) {
      if (e.target != kOverlayTarget) continue;
      SCOPED_TRACE(e.message);
      EXPECT_TRUE(std::ranges::count_if(e.fields, [](const logging::Field& f) {
                    return f.name == "direction" || f.name == "remote_peer_address";
                  }) == 2);
    }
    if (c.failure) {
      // Ends the test when a result is there, because error() may only be read on a failed one.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(proto::number(r->version), *c.version);
    // Compared in the order in which the result yields them, so a flag that is missing, added or
    // out of place fails the case. The local flags do not appear among them.
    EXPECT_EQ(std::vector<proto::ProtocolFlag>(r->remote_flags.begin(), r->remote_flags.end()), c.flags);
  }
}

}  // namespace
}  // namespace zelto::peer::overlay
