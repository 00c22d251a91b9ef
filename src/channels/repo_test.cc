/*
 * Drives a ChannelRepo on a virtual clock while the tests themselves play the connection side of
 * each peer. A PeerLink's sender is registered with the repository, requests come out of its
 * receiver, and the test answers, drops or ignores them to steer the waiting caller. Time moves
 * only through the fixture's clock, so timeouts of many seconds are checked exactly and without
 * real waiting. Where an outcome has no return value, as with the retry helper, the tests read it
 * from log records captured by the fixture's sink. Work on other tasks becomes visible only after
 * the clock has run them, hence the run_until_idle calls between steps.
 */
#include "channels/repo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "time/virtual_time.h"

namespace zelto::channels {
namespace {

using auth::identity_data::IdentityData;
using auth::identity_data::IdentityDataFields;
using base::PeerPubkey;

// Fills all 33 bytes with one value, so calls with the same number give equal keys and a test can
// rebuild a key instead of keeping it.
PeerPubkey key(std::uint8_t b) { return PeerPubkey(std::vector<std::uint8_t>(33, b)); }

// The number ends up in site_id, which lets a test tell which of several registrations for one
// peer is in force.
IdentityData identity(std::uint8_t b) {
  IdentityDataFields f;
  f.app_name = "app";
  f.site_id = b;
  f.pk = key(b);
  return IdentityData(std::move(f));
}

// A channel whose connection-side ends are already gone: enough to hand over.
Channel make_channel(std::uint64_t local_conn_id) {
  auto [in_tx, in_rx] = runtime::mpsc::channel<Inbound>(1);
  auto [out_tx, out_rx] = runtime::mpsc::channel<Outbound>(1);
  auto [ready_tx, ready_rx] = runtime::watch::channel<std::uint64_t>(0);
  auto [ack_tx, ack_rx] = runtime::watch::channel<std::optional<std::uint64_t>>(std::nullopt);
  auto [size_tx, size_rx] = runtime::watch::channel<std::uint32_t>(2048);
  auto [close_tx, close_rx] = runtime::mpsc::unbounded_channel<CloseNotice>();
  // For an argument of 7 the first three values are 7, 7 and 107. Tests recognise the channel by
  // its local_conn_id, here 7.
  return Channel(ChannelParts{local_conn_id, local_conn_id, 100 + local_conn_id, 6, identity(1), 15, {},
                              std::move(in_rx), std::move(out_tx), std::move(ready_rx), std::move(ack_rx),
                              std::move(size_rx), std::move(close_tx)});
}

struct RecordingService final : Service {
  std::vector<std::uint64_t> opened;
  // Keeps only the id. The channel is a by-value parameter and is destroyed when the call returns.
  void channel_opened(Channel channel) override { opened.push_back(channel.local_conn_id()); }
};

// One virtual connection's request queue, as its channel layer holds it.
struct PeerLink {
  // Registration goes through a const PeerLink, so the link keeps its own sender and the queue
  // does not close for rx when the repository lets go of its copy.
  RepoRequestSender tx;
  runtime::mpsc::Receiver<RepoRequest> rx;
  static PeerLink make() {
    // With room for one request, a single untaken entry blocks the queue. The stuck-peer tests
    // depend on this, and ChannelVirtProtocol::run uses the same capacity.
    auto [tx, rx] = runtime::mpsc::channel<RepoRequest>(1);
    return PeerLink{std::move(tx), std::move(rx)};
  }
  // Never waits. Nullopt means either an empty queue or a request of another kind at its head, and
  // in the second case that request has been taken out and is lost.
  std::optional<RepoRequest::Open> take_open() {
    auto r = rx.try_recv();
    if (!r) return std::nullopt;
    auto* open = std::get_if<RepoRequest::Open>(&r->request);
    if (open == nullptr) return std::nullopt;
    return std::move(*open);
  }
};

// Copies the records whose text matches exactly, in the order the sink lists them, so rewording a
// log message in the code under test breaks these tests.
std::vector<logging::CaptureSink::Record> named(const logging::CaptureSink& sink, std::string_view message) {
  std::vector<logging::CaptureSink::Record> out;
  for (auto& e : sink.events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

// Gives the first field with that name. A missing field yields nullopt, which is unequal to any
// expected value, so the comparison in the test fails rather than passing silently.
std::optional<logging::FieldValue> field_of(const logging::CaptureSink::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

class ChannelRepoTest : public ::testing::Test {
 protected:
  ChannelRepoTest() : sinks_(logging::installed_sinks_and(sink_)) {}
  ~ChannelRepoTest() override {
    // Releases the repository's handle first and then lets remaining tasks run out while the clock
    // and the log sinks still exist. Plain member destruction would drop repo_ and then vt_ with
    // no run in between.
    repo_.reset();
    vt_.run_until_idle();
  }

  // Runs the registration to its end before returning, so the next statement can count on the peer
  // being known.
  void add(const PeerPubkey& peer, const PeerLink& link, std::uint8_t id) {
    vt_.run(repo_->add_peer(peer, link.tx, identity(id)));
  }

  // Declaration order matters from here on: sinks_ is built from sink_, and repo_ from a handle of
  // vt_, so each must come after what it uses.
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks_;
  time::VirtualTime vt_;
  std::shared_ptr<ChannelRepo> repo_ = ChannelRepo::create(utils::TaskExecutor(vt_.handle()));
};

TEST_F(ChannelRepoTest, ServicesAreReplacedByALaterRegistrationAndGoneAfterShutdown) {
  auto first = std::make_shared<RecordingService>();
  auto second = std::make_shared<RecordingService>();
  EXPECT_EQ(repo_->get_service(4), nullptr);
  repo_->register_service(4, first);
  repo_->register_service(4, second);
  EXPECT_EQ(repo_->get_service(4), second);
  EXPECT_EQ(repo_->get_service(5), nullptr);
  vt_.run(repo_->shutdown());
  EXPECT_EQ(repo_->get_service(4), nullptr);
  EXPECT_EQ(repo_->in_flow_config(), InFlowConfig{});
}

TEST_F(ChannelRepoTest, PeersAreListedWithTheirIdentitiesUntilRemoved) {
  auto a = PeerLink::make();
  auto b = PeerLink::make();
  add(key(1), a, 1);
  add(key(2), b, 2);
  add(key(2), b, 3);  // a newer connection replaces the entry
  auto listed = vt_.run(repo_->peer_identities());
  ASSERT_EQ(listed.size(), 2u);
  // The listing order is not assumed, so the expected id is chosen by key. For key(2) a site_id of
  // 2 would mean that the older entry had survived.
  for (auto& [peer, id] : listed) EXPECT_EQ(id->site_id, peer == key(1) ? 1u : 3u);
  vt_.run(repo_->remove_peer(key(1)));
  listed = vt_.run(repo_->peer_identities());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, key(2));
}

TEST_F(ChannelRepoTest, AnOpenWaitsForThePeerToConnect) {
  auto opening = vt_.spawn("open", repo_->open_channel(6, key(1)));
  // Ten seconds stays below the thirty after which an open gives up, so the request must still be
  // waiting.
  vt_.advance(std::chrono::seconds(10));
  EXPECT_FALSE(opening.is_finished());
  auto link = PeerLink::make();
  add(key(1), link, 1);
  vt_.run_until_idle();
  auto open = link.take_open();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->service, 6u);
  ASSERT_TRUE(std::move(open->response).send({open->ctx, make_channel(7)}).has_value());
  vt_.run_until_idle();
  ASSERT_TRUE(opening.is_finished());
  auto got = opening.blocking_join();
  // Two layers are unwrapped here: the outer one is the outcome of joining the task, the inner one
  // the result of the open itself.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got).local_conn_id(), 7u);
}

TEST_F(ChannelRepoTest, AnOpenToAPeerThatNeverConnectsTimesOutAfterThirtySeconds) {
  const auto start = vt_.now();
  auto result = vt_.run(repo_->open_channel(6, key(1)));
  EXPECT_EQ(vt_.now(), start + std::chrono::seconds(30));
  EXPECT_EQ(result.error(), OpenError::timed_out());
  // The caller can have its error before the clean-up record is written, so outstanding work runs
  // before the log is read.
  vt_.run_until_idle();
  auto cleaned = named(*sink_, "Cleaned up open request");
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(field_of(cleaned[0], "was_pending"), logging::FieldValue(true));
  // Each test has a fresh repository, whose first open gets ctx 0.
  EXPECT_EQ(field_of(cleaned[0], "event"), logging::FieldValue(std::string("DroppedOpenRequest { ctx: 0 }")));
}

TEST_F(ChannelRepoTest, AnOpenWhoseTaskIsDroppedUnstartedIsWithdrawn) {
  auto link = PeerLink::make();
  { auto never_awaited = repo_->open_channel(6, key(1)); }
  vt_.run_until_idle();
  auto cleaned = named(*sink_, "Cleaned up open request");
  ASSERT_EQ(cleaned.size(), 1u);
  // The request was pending although its task never ran, and destroying the task is enough to
  // withdraw it. The peer that connects below must therefore receive nothing.
  EXPECT_EQ(field_of(cleaned[0], "was_pending"), logging::FieldValue(true));
  add(key(1), link, 1);
  vt_.run_until_idle();
  EXPECT_FALSE(link.take_open().has_value());
}

TEST_F(ChannelRepoTest, ThePeersAnswersReachTheCaller) {
  for (auto answer : {OpenError::refused(ChannelError::ServiceUnavailable), OpenError::connection_closed()}) {
    auto link = PeerLink::make();
    // The second pass registers key(1) again, replacing the entry whose link ended with the first
    // pass.
    add(key(1), link, 1);
    auto opening = vt_.spawn("open", repo_->open_channel(9, key(1)));
    vt_.run_until_idle();
    auto open = link.take_open();
    ASSERT_TRUE(open.has_value());
    // An explicit connection_closed answer ends the open. This differs from dropping the response
    // unanswered, which leaves the open waiting for the peer's next connection.
    ASSERT_TRUE(std::move(open->response).send({open->ctx, std::unexpected(answer)}).has_value());
    vt_.run_until_idle();
    ASSERT_TRUE(opening.is_finished());
    EXPECT_EQ(opening.blocking_join()->error(), answer) << answer.debug();
  }
}

TEST_F(ChannelRepoTest, AnUnansweredOpenIsSentAgainToThePeersNextConnection) {
  auto first = PeerLink::make();
  add(key(1), first, 1);
  auto opening = vt_.spawn("open", repo_->open_channel(6, key(1)));
  vt_.run_until_idle();
  auto open = first.take_open();
  ASSERT_TRUE(open.has_value());
  // Saved now because the reset below destroys the request. The same number on the second
  // connection shows that the original request was sent again rather than a new one made.
  const auto ctx = open->ctx;
  open.reset();  // the connection ends without answering
  vt_.run(repo_->remove_peer(key(1)));
  vt_.advance(std::chrono::seconds(5));
  EXPECT_FALSE(opening.is_finished());
  auto second = PeerLink::make();
  add(key(1), second, 1);
  vt_.run_until_idle();
  auto again = second.take_open();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ctx, ctx);
  ASSERT_TRUE(std::move(again->response).send({ctx, make_channel(3)}).has_value());
  vt_.run_until_idle();
  ASSERT_TRUE(opening.is_finished());
  EXPECT_TRUE(opening.blocking_join()->has_value());
}

TEST_F(ChannelRepoTest, AnotherPeersConnectionSendsNothingAgain) {
  auto a = PeerLink::make();
  add(key(1), a, 1);
  auto one = vt_.spawn("open", repo_->open_channel(6, key(1)));
  auto two = vt_.spawn("open", repo_->open_channel(0, key(1)));
  vt_.run_until_idle();
  // Holding the taken requests keeps their response ends alive, so both opens stay unanswered but
  // not abandoned while the other peer connects.
  std::vector<RepoRequest::Open> taken;
  for (int i = 0; i < 2; ++i) {
    auto open = a.take_open();
    ASSERT_TRUE(open.has_value()) << i;
    taken.push_back(std::move(*open));
    // The queue holds one request, so the second open can enter it only after the first was taken
    // and the repository has run again.
    vt_.run_until_idle();
  }
  auto b = PeerLink::make();
  add(key(2), b, 2);
  vt_.run_until_idle();
  EXPECT_FALSE(a.take_open().has_value());
  EXPECT_FALSE(b.take_open().has_value());
}

TEST_F(ChannelRepoTest, AStuckPeerDelaysOnlyTheOpensAddressedToIt) {
  // The stuck peer's channel layer takes nothing from its queue.
  auto stuck = PeerLink::make();
  // Occupies the only slot before the peer is registered, so an open addressed to it can never be
  // queued.
  ASSERT_TRUE(stuck.tx.try_send(RepoRequest{RepoRequest::OpenConcurrent{0, ConcurrentEagerness::Active,
                                                                        runtime::oneshot::channel<std::monostate>().first}})
                  .has_value());
  add(key(1), stuck, 1);
  auto live = PeerLink::make();
  add(key(2), live, 2);
  const auto start = vt_.now();
  auto to_stuck = vt_.spawn("open", repo_->open_channel(6, key(1)));
  vt_.run_until_idle();
  auto to_live = vt_.spawn("open", repo_->open_channel(6, key(2)));
  vt_.run_until_idle();
  auto open = live.take_open();
  ASSERT_TRUE(open.has_value());
  ASSERT_TRUE(std::move(open->response).send({open->ctx, make_channel(1)}).has_value());
  vt_.run_until_idle();
  ASSERT_TRUE(to_live.is_finished());
  EXPECT_TRUE(to_live.blocking_join()->has_value());
  // No virtual time has passed, so the live peer's open did not wait on any timeout of the stuck
  // one.
  EXPECT_EQ(vt_.now(), start);
  vt_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(to_stuck.is_finished());
  EXPECT_EQ(to_stuck.blocking_join()->error(), OpenError::timed_out());
}

TEST_F(ChannelRepoTest, OpensFailAtOnceOnceTheWorkerIsGone) {
  vt_.run(repo_->shutdown());
  vt_.run_until_idle();
  auto result = vt_.run(repo_->open_channel(6, key(1)));
  // The error is an internal one and not timed_out, which sets a stopped repository apart from a
  // peer that is merely absent.
  EXPECT_EQ(result.error(), OpenError::internal("repo oneshot closed early"));
}

class RetryTest : public ChannelRepoTest {
 protected:
  // Each attempt may last two seconds, so three unanswered attempts take six. The label "blob" is
  // for the log, while 4 is the service id sent in the request.
  void retry(std::uint32_t max_retries, const PeerPubkey& peer) {
    vt_.run(open_channel_with_retry(std::chrono::seconds(2), max_retries, repo_, peer, "blob", 4));
  }
  std::vector<std::uint64_t> timeout_attempts() const {
    std::vector<std::uint64_t> out;
    for (auto& e : named(*sink_, "concurrent channel open request timed out waiting to be queued, will retry")) {
      // Expects the attempt number as an unsigned 64-bit value; std::get throws if the field holds
      // another type.
      out.push_back(std::get<std::uint64_t>(*field_of(e, "attempt")));
    }
    return out;
  }
  std::size_t count(std::string_view message) const { return named(*sink_, message).size(); }
};

TEST_F(RetryTest, NoAttemptsOnlyWarnsAtTheEnd) {
  retry(0, key(1));
  EXPECT_EQ(count("concurrent channel open request failed to queue after all retries"), 1u);
  // The peer is not registered, so even one attempt would have logged this message. Its absence
  // shows that zero retries means no attempt at all.
  EXPECT_EQ(count("failed to request concurrent channel open"), 0u);
}

TEST_F(RetryTest, AnUnknownPeerEndsAfterOneDebugLine) {
  retry(3, key(9));
  auto failed = named(*sink_, "failed to request concurrent channel open");
  // Three attempts were allowed, but an unknown peer is final: there is one record and no closing
  // warning about exhausted retries.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field_of(failed[0], "error"), logging::FieldValue(std::string("peer not found (not connected)")));
  EXPECT_EQ(field_of(failed[0], "service"), logging::FieldValue(std::string("blob")));
  EXPECT_EQ(count("concurrent channel open request failed to queue after all retries"), 0u);
}

TEST_F(RetryTest, ACompletionThatNeverComesIsRetriedMaxRetriesTimes) {
  // The channel layer takes each request and keeps its completion without firing it.
  auto link = PeerLink::make();
  add(key(1), link, 1);
  // Keeps the completions alive. Dropping one would count as a lost connection and end the retries
  // early.
  std::vector<RepoRequest> kept;
  // The queue and the vector are passed as parameters, not captured: a coroutine stores its
  // parameters in its frame, whereas captures would die with the temporary lambda. Both referenced
  // objects are declared earlier and so outlive the task handle.
  auto taker = vt_.spawn("taker", [](runtime::mpsc::Receiver<RepoRequest>& rx,
                                     std::vector<RepoRequest>& kept) -> runtime::Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await rx.recv();
      if (!r) co_return;
      kept.push_back(std::move(*r));
    }
  }(link.rx, kept));
  const auto start = vt_.now();
  retry(3, key(1));
  EXPECT_EQ(timeout_attempts(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(count("concurrent channel open request failed to queue after all retries"), 1u);
  // Three attempts of two seconds each, with no extra pause between them or after the last.
  EXPECT_EQ(vt_.now(), start + std::chrono::seconds(6));
  ASSERT_EQ(kept.size(), 3u);
  auto* concurrent = std::get_if<RepoRequest::OpenConcurrent>(&kept[0].request);
  ASSERT_NE(concurrent, nullptr);
  EXPECT_EQ(concurrent->service, 4u);
  EXPECT_EQ(concurrent->eagerness, ConcurrentEagerness::Active);
}

TEST_F(RetryTest, AFullQueueCostsAnAttemptInsteadOfWaitingForEver) {
  auto stuck = PeerLink::make();
  ASSERT_TRUE(stuck.tx.try_send(RepoRequest{RepoRequest::OpenConcurrent{0, ConcurrentEagerness::Active,
                                                                        runtime::oneshot::channel<std::monostate>().first}})
                  .has_value());
  add(key(1), stuck, 1);
  retry(2, key(1));
  // Waiting for room in the queue counts against the attempt's time, so the attempts run out even
  // though no request ever reaches the queue.
  EXPECT_EQ(timeout_attempts(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(count("concurrent channel open request failed to queue after all retries"), 1u);
}

TEST_F(RetryTest, TheCompletionOrItsLossEndsTheRetries) {
  for (bool fire : {true, false}) {
    auto link = PeerLink::make();
    add(key(1), link, 1);
    auto answer = vt_.spawn("answer", [](runtime::mpsc::Receiver<RepoRequest>& rx, bool fire) -> runtime::Task<void> {
      auto r = co_await rx.recv();
      if (!r) co_return;
      auto& request = std::get<RepoRequest::OpenConcurrent>(r->request);
      // When not fired, the completion is destroyed unsent as the coroutine ends, and the retry
      // helper sees that as a closed connection.
      if (fire) (void)std::move(request.completion).send(std::monostate{});
    }(link.rx, fire));
    retry(3, key(1));
    EXPECT_TRUE(timeout_attempts().empty());
  }
  // The counts cover both passes, as the sink is shared: the fired completion gives the success
  // record and the dropped one the failure record.
  EXPECT_EQ(count("concurrent channel open request queued successfully"), 1u);
  EXPECT_EQ(count("concurrent channel open request failed: connection closed before queuing"), 1u);
}

TEST_F(RetryTest, AGoneRepositoryStopsTheRetries) {
  // An empty weak_ptr locks to null just as an expired one does, so no repository has to be
  // created and destroyed.
  std::weak_ptr<ChannelRepo> gone;
  vt_.run(open_channel_with_retry(std::chrono::seconds(2), 3, gone, key(1), "replication", 0));
  EXPECT_EQ(count("channel_repo dropped, stopping channel open retry (this should only happen during shutdown)"), 1u);
}

}  // namespace
}  // namespace zelto::channels
