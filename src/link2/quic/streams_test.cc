// Streams and datagrams over the in-memory wire, with and without faults.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "link2/quic/quic.h"
#include "link2/testing/wire.h"

namespace {

namespace lt = zelto::link2::testing;
using namespace zelto::link2::quic;
using namespace std::chrono_literals;

// The bytes depend only on the size and the seed, so a failing run can be repeated exactly. Each
// byte is the low eight bits of one generator output. A size of 0 gives an empty vector, which the
// empty-stream cases rely on.
Bytes pattern(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// One side of an echo: writes what it has as far as the connection takes it, then finishes.
struct Sender {
  Bytes data;
  // Bytes the connection has accepted so far, not bytes sent or acknowledged. It never exceeds
  // `data.size()`, and it is what lets a later `pump` resume after a blocked one.
  std::size_t offset = 0;
  bool finished = false;
  // Called again and again from a `run_until` predicate. A write may take only part of the rest,
  // so the loop offers what remains until it is all taken or the stream blocks. Empty data skips
  // the loop and goes straight to `finish`. Once `finished` is set a call no longer touches the
  // connection, so pumping on after the stream has closed does no harm.
  void pump(Connection& connection, StreamId id) {
    while (offset < data.size()) {
      auto written = connection.write(id, std::span(data).subspan(offset));
      if (!written) {
        // Blocked is the one error a sender expects here. A failed ASSERT leaves only this `pump`,
        // not the test that called it, which is why the callers still check their own end
        // condition.
        ASSERT_EQ(written.error(), WriteError::Blocked);
        return;
      }
      offset += *written;
    }
    if (!finished) {
      ASSERT_TRUE(connection.finish(id).has_value());
      finished = true;
    }
  }
};

// The reading half: it collects a stream's bytes in order until the chunk marked `fin`. Tests that
// send no fin judge completeness by `data.size()` instead.
struct Receiver {
  Bytes data;
  bool fin = false;
  void pump(Connection& connection, StreamId id) {
    // Testing `fin` first keeps a finished receiver from reading again, since a read of an ended
    // stream answers ClosedStream and would fail the assertion below. An empty stream still ends
    // properly: its chunk carries no bytes, only `fin`.
    while (!fin) {
      auto chunk = connection.read(id, 64 * 1024);
      if (!chunk) {
        ASSERT_EQ(chunk.error(), ReadError::Blocked);
        return;
      }
      data.insert(data.end(), chunk->data.begin(), chunk->data.end());
      fin = chunk->fin;
    }
  }
};

TEST(QuicStreams, EchoInOrderWithFinUnderFaults) {
  struct Case {
    const char* name;
    std::size_t size;
    lt::Faults faults;
    std::size_t batch = 1;  // datagrams asked of each poll_transmit
  };
  // Shared by the lossy cases. The last field stays zero here and is the one the corrupting case
  // sets to 0.05.
  const lt::Faults lossy{0.05, 0.05, 0.10, 0.0};
  const Case cases[] = {
      {"empty, clean wire", 0, {}},
      {"one byte, clean wire", 1, {}},
      {"4 MiB, clean wire", 4 << 20, {}},
      {"empty, lossy wire", 0, lossy},
      {"one byte, lossy wire", 1, lossy},
      {"4 MiB, lossy wire", 4 << 20, lossy},
      {"256 KiB, corrupting wire", 256 << 10, {0.0, 0.0, 0.0, 0.05}},
      {"4 MiB, lossy wire, batches of eight", 4 << 20, lossy, 8},
  };
  // Advanced once per case as the link is built, so each case gets its own wire seed and the
  // payload below uses the next number: the first case has 7 for the link and 8 for the pattern.
  std::uint64_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configs = lt::test_configs();
    lt::Link link(configs.server, configs.client, seed++);
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
    // Set only after both sides are connected, so these faults and the batch size bear on the
    // stream traffic and not on the handshake.
    link.wire.set_faults(c.faults);
    link.wire.max_datagrams = c.batch;
    auto& client = *link.client_connection();
    auto id = client.open(Direction::Bidirectional);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(id->is_bidirectional());
    EXPECT_TRUE(id->is_client_initiated());

    Sender up{pattern(c.size, seed)};
    Receiver server_in;
    Sender down;
    Receiver client_in;
    std::optional<StreamId> server_id;
    // The predicate does the work as well as the test: each call moves the client's upload, the
    // server's echo and the client's download as far as they go, and the wire runs between calls.
    // The 120 s leave room for retransmissions of 4 MiB in both directions.
    bool done = link.wire.run_until(
        [&] {
          up.pump(client, *id);
          auto* server = link.server_connection();
          if (server == nullptr) return false;
          if (!server_id) server_id = server->accept(Direction::Bidirectional);
          if (!server_id) return false;
          server_in.pump(*server, *server_id);
          if (server_in.fin) {
            // The echo starts only once the whole upload has arrived, and the copy is taken once:
            // with data it is guarded by `down.data` being filled, and for an empty upload by
            // `finished`, as an empty `down.data` looks the same before and after the copy.
            if (down.data.empty() && !down.finished) down.data = server_in.data;
            down.pump(*server, *server_id);
          }
          client_in.pump(client, *id);
          // Receiving the fin is not enough. StreamFinished on both sides means that everything
          // written was acknowledged in both directions, which the ClosedStream checks after the
          // run depend on.
          return client_in.fin && link.client->count<Event::StreamFinished>(link.client_handle) == 1 &&
                 link.server->count<Event::StreamFinished>(*link.server_handle()) == 1;
        },
        120s);
    ASSERT_TRUE(done);
    EXPECT_EQ(*server_id, *id);
    EXPECT_EQ(server_in.data, up.data);
    EXPECT_EQ(client_in.data, up.data);
    EXPECT_EQ(link.server->count<Event::StreamOpened>(*link.server_handle()), 1u);
    // Proves that the batched case really exercised batching; without a count above zero it would
    // pass just as well with single datagrams.
    if (c.batch > 1) {
      EXPECT_GT(link.wire.batches, 0u);
      EXPECT_EQ(link.wire.bad_segments, 0u);
    }
    EXPECT_EQ(link.client->count<Event::ConnectionLost>(link.client_handle), 0u);
    // The stream is gone on both sides once both directions ended.
    EXPECT_EQ(client.read(*id, 1).error(), ReadError::ClosedStream);
    EXPECT_EQ(client.write(*id, Bytes{1}).error(), WriteError::ClosedStream);
  }
}

// Bytes written to a stream of a higher send priority go out before any more of the lower ones':
// a control message written behind four full data streams arrives before they send much more,
// where taking turns would let them send four times its size meanwhile.
TEST(QuicStreams, AHigherPriorityStreamOvertakesFullDataStreams) {
  for (bool prioritised : {true, false}) {
    SCOPED_TRACE(prioritised ? "control stream first" : "all take turns");
    auto configs = lt::test_configs();
    lt::Link link(configs.server, configs.client);
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
    auto& client = *link.client_connection();
    const StreamId control = *client.open(Direction::Bidirectional);
    // The largest value the `std::int32_t` parameter holds, so no other stream can rank above the
    // control stream. The data streams keep the default priority of 0.
    if (prioritised) { ASSERT_TRUE(client.set_priority(control, 2147483647).has_value()); }
    std::vector<StreamId> data;
    for (int i = 0; i < 4; ++i) {
      data.push_back(*client.open(Direction::Bidirectional));
      ASSERT_EQ(client.write(data.back(), pattern(1 << 20, i)).value(), 1u << 20);
    }
    const Bytes message = pattern(64 << 10, 99);
    // Written last, with 4 MiB already queued on the data streams. The wire does not run between
    // these writes, so the queue is complete before the run below starts and only the send order
    // decides what arrives first.
    ASSERT_EQ(client.write(control, message).value(), message.size());

    Receiver got_control;
    std::map<std::uint64_t, Receiver> got_data;
    std::size_t data_bytes = 0;
    ASSERT_TRUE(link.wire.run_until(
        [&] {
          auto* server = link.server_connection();
          if (server == nullptr) return false;
          while (auto id = server->accept(Direction::Bidirectional)) got_data[id->value];
          for (auto& [id, r] : got_data) {
            // Accepting also puts the control stream in `got_data`. It is skipped here so that its
            // bytes don't count as data; `got_control` reads it once it has been accepted.
            if (id == control.value) continue;
            const std::size_t before = r.data.size();
            r.pump(*server, StreamId{id});
            data_bytes += r.data.size() - before;
          }
          if (got_data.contains(control.value)) got_control.pump(*server, control);
          // No stream is finished in this test, so arrival is judged by size. The run stops on the
          // pass that completes the message, which makes `data_bytes` what the data streams
          // delivered up to then.
          return got_control.data.size() == message.size();
        },
        30s));
    EXPECT_EQ(got_control.data, message);
    // The message is 64 KiB. With priority, less than half of that may slip ahead as data. When
    // five equal streams take turns, the four data streams should deliver about 4 x 64 = 256 KiB
    // meanwhile, so the lower bound of 128 KiB leaves a margin of two.
    if (prioritised) {
      EXPECT_LT(data_bytes, 32u << 10) << "data went ahead of the control message";
    } else {
      EXPECT_GT(data_bytes, 128u << 10) << "the streams took turns";
    }
  }
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  // The low two bits of 400 are zero, so the id is a well-formed client-initiated bidirectional
  // one. It is refused because this client never opened it, not because of its kind.
  EXPECT_EQ(link.client_connection()->set_priority(StreamId{400}, 1).error(), WriteError::UnknownStream);
}

TEST(QuicStreams, UnknownStreamsAreNamedSo) {
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  auto& client = *link.client_connection();
  // Each call must say UnknownStream for an id that was never opened. Blocked would make a caller
  // wait for an event about a stream that does not exist.
  EXPECT_EQ(client.write(StreamId{400}, Bytes{1}).error(), WriteError::UnknownStream);
  EXPECT_EQ(client.read(StreamId{400}, 1).error(), ReadError::UnknownStream);
  EXPECT_EQ(client.finish(StreamId{400}).error(), WriteError::UnknownStream);
  EXPECT_EQ(client.stop(StreamId{400}, 0).error(), ReadError::UnknownStream);
  auto id = client.open(Direction::Bidirectional);
  ASSERT_TRUE(id);
  // The contrast to the calls above: a stream that is open but has received nothing is Blocked,
  // even though the server has not heard of it yet.
  EXPECT_EQ(client.read(*id, 1).error(), ReadError::Blocked);
  // No unidirectional streams are allowed by the peer.
  EXPECT_FALSE(client.open(Direction::Unidirectional).has_value());
}

TEST(QuicStreams, StopSendingReachesTheWriterAsStreamStopped) {
  struct Case {
    const char* name;
    bool reader_finishes;  // the stopping side also ends its own direction
  };
  for (const Case c : {Case{"reader also finishes", true}, Case{"writer keeps writing", false}}) {
    SCOPED_TRACE(c.name);
    auto configs = lt::test_configs();
    lt::Link link(configs.server, configs.client);
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
    auto& client = *link.client_connection();
    auto id = *client.open(Direction::Bidirectional);
    // The server can accept the stream only after something on it has arrived, so these bytes come
    // before the stop.
    ASSERT_EQ(client.write(id, Bytes{1, 2, 3}).value(), 3u);
    std::optional<StreamId> server_id;
    ASSERT_TRUE(link.wire.run_until(
        [&] {
          if (!server_id) server_id = link.server_connection()->accept(Direction::Bidirectional);
          return server_id.has_value();
        },
        5s));
    ASSERT_TRUE(link.server_connection()->stop(*server_id, 7).has_value());
    if (c.reader_finishes) {
      ASSERT_TRUE(link.server_connection()->finish(*server_id).has_value());
    }
    ASSERT_TRUE(link.wire.run_until(
        [&] {
          // With the reader finishing, the client only reads, so it takes in the server's fin and
          // the stop has to surface without another write. Otherwise it writes until the stop is
          // reported. Results are ignored, as these calls may fail once the stop or the end has
          // arrived.
          if (c.reader_finishes) {
            (void)client.read(id, 10);
          } else if (link.client->count<Event::StreamStopped>(link.client_handle) == 0) {
            (void)client.write(id, Bytes{4});
          }
          return link.client->count<Event::StreamStopped>(link.client_handle) == 1;
        },
        5s));
    auto* stopped = link.client->last<Event::StreamStopped>(link.client_handle);
    EXPECT_EQ(stopped->id, id);
    // The code given to `stop` is compared only when the reader also finishes; the other case
    // checks just the event and its stream id.
    if (c.reader_finishes) {
      EXPECT_EQ(stopped->error_code, 7u);
    }
    // Either Stopped or ClosedStream will do. Blocked is ruled out because it would tell the
    // writer to wait and try again on a stream that takes no more bytes.
    auto again = client.write(id, Bytes{4});
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error(), WriteError::Blocked);
    EXPECT_EQ(link.server_connection()->read(*server_id, 10).error(), ReadError::ClosedStream);
  }
}

TEST(QuicStreams, ResetReachesTheReader) {
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  auto& client = *link.client_connection();
  auto id = *client.open(Direction::Bidirectional);
  // Without these bytes the server would have no stream to accept, and the reset must meet a
  // reader that already holds the id.
  ASSERT_EQ(client.write(id, Bytes{1, 2, 3}).value(), 3u);
  std::optional<StreamId> server_id;
  ASSERT_TRUE(link.wire.run_until(
      [&] {
        if (!server_id) server_id = link.server_connection()->accept(Direction::Bidirectional);
        return server_id.has_value();
      },
      5s));
  ASSERT_TRUE(client.reset(id, 9).has_value());
  // Checked before the wire runs again: `reset` closes the local sending side at once, without
  // waiting for the peer.
  EXPECT_EQ(client.write(id, Bytes{4}).error(), WriteError::ClosedStream);
  std::optional<ReadError> seen;
  ASSERT_TRUE(link.wire.run_until(
      [&] {
        auto* server = link.server_connection();
        auto chunk = server->read(*server_id, 10);
        // The three bytes sent earlier may still be read first, and Blocked only means the reset
        // has not arrived. Any other error ends the run, and the check below requires it to be
        // Reset.
        if (!chunk && chunk.error() != ReadError::Blocked) seen = chunk.error();
        return seen.has_value();
      },
      5s));
  EXPECT_EQ(*seen, ReadError::Reset);
}

// A peer stream below one the peer opened is open before the QUIC library knows it: a reset and a
// stop of it wait until the peer's first bytes on it, then reach the peer (its writes are stopped,
// its reads see the reset). Both count as the peer's open streams until then.
TEST(QuicStreams, AResetAndStopOfASilentPeerStreamReachThePeerOnceItSpeaks) {
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  auto& client = *link.client_connection();
  const StreamId silent = *client.open(Direction::Bidirectional);
  const StreamId spoken = *client.open(Direction::Bidirectional);
  // Only the second stream carries bytes. In QUIC, use of a stream opens the lower-numbered ones
  // of its type too, so the server gets to accept both.
  ASSERT_EQ(client.write(spoken, Bytes{1}).value(), 1u);
  std::vector<StreamId> accepted;
  ASSERT_TRUE(link.wire.run_until(
      [&] {
        while (auto id = link.server_connection()->accept(Direction::Bidirectional)) accepted.push_back(*id);
        return accepted.size() == 2;
      },
      5s));
  auto& server = *link.server_connection();
  EXPECT_EQ(accepted.front(), silent);
  EXPECT_EQ(server.open_peer_bidi_streams(), 2u);
  EXPECT_EQ(client.open_peer_bidi_streams(), 0u) << "its own streams are not the peer's";
  // Both calls succeed at once although neither can go out yet; the client's write to `silent`
  // below is what releases them.
  ASSERT_TRUE(server.reset(silent, 5).has_value());
  ASSERT_TRUE(server.stop(silent, 6).has_value());

  ASSERT_EQ(client.write(silent, Bytes{2, 3}).value(), 2u);
  std::optional<ReadError> read_end;
  ASSERT_TRUE(link.wire.run_until(
      [&] {
        // The first real read error is kept and reading then stops, so a later answer on the ended
        // stream cannot replace the Reset.
        if (!read_end) {
          auto chunk = client.read(silent, 10);
          if (!chunk && chunk.error() != ReadError::Blocked) read_end = chunk.error();
        }
        if (link.client->count<Event::StreamStopped>(link.client_handle) == 0) (void)client.write(silent, Bytes{4});
        return read_end && link.client->count<Event::StreamStopped>(link.client_handle) == 1;
      },
      5s));
  EXPECT_EQ(*read_end, ReadError::Reset);
  EXPECT_EQ(link.client->last<Event::StreamStopped>(link.client_handle)->id, silent);
}

// A link's first bidirectional stream is its control stream even while it carries nothing: bytes
// on a later stream open the silent one too, and what the server writes to it waits for its first
// frame from the client.
TEST(QuicStreams, ALaterStreamOpensTheSilentLowerOnesInOrder) {
  for (Direction d : {Direction::Bidirectional, Direction::Unidirectional}) {
    SCOPED_TRACE(d == Direction::Bidirectional ? "bidirectional" : "unidirectional");
    auto configs = lt::test_configs();
    // Raised because the test configuration grants no unidirectional streams; two are just enough
    // for the silent and the busy one.
    configs.server.transport.max_concurrent_uni_streams = 2;
    lt::Link link(configs.server, configs.client);
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
    auto& client = *link.client_connection();
    auto silent_opened = client.open(d);
    auto busy_opened = client.open(d);
    ASSERT_TRUE(silent_opened && busy_opened);
    const StreamId silent = *silent_opened, busy = *busy_opened;
    ASSERT_EQ(client.write(busy, Bytes{1, 2}), 2u);
    std::vector<StreamId> accepted;
    ASSERT_TRUE(link.wire.run_until(
        [&] {
          while (auto id = link.server_connection()->accept(d)) accepted.push_back(*id);
          return accepted.size() == 2;
        },
        5s));
    EXPECT_EQ(accepted, (std::vector<StreamId>{silent, busy})) << "lower ids first, the silent one included";
    auto* server = link.server_connection();
    // Accepted but still empty, so the server must see Blocked here, not UnknownStream.
    EXPECT_EQ(server->read(silent, 10).error(), ReadError::Blocked);
    Receiver on_busy;
    ASSERT_TRUE(link.wire.run_until([&] { on_busy.pump(*server, busy); return on_busy.data.size() == 2; }, 5s));
    EXPECT_EQ(link.server->count<Event::StreamOpened>(*link.server_handle()), 2u);
    // The rest writes from server to client, which a unidirectional stream opened by the client
    // does not allow.
    if (d == Direction::Unidirectional) continue;

    auto early = server->write(silent, Bytes{7});
    ASSERT_TRUE(early.has_value()) << "taken before the peer's first frame on it: " << static_cast<int>(early.error());
    EXPECT_EQ(*early, 1u);
    // The predicate never holds, so the wire runs for the full 200 ms. The server's byte has ample
    // time to arrive, and the Blocked read that follows shows it is being held back until the
    // client speaks on the stream.
    link.wire.run_until([] { return false; }, 200ms);
    EXPECT_EQ(client.read(silent, 10).error(), ReadError::Blocked);
    ASSERT_EQ(client.write(silent, Bytes{9}), 1u);
    Receiver at_client, at_server;
    ASSERT_TRUE(link.wire.run_until(
        [&] {
          at_client.pump(client, silent);
          at_server.pump(*server, silent);
          return !at_client.data.empty() && !at_server.data.empty();
        },
        5s));
    EXPECT_EQ(at_client.data, Bytes{7});
    EXPECT_EQ(at_server.data, Bytes{9});
    EXPECT_EQ(link.server->count<Event::StreamOpened>(*link.server_handle()), 2u) << "announced once";
  }
}

TEST(QuicStreams, StreamLimitBlocksOpenUntilThePeerGrantsMore) {
  auto configs = lt::test_configs();
  configs.server.transport.max_concurrent_bidi_streams = 2;
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  auto& client = *link.client_connection();
  auto first = client.open(Direction::Bidirectional);
  auto second = client.open(Direction::Bidirectional);
  ASSERT_TRUE(first && second);
  // This refused attempt matters beyond its own check: StreamAvailable, awaited below, is reported
  // after the limit was reached.
  EXPECT_FALSE(client.open(Direction::Bidirectional).has_value());
  for (auto id : {*first, *second}) {
    ASSERT_TRUE(client.write(id, Bytes{1}).has_value());
    ASSERT_TRUE(client.finish(id).has_value());
  }
  // The server drains and closes both streams; their credit returns as MAX_STREAMS.
  std::vector<StreamId> accepted;
  ASSERT_TRUE(link.wire.run_until(
      [&] {
        auto* server = link.server_connection();
        while (auto id = server->accept(Direction::Bidirectional)) {
          accepted.push_back(*id);
          (void)server->finish(*id);
        }
        // A stream gives its credit back only when both directions have ended, so the server reads
        // up to the client's fin and the client up to the server's. Reads repeat on every pass,
        // and their errors are ignored because a stream may already be closed.
        for (auto id : accepted) (void)server->read(id, 10);
        for (auto id : {*first, *second}) (void)client.read(id, 10);
        return link.client->count<Event::StreamAvailable>(link.client_handle) == 1;
      },
      10s));
  EXPECT_EQ(accepted.size(), 2u);
  EXPECT_EQ(link.client->last<Event::StreamAvailable>(link.client_handle)->direction, Direction::Bidirectional);
  EXPECT_TRUE(client.open(Direction::Bidirectional).has_value());
}

TEST(QuicDatagrams, SendReceiveAndSizeLimits) {
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  auto& client = *link.client_connection();
  // Nothing has run on the wire yet, so the client does not know whether its peer takes datagrams.
  EXPECT_FALSE(client.max_datagram_size().has_value());
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  auto size = client.max_datagram_size();
  ASSERT_TRUE(size.has_value());
  // At least what fits in the 1200-byte minimum path, at most what the 1452-byte bound allows.
  EXPECT_GE(*size, 1100u);
  EXPECT_LE(*size, 1452u);
  // Parentheses make this a vector of `*size + 1` zero bytes, one more than allowed; braces would
  // make a single byte.
  EXPECT_EQ(client.send_datagram(Bytes(*size + 1)).error(), DatagramError::TooLarge);
  std::vector<Bytes> sent;
  // Covers both edges, an empty datagram and the largest one allowed. The explicit `std::size_t`
  // gives all the elements the one type the list needs.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100}, *size}) {
    sent.push_back(pattern(n, n));
    ASSERT_TRUE(client.send_datagram(sent.back()).has_value());
  }
  std::vector<Bytes> received;
  ASSERT_TRUE(link.wire.run_until(
      [&] {
        while (auto d = link.server_connection()->recv_datagram()) received.push_back(*d);
        return received.size() == sent.size();
      },
      5s));
  // Equality covers order and completeness too. QUIC promises neither for datagrams, so this holds
  // only while the test sets no faults on the wire.
  EXPECT_EQ(received, sent);
  EXPECT_EQ(link.server->count<Event::DatagramReceived>(*link.server_handle()), sent.size());
}

TEST(QuicDatagrams, FullBuffersGiveUpTheOldest) {
  struct Case {
    const char* name;
    std::size_t send_buffer;
    std::size_t receive_buffer;
    std::size_t kept;  // how many of the five 1000-byte datagrams the reader finally gets
    bool unblocked;    // whether the sender reports room again
  };
  // A 3000-byte send buffer holds 3 x 1000 bytes, so two of the five are dropped before they
  // leave. A 2500-byte receive buffer holds two, since a third would need 3000. Only a drop on the
  // sending side leads to DatagramsUnblocked.
  const Case cases[] = {
      {"send buffer holds three", 3000, 1'250'000, 3, true},
      {"receive buffer holds two", 1'048'576, 2500, 2, false},
      {"both roomy", 1'048'576, 1'250'000, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configs = lt::test_configs();
    configs.client.transport.datagram_send_buffer = c.send_buffer;
    configs.server.transport.datagram_receive_buffer = c.receive_buffer;
    lt::Link link(configs.server, configs.client);
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
    auto& client = *link.client_connection();
    // All five are queued before the wire runs, which is what overfills the small send buffer.
    // Sending still succeeds then, because the oldest entry gives way. Each datagram is filled
    // with its index, so its first byte identifies it.
    for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(client.send_datagram(Bytes(1000, i)).has_value());
    // The reader reads only after all five had time to arrive.
    // Every datagram that left the sender is announced on arrival, kept or not.
    const std::size_t arrivals = c.send_buffer < 5000 ? c.kept : 5;
    // With the 3000-byte send buffer only the three kept datagrams are ever sent, so three
    // arrivals are awaited. With the small receive buffer all five arrive and are announced,
    // though only two can be read.
    ASSERT_TRUE(link.wire.run_until(
        [&] { return link.server->count<Event::DatagramReceived>(*link.server_handle()) == arrivals; }, 5s));
    std::vector<std::uint8_t> firsts;
    while (auto d = link.server_connection()->recv_datagram()) firsts.push_back(d->front());
    ASSERT_EQ(firsts.size(), c.kept);
    // The newest survive, in order.
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(firsts[i], 5 - c.kept + i);
    // With three kept, the loop above expects the first bytes 5 - 3 + 0 = 2, then 3 and 4; with
    // two kept, 3 and 4.
    EXPECT_EQ(link.client->count<Event::DatagramsUnblocked>(link.client_handle), c.unblocked ? 1u : 0u);
  }
}

TEST(QuicDatagrams, PeerWithoutDatagramsIsReported) {
  auto configs = lt::test_configs();
  // Zero turns datagrams off on the server only. The client's own support stays on, so its error
  // must be UnsupportedByPeer and not Disabled.
  configs.server.transport.datagram_receive_buffer = 0;
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  EXPECT_FALSE(link.client_connection()->max_datagram_size().has_value());
  EXPECT_EQ(link.client_connection()->send_datagram(Bytes{1}).error(), DatagramError::UnsupportedByPeer);
}

}  // namespace

namespace {

TEST(QuicPath, MtuDiscoveryClimbsToWhatThePathCarries) {
  struct Case {
    const char* name;
    std::size_t path_mtu;
    std::size_t low;  // the discovered payload size lies in [low, high]; probes come in fixed steps
    std::size_t high;
  };
  const Case cases[] = {
      {"path carries the upper bound", 65535, 1400, 1452},
      {"path narrower than the bound", 1350, 1200, 1350},
      {"path at the minimum", 1200, 1200, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configs = lt::test_configs();
    lt::Link link(configs.server, configs.client);
    // Set before the handshake, so the path has this width from the first datagram on.
    link.wire.mtu = c.path_mtu;
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
    // Taken right after connecting, as the baseline: discovery may raise the datagram size later
    // but must not end below it.
    auto at_start = *link.client_connection()->max_datagram_size();
    // Probes and their loss detection run on the virtual clock; keep-alives keep the link up.
    link.wire.run_until([] { return false; }, 30s);
    auto* client = link.client_connection();
    ASSERT_NE(client, nullptr);
    auto mtu = client->stats().current_mtu;
    EXPECT_GE(mtu, c.low);
    EXPECT_LE(mtu, c.high);
    EXPECT_GE(*client->max_datagram_size(), at_start);
    // Strictly less, as the packet's header and authentication tag share the payload with the
    // datagram.
    EXPECT_LT(*client->max_datagram_size(), mtu);
    // A datagram of the largest size still gets through the path.
    ASSERT_TRUE(client->send_datagram(Bytes(*client->max_datagram_size(), 7)).has_value());
    ASSERT_TRUE(link.wire.run_until([&] { return link.server_connection()->recv_datagram().has_value(); }, 5s));
  }
}

}  // namespace
