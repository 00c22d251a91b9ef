/*
 * Exercises StreamSet by running two of them, one per end of an in-memory link, and checking what
 * hosts, stream objects, send handles and raw wire bytes see; the topic locks and the frame codec
 * are also tested on their own. The Link fixture owns the link, both sides and a hand-driven
 * clock. A test issues connect, open, send or close on one side, then calls pump() to carry the
 * resulting events across until nothing moves. Time passes just where a test calls on_timer, so
 * deadlines are exact. Accepting takes two steps: the host is offered a candidate, and the peer
 * hears "accepted" after that candidate is opened.
 */
#include "link2/streams/stream_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bev64/bev64.h"
#include "link2/streams/stream_test_fakes.h"
#include "logging/test_sink.h"

namespace zelto::link2::streams {
namespace {

using namespace testing;
using connection::ConnectionCommand;
using connection::OpenStep;
using std::chrono::milliseconds;
using std::chrono::seconds;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Dereferences the result of try_from unchecked, so pass valid topic names here.
Topic topic(std::string_view s) { return *Topic::try_from(s); }
constexpr quic::StreamId kControl{0};

// What one connect's continuation heard.
struct Answer {
  std::vector<std::string> results;  // "accepted" or the rejection's name
  std::shared_ptr<FakeCandidate> candidate;
};

// The lambda holds its own reference to the Answer, so a set that rejects its pending connects
// during destruction still has somewhere to write.
Continuation continuation(const std::shared_ptr<Answer>& a) {
  return Continuation(
      [a](ConnectionResult r) {
        if (auto* ok = std::get_if<Accepted>(&r)) {
          a->results.push_back("accepted");
          // Aliasing constructor: the pointer is to the fake type, while ownership is shared with
          // the candidate handed over by the set. The candidate therefore stays alive for as long
          // as the Answer keeps it.
          a->candidate = std::shared_ptr<FakeCandidate>(ok->candidate, real<FakeCandidate>(ok->candidate));
        } else {
          a->results.push_back(std::string(to_string(std::get<Rejected>(r).reason)));
        }
      },
      "test continuation");
}

// An open host stream with its receive log.
struct Opened {
  std::shared_ptr<FakeStream> stream;
  std::shared_ptr<std::vector<std::string>> received = std::make_shared<std::vector<std::string>>();
};

// The host is declared first because the set works against it: members are destroyed in reverse,
// so the set goes while its host still exists.
struct Side {
  FakeHost host;
  std::unique_ptr<StreamSet> set;
};

// Two connected sides, with a_ on the client end and b_ on the server end. The link is declared
// before the sides, so both sets are destroyed before the ends they were built on.
class Link : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // Tests that need a fresh pair call this again after clearing both sides and resetting the link.
  // Peer, control stream, compressors and accepted schemes are overwritten below, so values for
  // those four in `extra` have no effect; other options, such as the datagram bounds, pass
  // through.
  void build(StreamSet::Options extra = {}) {
    // Client streams step by four, so the first reliable stream a_ opens is 4 and the second is 8.
    // Tests use these ids directly.
    link_.a->next_bidi = 4;  // 0 is the control stream
    // Indexed for its side effect: the control stream exists on b's receiving end from the start
    // and is not announced as a newly opened stream.
    link_.b->in[kControl.value];
    auto options = [&](std::string peer) {
      StreamSet::Options o = extra;
      o.peer = base::PeerPubkey(bytes(peer));
      o.control_stream = kControl;
      o.compressors = lz4_factory();
      o.remote_always_accepted = {connection::RequestedScheme{}};
      return o;
    };
    a_.set = std::make_unique<StreamSet>(options("b"), *link_.a, a_.host, now_);
    b_.set = std::make_unique<StreamSet>(options("a"), *link_.b, b_.host, now_);
  }

  // Delivers events both ways until nothing moves (bounded).
  void pump() {
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      for (auto [end, side] : {std::pair{link_.a.get(), &a_}, std::pair{link_.b.get(), &b_}}) {
        // New streams are announced before the readable events, so the set already knows a stream
        // when its first bytes are handed over.
        if (!end->incoming.empty()) {
          moved = true;
          ASSERT_TRUE(side->set->on_stream_opened(now_).has_value());
        }
        // Takes the whole batch out first. Events raised while the batch is handled collect in the
        // emptied container and are served in the next round, instead of changing the one being
        // iterated.
        auto readable = std::exchange(end->readable, {});
        for (auto id : readable) {
          moved = true;
          auto r = side->set->on_readable(quic::StreamId{id}, now_);
          ASSERT_TRUE(r.has_value());
        }
        if (!end->datagrams_in.empty()) {
          moved = true;
          last_datagram_result_ = side->set->on_datagrams(now_);
        }
        // Host tasks run after the I/O of the same side. A task may write again, so running one
        // counts as movement and earns another round.
        if (side->host.run_tasks() > 0) moved = true;
      }
      if (!moved) return;
    }
    FAIL() << "the link did not settle";
  }

  // Returns at once; the Answer may already hold a result, for instance when the topic is busy. A
  // timeout of 0 selects the default deadline of ten seconds. The call's own outcome goes to
  // last_connect_, since a refused connect and a failed link are reported separately.
  std::shared_ptr<Answer> connect(Side& s, std::string_view t, Reliability r, bool optimistic = false,
                                  std::vector<connection::RequestedScheme> compress = {}, std::uint64_t timeout_ms = 0,
                                  std::optional<Bytes> args = std::nullopt) {
    auto a = std::make_shared<Answer>();
    ConnectionCommand::Connect c{topic(t), r, optimistic, std::move(compress), std::move(args), timeout_ms,
                                 continuation(a), nullptr};
    last_connect_ = s.set->connect(std::move(c), now_);
    return a;
  }

  // Plays the host opening a candidate, on either side: the candidate's step tells the set which
  // handshake to finish. Without a handler no datagram callback is set.
  Opened open(Side& s, const FakeCandidate& c, bool with_handler = true, std::optional<Bytes> args = std::nullopt) {
    Opened o;
    o.stream = std::make_shared<FakeStream>(FakeStream{c.spec.id, {}});
    ConnectionCommand::Open cmd;
    cmd.step = c.spec.step;
    cmd.stream = opaque<host::ConcreteStream>(o.stream);
    if (with_handler) {
      auto log = o.received;
      cmd.on_datagram = ReceiveHandler([log](Bytes m) { log->push_back(std::string(m.begin(), m.end())); });
    }
    cmd.arguments = std::move(args);
    last_open_ = s.set->open(std::move(cmd), now_);
    return o;
  }

  // The id is looked up among reliable or unreliable streams according to the flag. The returned
  // handle records each status, so an empty list means the message is still queued.
  std::shared_ptr<FakeHandle> send(Side& s, std::uint64_t id, bool reliable, std::string_view payload) {
    auto h = std::make_shared<FakeHandle>();
    s.set->send(ConnectionCommand::Send{id, reliable, bytes(payload), opaque<host::ConcreteSendHandle>(h)});
    return h;
  }

  // Connects from a to b on `t` and opens both ends.
  std::pair<Opened, Opened> establish(std::string_view t, Reliability r, std::vector<connection::RequestedScheme> compress = {}) {
    b_.host.bind(std::string(t), r);
    const std::size_t before = b_.host.offered.size();
    auto answer = connect(a_, t, r, false, std::move(compress));
    pump();
    EXPECT_EQ(b_.host.offered.size(), before + 1);
    // ASSERT needs a void function, so failures are recorded with EXPECT and followed by a plain
    // return. The pair returned then has null streams and empty logs.
    if (b_.host.offered.size() != before + 1) return {};
    auto offered = b_.host.offered.back();
    Opened acceptor = open(b_, *offered);
    pump();
    EXPECT_EQ(answer->results, std::vector<std::string>{"accepted"});
    if (!answer->candidate) return {};
    Opened opener = open(a_, *answer->candidate);
    pump();
    return {std::move(opener), std::move(acceptor)};
  }

  FakeLink link_;
  Side a_, b_;
  Instant now_ = Instant{} + seconds(1000);
  StreamSet::Result last_connect_ = true, last_open_ = true, last_datagram_result_ = true;
};

// ---------------------------------------------------------------- topic locks

TEST(TopicLocks, OnePairPerTopicAndSideUntilUnlocked) {
  TopicPool pool;
  struct Step {
    const char* topic;
    TopicSide side;
    bool taken;
  };
  std::vector<TopicLock> held;
  for (const Step& s : std::initializer_list<Step>{{"t", TopicSide::Client, true},
                                                   {"t", TopicSide::Client, false},
                                                   {"t", TopicSide::Server, true},
                                                   {"u", TopicSide::Client, true},
                                                   {"t", TopicSide::Server, false}}) {
    auto lock = pool.lock_topic(topic(s.topic), s.side);
    EXPECT_EQ(lock.has_value(), s.taken) << s.topic << " " << to_string(s.side);
    if (lock) held.push_back(std::move(*lock));
  }
  EXPECT_EQ(pool.size(), 3u);
  held[0].unlock(pool);
  EXPECT_FALSE(pool.holds(topic("t"), TopicSide::Client));
  auto again = pool.lock_topic(topic("t"), TopicSide::Client);
  ASSERT_TRUE(again.has_value());
  // Unlocked by hand because unlock needs the pool; letting the lock go out of scope would log an
  // error and leave the topic taken.
  again->unlock(pool);
  for (std::size_t i = 1; i < held.size(); ++i) held[i].unlock(pool);
  EXPECT_EQ(pool.size(), 0u);
}

// The death test runs its block in a child process, so the abort does not take the other tests
// down. The second argument is matched against what the child prints to stderr.
TEST(TopicLocks, UnlockingTwiceIsABrokenInvariant) {
  EXPECT_DEATH(
      {
        TopicPool pool;
        auto lock = pool.lock_topic(topic("t"), TopicSide::Client);
        lock->unlock(pool);
        lock->unlock(pool);
      },
      "A topic lock was unlocked twice");
}

TEST(TopicLocks, ADroppedLockIsLoggedAndKeepsTheTopicBlocked) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  TopicPool pool;
  { auto lock = pool.lock_topic(topic("t"), TopicSide::Server); }
  // The destructor reports the loss but leaves the entry in place. A forgotten unlock thus blocks
  // the topic for the rest of the pool's life instead of quietly freeing it.
  EXPECT_TRUE(pool.holds(topic("t"), TopicSide::Server));
  auto errors = sink->messages(logging::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // Just the beginning is compared, which leaves the rest of the message free to carry details.
  EXPECT_TRUE(errors[0].starts_with("Topic lock was dropped without being unlocked."));
}

// ---------------------------------------------------------------- frames

// A frame of any type, known or not.
void encode(std::uint8_t type, const Bytes& payload, Bytes& out) {
  (void)frame::encode_frame(out, frame::TlvType{type}, payload.size(),
                            [&](Bytes& o) { o.insert(o.end(), payload.begin(), payload.end()); });
}

// Produces the type byte and the encoded length with no payload behind them, so a test can
// announce a huge frame without allocating it.
Bytes header(std::uint8_t type, std::uint64_t length) {
  Bytes out{type};
  bev64::encode_append(length, out);
  return out;
}

// Lengths are prefix varints: the trailing zero bits of the first byte give the number of extra
// bytes. 0x05 is binary 101, one byte with value 5 >> 1 = 2. 0x02 has one trailing zero, so it
// takes a second byte, and {0x02, 0x01} is a padded 1. Each input has three possible outcomes: a
// frame, nothing yet, or an error.
TEST(Frames, HeadersAndControlMessages) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<frame::Frame> frame;  // nothing: incomplete
    bool error = false;
  };
  for (const Case& c : std::vector<Case>{
           {"empty datagram frame", {0x00, 0x01}, frame::Frame{frame::TlvType{0}, {}}},
           {"two-byte payload", {0x00, 0x05, 'h', 'i'}, frame::Frame{frame::TlvType{0}, frame::SharedBytes(bytes("hi"))}},
           {"accept stream", {0x03, 0x01}, frame::Frame{frame::TlvType{3}, {}}},
           {"padded length", {0x00, 0x02, 0x01, 'x'}, frame::Frame{frame::TlvType{0}, frame::SharedBytes(bytes("x"))}},
           {"payload still missing", {0x00, 0x05, 'h'}, std::nullopt},
           {"header still missing", {0x00}, std::nullopt},
           {"five-byte length, incomplete", {0x00, 0x10, 0x00}, std::nullopt},
           // A length byte announcing more than five bytes can never describe a payload below 2^32.
           {"six-byte length", {0x00, 0x20, 0, 0, 0, 0}, std::nullopt, true},
           {"nine-byte length", {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, true},
           // A peer may not make one stream buffer a frame of more than 64 MiB (its five header bytes
           // included), however much credit reading returns.
           {"64 MiB frame announced", header(0x00, (64u << 20) - 5), std::nullopt},
           {"one byte more announced", header(0x00, (64u << 20) - 4), std::nullopt, true},
           {"control frame too big", header(0x0A, 0xFFFFFFF0u), std::nullopt, true},
       }) {
    // Incomplete input is a success holding an empty optional, which tells the caller to wait for
    // more bytes. An error is final for the stream, and it is raised from the header alone, before
    // any payload has arrived.
    frame::DefragRead whole;
    whole.push(frame::SharedBytes(c.in));
    auto f = frame::next_stream_frame(whole);
    ASSERT_EQ(f.has_value(), !c.error) << c.name;
    // The same bytes one at a time, as a stream's chunks may arrive.
    frame::DefragRead q;
    for (auto b : c.in) q.push(frame::SharedBytes(Bytes{b}));
    auto g = frame::next_stream_frame(q);
    ASSERT_EQ(g.has_value(), !c.error) << c.name;
    // Neither result holds a value after an error, so the comparisons below must be skipped.
    if (c.error) continue;
    EXPECT_EQ(*f, c.frame) << c.name;
    EXPECT_EQ(*g, c.frame) << c.name;
  }

  Bytes out;
  ASSERT_TRUE(frame::encode_datagram(Bytes(200, 'z'), out).has_value());
  // A single length byte has seven value bits and stops at 127. 200 therefore needs two: 0x02
  // marks the two-byte form and 0xC8 is 200.
  EXPECT_EQ((Bytes{out[0], out[1], out[2]}), (Bytes{0x00, 0x02, 0xC8}));

  frame::DefragRead q;
  // Four frames go in but three messages come out. The arguments frame is not a message of its
  // own; the decoder keeps it and attaches it to the open that follows.
  Bytes control;
  (void)frame::encode_arguments(bytes("args"), control);
  (void)frame::encode_open_unreliable_stream(6, topic("chat"), control);
  (void)frame::encode_accept_unreliable_stream(7, control);
  (void)frame::encode_close_unreliable_stream(300, control);
  q.push(frame::SharedBytes(control));
  frame::ControlStreamCodec d;
  auto m1 = d.decode(q);
  ASSERT_TRUE(m1.has_value() && m1->has_value());
  auto& open = std::get<frame::OpenUnreliableStream>(**m1);
  EXPECT_EQ(open.assigned_id, 6u);
  EXPECT_EQ(open.topic, topic("chat"));
  EXPECT_TRUE(open.arguments && open.arguments->to_vector() == bytes("args"));
  auto m2 = d.decode(q);
  // The stored arguments were used up by the open, so they must not turn up again on the next
  // message.
  EXPECT_FALSE(std::get<frame::AcceptUnreliableStream>(**m2).arguments.has_value());
  EXPECT_EQ(std::get<frame::CloseUnreliableStream>(**d.decode(q)).id, 300u);
  EXPECT_FALSE(d.decode(q)->has_value());
}

// ---------------------------------------------------------------- reliable streams

TEST_F(Link, ReliableMessagesArriveInOrderAcrossChunkBoundaries) {
  struct Case {
    const char* name;
    std::size_t chunk;
    bool lz4;
  };
  for (const Case& c : {Case{"whole writes", 1 << 20, false}, Case{"3-byte chunks", 3, false},
                        Case{"lz4, whole writes", 1 << 20, true}, Case{"lz4, 1-byte chunks", 1, true}}) {
    SCOPED_TRACE(c.name);
    // The old sets go before the link is reset, since dropping a set still closes its open
    // streams. Rebuilding also restarts the ids, which keeps the first stream at 4 in each case.
    a_ = Side{};
    b_ = Side{};
    link_.reset();
    build();
    // Set before the handshake, so the opening frames are cut into chunks as well as the messages.
    link_.chunk_size = c.chunk;
    std::vector<connection::RequestedScheme> compress;
    if (c.lz4) compress.push_back({});
    auto [opener, acceptor] = establish("data", Reliability::Reliable, compress);
    ASSERT_EQ(a_.set->reliable_count(), 1u);
    ASSERT_EQ(b_.set->reliable_count(), 1u);
    const std::uint64_t id = 4;
    std::vector<std::string> sent;
    // Lengths run 0, 97, 194, 291, 88 and so on, staying below 300. That covers the empty message
    // and both one-byte and two-byte length fields.
    for (int i = 0; i < 20; ++i) sent.push_back(std::string(static_cast<std::size_t>(i * 97 % 300), char('a' + i)));
    for (const auto& m : sent) {
      auto h = send(a_, id, true, m);
      EXPECT_EQ(h->statuses, std::vector<SendStatus>{SendStatus::Sent});
    }
    send(b_, id, true, "back");
    pump();
    EXPECT_EQ(*acceptor.received, sent);
    EXPECT_EQ(*opener.received, std::vector<std::string>{"back"});
    auto m = a_.set->metrics(id, true);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->messages_sent, sent.size());
    if (c.lz4) { EXPECT_LT(m->raw_bytes_sent, m->bytes_sent); }  // repetitive messages shrink
  }
}

// The order matters: the arguments and the scheme describe the stream and must precede the open
// frame that acts on them. Length bytes decode as value * 2 + 1, so 0x03 is the 1 byte of "x",
// 0x01 is an empty payload and 0x09 is the 4 bytes of "data".
TEST_F(Link, OpeningHandshakeBytesOnTheWire) {
  b_.host.bind("data", Reliability::Reliable);
  connect(a_, "data", Reliability::Reliable, false, {connection::RequestedScheme{}}, 0, bytes("x"));
  pump();
  // Arguments, CompressionScheme (empty id), OpenStream.
  EXPECT_EQ(link_.a->out[4], (Bytes{0x0A, 0x03, 'x', 0x80, 0x01, 0x01, 0x09, 'd', 'a', 't', 'a'}));
  ASSERT_EQ(b_.host.offered.size(), 1u);
  EXPECT_EQ(b_.host.offered[0]->spec.arguments, bytes("x"));
  open(b_, *b_.host.offered[0]);
  // No pump is needed, because open writes the answer directly. It names the scheme first and then
  // accepts, so the opener knows how to read whatever follows.
  EXPECT_EQ(link_.b->out[4], (Bytes{0x80, 0x01, 0x03, 0x01}));
}

TEST_F(Link, AcceptorWithoutCompressionAnswersWithTheTwoAcceptBytes) {
  b_.host.bind("data", Reliability::Reliable);
  connect(a_, "data", Reliability::Reliable);
  pump();
  EXPECT_EQ(link_.a->out[4], (Bytes{0x01, 0x09, 'd', 'a', 't', 'a'}));
  open(b_, *b_.host.offered.at(0));
  EXPECT_EQ(link_.b->out[4], (Bytes{0x03, 0x01}));
}

// A topic bound for the other reliability counts as unbound. In both cases the opener has to
// release its topic lock along with rejecting the connect, or the topic would stay blocked on its
// side.
TEST_F(Link, RefusedOpensRejectTheConnect) {
  struct Case {
    const char* name;
    std::optional<Reliability> bound;
  };
  for (const Case& c : {Case{"no acceptor", std::nullopt}, Case{"acceptor for unreliable only", Reliability::Unreliable}}) {
    SCOPED_TRACE(c.name);
    a_ = Side{};
    b_ = Side{};
    link_.reset();
    build();
    if (c.bound) b_.host.bind("data", *c.bound);
    auto answer = connect(a_, "data", Reliability::Reliable);
    pump();
    EXPECT_EQ(answer->results, std::vector<std::string>{"ConnectionRejected"});
    EXPECT_EQ(a_.set->counters().implicit_refused, 1u);
    EXPECT_EQ(a_.set->topics().size(), 0u);
    EXPECT_TRUE(b_.host.offered.empty());
  }
}

TEST_F(Link, ASecondConnectOnABusyTopicIsRejectedUntilTheFirstCloses) {
  auto [opener, acceptor] = establish("data", Reliability::Reliable);
  auto second = connect(a_, "data", Reliability::Reliable);
  // Answered inside connect without any traffic: the local topic lock is already held, so no
  // stream is opened.
  EXPECT_EQ(second->results, std::vector<std::string>{"ConnectionRejected"});
  // The peer's own stream on the topic holds the other side of it.
  a_.host.bind("data", Reliability::Reliable);
  auto theirs = connect(b_, "data", Reliability::Reliable);
  pump();
  EXPECT_EQ(a_.host.offered.size(), 1u);

  a_.set->close(4, true);
  // The status names who ended the stream as seen from this end, so one close reads as local here
  // and as remote on the other side.
  EXPECT_EQ(opener.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByLocal});
  pump();
  EXPECT_EQ(acceptor.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});
  auto third = connect(a_, "data", Reliability::Reliable);
  pump();
  // An empty result is the success case here: the connect was neither refused locally nor by the
  // peer, and it waits for b's host to open the second offer.
  EXPECT_TRUE(third->results.empty()) << "the topic is free again";
  EXPECT_EQ(b_.host.offered.size(), 2u);
}

// The high bit of the frame type marks a frame as optional. 0x85 is the optional form of unknown
// type 0x05 and is skipped, while 0x05 itself ends the stream.
TEST_F(Link, OneBrokenStreamEndsAloneAndTheLinkGoesOn) {
  auto [o1, a1] = establish("one", Reliability::Reliable);
  auto [o2, a2] = establish("two", Reliability::Reliable);
  // Stream 4 ("one") gets a message, then an optional unknown frame, another message, then a
  // mandatory unknown type.
  Bytes injected;
  encode(0x00, bytes("m1"), injected);
  encode(0x85, bytes("skip"), injected);
  encode(0x00, bytes("m2"), injected);
  encode(0x05, bytes("bad"), injected);
  encode(0x00, bytes("never"), injected);
  link_.b->inject(quic::StreamId{4}, injected);
  pump();
  // Messages in front of the bad frame are still delivered and the one behind it is not, although
  // all of them arrived in a single write.
  EXPECT_EQ(*a1.received, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(a1.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByLocal});
  EXPECT_EQ(b_.set->reliable_count(), 1u);
  // The second stream opened by a_, id 8, must be untouched by the failure on 4.
  send(a_, 8, true, "still here");
  pump();
  EXPECT_EQ(*a2.received, std::vector<std::string>{"still here"});
  EXPECT_TRUE(a2.stream->closes.empty());
}

// The finish may be seen in the same read as the data. The set has to drain the buffered messages
// before it reports the close, and release stream and topic exactly once.
TEST_F(Link, PeerFinishingAfterThreeMessagesDeliversThemThenClosesOnce) {
  auto [opener, acceptor] = establish("data", Reliability::Reliable);
  for (auto m : {"1", "2", "3"}) send(a_, 4, true, m);
  (void)link_.a->finish(quic::StreamId{4});
  pump();
  EXPECT_EQ(*acceptor.received, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(acceptor.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});
  EXPECT_EQ(b_.set->reliable_count(), 0u);
  EXPECT_EQ(b_.set->topics().size(), 0u);
}

TEST_F(Link, SendsToMissingStreamsAndRefusedWritesFailTheirHandle) {
  // The message checked below is logged at Debug, so the sink is created to capture that level.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  EXPECT_EQ(send(a_, 44, true, "x")->statuses, std::vector<SendStatus>{SendStatus::Failed});
  EXPECT_EQ(send(a_, 46, false, "x")->statuses, std::vector<SendStatus>{SendStatus::Failed});
  auto debug = sink->messages(logging::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Tried to send on a non-existent reliable stream"), debug.end());

  auto [opener, acceptor] = establish("data", Reliability::Reliable);
  // A write the transport refuses means the peer no longer takes data on the stream. The message
  // fails and the stream is closed as if by the remote side.
  link_.a->refused_writes.insert(4);
  EXPECT_EQ(send(a_, 4, true, "x")->statuses, std::vector<SendStatus>{SendStatus::Failed});
  EXPECT_EQ(opener.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});
}

// A handle settles once its whole frame is written, not when it is queued. "first" takes 5 + 2
// header bytes = 7, so a budget of 9 leaves 2 for "second". The rest of that frame must continue
// from its third byte; starting over would corrupt the stream.
TEST_F(Link, BlockedWritesQueueAndSettleInOrderWhenWritable) {
  auto [opener, acceptor] = establish("data", Reliability::Reliable);
  link_.a->write_budget = 0;
  auto h1 = send(a_, 4, true, "first");
  auto h2 = send(a_, 4, true, "second");
  EXPECT_TRUE(h1->statuses.empty());
  link_.a->write_budget = 9;  // all of the first frame (7 bytes) and part of the second
  ASSERT_TRUE(a_.set->on_writable(quic::StreamId{4}).has_value());
  EXPECT_EQ(h1->statuses, std::vector<SendStatus>{SendStatus::Sent});
  EXPECT_TRUE(h2->statuses.empty());
  // No budget means unlimited writing, which lets the remainder of the second frame out.
  link_.a->write_budget.reset();
  ASSERT_TRUE(a_.set->on_writable(quic::StreamId{4}).has_value());
  EXPECT_EQ(h2->statuses, std::vector<SendStatus>{SendStatus::Sent});
  pump();
  EXPECT_EQ(*acceptor.received, (std::vector<std::string>{"first", "second"}));
}

// An optimistic connect is accepted through a host task, before the peer has seen anything. The
// early messages then travel right behind the opening frames, and the acceptor must hold them
// until its host opens the candidate.
TEST_F(Link, OptimisticOpenerSendsBeforeTheAnswer) {
  b_.host.bind("data", Reliability::Reliable);
  auto answer = connect(a_, "data", Reliability::Reliable, true, {connection::RequestedScheme{}});
  a_.host.run_tasks();
  ASSERT_EQ(answer->results, std::vector<std::string>{"accepted"});
  Opened opener = open(a_, *answer->candidate);
  send(a_, 4, true, "early 1");
  send(a_, 4, true, "early 2");
  pump();
  ASSERT_EQ(b_.host.offered.size(), 1u);
  Opened acceptor = open(b_, *b_.host.offered[0]);
  send(b_, 4, true, "reply");
  pump();
  EXPECT_EQ(*acceptor.received, (std::vector<std::string>{"early 1", "early 2"}));
  // The peer's answer still precedes the reply. The opener, although already open, has to consume
  // it as handshake and not deliver it as a message.
  EXPECT_EQ(*opener.received, std::vector<std::string>{"reply"});
  EXPECT_EQ(a_.set->reliable_count(), 1u);
}

// Without a pump the connect is still waiting when close comes. Closing it is treated like a peer
// that ended the stream without an answer, so the same counter rises.
TEST_F(Link, ClosingAStreamWaitingForItsAnswerCountsAnImplicitRefusal) {
  auto answer = connect(a_, "data", Reliability::Reliable);
  a_.set->close(4, true);
  EXPECT_EQ(answer->results, std::vector<std::string>{"ConnectionRejected"});
  EXPECT_EQ(a_.set->counters().implicit_refused, 1u);
  EXPECT_EQ(a_.set->topics().size(), 0u);
  a_.set->close(400, true);  // neither open nor pending: nothing happens
  EXPECT_EQ(a_.set->counters().implicit_refused, 1u);
}

// The acceptor's half also has a deadline, ten seconds by default. A host that opens after it
// holds a candidate whose stream is gone, and it must hear that through a close on its new stream
// instead of waiting forever.
TEST_F(Link, OpeningACandidateWhosePendingStreamExpiredClosesIt) {
  b_.host.bind("data", Reliability::Reliable);
  connect(a_, "data", Reliability::Reliable);
  pump();
  ASSERT_EQ(b_.host.offered.size(), 1u);
  now_ += seconds(10);
  b_.set->on_timer(now_);
  Opened late = open(b_, *b_.host.offered[0]);
  EXPECT_EQ(late.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});
  EXPECT_EQ(b_.set->topics().size(), 0u);
}

// With no credit both connects stay pending and no stream exists yet. One credit goes to the
// connect that came first. The other's deadline runs from its connect call, so it expires at 2500
// ms while still waiting for credit.
TEST_F(Link, ConnectsWaitForStreamCreditAndProceedOrExpire) {
  b_.host.bind("data", Reliability::Reliable);
  b_.host.bind("more", Reliability::Reliable);
  link_.a->stream_limit = 0;
  auto first = connect(a_, "data", Reliability::Reliable);
  auto second = connect(a_, "more", Reliability::Reliable, false, {}, 2500);
  EXPECT_EQ(a_.set->pending_count(), 2u);
  link_.a->stream_limit = 1;
  EXPECT_TRUE(a_.set->on_streams_available(now_));
  pump();
  EXPECT_EQ(b_.host.offered.size(), 1u);
  now_ += milliseconds(2500);
  a_.set->on_timer(now_);
  EXPECT_EQ(second->results, std::vector<std::string>{"HandshakeTimedOut"});
  // The first connect has the ten-second default and b's host has not opened its offer, so it is
  // still undecided.
  EXPECT_TRUE(first->results.empty());
}

// ---------------------------------------------------------------- pending expiry and idle close

TEST_F(Link, PendingConnectsExpireAtTheirDeadline) {
  struct Case {
    std::uint64_t timeout_ms;
    milliseconds deadline;
  };
  for (const Case& c : {Case{0, milliseconds(10000)}, Case{2500, milliseconds(2500)}}) {
    SCOPED_TRACE(c.timeout_ms);
    auto answer = connect(a_, "data", Reliability::Reliable, false, {}, c.timeout_ms);  // the peer never answers
    EXPECT_EQ(a_.set->next_timer(), now_ + c.deadline);
    a_.set->on_timer(now_ + c.deadline - milliseconds(1));
    EXPECT_TRUE(answer->results.empty());
    a_.set->on_timer(now_ + c.deadline);
    EXPECT_EQ(answer->results, std::vector<std::string>{"HandshakeTimedOut"});
    EXPECT_EQ(a_.set->topics().size(), 0u);
    // Moves on to the moment the expiry happened. The next case can use the same topic because
    // expiry released it.
    now_ += c.deadline;
  }
}

// The first pass at 30 s merely records since when the link has been idle; the second at 60 s ends
// it if that mark still stands. Opening a stream clears the mark, so a link used in between
// survives.
TEST_F(Link, AnIdleLinkEndsAtTheSecondPassAndAStreamKeepsItOpen) {
  struct Case {
    const char* name;
    bool stream_between_passes;
    bool ends_at_second_pass;
  };
  for (const Case& c : {Case{"idle", false, true}, Case{"stream opened between passes", true, false}}) {
    SCOPED_TRACE(c.name);
    a_ = Side{};
    b_ = Side{};
    link_.reset();
    build();
    EXPECT_EQ(a_.set->next_timer(), now_ + seconds(30));
    now_ += seconds(30);
    EXPECT_FALSE(a_.set->on_timer(now_).end_link);
    EXPECT_EQ(a_.set->inactive_since(), now_);
    if (c.stream_between_passes) {
      auto [o, acc] = establish("data", Reliability::Reliable);
      EXPECT_EQ(a_.set->inactive_since(), std::nullopt);
    }
    now_ += seconds(30);
    EXPECT_EQ(a_.set->on_timer(now_).end_link, c.ends_at_second_pass);
  }
}

// The expiry pass compares the peer's streams QUIC counts as open with those the set knows of
// (open and in their handshake): eleven more warn of a leak, ten do not.
TEST_F(Link, ManyMorePeerStreamsThanKnownWarnOfALeak) {
  struct Case {
    std::size_t extra;
    bool warned;
  } cases[] = {{10, false}, {11, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    // The stream from the first case stays open and keeps its topic, so each case needs its own
    // name. It also raises the known count from 1 to 2, which is why `known` is read anew.
    auto [o, acc] = establish("leak" + std::to_string(c.extra), Reliability::Reliable);
    const std::size_t known = b_.set->reliable_count() + b_.set->pending_count();
    link_.b->peer_bidi_open = known + c.extra;
    now_ += seconds(30);
    b_.set->on_timer(now_);
    std::vector<logging::CaptureSink::Record> leaks;
    for (auto& e : sink->events())
      if (e.message.starts_with("Detected more open streams than expected; possible stream leak.")) leaks.push_back(e);
    ASSERT_EQ(leaks.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(leaks[0].level, logging::Level::Warn);
      EXPECT_EQ(leaks[0].fields, (std::vector<logging::Field>{logging::field("expected_open_streams", known),
                                                              logging::field("open_streams", known + 11)}));
    }
  }
}

// The destructor has to unlock each topic explicitly, for open and pending streams alike, since a
// lock that is merely dropped logs an error. The final check for an empty error log catches a path
// that forgets to.
TEST_F(Link, DroppingTheStreamsRejectsPendingConnectsOnceWithoutTopicLockErrors) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  auto [o, acc] = establish("open", Reliability::Reliable);
  auto reliable = connect(a_, "data", Reliability::Reliable);
  auto unreliable = connect(a_, "dgram", Reliability::Unreliable);
  a_.set.reset();
  EXPECT_EQ(reliable->results, std::vector<std::string>{"HandshakeFailed"});
  EXPECT_EQ(unreliable->results, std::vector<std::string>{"HandshakeFailed"});
  EXPECT_EQ(o.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});
  EXPECT_TRUE(sink->messages(logging::Level::Error).empty());
}

// ---------------------------------------------------------------- unreliable streams

TEST_F(Link, UnreliableStreamsOpenCarryDatagramsAndCloseOverTheControlStream) {
  auto [opener, acceptor] = establish("dgram", Reliability::Unreliable);
  ASSERT_EQ(a_.set->unreliable_count(), 1u);
  ASSERT_EQ(b_.set->unreliable_count(), 1u);
  send(a_, 2, false, "ping");
  send(b_, 2, false, "pong");
  pump();
  EXPECT_EQ(*acceptor.received, std::vector<std::string>{"ping"});
  EXPECT_EQ(*opener.received, std::vector<std::string>{"pong"});
  // The second stream this side opens takes the next id of its own.
  auto [o2, a2] = establish("dgram2", Reliability::Unreliable);
  EXPECT_EQ(a_.host.candidates.back()->spec.id, 6u);

  // The control stream already carries the earlier opens, so just the bytes added by close are
  // compared.
  const std::size_t control_before = link_.a->out[0].size();
  a_.set->close(2, false);
  Bytes close_frame;
  (void)frame::encode_close_unreliable_stream(2, close_frame);
  EXPECT_EQ(Bytes(link_.a->out[0].begin() + static_cast<std::ptrdiff_t>(control_before), link_.a->out[0].end()),
            close_frame);
  pump();
  EXPECT_EQ(opener.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByLocal});
  EXPECT_EQ(acceptor.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});
  // Each accept is a type, a length and a one-byte id, 3 bytes together. Nothing beyond the two
  // accepts means that a close from the peer is not answered with another.
  EXPECT_EQ(link_.b->out[0].size(), 2u * 3u) << "the acceptor sent only its two accepts";
}

TEST_F(Link, ServerSideUnreliableIdsStartAtThree) {
  a_.host.bind("dgram", Reliability::Unreliable);
  auto answer = connect(b_, "dgram", Reliability::Unreliable);
  pump();
  ASSERT_EQ(a_.host.offered.size(), 1u);
  EXPECT_EQ(a_.host.offered[0]->spec.id, 3u);
}

// The limit applies to the whole datagram, not the payload: 97 + 3 = 100 fits a maximum of 100,
// and 98 + 3 = 101 does not. No maximum at all fails even an empty message.
TEST_F(Link, DatagramSizeLimit) {
  auto [opener, acceptor] = establish("dgram", Reliability::Unreliable);
  // id 2 (one byte) + type + length byte + payload.
  struct Case {
    std::optional<std::size_t> max;
    std::size_t payload;
    SendStatus status;
  };
  for (const Case& c : {Case{100, 97, SendStatus::Sent}, Case{100, 98, SendStatus::Failed}, Case{0, 1, SendStatus::Failed},
                        Case{std::nullopt, 0, SendStatus::Failed}}) {
    link_.a->max_datagram = c.max;
    auto h = send(a_, 2, false, std::string(c.payload, 'x'));
    EXPECT_EQ(h->statuses, std::vector<SendStatus>{c.status}) << c.payload << " max " << c.max.value_or(0);
  }
  // The last case had no maximum, and the host is told a size of 0 for it.
  EXPECT_EQ(a_.host.mtu_updates.back(), 0u);
}

// Datagrams can overtake the acceptor's open, so they are held per unopened stream. The connect is
// optimistic because the opener must be able to send before it has an answer.
TEST_F(Link, DatagramsBeforeTheOpenAreHeldForTenSeconds) {
  struct Case {
    const char* name;
    seconds wait;
    std::vector<std::string> delivered;
    std::uint64_t dropped;
  };
  for (const Case& c : {Case{"opened in time", seconds(9), {"early"}, 0}, Case{"opened too late", seconds(10), {}, 1}}) {
    SCOPED_TRACE(c.name);
    a_ = Side{};
    b_ = Side{};
    link_.reset();
    build();
    b_.host.bind("dgram", Reliability::Unreliable);
    auto answer = connect(a_, "dgram", Reliability::Unreliable, true);
    a_.host.run_tasks();
    ASSERT_EQ(answer->results, std::vector<std::string>{"accepted"});
    Opened opener = open(a_, *answer->candidate);
    send(a_, 2, false, "early");
    pump();
    ASSERT_EQ(b_.host.offered.size(), 1u);
    EXPECT_EQ(b_.set->pending_datagram_count(), 1u);
    // The time is passed in directly and now_ stays put. Nine seconds is inside the holding
    // period; ten seconds is its end, and the datagram is dropped and counted.
    b_.set->on_timer(now_ + c.wait);
    EXPECT_EQ(b_.set->counters().datagram_dropped_no_stream, c.dropped);
    Opened acceptor = open(b_, *b_.host.offered[0]);
    // Checked before the next pump: the held datagram is delivered from within open, ahead of
    // anything that arrives later.
    EXPECT_EQ(*acceptor.received, c.delivered);
    if (c.dropped > 0) {
      // The open itself waited as long and is gone too.
      EXPECT_EQ(acceptor.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});
      continue;
    }
    pump();
    send(a_, 2, false, "later");
    pump();
    EXPECT_EQ(*acceptor.received, (std::vector<std::string>{"early", "later"}));
  }
}

TEST_F(Link, DatagramsHeldForUnopenedStreamsAreBounded) {
  a_ = Side{};
  b_ = Side{};
  link_.reset();
  StreamSet::Options bounds;
  // Both bounds are small enough to hit separately. A datagram of 5 payload bytes is 8 bytes on
  // the wire, so three of them come to 24, below 40, and the count bound is reached first.
  bounds.max_pending_datagrams = 3;
  bounds.max_pending_datagram_bytes = 40;
  build(bounds);
  auto datagram = [](std::uint64_t id, std::size_t n) {
    Bytes d;
    bev64::encode_append(id, d);
    (void)frame::encode_datagram(Bytes(n, 'x'), d);
    return d;
  };
  for (std::uint64_t id : {10, 14, 18, 22, 26}) link_.b->datagrams_in.push_back(datagram(id, 5));
  ASSERT_TRUE(b_.set->on_datagrams(now_).has_value());
  // The first three are kept and the newcomers are dropped, so what is already held is not
  // evicted. The call still succeeds, because a full buffer is no fault of the link.
  EXPECT_EQ(b_.set->pending_datagram_count(), 3u);
  EXPECT_EQ(b_.set->counters().datagram_dropped_no_stream, 2u);
  link_.b->datagrams_in.push_back(datagram(30, 1));  // room by count? no: the count bound holds
  ASSERT_TRUE(b_.set->on_datagrams(now_).has_value());
  EXPECT_EQ(b_.set->counters().datagram_dropped_no_stream, 3u);
  // Expiry counts as a drop too: 3 refused + 3 expired = 6. It also empties the buffer, so the
  // next refusal can come from the byte bound alone.
  b_.set->on_timer(now_ + seconds(10));
  EXPECT_EQ(b_.set->pending_datagram_count(), 0u);
  EXPECT_EQ(b_.set->counters().datagram_dropped_no_stream, 6u);
  // Bytes bound: one big datagram does not fit.
  link_.b->datagrams_in.push_back(datagram(34, 64));
  ASSERT_TRUE(b_.set->on_datagrams(now_).has_value());
  EXPECT_EQ(b_.set->pending_datagram_count(), 0u);
}

// One datagram may hold several frames behind a single stream id. They are delivered in order up
// to the first mandatory unknown type, which closes the stream. That case has to stay last, since
// all of them share one stream.
TEST_F(Link, DatagramContents) {
  auto [opener, acceptor] = establish("dgram", Reliability::Unreliable);
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::string>> frames;
    std::vector<std::string> delivered;
    bool closes;
  };
  for (const Case& c : std::vector<Case>{
           {"two messages", {{0x00, "a"}, {0x00, "b"}}, {"a", "b"}, false},
           {"optional unknown between", {{0x00, "a"}, {0x85, "?"}, {0x00, "b"}}, {"a", "b"}, false},
           {"mandatory unknown", {{0x00, "a"}, {0x05, "?"}, {0x00, "b"}}, {"a"}, true},
       }) {
    SCOPED_TRACE(c.name);
    acceptor.received->clear();
    Bytes d;
    bev64::encode_append(2, d);
    for (auto& [t, p] : c.frames) encode(t, bytes(p), d);
    link_.b->datagrams_in.push_back(d);
    auto r = b_.set->on_datagrams(now_);
    ASSERT_TRUE(r.has_value());
    // A true result reports that a stream was closed while the datagrams were processed; it is not
    // a failure of the link.
    EXPECT_EQ(*r, c.closes);
    EXPECT_EQ(*acceptor.received, c.delivered);
  }
  EXPECT_EQ(acceptor.stream->closes, std::vector<StreamStatus>{StreamStatus::ClosedByRemote});

  // An empty datagram has no stream id, so there is no stream to blame, and the whole call fails
  // instead of closing one stream.
  link_.b->datagrams_in.push_back(Bytes{});
  auto r = b_.set->on_datagrams(now_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StreamSet::Failure::InvalidDatagram);
}

TEST_F(Link, UnreliableOpenRefusedWhenTheTopicIsBusyOrUnbound) {
  auto [o, acc] = establish("dgram", Reliability::Unreliable);
  // A second open of the same topic from the peer's side, written straight onto the control stream.
  Bytes open_again;
  (void)frame::encode_open_unreliable_stream(10, topic("dgram"), open_again);
  (void)frame::encode_open_unreliable_stream(14, topic("nobody"), open_again);
  link_.a->write(kControl, open_again);
  const std::size_t before = link_.b->out[0].size();
  // The refusals travel back to a_, whose set did not request ids 10 and 14. Because pump asserts
  // that on_readable succeeds, this also checks that such answers do not end the link.
  pump();
  Bytes refusals;
  (void)frame::encode_refuse_unreliable_stream(10, refusals);
  (void)frame::encode_refuse_unreliable_stream(14, refusals);
  EXPECT_EQ(Bytes(link_.b->out[0].begin() + static_cast<std::ptrdiff_t>(before), link_.b->out[0].end()), refusals);
  // Still the one offer from establish: neither refused open reached the host.
  EXPECT_EQ(b_.host.offered.size(), 1u);
}

TEST_F(Link, UnreliableConnectRefusalsAndCancels) {
  // No topic is bound on b, so the peer answers with a refusal frame. The connect is rejected and
  // its topic released.
  auto refused = connect(a_, "dgram", Reliability::Unreliable);
  pump();
  EXPECT_EQ(refused->results, std::vector<std::string>{"ConnectionRejected"});
  EXPECT_EQ(a_.set->topics().size(), 0u);

  // Cancelling a pending open tells the peer and the host.
  auto handle = std::make_shared<FakeHandle>();
  auto cancelled = std::make_shared<Answer>();
  ASSERT_TRUE(a_.set->connect(ConnectionCommand::Connect{topic("x"), Reliability::Unreliable, false, {}, std::nullopt, 0,
                                                         continuation(cancelled), opaque<host::CancelableConnectionHandle>(handle)},
                              now_));
  // The set reports the stream id through the handle once the connect is under way; cancel needs
  // that id.
  ASSERT_TRUE(handle->started.has_value());
  const std::size_t before = link_.a->out[0].size();
  a_.set->cancel(handle->started->first, false);
  EXPECT_EQ(cancelled->results, std::vector<std::string>{"ConnectionCancelled"});
  Bytes close_frame;
  (void)frame::encode_close_unreliable_stream(handle->started->first, close_frame);
  EXPECT_EQ(Bytes(link_.a->out[0].begin() + static_cast<std::ptrdiff_t>(before), link_.a->out[0].end()), close_frame);

  // A handle cancelled before the connect reached the link.
  auto early = std::make_shared<FakeHandle>();
  early->cancelled = true;
  auto never = std::make_shared<Answer>();
  a_.set->connect(ConnectionCommand::Connect{topic("y"), Reliability::Reliable, false, {}, std::nullopt, 0,
                                             continuation(never), opaque<host::CancelableConnectionHandle>(early)},
                  now_);
  // The handle is checked before anything is set up, so the connect is answered at once and takes
  // no topic lock.
  EXPECT_EQ(never->results, std::vector<std::string>{"ConnectionCancelled"});
  EXPECT_EQ(a_.set->topics().size(), 0u);

  // Closing a pending request rejects it.
  auto pending = connect(a_, "z", Reliability::Unreliable);
  // The id is 10 because "dgram" took 2 and "x" took 6, while the reliable "y" used no unreliable
  // id. The result is HandshakeFailed, whereas closing a pending reliable connect gives
  // ConnectionRejected.
  a_.set->close(a_.host.candidates.empty() ? 10 : 10, false);
  EXPECT_EQ(pending->results, std::vector<std::string>{"HandshakeFailed"});
}

// A refused write on a data stream costs that stream alone, but unreliable streams cannot be
// managed without the control stream. The error is therefore returned from connect itself, after
// the waiting continuation has been answered and the topic released.
TEST_F(Link, AnUnwritableControlStreamEndsTheLink) {
  link_.a->refused_writes.insert(kControl.value);
  auto answer = connect(a_, "dgram", Reliability::Unreliable);
  ASSERT_FALSE(last_connect_.has_value());
  EXPECT_EQ(last_connect_.error(), StreamSet::Failure::ControlStreamUnwriteable);
  EXPECT_EQ(answer->results, std::vector<std::string>{"HandshakeFailed"});
  EXPECT_EQ(a_.set->topics().size(), 0u);
}

}  // namespace
}  // namespace zelto::link2::streams
