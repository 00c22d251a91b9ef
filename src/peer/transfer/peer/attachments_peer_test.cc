/*
 * Checks the transfer state machine by handing it messages, moving virtual time and asking it for
 * the next message, then comparing its state with the calls the bench's port recorded. A typical
 * case fills the port's records and queue, starts the peer, takes the request with expect_next and
 * answers it through receive. Parameters and port switches are set before start in these tests.
 * Timers are handled either by poll or by asking for a message, so time that is advanced has no
 * effect until one of the two follows. The groups cover fetching, error replies and back-offs,
 * serving, availability, and the peer's readiness and destruction.
 */
#include "peer/transfer/peer/attachments_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer/transfer/peer/attachments_peer_test_support.h"
#include "runtime/select.h"

namespace zelto::peer::transfer {
namespace attachments_peer_test {

namespace msg = transfer::message;
using namespace std::chrono_literals;
using testing::Bench;
using testing::LogCapture;
using testing::MetricsCapture;
using testing::pattern;
using testing::test_doc;
using testing::test_id;

// The result refers into m, so m must outlive it: tests that read several fields keep the message
// in a local first, while one-line uses finish within the same full expression. The failure is
// thrown because gtest's ASSERT macros return void and cannot be used in a function that returns a
// value.
template <class P>
const P& as(const BlobMessage& m) {
  const P* p = std::get_if<P>(&m.variant());
  if (p == nullptr) {
    // gtest reports the throw as this test's failure.
    throw std::runtime_error("unexpected message " + m.debug());
  }
  return *p;
}

// One document link is enough for a request to be accepted while permission checks are off.
// Without any link the request would be answered NotFound, so the serving tests pass this to get
// past that test.
std::vector<AttachmentLink> one_link() { return {AttachmentLink{"cars", test_doc(1)}}; }

// An empty range list turns the same message into a cancel for that id, which is how the tests
// below both send and expect one.
BlobMessage get(const AttachmentId& id, std::vector<msg::ByteRange> ranges) {
  return BlobMessage(msg::AttachmentGetPayload{id, std::move(ranges)});
}
// Offset and bytes are taken as given, with no check against an attachment's length, so tests can
// build chunks that run past the end or whose end wraps.
BlobMessage chunk(const AttachmentId& id, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  return BlobMessage(msg::AttachmentChunkPayload{id, offset, std::move(bytes)});
}
BlobMessage err(const AttachmentId& id, msg::AttachmentErrorKind kind) {
  return BlobMessage(msg::AttachmentErrPayload{id, kind});
}

// ------------------------------------------------------------------------------------ inbound

TEST(AttachmentsPeerInbound, RequestsTheMissingRangesOfTheQueuedAttachmentOnce) {
  Bench b;
  auto id = test_id(1);
  // Held ranges are pairs of offset and length: bytes 10 to 29 and 50 to 59 are present. The
  // request must cover the gaps 0 to 9, 30 to 49 and 60 to 99, which is 10 + 20 + 40 = 70 missing
  // bytes.
  b.port->add(id, std::vector<std::uint8_t>(100), {{10, 20}, {50, 10}});
  b.port->queue.push_back(id);
  auto& peer = b.start();
  auto m = b.expect_next();
  const auto& g = as<msg::AttachmentGetPayload>(m);
  EXPECT_EQ(g.id, id);
  EXPECT_EQ(g.ranges, (std::vector<msg::ByteRange>{{0, 10}, {30, 20}, {60, 40}}));
  ASSERT_TRUE(peer.inbound().has_value());
  EXPECT_EQ(peer.inbound()->missing_len, 70u);
  // No availability message was received before the request, and the fetch remembers that because
  // it changes how a later NotFound is treated.
  EXPECT_TRUE(peer.inbound()->no_remote_availability);
  // The fetch in progress blocks another request, and the flag goes down.
  b.port->queue.push_back(test_id(2));
  b.port->add(test_id(2), std::vector<std::uint8_t>(5), {});
  b.expect_nothing();
  // The flag must go down even though the queue still holds an id. Otherwise has_pending_work
  // would stay true and the session would keep asking while the running fetch blocks any new
  // request.
  EXPECT_FALSE(peer.poll_inbound());
  EXPECT_FALSE(peer.has_pending_work());
}

TEST(AttachmentsPeerInbound, ContiguousChunksAreGatheredAndWrittenOnceComplete) {
  Bench b;
  auto id = test_id(1);
  auto content = pattern(300);
  b.port->add(id, std::vector<std::uint8_t>(300), {});
  // A second id is queued from the start, so that the end of the first fetch can be seen to let
  // the next request out without another queue change.
  b.port->queue = {id, test_id(2)};
  b.port->add(test_id(2), std::vector<std::uint8_t>(4), {});
  auto& peer = b.start();
  (void)b.expect_next();
  ASSERT_TRUE(b.receive(chunk(id, 0, {content.begin(), content.begin() + 100})));
  ASSERT_TRUE(b.receive(chunk(id, 100, {content.begin() + 100, content.begin() + 200})));
  // 200 of 300 missing bytes are buffered, which neither completes the attachment nor reaches the
  // buffer cap, so nothing has been handed to the store.
  EXPECT_TRUE(b.port->updates.empty());
  EXPECT_EQ(peer.inbound()->buffer_len, 200u);
  // This brings the buffer to 300 bytes, equal to missing_len, so the flush happens within this
  // receive and does not wait for the time-out.
  ASSERT_TRUE(b.receive(chunk(id, 200, {content.begin() + 200, content.end()})));
  // One write of every missing byte; the fetch is over and the next one starts.
  EXPECT_EQ(b.port->updates, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 300}}));
  EXPECT_EQ(b.port->records[id].content, content);
  EXPECT_EQ(b.port->progress_notifications, 1);
  EXPECT_FALSE(peer.inbound().has_value());
  EXPECT_EQ(as<msg::AttachmentGetPayload>(b.expect_next()).id, test_id(2));
}

TEST(AttachmentsPeerInbound, ABufferedChunkSharesItsPayloadUnlessThatWouldHoldMuchMore) {
  // A payload of 1 MiB gives both sides of the choice: a slice without its first 40 bytes uses
  // nearly the whole buffer and is shared, while a slice of 1000 bytes would pin about a thousand
  // times its size and is copied.
  auto payload = channels::SharedBytes(pattern(1 << 20));
  const auto whole = payload.span();
  struct Case {
    std::string name;
    msg::MessageBytes bytes;
    std::span<const std::uint8_t> expect;
    bool shares_payload;
  };
  std::vector<Case> cases;
  cases.push_back({"most of the payload", msg::MessageBytes::shared(payload.slice(40, whole.size() - 40)),
                   whole.subspan(40), true});
  cases.push_back({"a small part of it", msg::MessageBytes::shared(payload.slice(100, 1000)), whole.subspan(100, 1000),
                   false});
  cases.push_back({"borrowed", msg::MessageBytes::borrowed(whole.subspan(5, 50)), whole.subspan(5, 50), false});
  // The owned bytes do not come from the payload, so expect is left empty and only the size is
  // compared for this case.
  cases.push_back({"owned", msg::MessageBytes(pattern(77)), {}, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the move, since c.bytes must not be read afterwards. Only the size of this view
    // is used later; its data may be gone by then.
    const auto before = c.bytes.view();
    auto piece = detail::buffered_piece(std::move(c.bytes));
    auto got = piece.span();
    if (!c.expect.empty()) { EXPECT_TRUE(std::equal(got.begin(), got.end(), c.expect.begin(), c.expect.end())); }
    EXPECT_EQ(got.size(), before.size());
    // Sharing is judged by address: a piece that starts inside the payload's memory is a share,
    // and one that starts elsewhere has its own buffer.
    const bool shares = got.data() >= whole.data() && got.data() < whole.data() + whole.size();
    EXPECT_EQ(shares, c.shares_payload);
    // A copy must own a buffer of exactly its own size, or it would again keep more memory alive
    // than it uses.
    if (!shares) { EXPECT_EQ(piece.buffer_size(), piece.size()); }
  }
}

TEST(AttachmentsPeerInbound, AChunkThatSkipsAheadFlushesTheBufferFirst) {
  Bench b;
  auto id = test_id(1);
  auto& peer = b.start_fetching(id, 100);
  ASSERT_TRUE(b.receive(chunk(id, 0, pattern(10))));
  // The buffer ends at 10 and this chunk starts at 40. A buffer holds one contiguous run, so bytes
  // 0 to 9 are handed off first and a new run begins at 40.
  ASSERT_TRUE(b.receive(chunk(id, 40, pattern(10))));
  EXPECT_EQ(peer.inbound()->buffer_offset, 40u);
  // The first run does not complete the attachment: it is written while chunks arrive.
  ASSERT_TRUE(peer.inbound()->writing.has_value());
  // missing_len is still 100 here because the write's outcome has not been taken; unwritten_len
  // subtracts the 10 bytes being written. After settling, missing_len itself drops to 90.
  EXPECT_EQ(peer.inbound()->unwritten_len(), 90u);
  ASSERT_TRUE(b.vt.run(peer.settle_inbound_write()));
  EXPECT_EQ(b.port->updates, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 10}}));
  EXPECT_EQ(peer.inbound()->missing_len, 90u);
  EXPECT_EQ(b.port->progress_notifications, 1);
  // The flush time-out writes what is left.
  b.vt.advance(249ms);
  // The flush time-out is 250 ms. Stopping 1 ms short and then stepping onto the deadline shows
  // both that it does not fire early and that it is due exactly at its instant.
  EXPECT_FALSE(b.poll());
  b.vt.advance(1ms);
  EXPECT_TRUE(b.poll());
  ASSERT_TRUE(b.vt.run(peer.settle_inbound_write()));
  EXPECT_EQ(b.port->updates.size(), 2u);
  EXPECT_EQ(b.port->updates.back(), (std::pair<std::uint64_t, std::size_t>{40, 10}));
  EXPECT_EQ(b.port->progress_notifications, 2);
  // Only 20 of 100 bytes have been written, so a flush by time-out must leave the fetch open for
  // the rest.
  EXPECT_TRUE(peer.inbound().has_value());
  // An empty chunk only moves the expiry.
  ASSERT_TRUE(b.receive(chunk(id, 70, {})));
  EXPECT_EQ(b.port->updates.size(), 2u);
}

// What a run written in the background comes to is taken before the fetch goes on: a refused run
// ends the fetch and drops the bytes gathered since, and a failed one ends the receive.
TEST(AttachmentsPeerInbound, TheOutcomeOfARunWrittenMeanwhileIsTakenByTheNextFlush) {
  {
    Bench b;
    auto id = test_id(1);
    auto& peer = b.start_fetching(id, 100);
    // Past the end: refused, but that is only known once its write is looked at.
    ASSERT_TRUE(b.receive(chunk(id, 95, pattern(10))));
    // Skipping from 105 back to 0 starts the write of the run at 95. Its end, 95 + 10 = 105, lies
    // beyond the 100 bytes, but this receive still succeeds and the fetch stays, because the
    // outcome is not yet looked at.
    ASSERT_TRUE(b.receive(chunk(id, 0, pattern(10))));
    ASSERT_TRUE(peer.inbound()->writing.has_value());
    // This gap forces another flush, which first takes the outcome of the earlier run. The refusal
    // ends the fetch, so the bytes gathered at 0 are never handed to the store and the port has
    // seen just the run at 95.
    ASSERT_TRUE(b.receive(chunk(id, 50, pattern(10))));
    EXPECT_FALSE(peer.inbound().has_value());
    EXPECT_TRUE(peer.backoffs().contains(id));
    EXPECT_EQ(b.port->updates, (std::vector<std::pair<std::uint64_t, std::size_t>>{{95, 10}}));
  }
  {
    Bench b;
    auto id = test_id(1);
    auto& peer = b.start_fetching(id, 100);
    b.port->fail_update = PeerError::other("disk full");
    ASSERT_TRUE(b.receive(chunk(id, 0, pattern(10))));
    // Starting the write is all this receive does, so it succeeds even though the write is bound
    // to fail.
    ASSERT_TRUE(b.receive(chunk(id, 50, pattern(10))));
    ASSERT_TRUE(peer.inbound()->writing.has_value());
    // The failure comes with the receive that waits for the write.
    EXPECT_FALSE(b.receive(chunk(id, 80, pattern(10))).has_value());
  }
  {
    // A run still being written when the remote refuses is taken before the fetch is given up.
    Bench b;
    auto id = test_id(1);
    auto& peer = b.start_fetching(id, 100);
    ASSERT_TRUE(b.receive(chunk(id, 0, pattern(10))));
    ASSERT_TRUE(b.receive(chunk(id, 40, pattern(10))));
    // The run at 0 is already being written and is settled, which gives the one progress
    // notification. The run at 40 is still only buffered and is dropped with the fetch, so it does
    // not appear among the updates.
    ASSERT_TRUE(b.receive(err(id, msg::AttachmentErrorKind::Incomplete)));
    EXPECT_FALSE(peer.inbound().has_value());
    EXPECT_EQ(b.port->updates, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 10}}));
    EXPECT_EQ(b.port->progress_notifications, 1);
    EXPECT_EQ(b.port->returned_to_queue, std::vector<AttachmentId>{id});
  }
}

TEST(AttachmentsPeerInbound, AChunkForAnotherAttachmentIsAnsweredWithACancel) {
  Bench b;
  b.start();
  ASSERT_TRUE(b.receive(chunk(test_id(9), 0, pattern(3))));
  // The reply is a request for the same id with no ranges, telling the remote to stop sending. The
  // bytes themselves are discarded.
  EXPECT_EQ(as<msg::AttachmentGetPayload>(b.expect_next()), (msg::AttachmentGetPayload{test_id(9), {}}));
  EXPECT_TRUE(b.port->updates.empty());
}

TEST(AttachmentsPeerInbound, ExpiryDropsUnflushedBytesReturnsToTheQueueAndBacksOff) {
  Bench b;
  auto id = test_id(1);
  // Raised far above the 6 s expiry, so that the buffered bytes are still unwritten when the fetch
  // expires. With the usual 250 ms they would have been flushed first.
  b.set<std::uint64_t>("attachments_peer_inbound_buffer_flush_timeout_ms", 60000);
  auto& peer = b.start_fetching(id, 100);
  b.vt.advance(5s);
  ASSERT_TRUE(b.receive(chunk(id, 0, pattern(10))));  // moves the expiry to 5 s + 6 s
  // The chunk at 5 s moved the deadline to 11 s. This reaches 10.999 s, beyond the original 6 s,
  // so a false poll proves that the expiry really moved.
  b.vt.advance(5999ms);
  EXPECT_FALSE(b.poll());
  b.vt.advance(1ms);
  EXPECT_TRUE(b.poll());
  EXPECT_FALSE(peer.inbound().has_value());
  EXPECT_TRUE(b.port->updates.empty());
  EXPECT_EQ(b.port->returned_to_queue, std::vector<AttachmentId>{id});
  ASSERT_TRUE(peer.backoffs().contains(id));
  EXPECT_FALSE(peer.backoffs().at(id).expired);
  EXPECT_EQ(peer.timer_count(), 1u);  // only the back-off: the buffer's timer went with the inbound
  // Blocked while the back-off runs, then offered again.
  b.expect_nothing();
  // No poll is needed in between: asking for the next message handles the due back-off timer,
  // which lifts the block before the queue is looked at.
  b.vt.advance(3s);
  auto again = b.expect_next();
  EXPECT_EQ(as<msg::AttachmentGetPayload>(again).id, id);
}

TEST(AttachmentsPeerInbound, BytesThatCannotBeWrittenEndTheFetchWithAnErrorBackoff) {
  Bench b;
  auto id = test_id(1);
  auto& peer = b.start_fetching(id, 10);
  // Past the attachment's end: refused by the store.
  ASSERT_TRUE(b.receive(chunk(id, 5, pattern(20))));
  EXPECT_FALSE(peer.inbound().has_value());
  ASSERT_TRUE(peer.backoffs().contains(id));
  EXPECT_EQ(b.port->progress_notifications, 0);
}

TEST(AttachmentsPeerInbound, AChunkWhoseEndWrapsIsNeverWritten) {
  Bench b;
  auto id = test_id(1);
  auto& peer = b.start_fetching(id, 10);
  // The offset is 2^64 - 3, so adding 8 wraps round to 5. A plain sum would look as if it ended
  // inside the 10 bytes, which is why the end has to be tested for overflow.
  ASSERT_TRUE(b.receive(chunk(id, std::numeric_limits<std::uint64_t>::max() - 2, pattern(8))));
  // Short of the missing bytes it waits for the flush time-out.
  b.vt.advance(250ms);
  EXPECT_TRUE(b.poll());
  // The port lists refused runs as well, as the run at 95 in an earlier test shows, so an empty
  // list means that this run was turned down before the store was asked.
  EXPECT_TRUE(b.port->updates.empty());
  EXPECT_FALSE(peer.inbound().has_value());
  EXPECT_TRUE(peer.backoffs().contains(id));
  EXPECT_EQ(b.port->returned_to_queue, std::vector<AttachmentId>{id});
}

TEST(AttachmentsPeerInbound, TheBufferIsWrittenOnceItHoldsItsCap) {
  Bench b;
  auto id = test_id(1);
  // Twice the cap, so that the missing bytes cannot trigger the write and the cap must. The eighth
  // piece of 1 MiB brings the buffer to 8 MiB.
  const std::size_t len = kMaxInboundBuffer * 2;
  b.start_fetching(id, len);
  const std::size_t piece = 1 << 20;
  for (std::size_t off = 0; off < kMaxInboundBuffer; off += piece) {
    ASSERT_TRUE(b.receive(chunk(id, off, std::vector<std::uint8_t>(piece, 7))));
  }
  EXPECT_EQ(b.port->updates, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, kMaxInboundBuffer}}));
}

// ------------------------------------------------------------------------------- error replies

TEST(AttachmentsPeerInbound, ErrorRepliesSetTheirBackoffs) {
  struct Case {
    msg::AttachmentErrorKind kind;
    bool filtered;           // the remote had sent its availability before the request
    bool still_may_contain;  // for an unfiltered request: what the remote says now
    std::optional<std::chrono::milliseconds> backoff;
    bool false_positive;
  };
  using K = msg::AttachmentErrorKind;
  // NotFound has three results. If the request went out before any availability was known, it
  // depends on what the remote says now: 10 s if it may still have the attachment, no back-off if
  // it does not. If availability was already known, the remote contradicted it, and the id is
  // blocked for 30 s as a false positive.
  const Case cases[] = {
      {K::Incomplete, false, true, 500ms, false},
      {K::NotAllowed, false, true, 10000ms, false},
      {K::Busy, true, true, 10000ms, false},
      {K::NotFound, false, true, 10000ms, false},
      {K::NotFound, false, false, std::nullopt, false},
      {K::NotFound, true, true, 30000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(msg::to_string(c.kind)) + (c.filtered ? " filtered" : " unfiltered"));
    Bench b;
    auto id = test_id(1);
    b.port->add(id, std::vector<std::uint8_t>(10), {});
    b.port->queue = {id};
    auto& peer = b.start();
    // Availability must arrive before the request goes out, because the fetch notes at that moment
    // whether any was known.
    if (c.filtered) { ASSERT_TRUE(b.receive(BlobMessage(msg::AttachmentAvailabilityDataPayload({1, 1})))); }
    (void)b.expect_next();
    // Leaves 4 bytes in the buffer and so a flush timer besides the expiry. The error reply must
    // drop both: the poll just before the back-off's end would otherwise find one of them due, at
    // 250 ms or at 6 s.
    ASSERT_TRUE(b.receive(chunk(id, 0, pattern(4))));
    if (!c.filtered && !c.still_may_contain) {
      ASSERT_TRUE(b.receive(BlobMessage(msg::AttachmentAvailabilityDataPayload({0}))));
    }
    // A reply about another id changes nothing.
    ASSERT_TRUE(b.receive(err(test_id(5), c.kind)));
    ASSERT_TRUE(peer.inbound().has_value());
    ASSERT_TRUE(b.receive(err(id, c.kind)));
    EXPECT_FALSE(peer.inbound().has_value());
    EXPECT_EQ(b.port->returned_to_queue, std::vector<AttachmentId>{id});
    ASSERT_EQ(peer.backoffs().contains(id), c.backoff.has_value());
    if (!c.backoff) continue;
    EXPECT_EQ(peer.backoffs().at(id).availability_false_positive, c.false_positive);
    b.vt.advance(*c.backoff - 1ms);
    EXPECT_FALSE(b.poll());
    b.vt.advance(1ms);
    EXPECT_TRUE(b.poll());
    ASSERT_TRUE(peer.backoffs().contains(id));  // lingers
    // When the timer fires, an ordinary back-off stops blocking but its entry stays. A false
    // positive goes on blocking until the remote sends new availability.
    EXPECT_EQ(peer.backoffs().at(id).expired, !c.false_positive);
  }
}

TEST(AttachmentsPeerBackoff, SetAgainWhileItLivesItGrowsBySecondsUpToTheCap) {
  struct Case {
    int times;
    std::uint64_t max_ms;
    std::chrono::milliseconds lasts;
  };
  // The first set gives count 0 and adds nothing; each further one adds a second, so four sets
  // last 10 + 3 = 13 s. With a cap of 2500 ms, count 3 is above its 2 whole seconds, so the full
  // 2.5 s is added and the result is 12.5 s.
  const Case cases[] = {{1, 30000, 10000ms}, {2, 30000, 11000ms}, {3, 30000, 12000ms}, {4, 30000, 13000ms},
                        // Beyond the cap's whole seconds the whole cap is added.
                        {4, 2500, 12500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times);
    Bench b;
    b.set<std::uint64_t>("attachments_peer_max_backoff_duration_ms", c.max_ms);
    auto id = test_id(1);
    b.port->add(id, std::vector<std::uint8_t>(10), {});
    auto& peer = b.start();
    // No time passes between the calls, so the final duration runs from the same instant for each
    // case. Setting an entry again must replace its timer, or the earlier 10 s deadline would make
    // the first poll true.
    for (int i = 0; i < c.times; ++i) peer.set_backoff(id, 10s, false);
    EXPECT_EQ(peer.backoffs().at(id).count, static_cast<std::uint32_t>(c.times - 1));
    b.vt.advance(c.lasts - 1ms);
    EXPECT_FALSE(b.poll());
    b.vt.advance(1ms);
    EXPECT_TRUE(b.poll());
    EXPECT_TRUE(peer.backoffs().at(id).expired);
  }
}

TEST(AttachmentsPeerBackoff, ALingeringEntryGoesWhenTheAttachmentCompletesOrTheRemoteLacksIt) {
  Bench b;
  auto kept = test_id(1), done = test_id(2), gone = test_id(3), lacking = test_id(4);
  b.port->add(kept, std::vector<std::uint8_t>(10), {});
  b.port->add_complete(done, 10);
  b.port->add(lacking, std::vector<std::uint8_t>(10), {});
  auto& peer = b.start();
  ASSERT_TRUE(b.receive(BlobMessage(msg::AttachmentAvailabilityDataPayload({1, 1}))));
  // All four expire together but differ in why they may go: done is complete, gone has no record,
  // and lacking is not in the remote's availability. Only kept is still wanted and obtainable, so
  // its entry lingers.
  for (const auto& id : {kept, done, gone, lacking}) peer.set_backoff(id, 1s, false);
  b.vt.advance(1s);
  // One poll handles one timer, so four due timers take four calls.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.poll());
  EXPECT_EQ(peer.backoffs().size(), 1u);
  ASSERT_TRUE(peer.backoffs().contains(kept));
  EXPECT_TRUE(peer.poll_inbound());
  // The linger check comes again after 30 s; the record has gone meanwhile.
  b.port->records.erase(kept);
  b.vt.advance(30s);
  EXPECT_TRUE(b.poll());
  // With the record gone there is nothing left to fetch, so the linger check removes the entry and
  // does not arm another timer.
  EXPECT_TRUE(peer.backoffs().empty());
  EXPECT_EQ(peer.timer_count(), 0u);
}

TEST(AttachmentsPeerBackoff, AFalsePositiveIsLiftedByTheRemotesNextAvailability) {
  for (bool by_ids : {true, false}) {
    SCOPED_TRACE(by_ids ? "ids" : "filter");
    Bench b;
    auto id = test_id(1);
    b.port->add(id, std::vector<std::uint8_t>(10), {});
    b.port->queue = {id};
    auto& peer = b.start();
    ASSERT_TRUE(b.receive(BlobMessage(msg::AttachmentAvailabilityDataPayload({1, 1}))));
    (void)b.expect_next();
    ASSERT_TRUE(b.receive(err(id, msg::AttachmentErrorKind::NotFound)));
    ASSERT_TRUE(peer.backoffs().at(id).availability_false_positive);
    // Through every linger period it stays blocking.
    b.vt.advance(30s);
    // The timer fires and is handled, yet the entry is not marked expired, so the queued id still
    // yields no request.
    EXPECT_TRUE(b.poll());
    EXPECT_FALSE(peer.backoffs().at(id).expired);
    b.expect_nothing();
    if (by_ids) {
      ASSERT_TRUE(b.receive(BlobMessage(msg::AttachmentAvailabilityIdsPayload{{id}})));
    } else {
      ASSERT_TRUE(b.receive(BlobMessage(msg::AttachmentAvailabilityDataPayload({1, 1}))));
    }
    // Either form of availability lifts the block, and it also raises poll_inbound; without that
    // flag the queued id would wait for an unrelated change.
    EXPECT_FALSE(peer.backoffs().contains(id));
    EXPECT_TRUE(peer.poll_inbound());
    EXPECT_EQ(as<msg::AttachmentGetPayload>(b.expect_next()).id, id);
  }
}

TEST(AttachmentsPeerBackoff, UndecodableAvailabilityIsCountedAsAnOtherError) {
  MetricsCapture metrics;
  LogCapture logs;
  Bench b;
  b.start();
  // The decoding failure is returned to the caller and also counted on the receiving side, under
  // the label "other".
  auto r = b.receive(BlobMessage(msg::AttachmentAvailabilityDataPayload({5})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PeerError::Kind::Other);
  EXPECT_EQ(metrics.matching("blob_replication_errors_recv"),
            std::vector<std::string>{
                "counter_increment zelto.lume_peer_info.blob_replication_errors_recv{error_type=\"other\"} 1"});
  EXPECT_TRUE(logs.has("error receiving blob"));
}

// ----------------------------------------------------------------------------------- outbound

TEST(AttachmentsPeerOutbound, ServesBudgetSizedChunksFromOneReadAhead) {
  Bench b;
  auto id = test_id(1);
  b.port->add_complete(id, 10000, one_link());
  auto& peer = b.start();
  ASSERT_TRUE(b.receive(get(id, {{0, 3000}})));
  // The slot in the shared count of active transfers is taken when the request is accepted, before
  // a chunk has been asked for.
  EXPECT_EQ(b.port->active.load(), 1u);
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 3; ++i) {
    auto m = b.expect_next(1000);
    const auto& c = as<msg::AttachmentChunkPayload>(m);
    EXPECT_EQ(c.offset, got.size());
    EXPECT_EQ(c.chunk.size(), 1000u);
    auto v = c.chunk.view();
    got.insert(got.end(), v.begin(), v.end());
  }
  // The first read covered more than one chunk, and the later two were cut from the same buffer.
  EXPECT_EQ(b.port->reads, 1);
  EXPECT_EQ(got, std::vector<std::uint8_t>(b.port->records[id].content.begin(), b.port->records[id].content.begin() + 3000));
  // Sending the last requested byte ends the transfer and frees its slot at once, with no cancel
  // or closing message from the requester.
  EXPECT_FALSE(peer.outbound().has_value());
  EXPECT_EQ(b.port->active.load(), 0u);
  b.expect_nothing();
}

// Reading a chunk no larger than the budget, the next one is read while the last goes out; a new
// request drops a read for the old one.
TEST(AttachmentsPeerOutbound, ReadsTheNextChunkWhileOneGoesOut) {
  Bench b;
  // With this setting a read holds no more than one chunk, so the buffer is empty after each send
  // and the next read has to run in the background.
  b.set<std::uint64_t>("attachments_peer_max_outbound_attachment_readahead", 1);
  auto id = test_id(1);
  b.port->add_complete(id, 10000, one_link());
  auto& peer = b.start();
  ASSERT_TRUE(b.receive(get(id, {{0, 3000}})));
  const auto& content = b.port->records[id].content;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto m = b.expect_next(1000);
    const auto& c = as<msg::AttachmentChunkPayload>(m);
    EXPECT_EQ(c.offset, i * 1000);
    auto from = content.begin() + static_cast<std::ptrdiff_t>(i * 1000);
    EXPECT_EQ(c.chunk, msg::MessageBytes(std::vector<std::uint8_t>(from, from + 1000))) << i;
    // After chunk 0 the read in progress starts at 1000, and after chunk 1 at 2000. After chunk 2
    // nothing remains, so the transfer is over and no fourth read is started.
    if (i < 2) {
      ASSERT_TRUE(peer.outbound().has_value());
      ASSERT_TRUE(peer.outbound()->reading.has_value()) << i;
      EXPECT_EQ(peer.outbound()->reading_offset, (i + 1) * 1000);
      EXPECT_EQ(peer.outbound()->reading_len, 1000u);
    }
  }
  EXPECT_EQ(b.port->reads, 3);
  EXPECT_FALSE(peer.outbound().has_value());

  ASSERT_TRUE(b.receive(get(id, {{0, 2000}})));
  (void)b.expect_next(1000);
  ASSERT_TRUE(peer.outbound()->reading.has_value());
  // The read for bytes 1000 to 1999 of the old request is in progress here. It goes with the
  // replaced transfer, and the next chunk must come from offset 5000.
  ASSERT_TRUE(b.receive(get(id, {{5000, 1000}})));
  auto m = b.expect_next(1000);
  const auto& c = as<msg::AttachmentChunkPayload>(m);
  EXPECT_EQ(c.offset, 5000u);
  EXPECT_EQ(c.chunk, msg::MessageBytes(std::vector<std::uint8_t>(content.begin() + 5000, content.begin() + 6000)));
  EXPECT_FALSE(peer.outbound().has_value());
}

TEST(AttachmentsPeerOutbound, DropsEmptyAndOverlongRangesAndStartsAtTheFirstHeldByte) {
  Bench b;
  auto id = test_id(1);
  auto max = std::numeric_limits<std::uint64_t>::max();
  b.port->add(id, pattern(100), {{20, 30}}, one_link());
  auto& peer = b.start();
  // Bytes 20 to 49 of 100 are held. The first range is empty, the second ends at 110, and the
  // third wraps to 8, which a plain sum would let through. That leaves 10 to 39, of which 20 to 39
  // can be sent now.
  ASSERT_TRUE(b.receive(get(id, {{0, 0}, {90, 20}, {max - 1, 10}, {10, 30}})));
  auto m = b.expect_next();
  const auto& c = as<msg::AttachmentChunkPayload>(m);
  EXPECT_EQ(c.offset, 20u);
  auto content = pattern(100);
  EXPECT_EQ(c.chunk, msg::MessageBytes(std::vector<std::uint8_t>(content.begin() + 20, content.begin() + 40)));
  // The part before the first held byte goes back to the end of the ranges.
  ASSERT_TRUE(peer.outbound().has_value());
  EXPECT_EQ(peer.outbound()->ranges, (std::deque<ByteRange>{{10, 10}}));
}

TEST(AttachmentsPeerOutbound, RangesThatAllDropEndTheTransferWithoutAMessage) {
  Bench b;
  auto id = test_id(1);
  b.port->add_complete(id, 10, one_link());
  auto& peer = b.start();
  // The second range ends at 11, one byte past the attachment. With nothing left to serve, the
  // transfer ends silently: no error reply goes out, and the slot is released.
  ASSERT_TRUE(b.receive(get(id, {{0, 0}, {5, 6}})));
  b.expect_nothing();
  EXPECT_FALSE(peer.outbound().has_value());
  EXPECT_FALSE(peer.poll_outbound());
  EXPECT_EQ(b.port->active.load(), 0u);
}

TEST(AttachmentsPeerOutbound, WaitsOnceForLocalDataThenRepliesIncomplete) {
  Bench b;
  auto id = test_id(1);
  b.port->add(id, pattern(100), {{0, 10}}, one_link());
  b.port->records[id].inflight = true;
  auto& peer = b.start();
  ASSERT_TRUE(b.receive(get(id, {{50, 50}})));
  // The requested bytes are absent but the attachment is in flight locally, so the peer waits 500
  // ms before refusing. During that wait it must not report pending work, or the session would
  // keep asking in vain.
  b.expect_nothing();
  EXPECT_TRUE(peer.outbound()->backoff_active);
  EXPECT_FALSE(peer.has_pending_work());
  b.vt.advance(500ms);
  EXPECT_EQ(as<msg::AttachmentErrPayload>(b.expect_next()), (msg::AttachmentErrPayload{id, msg::AttachmentErrorKind::Incomplete}));
  EXPECT_FALSE(peer.outbound().has_value());
}

TEST(AttachmentsPeerOutbound, DataArrivingDuringTheWaitIsServed) {
  Bench b;
  auto id = test_id(1);
  b.port->add(id, pattern(100), {{0, 10}}, one_link());
  b.port->records[id].inflight = true;
  b.start();
  ASSERT_TRUE(b.receive(get(id, {{50, 50}})));
  b.expect_nothing();
  // The held ranges change without any notification to the peer, so it is the look taken when the
  // wait ends that finds bytes 50 to 99.
  b.port->records[id].valid = {{0, 10}, {50, 50}};
  b.vt.advance(500ms);
  EXPECT_EQ(as<msg::AttachmentChunkPayload>(b.expect_next()).offset, 50u);
}

TEST(AttachmentsPeerOutbound, RepliesIncompleteAtOnceWhenNothingIsComing) {
  struct Case {
    bool inflight;
    bool backoff_enabled;
  };
  // The wait needs both conditions: the attachment in flight locally and the back-off enabled.
  // Each case takes one away, and the refusal then comes with no time passing.
  for (auto c : {Case{false, true}, Case{true, false}}) {
    Bench b;
    auto id = test_id(1);
    b.port->incomplete_backoff_enabled = c.backoff_enabled;
    b.port->add(id, pattern(100), {}, one_link());
    b.port->records[id].inflight = c.inflight;
    b.start();
    ASSERT_TRUE(b.receive(get(id, {{0, 100}})));
    EXPECT_EQ(as<msg::AttachmentErrPayload>(b.expect_next()).err, msg::AttachmentErrorKind::Incomplete);
  }
}

TEST(AttachmentsPeerOutbound, ExpiresWhenNoChunkGoesOut) {
  Bench b;
  auto id = test_id(1);
  b.port->add_complete(id, 100, one_link());
  auto& peer = b.start();
  ASSERT_TRUE(b.receive(get(id, {{0, 100}})));
  // The transfer is accepted but the session never asks for a message. After 6 s the expiry frees
  // the slot, so an idle requester cannot hold it for good.
  b.vt.advance(6s);
  EXPECT_TRUE(b.poll());
  EXPECT_FALSE(peer.outbound().has_value());
  EXPECT_EQ(b.port->active.load(), 0u);
}

TEST(AttachmentsPeerOutbound, RequestsAreAcceptedOrRefusedByLinksPermissionAndLoad) {
  using K = msg::AttachmentErrorKind;
  struct Case {
    std::string name;
    bool checks;
    bool exists;
    std::vector<AttachmentLink> links;
    std::set<std::string> refused;
    std::uint64_t active_before;
    std::optional<K> reply;  // nothing: accepted
  };
  const Case cases[] = {
      {"linked, checks off", false, true, one_link(), {}, 0, std::nullopt},
      // An id no stored document links is not served, whatever the store holds.
      {"unlinked, checks off", false, true, {}, {}, 0, K::NotFound},
      {"unlinked, checks on", true, true, {}, {}, 0, K::NotFound},
      {"linked, readable", true, true, {{"secret", test_doc(1)}, {"cars", test_doc(2)}}, {"secret"}, 0, std::nullopt},
      {"linked, unreadable", true, true, {{"secret", test_doc(1)}}, {"secret"}, 0, K::NotAllowed},
      {"at the cap", false, true, one_link(), {}, 20, K::Busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.set<bool>("enable_attachment_permission_checks", c.checks);
    auto id = test_id(1);
    b.port->add_complete(id, 10, c.links);
    b.permission.refused_collections = c.refused;
    // The count is set before the request arrives. At 20 it is already at the limit, so even a
    // linked attachment is refused as Busy.
    b.port->active = c.active_before;
    auto& peer = b.start();
    ASSERT_TRUE(b.receive(get(id, {{0, 10}})));
    if (c.reply) {
      EXPECT_FALSE(peer.outbound().has_value());
      EXPECT_EQ(as<msg::AttachmentErrPayload>(b.expect_next()), (msg::AttachmentErrPayload{id, *c.reply}));
    } else {
      ASSERT_TRUE(peer.outbound().has_value());
      EXPECT_EQ(as<msg::AttachmentChunkPayload>(b.expect_next()).chunk.size(), 10u);
    }
    // Permission is looked at only when checks are on and there is a link to test. An unlinked id
    // is refused without asking.
    EXPECT_EQ(b.permission.asked > 0, c.checks && !c.links.empty());
  }
}

TEST(AttachmentsPeerOutbound, AcceptedButMissingLocallyIsAnsweredNotFound) {
  Bench b;
  auto id = test_id(1);
  b.port->add_complete(id, 10, one_link());
  auto& peer = b.start();
  ASSERT_TRUE(b.receive(get(id, {{0, 10}})));
  // Removed after acceptance but before the first read, so the absence is discovered while the
  // next message is being made and is answered there.
  b.port->records.erase(id);
  EXPECT_EQ(as<msg::AttachmentErrPayload>(b.expect_next()).err, msg::AttachmentErrorKind::NotFound);
  EXPECT_FALSE(peer.outbound().has_value());
}

TEST(AttachmentsPeerOutbound, ACancelEndsOnlyTheTransferOfItsId) {
  Bench b;
  auto id = test_id(1);
  b.port->add_complete(id, 10, one_link());
  auto& peer = b.start();
  // A cancel with no transfer running is ignored: it is neither answered nor treated as an error.
  ASSERT_TRUE(b.receive(get(test_id(2), {})));
  b.expect_nothing();
  ASSERT_TRUE(b.receive(get(id, {{0, 10}})));
  ASSERT_TRUE(b.receive(get(test_id(2), {})));
  EXPECT_TRUE(peer.outbound().has_value());
  ASSERT_TRUE(b.receive(get(id, {})));
  EXPECT_FALSE(peer.outbound().has_value());
  EXPECT_EQ(b.port->active.load(), 0u);
}

TEST(AttachmentsPeerOutbound, ARequestKeepsAtMostTheBoundedNumberOfRanges) {
  Bench b;
  auto id = test_id(1);
  b.port->add_complete(id, 100000, one_link());
  auto& peer = b.start();
  std::vector<msg::ByteRange> ranges;
  // One-byte ranges at even offsets never touch, so they cannot be joined. The last starts at 2 *
  // 4195 = 8390, well inside the 100000 bytes, so the drop from 4196 to 4096 ranges can come only
  // from the limit.
  for (std::uint64_t i = 0; i < kMaxRequestRanges + 100; ++i) ranges.emplace_back(i * 2, 1);
  ASSERT_TRUE(b.receive(get(id, std::move(ranges))));
  EXPECT_EQ(peer.outbound()->ranges.size(), kMaxRequestRanges);
}

TEST(AttachmentsPeerOutbound, FailuresAreCountedUnderTheirLabels) {
  MetricsCapture metrics;
  Bench b;
  auto id = test_id(1);
  b.port->add_complete(id, 10, one_link());
  b.start();
  // A failure while accepting a request belongs to the receiving half and is counted there. It is
  // cleared before the second request, so that the read failure that follows is counted on its own
  // in the sending half.
  b.port->fail_links = PeerError(store_backend::BackendError::other("gone"));
  auto r = b.receive(get(id, {{0, 10}}));
  ASSERT_FALSE(r.has_value());
  b.port->fail_links.reset();
  ASSERT_TRUE(b.receive(get(id, {{0, 10}})));
  b.port->fail_read = PeerError(blob_storage::BlobStoreError::empty_working_dir());
  auto s = b.next();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), PeerError::Kind::BlobStoreError);
  EXPECT_EQ(metrics.matching("blob_replication_errors"),
            (std::vector<std::string>{
                "counter_increment zelto.lume_peer_info.blob_replication_errors_recv{error_type=\"database\"} 1",
                "counter_increment zelto.lume_peer_info.blob_replication_errors_send{error_type=\"blob_store\"} 1"}));
}

// ------------------------------------------------------------------------- availability, life

TEST(AttachmentsPeerAvailability, TheFirstAvailabilityGoesOutBeforeAnyRequestAndThenOnlyChanges) {
  Bench b;
  auto id = test_id(1);
  b.port->filter_enabled = true;
  b.port->add(id, std::vector<std::uint8_t>(10), {});
  b.port->queue = {id};
  // The number 4 is the cursor that comes with this availability. The peer keeps it and passes it
  // with its next query, which the last check sees as "availability 4" after the first query's
  // "availability none".
  b.port->local = LocalAvailabilityChanges{std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9, 9, 9}), 4};
  auto& peer = b.start();
  EXPECT_EQ(as<msg::AttachmentAvailabilityDataPayload>(b.expect_next()).data(), (std::vector<std::uint8_t>{9, 9, 9}));
  EXPECT_EQ(as<msg::AttachmentGetPayload>(b.expect_next()).id, id);
  // A change wakes the availability side; an empty change list sends nothing.
  b.port->local = LocalAvailabilityChanges{std::vector<AttachmentId>{test_id(3)}, 5};
  // The earlier step lowered poll_availability, so new local data alone would go unnoticed. The
  // watch change is what makes wait_ready complete and raise the flag again.
  b.port->avail_tx.send_replace(1);
  b.vt.run(peer.wait_ready());
  EXPECT_TRUE(peer.poll_availability());
  EXPECT_EQ(as<msg::AttachmentAvailabilityIdsPayload>(b.expect_next()).ids, std::vector<AttachmentId>{test_id(3)});
  EXPECT_EQ(b.port->calls, (std::vector<std::string>{"availability none", "availability 4"}));
}

TEST(AttachmentsPeerLife, ReadinessFollowsQueueChangesAndDueTimers) {
  Bench b;
  auto& peer = b.start();
  b.expect_nothing();
  EXPECT_FALSE(peer.has_pending_work());
  // A wait that is dropped unfinished changes nothing.
  {
    auto h = b.vt.spawn("wait", peer.wait_ready());
    b.vt.run_until_idle();
    EXPECT_FALSE(h.is_finished());
    // Aborting destroys the wait before it completes. The flags are set on completion, so there
    // must still be no pending work afterwards.
    h.abort();
    b.vt.run_until_idle();
  }
  EXPECT_FALSE(peer.has_pending_work());
  b.port->queue_tx.send_replace(1);
  b.vt.run(peer.wait_ready());
  EXPECT_TRUE(peer.poll_inbound());
  b.expect_nothing();
  // A due timer makes the session ask for a message, which handles it.
  peer.set_backoff(test_id(1), 2s, false);
  auto waited_from = b.vt.now();
  b.vt.run(peer.wait_ready());
  EXPECT_EQ(b.vt.now() - waited_from, 2s);
  // A due timer raises poll_outbound although it belongs to a back-off, because the request for a
  // message is what runs the timer handling.
  EXPECT_TRUE(peer.poll_outbound());
  b.expect_nothing();
  EXPECT_TRUE(peer.backoffs().empty());  // no record: removed
}

TEST(AttachmentsPeerLife, TheReadinessAndTimerWaitsRunSideBySide) {
  Bench b;
  auto& peer = b.start();
  b.expect_nothing();
  peer.set_backoff(test_id(1), 1s, false);
  auto both = [&]() -> runtime::Task<std::size_t> {
    auto ready = peer.wait_ready();
    auto timer = peer.wait_timer();
    // Both waits are on the same timers and become ready at the same instant, so the winner is not
    // checked. The select ends as soon as one completes, and neither may consume the timer.
    auto s = co_await runtime::select(std::move(ready), std::move(timer));
    co_return s.index;
  };
  auto start = b.vt.now();
  (void)b.vt.run(both());
  EXPECT_EQ(b.vt.now() - start, 1s);
  // Whichever won, the timer is still there for poll_timers to take.
  EXPECT_EQ(peer.timer_count(), 1u);
  EXPECT_TRUE(b.poll());
  EXPECT_TRUE(peer.backoffs().empty());
}

TEST(AttachmentsPeerLife, DroppingThePeerReturnsItsFetchAndReleasesItsTransfer) {
  Bench b;
  auto in = test_id(1), out = test_id(2);
  b.port->add(in, std::vector<std::uint8_t>(10), {});
  b.port->queue = {in};
  b.port->add_complete(out, 10, one_link());
  b.start();
  (void)b.expect_next();
  // Gives the peer a fetch and a transfer at once, the two pieces of state that its destructor has
  // to hand back.
  ASSERT_TRUE(b.receive(get(out, {{0, 10}})));
  EXPECT_EQ(b.port->active.load(), 1u);
  b.peer.reset();
  // The destructor gives the fetch back through sent_to_worker, whereas expiry and error replies
  // show up in returned_to_queue. The transfer's slot must be released too, or the count would
  // stay one too high for the other peers.
  EXPECT_EQ(b.port->sent_to_worker, std::vector<AttachmentId>{in});
  EXPECT_EQ(b.port->active.load(), 0u);
  ASSERT_TRUE(b.port->deregistered.has_value());
  EXPECT_EQ(*b.port->deregistered, b.remote);
}

}  // namespace attachments_peer_test
}  // namespace zelto::peer::transfer
