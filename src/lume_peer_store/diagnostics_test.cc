// The diagnostics of long waits and long transactions, on virtual time: waits are exact and
// nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>

#include "backend_in_memory/backend.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"

namespace zelto::lume_peer_store::lume_peer_store::diagnostics_test {
namespace {

using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

// The detector and the admission line on virtual time: the waits are exact, nothing sleeps.
TEST(StoreDeadlockDetector, WaitingWriterNamesWhatBlocksIt) {
  testing::VirtualInstance inst;
  auto& vt = inst.vt;
  auto& registry = inst.registry;
  // Records below Debug are not kept, so a detector line at TRACE leaves nothing in the sink. The
  // emptiness check at 9 s relies on this.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});

  auto backend = backend_in_memory::Backend::create();
  auto store = vt.run(LumePeerStore::open_with_backend(backend, 1, registry, {}));
  ASSERT_TRUE(store.has_value());

  // Reads the sink afresh on each call and keeps the order of logging, so back() is the newest
  // detector line. It matches by prefix because the elapsed time is part of the message and
  // differs from line to line.
  auto detector_lines = [&] {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink->events()) {
      if (e.message.starts_with("Waiting for write transaction (elapsed: ")) out.push_back(e);
    }
    return out;
  };
  // An absent field gives nullopt, which lets a test tell "not logged" from any logged value.
  auto field = [](const logging::CaptureSink::Record& r, std::string_view name) -> std::optional<logging::FieldValue> {
    for (const auto& f : r.fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  };

  // Held outside the store: no writer has entered, so nothing is named.
  auto raw = vt.run(backend->write_transaction_no_timeout());
  ASSERT_TRUE(raw.has_value());
  // The lambda captures nothing and takes the store as a parameter. Parameters are kept in the
  // coroutine's frame, while captures would live in the lambda temporary, which is gone after this
  // statement although the task still runs.
  auto waiting = vt.spawn("waiting", [](LumePeerStore s) -> runtime::Task<void> {
    auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::replication({}), "x"));
    (void)co_await std::move(*txn).rollback();
  }(*store));
  // The writer has to reach its wait before the clock moves. Only then does its elapsed time count
  // from zero, so that 9 s and then 1 s more make exactly 10 s.
  vt.run_until_idle();
  vt.advance(std::chrono::seconds(9));
  EXPECT_TRUE(detector_lines().empty());  // TRACE under 10 s
  vt.advance(std::chrono::seconds(1));
  auto lines = detector_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Waiting for write transaction (elapsed: 10s)");
  EXPECT_EQ(lines[0].level, logging::Level::Debug);
  EXPECT_EQ(field(lines[0], "blocked_by"), logging::FieldValue(std::string("no blocking transaction")));
  EXPECT_EQ(field(lines[0], "originator"), logging::FieldValue(std::string("Replication (x)")));
  // The depth of 1 is the waiting writer itself; the raw transaction came straight from the
  // backend and never joined the store's queue.
  EXPECT_EQ(field(lines[0], "queue_depth"), logging::FieldValue(std::uint64_t{1}));
  // With no blocking transaction there is no age to report, so the field is left out, not logged
  // as zero.
  EXPECT_FALSE(field(lines[0], "blocked_by_active_secs"));
  // Further lines may be logged on the way from 10 s to 40 s. Their number is not fixed here; only
  // the newest one is checked for its level.
  vt.advance(std::chrono::seconds(30));  // 40 s: WARN
  EXPECT_EQ(detector_lines().back().level, logging::Level::Warn);
  // Dropping the raw transaction frees the backend's single writer place. The waiting task is then
  // admitted, rolls back and finishes within the next run_until_idle.
  raw->reset();
  vt.run_until_idle();
  ASSERT_TRUE(waiting.is_finished());
  // Admitted after 40 s of waiting: INFO.
  bool acquired_info = false;
  // Message and level must match in the same record: an acquisition line at another level does not
  // count, and neither does another INFO line.
  for (auto& e : sink->events()) acquired_info |= e.message == "Write txn acquired" && e.level == logging::Level::Info;
  EXPECT_TRUE(acquired_info);

  // Held by an admitted writer busy with an operation: the waiting writer names it.
  auto holder = vt.run(store->write_transaction(WriteTransactionContext(TxnOriginator::user(), "holder")));
  ASSERT_TRUE(holder.has_value());
  // The hint is held in a variable until the detector's line has been checked, because
  // blocked_by_operation must still find it. It is reset before the holder is moved into its
  // rollback.
  auto hint = holder->try_set_current_operation_hint("create_index");
  auto second = vt.spawn("second", [](LumePeerStore s) -> runtime::Task<void> {
    auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::internal()));
    (void)co_await std::move(*txn).rollback();
  }(*store));
  vt.run_until_idle();
  // No virtual time passes between the holder's admission and the second writer's wait, so 130 s
  // is both the elapsed wait, here at ERROR, and the holder's own age in blocked_by_active_secs.
  vt.advance(std::chrono::seconds(130));
  auto last = detector_lines().back();
  EXPECT_EQ(last.level, logging::Level::Error);
  EXPECT_EQ(field(last, "blocked_by"),
            logging::FieldValue("User (holder) [txn_id: " + std::to_string(holder->id()) + "]"));
  EXPECT_EQ(field(last, "blocked_by_operation"), logging::FieldValue(std::string("create_index")));
  EXPECT_EQ(field(last, "blocked_by_active_secs"), logging::FieldValue(std::int64_t{130}));
  hint.reset();
  // The transaction moves into the coroutine's parameter and so lives in its frame across the
  // await. Once it is rolled back the second writer can enter and finish.
  vt.run([](WriteTransaction txn) -> runtime::Task<void> { (void)co_await std::move(txn).rollback(); }(std::move(*holder)));
  vt.run_until_idle();
  EXPECT_TRUE(second.is_finished());
}

// The life-cycle line of a commit rises to WARN when the writer waited a whole second for the
// backend's write transaction; commit and rollback each run in their span.
TEST(StoreTransactionLifeCycle, LineLevelFollowsTheLockWaitAndEndsRunInTheirSpans) {
  testing::VirtualInstance inst;
  auto& vt = inst.vt;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  auto backend = backend_in_memory::Backend::create();
  auto store = vt.run(LumePeerStore::open_with_backend(backend, 1, inst.registry, {}));
  ASSERT_TRUE(store.has_value());

  auto field = [](const logging::CaptureSink::Record& r, std::string_view name) -> std::optional<logging::FieldValue> {
    for (const auto& f : r.fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  };
  // Returns the newest record with exactly this message. In the loop below, a line left by the
  // first case could not pass for the second one's, since level and lock_wait_ms both differ.
  auto last = [&](std::string_view message) -> std::optional<logging::CaptureSink::Record> {
    std::optional<logging::CaptureSink::Record> out;
    for (auto& e : sink->events()) {
      if (e.message == message) out = e;
    }
    return out;
  };
  // A writer that waits `held` for the backend's write transaction, then commits.
  auto commit_after_waiting = [&](std::chrono::milliseconds held) {
    // The transaction is taken from the backend directly, so the writer passes the store's own
    // admission at once and its whole wait falls on the backend's lock. An ASSERT in here returns
    // from this lambda only, not from the test.
    auto raw = vt.run(backend->write_transaction_no_timeout());
    ASSERT_TRUE(raw.has_value());
    auto writer = vt.spawn("writer", [](LumePeerStore s) -> runtime::Task<void> {
      auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::user(), "waits"));
      EXPECT_TRUE(co_await std::move(*txn).commit());
    }(*store));
    // Parks the writer on the lock before the clock moves; otherwise lock_wait_ms would not equal
    // `held` to the millisecond.
    vt.run_until_idle();
    vt.advance(held);
    raw->reset();
    vt.run_until_idle();
    ASSERT_TRUE(writer.is_finished());
  };

  struct Case {
    std::chrono::milliseconds held;
    logging::Level level;
    std::uint64_t lock_wait_ms;
  };
  // The two cases lie on either side of the limit: a wait of 999 ms still logs at DEBUG, and 1000
  // ms, the limit itself, already logs at WARN.
  for (const Case& c : {Case{std::chrono::milliseconds(999), logging::Level::Debug, 999},
                        Case{std::chrono::milliseconds(1000), logging::Level::Warn, 1000}}) {
    SCOPED_TRACE(c.lock_wait_ms);
    commit_after_waiting(c.held);
    auto line = last("write transaction life cycle");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, c.level);
    EXPECT_EQ(field(*line, "lock_wait_ms"), logging::FieldValue(c.lock_wait_ms));
    auto originator = field(*line, "originator");
    ASSERT_TRUE(originator.has_value());
    EXPECT_TRUE(std::get<std::string>(*originator).starts_with("User (waits) [txn_id: ")) << std::get<std::string>(*originator);
    // Only the presence of these fields is checked.
    for (const char* name : {"monotonic_wait_ms", "enter_context_ms", "lock_hold_ms", "commit_ms", "txn_id"}) {
      EXPECT_TRUE(field(*line, name).has_value()) << name;
    }
    auto committing = last("committing write transaction");
    ASSERT_TRUE(committing.has_value());
    EXPECT_NE(std::find(committing->spans.begin(), committing->spans.end(), "commit"), committing->spans.end());
  }

  // A rollback logs no life-cycle line; its work runs in the span "rollback".
  const auto lines_before = sink->messages(logging::Level::Debug).size();
  vt.run([](LumePeerStore s) -> runtime::Task<void> {
    auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::internal()));
    EXPECT_TRUE(co_await std::move(*txn).rollback());
  }(*store));
  auto rolling_back = last("rolling back write transaction");
  ASSERT_TRUE(rolling_back.has_value());
  EXPECT_NE(std::find(rolling_back->spans.begin(), rolling_back->spans.end(), "rollback"), rolling_back->spans.end());
  const auto debug_lines = sink->messages(logging::Level::Debug);
  // This writer waited for nobody, so a life-cycle line of its own would be at DEBUG, as in the
  // 999 ms case. Looking through the DEBUG lines is therefore enough.
  EXPECT_EQ(std::count(debug_lines.begin() + static_cast<std::ptrdiff_t>(lines_before), debug_lines.end(),
                       "write transaction life cycle"),
            0);
}

// One watch logs every kept transaction by its own age, first 10 s after it started and then every
// 5 s (the defaults), and stops logging a transaction once its entry is dropped.
TEST(StoreDurationTracer, EachTransactionIsLoggedByItsOwnAge) {
  testing::VirtualInstance inst;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  transaction::TransactionDurationTracer tracer;
  using Entry = store_transaction_handle::duration_watch::Entry;
  // The trace starts inside a spawned task, and the entry comes back through the join. The task
  // gets the tracer as a bare pointer, which holds because the join ends before `start` returns.
  // Callers must keep the entry: dropping it ends the logging for that transaction.
  auto start = [&](store::error::Uuid id, std::shared_ptr<const std::string> hint) {
    auto h = inst.vt.spawn("start", [](transaction::TransactionDurationTracer* t, service_registry::ServiceRegistry r,
                                       store::error::Uuid id,
                                       std::shared_ptr<const std::string> hint) -> runtime::Task<Entry> {
      co_return t->trace(r, id, std::move(hint));
    }(&tracer, inst.registry, id, std::move(hint)));
    inst.vt.run_until_idle();
    return std::move(*h.blocking_join());
  };
  // The ids start as all zero bytes and differ in the first one, which gives the printed forms kA
  // and kB below.
  store::error::Uuid a{}, b{};
  a[0] = 0xab;
  b[0] = 0xcd;
  // An empty `of` leaves only the common prefix "Transaction " and so matches the lines of every
  // transaction.
  auto lines = [&](std::string_view of) {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink->events()) {
      if (e.message.starts_with("Transaction " + std::string(of))) out.push_back(e);
    }
    return out;
  };
  const std::string_view kA = "ab000000-0000-0000-0000-000000000000";
  const std::string_view kB = "cd000000-0000-0000-0000-000000000000";

  auto first = start(a, nullptr);
  inst.vt.advance(std::chrono::seconds(7));
  // The second transaction starts 7 s after the first, so at any moment their ages differ by 7 s
  // and their lines fall at different times.
  auto second = start(b, std::make_shared<const std::string>("bulk load"));
  inst.vt.advance(std::chrono::milliseconds(2999));  // a 9.999 s
  EXPECT_TRUE(lines("").empty());
  inst.vt.advance(std::chrono::milliseconds(1));  // a 10 s
  ASSERT_EQ(lines("").size(), 1u);
  EXPECT_EQ(lines(kA)[0].message, "Transaction " + std::string(kA) + " (hint: n/a) has been running for 10s)");
  EXPECT_EQ(lines(kA)[0].level, logging::Level::Debug);
  const auto fields = lines(kA)[0].fields;
  EXPECT_TRUE(std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.name == "transaction_id"; }));

  // The first has been logged at 10 s and 15 s, which makes two lines. The second has just reached
  // 10 s and has its first, so the watch does not go by one common clock.
  inst.vt.advance(std::chrono::seconds(7));  // a 17 s, b 10 s
  EXPECT_EQ(lines(kA).size(), 2u);
  ASSERT_EQ(lines(kB).size(), 1u);
  EXPECT_EQ(lines(kB)[0].message, "Transaction " + std::string(kB) + " (hint: bulk load) has been running for 10s)");

  struct Age {
    int advance_s;
    logging::Level a, b;
  };
  // The level belongs to the last line logged, not to the current age. At age 58 s the newest line
  // of b is the one from 55 s, at WARN. Exactly 60 s is still WARN for a, and 65 s is the first
  // line at ERROR.
  for (const auto& [advance_s, level_a, level_b] : {Age{18, logging::Level::Info, logging::Level::Info},   // 35, 28
                                                     Age{25, logging::Level::Warn, logging::Level::Warn},   // 60, 53
                                                     Age{5, logging::Level::Error, logging::Level::Warn},   // 65, 58
                                                     Age{7, logging::Level::Error, logging::Level::Error}}) {  // 72, 65
    inst.vt.advance(std::chrono::seconds(advance_s));
    EXPECT_EQ(lines(kA).back().level, level_a) << advance_s;
    EXPECT_EQ(lines(kB).back().level, level_b) << advance_s;
  }
  EXPECT_EQ(lines(kB).back().message, "Transaction " + std::string(kB) + " (hint: bulk load) has been running for 65s)");

  const auto a_lines = lines(kA).size();
  { Entry gone = std::move(first); }
  // The second goes from 65 s to 85 s while the first is gone. Lines from 10 s to 85 s in steps of
  // 5 s make (85 - 10) / 5 + 1 = 16, so dropping one entry neither delays nor skips the other's
  // lines.
  inst.vt.advance(std::chrono::seconds(20));
  EXPECT_EQ(lines(kA).size(), a_lines);
  EXPECT_EQ(lines(kB).size(), 16u);  // 10 s, 15 s, ... 85 s
  { Entry gone = std::move(second); }
  const auto all = lines("").size();
  // With both entries dropped, a whole minute adds no line for either transaction.
  inst.vt.advance(std::chrono::seconds(60));
  EXPECT_EQ(lines("").size(), all);

  // Once idle the watch serves a new transaction as it did the first.
  auto third = start(a, nullptr);
  inst.vt.advance(std::chrono::seconds(10));
  // The third transaction reuses the id of the first, so its line adds to the earlier count.
  // Exactly one more after 10 s shows that its age began anew.
  EXPECT_EQ(lines(kA).size(), a_lines + 1);
}

}  // namespace
}  // namespace zelto::lume_peer_store::lume_peer_store::diagnostics_test
