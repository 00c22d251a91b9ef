#include "multiplexer/multiplexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "time/backend.h"

namespace zelto::multiplexer {
namespace {

using A = MultiplexerAction;

PhyId phy(std::uint64_t v) { return PhyId{v}; }

SharedBytes payload(std::size_t n, std::uint8_t fill = 0x11) { return SharedBytes(Bytes(n, fill)); }

Chunk chunk_of(std::uint64_t index, std::uint32_t offset, std::size_t len, bool end) {
  Chunk c;
  c.message_index = index;
  c.data_offset = offset;
  c.is_end_of_message = end;
  c.data = SharedBytes(Bytes(len, 0x22));
  return c;
}

// Virtual time for every test, so that status timing never depends on the machine.
class MuxTest : public ::testing::Test {
 public:
  void advance(std::chrono::nanoseconds d) { control_->set_now(control_->now() + d); }

 protected:
  void SetUp() override {
    control_ = time::TimeControl::create(time::Instant(1000, 0));
    time::set_current_control(control_);
  }
  void TearDown() override { time::set_current_control(nullptr); }
  std::shared_ptr<time::TimeControl> control_;
};

Multiplexer make_mux(std::vector<ActiveConnChanged>* events = nullptr) {
  return Multiplexer("remote-peer", [events](const ActiveConnChanged& e) {
    if (events) events->push_back(e);
    return true;
  });
}

// Runs until Idle, collecting the actions; the link is made ready again after each send, as the
// physical connection does after writing.
std::vector<A> drain(Multiplexer& m, bool ready_again = true, std::size_t limit = 100000) {
  std::vector<A> out;
  for (std::size_t i = 0; i < limit; ++i) {
    A a = m.run();
    if (std::holds_alternative<A::Idle>(a.v)) {
      out.push_back(std::move(a));
      return out;
    }
    if (ready_again) {
      if (auto* c = std::get_if<A::SendChunk>(&a.v)) m.phy_ready_to_send(c->phy);
      if (auto* s = std::get_if<A::SendStatus>(&a.v)) m.phy_ready_to_send(s->phy);
    }
    out.push_back(std::move(a));
  }
  ADD_FAILURE() << "the multiplexer never became idle";
  return out;
}

std::vector<Chunk> chunks_in(const std::vector<A>& actions) {
  std::vector<Chunk> out;
  for (const auto& a : actions)
    if (auto* c = std::get_if<A::SendChunk>(&a.v)) out.push_back(c->chunk);
  return out;
}

TEST_F(MuxTest, ChunkSizesFollowTheLink) {
  struct Case {
    bool large;
    std::size_t len;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {{false, 2048, {2048}},
                        {false, 2049, {2048, 1}},
                        {true, 32768, {32768}},
                        {true, 70000, {32768, 32768, 4464}},
                        {false, 1, {1}}};
  for (const auto& c : cases) {
    Multiplexer m = make_mux();
    m.phy_added(phy(1), PhyConnInfo{0, c.large}, LegacyTransport::Tcp);
    m.phy_ready_to_send(phy(1));
    auto first = m.run();
    ASSERT_TRUE(std::holds_alternative<A::RecommendedSendSize>(first.v));
    EXPECT_EQ(std::get<A::RecommendedSendSize>(first.v).size, c.large ? kLargeChunk : kSmallChunk);
    m.add_flow(5);
    m.send_on_flow(5, 2, 0, payload(c.len));
    auto chunks = chunks_in(drain(m));
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.len;
    std::uint32_t off = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].data.size(), c.chunks[i]);
      EXPECT_EQ(chunks[i].data_offset, off);
      EXPECT_EQ(chunks[i].is_end_of_message, i + 1 == chunks.size());
      off += static_cast<std::uint32_t>(c.chunks[i]);
    }
  }
}

// A message handed over as several views (an encoder's few bytes around data left where it was
// read) is cut into the chunks, and so the frames, of the same bytes in one buffer; each chunk's
// data are views of those pieces, not copies.
TEST_F(MuxTest, MessageOfSeveralViewsCutsAsOneBuffer) {
  struct Case {
    const char* name;
    bool large;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"small pieces between large ones", true, {30, 65536, 4, 65536, 4, 1000}},
      {"a piece ending on a chunk's end", true, {32768, 4, 32764}},
      {"pieces smaller than a chunk, on small chunks", false, {1, 2047, 2, 5000, 3}},
      {"one piece", true, {70000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes all;
    GatherBytes gathered;
    std::vector<SharedBytes> pieces;
    for (std::size_t n : c.pieces) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(all.size() * 7 + (&x - b.data()) * 13);
      all.insert(all.end(), b.begin(), b.end());
      pieces.emplace_back(std::move(b));
      gathered.push_back(pieces.back());
    }
    auto frames_of = [&](GatherBytes message, std::vector<Chunk>* out) {
      Multiplexer m = make_mux();
      m.phy_added(phy(1), PhyConnInfo{0, c.large}, LegacyTransport::Tcp);
      m.phy_ready_to_send(phy(1));
      m.add_flow(5);
      m.send_on_flow(5, 2, 0, std::move(message));
      std::vector<Bytes> frames;
      for (const auto& chunk : chunks_in(drain(m))) {
        frames.push_back(encode_frame(chunk));
        if (out) out->push_back(chunk);
      }
      return frames;
    };
    std::vector<Chunk> chunks;
    const auto got = frames_of(gathered, &chunks);
    EXPECT_EQ(got, frames_of(SharedBytes(all), nullptr));
    for (const auto& chunk : chunks) {
      std::vector<SharedBytes> views{chunk.data};
      views.insert(views.end(), chunk.data_rest.begin(), chunk.data_rest.end());
      for (const auto& v : views) {
        bool within = false;
        for (const auto& p : pieces) within |= v.shares_block_with(p);
        EXPECT_TRUE(within) << chunk.debug();
      }
    }
  }
}

TEST_F(MuxTest, ReassemblyLimits) {
  struct Case {
    const char* name;
    std::function<bool(Multiplexer&)> run;
    bool accepted;
    const char* reason = "";  // the label of the one drop counted
  };
  const Case cases[] = {
      {"ends exactly at 32 MiB", [](Multiplexer& m) { return m.phy_received_chunk(phy(1), chunk_of(0, 33554432 - 10, 10, true)); }, true},
      {"one byte over 32 MiB", [](Multiplexer& m) { return m.phy_received_chunk(phy(1), chunk_of(0, 33554432 - 10, 11, true)); }, false, "message_size"},
      {"empty chunk", [](Multiplexer& m) { return m.phy_received_chunk(phy(1), chunk_of(0, 0, 0, true)); }, false, "invalid_chunk"},
      {"last index", [](Multiplexer& m) { return m.phy_received_chunk(phy(1), chunk_of(UINT64_MAX, 0, 1, true)); }, false, "sequence_exhausted"},
      {"byte budget",
       [](Multiplexer& m) {
         EXPECT_TRUE(m.phy_received_chunk(phy(1), chunk_of(1, 33554432 - 1, 1, false)));
         EXPECT_TRUE(m.phy_received_chunk(phy(1), chunk_of(2, 33554432 - 1, 1, false)));
         return m.phy_received_chunk(phy(1), chunk_of(3, 0, 1, false));
       },
       false, "byte_budget"},
      {"range count",
       [](Multiplexer& m) {
         for (std::uint32_t i = 0; i < 8192; ++i)
           if (!m.phy_received_chunk(phy(1), chunk_of(1, i * 2, 1, false))) return false;
         return m.phy_received_chunk(phy(1), chunk_of(1, 8192 * 2, 1, false));
       },
       false, "range_count"},
      {"range that merges under the range limit",
       [](Multiplexer& m) {
         for (std::uint32_t i = 0; i < 8192; ++i)
           if (!m.phy_received_chunk(phy(1), chunk_of(1, i * 2, 1, false))) return false;
         return m.phy_received_chunk(phy(1), chunk_of(1, 1, 1, false));
       },
       true},
      {"message count: a new index refused, a known one taken",
       [](Multiplexer& m) {
         for (std::uint64_t i = 1; i <= 1024; ++i)
           if (!m.phy_received_chunk(phy(1), chunk_of(i, 0, 1, false))) return false;
         EXPECT_TRUE(m.phy_received_chunk(phy(1), chunk_of(1, 1, 1, false)));
         return m.phy_received_chunk(phy(1), chunk_of(2000, 0, 1, false));
       },
       false, "message_count"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<metrics::testing::RecordingExporter>();
    auto reg = metrics::global_metrics_recorder().register_exporter(rec);
    ASSERT_TRUE(reg);
    Multiplexer m = make_mux();
    EXPECT_EQ(c.run(m), c.accepted) << c.name;
    metrics::global_metrics_recorder().unregister_exporter(*reg);
    std::vector<std::string> want;
    if (!c.accepted)
      want.push_back(std::string(R"(counter_increment zelto.multiplexer.rx.reassembly_limit_dropped_count{reason=")") +
                     c.reason + "\"} 1");
    EXPECT_EQ(rec->calls(), want) << c.name;
  }
}

// A part held for reassembly keeps the block it was read into alive only when it is a good share
// of it: a small part of a large block is copied out, so what a peer leaves incomplete costs what
// the byte budget counts; a full-sized chunk of a block stays a view.
TEST_F(MuxTest, HeldPartsDoNotPinLargeReadBlocks) {
  struct Case {
    const char* name;
    std::size_t part;
    bool stays_view;
  };
  const Case cases[] = {{"4 KiB of a 128 KiB block", 4096, false}, {"32 KiB of a 128 KiB block", kLargeChunk, true}};
  for (const auto& c : cases) {
    Multiplexer m = make_mux();
    auto block = std::make_shared<const Bytes>(131072, 0x33);
    Chunk head = chunk_of(0, 0, c.part, false);
    head.data = SharedBytes(block, 100, c.part);
    ASSERT_TRUE(m.phy_received_chunk(phy(1), head)) << c.name;
    block.reset();
    ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(0, static_cast<std::uint32_t>(c.part), 10, true))) << c.name;
    auto a = m.run();
    ASSERT_TRUE(std::holds_alternative<A::DeliverMessage>(a.v)) << c.name;
    const auto& chunks = std::get<A::DeliverMessage>(a.v).chunks;
    ASSERT_EQ(chunks.size(), 2u) << c.name;
    EXPECT_EQ(chunks[0].buffer_size(), c.stays_view ? 131072u : c.part) << c.name;
    EXPECT_EQ(chunks[0], SharedBytes(Bytes(c.part, 0x33))) << c.name;
  }
}

TEST_F(MuxTest, OutOfOrderChunksAndEarlyDelivery) {
  Multiplexer m = make_mux();
  // Message 1 arrives end first; message 0 stays incomplete.
  ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(0, 0, 4, false)));
  Chunk tail = chunk_of(1, 3, 2, true);
  tail.data = SharedBytes(Bytes{4, 5});
  Chunk head = chunk_of(1, 0, 3, false);
  head.data = SharedBytes(Bytes{1, 2, 3});
  ASSERT_TRUE(m.phy_received_chunk(phy(1), tail));
  ASSERT_TRUE(m.phy_received_chunk(phy(1), head));
  auto a = m.run();
  ASSERT_TRUE(std::holds_alternative<A::DeliverMessage>(a.v));
  EXPECT_EQ(joined(std::get<A::DeliverMessage>(a.v).chunks), SharedBytes(Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(m.next_incoming_index(), 0u);
  // Message 0 completes: the prefix passes both.
  ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(0, 4, 1, true)));
  EXPECT_EQ(m.next_incoming_index(), 2u);
  EXPECT_TRUE(std::holds_alternative<A::DeliverMessage>(m.run().v));
  EXPECT_EQ(m.incoming_message_count(), 0u);
  EXPECT_EQ(m.incoming_byte_total(), 0u);
  // A chunk of a passed index is ignored, yet counts towards the next status.
  ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(0, 0, 1, true)));
  EXPECT_TRUE(std::holds_alternative<A::Idle>(m.run().v));
  m.phy_added(phy(1), PhyConnInfo{}, LegacyTransport::Tcp);
  m.phy_ready_to_send(phy(1));
  (void)m.run();  // recommended size
  auto idle = m.run();
  ASSERT_TRUE(std::holds_alternative<A::Idle>(idle.v));
  ASSERT_TRUE(std::get<A::Idle>(idle.v).deadline.has_value());
  advance(std::chrono::seconds(5));
  auto st = m.run();
  ASSERT_TRUE(std::holds_alternative<A::SendStatus>(st.v));
  EXPECT_EQ(std::get<A::SendStatus>(st.v).status.next_index, 2u);
}

TEST_F(MuxTest, StatusAcknowledgesInOrderAfterSending) {
  Multiplexer m = make_mux();
  m.phy_added(phy(1), PhyConnInfo{}, LegacyTransport::Tcp);
  m.phy_ready_to_send(phy(1));
  for (FlowId f : {1, 2, 3}) {
    m.add_flow(f);
    m.send_on_flow(f, 2, f * 10, payload(10));
  }
  auto acts = drain(m);
  EXPECT_EQ(chunks_in(acts).size(), 3u);
  EXPECT_EQ(m.in_flight(), 3u);
  Status s;
  s.next_index = 2;
  m.phy_received_status(phy(1), s);
  // A message queued now is sent before the acknowledgements come out.
  m.send_on_flow(1, 2, 99, payload(5));
  acts = drain(m);
  std::vector<std::uint64_t> acked_tokens;
  bool chunk_seen = false;
  for (const auto& a : acts) {
    if (std::holds_alternative<A::SendChunk>(a.v)) {
      EXPECT_TRUE(acked_tokens.empty());
      chunk_seen = true;
    }
    if (auto* k = std::get_if<A::MessageAcked>(&a.v)) acked_tokens.push_back(k->token);
  }
  EXPECT_TRUE(chunk_seen);
  EXPECT_EQ(m.in_flight(), 2u);  // message 2 and the new one (3)
  // Messages 0 and 1 (tokens 10 and 20), in index order, whatever order they went out in.
  EXPECT_EQ(acked_tokens, (std::vector<std::uint64_t>{10, 20}));
}

TEST_F(MuxTest, WhenStatusesGoOutAndWhatTheyList) {
  struct Case {
    const char* name;
    std::function<void(Multiplexer&, MuxTest&)> feed;
    bool due;
  };
  auto whole = [](Multiplexer& m, std::uint64_t from, std::uint64_t count, std::size_t len) {
    for (std::uint64_t i = from; i < from + count; ++i) ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(i, 0, len, true)));
  };
  const Case cases[] = {
      {"nothing received", [](Multiplexer&, MuxTest&) {}, false},
      {"131071 bytes", [&](Multiplexer& m, MuxTest&) { whole(m, 0, 1, 131071); }, false},
      {"131072 bytes", [&](Multiplexer& m, MuxTest&) { whole(m, 0, 1, 131072); }, true},
      {"510 messages", [&](Multiplexer& m, MuxTest&) { whole(m, 0, 510, 1); }, false},
      {"511 messages", [&](Multiplexer& m, MuxTest&) { whole(m, 0, 511, 1); }, true},
      {"a byte, 4.9 seconds", [&](Multiplexer& m, MuxTest& t) { whole(m, 0, 1, 1); t.advance(std::chrono::milliseconds(4900)); }, false},
      {"a byte, 5 seconds", [&](Multiplexer& m, MuxTest& t) { whole(m, 0, 1, 1); t.advance(std::chrono::seconds(5)); }, true},
      {"5 seconds, no byte", [](Multiplexer&, MuxTest& t) { t.advance(std::chrono::seconds(60)); }, false},
  };
  for (const auto& c : cases) {
    Multiplexer m = make_mux();
    m.phy_added(phy(1), PhyConnInfo{}, LegacyTransport::Tcp);
    m.phy_ready_to_send(phy(1));
    (void)m.run();  // recommended size
    c.feed(m, *this);
    bool sent = false;
    for (const auto& a : drain(m))
      if (std::holds_alternative<A::SendStatus>(a.v)) sent = true;
    EXPECT_EQ(sent, c.due) << c.name;
  }

  // A status lists the ten lowest incomplete messages at or above the next index, with their ranges;
  // it waits for the link to be ready.
  Multiplexer m = make_mux();
  for (std::uint64_t i = 1; i <= 12; ++i) ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(i, 4, 2, false)));
  ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(1, 10, 1, false)));
  m.phy_added(phy(1), PhyConnInfo{}, LegacyTransport::Tcp);
  m.remove_phy(phy(1));  // the active link goes: a status is needed on the next one
  m.phy_added(phy(2), PhyConnInfo{}, LegacyTransport::Tcp);
  (void)m.run();
  EXPECT_TRUE(std::holds_alternative<A::Idle>(m.run().v));
  m.phy_ready_to_send(phy(2));
  auto st = m.run();
  ASSERT_TRUE(std::holds_alternative<A::SendStatus>(st.v));
  const Status& s = std::get<A::SendStatus>(st.v).status;
  EXPECT_EQ(s.next_index, 0u);
  ASSERT_EQ(s.ranges.size(), 10u);
  EXPECT_EQ(s.ranges.begin()->first, 1u);
  EXPECT_EQ(s.ranges.rbegin()->first, 10u);
  EXPECT_EQ(s.ranges.at(1), (std::vector<ByteRange>{{4, 5}, {10, 10}}));
}

TEST_F(MuxTest, BytesPastTheEndAreNotDeliveredNorHeld) {
  Multiplexer m = make_mux();
  ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(0, 20, 5, false)));
  ASSERT_TRUE(m.phy_received_chunk(phy(1), chunk_of(0, 0, 10, true)));
  auto d = m.run();
  ASSERT_TRUE(std::holds_alternative<A::DeliverMessage>(d.v));
  EXPECT_EQ(std::get<A::DeliverMessage>(d.v).size(), 10u);
  EXPECT_EQ(m.incoming_byte_total(), 0u);
  EXPECT_EQ(m.incoming_message_count(), 0u);
}

TEST_F(MuxTest, PreferenceAndRemoval) {
  std::vector<ActiveConnChanged> events;
  Multiplexer m = make_mux(&events);
  m.phy_added(phy(1), PhyConnInfo{5, false}, LegacyTransport::Bluetooth);
  m.phy_added(phy(2), PhyConnInfo{5, true}, LegacyTransport::Tcp);
  EXPECT_EQ(m.active(), phy(1));
  m.phy_added(phy(3), PhyConnInfo{6, true}, LegacyTransport::Tcp);
  EXPECT_EQ(m.active(), phy(3));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].old_active, phy(1));
  EXPECT_EQ(events[1].new_active, phy(3));
  EXPECT_TRUE(m.has_transport_for_credential(true));
  EXPECT_FALSE(m.has_transport_for_credential(false));

  m.add_flow(7);
  m.phy_ready_to_send(phy(3));
  m.send_on_flow(7, 2, 1, payload(100000));
  (void)m.run();  // recommended size
  auto first = m.run();
  ASSERT_TRUE(std::holds_alternative<A::SendChunk>(first.v));
  // The active link goes: a status goes out first on the next one, then every byte again.
  m.remove_phy(phy(3));
  EXPECT_EQ(m.active(), phy(2));
  m.phy_ready_to_send(phy(2));
  auto acts = drain(m);
  std::size_t i = 0;
  while (i < acts.size() && !std::holds_alternative<A::SendStatus>(acts[i].v)) ++i;
  ASSERT_LT(i, acts.size());
  auto chunks = chunks_in(acts);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().data_offset, 0u);
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.data.size();
  EXPECT_EQ(total, 100000u);
  m.remove_phy(phy(2));
  m.remove_phy(phy(1));
  EXPECT_FALSE(m.active().has_value());
  EXPECT_EQ(events.back().new_active, std::nullopt);
}

TEST_F(MuxTest, RemovedFlowFinishesItsMessageWithoutASentNotice) {
  Multiplexer m = make_mux();
  m.phy_added(phy(1), PhyConnInfo{}, LegacyTransport::Tcp);
  m.phy_ready_to_send(phy(1));
  (void)m.run();
  m.add_flow(4);
  m.send_on_flow(4, 2, 42, payload(5000));
  auto one = m.run();
  ASSERT_TRUE(std::holds_alternative<A::SendChunk>(one.v));
  m.phy_ready_to_send(phy(1));
  m.remove_flow(4);
  auto acts = drain(m);
  EXPECT_EQ(chunks_in(acts).size(), 2u);
  for (const auto& a : acts) EXPECT_FALSE(std::holds_alternative<A::MessageSent>(a.v));
  Status s;
  s.next_index = 1;
  m.phy_received_status(phy(1), s);
  auto ack = m.run();
  ASSERT_TRUE(std::holds_alternative<A::MessageAcked>(ack.v));
  EXPECT_EQ(std::get<A::MessageAcked>(ack.v).token, 42u);
  // A message for a flow without a slot is dropped.
  m.send_on_flow(4, 2, 1, payload(3));
  EXPECT_TRUE(chunks_in(drain(m)).empty());
}

// ---- Two multiplexers over in-memory links ------------------------------------

// One direction of an in-memory link: frames in order, encoded and decoded as on a wire.
struct Wire {
  std::deque<Bytes> frames;
};

struct Peer {
  Multiplexer mux = make_mux();
  // flow -> payload sequence numbers delivered, in arrival order, after de-duplication
  std::map<FlowId, std::vector<std::uint64_t>> delivered;
  std::map<FlowId, std::uint64_t> last_seq;
  std::map<FlowId, std::deque<std::uint64_t>> to_send;  // payloads the channel layer still has
  std::map<FlowId, bool> flow_busy;
  std::size_t duplicates = 0;
};

Bytes encode_payload(FlowId flow, std::uint64_t seq, std::size_t len) {
  Bytes b(std::max<std::size_t>(len, 16), static_cast<std::uint8_t>(seq));
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(flow >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return b;
}

struct Pair {
  Peer a, b;
  // link id -> wires a->b and b->a
  std::map<std::uint64_t, std::pair<Wire, Wire>> links;
  std::size_t size = 3000;
  // Links report what they wrote only as their frames cross (a window of frames waits on each
  // wire), instead of after every frame.
  bool windowed = false;
  // The most frames that waited on one direction of a link at once.
  std::size_t most_waiting = 0;
  // Messages are handed over as several views, cut at odd places.
  bool gathered = false;

  void feed(Peer& p, FlowId f) {
    if (p.flow_busy[f] || p.to_send[f].empty()) return;
    std::uint64_t seq = p.to_send[f].front();
    p.to_send[f].pop_front();
    p.flow_busy[f] = true;
    if (!gathered) {
      p.mux.send_on_flow(f, 2, seq, SharedBytes(encode_payload(f, seq, size)));
      return;
    }
    const SharedBytes whole(encode_payload(f, seq, size));
    GatherBytes message;
    std::size_t at = 0;
    for (std::size_t n : {std::size_t{3}, std::size_t{40'000}, std::size_t{4}, std::size_t{2'049}}) {
      n = std::min(n, whole.size() - at);
      message.push_back(SharedBytes::copy_of(whole.span().subspan(at, n)));
      at += n;
    }
    message.push_back(SharedBytes::copy_of(whole.span().subspan(at)));
    p.mux.send_on_flow(f, 2, seq, std::move(message));
  }

  // One pass of a side: run until idle, writing to the wires of the links.
  void step(Peer& p, bool is_a) {
    for (int guard = 0; guard < 100000; ++guard) {
      A act = p.mux.run();
      if (std::holds_alternative<A::Idle>(act.v)) return;
      if (auto* c = std::get_if<A::SendChunk>(&act.v)) {
        auto& w = is_a ? links.at(c->phy.value).first : links.at(c->phy.value).second;
        w.frames.push_back(encode_frame(c->chunk));
        most_waiting = std::max(most_waiting, w.frames.size());
        if (!windowed) p.mux.phy_ready_to_send(c->phy);
      } else if (auto* s = std::get_if<A::SendStatus>(&act.v)) {
        auto& w = is_a ? links.at(s->phy.value).first : links.at(s->phy.value).second;
        w.frames.push_back(encode_frame(s->status));
        most_waiting = std::max(most_waiting, w.frames.size());
        if (!windowed) p.mux.phy_ready_to_send(s->phy);
      } else if (auto* d = std::get_if<A::DeliverMessage>(&act.v)) {
        auto whole = joined(d->chunks);
        auto sp = whole.span();
        FlowId f = 0;
        std::uint64_t seq = 0;
        for (int i = 0; i < 8; ++i) f |= std::uint64_t{sp[i]} << (8 * i);
        for (int i = 0; i < 8; ++i) seq |= std::uint64_t{sp[8 + i]} << (8 * i);
        EXPECT_EQ(whole.to_vector(), encode_payload(f, seq, size));
        // The channel layer's de-duplication: a sequence not above the last one is dropped.
        auto last = p.last_seq.find(f);
        if (last != p.last_seq.end() && seq <= last->second) {
          ++p.duplicates;
          continue;
        }
        p.last_seq[f] = seq;
        p.delivered[f].push_back(seq);
      } else if (auto* sent = std::get_if<A::MessageSent>(&act.v)) {
        p.flow_busy[sent->flow] = false;
        feed(p, sent->flow);
      }
    }
    ADD_FAILURE() << "never idle";
  }

  // Moves up to `n` frames of each direction of a link across it.
  void carry(std::uint64_t link, std::size_t n) {
    auto& [ab, ba] = links.at(link);
    std::size_t from_a = 0, from_b = 0;
    for (; from_a < n && !ab.frames.empty(); ++from_a) {
      deliver(b, link, ab.frames.front());
      ab.frames.pop_front();
    }
    for (; from_b < n && !ba.frames.empty(); ++from_b) {
      deliver(a, link, ba.frames.front());
      ba.frames.pop_front();
    }
    if (windowed) {
      a.mux.phy_wrote(phy(link), from_a);
      b.mux.phy_wrote(phy(link), from_b);
    }
  }
  void deliver(Peer& p, std::uint64_t link, Bytes frame) {
    auto m = decode(frame);
    ASSERT_TRUE(m) << m.error().source();
    if (auto* c = std::get_if<Chunk>(&*m)) {
      ASSERT_TRUE(p.mux.phy_received_chunk(phy(link), *c));
    }
    if (auto* s = std::get_if<Status>(&*m)) p.mux.phy_received_status(phy(link), *s);
  }
  void add_link(std::uint64_t id, std::uint64_t pref, bool large) {
    links[id];
    for (Peer* p : {&a, &b}) {
      p->mux.phy_added(phy(id), PhyConnInfo{pref, large}, LegacyTransport::UnitTest);
      p->mux.phy_ready_to_send(phy(id));
    }
  }
  // The link dies: what was on its wires is lost.
  void cut(std::uint64_t id) {
    links.erase(id);
    a.mux.remove_phy(phy(id));
    b.mux.remove_phy(phy(id));
  }
  bool busy() const {
    for (const auto& [id, l] : links)
      if (!l.first.frames.empty() || !l.second.frames.empty()) return true;
    return false;
  }
};

// Every payload arrives once, in order per flow, whether the old link dies with data on it or is
// replaced while it still carries some; the sender keeps queued messages of a busy flow. With a
// window, a link dies with several frames handed to it and not yet written.
TEST_F(MuxTest, FailoverBetweenTwoLinksLosesNothing) {
  struct Case {
    const char* name;
    bool cut_old;        // the old link dies (its wires are lost) or stays up beside the new one
    bool eager_channel;  // the channel layer queues its payloads without waiting for sent notices
    std::size_t size;
    bool windowed = false;  // links report their writes only as frames cross
    bool gathered = false;  // messages handed over as several views
  };
  const Case cases[] = {{"cut, one at a time", true, false, 3000},
                        {"cut, queued payloads", true, true, 5000},
                        {"preferred link added while the old one still carries data", false, true, 700},
                        {"cut with large messages", true, false, 70000},
                        {"cut with a window in flight", true, true, 5000, true},
                        {"cut with a window of large chunks in flight", true, false, 70000, true},
                        {"preferred link added beside a full window", false, true, 700, true},
                        {"cut with large messages of several views", true, false, 70000, false, true},
                        {"cut with a window of large chunks of several views", true, false, 70000, true, true}};
  for (const auto& c : cases) {
    Pair p;
    p.size = c.size;
    p.windowed = c.windowed;
    p.gathered = c.gathered;
    p.add_link(1, 1, false);
    constexpr std::uint64_t kPerFlow = 60;
    for (FlowId f : {1, 2, 3}) {
      for (Peer* side : {&p.a, &p.b}) {
        side->mux.add_flow(f);
        for (std::uint64_t s = 0; s < kPerFlow; ++s) side->to_send[f].push_back(s);
      }
    }
    for (Peer* side : {&p.a, &p.b}) {
      for (FlowId f : {1, 2, 3}) {
        if (c.eager_channel) {
          while (!side->to_send[f].empty()) {
            side->flow_busy[f] = false;
            p.feed(*side, f);
          }
          side->flow_busy[f] = true;  // nothing left to feed
        } else {
          p.feed(*side, f);
        }
      }
    }
    auto done = [&] {
      for (Peer* side : {&p.a, &p.b}) {
        if (side->mux.in_flight() != 0) return false;
        for (FlowId f : {1, 2, 3})
          if (side->delivered[f].size() != kPerFlow) return false;
      }
      return true;
    };
    bool switched = false;
    for (int round = 0; round < 20000; ++round) {
      p.step(p.a, true);
      p.step(p.b, false);
      if (!switched && round == 25) {
        switched = true;
        if (c.cut_old) {
          p.add_link(2, 1, false);  // equal preference: it takes over only because the old one goes
          p.cut(1);
        } else {
          p.add_link(2, 2, true);
        }
        continue;
      }
      if (!p.busy()) {
        if (done()) break;
        // Light traffic: the statuses that acknowledge the rest go out after five seconds.
        advance(std::chrono::seconds(6));
        continue;
      }
      for (auto& [id, l] : p.links) p.carry(id, id == 1 ? 3 : 5);
    }
    EXPECT_TRUE(switched) << c.name;
    for (Peer* side : {&p.a, &p.b}) {
      for (FlowId f : {1, 2, 3}) {
        std::vector<std::uint64_t> want(kPerFlow);
        for (std::uint64_t s = 0; s < kPerFlow; ++s) want[s] = s;
        EXPECT_EQ(side->delivered[f], want) << c.name << " flow " << f;
      }
      EXPECT_EQ(side->duplicates, 0u) << c.name;
      EXPECT_EQ(side->mux.in_flight(), 0u) << c.name;
    }
    // A link is handed several frames ahead, never more than the window.
    if (c.windowed) {
      EXPECT_LE(p.most_waiting, kSendWindow) << c.name;
      EXPECT_GT(p.most_waiting, std::size_t{3}) << c.name;
    }
  }
}

TEST(RangeSetTest, InsertionsMergeAndReportGaps) {
  RangeSet one, all;
  const std::vector<RangeSet::Range> list = {{10, 19}, {0, 4}, {5, 5}, {30, 30}, {21, 29}, {7, 3}, {4294967290u, 4294967295u}};
  for (auto [a, b] : list)
    if (a <= b) one.insert(a, b);
  all.insert_all(list);
  EXPECT_EQ(one, all);
  EXPECT_EQ(all.ranges(), (std::vector<RangeSet::Range>{{0, 5}, {10, 19}, {21, 30}, {4294967290u, 4294967295u}}));
  EXPECT_EQ(all.first_gap(40), (RangeSet::Range{6, 9}));
  EXPECT_EQ(all.count_after_insert(6, 9), 3u);
  EXPECT_EQ(all.count_after_insert(50, 60), 5u);
  RangeSet empty;
  EXPECT_EQ(empty.first_gap(0), (RangeSet::Range{0, 0}));
  EXPECT_TRUE(all.covers(5));
  EXPECT_FALSE(all.covers(6));
}

// ---- Scheduler ----------------------------------------------------------------------

TEST(FairScheduler, DrawsByClass) {
  std::mt19937_64 rng(12345);
  FairPrioritizedScheduler s;
  EXPECT_FALSE(s.iter_messages().next(rng).has_value());
  s.insert(9, 2);
  {
    // One entry is taken without a draw.
    std::mt19937_64 untouched(1), copy(1);
    auto it = s.iter_messages();
    EXPECT_EQ(it.next(untouched), 9u);
    EXPECT_EQ(untouched(), copy());
    EXPECT_FALSE(it.next(untouched).has_value());
  }
  s.insert(1, 1);
  // Class 1 first about ten times as often as class 2: chi-square against 10:1 over 11000 draws.
  constexpr int kDraws = 11000;
  int first_is_1 = 0;
  for (int i = 0; i < kDraws; ++i) {
    auto it = s.iter_messages();
    auto f = it.next(rng);
    ASSERT_TRUE(f);
    if (*f == 1) ++first_is_1;
    auto g = it.next(rng);
    ASSERT_TRUE(g);
    EXPECT_NE(*f, *g);
    EXPECT_FALSE(it.next(rng).has_value());
  }
  double e1 = kDraws * 10.0 / 11.0, e2 = kDraws / 11.0;
  double o1 = first_is_1, o2 = kDraws - first_is_1;
  double chi2 = (o1 - e1) * (o1 - e1) / e1 + (o2 - e2) * (o2 - e2) / e2;
  EXPECT_LT(chi2, 10.83) << first_is_1;  // p = 0.001, one degree of freedom

  // A waiting class-0 flow is the only one drawn; class 3 never is.
  s.insert(4, 0);
  s.insert(5, 0);
  s.insert(6, 3);
  std::map<FlowId, int> seen;
  for (int i = 0; i < 2000; ++i) {
    auto it = s.iter_messages();
    while (auto f = it.next(rng)) ++seen[*f];
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[4], 2000);
  EXPECT_EQ(seen[5], 2000);
}

// Which credential changes end a virtual connection, by the kinds of its links: the web token is
// relied on only by WebSocket links, the X.509 certificate by every other kind but the unit-test one.
TEST_F(MuxTest, CredentialsReliedOnByTheLinks) {
  using LT = LegacyTransport;
  struct Case {
    std::vector<LT> links;
    bool jwt;
    bool x509;
  };
  const Case cases[] = {
      {{}, false, false},
      {{LT::UnitTest}, false, false},
      {{LT::Websocket}, true, false},
      {{LT::Tcp}, false, true},
      {{LT::Bluetooth, LT::UnitTest}, false, true},
      {{LT::UnitTest, LT::Websocket}, true, false},
      {{LT::Websocket, LT::WifiAware}, true, true},
  };
  for (const auto& c : cases) {
    Multiplexer m = make_mux();
    std::uint64_t id = 1;
    for (auto t : c.links) m.phy_added(phy(id++), PhyConnInfo{1, false}, t);
    EXPECT_EQ(m.has_transport_for_credential(false), c.jwt) << c.links.size();
    EXPECT_EQ(m.has_transport_for_credential(true), c.x509) << c.links.size();
  }
}

}  // namespace
}  // namespace zelto::multiplexer
