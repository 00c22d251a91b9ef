#include "multiplexer/physical/loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "multiplexer/test_support.h"
#include "time/virtual_time.h"

namespace zelto::multiplexer::physical {
namespace {

using namespace std::chrono_literals;
using K = PhyError::Kind;
using testing::FakeFramedIO;
using testing::Incoming;

TEST(SessionTimeout, FollowsRoundTripWithinBoundsOfTheClampedKeepalive) {
  struct Case {
    std::uint32_t k_ms;
    std::chrono::nanoseconds rtt;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {5000, 40ms, 7500ms},    // the 1.5 x k floor
      {1000, 3000ms, 5000ms},  // the 5 x k ceiling
      {2000, 1000ms, 4000ms},  // k + 2 x rtt in between
      {2000, 1999999ns, 3000ms},
      {0, 0ms, 1500ms},  // a zero keep-alive no longer times out at once
      {999, 10ms, 1500ms},
      {0xffffffff, 0ms, 900000ms},  // nor can a huge one pin a dead connection
      {600000, std::chrono::nanoseconds::max(), 3000000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(session_timeout(c.k_ms, c.rtt), c.want) << c.k_ms << " " << c.rtt.count();
}

struct Fixture {
  time::VirtualTime vt;
  std::optional<runtime::mpsc::Sender<Incoming>> peer;
  std::shared_ptr<FakeFramedIO> io;
  std::optional<runtime::mpsc::Receiver<VirtEvent>> events;
  std::optional<runtime::mpsc::Sender<PhyAction>> actions;
  std::shared_ptr<runtime::Semaphore> ingress = std::make_shared<runtime::Semaphore>(2);
  std::optional<LoopConn> conn;
  runtime::JoinHandle<PhyError> loop;

  explicit Fixture(time::Duration keepalive = 5s, time::Duration session = 10s, time::Duration expiry = 24h,
                   std::optional<transports::LegacyTransport> counted = std::nullopt) {
    auto [ptx, prx] = runtime::mpsc::unbounded_channel<Incoming>();
    auto [etx, erx] = runtime::mpsc::unbounded_channel<VirtEvent>();
    auto [atx, arx] = runtime::mpsc::channel<PhyAction>(8);
    peer.emplace(std::move(ptx));
    events.emplace(std::move(erx));
    actions.emplace(std::move(atx));
    io = std::make_shared<FakeFramedIO>(std::move(prx));
    conn.emplace(LoopConn{PhyId{7}, keepalive, session, expiry, io, std::move(etx), ingress, std::move(arx), true, true});
    if (counted) {
      conn->transport = *counted;
      service_registry::ServiceRegistry registry;
      conn->payload_metrics = PhysicalPayloadMetrics::for_connection(registry, *counted);
    }
    loop = vt.spawn("loop", run_connection_loop(*conn));
    vt.run_until_idle();
  }
  ~Fixture() {
    if (!loop.is_finished()) {
      loop.abort();
      vt.run_until_idle();
    }
  }
  void from_peer(PhysicalConnMessage m) {
    ASSERT_TRUE(peer->try_send(Incoming{std::move(m)}));
    vt.run_until_idle();
  }
  void act(PhyAction a) {
    ASSERT_TRUE(actions->try_send(std::move(a)));
    vt.run_until_idle();
  }
  PhyError end() {
    EXPECT_TRUE(loop.is_finished());
    auto r = loop.blocking_join();
    if (!r) return PhyError(K::ShutDownViaHandle, "loop did not end");
    return *r;
  }
  std::vector<VirtEvent> drained() {
    std::vector<VirtEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

Chunk chunk(std::uint64_t index) { return Chunk{index, MessageMode::Reliable, 0, true, SharedBytes{}}; }

// Chunks and statuses go to the virtual connection without waking the loop, yet restart its wait
// as a keep-alive does; a run of them each just inside the time-out keeps the link open.
TEST(ConnectionLoop, SilentPeerTimesOutAndEachMessageRestartsTheWait) {
  const std::pair<const char*, PhysicalConnMessage> cases[] = {
      {"keep-alive", KeepAlive{}},
      {"chunk", chunk(1)},
      {"status", Status{9, {}}},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    for (int i = 0; i < 3; ++i) {
      f.vt.advance(9s);
      f.from_peer(message);
      (void)f.drained();  // what reaches the virtual connection gives its permit back
    }
    f.vt.advance(9s);
    EXPECT_FALSE(f.loop.is_finished());
    f.vt.advance(1s);
    const auto end = f.end();
    EXPECT_EQ(end, PhyError(K::ActiveTimeout));
    EXPECT_EQ(end.message(), "Active connection timed out waiting for a message");
  }
}

TEST(ConnectionLoop, IdleSendSideSendsKeepalivesButBusyOneSendsNone) {
  Fixture idle(5s, 1h);
  idle.vt.advance(16s);
  EXPECT_EQ(idle.io->count<KeepAlive>(), 3u);

  Fixture busy(5s, 1h);
  for (int i = 0; i < 10; ++i) {
    busy.act(PhyAction{chunk(i)});
    busy.vt.advance(4s);
  }
  EXPECT_EQ(busy.io->count<KeepAlive>(), 0u);
  EXPECT_EQ(busy.io->sent.size(), 10u);
  busy.vt.advance(2s);
  EXPECT_EQ(busy.io->count<KeepAlive>(), 1u);
}

// The virtual connection holds both permits (its consumer is slower than the link) when chunk 3
// arrives; then the peer either goes silent, as behind a relay that swallows everything, keeps
// its link alive with keep-alives, or sends a further chunk, which stops the reader.
TEST(ConnectionLoop, ShortOfIngressPermitsTheSessionTimeoutStillJudgesThePeer) {
  enum class After { Silent, KeepAlives, AnotherChunk };
  struct Case {
    const char* name;
    After after;
    // When the connection ends counted from chunk 3's arrival; none: still open after an hour.
    std::optional<time::Duration> ends_after;
  };
  const Case cases[] = {
      {"silent peer is noticed within the time-out", After::Silent, 10s},
      {"keep-alives keep a slow consumer's link open", After::KeepAlives, std::nullopt},
      {"a second waiting chunk pauses the time-out", After::AnotherChunk, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(5s, 10s);
    f.from_peer(chunk(1));
    f.from_peer(chunk(2));
    auto held = f.drained();
    ASSERT_EQ(held.size(), 2u);
    ASSERT_EQ(f.ingress->available_permits(), 0u);
    f.from_peer(chunk(3));
    ASSERT_TRUE(f.drained().empty());
    if (c.after == After::AnotherChunk) f.from_peer(chunk(4));
    const auto sent_before = f.io->count<KeepAlive>();
    if (c.ends_after) {
      f.vt.advance(*c.ends_after - 1s);
      EXPECT_FALSE(f.loop.is_finished());
      f.vt.advance(1s);
      ASSERT_TRUE(f.loop.is_finished()) << "the silent peer went unnoticed";
      EXPECT_EQ(f.end(), PhyError(K::ActiveTimeout));
      // Our side of the link stayed alive meanwhile: keep-alives went out while the chunk waited.
      EXPECT_GE(f.io->count<KeepAlive>() - sent_before, 1u);
      continue;
    }
    for (int i = 0; i < 720; ++i) {
      f.vt.advance(5s);
      if (c.after == After::KeepAlives) f.from_peer(KeepAlive{});
    }
    EXPECT_GE(f.io->count<KeepAlive>() - sent_before, 1u);
    ASSERT_FALSE(f.loop.is_finished());
    EXPECT_TRUE(f.drained().empty());
    held.pop_back();  // one permit frees: chunk 3 goes on, in order, and the full wait starts again
    f.vt.run_until_idle();
    auto got = f.drained();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<ChunkReceived>(got[0]).chunk.message_index, 3u);
    if (c.after == After::AnotherChunk) {
      held.pop_back();
      f.vt.run_until_idle();
      got = f.drained();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(std::get<ChunkReceived>(got[0]).chunk.message_index, 4u);
    }
    f.vt.advance(9s);
    EXPECT_FALSE(f.loop.is_finished());
    f.vt.advance(1s);
    ASSERT_TRUE(f.loop.is_finished());
    EXPECT_EQ(f.end(), PhyError(K::ActiveTimeout));
  }
}

// While the virtual connection holds every permit of its limiter, the end of a link reaches it at
// once, whether the link was idle (its keep-alives need no permit) or had a chunk waiting for one:
// the other links of the virtual connection take over without waiting for a keep-alive to fail.
TEST(ConnectionLoop, ALinkThatEndsWhileItsVirtualConnectionHoldsEveryPermitEndsAtOnce) {
  struct Case {
    const char* name;
    bool chunk_waiting;
    Incoming end;
    PhyError want;
  };
  const Error reset = Error::io(std::make_error_code(std::errc::connection_reset));
  const Case cases[] = {
      {"reset on an idle link", false, std::unexpected(reset), PhyError(K::BrokenStream, reset.message())},
      {"reset behind a waiting chunk", true, std::unexpected(reset), PhyError(K::BrokenStream, reset.message())},
      {"clean end behind a waiting chunk", true, std::optional<PhysicalConnMessage>{},
       PhyError(K::BrokenStream, "Stream exited")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(5s, 1h);
    auto permits = f.ingress->try_acquire(2);  // the other link's chunks hold them all
    ASSERT_TRUE(permits.has_value());
    f.from_peer(KeepAlive{});
    if (c.chunk_waiting) f.from_peer(chunk(1));
    ASSERT_FALSE(f.loop.is_finished());
    ASSERT_TRUE(f.peer->try_send(c.end));
    f.vt.run_until_idle();
    ASSERT_TRUE(f.loop.is_finished()) << "the end waited for a permit";
    EXPECT_EQ(f.end(), c.want);
    EXPECT_TRUE(f.drained().empty()) << "a chunk that never got its permit was never acknowledged either";
  }
}

TEST(ConnectionLoop, HandsChunksAndStatusOnAndIgnoresLinkAndKeepalive) {
  Fixture f(5s, 1h);
  f.from_peer(Link{{1, 2}});
  f.from_peer(KeepAlive{});
  f.from_peer(chunk(4));
  f.from_peer(Status{9, {}});
  auto got = f.drained();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ChunkReceived>(got[0]).id, PhyId{7});
  EXPECT_EQ(std::get<ChunkReceived>(got[0]).chunk.message_index, 4u);
  EXPECT_EQ(std::get<StatusReceived>(got[1]).status.next_index, 9u);
  EXPECT_EQ(f.ingress->available_permits(), 0u);  // the ignored messages gave theirs back
  got.clear();
  EXPECT_EQ(f.ingress->available_permits(), 2u);
  EXPECT_FALSE(f.loop.is_finished());
}

TEST(ConnectionLoop, PeerMessagesThatEndTheConnection) {
  struct Case {
    Incoming in;
    PhyError want;
  };
  const Case cases[] = {
      {HandshakePayload{}, PhyError(K::SecondHandshake)},
      {RejectionReason::CredentialsExpired,
       PhyError::rejected_by_remote(RejectionReason::CredentialsExpired)},
      {std::optional<PhysicalConnMessage>{}, PhyError(K::BrokenStream, "Stream exited")},
      {std::unexpected(Error::decoding("bad frame")),
       PhyError(K::BrokenStream, Error::decoding("bad frame").message() + ": bad frame")},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.peer->try_send(c.in));
    f.vt.run_until_idle();
    EXPECT_EQ(f.end(), c.want) << c.want.message();
  }
}

TEST(ConnectionLoop, ExpiryWinsOverSessionTimeoutAtTheSameInstant) {
  Fixture f(5s, 10s, 10s);
  f.vt.advance(10s);
  EXPECT_EQ(f.end(), PhyError(K::AuthenticationExpired));
}

TEST(ConnectionLoop, FlushedIsNotifiedOncePerWrite) {
  Fixture f(5s, 1h);
  f.act(PhyAction{chunk(1)});
  f.act(PhyAction{Status{2, {}}});
  f.vt.advance(5s);  // a keep-alive is written and flushed, without a notice
  auto got = f.drained();
  std::size_t flushed = 0;
  for (auto& e : got) flushed += std::holds_alternative<Flushed>(e);
  EXPECT_EQ(flushed, 2u);
  EXPECT_EQ(f.io->count<KeepAlive>(), 1u);
  EXPECT_GE(f.io->flushes, 3);
}

// However the messages given come in, the counts the loop reports add up to them, so the virtual
// connection's window over the link neither leaks nor grows; a batch of half a window or more is
// reported before the rest is written.
TEST(ConnectionLoop, ReportedWritesAddUpToTheMessagesGiven) {
  struct Case {
    const char* name;
    std::size_t at_once;
    std::size_t batches;
    std::size_t least_reports;
  };
  const Case cases[] = {{"one at a time", 1, 5, 5},
                        {"half a window at once", kSendWindow / 2, 1, 1},
                        {"a whole window at once", kSendWindow, 1, 2},
                        {"a window and a half in two goes", kSendWindow - 2, 2, 3}};
  for (const auto& c : cases) {
    Fixture f(5s, 1h);
    std::uint64_t index = 0;
    for (std::size_t b = 0; b < c.batches; ++b) {
      for (std::size_t i = 0; i < c.at_once; ++i) ASSERT_TRUE(f.actions->try_send(PhyAction{chunk(index++)}));
      f.vt.run_until_idle();
    }
    std::size_t written = 0, reports = 0;
    for (auto& e : f.drained()) {
      if (auto* flushed = std::get_if<Flushed>(&e)) {
        ASSERT_TRUE(flushed->written.has_value()) << c.name;
        written += *flushed->written;
        ++reports;
      }
    }
    EXPECT_EQ(written, c.at_once * c.batches) << c.name;
    EXPECT_GE(reports, c.least_reports) << c.name;
    EXPECT_EQ(f.io->count<Chunk>(), c.at_once * c.batches) << c.name;
  }
}

TEST(ConnectionLoop, SinkFailureAndClosedActionsEndTheConnection) {
  Fixture broken;
  broken.io->fail_send = true;
  broken.act(PhyAction{chunk(1)});
  EXPECT_EQ(broken.end().kind(), K::BrokenSink);

  Fixture idle;
  idle.io->fail_send = true;
  idle.vt.advance(5s);
  EXPECT_EQ(idle.end().kind(), K::BrokenSink);

  Fixture gone;
  gone.actions.reset();
  gone.vt.run_until_idle();
  EXPECT_EQ(gone.end(), PhyError(K::VirtualConnFailed));
}

TEST(ConnectionLoop, SinkCloseIsBoundedByOneAndAHalfKeepalives) {
  Fixture f;
  EXPECT_TRUE(f.vt.run(close_sink(*f.io, 4s)));
  f.io->hang_close = true;
  const auto start = f.vt.now();
  EXPECT_FALSE(f.vt.run(close_sink(*f.io, 4s)));
  EXPECT_EQ(f.vt.now() - start, 6s);
}

// The counters a connection's life leaves: payload bytes only for non-empty chunks (keep-alives
// and statuses are control traffic), labelled by the transport kind's metric name; the first
// received message records no inter-arrival sample, each later one does.
TEST(ConnectionLoop, RecordsKeepalivesPayloadBytesAndInterArrival) {
  auto rec = std::make_shared<metrics::testing::RecordingExporter>();
  auto reg = metrics::global_metrics_recorder().register_exporter(rec);
  ASSERT_TRUE(reg);
  {
    Fixture f(5s, 10s, 24h, transports::LegacyTransport::Tcp);
    f.from_peer(KeepAlive{});
    f.vt.advance(2s);
    Chunk in = chunk(1);
    in.data = SharedBytes(Bytes{1, 2, 3});
    f.from_peer(in);
    Chunk out = chunk(2);
    out.data = SharedBytes(Bytes{9, 9});
    f.act(PhyAction{out});
    f.act(PhyAction{chunk(3)});
    f.vt.advance(6s);  // the send side is idle again: one keep-alive
    f.vt.advance(20s);
    EXPECT_EQ(f.end(), PhyError(K::ActiveTimeout));
  }
  metrics::global_metrics_recorder().unregister_exporter(*reg);
  std::vector<std::string> seen;
  for (const auto& c : rec->calls())
    if (c.find("zelto.multiplexer.phy.") != std::string::npos && c.find("last_") == std::string::npos)
      seen.push_back(c);
  const std::vector<std::string> want = {
      "counter_increment zelto.multiplexer.phy.recv.keepalive_count 1",
      "histogram_record zelto.multiplexer.phy.inter_arrival{transport_type=\"Tcp\"} 2",
      "counter_increment zelto.multiplexer.phy.bytes_received{transport_type=\"tcp\"} 3",
      "counter_increment zelto.multiplexer.phy.bytes_sent{transport_type=\"tcp\"} 2",
      "counter_increment zelto.multiplexer.phy.sent.keepalive_count 1",
      "counter_increment zelto.multiplexer.phy.recv.timeout_count 1",
  };
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace zelto::multiplexer::physical
