// A connection that goes down leaves both sessions' streams stored where they stood; the next
// connection takes them up from there, without a reset: a file cut mid-way goes on from the bytes
// that arrived, a file whose acknowledgement was lost is not sent again, and a receiver whose
// stored stream says it holds a whole file (as an older peer stored it) gets the sender's empty
// chunk that makes it process the file. The two first Progress messages of the new connection
// may arrive in either order.
#include <gtest/gtest.h>

#include "peer_stack.h"
#include "sync_docs/metadata/records/stream_meta.h"

namespace zelto::sync_sessions_test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kCollsResume{"cars"};

ConnectOptions small_chunks() {
  ConnectOptions o;
  o.size_limit = 1024;
  return o;
}

// Both peers subscribe to "cars" and have exchanged their session syncs.
void bring_together(Pair& p, const ConnectOptions& options) {
  p.a.subscribe("cars");
  p.b.subscribe("cars");
  ASSERT_TRUE(p.connect(options)) << p.connect_error;
  ASSERT_TRUE(p.settle());
  ASSERT_FALSE(p.carrier->end(0).has_value());
}

void expect_no_reset_or_failure(const ScopedCounters& counters) {
  EXPECT_EQ(counters->total(kResets), 0u);
  EXPECT_EQ(counters->total(kErrorsSend), 0u);
  EXPECT_EQ(counters->total(kErrorsRecv), 0u);
}

// Connects with the first Progress of side `first` arriving before the other side's: frames to
// `first` wait until the other side has handled a message.
bool connect_in_order(Pair& p, Trace& trace, int first, ConnectOptions options) {
  if (!p.connect(options)) return false;
  trace.attach(p);
  p.carrier->hold(first, true);
  const bool other_got_one = p.pump.until([&] { return !trace.of(1 - first, false, "Progress").empty(); }, 10min);
  p.carrier->hold(first, false);
  return other_got_one;
}

TEST(SyncSessionsResume, ACutMidFileGoesOnFromTheBytesThatArrived) {
  VirtualPump pump;
  ScopedCounters counters;
  Pair p(pump);
  bring_together(p, small_chunks());
  if (HasFatalFailure()) return;
  // A chunk of a file of many chunks goes down with the connection once B has taken at least one
  // of the file's chunks, and with it whatever was still on its way: what B holds is what it had
  // handled when its loop ended (a call under way is never abandoned).
  Trace before;
  before.attach(p);
  auto handled_by_b = [&](std::optional<std::uint64_t> index) {
    std::uint64_t end = 0;
    for (const auto& got : before.of(1, false, "Update")) {
      if (got.index == index) end = got.offset + got.bytes;
    }
    return end;
  };
  std::optional<Seen> lost;
  int chunks = 0;
  p.carrier->observe([&](int from, const msg::DocMessage& m) {
    const auto* u = m.get_if<msg::UpdatePayload>();
    if (from != 0 || u == nullptr || lost || u->total_size() < 8 * 1024) return Verdict::Deliver;
    const Seen s = seen(pump.now(), 0, true, m);
    if (++chunks < 3 || handled_by_b(s.index) == 0) return Verdict::Deliver;
    lost = s;
    return Verdict::Cut;
  });
  // Written once the carrier watches: the sessions run while the write does.
  p.a.side.put_many("cars", "d", 0, 300);
  ASSERT_TRUE(pump.until([&] { return p.carrier->ended(); }, 30min)) << p.describe_sessions() << describe(before.steps);
  ASSERT_TRUE(lost.has_value()) << "no file of many chunks was sent";
  const std::uint64_t arrived = handled_by_b(lost->index);
  ASSERT_LT(arrived, lost->total);
  p.disconnect();

  Trace t;
  ASSERT_TRUE(p.connect(small_chunks())) << p.connect_error;
  t.attach(p);
  ASSERT_TRUE(p.settle()) << describe(t.steps);
  EXPECT_TRUE(p.converged(kCollsResume));
  EXPECT_EQ(p.b.side.dump(kCollsResume)["cars"].size(), 300u);
  const auto files = t.files_sent(0);
  ASSERT_FALSE(files.empty()) << describe(t.steps);
  EXPECT_EQ(files[0].index, lost->index);
  EXPECT_EQ(files[0].offset, arrived) << describe(before.steps) << "--\n" << describe(t.steps);
  expect_no_reset_or_failure(counters);
}

// The state in which A's file `index` reached B whole and was integrated there, but B's
// acknowledgement went down with the connection.
struct AckLost {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
};
std::optional<AckLost> lose_an_acknowledgement(Pair& p) {
  Trace before;
  before.attach(p);
  std::optional<AckLost> lost;
  p.carrier->observe([&](int from, const msg::DocMessage& m) {
    const Seen s = seen(p.pump.now(), from, true, m);
    if (from != 1 || s.kind != "Progress" || lost || s.nack || !s.decision_index) return Verdict::Deliver;
    // The acknowledgement of a file whose last chunk B has just handled.
    const auto got = before.of(1, false, "Update");
    if (got.empty()) return Verdict::Deliver;
    const Seen& last = got.back();
    if (last.offset + last.bytes != last.total || *s.decision_index != *last.index + 1) return Verdict::Deliver;
    lost = AckLost{*last.index, last.total};
    return Verdict::Cut;
  });
  // Written once the carrier watches: the sessions run while the write does.
  p.a.side.put_many("cars", "d", 0, 40);
  if (!p.pump.until([&] { return p.carrier->ended(); }, 30min)) {
    ADD_FAILURE() << "no acknowledgement went down\n" << p.describe_sessions() << describe(before.steps);
    return std::nullopt;
  }
  p.disconnect();
  return lost;
}

TEST(SyncSessionsResume, ALostAcknowledgementIsTakenUpWithoutSendingTheFileAgain) {
  for (int first : {0, 1}) {
    SCOPED_TRACE(first == 0 ? "A's first Progress arrives first" : "B's first Progress arrives first");
    VirtualPump pump;
    ScopedCounters counters;
    Pair p(pump);
    bring_together(p, {});
    if (HasFatalFailure()) return;
    auto lost = lose_an_acknowledgement(p);
    ASSERT_TRUE(lost.has_value());
    // B has the documents already; A still waits for the word.
    EXPECT_EQ(p.b.side.dump(kCollsResume)["cars"].size(), 40u);

    Trace t;
    ASSERT_TRUE(connect_in_order(p, t, first, {})) << p.connect_error << describe(t.steps);
    ASSERT_TRUE(p.settle()) << describe(t.steps);
    EXPECT_TRUE(p.converged(kCollsResume));
    for (const auto& u : t.of(0, true, "Update")) EXPECT_NE(*u.index, lost->index) << describe(t.steps);
    // B's first Progress acknowledges the file again.
    const auto progress = t.of(1, true, "Progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0].decision_index, lost->index + 1);
    expect_no_reset_or_failure(counters);
  }
}

TEST(SyncSessionsResume, AReceiverThatHoldsTheWholeFileGetsTheEmptyChunkThatHasItProcessed) {
  for (int first : {0, 1}) {
    SCOPED_TRACE(first == 0 ? "A's first Progress arrives first" : "B's first Progress arrives first");
    VirtualPump pump;
    ScopedCounters counters;
    Pair p(pump);
    bring_together(p, {});
    if (HasFatalFailure()) return;
    auto lost = lose_an_acknowledgement(p);
    ASSERT_TRUE(lost.has_value());

    // B's stream as an older peer stored it: the whole file received, with no total size, and the
    // file (A's bytes) in B's inbound directory.
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(p.a.with_storage([&](sync_docs::storage::ClaimedSessionStorage& s) -> runtime::Task<bool> {
      auto read = co_await p.a.side.blob->read_blob(s.outbound_update(msg::UpdateFileIndex(lost->index)).path());
      if (!read) co_return false;
      bytes = std::move(*read);
      co_return true;
    }));
    ASSERT_EQ(bytes.size(), lost->total);
    ASSERT_TRUE(p.b.with_storage([&](sync_docs::storage::ClaimedSessionStorage& s) -> runtime::Task<bool> {
      auto file = s.inbound_update(msg::UpdateFileIndex(lost->index));
      auto created = co_await file.create();
      if (!created) co_return false;
      auto written = co_await file.write_at(bytes, 0, true);
      co_return written.has_value();
    }));
    ASSERT_TRUE(p.b.with_metadata([&](sync_docs::metadata::Transaction& txn) -> runtime::Task<bool> {
      sync_docs::metadata::InboundStreamMeta meta;
      meta.index = msg::UpdateFileIndex(lost->index);
      meta.offset = lost->total;
      meta.total_size = 0;
      auto set = co_await sync_docs::metadata::set_inbound_stream_meta(txn, meta);
      co_return set.has_value();
    }));

    Trace t;
    ASSERT_TRUE(connect_in_order(p, t, first, {})) << p.connect_error << describe(t.steps);
    ASSERT_TRUE(p.settle()) << describe(t.steps);
    EXPECT_TRUE(p.converged(kCollsResume));
    const auto progress = t.of(1, true, "Progress");
    ASSERT_GE(progress.size(), 2u) << describe(t.steps);
    EXPECT_EQ(progress[0].decision_index, lost->index);
    EXPECT_EQ(progress[0].decision_offset, lost->total);
    const auto updates = t.of(0, true, "Update");
    ASSERT_FALSE(updates.empty()) << describe(t.steps);
    EXPECT_EQ(updates[0].index, lost->index);
    EXPECT_EQ(updates[0].offset, lost->total);
    EXPECT_EQ(updates[0].bytes, 0u);
    EXPECT_EQ(progress[1].decision_index, lost->index + 1) << describe(t.steps);
    expect_no_reset_or_failure(counters);
  }
}

}  // namespace
}  // namespace zelto::sync_sessions_test
