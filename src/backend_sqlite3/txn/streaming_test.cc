/*
 * Checks the streamed reads at two levels. The StreamingSql tests compare statement texts and
 * sizes without a database. The StreamingTest fixture spawns producers straight onto a one-thread
 * runtime against a bare connection, drains their channels into Received records and compares
 * rows, batch sizes and the closing error. The StreamingThroughBackend tests go through a whole
 * Backend: they commit rows, in several cases use the sqlite3 tool to plant a row or to give a
 * reference answer, then read through a transaction. Keys and values come from key_of and value_of
 * throughout, so expected rows follow from their index.
 */
#include "backend_sqlite3/txn/streaming.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/txn/table_handle_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "test_support/hex.h"
#include "test_support/temp_dir.h"

namespace zelto::backend_sqlite3 {
namespace {

using store_backend::Table;

// The zero padding makes byte order equal numeric order up to 99999: key_of(70) is "k00070" and
// sorts before key_of(250). Range bounds and expected row orders rest on this. The last byte is
// the ones digit, which the filter predicates and parity checks read.
Bytes key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return store_backend::to_bytes(buf);
}
// Not padded, so value_of(7) is "v7". It is never empty, which a predicate below relies on.
Bytes value_of(int i) { return store_backend::to_bytes("v" + std::to_string(i)); }

// What a consumer saw: batch sizes in order, the rows, and the error that ended the stream.
struct Received {
  // One entry per row message, so an empty batch sent by a producer would show up here as a 0.
  std::vector<std::size_t> batches;
  std::vector<KvRow> rows;
  std::optional<BackendError> error;
  // Also true when no error came at all, so it means something only beside a check of `error`.
  bool error_was_last = true;
};

// Holds one connection and a runtime with a single thread. No transaction or worker is involved:
// the tests hand the connection to the producers themselves, as the worker would.
class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.file("stream.db").string();
    auto c = Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    // `v` has no NOT NULL, which lets a test plant a value that cannot be read as a byte string.
    exec("CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB)");
    // fill inserts by position, so the order k, v, s, tombstone matters to it.
    exec("CREATE TABLE c (k BLOB PRIMARY KEY, v BLOB, s INTEGER, tombstone INTEGER)");
    runtime::RuntimeOptions o;
    // With one thread, producers and consumer take turns at their awaits and do not touch the
    // connection in parallel, which SQLITE_OPEN_NOMUTEX requires.
    o.flavor = runtime::Flavor::current_thread;
    rt_.emplace(std::move(*runtime::Runtime::create(o)));
  }
  // The runtime goes first: a task left on it may still hold the connection or a statement of it,
  // so the connection has to outlive it.
  void TearDown() override {
    rt_.reset();
    conn_.reset();
  }

  // A failing ASSERT returns from this helper only. The calling test is marked as failed but runs
  // on.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->execute_batch(sql)) << sql; }

  // Inserts rows 0 to n-1. In a collection table the odd rows are tombstones: with n = 10, rows 1,
  // 3, 5, 7 and 9 have tombstone = 1. One transaction around the loop spares a commit per row.
  void fill(const std::string& table, int n, bool collection = false) {
    exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      // The statement leaves scope at the end of each turn, so the next turn can take the same
      // text from the cache instead of compiling it again.
      auto st = conn_->prepare_cached(collection ? "INSERT INTO " + table + " VALUES (?1, ?2, 1, ?3)"
                                                 : "INSERT INTO " + table + " VALUES (?1, ?2)");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind_blob(1, key_of(i)));
      ASSERT_TRUE(st->bind_blob(2, value_of(i)));
      if (collection) {
        ASSERT_TRUE(st->bind_int64(3, i % 2));
      }
      ASSERT_TRUE(st->execute());
    }
    exec("COMMIT");
  }

  // Starts each producer on the runtime (one thread: the worker's view) and drains each
  // stream in turn, `take` rows at most per stream (then drops the receiver).
  std::vector<Received> run(std::vector<std::pair<RowProducer, std::size_t>> producers,
                            std::size_t take = SIZE_MAX) {
    // The connection, the producers and `take` are parameters and not captures, because a
    // coroutine's frame keeps its parameters while captures stay in the closure object. `ps`
    // therefore lives until the tasks made from it have been joined.
    return rt_->block_on([](Connection& conn, std::vector<std::pair<RowProducer, std::size_t>> ps,
                            std::size_t take) -> runtime::Task<std::vector<Received>> {
      // Optional, so that one receiver can be dropped while the others keep their index.
      std::vector<std::optional<RowReceiver>> rxs;
      std::vector<runtime::JoinHandle<Result<void>>> tasks;
      for (auto& [p, cap] : ps) {
        auto [tx, rx] = runtime::mpsc::channel<RowMessage>(cap);
        // Every producer is spawned before the first stream is drained, so several scans can be
        // open on the connection at once.
        tasks.push_back(runtime::Handle::current().spawn("producer", p(conn, std::move(tx))));
        rxs.push_back(std::move(rx));
      }
      std::vector<Received> out(rxs.size());
      for (std::size_t i = 0; i < rxs.size(); ++i) {
        for (;;) {
          // Checked between messages, so `take` is rounded up to whole batches: take = 1 still
          // collects the entire first batch.
          if (out[i].rows.size() >= take) break;
          auto m = co_await rxs[i]->recv();
          // No message means that the channel is closed and drained, the normal end of a stream.
          if (!m) break;
          // A message of either sort after an error clears the flag. This is why the error branch
          // continues to receive instead of leaving the loop.
          if (out[i].error) out[i].error_was_last = false;
          if (!*m) {
            out[i].error = std::move(m->error());
            continue;
          }
          out[i].batches.push_back((*m)->size());
          (*m)->append_to(out[i].rows);
        }
        // The join below would wait forever for a producer that is blocked on a full channel.
        // Dropping the receiver wakes it and makes its send fail, which is its signal to stop.
        if (take != SIZE_MAX) rxs[i].reset();  // the consumer goes away
      }
      for (auto& t : tasks) {
        auto r = co_await t.join();
        // The outer result is the task's, the inner one the producer's. Both must be successes
        // even where the stream carried an error or the consumer left, since failures belong in
        // the channel and not in the task's result.
        EXPECT_TRUE(r.has_value() && r->has_value());
      }
      co_return out;
    }(*conn_, std::move(producers), take));
  }

  // Drains a single producer to its end. `cap` counts messages, not rows: 15 leaves room for 15
  // batches.
  std::vector<Received> run_one(RowProducer p, std::size_t cap = 15) {
    std::vector<std::pair<RowProducer, std::size_t>> v;
    v.emplace_back(std::move(p), cap);
    return run(std::move(v));
  }

  // Members are destroyed in reverse order, so the directory is removed last, after the connection
  // to the file in it is gone.
  test_support::TempDir tmp_{"zelto-streaming"};
  std::string path_;
  std::unique_ptr<Connection> conn_;
  std::optional<runtime::Runtime> rt_;
};

// The texts are compared character by character, spaces included. Without bounds the plain form
// has two spaces after the table name, and without a limit both forms end in a space.
TEST(StreamingSql, RangeTexts) {
  const Table plain = testing::table_handle("T", false, false);
  const Table coll = testing::table_handle("T", true, true);
  struct Case {
    const Table* table;
    bool from, until;
    store_backend::RowLimit limit;
    store_backend::TombstoneFilter tomb;
    const char* plain_text;
    const char* filtered_text;
  };
  // The limit's number does not enter the text: 0, 3 and 5 all give "LIMIT ?3", so one statement
  // text serves every limit. A limit of 0 is still a limit, unlike nullopt. The bounds keep their
  // numbers too: with only `until` given, the placeholder is ?2 and not ?1.
  const Case cases[] = {
      {&plain, true, true, std::nullopt, std::nullopt, "SELECT k,v from T WHERE ?1 <= k AND k < ?2 ORDER BY k ",
       "SELECT k,v FROM T WHERE ?1 <= k AND k < ?2 AND zelto_filter(k, v) ORDER BY k "},
      {&plain, true, false, 5u, std::nullopt, "SELECT k,v from T WHERE ?1 <= k ORDER BY k LIMIT ?3",
       "SELECT k,v FROM T WHERE ?1 <= k AND zelto_filter(k, v) ORDER BY k LIMIT ?3"},
      {&plain, false, true, std::nullopt, std::nullopt, "SELECT k,v from T WHERE k < ?2 ORDER BY k ",
       "SELECT k,v FROM T WHERE k < ?2 AND zelto_filter(k, v) ORDER BY k "},
      {&plain, false, false, std::nullopt, std::nullopt, "SELECT k,v from T  ORDER BY k ",
       "SELECT k,v FROM T WHERE zelto_filter(k, v) ORDER BY k "},
      // A filter on a table without the column is ignored.
      {&plain, false, false, 0u, true, "SELECT k,v from T  ORDER BY k LIMIT ?3",
       "SELECT k,v FROM T WHERE zelto_filter(k, v) ORDER BY k LIMIT ?3"},
      {&coll, false, false, std::nullopt, true, "SELECT k,v from T  WHERE tombstone = 1 ORDER BY k ",
       "SELECT k,v FROM T WHERE tombstone = 1 AND zelto_filter(k, v) ORDER BY k "},
      {&coll, true, true, std::nullopt, false, "SELECT k,v from T WHERE ?1 <= k AND k < ?2 AND tombstone = 0 ORDER BY k ",
       "SELECT k,v FROM T WHERE ?1 <= k AND k < ?2 AND tombstone = 0 AND zelto_filter(k, v) ORDER BY k "},
      {&coll, false, true, 3u, false, "SELECT k,v from T WHERE k < ?2 AND tombstone = 0 ORDER BY k LIMIT ?3",
       "SELECT k,v FROM T WHERE k < ?2 AND tombstone = 0 AND zelto_filter(k, v) ORDER BY k LIMIT ?3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_range_sql(*c.table, c.from, c.until, c.limit, c.tomb), c.plain_text);
    EXPECT_EQ(get_range_filtered_sql(*c.table, c.from, c.until, c.limit, c.tomb), c.filtered_text);
  }
  EXPECT_EQ(get_multiple_sql("T", 3, false), "SELECT k,v FROM T WHERE k IN (?,?,?)");
  EXPECT_EQ(get_multiple_sql("T", 1, true), "SELECT k,v FROM T WHERE k IN (?) AND tombstone = 0");
}

// Chunk sizes stop at 999 keys and capacities at 999 messages. With batches of 64, 63 keys give 63
// / 64 + 1 = 1, 64 keys give 2, 2500 give 39 + 1 = 40, and 1000000 give 15625, cut to 998, plus 1.
// No keys still gives 1 for both, so neither a chunk nor a channel has size zero.
TEST(StreamingSql, GetMultipleSizing) {
  struct Case {
    std::size_t keys, chunk, capacity;
  };
  constexpr std::size_t N = kRowBatchSize;
  for (const auto& c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{N - 1, N - 1, 1}, Case{N, N, 2},
                        Case{2500, 999, 2500 / N + 1}, Case{1000000, 999, 999}}) {
    EXPECT_EQ(get_multiple_chunk_size(c.keys), c.chunk) << c.keys;
    EXPECT_EQ(get_multiple_channel_capacity(c.keys), c.capacity) << c.keys;
  }
  // Asking twice for the same table, count and flag adds one entry. The flag is part of the cache
  // key, so the third call adds a second.
  GetMultipleSqlCache cache;
  EXPECT_EQ(cache.get_or_build("T", 2, false), "SELECT k,v FROM T WHERE k IN (?,?)");
  EXPECT_EQ(cache.get_or_build("T", 2, false), "SELECT k,v FROM T WHERE k IN (?,?)");
  EXPECT_EQ(cache.get_or_build("T", 2, true), "SELECT k,v FROM T WHERE k IN (?,?) AND tombstone = 0");
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(StreamingTest, RowsArriveInBatchesOfAtMostTheBatchSize) {
  constexpr int N = static_cast<int>(kRowBatchSize);
  constexpr auto n = kRowBatchSize;
  // 130 rows with batches of 64: two full batches and a remainder of 2.
  fill("t", 2 * N + 2);
  const Table t = testing::table_handle("t", false, false);
  struct Case {
    std::optional<int> from, until;
    store_backend::RowLimit limit;
    std::vector<std::size_t> batches;
    // Index of the first expected row; row i of the answer must then be row first + i of the
    // table.
    int first;
  };
  // The edges covered are a limit that exactly fills a batch (no empty batch follows), a limit one
  // above it, a limit of 0 and an empty range from 10 to 10 (no message at all). `until` is
  // exclusive: 10 to 20 gives 10 rows. Starting at 2 * 64 - 28 = 100 leaves rows 100 to 129, which
  // is 30.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {n, n, 2}, 0},
      {std::nullopt, std::nullopt, n, {n}, 0},
      {std::nullopt, std::nullopt, n + 1, {n, 1}, 0},
      {std::nullopt, std::nullopt, 0u, {}, 0},
      {10, 10, std::nullopt, {}, 10},
      {10, 20, std::nullopt, {10}, 10},
      {2 * N - 28, std::nullopt, std::nullopt, {30}, 2 * N - 28},
      {std::nullopt, 3, std::nullopt, {3}, 0},
  };
  for (const auto& c : cases) {
    std::optional<Bytes> from, until;
    if (c.from) from = key_of(*c.from);
    if (c.until) until = key_of(*c.until);
    // The text and the producer must agree on which bounds and limit exist, because a value is
    // bound only to a placeholder that the text contains. Both are derived from the same case
    // here.
    auto got = run_one(range_producer(get_range_sql(t, c.from.has_value(), c.until.has_value(), c.limit, std::nullopt),
                                      from, until, c.limit));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].batches, c.batches);
    EXPECT_FALSE(got[0].error);
    // Looping over the rows received is enough, since the batch sizes compared above already fix
    // their number.
    for (std::size_t i = 0; i < got[0].rows.size(); ++i) {
      EXPECT_EQ(got[0].rows[i].key, key_of(c.first + static_cast<int>(i)));
      EXPECT_EQ(got[0].rows[i].value, value_of(c.first + static_cast<int>(i)));
    }
  }
}

TEST_F(StreamingTest, TombstoneFilterOnCollectionTable) {
  fill("c", 10, /*collection=*/true);
  const Table c = testing::table_handle("c", true, true);
  auto got = run_one(range_producer(get_range_sql(c, false, false, std::nullopt, true), std::nullopt, std::nullopt,
                                    std::nullopt));
  // Of rows 0 to 9 the five odd ones are tombstones, and the filter `true` keeps just those.
  ASSERT_EQ(got[0].rows.size(), 5u);
  for (const auto& r : got[0].rows) EXPECT_EQ((r.key.back() - '0') % 2, 1);
}

// A row that cannot be read ends the stream with its error as the last item, after every row
// read before it.
TEST_F(StreamingTest, ReadFailureIsTheLastItem) {
  // 100 rows are one batch of 64 and 36 rows still unsent when the bad row is met. Those 36 have
  // to go out ahead of the error.
  fill("t", 100);
  exec("INSERT INTO t VALUES (x'7a', NULL)");  // after every k..... key; NULL is no byte string
  const Table t = testing::table_handle("t", false, false);
  auto got = run_one(range_producer(get_range_sql(t, false, false, std::nullopt, std::nullopt), std::nullopt,
                                    std::nullopt, std::nullopt));
  EXPECT_EQ(got[0].rows.size(), 100u);
  ASSERT_TRUE(got[0].error);
  EXPECT_EQ(got[0].error->kind(), store_backend::BackendErrorKind::Sqlite);
  EXPECT_TRUE(got[0].error_was_last);

  // The same for get_multiple.
  std::vector<Bytes> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(key_of(i));
  keys.push_back(Bytes{'z'});
  // All 101 keys fit into one statement. The count of 100 depends on SQLite reaching 'z' after the
  // other keys. The stream is three messages (64 rows, 36 rows, the error) in a channel of two, so
  // the producer also has to wait for room.
  auto multi = run_one(get_multiple_producer("t", keys, 999, false, nullptr), 2);
  EXPECT_EQ(multi[0].rows.size(), 100u);
  ASSERT_TRUE(multi[0].error);
  EXPECT_TRUE(multi[0].error_was_last);
}

TEST_F(StreamingTest, PrepareFailureIsTheOnlyItem) {
  // The handle names a table that does not exist, so the failure comes from preparing the
  // statement, before there is a row to send.
  const Table missing = testing::table_handle("nosuch", false, false);
  auto got = run_one(range_producer(get_range_sql(missing, false, false, std::nullopt, std::nullopt), std::nullopt,
                                    std::nullopt, std::nullopt));
  EXPECT_TRUE(got[0].rows.empty());
  ASSERT_TRUE(got[0].error);
  EXPECT_NE(got[0].error->message().find("no such table"), std::string::npos) << got[0].error->message();

  // One key is needed to get a chunk, and with it a statement to prepare. Its value does not
  // matter, as nothing is looked up.
  const std::vector<Bytes> one{Bytes{1}};
  auto multi = run_one(get_multiple_producer("nosuch", one, 999, false, nullptr), 1);
  EXPECT_TRUE(multi[0].rows.empty());
  ASSERT_TRUE(multi[0].error);
}

// Two filtered scans open at once on one connection each keep their own predicate (the
// function is registered once; it used to be re-registered, which SQLite refuses while a
// statement runs).
TEST_F(StreamingTest, InterleavedFilteredScansKeepTheirPredicates) {
  // Of 300 rows, 150 have an even last digit and 30 end in 7. The 150 make three batches (64, 64
  // and 22), more than a channel of one message can take before its consumer reads.
  fill("t", 300);
  const Table t = testing::table_handle("t", false, false);
  auto is_even = [](store_backend::ByteView k, store_backend::ByteView) { return (k.back() - '0') % 2 == 0; };
  auto ends_in_7 = [](store_backend::ByteView k, store_backend::ByteView v) {
    return k.back() == '7' && !v.empty();
  };
  const auto sql = get_range_filtered_sql(t, false, false, std::nullopt, std::nullopt);
  std::vector<std::pair<RowProducer, std::size_t>> ps;
  // Capacity 1: each producer stops after its first batch until its consumer reads, so the two
  // statements are open and stepped alternately.
  ps.emplace_back(filtered_range_producer(sql, std::nullopt, std::nullopt, std::nullopt, is_even), 1);
  ps.emplace_back(filtered_range_producer(sql, std::nullopt, std::nullopt, std::nullopt, ends_in_7), 1);
  // A different text, with a lower bound and a limit. From 250 on, the first ten even keys are
  // 250, 252 and so on to 268; a limit applied before the filter would stop at 259 with only five
  // rows.
  ps.emplace_back(filtered_range_producer(get_range_filtered_sql(t, true, false, 10u, std::nullopt), key_of(250),
                                          std::nullopt, 10u, is_even),
                  1);
  auto got = run(std::move(ps));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rows.size(), 150u);
  EXPECT_EQ(got[1].rows.size(), 30u);
  EXPECT_EQ(got[2].rows.size(), 10u);  // the limit counts kept rows
  for (auto& g : got) EXPECT_FALSE(g.error) << g.error->message();
  for (const auto& r : got[1].rows) EXPECT_EQ(r.key.back(), '7');
  EXPECT_EQ(got[2].rows.front().key, key_of(250));
  EXPECT_EQ(got[2].rows.back().key, key_of(268));
  // Registering again after the scans have run must succeed, as the function is found to be there
  // already.
  EXPECT_TRUE(ensure_filter_function(*conn_));
}

TEST_F(StreamingTest, PredicateFailureAndStrayCallsAreErrorsNotCrashes) {
  fill("t", 100);
  const Table t = testing::table_handle("t", false, false);
  // Rows 0 to 69 pass before the throw, so one batch of 64 and a partial one of 6 must precede the
  // error. The exception is raised beneath SQLite's C code, which it must not unwind through; the
  // test expects its text inside an ordinary stream error instead.
  auto throws_late = [](store_backend::ByteView k, store_backend::ByteView) -> bool {
    if (Bytes(k.begin(), k.end()) == key_of(70)) throw std::runtime_error("boom");
    return true;
  };
  auto got = run_one(filtered_range_producer(get_range_filtered_sql(t, false, false, std::nullopt, std::nullopt),
                                             std::nullopt, std::nullopt, std::nullopt, throws_late));
  EXPECT_EQ(got[0].rows.size(), 70u);
  ASSERT_TRUE(got[0].error);
  EXPECT_NE(got[0].error->message().find("boom"), std::string::npos);
  EXPECT_TRUE(got[0].error_was_last);

  // Outside a filtered scan the function refuses to answer.
  ASSERT_TRUE(ensure_filter_function(*conn_));
  // Preparing succeeds because the function exists. The call is evaluated at the first step, and
  // since no scan is stepping then, there is no predicate to ask.
  auto st = conn_->prepare("SELECT zelto_filter(k, v) FROM t");
  ASSERT_TRUE(st);
  auto r = st->step();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("outside a filtered range read"), std::string::npos);
}

// Large rows end a batch before it has its full count of rows, so a batch weighs about
// kRowBatchBytes whatever the rows weigh; every byte still arrives, in order.
TEST_F(StreamingTest, HeavyRowsEndABatchEarly) {
  // Three rows stay below kRowBatchBytes and the fourth passes it, so ten rows split into 4, 4 and
  // 2, far below the row count limit.
  const std::size_t per_row = kRowBatchBytes / 4 + 1024;  // four rows pass the mark
  exec("BEGIN");
  for (int i = 0; i < 10; ++i) {
    auto st = conn_->prepare_cached("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, key_of(i)));
    // Each value is filled with its row's own number, so a truncated value or one taken from
    // another row would not compare equal.
    ASSERT_TRUE(st->bind_blob(2, Bytes(per_row, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(st->execute());
  }
  exec("COMMIT");
  const Table t = testing::table_handle("t", false, false);
  auto got = run_one(range_producer(get_range_sql(t, false, false, std::nullopt, std::nullopt), std::nullopt,
                                    std::nullopt, std::nullopt));
  EXPECT_EQ(got[0].batches, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_FALSE(got[0].error);
  ASSERT_EQ(got[0].rows.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got[0].rows[i].key, key_of(i));
    EXPECT_EQ(got[0].rows[i].value, Bytes(per_row, static_cast<std::uint8_t>(i)));
  }
}

TEST_F(StreamingTest, GetMultipleChunksAndSkipsMissingKeys) {
  fill("t", 3000);
  std::vector<Bytes> keys;
  // Keys 0, 2, 4 and so on to 4998. The table ends at row 2999, so the last 1000 keys find nothing
  // and are skipped without an error.
  for (int i = 0; i < 2500; ++i) keys.push_back(key_of(i * 2));  // 1500 of them exist (0..2998)
  // This is key number 2501. The chunks hold 999, 999 and 503 keys, so it falls into the third
  // while its twin is in the first, and the row arrives twice: 1501 rows, 1500 distinct.
  keys.push_back(key_of(4));                                       // again, in another chunk
  auto texts = std::make_shared<GetMultipleSqlCache>();
  auto got = run_one(get_multiple_producer("t", keys, get_multiple_chunk_size(keys.size()), false, texts),
                     get_multiple_channel_capacity(keys.size()));
  EXPECT_FALSE(got[0].error);
  EXPECT_EQ(got[0].rows.size(), 1501u);
  std::set<Bytes> distinct;
  for (const auto& r : got[0].rows) distinct.insert(r.key);
  EXPECT_EQ(distinct.size(), 1500u);
  // Batches are filled across chunk borders, so only the last may be short: 1501 rows are 23
  // batches of 64 and one of 29. Writing i + 1 < size() keeps the unsigned arithmetic from
  // wrapping if there are no batches.
  for (std::size_t i = 0; i + 1 < got[0].batches.size(); ++i) EXPECT_EQ(got[0].batches[i], kRowBatchSize);
  // Chunks of 999, 999 and 503 keys: two texts.
  EXPECT_EQ(texts->size(), 2u);

  // Without keys the channel just closes: neither an empty batch nor an error is sent.
  auto none = run_one(get_multiple_producer("t", std::span<const Bytes>(), 1, false, nullptr), 1);
  EXPECT_TRUE(none[0].rows.empty());
  EXPECT_TRUE(none[0].batches.empty());
  EXPECT_FALSE(none[0].error);
}

TEST_F(StreamingTest, GetMultipleExcludesTombstones) {
  fill("c", 20, /*collection=*/true);
  std::vector<Bytes> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(key_of(i));
  auto got = run_one(get_multiple_producer("c", keys, 999, true, nullptr), 1);
  // The odd ten of the twenty rows are tombstones, so asking for all keys yields the even ten.
  EXPECT_EQ(got[0].rows.size(), 10u);
  for (const auto& r : got[0].rows) EXPECT_EQ((r.key.back() - '0') % 2, 0);
}

// A consumer that stops reading ends the producer quietly, and the statement goes back to the
// connection's cache.
TEST_F(StreamingTest, DroppedConsumerStopsTheProducer) {
  // 1000 rows need 16 batches, far more than the channel's one, so the producer cannot have
  // finished when its consumer leaves.
  fill("t", 1000);
  const Table t = testing::table_handle("t", false, false);
  const auto sql = get_range_sql(t, false, false, std::nullopt, std::nullopt);
  std::vector<std::pair<RowProducer, std::size_t>> ps;
  ps.emplace_back(range_producer(sql, std::nullopt, std::nullopt, std::nullopt), 1);
  auto got = run(std::move(ps), /*take=*/1);
  EXPECT_EQ(got[0].rows.size(), kRowBatchSize);
  EXPECT_FALSE(got[0].error);
  // The statement is back in the cache: the next prepare of the text reuses it.
  const auto cached = conn_->cached_statement_count();
  EXPECT_GE(cached, 1u);
  auto again = conn_->prepare_cached(sql);
  ASSERT_TRUE(again);
  // Taking a statement from the cache lowers the count by one; compiling a new one would leave it
  // unchanged. This is the real proof, because the count of at least 1 above could also come from
  // fill's INSERT.
  EXPECT_EQ(conn_->cached_statement_count(), cached - 1);
}

// Through a whole backend: both faults are mended where callers see them.
// A backend on `tmp`; a failure to open it fails the test.
auto open_backend(testing::Instance& inst, const testing::TempDir& tmp) {
  // ASSERT macros return void and cannot be used in a function with a result, hence the exception,
  // which GoogleTest reports as a failure of the test.
  auto opened = inst.run(Backend::builder(tmp / "db", inst.registry()).build());
  if (!opened) throw std::runtime_error("opening the backend: " + opened.error().debug());
  return std::move(*opened);
}

TEST(StreamingThroughBackend, FilteredScansAndFailuresInOneTransaction) {
  testing::Instance inst;
  testing::TempDir tmp;
  auto backend = open_backend(inst, tmp);
  inst.run([](Backend& b) -> runtime::Task<void> {
    auto w = co_await b.write_transaction();
    // EXPECT and not ASSERT inside these coroutines, since ASSERT expands to a plain `return`,
    // which a coroutine may not contain.
    EXPECT_TRUE(w);
    auto t = co_await (*w)->create_table("rows", false);
    EXPECT_TRUE(t);
    std::vector<store_backend::PutEntry> entries;
    for (int i = 0; i < 300; ++i) entries.push_back({key_of(i), value_of(i), false});
    EXPECT_TRUE(co_await (*w)->put_batch(*t, entries));
    // The commit has to come before the sqlite3 tool runs: as another process, it sees and can
    // write to the file only once this write transaction is over.
    EXPECT_TRUE(co_await (*w)->commit());
  }(*backend));
  // A row whose value is no byte string, after every other key.
  testing::run_cli("sqlite3", tmp / "db" / "db.sql", "INSERT INTO rows VALUES (x'7a', NULL);");

  inst.run([](Backend& b) -> runtime::Task<void> {
    auto r = co_await b.read_transaction();
    EXPECT_TRUE(r);
    auto t = co_await (*r)->open_table("rows");
    EXPECT_TRUE(t && *t);
    const Table table = **t;
    // The exclusive bound 'z' keeps the planted NULL row out of both filtered scans, so they are
    // expected to end without an error.
    const Bytes until = Bytes{'z'};
    auto even = [](store_backend::ByteView k, store_backend::ByteView) { return (k.back() - '0') % 2 == 0; };
    auto odd = [](store_backend::ByteView k, store_backend::ByteView) { return (k.back() - '0') % 2 == 1; };
    // Two filtered scans open at once in one transaction, read alternately.
    auto s1 = co_await (*r)->get_range_filtered(table, store_backend::KeyRange::before(until), std::nullopt,
                                                std::nullopt, even);
    auto s2 = co_await (*r)->get_range_filtered(table, store_backend::KeyRange::before(until), std::nullopt,
                                                std::nullopt, odd);
    EXPECT_TRUE(s1 && s2);
    std::size_t n1 = 0, n2 = 0;
    bool more1 = true, more2 = true;
    // Takes one batch from each scan in turn. An empty optional marks the end of a stream, while a
    // failure is a value that holds an error, so the two are checked separately.
    while (more1 || more2) {
      if (more1) {
        auto b1 = co_await s1->next_batch();
        more1 = b1.has_value();
        if (b1) {
          EXPECT_TRUE(b1->has_value()) << b1->error().debug();
          if (*b1) n1 += (*b1)->size();
        }
      }
      if (more2) {
        auto b2 = co_await s2->next_batch();
        more2 = b2.has_value();
        if (b2) {
          EXPECT_TRUE(b2->has_value()) << b2->error().debug();
          if (*b2) n2 += (*b2)->size();
        }
      }
    }
    EXPECT_EQ(n1, 150u);
    EXPECT_EQ(n2, 150u);
    // The transaction is still usable afterwards.
    auto one = co_await (*r)->get(table, key_of(7));
    EXPECT_TRUE(one && *one);

    // A failure while producing is the stream's last item, after the rows before it.
    auto all = co_await (*r)->get_range(table, store_backend::KeyRange::all(), std::nullopt, std::nullopt);
    EXPECT_TRUE(all);
    std::size_t rows = 0;
    std::optional<BackendError> error;
    while (auto item = co_await all->next()) {
      EXPECT_FALSE(error) << "an item after the error";
      if (*item) {
        ++rows;
      } else {
        error = item->error();
      }
    }
    EXPECT_TRUE(error);
    // Four full batches are 256 rows. 300 is the most there can be, since the unreadable row
    // follows the 300th.
    EXPECT_GE(rows, 256u);
    EXPECT_LE(rows, 300u);
    co_await (*r)->rollback();
  }(*backend));
}

// A range cursor's rows are the sqlite3 tool's answer to the same range over the same file. While
// the connection is free, each step is a plain call on the reader's thread; while a stream of the
// transaction holds the connection on the worker, a step cannot run there and the rows come from
// the worker, the same ones.
TEST(StreamingThroughBackend, RangeCursorStepsWhereTheConnectionIs) {
  testing::Instance inst;
  testing::TempDir tmp;
  auto backend = open_backend(inst, tmp);
  inst.run([](Backend& b) -> runtime::Task<void> {
    auto w = co_await b.write_transaction();
    EXPECT_TRUE(w);
    auto c = co_await (*w)->create_collection_table("coll_rows");
    auto bulk = co_await (*w)->create_table("bulk", false);
    EXPECT_TRUE(c && bulk);
    std::vector<store_backend::PutEntry> entries;
    // Every third row is a tombstone. From key 10 on that leaves 194 live rows, so reading the
    // cursor takes several visits of 50.
    for (int i = 0; i < 300; ++i) entries.push_back({key_of(i), value_of(i), i % 3 == 0});
    EXPECT_TRUE(co_await (*w)->put_batch(*c, entries));
    // More rows than a stream's channel holds, so that an open stream keeps the worker busy.
    entries.clear();
    for (int i = 0; i < 3000; ++i) entries.push_back({key_of(i), value_of(i), false});
    for (std::size_t at = 0; at < entries.size(); at += 500) {
      EXPECT_TRUE(co_await (*w)->put_batch(*bulk, std::span(entries).subspan(at, 500)));
    }
    EXPECT_TRUE(co_await (*w)->commit());
  }(*backend));
  const auto db = tmp / "db" / "db.sql";
  // The tool writes one "key=value" line in hex per row, the same form the visitor below builds,
  // so the two answers can be compared as plain strings.
  const std::string oracle =
      testing::run_cli("sqlite3", db,
                       "SELECT lower(hex(k)) || '=' || lower(hex(v)) FROM coll_rows WHERE tombstone = 0 AND k >= x'" +
                           test_support::hex(key_of(10)) + "' ORDER BY k;")
          .output;
  // Guards the comparisons below, which two empty strings would also pass.
  ASSERT_FALSE(oracle.empty());

  inst.run([&](Backend& b) -> runtime::Task<void> {
    auto r = co_await b.read_transaction();
    EXPECT_TRUE(r);
    auto c = co_await (*r)->open_table("coll_rows");
    auto bulk = co_await (*r)->open_table("bulk");
    EXPECT_TRUE(c && *c && bulk && *bulk);
    const Bytes from = key_of(10);
    std::string got;
    // The key and value are turned into text during the call, so no view of the statement's memory
    // is kept after the visitor returns.
    const store_backend::RowCursor::Visit each = [&](store_backend::ByteView k, store_backend::ByteView v) {
      got += (got.empty() ? "" : "\n") + test_support::hex(k) + "=" + test_support::hex(v);
    };
    auto here = (*r)->range_cursor(**c, store_backend::KeyRange::starting_at(from), false);
    EXPECT_TRUE(here);
    // The fixed number of turns makes a cursor that never reports its end fail the comparison
    // instead of hanging the test.
    for (int fills = 0; fills < 100; ++fills) {
      // Three layers: an empty optional means that the step could not run on this thread, an error
      // that the read failed, and the bool whether rows remain.
      auto more = (*here)->try_visit(each, 50);
      EXPECT_TRUE(more.has_value()) << "a free connection is stepped on the reader's thread";
      if (!more || !more->has_value() || !**more) break;
    }
    EXPECT_EQ(got, oracle);

    // Opened and deliberately left unread. Its 3000 rows overfill the channel, so the producer
    // stays in the middle of its statement and the connection stays with the worker.
    auto stream = co_await (*r)->get_range(**bulk, store_backend::KeyRange::all(), std::nullopt, std::nullopt);
    EXPECT_TRUE(stream);
    auto there = (*r)->range_cursor(**c, store_backend::KeyRange::starting_at(from), false);
    EXPECT_TRUE(there);
    got.clear();
    // A refused try_visit must not consume rows: the visits that follow start from the first one
    // and still have to match the whole reference answer.
    EXPECT_FALSE((*there)->try_visit(each, 10).has_value());
    EXPECT_TRUE(got.empty());
    for (int fills = 0; fills < 100; ++fills) {
      auto more = co_await (*there)->visit(each, 50);
      EXPECT_TRUE(more.has_value()) << more.error().debug();
      if (!more || !*more) break;
    }
    EXPECT_EQ(got, oracle);
    // The waiting stream must still deliver after the cursor's requests were served on the same
    // worker.
    auto first = co_await stream->next();
    EXPECT_TRUE(first && first->has_value());
    co_await (*r)->rollback();
  }(*backend));
}

// A failure while a range, filtered or multi-key stream is produced is logged by the reading side
// at ERROR with the operation's name, and still reaches the consumer as the stream's last item; a
// range cursor's failure is logged as the range read's, after the rows before it.
TEST(StreamingThroughBackend, StreamFailuresAreLoggedWithTheirOperationAndEndTheStream) {
  testing::Instance inst;
  testing::TempDir tmp;
  auto backend = open_backend(inst, tmp);
  inst.run([](Backend& b) -> runtime::Task<void> {
    auto w = co_await b.write_transaction();
    EXPECT_TRUE(w);
    auto t = co_await (*w)->create_table("rows", false);
    EXPECT_TRUE(t);
    std::vector<store_backend::PutEntry> entries;
    for (int i = 0; i < 100; ++i) entries.push_back({key_of(i), value_of(i), false});
    EXPECT_TRUE(co_await (*w)->put_batch(*t, entries));
    EXPECT_TRUE(co_await (*w)->commit());
  }(*backend));
  // A row whose value is no byte string, after every other key.
  testing::run_cli("sqlite3", tmp / "db" / "db.sql", "INSERT INTO rows VALUES (x'7a', NULL);");

  // `few`: a get_multiple of few keys, read at once on the caller's thread instead of streamed.
  enum class Op { range, filtered, multiple, few, cursor };
  struct Case {
    Op op;
    const char* prefix;
  };
  // `few` and `multiple` share a prefix, and a cursor reports under get_range's name: the log
  // names the operation, not the path by which it was read.
  const Case cases[] = {
      {Op::range, "Error while streaming get_range: "},
      {Op::filtered, "Error while streaming get_range_filtered: "},
      {Op::multiple, "Error while streaming get_multiple: "},
      {Op::few, "Error while streaming get_multiple: "},
      {Op::cursor, "Error while streaming get_range: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // A fresh sink for each case keeps the count of lines below from including those of earlier
    // cases.
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
    std::optional<BackendError> delivered;
    {
      // Adds the capturing sink to the installed ones for this inner scope only; the messages are
      // examined after it has closed.
      logging::ScopedSinks capture(logging::installed_sinks_and(sink));
      delivered = inst.run([](Backend& b, Op op) -> runtime::Task<std::optional<BackendError>> {
        auto r = co_await b.read_transaction();
        EXPECT_TRUE(r);
        auto t = co_await (*r)->open_table("rows");
        EXPECT_TRUE(t && *t);
        std::vector<Bytes> keys;
        // With 'z' added, `few` has 3 keys and the others 101. More than 64 rows exceed one batch,
        // so the larger read has to be streamed.
        for (int i = 0; i < (op == Op::few ? 2 : 100); ++i) keys.push_back(key_of(i));
        keys.push_back(Bytes{'z'});
        auto every = [](store_backend::ByteView, store_backend::ByteView) { return true; };
        if (op == Op::cursor) {
          auto cursor = (*r)->range_cursor(**t, store_backend::KeyRange::all(), std::nullopt);
          EXPECT_TRUE(cursor);
          std::size_t rows = 0;
          const store_backend::RowCursor::Visit count = [&](store_backend::ByteView, store_backend::ByteView) {
            ++rows;
          };
          store_backend::Result<bool> more = true;
          // 100 rows in visits of 64 reach the bad row on the second one. The loop stops on the
          // error, on the end of the rows or after ten visits.
          for (int fills = 0; fills < 10 && more && *more; ++fills) more = co_await (*cursor)->visit(count, 64);
          EXPECT_EQ(rows, 100u);
          co_await (*r)->rollback();
          // A cursor that ended without an error returns nothing, which the ASSERT on `delivered`
          // then reports.
          if (more) co_return std::nullopt;
          co_return std::move(more.error());
        }
        // One co_await a branch, not three inside a conditional expression: g++ 12 miscompiles
        // co_await operands of ?: (the stream's source was freed while the stream still read it).
        store_backend::Result<store_backend::RowStream> stream = std::unexpected(BackendError::other("not opened"));
        if (op == Op::range) {
          stream = co_await (*r)->get_range(**t, store_backend::KeyRange::all(), std::nullopt, std::nullopt);
        } else if (op == Op::filtered) {
          stream = co_await (*r)->get_range_filtered(**t, store_backend::KeyRange::all(), std::nullopt, std::nullopt,
                                                     every);
        } else {
          stream = co_await (*r)->get_multiple(**t, keys, false);
        }
        EXPECT_TRUE(stream);
        std::optional<BackendError> error;
        // Reads on after an error until the stream itself ends, so that an item following the
        // error is noticed.
        while (auto item = co_await stream->next()) {
          EXPECT_FALSE(error) << "an item after the error";
          if (!*item) error = item->error();
        }
        co_await (*r)->rollback();
        co_return error;
      }(*backend, c.op));
    }
    ASSERT_TRUE(delivered);
    const auto lines = sink->messages(logging::Level::Error);
    std::vector<std::string> ours;
    // Other components may log errors meanwhile, so only lines with this prefix count. There must
    // be exactly one: the failure is logged once, not again on its way to the consumer.
    for (const auto& m : lines) {
      if (m.starts_with("Error while streaming")) ours.push_back(m);
    }
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0], c.prefix + delivered->message());
  }
}

// A commit drops a change scan that is still producing: the rows already sent still arrive, and
// then the stream says that its producer went away without a word.
TEST(StreamingThroughBackend, AChangeScanCutShortByTheCommitEndsWithItsProducersDisappearance) {
  testing::Instance inst;
  testing::TempDir tmp;
  auto backend = open_backend(inst, tmp);
  inst.run([](Backend& b) -> runtime::Task<void> {
    auto w = co_await b.write_transaction();
    EXPECT_TRUE(w);
    auto t = co_await (*w)->create_table("changes", true);
    EXPECT_TRUE(t);
    // More rows than the change scan's channel holds (15 batches of 64 with the defaults).
    for (int first = 0; first < 3000; first += 1000) {
      std::vector<store_backend::PutEntry> entries;
      for (int i = first; i < first + 1000; ++i) entries.push_back({key_of(i), value_of(i), false});
      EXPECT_TRUE(co_await (*w)->put_batch(*t, entries));
    }
    // Scans the rows that this same transaction has written and not yet committed.
    auto changed = co_await (*w)->get_changed(*t, 0, true);
    EXPECT_TRUE(changed);
    // One item received shows that the scan is running. With room for about 960 rows out of 3000,
    // it cannot have finished by the commit.
    auto first = co_await changed->next();
    EXPECT_TRUE(first && *first);
    EXPECT_TRUE(co_await (*w)->commit());
    // Starts at 1 for the row already taken above.
    std::size_t rows = 1;
    std::optional<BackendError> error;
    while (auto item = co_await changed->next()) {
      EXPECT_FALSE(error) << "an item after the error";
      if (*item) {
        ++rows;
      } else {
        error = item->error();
      }
    }
    // All 3000 rows would mean that the scan had completed before the commit, and then nothing
    // would have been cut short.
    EXPECT_LT(rows, 3000u);
    EXPECT_TRUE(error);
    // EXPECT does not stop the test, so the optional is tested again before it is dereferenced.
    if (error) {
      EXPECT_EQ(error->kind(), store_backend::BackendErrorKind::Other);
      EXPECT_EQ(error->message(), "get_changed worker dropped completion signal: channel closed");
    }
  }(*backend));
}

}  // namespace
}  // namespace zelto::backend_sqlite3
