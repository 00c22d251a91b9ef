/*
 * Runs the channel protocol of a virtual connection on virtual time, with the test in the place of
 * the repository and of the physical connections. The fixture starts a protocol task through the
 * acceptor, feeds it events on the connection's command queue and reads what it writes from the
 * action queue of each attached link. A write counts as done once `Flushed` is posted for it, so
 * helpers that take actions report that too. Tasks move when the test runs the runtime or advances
 * its clock, so checks after such a call see a settled state. Two ends can be joined by pump
 * tasks; the other tests inject whole messages by hand.
 */
#include "channels/virt_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "channels/codec.h"
#include "channels/wire.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "multiplexer/test_support.h"
#include "multiplexer/virt/ingress.h"
#include "time/virtual_time.h"
#include "tlv/envelope.h"
#include "utils/task_executor.h"

namespace zelto::channels {
namespace {

using namespace std::chrono_literals;
using auth::identity_data::IdentityData;
using auth::identity_data::IdentityDataFields;
using multiplexer::ActivePhyHandle;
using multiplexer::ChunkReceived;
using multiplexer::CredentialChanged;
using multiplexer::CredentialKind;
using multiplexer::Flushed;
using multiplexer::LegacyTransport;
using multiplexer::PeerId;
using multiplexer::PhyAction;
using multiplexer::PhyAdded;
using multiplexer::PhyId;
using multiplexer::PhyRemoved;
using multiplexer::StatusReceived;
using multiplexer::Unit;
using multiplexer::VirtEvent;
using multiplexer::VirtualConn;

// Different `b` give different keys, which is how the tests tell peers apart.
base::PeerPubkey key_of(std::uint8_t b) { return base::PeerPubkey(std::vector<std::uint8_t>(33, b)); }

// Identities differ only in their key; the app name is the one the tests use for their
// connections.
IdentityData identity_of(const base::PeerPubkey& key) {
  IdentityDataFields f;
  f.app_name = "app";
  f.site_id = 7;
  f.pk = key;
  return IdentityData(std::move(f));
}

// Keeps every channel it is given.
struct VirtKeepingService final : Service {
  // Holds channels in the order they were opened, for all ends whose repository came from
  // `make_repo`. A test that uses several ends has to allow for what earlier ones left here, or
  // clear it.
  std::vector<Channel> channels;
  void channel_opened(Channel channel) override { channels.push_back(std::move(channel)); }
};

// One side's virtual connection running the channel protocol, as the repository would run it.
struct End {
  std::shared_ptr<ChannelRepo> repo;
  std::shared_ptr<VirtualConn> conn;
  // Dropping this sender is itself the repository's signal to end, so it has to be kept for as
  // long as the connection should run.
  std::optional<runtime::oneshot::Sender<Unit>> repo_trigger;
  // `task` runs a member coroutine of this object, so it must not be reset or replaced while the
  // task is running.
  std::unique_ptr<multiplexer::VirtProtocol> protocol;
  runtime::JoinHandle<VirtEnd> task;

  // A failing `ASSERT_TRUE` leaves `post` alone: the failure is recorded and the calling helper or
  // test goes on.
  void post(VirtEvent e) const { ASSERT_TRUE(conn->commands.try_send(std::move(e))); }
};

// The test's end of a link: the protocol puts actions into the queue and the test takes them out.
// Dropping it closes the queue, which the protocol meets as a dead link.
struct Phy {
  runtime::mpsc::Receiver<PhyAction> actions;
  PhyId id;
};

std::string text_of(const SharedBytes& b) {
  auto s = b.span();
  return {s.begin(), s.end()};
}

class VirtProtocolTest : public ::testing::Test {
 protected:
  // Tasks are ended here, before the members go, because they use their protocol object and `vt_`.
  // `valid()` is asked first because an `End` that never reached `start` has no task to query.
  ~VirtProtocolTest() override {
    for (auto& e : ends_) {
      if (e.task.valid() && !e.task.is_finished()) {
        e.conn->local_shutdown();
        vt_.run_until_idle();
      }
    }
    // A pump may still be waiting for an action or a permit; the run that follows lets the abort
    // take effect while `vt_` exists.
    for (auto& h : pumps_) h.abort();
    vt_.run_until_idle();
  }

  // Adding at the back of a deque leaves references to its elements valid, so a test may hold
  // several `End&` at once. A vector would break that.
  End& make_end() { return ends_.emplace_back(); }

  // Each call makes a separate repository, as two peers need, but all of them share `service_`, so
  // channels opened by any peer land in one list.
  std::shared_ptr<ChannelRepo> make_repo() {
    auto repo = ChannelRepo::create(utils::TaskExecutor(vt_.handle()));
    repo->register_service(kBlobServiceId, service_);
    return repo;
  }

  // A virtual connection to `remote` on `repo`, its protocol made by the acceptor.
  void start(End& e, const base::PeerPubkey& remote, time::Duration watchdog = 100s,
             std::shared_ptr<ChannelRepo> repo = nullptr) {
    e.repo = repo ? repo : make_repo();
    // The acceptor may be a local: the protocol it makes holds the shared state by `shared_ptr`
    // and outlives it.
    ChannelVirtAcceptor acceptor(e.repo, watchdog, mesh_);
    e.protocol = vt_.run(acceptor.accept("app", 15, {3, 2}));
    auto [cmd_tx, cmd_rx] = runtime::mpsc::unbounded_channel<VirtEvent>();
    auto [local_tx, local_rx] = runtime::oneshot::channel<Unit>();
    auto [repo_tx, repo_rx] = runtime::oneshot::channel<Unit>();
    e.conn =
        std::make_shared<VirtualConn>(1, 2, 15, std::vector<std::uint8_t>{}, std::move(cmd_tx), std::move(local_tx));
    e.repo_trigger.emplace(std::move(repo_tx));
    // The task takes over the receiving halves, while the sending ones stay with `conn` and
    // `repo_trigger` for the test to use.
    multiplexer::VirtTaskParts parts{e.conn, std::move(cmd_rx), std::move(local_rx), std::move(repo_rx), nullptr,
                                     "app",  PeerId{remote},    identity_of(remote)};
    // `run` is called rather than `run_phys` because it returns the `VirtEnd` that `ended` hands
    // to the checks. The cast relies on `ChannelVirtAcceptor` making this type.
    auto* proto = static_cast<ChannelVirtProtocol*>(e.protocol.get());
    e.task = vt_.spawn("virtual_connection", proto->run(std::move(parts)));
    vt_.run_until_idle();
  }

  // A physical connection attached to `e` whose handshake flush is done.
  Phy attach(End& e, std::uint64_t id, LegacyTransport t = LegacyTransport::Tcp, bool keeper = false,
             bool prefer_ovl = false) {
    // The link has to be known before a flush can be reported for it, hence the order of the two
    // events. Messages that were waiting for a link may already be in `actions` when this returns.
    auto [tx, rx] = runtime::mpsc::channel<PhyAction>(8);
    e.post(PhyAdded{ActivePhyHandle{std::move(tx), PhyId{id}, t, {}, keeper, prefer_ovl}});
    e.post(Flushed{PhyId{id}});
    vt_.run_until_idle();
    return Phy{std::move(rx), PhyId{id}};
  }

  // Carries what `from` writes on its link to `to`, each chunk or status holding one of `to`'s
  // ingress permits, and reports every write flushed.
  // After `limit` writes the link is cut: the pump stops, dropping its end of the action queue.
  void link(End& from, Phy phy, End& to, PhyId to_id, std::size_t limit = SIZE_MAX) {
    // The lambda captures nothing and gets all it needs as parameters, because parameters are kept
    // in the coroutine's frame. Captures would live in the lambda object, which is gone once
    // `link` returns while the pump is still running.
    auto carry = [](runtime::mpsc::Receiver<PhyAction> rx, PhyId from_id, std::shared_ptr<VirtualConn> src,
                    std::shared_ptr<VirtualConn> dst, PhyId dst_id, std::size_t limit) -> runtime::Task<void> {
      for (std::size_t n = 0; n < limit; ++n) {
        auto a = co_await rx.recv();
        if (!a) co_return;
        // With all permits of `dst` in use the pump waits here and reports no flush, so the
        // writing side is held back as it would be by a slow network.
        auto permit = co_await dst->ingress_limiter->acquire();
        if (!permit) co_return;
        // The flush goes to the side that wrote, after the delivery to the other. Both results are
        // dropped because either end may have stopped by then, as when the test shuts one side
        // down first.
        VirtEvent ev =
            std::holds_alternative<multiplexer::Chunk>(a->message)
                ? VirtEvent{ChunkReceived{dst_id, multiplexer::testing::as_read(std::get<multiplexer::Chunk>(a->message)),
                                          std::move(*permit)}}
                : VirtEvent{StatusReceived{dst_id, std::get<multiplexer::Status>(a->message), std::move(*permit)}};
        (void)dst->commands.try_send(std::move(ev));
        (void)src->commands.try_send(VirtEvent{Flushed{from_id}});
      }
    };
    pumps_.push_back(vt_.spawn("pump", carry(std::move(phy.actions), phy.id, from.conn, to.conn, to_id, limit)));
  }

  // Hands `e` one whole message on its link `id` as the peer's message `index`.
  void deliver(End& e, PhyId id, std::uint64_t index, SharedBytes bytes) {
    // Does not wait for a permit: a window that is used up fails the test at once. Tests number
    // the messages of each `End` from 0 upwards.
    auto permit = e.conn->ingress_limiter->try_acquire();
    ASSERT_TRUE(permit);
    e.post(ChunkReceived{id, multiplexer::Chunk{index, multiplexer::MessageMode::Reliable, 0, true, std::move(bytes)},
                         std::move(*permit)});
    vt_.run_until_idle();
  }

  // The channel messages `e` wrote on the link (each whole in one chunk), each write then flushed.
  std::vector<Received> written(End& e, Phy& phy) {
    std::vector<Received> out;
    // Reporting the flush and running to idle inside the loop lets the protocol queue its next
    // write before `try_recv` looks again, so the loop ends only when nothing more is ready.
    // Statuses are flushed as well but not returned.
    while (auto a = phy.actions.try_recv()) {
      if (auto* c = std::get_if<multiplexer::Chunk>(&a->message)) {
        // Holds for the small control messages these tests expect; a payload split over several
        // chunks would fail here.
        EXPECT_TRUE(c->is_end_of_message);
        out.push_back(receive_channel_message(multiplexer::testing::as_read(*c).data));
      }
      e.post(Flushed{phy.id});
      vt_.run_until_idle();
    }
    return out;
  }

  // Joins the task, so it is called once per `End`. A failed join gives `ChannelsEnded`, an end
  // that no test here expects, so it cannot pass for one of the ends under test.
  VirtEnd ended(End& e) {
    EXPECT_TRUE(e.task.is_finished());
    auto r = e.task.blocking_join();
    return r ? *r : VirtEnd::ChannelsEnded;
  }

  // Declared first and so destroyed last, since everything below runs on it.
  time::VirtualTime vt_;
  std::shared_ptr<VirtKeepingService> service_ = std::make_shared<VirtKeepingService>();
  std::vector<VirtualConnUp> ups_;
  // Returning true says that the mesh still listens. `active_changed` stays empty, so that news is
  // dropped.
  VirtMeshEvents mesh_{[this](const VirtualConnUp& u) {
                         ups_.push_back(u);
                         return true;
                       },
                       {}};
  // Owned here so that every task has ended before its protocol object goes.
  std::deque<End> ends_;
  std::vector<runtime::JoinHandle<void>> pumps_;
};

// Builds requests that `encode_channel_message` cannot, such as lossy ones: `ChannelMessage` has
// no mode, and `into_versioned` marks each open as `Reliable`. The body is made first because the
// header carries its size.
SharedBytes encode_compat(const wire::CompatMessage& m) {
  auto body = wire::to_cbor(m);
  tlv::Header header(std::nullopt, {tlv::TypeTag::CBOR}, body.size());
  std::vector<std::uint8_t> out;
  tlv::encode_to_writer(header, out);
  out.insert(out.end(), body.begin(), body.end());
  return SharedBytes(std::move(out));
}

// Payload `i` of one direction: incompressible, so each takes several chunks.
std::string payload_of(const std::string& tag, int i) {
  // The seed depends only on the index and the tag's first letter, so the receiver can work out
  // the expected bytes by itself. For `i` = 2 the tag `ab` gives 2 * 7919 + 97 = 15935 and `ba`
  // gives 15936, so the two directions differ.
  std::mt19937 rng(static_cast<std::uint32_t>(i * 7919 + tag[0]));
  std::string p = tag + std::to_string(i) + ":";
  // `resize` fills up with zero bytes and the loop overwrites them from `tag.size() + 4` on, which
  // leaves the readable prefix whole for indexes of up to three digits. For `ab12:` the prefix
  // takes bytes 0 to 4, byte 5 stays zero and the random bytes start at 6.
  p.resize(70000);
  for (std::size_t k = tag.size() + 4; k < p.size(); ++k) p[k] = static_cast<char>(rng());
  return p;
}

// Moves 30 payloads each way while the first link dies, and expects a second link to finish the
// job with nothing lost, repeated or reordered: the receivers compare the `i`-th arrival with
// payload `i`.
TEST_F(VirtProtocolTest, TwoPeersCarryAChannelBothWaysAcrossACutLink) {
  const auto ka = key_of(1), kb = key_of(2);
  End& a = make_end();
  End& b = make_end();
  start(a, kb);
  start(b, ka);
  // The first links are cut after some writes each, in the middle of the traffic.
  link(a, attach(a, 1), b, PhyId{1}, 40);
  // The budgets count statuses as well as chunks, and they differ so that the two directions break
  // off at different points.
  link(b, attach(b, 1), a, PhyId{1}, 25);
  // One from each end, as both report to the fixture's `ups_`.
  EXPECT_EQ(ups_.size(), 2u);

  auto opening = vt_.spawn("open", a.repo->open_channel(kBlobServiceId, kb));
  vt_.run_until_idle();
  ASSERT_TRUE(opening.is_finished());
  auto opened = opening.blocking_join();
  // Two layers to check: the join of the task, then the result of the open itself.
  ASSERT_TRUE(opened && *opened);
  Channel mine = std::move(**opened);
  ASSERT_EQ(service_->channels.size(), 1u);
  // This reference holds only because no further channel is opened in this test; another
  // `push_back` could move the vector's elements.
  Channel& theirs = service_->channels[0];

  constexpr int kCount = 30;
  // `ch` is a reference kept across suspensions, so the channel must stay where it is until the
  // task ends. A refused send returns false, which the checks on the task's result show.
  auto sender = [](Channel& ch, std::string tag) -> runtime::Task<bool> {
    for (int i = 0; i < kCount; ++i) {
      SharedBytes bytes = copy_of(payload_of(tag, i));
      if (!co_await ch.send(std::move(bytes))) co_return false;
    }
    co_return true;
  };
  // A stream that ends early shows in the count and a wrong payload shows by name in `bad`, so the
  // two kinds of failure can be told apart.
  auto receiver = [](Channel& ch, std::string tag, std::vector<std::string>& bad) -> runtime::Task<int> {
    int got = 0;
    for (int i = 0; i < kCount; ++i) {
      auto in = co_await ch.next();
      if (!in) co_return got;
      if (text_of(in->data) != payload_of(tag, i)) bad.push_back(tag + std::to_string(i));
      ++got;
    }
    co_return got;
  };
  std::vector<std::string> bad;
  auto send_ab = vt_.spawn("send_ab", sender(mine, "ab"));
  auto send_ba = vt_.spawn("send_ba", sender(theirs, "ba"));
  auto recv_ab = vt_.spawn("recv_ab", receiver(theirs, "ab", bad));
  auto recv_ba = vt_.spawn("recv_ba", receiver(mine, "ba", bad));
  vt_.run_until_idle();
  // Guards the premise of the test: if a transfer were already complete, the cut would have come
  // too late to prove anything.
  ASSERT_FALSE(recv_ab.is_finished());
  ASSERT_FALSE(recv_ba.is_finished());
  // Both sides learn that the link is gone and a second one takes over.
  a.post(PhyRemoved{PhyId{1}});
  b.post(PhyRemoved{PhyId{1}});
  vt_.run_until_idle();
  // Whatever was still queued on the first link when its pump stopped went with it, so the
  // receivers can reach `kCount` only if it is sent again here. These links have no write limit.
  link(a, attach(a, 2), b, PhyId{2});
  link(b, attach(b, 2), a, PhyId{2});
  // Gives the transfer up to 100 virtual seconds, in steps, so that work waiting on a timer can go
  // on too, and stops as soon as both sides are done.
  for (int i = 0; i < 100 && !(recv_ab.is_finished() && recv_ba.is_finished()); ++i) vt_.advance(1s);
  ASSERT_TRUE(recv_ab.is_finished() && recv_ba.is_finished());
  EXPECT_EQ(*recv_ab.blocking_join(), kCount);
  EXPECT_EQ(*recv_ba.blocking_join(), kCount);
  // The text after `<<` is evaluated only when the check fails, so `front()` is not called on an
  // empty vector.
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_TRUE(*send_ab.blocking_join());
  EXPECT_TRUE(*send_ba.blocking_join());
  EXPECT_EQ(ups_.size(), 2u);  // told once per virtual connection, not per link

  // Ending one side closes its links and takes the peer out of its channel repository.
  a.conn->local_shutdown();
  vt_.run_until_idle();
  EXPECT_EQ(ended(a), VirtEnd::LocalShutdown);
  EXPECT_TRUE(vt_.run(a.repo->peer_identities()).empty());
  // Nothing tells `b` about the end, since a pump reports no removal, so its task and its entry
  // for the peer remain.
  EXPECT_EQ(vt_.run(b.repo->peer_identities()).size(), 1u);
}

// Each signal has a oneshot channel of its own, and the returned `VirtEnd` has to tell which one
// fired. Either way the peer must leave the channel repository.
TEST_F(VirtProtocolTest, EachShutdownSignalEndsTheConnection) {
  struct Case {
    bool local;
    VirtEnd want;
  };
  for (const auto& c : {Case{true, VirtEnd::LocalShutdown}, Case{false, VirtEnd::RepoShutdown}}) {
    End& e = make_end();
    start(e, key_of(2));
    auto phy = attach(e, 1);
    ASSERT_EQ(vt_.run(e.repo->peer_identities()).size(), 1u);
    if (c.local) {
      e.conn->local_shutdown();
    } else {
      e.repo_trigger.reset();
    }
    vt_.run_until_idle();
    EXPECT_EQ(ended(e), c.want);
    EXPECT_TRUE(vt_.run(e.repo->peer_identities()).empty());
    // Actions queued before the end can still be received, and `closed` is reported only after the
    // last of them, so the queue is drained first.
    while (phy.actions.try_recv()) {
    }
    EXPECT_EQ(phy.actions.try_recv().error(), runtime::Errc::closed);  // the link's loop would end now
  }
}

// All three ends run on one clock and report to one exporter. Time passes the 100 s limit of the
// end with a channel too, so a final count of 1 shows that only the second end's watchdog fired.
TEST_F(VirtProtocolTest, ChannelOpenWatchdog) {
  auto rec = std::make_shared<metrics::testing::RecordingExporter>();
  auto reg = metrics::global_metrics_recorder().register_exporter(rec);
  ASSERT_TRUE(reg);
  {
    End& off = make_end();  // 0 switches it off
    start(off, key_of(2), 0s);
    vt_.advance(1000s);
    EXPECT_FALSE(off.task.is_finished());
  }
  {
    End& e = make_end();
    start(e, key_of(3), 100s);
    // Still running at 99 s and over at 100 s: the two steps pin the deadline down to the second.
    vt_.advance(99s);
    EXPECT_FALSE(e.task.is_finished());
    vt_.advance(1s);
    EXPECT_EQ(ended(e), VirtEnd::ChannelOpenWatchdog);
  }
  {
    End& e = make_end();  // the first channel switches it off for good
    start(e, key_of(4), 100s);
    auto phy = attach(e, 1);
    deliver(e, phy.id, 0, encode_channel_message(ChannelOpenRequest{41, kBlobServiceId, 1000, std::nullopt}));
    (void)written(e, phy);
    vt_.advance(500s);
    EXPECT_FALSE(e.task.is_finished());
  }
  // The recorder is global, so the exporter is taken off again or later tests would go on
  // reporting to it.
  metrics::global_metrics_recorder().unregister_exporter(*reg);
  std::size_t counted = 0;
  for (const auto& call : rec->calls())
    counted += call.find("zelto.multiplexer.virt.channel_open_watchdog_count") != std::string::npos;
  EXPECT_EQ(counted, 1u);
}

TEST_F(VirtProtocolTest, UnusableMessagesAreDroppedAndLossyOpensRefused) {
  End& e = make_end();
  start(e, key_of(2));
  auto phy = attach(e, 1);
  // Not an envelope, and an envelope around no channel message: dropped, the connection goes on.
  deliver(e, phy.id, 0, SharedBytes(std::vector<std::uint8_t>{0xff, 0x00, 0x13}));
  // `LossySequenced` is well-formed CBOR, but `try_into_latest` turns it down as an invalid mode
  // and not as a lossy one, so sender 5 gets no answer, unlike sender 11 below.
  deliver(e, phy.id, 1,
          encode_compat(wire::CompatMessage{
              wire::V1ChannelOpenRequest{5, kBlobServiceId, wire::V1ChannelMode::LossySequenced, 10, std::nullopt}}));
  EXPECT_FALSE(e.task.is_finished());
  EXPECT_EQ(e.conn->ingress_limiter->available_permits(), multiplexer::kIngressPermits);  // each permit came back
  // A lossy request is refused to its sender; a lossy concurrent open is dropped.
  deliver(e, phy.id, 2,
          encode_compat(wire::CompatMessage{
              wire::V1ChannelOpenRequest{11, kBlobServiceId, wire::V1ChannelMode::Lossy, 10, std::nullopt}}));
  deliver(e, phy.id, 3,
          encode_compat(wire::CompatMessage{wire::V1ChannelOpenConcurrent{
              12, kBlobServiceId, wire::V1ConcurrentEagerness::Active, wire::V1ChannelMode::Lossy, 10, std::nullopt}}));
  // The next request is still served.
  deliver(e, phy.id, 4, encode_channel_message(ChannelOpenRequest{13, kBlobServiceId, 1000, std::nullopt}));
  auto out = written(e, phy);
  std::vector<ChannelMessage> control;
  for (auto& r : out) {
    if (auto* m = std::get_if<ChannelMessage>(&r.outcome)) control.push_back(*m);
  }
  // Five messages in, two answers out: the refusal of 11 and the ack of 13. Nothing may be sent
  // for 5 or 12.
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(std::get<ChannelFailed>(control[0]), (ChannelFailed{11, ChannelError::InvalidChannel}));
  EXPECT_EQ(std::get<ChannelOpenAck>(control[1]).receiver_conn_id, 13u);
  EXPECT_EQ(service_->channels.size(), 1u);
  EXPECT_FALSE(e.task.is_finished());
}

// Everything the links queued while the task was busy is taken in one round: each message still
// reaches the channel layer whole and in the order it came.
TEST_F(VirtProtocolTest, ABurstOfQueuedChunksIsHandledInOrder) {
  End& e = make_end();
  start(e, key_of(2));
  auto phy = attach(e, 1);
  constexpr std::uint64_t kFirst = 21;
  constexpr std::uint64_t kCount = 5;
  // `try_acquire` does not wait, and the task cannot hand permits back while the loop below runs,
  // so all five must be available at once.
  static_assert(kCount <= multiplexer::kIngressPermits, "the burst fits in the connection's ingress window");
  for (std::uint64_t i = 0; i < kCount; ++i) {
    auto permit = e.conn->ingress_limiter->try_acquire();
    ASSERT_TRUE(permit);
    // Posted without running the runtime in between, unlike `deliver`, so the five chunks are all
    // waiting when the task next wakes.
    e.post(ChunkReceived{phy.id,
                         multiplexer::Chunk{i, multiplexer::MessageMode::Reliable, 0, true,
                                            encode_channel_message(ChannelOpenRequest{kFirst + i, kBlobServiceId,
                                                                                      1000, std::nullopt})},
                         std::move(*permit)});
  }
  vt_.run_until_idle();
  std::vector<std::uint64_t> acked;
  for (auto& r : written(e, phy)) {
    // An answer other than an ack makes `std::get` throw, which fails the test.
    if (auto* m = std::get_if<ChannelMessage>(&r.outcome)) acked.push_back(std::get<ChannelOpenAck>(*m).receiver_conn_id);
  }
  EXPECT_EQ(acked, (std::vector<std::uint64_t>{21, 22, 23, 24, 25}));
  EXPECT_EQ(service_->channels.size(), kCount);
  EXPECT_EQ(e.conn->ingress_limiter->available_permits(), multiplexer::kIngressPermits);
  EXPECT_FALSE(e.task.is_finished());
}

TEST_F(VirtProtocolTest, AChunkBeyondTheReceiveLimitsEndsTheVirtualConnection) {
  End& e = make_end();
  start(e, key_of(2));
  auto phy = attach(e, 1);
  deliver(e, phy.id, 0, SharedBytes{});  // an empty chunk is refused as invalid
  EXPECT_EQ(ended(e), VirtEnd::ReassemblyLimit);
  // Permits have to come back on this way out too, including the one held by the refused chunk.
  EXPECT_EQ(e.conn->ingress_limiter->available_permits(), multiplexer::kIngressPermits);
}

// In the table a change of `X509` ends TCP and Bluetooth connections and a change of `Jwt` ends a
// WebSocket one; each kind is also tried on a transport it must leave alone.
TEST_F(VirtProtocolTest, ACredentialChangeEndsOnlyConnectionsThatRelyOnIt) {
  struct Case {
    LegacyTransport transport;
    CredentialKind kind;
    bool ends;
  };
  const Case cases[] = {
      {LegacyTransport::Tcp, CredentialKind::X509, true},
      {LegacyTransport::Tcp, CredentialKind::Jwt, false},
      {LegacyTransport::Websocket, CredentialKind::Jwt, true},
      {LegacyTransport::Websocket, CredentialKind::X509, false},
      {LegacyTransport::Bluetooth, CredentialKind::X509, true},
      {LegacyTransport::UnitTest, CredentialKind::X509, false},
  };
  for (const auto& c : cases) {
    End& e = make_end();
    start(e, key_of(2));
    auto phy = attach(e, 1, c.transport);
    e.post(CredentialChanged{c.kind});
    vt_.run_until_idle();
    EXPECT_EQ(e.task.is_finished(), c.ends) << static_cast<int>(c.transport) << " " << static_cast<int>(c.kind);
    if (c.ends) {
      EXPECT_EQ(ended(e), VirtEnd::CredentialChanged);
    }
    // Ends the connections that the change left running, so that no case carries over into the
    // next.
    e.conn->local_shutdown();
    vt_.run_until_idle();
  }
}

TEST_F(VirtProtocolTest, LinksComingAndGoingMoveIdleSince) {
  End& e = make_end();
  start(e, key_of(2));
  EXPECT_TRUE(e.conn->idle_since());  // since its creation
  auto one = attach(e, 1);
  auto two = attach(e, 2, LegacyTransport::Udp);
  EXPECT_FALSE(e.conn->idle_since());
  vt_.advance(5s);
  e.post(PhyRemoved{PhyId{1}});
  vt_.run_until_idle();
  EXPECT_FALSE(e.conn->idle_since());  // one is left
  e.post(PhyRemoved{PhyId{2}});
  vt_.run_until_idle();
  // The removal was handled without time passing, so this is also the moment the last link went.
  const auto since = vt_.now();
  EXPECT_EQ(e.conn->idle_since(), since);
  EXPECT_FALSE(e.task.is_finished());  // the idle checker decides, not the protocol
  // A late goodbye of a link that is already gone changes nothing.
  vt_.advance(5s);
  // The clock was moved on before this, so a removal that wrongly restarted the idle time would
  // show as a value 5 s later.
  e.post(PhyRemoved{PhyId{2}});
  vt_.run_until_idle();
  EXPECT_EQ(e.conn->idle_since(), since);
  (void)attach(e, 3);
  EXPECT_FALSE(e.conn->idle_since());
}

TEST_F(VirtProtocolTest, ALinkFoundClosedIsTakenOutAndWhatItWouldCarryMovesOn) {
  End& e = make_end();
  start(e, key_of(2));
  {
    // Leaving the scope drops the receiver but posts no `PhyRemoved`, so the protocol still counts
    // on this link until it tries to write to it.
    auto gone = attach(e, 1);  // its loop ends before the removal arrives
  }
  // The request itself is taken in; it is the ack that runs into the closed queue. The ack must
  // then wait and go out on link 2.
  deliver(e, PhyId{1}, 0, encode_channel_message(ChannelOpenRequest{41, kBlobServiceId, 1000, std::nullopt}));
  EXPECT_FALSE(e.task.is_finished());
  EXPECT_TRUE(e.conn->idle_since());  // no link is left
  auto next = attach(e, 2);
  bool acked = false;
  for (auto& r : written(e, next)) {
    if (auto* m = std::get_if<ChannelMessage>(&r.outcome)) acked |= std::holds_alternative<ChannelOpenAck>(*m);
  }
  EXPECT_TRUE(acked);
}

TEST_F(VirtProtocolTest, OnlyTheDeterministicWinnerOfTwoBluetoothLegsStays) {
  for (bool keeper : {false, true}) {
    // With `keeper` false the first leg stays and the newcomer is closed; with `keeper` true the
    // second leg replaces the first.
    End& e = make_end();
    start(e, key_of(2));
    auto first = attach(e, 1, LegacyTransport::Bluetooth);
    auto second = attach(e, 2, LegacyTransport::Bluetooth, keeper);
    auto& gone = keeper ? first : second;
    auto& kept = keeper ? second : first;
    while (gone.actions.try_recv()) {
    }
    EXPECT_EQ(gone.actions.try_recv().error(), runtime::Errc::closed) << keeper;
    // The kept leg carries the connection: an open is answered on it.
    while (kept.actions.try_recv()) {
    }
    deliver(e, kept.id, 0, encode_channel_message(ChannelOpenRequest{41, kBlobServiceId, 1000, std::nullopt}));
    // The drain above, unlike `written`, reports no flush, so one is reported here to let the
    // answer out.
    e.post(Flushed{kept.id});
    vt_.run_until_idle();
    bool acked = false;
    for (auto& r : written(e, kept)) {
      if (auto* m = std::get_if<ChannelMessage>(&r.outcome)) acked |= std::holds_alternative<ChannelOpenAck>(*m);
    }
    EXPECT_TRUE(acked) << keeper;
    EXPECT_EQ(ups_.size(), 1u);  // one virtual connection, told once
    // `ups_` and the service's channels belong to the fixture and would carry over into the next
    // round.
    ups_.clear();
    e.conn->local_shutdown();
    vt_.run_until_idle();
    service_->channels.clear();
  }
}

class FixedChooser final : public transports::ProtocolVersionChooserIfc {
 public:
  runtime::Task<std::expected<multiplexer::RawProtocolFlags, transports::ProtocolChooserError>> active_flags()
      const override {
    co_return multiplexer::RawProtocolFlags{2, 3};
  }
};

// Puts the real `VirtualConnRepo` in the place of `start`, to check that it hands the peer's key
// on to the protocol and cleans up after the task has ended.
TEST_F(VirtProtocolTest, TheRepositoryRunsTheProtocolWithTheVerifiedPeer) {
  const auto remote = key_of(9);
  auto channels = make_repo();
  multiplexer::VirtRepoOptions o{
      vt_.handle(),
      transports::ProtocolVersionChooser(std::make_shared<FixedChooser>()),
      std::make_unique<ChannelVirtAcceptor>(channels, 100s, mesh_),
      [](std::string, multiplexer::RawProtocolFlags) -> runtime::Task<std::expected<bool, std::string>> {
        co_return false;
      },
      [](std::string, multiplexer::RawProtocolFlags) -> runtime::Task<std::expected<void, std::string>> {
        co_return std::expected<void, std::string>{};
      },
      std::make_shared<int>(0),
      nullptr,
      std::nullopt,
      std::nullopt,
      nullptr,
  };
  multiplexer::VirtualConnRepo repo(std::move(o));
  auto reservation = vt_.run(repo.reserve_virtual_conn("app", PeerId{remote}, {1, 2, 3}));
  // Read out beforehand because the next call moves `reservation` away, and C++ does not fix the
  // order in which arguments are evaluated.
  const auto gen = reservation.next_gen();
  auto got = vt_.run(repo.acquire_virtual_conn(std::move(reservation), "app", PeerId{remote}, {2, 3}, gen, 5, 27,
                                               identity_of(remote)));
  ASSERT_TRUE(std::holds_alternative<multiplexer::Acquired>(got));
  auto conn = std::get<multiplexer::Acquired>(got).conn;
  vt_.run_until_idle();
  // The peer's channel layer is reachable while the protocol runs.
  auto listed = vt_.run(channels->peer_identities());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, remote);
  auto [tx, rx] = runtime::mpsc::channel<PhyAction>(8);
  // The handle's last field is `prefer_ovl`, which has to reach the mesh in `VirtualConnUp`. No
  // `Flushed` follows: the news does not wait for one.
  ASSERT_TRUE(conn->commands.try_send(
      PhyAdded{ActivePhyHandle{std::move(tx), PhyId{3}, LegacyTransport::Tcp, {}, false, true}}));
  vt_.run_until_idle();
  ASSERT_EQ(ups_.size(), 1u);
  EXPECT_EQ(ups_[0].peer, PeerId{remote});
  EXPECT_TRUE(ups_[0].prefer_ovl);
  // The watchdog ends it; the repository then forgets it and the link's queue closes.
  vt_.advance(100s);
  // The attached link does not hold the watchdog off; no channel was opened, so the connection
  // ends after 100 s.
  EXPECT_EQ(vt_.run(repo.find("app", PeerId{remote})), nullptr);
  EXPECT_TRUE(vt_.run(channels->peer_identities()).empty());
  EXPECT_EQ(rx.try_recv().error(), runtime::Errc::closed);
  (void)vt_.run(repo.shutdown());
}

TEST_F(VirtProtocolTest, TheAcceptorReadsTheWatchdogParameterOnce) {
  service_registry::ServiceRegistry registry;
  // A path that does not exist keeps overrides stored by anything else out of the test.
  auto file = std::make_shared<configuration::PersistableFileLayer>(
      std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
  ASSERT_TRUE(
      registry.register_service(configuration::ParameterStore::create(utils::TaskExecutor(vt_.handle()), {file}, file))
          .has_value());
  auto repo = make_repo();
  EXPECT_EQ(ChannelVirtAcceptor(repo, registry).watchdog(), kDefaultChannelOpenWatchdog);
  ASSERT_TRUE(registry.get<configuration::ParameterStore>()
                  ->set("virt_conn_channel_open_watchdog_secs", configuration::Seconds{7})
                  .has_value());
  ChannelVirtAcceptor acceptor(repo, registry);
  ASSERT_TRUE(registry.get<configuration::ParameterStore>()
                  ->set("virt_conn_channel_open_watchdog_secs", configuration::Seconds{9})
                  .has_value());
  auto protocol = vt_.run(acceptor.accept("app", 15, {}));
  // The acceptor was built while the value was 7, so the later 9 does not reach its protocols.
  EXPECT_EQ(static_cast<ChannelVirtProtocol*>(protocol.get())->watchdog(), 7s);
}

}  // namespace
}  // namespace zelto::channels
