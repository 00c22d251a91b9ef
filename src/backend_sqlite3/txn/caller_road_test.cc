#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/txn/transaction.h"
#include "test_support/threads.h"

// A namespace of its own: the folder's tests are compiled together.
namespace zelto::backend_sqlite3::caller_road {
namespace {

using runtime::Task;
using store_backend::KeyRange;
using testing::Instance;
using testing::TempDir;
using store_backend::to_bytes;
using test_support::this_thread_name;

std::string text(const Bytes& x) { return std::string(x.begin(), x.end()); }
std::string key_of(int i) {
  std::string k = std::to_string(i);
  return std::string(4 - k.size(), '0') + k;
}

// Where a piece of a transaction's SQLite work ran.
struct Place {
  std::thread::id id;
  std::string name;
};

// How a caller reaches the backend: blocking its own thread on the instance's runtime (the C
// interface's road), or as a task on the runtime's workers.
enum class Road { blocking, async };

class RoadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = inst_.run(Backend::builder(tmp_ / "db", inst_.registry()).build());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    backend_ = std::move(*opened);
  }
  void TearDown() override { backend_.reset(); }

  // A committed table of `n` rows, key_of(i) -> "v<i>".
  Table seed(int n) {
    return inst_.run([](std::shared_ptr<Backend> backend, int n) -> Task<Table> {
      auto w = co_await backend->begin(true, true);
      EXPECT_TRUE(w.has_value());
      auto t = co_await (*w)->create_table("t", true);
      EXPECT_TRUE(t.has_value());
      std::vector<store_backend::PutEntry> rows;
      for (int i = 0; i < n; ++i) {
        rows.push_back({to_bytes(key_of(i)), to_bytes("v" + std::to_string(i)), false});
        if (rows.size() == 500 || i == n - 1) {
          EXPECT_TRUE((co_await (*w)->put_batch(*t, rows)).has_value());
          rows.clear();
        }
      }
      EXPECT_TRUE((co_await (*w)->commit()).has_value());
      co_return *t;
    }(backend_, n));
  }

  Instance inst_;
  TempDir tmp_;
  std::shared_ptr<Backend> backend_;
};

class CallerRoadTest : public RoadFixture, public ::testing::WithParamInterface<Road> {
 protected:
  // Runs `t` on the road under test.
  template <class T>
  T on_road(Task<T> t) {
    if (GetParam() == Road::blocking) return inst_.run(std::move(t));
    auto joined = inst_.run(inst_.handle().spawn("async caller", std::move(t)).join());
    EXPECT_TRUE(joined.has_value());
    return std::move(*joined);
  }
};

StreamTask placed_producer(Place* where, RowSender rows) {
  *where = Place{std::this_thread::get_id(), this_thread_name()};
  RowBatch batch;
  batch.push(to_bytes("k"), to_bytes("v"));
  (void)co_await send_row_batch(rows, std::move(batch));
  co_return Result<void>{};
}

// A stream whose producer notes where it runs and sends one row.
Result<store_backend::RowStream> placed_stream(Transaction& txn, Place& where) {
  return txn.start_stream(signal::Stream::Kind::Other, 1, [where = &where](Connection&, RowSender rows) {
    return placed_producer(where, std::move(rows));
  });
}

// Both kinds of transaction on both roads: the results, and the thread the SQLite work ran on,
// which for a blocking caller is its own thread (no worker thread is woken), and for an
// asynchronous caller a worker thread of the pool, never a runtime worker.
TEST_P(CallerRoadTest, TransactionsRunWhereTheirCallerMayBlock) {
  const Table t = seed(600);
  struct Seen {
    Place caller, run, stream, read_run, read_stream;
    std::string got;
    std::size_t ranged = 0;
    std::uint64_t counted = 0;
    std::string streamed;
  };
  auto seen = on_road([](std::shared_ptr<Backend> backend, Table t) -> Task<Seen> {
    Seen s;
    s.caller = Place{std::this_thread::get_id(), this_thread_name()};
    auto placed_run = [](Transaction& txn, Place& where) -> Task<void> {
      auto [tx, rx] = runtime::oneshot::channel<Place>();
      EXPECT_TRUE(txn.worker().signal(signal::Run{[reply = std::move(tx)](Connection&) mutable {
        (void)std::move(reply).send(Place{std::this_thread::get_id(), this_thread_name()});
      }}));
      auto got = co_await rx.recv();
      if (got) where = *got;
    };

    auto w = co_await backend->begin(true, false);
    EXPECT_TRUE(w.has_value());
    co_await placed_run(**w, s.run);
    EXPECT_TRUE((co_await (*w)->put(t, to_bytes("0001"), to_bytes("changed"), false)).has_value());
    {
      auto stream = placed_stream(**w, s.stream);
      EXPECT_TRUE(stream.has_value());
      auto rows = co_await stream->collect();
      EXPECT_TRUE(rows && rows->size() == 1);
    }
    EXPECT_TRUE((co_await (*w)->commit()).has_value());

    auto r = co_await backend->begin(false, true);
    EXPECT_TRUE(r.has_value());
    co_await placed_run(**r, s.read_run);
    auto one = co_await (*r)->get(t, to_bytes("0001"));
    if (one && *one) s.got = text(**one);
    auto range = co_await (*r)->get_range(t, KeyRange{}, std::nullopt, std::nullopt);
    EXPECT_TRUE(range.has_value());
    auto all = co_await range->collect();
    EXPECT_TRUE(all.has_value());
    if (all) {
      s.ranged = all->size();
      if (all->size() > 2) s.streamed = text((*all)[1].value) + "," + text(all->back().key);
    }
    auto counted = co_await (*r)->count_range(t, KeyRange{}, std::nullopt);
    if (counted) s.counted = *counted;
    auto stream = placed_stream(**r, s.read_stream);
    EXPECT_TRUE(stream.has_value());
    EXPECT_TRUE((co_await stream->collect()).has_value());
    co_return s;
  }(backend_, t));

  EXPECT_EQ(seen.got, "changed");
  EXPECT_EQ(seen.ranged, 600u);
  EXPECT_EQ(seen.streamed, "changed,0599");
  EXPECT_EQ(seen.counted, 600u);
  // A blocking caller runs its requests itself; rows stream from a worker thread, so that the
  // caller works on one batch while the next is read.
  for (const Place* p : {&seen.run, &seen.read_run}) {
    if (GetParam() == Road::blocking) {
      EXPECT_EQ(p->id, seen.caller.id) << p->name;
    } else {
      EXPECT_EQ(p->name, "sqlite worker");
    }
  }
  for (const Place* p : {&seen.stream, &seen.read_stream}) EXPECT_EQ(p->name, "sqlite worker");
}

// A write dropped with its stream half read and its rows unsent: the rows it wrote roll back,
// and its permit and connection come back for the next writer.
TEST_P(CallerRoadTest, ATransactionDroppedMidStreamRollsBack) {
  const Table t = seed(2000);
  for (int round = 0; round < 3; ++round) {
    on_road([](std::shared_ptr<Backend> backend, Table t) -> Task<int> {
      auto w = co_await backend->begin(true, false);
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE((co_await (*w)->put(t, to_bytes("zzzz"), to_bytes("uncommitted"), false)).has_value());
      auto range = co_await (*w)->get_range(t, KeyRange{}, std::nullopt, std::nullopt);
      EXPECT_TRUE(range.has_value());
      auto first = co_await range->next_batch();
      EXPECT_TRUE(first.has_value());
      // Both go here: the stream, then the transaction with its producer still running.
      co_return 0;
    }(backend_, t));
  }
  auto after = on_road([](std::shared_ptr<Backend> backend, Table t) -> Task<std::string> {
    auto w = co_await backend->begin(true, true);
    if (!w) co_return "no write transaction: " + w.error().message();
    auto gone = co_await (*w)->get(t, to_bytes("zzzz"));
    auto counted = co_await (*w)->count_range(t, KeyRange{}, std::nullopt);
    co_return std::string(gone && !*gone ? "gone" : "kept") + " " + (counted ? std::to_string(*counted) : "?");
  }(backend_, t));
  EXPECT_EQ(after, "gone 2000");
}

// A short write on either road is begun on the caller's thread and hands the worker thread
// nothing, its commit included; reads of a batch at most come back whole, without a stream. A
// batch past the short size goes to the worker. What the transaction wrote is
// committed whole; one dropped uncommitted leaves nothing, and the connection it had keeps its
// configured busy time-out.
TEST_P(CallerRoadTest, AShortWriteHandsTheWorkerNothing) {
  const Table t = seed(10);
  on_road([](std::shared_ptr<Backend> backend) -> Task<int> {
    auto w = co_await backend->begin(true, false);
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE((co_await (*w)->ensure_index("c", "i", 1)).has_value());
    EXPECT_TRUE((co_await (*w)->commit()).has_value());
    co_return 0;
  }(backend_));

  struct Seen {
    bool began_here = false;
    std::size_t before_commit = 0, after_commit = 0, after_large_batch = 0;
    std::int64_t busy_timeout = -1;
  };
  auto seen = on_road([](std::shared_ptr<Backend> backend, Table t) -> Task<Seen> {
    Seen s;
    auto w = co_await backend->begin(true, false);
    EXPECT_TRUE(w.has_value());
    const auto& lane = (*w)->worker().lane();
    s.began_here = lane->began_here().has_value();
    auto opened = co_await (*w)->open_table("t");
    EXPECT_TRUE(opened && *opened);
    auto got = co_await (*w)->get(t, to_bytes("0001"));
    EXPECT_TRUE(got && *got && text(**got) == "v1");
    const std::vector<Bytes> asked = {to_bytes("0007"), to_bytes("none"), to_bytes("0006")};
    auto several = co_await (*w)->get_multiple(t, asked, false);
    EXPECT_TRUE(several.has_value());
    auto found = co_await several->collect();
    EXPECT_TRUE(found && found->size() == 2);
    auto ranged = co_await (*w)->get_range(t, KeyRange{}, 3, std::nullopt);
    EXPECT_TRUE(ranged.has_value());
    auto first_three = co_await ranged->collect();
    EXPECT_TRUE(first_three && first_three->size() == 3);
    auto changed = co_await (*w)->get_changed(t, 0, true);
    EXPECT_TRUE(changed.has_value());
    auto every_change = co_await changed->collect();
    EXPECT_TRUE(every_change && every_change->size() == 10);
    EXPECT_TRUE((co_await (*w)->put(t, to_bytes("0001"), to_bytes("one"), false)).has_value());
    std::vector<store_backend::PutEntry> rows;
    for (std::size_t i = 0; i < kShortBatchRows; ++i) rows.push_back({to_bytes("b" + key_of(int(i))), to_bytes("x"), false});
    EXPECT_TRUE((co_await (*w)->put_batch(t, rows)).has_value());
    const std::vector<Bytes> gone = {to_bytes("0002"), to_bytes("0003"), to_bytes("none")};
    auto deleted = co_await (*w)->del_key_batch(t, gone);
    EXPECT_TRUE(deleted && deleted->size() == 2);
    EXPECT_TRUE((co_await (*w)->del_key(t, to_bytes("0004"))).value_or(false));
    const std::vector<store_backend::IndexKeyValue> keys = {types::Value(7)};
    EXPECT_TRUE((co_await (*w)->upsert_posting("c", "i", to_bytes("d1"), keys)).has_value());
    auto created = co_await (*w)->create_table("fresh", true);
    EXPECT_TRUE(created.has_value());
    s.before_commit = lane->handed_to_worker();
    EXPECT_TRUE((co_await (*w)->commit()).has_value());
    s.after_commit = lane->handed_to_worker();

    auto big = co_await backend->begin(true, false);
    EXPECT_TRUE(big.has_value());
    rows.push_back({to_bytes("past"), to_bytes("x"), false});
    EXPECT_TRUE((co_await (*big)->put_batch(t, rows)).has_value());
    EXPECT_TRUE((co_await (*big)->put(t, to_bytes("0005"), to_bytes("uncommitted"), false)).has_value());
    s.after_large_batch = (*big)->worker().lane()->handed_to_worker();
    big->reset();  // rolls back

    auto r = co_await backend->begin(true, false);
    EXPECT_TRUE(r.has_value());
    auto [tx, rx] = runtime::oneshot::channel<std::int64_t>();
    EXPECT_TRUE((*r)->worker().signal(signal::Run{[reply = std::move(tx)](Connection& conn) mutable {
      auto stmt = conn.prepare_cached("PRAGMA busy_timeout");
      (void)stmt->step();
      (void)std::move(reply).send(stmt->column_int64(0));
    }}));
    if (auto got_timeout = co_await rx.recv()) s.busy_timeout = *got_timeout;
    co_return s;
  }(backend_, t));

  EXPECT_TRUE(seen.began_here);
  EXPECT_EQ(seen.before_commit, 0u);
  EXPECT_EQ(seen.after_commit, 0u);
  EXPECT_EQ(seen.after_large_batch, GetParam() == Road::async ? 1u : 0u);
  // The builder's default, sqlite3_busy_timeout_secs.
  EXPECT_GT(seen.busy_timeout, 0);

  auto after = on_road([](std::shared_ptr<Backend> backend, Table t) -> Task<std::string> {
    auto r = co_await backend->begin(false, true);
    std::string out;
    for (const char* k : {"0001", "0002", "0004", "0005", "b0000", "past"}) {
      auto v = co_await (*r)->get(t, to_bytes(k));
      out += v && *v ? text(**v) : "-";
      out += " ";
    }
    auto counted = co_await (*r)->count_range(t, KeyRange{}, std::nullopt);
    out += counted ? std::to_string(*counted) : "?";
    auto fresh = co_await (*r)->open_table("fresh");
    out += fresh && *fresh ? " fresh" : " no fresh";
    co_return out;
  }(backend_, t));
  EXPECT_EQ(after, "one - - v5 x - " + std::to_string(10 - 3 + kShortBatchRows) + " fresh");
}

// A reader's worker and its request channel are made only when a request first needs them: its
// first reads run in place and hand the worker nothing; a stream then starts the worker, a point
// read while that stream is open goes behind it, and every read, before and after, sees the
// reader's own snapshot, not a write committed meanwhile. Once the reader is let go, the next one
// sees the write.
TEST_P(CallerRoadTest, AReaderKeepsItsSnapshotWhenItsWorkerStartsLate) {
  const Table t = seed(600);
  struct Seen {
    std::string before, streamed_first, behind_stream, after, next_reader;
    std::size_t handed_before = 0, handed_after = 0;
    std::uint64_t counted = 0;
  };
  auto seen = on_road([](std::shared_ptr<Backend> backend, Table t) -> Task<Seen> {
    Seen s;
    auto r = co_await backend->begin(false, true);
    EXPECT_TRUE(r.has_value());
    const auto& lane = (*r)->worker().lane();
    auto v = co_await (*r)->get(t, to_bytes("0001"));
    s.before = v && *v ? text(**v) : "-";
    s.handed_before = lane->handed_to_worker();

    auto w = co_await backend->begin(true, true);
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE((co_await (*w)->put(t, to_bytes("0001"), to_bytes("changed"), false)).has_value());
    EXPECT_TRUE((co_await (*w)->put(t, to_bytes("9999"), to_bytes("new"), false)).has_value());
    EXPECT_TRUE((co_await (*w)->commit()).has_value());

    // More rows than one batch: streamed from the worker, which starts now.
    auto range = co_await (*r)->get_range(t, KeyRange{}, std::nullopt, std::nullopt);
    EXPECT_TRUE(range.has_value());
    auto first = co_await range->next_batch();
    EXPECT_TRUE(first && *first && (*first)->size() > 1);
    if (first && *first && (*first)->size() > 1) s.streamed_first = text((**first)[1].value);
    auto behind = co_await (*r)->get(t, to_bytes("0002"));
    s.behind_stream = behind && *behind ? text(**behind) : "-";
    auto rest = co_await range->collect();
    EXPECT_TRUE(rest.has_value());
    s.handed_after = lane->handed_to_worker();
    auto counted = co_await (*r)->count_range(t, KeyRange{}, std::nullopt);
    s.counted = counted.value_or(0);
    auto again = co_await (*r)->get(t, to_bytes("0001"));
    s.after = again && *again ? text(**again) : "-";
    r->reset();

    auto next = co_await backend->begin(false, true);
    EXPECT_TRUE(next.has_value());
    auto now = co_await (*next)->get(t, to_bytes("0001"));
    s.next_reader = now && *now ? text(**now) : "-";
    co_return s;
  }(backend_, t));
  EXPECT_EQ(seen.before, "v1");
  EXPECT_EQ(seen.handed_before, 0u);
  EXPECT_EQ(seen.streamed_first, "v1");
  EXPECT_EQ(seen.behind_stream, "v2");
  EXPECT_GE(seen.handed_after, 1u);
  EXPECT_EQ(seen.counted, 600u);
  EXPECT_EQ(seen.after, "v1");
  EXPECT_EQ(seen.next_reader, "changed");
}

INSTANTIATE_TEST_SUITE_P(Roads, CallerRoadTest, ::testing::Values(Road::blocking, Road::async),
                         [](const auto& info) { return info.param == Road::blocking ? "Blocking" : "Async"; });

class BlockingCallersTest : public RoadFixture {};

// A read begins in place only with an idle connection at hand: the reads begun so hold every
// idle one, the next is none, and the read that may wait still begins (on a connection it opens).
// Each sees the committed row, and a connection let go serves the next read in place again.
TEST_F(BlockingCallersTest, AReadBegunInPlaceTakesAnIdleConnectionOrNone) {
  const Table t = seed(1);
  auto sees_row = [&](store_backend::ReadTransaction& r) {
    auto v = inst_.run(r.get(t, to_bytes("0000")));
    return v && *v && text(**v) == "v0";
  };
  {
    // Leaves its connection idle.
    auto first = inst_.run(backend_->read_transaction());
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    EXPECT_TRUE(sees_row(**first));
  }
  std::vector<std::unique_ptr<store_backend::ReadTransaction>> held;
  for (int i = 0; i < 64; ++i) {
    auto now = backend_->try_read_transaction_now();
    if (!now) break;
    ASSERT_TRUE(now->has_value()) << now->error().debug();
    EXPECT_TRUE(sees_row(***now));
    held.push_back(std::move(**now));
  }
  ASSERT_FALSE(held.empty());
  ASSERT_LT(held.size(), 64u);
  auto waited = inst_.run(backend_->read_transaction());
  ASSERT_TRUE(waited.has_value()) << waited.error().debug();
  EXPECT_TRUE(sees_row(**waited));
  held.pop_back();
  auto again = backend_->try_read_transaction_now();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_TRUE(sees_row(***again));
}

// A write begins in place only for a caller whose thread may block and while the write permit is
// free; its commit runs in place only while no stream is open. A commit refused so is still there
// to make afterwards, and every row written on these roads is committed.
TEST_F(BlockingCallersTest, AWriteBegunAndCommittedInPlaceOrNone) {
  const Table t = seed(2000);
  struct Seen {
    bool second_write_refused = false, commit_refused_mid_stream = false, commit_in_place = false;
    std::string error;
  };
  auto seen = inst_.run([](std::shared_ptr<Backend> backend, Table t) -> Task<Seen> {
    Seen s;
    auto w = backend->try_write_transaction_no_timeout_now();
    if (!w || !*w) {
      s.error = w ? w->error().debug() : "no write begun in place";
      co_return s;
    }
    s.second_write_refused = !backend->try_write_transaction_no_timeout_now().has_value();
    EXPECT_TRUE((co_await (**w)->put(t, to_bytes("late"), to_bytes("after the stream"), false)).has_value());
    {
      auto range = co_await (**w)->get_range(t, KeyRange{}, std::nullopt, std::nullopt);
      EXPECT_TRUE(range.has_value());
      auto first = co_await range->next_batch();
      EXPECT_TRUE(first.has_value());
      s.commit_refused_mid_stream = !(**w)->try_commit_now().has_value();
    }
    EXPECT_TRUE((co_await (**w)->commit()).has_value());

    auto again = backend->try_write_transaction_no_timeout_now();
    EXPECT_TRUE(again && *again);
    if (!again || !*again) co_return s;
    EXPECT_TRUE((co_await (**again)->put(t, to_bytes("0001"), to_bytes("in place"), false)).has_value());
    auto committed = (**again)->try_commit_now();
    s.commit_in_place = committed && committed->has_value();
    co_return s;
  }(backend_, t));
  ASSERT_EQ(seen.error, "");
  EXPECT_TRUE(seen.second_write_refused);
  EXPECT_TRUE(seen.commit_refused_mid_stream);
  EXPECT_TRUE(seen.commit_in_place);

  // A runtime worker may not block: its write waits for a worker thread of the pool instead.
  auto on_worker = inst_.run(inst_.handle().spawn("async caller", [](std::shared_ptr<Backend> backend) -> Task<bool> {
    co_return !backend->try_write_transaction_no_timeout_now().has_value();
  }(backend_)).join());
  EXPECT_TRUE(on_worker.value_or(false));

  auto after = inst_.run([](std::shared_ptr<Backend> backend, Table t) -> Task<std::string> {
    auto r = co_await backend->begin(false, true);
    std::string out;
    for (const char* k : {"late", "0001"}) {
      auto v = co_await (*r)->get(t, to_bytes(k));
      out += v && *v ? text(**v) : "-";
      out += ";";
    }
    co_return out;
  }(backend_, t));
  EXPECT_EQ(after, "after the stream;in place;");
}

// Blocking callers on threads of their own: readers hold their transactions at the same time;
// writers, some blocking and some asynchronous, take turns, so no increment of a shared counter
// is lost; readers beside an open write see the last committed value.
TEST_F(BlockingCallersTest, ReadersRunSideBySideAndWritersTakeTurns) {
  const Table t = seed(1);
  // A writer that begins and commits in place where it can, as the store's writers do.
  auto counter = [](std::shared_ptr<Backend> backend, Table t, std::atomic<int>* in_flight, std::atomic<int>* most,
                    bool in_place = false) -> Task<bool> {
    std::optional<Result<std::unique_ptr<store_backend::WriteTransaction>>> w;
    if (in_place) w = backend->try_write_transaction_no_timeout_now();
    if (!w) w = co_await backend->write_transaction_no_timeout();
    if (!*w) co_return false;
    const int now = ++*in_flight;
    int seen = most->load();
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    auto got = co_await (**w)->get(t, to_bytes("count"));
    const int value = got && *got ? std::stoi(text(**got)) : 0;
    bool ok = got.has_value() && (co_await (**w)->put(t, to_bytes("count"), to_bytes(std::to_string(value + 1)), false)).has_value();
    --*in_flight;
    if (!ok) co_return false;
    std::optional<Result<void>> committed;
    if (in_place) committed = (**w)->try_commit_now();
    if (!committed) committed = co_await (**w)->commit();
    co_return committed->has_value();
  };

  constexpr int kReaders = 4;
  {
    std::latch all_begun(kReaders);
    std::vector<std::thread> readers;
    std::atomic<int> read_ok{0};
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        auto got = inst_.run([](std::shared_ptr<Backend> backend, Table t, std::latch* all) -> Task<bool> {
          auto r = co_await backend->begin(false, true);
          if (!r) co_return false;
          // Every reader holds its transaction before any reads.
          all->arrive_and_wait();
          auto v = co_await (*r)->get(t, to_bytes("0000"));
          co_return v && *v && text(**v) == "v0";
        }(backend_, t, &all_begun));
        if (got) ++read_ok;
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(read_ok.load(), kReaders);
  }

  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::atomic<int> in_flight{0}, most{0}, write_ok{0};
  std::vector<std::thread> blocking;
  std::vector<runtime::JoinHandle<bool>> async;
  for (int i = 0; i < kWriters; ++i) {
    if (i % 2 == 0) {
      blocking.emplace_back([&, in_place = i % 4 == 2] {
        for (int n = 0; n < kRounds; ++n) {
          write_ok += inst_.run(counter(backend_, t, &in_flight, &most, in_place)) ? 1 : 0;
        }
      });
    } else {
      async.push_back(inst_.handle().spawn("async writer", [](auto counter, std::shared_ptr<Backend> backend, Table t,
                                                              std::atomic<int>* in_flight, std::atomic<int>* most,
                                                              std::atomic<int>* ok) -> Task<bool> {
        for (int n = 0; n < kRounds; ++n) *ok += (co_await counter(backend, t, in_flight, most)) ? 1 : 0;
        co_return true;
      }(counter, backend_, t, &in_flight, &most, &write_ok)));
    }
  }
  for (auto& th : blocking) th.join();
  for (auto& h : async) EXPECT_TRUE(inst_.run(h.join()).has_value());
  EXPECT_EQ(write_ok.load(), kWriters * kRounds);
  EXPECT_EQ(most.load(), 1);

  // A writer holds an uncommitted change while readers on their own threads look.
  std::latch written(1), looked(kReaders);
  std::thread writer([&] {
    inst_.run([](std::shared_ptr<Backend> backend, Table t, std::latch* written, std::latch* looked) -> Task<void> {
      auto w = co_await backend->begin(true, false);
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE((co_await (*w)->put(t, to_bytes("count"), to_bytes("open"), false)).has_value());
      written->count_down();
      looked->wait();
      EXPECT_TRUE((co_await (*w)->commit()).has_value());
    }(backend_, t, &written, &looked));
  });
  std::vector<std::thread> readers;
  std::atomic<int> saw_committed{0};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      written.wait();
      auto seen = inst_.run([](std::shared_ptr<Backend> backend, Table t) -> Task<std::string> {
        auto r = co_await backend->begin(false, true);
        if (!r) co_return "";
        auto v = co_await (*r)->get(t, to_bytes("count"));
        co_return v && *v ? text(**v) : "";
      }(backend_, t));
      if (seen == std::to_string(kWriters * kRounds)) ++saw_committed;
      looked.count_down();
    });
  }
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_EQ(saw_committed.load(), kReaders);
  auto last = inst_.run([](std::shared_ptr<Backend> backend, Table t) -> Task<std::string> {
    auto r = co_await backend->begin(false, true);
    auto v = co_await (*r)->get(t, to_bytes("count"));
    co_return v && *v ? text(**v) : "";
  }(backend_, t));
  EXPECT_EQ(last, "open");
}

}  // namespace
}  // namespace zelto::backend_sqlite3::caller_road
