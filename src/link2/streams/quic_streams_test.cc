// The stream code over the real QUIC layer on the in-memory wire: two links' stream sets open
// streams to each other and exchange messages, with and without a lossy wire.
#include <gtest/gtest.h>

#include <random>

#include "link2/quic/quic.h"
#include "link2/streams/stream_set.h"
#include "link2/streams/stream_test_fakes.h"
#include "link2/testing/wire.h"

namespace zelto::link2::streams::over_quic {
namespace {

namespace lt = zelto::link2::testing;
using namespace streams::testing;
using connection::ConnectionCommand;
using namespace std::chrono_literals;

// Dereferences without a check, so the name must be one that try_from accepts.
Topic topic(std::string_view s) { return *Topic::try_from(s); }

// One end: the stream set over a live connection, fed the events the wire recorded for it.
struct End {
  lt::Peer* peer = nullptr;
  quic::ConnectionHandle handle;
  FakeHost host;
  std::unique_ptr<QuicStreamConnection> seam;
  // Built on the host and seam declared above it, so reverse member order destroys the set before
  // either of them.
  std::unique_ptr<StreamSet> set;
  // Index of the next event to handle in the peer's recorded list; it only moves forward, so no
  // event is dispatched twice.
  std::size_t seen = 0;
  // Stays true after the first failed result, so one check at the end of the test covers the whole
  // run.
  bool failed = false;

  void start(quic::Connection& c, quic::Instant now) {
    seam = std::make_unique<QuicStreamConnection>(c);
    StreamSet::Options o;
    o.peer = base::PeerPubkey(Bytes{1});
    // Both ends name stream 0, the one the client opens before either set starts.
    o.control_stream = quic::StreamId{0};
    o.compressors = lz4_factory();
    // Accepts the default scheme, the same one the compressed variants request in connect.
    o.remote_always_accepted = {connection::RequestedScheme{}};
    set = std::make_unique<StreamSet>(o, *seam, host, now);
  }

  // Hands the set the events recorded since the last call, then runs the host's queued tasks. The
  // size is read again on each turn, so events added meanwhile are handled too.
  void dispatch(quic::Instant now) {
    auto& events = peer->events[handle];
    for (; seen < events.size(); ++seen) {
      const auto& e = events[seen].kind;
      // Starts as success, because some handlers return nothing and events for unidirectional
      // streams are passed over.
      StreamSet::Result r = true;
      if (auto* o = std::get_if<quic::Event::StreamOpened>(&e)) {
        if (o->direction == quic::Direction::Bidirectional) r = set->on_stream_opened(now);
      } else if (auto* rd = std::get_if<quic::Event::StreamReadable>(&e)) {
        r = set->on_readable(rd->id, now);
      } else if (auto* w = std::get_if<quic::Event::StreamWritable>(&e)) {
        r = set->on_writable(w->id);
      } else if (auto* f = std::get_if<quic::Event::StreamFinished>(&e)) {
        set->on_finished(f->id, now);
      } else if (auto* s = std::get_if<quic::Event::StreamStopped>(&e)) {
        set->on_stopped(s->id, now);
      } else if (std::holds_alternative<quic::Event::DatagramReceived>(e)) {
        r = set->on_datagrams(now);
      } else if (auto* a = std::get_if<quic::Event::StreamAvailable>(&e)) {
        if (a->direction == quic::Direction::Bidirectional) set->on_streams_available(now);
      }
      failed = failed || !r.has_value();
    }
    // Runs after the event loop, so host work stays outside the set's own event handlers.
    host.run_tasks();
  }
};

struct Opened {
  std::shared_ptr<FakeStream> stream;
  // Shared with the receive handler, so messages show up in every copy of this Opened.
  std::shared_ptr<std::vector<Bytes>> received = std::make_shared<std::vector<Bytes>>();
};

// Plays the host's part of opening a candidate: it makes a stream with the candidate's id, passes
// the candidate's step back to the set and records each message that arrives.
Opened open(End& end, const FakeCandidate& c, quic::Instant now) {
  Opened o;
  o.stream = std::make_shared<FakeStream>(FakeStream{c.spec.id, {}});
  ConnectionCommand::Open cmd;
  cmd.step = c.spec.step;
  cmd.stream = opaque<host::ConcreteStream>(o.stream);
  auto log = o.received;
  cmd.on_datagram = ReceiveHandler([log](Bytes m) { log->push_back(std::move(m)); });
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(end.set->open(std::move(cmd), now).has_value());
  return o;
}

// The same size and seed give the same bytes. For size 1024, bytes 0 to 511 are random and the
// rest repeat the first seven, so byte 512 copies byte 1 (512 % 7).
Bytes pattern(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  // Half random, half repeated, so that compression has something to do.
  for (std::size_t i = 0; i < size; ++i) out[i] = i < size / 2 ? static_cast<std::uint8_t>(rng()) : out[i % 7];
  return out;
}

class OverQuic : public ::testing::TestWithParam<std::tuple<bool, double>> {};

TEST_P(OverQuic, ReliableMessagesInOrderAndDatagramsBothWays) {
  const auto [compress, loss] = GetParam();
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client, /*seed=*/7);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  auto* cc = link.client_connection();
  auto* sc = link.server_connection();
  ASSERT_NE(cc, nullptr);
  ASSERT_NE(sc, nullptr);
  // The control stream is the client's first stream, as after the entry stages.
  ASSERT_EQ(cc->open(quic::Direction::Bidirectional), quic::StreamId{0});

  End client, server;
  client.peer = link.client;
  client.handle = link.client_handle;
  // Skips what was recorded during the handshake; the set sees only events from here on.
  client.seen = link.client->events[client.handle].size();
  server.peer = link.server;
  server.handle = *link.server_handle();
  server.seen = link.server->events[server.handle].size();
  client.start(*cc, link.wire.now());
  server.start(*sc, link.wire.now());
  // Only the server binds acceptors, because both connects come from the client.
  server.host.bind("bulk", Reliability::Reliable);
  server.host.bind("dgram", Reliability::Unreliable);
  // Set after the handshake, so loss affects only the stream traffic.
  link.wire.set_faults(lt::Faults{loss, 0, loss, 0});
  // Returns false so that `step() || done()` below goes on to test the condition after each
  // dispatch.
  auto step = [&] {
    client.dispatch(link.wire.now());
    server.dispatch(link.wire.now());
    return false;
  };
  auto run_until = [&](const std::function<bool()>& done) {
    return link.wire.run_until([&] { return step() || done(); }, 60s);
  };

  // Open one reliable and one unreliable stream from the client.
  std::vector<std::string> answers;
  std::shared_ptr<FakeCandidate> reliable_candidate, unreliable_candidate;
  auto answer = [&](std::shared_ptr<FakeCandidate>& slot) {
    return Continuation([&answers, &slot](ConnectionResult r) {
      if (auto* ok = std::get_if<Accepted>(&r)) {
        // Shares ownership with the answered candidate while pointing at the fake behind it, so
        // the candidate lives as long as the slot.
        slot = std::shared_ptr<FakeCandidate>(ok->candidate, real<FakeCandidate>(ok->candidate));
        answers.push_back("accepted");
      } else {
        // Records the reason's name, so a refusal shows up readably when the answers are compared.
        answers.push_back(std::string(to_string(std::get<Rejected>(r).reason)));
      }
    });
  };
  std::vector<connection::RequestedScheme> schemes;
  // Without an entry the stream runs uncompressed; the default entry matches the scheme both sets
  // accept.
  if (compress) schemes.push_back({});
  ASSERT_TRUE(client.set->connect({topic("bulk"), Reliability::Reliable, false, schemes, std::nullopt, 0,
                                   answer(reliable_candidate), nullptr},
                                  link.wire.now()));
  ASSERT_TRUE(client.set->connect({topic("dgram"), Reliability::Unreliable, false, {}, std::nullopt, 0,
                                   answer(unreliable_candidate), nullptr},
                                  link.wire.now()));
  ASSERT_TRUE(run_until([&] { return server.host.offered.size() == 2; }));
  std::vector<Opened> accepted;
  // The server opens its ends first; the client opens its own only after both answers have
  // arrived.
  for (auto& c : server.host.offered) accepted.push_back(open(server, *c, link.wire.now()));
  ASSERT_TRUE(run_until([&] { return answers.size() == 2; }));
  ASSERT_EQ(answers, (std::vector<std::string>{"accepted", "accepted"}));
  Opened reliable = open(client, *reliable_candidate, link.wire.now());
  Opened unreliable = open(client, *unreliable_candidate, link.wire.now());
  const std::uint64_t rid = reliable_candidate->spec.id, uid = unreliable_candidate->spec.id;
  EXPECT_EQ(uid, 2u);

  // Messages of 1 KiB to 64 KiB cross many QUIC packets and arrive whole and in order.
  std::vector<Bytes> sent;
  // Sizes run 1024 << 0 to 1024 << 6 and start over at i = 7. Messages 0 and 7 are thus equally
  // long, but their seeds differ, so swapping them would still fail the comparison.
  for (std::size_t i = 0; i < 12; ++i) sent.push_back(pattern(std::size_t{1024} << (i % 7), i));
  for (const auto& m : sent) client.set->send({rid, true, m, {}});
  client.set->send({uid, false, Bytes{'h', 'i'}, {}});
  // Offers may arrive in either order, so the two server ends are told apart by stream id.
  const auto& from_client = accepted[0].stream->id == rid ? accepted[0] : accepted[1];
  const auto& dgrams = accepted[0].stream->id == rid ? accepted[1] : accepted[0];
  // Waits for the reliable messages alone, because a lost datagram would never satisfy a wait.
  ASSERT_TRUE(run_until([&] { return from_client.received->size() == sent.size(); }));
  EXPECT_EQ(*from_client.received, sent);
  server.set->send({rid, true, Bytes{'o', 'k'}, {}});
  ASSERT_TRUE(run_until([&] { return reliable.received->size() == 1; }));
  EXPECT_EQ(reliable.received->front(), (Bytes{'o', 'k'}));
  // Datagrams are not sent again after a loss, so delivery is checked only on the lossless wire.
  if (loss == 0) { EXPECT_EQ(*dgrams.received, std::vector<Bytes>{Bytes({'h', 'i'})}); }
  EXPECT_FALSE(client.failed);
  EXPECT_FALSE(server.failed);

  // The host closes the reliable stream; the peer's side ends with it.
  client.set->close(rid, true);
  ASSERT_TRUE(run_until([&] { return !from_client.stream->closes.empty(); }));
  // Comparing the whole list also proves that the close was reported just once, as remote here and
  // as local on the closing side.
  EXPECT_EQ(from_client.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});
  EXPECT_EQ(reliable.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByLocal});
  (void)unreliable;
}

INSTANTIATE_TEST_SUITE_P(Wire, OverQuic,
                         ::testing::Values(std::tuple{false, 0.0}, std::tuple{true, 0.0}, std::tuple{true, 0.05}),
                         [](const auto& info) {
                           // Yields the names plain, lz4 and lz4_lossy; googletest needs each one
                           // to be unique.
                           return std::string(std::get<0>(info.param) ? "lz4" : "plain") +
                                  (std::get<1>(info.param) > 0 ? "_lossy" : "");
                         });

}  // namespace
}  // namespace zelto::link2::streams::over_quic
