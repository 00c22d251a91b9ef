/*
 * Reads key/value rows from SQLite and hands them over in one of three ways: streamed in batches
 * through a channel, collected or visited on the calling thread, or pulled step by step through a
 * cursor. The SQL builders fix the numbered placeholders that the binding helpers fill, so a text
 * and its bindings have to come from the same set of bounds and limit. The producers wrap a
 * streaming coroutine with owned copies of its inputs; such a coroutine reports SQL failures as
 * the last message in the channel and itself returns success. A filtered range calls back into C++
 * through an SQL function registered once for each connection, whose predicate is set only while a
 * statement is stepping. A direct read that outgrows one batch gives up and leaves the work to a
 * stream.
 */
#include "backend_sqlite3/txn/streaming.h"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "backend_sqlite3/engine/metrics.h"
#include "backend_sqlite3/schema/schema.h"
#include "backend_sqlite3/txn/held_cursor.h"
#include "backend_sqlite3/txn/transaction.h"
#include "logging/log.h"
#include "quarvel_sqlite/connection.h"

namespace zelto::backend_sqlite3 {

namespace {

using store_backend::RowLimit;
using store_backend::RowPredicate;
using store_backend::Table;
using store_backend::TombstoneFilter;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Empty when no filter is asked for or the table is not a collection. The text has to begin with
// exactly " AND": the range builders cut those four characters off when there is no bound to join
// it to.
std::string tombstone_clause(const Table& table, TombstoneFilter tombstone) {
  if (!tombstone || !table.is_collection()) return {};
  return *tombstone ? " AND tombstone = 1" : " AND tombstone = 0";
}

// Sends one message; false when the consumer is gone.
runtime::Task<bool> send(const RowSender& tx, RowMessage msg) {
  auto sent = co_await tx.send(std::move(msg));
  co_return sent.has_value();
}

// ------------------------------------------------------------------ zelto_filter

// One per connection, owned by SQLite's registration of the function (freed when the
// connection closes). `current` is the predicate of the scan that is stepping right now.
struct FilterSlot {
  // Borrowed, and null between steps; ActiveFilter sets and clears it.
  const RowPredicate* current = nullptr;
};

// Guards g_slots alone. The slots themselves are read and written without it, by the thread that
// is using their connection.
std::mutex g_slots_mu;
std::unordered_map<sqlite3*, FilterSlot*> g_slots;

// SQLite passes only the slot, not the database handle, so the entry is looked up by value. It has
// to go before the slot is deleted: a later connection may get the same handle address and would
// otherwise find a dangling slot instead of registering its own.
void destroy_slot(void* p) {
  auto* slot = static_cast<FilterSlot*>(p);
  {
    std::lock_guard lk(g_slots_mu);
    for (auto it = g_slots.begin(); it != g_slots.end(); ++it) {
      if (it->second == slot) {
        g_slots.erase(it);
        break;
      }
    }
  }
  delete slot;
}

// Anything but a blob, NULL and text included, reads as an empty view. The view points into
// SQLite's value and holds only for the duration of the function call.
store_backend::ByteView arg_bytes(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_BLOB) return {};
  const int n = sqlite3_value_bytes(v);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
  // SQLite gives a null pointer for a zero-length blob, so that case ends here as an empty view
  // too.
  if (p == nullptr || n <= 0) return {};
  return {p, static_cast<std::size_t>(n)};
}

void zelto_filter_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* slot = static_cast<FilterSlot*>(sqlite3_user_data(ctx));
  // The function stays registered after its scan is over, so a statement naming it can still be
  // stepped with no predicate set. That step fails with an SQL error instead of calling through
  // null.
  if (slot->current == nullptr || argc != 2) {
    sqlite3_result_error(ctx, "zelto_filter called outside a filtered range read", -1);
    return;
  }
  // The predicate is outside code: nothing it throws may unwind through SQLite.
  try {
    sqlite3_result_int(ctx, (*slot->current)(arg_bytes(argv[0]), arg_bytes(argv[1])) ? 1 : 0);
  } catch (const std::exception& e) {
    const std::string msg = fmt::format("zelto_filter predicate failed: {}", e.what());
    // SQLite copies the message, so the local string may go out of scope afterwards.
    sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
  } catch (...) {
    sqlite3_result_error(ctx, "zelto_filter predicate failed", -1);
  }
}

// Returns the connection's slot, registering the function on first use. The slot belongs to SQLite
// from then on; callers only borrow it while the connection is open.
Result<FilterSlot*> filter_slot(Connection& conn) {
  sqlite3* db = conn.raw();
  {
    std::lock_guard lk(g_slots_mu);
    if (auto it = g_slots.find(db); it != g_slots.end()) return it->second;
  }
  // A connection is used by one thread at a time, so nobody registers on it concurrently.
  auto* slot = new FilterSlot;
  // Runs with g_slots_mu released: SQLite may call destroy_slot from inside this call, and that
  // takes the same non-recursive mutex.
  const int rc = sqlite3_create_function_v2(db, "zelto_filter", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, slot,
                                            zelto_filter_fn, nullptr, nullptr, destroy_slot);
  if (rc != SQLITE_OK) {
    // SQLite may or may not have run the destructor on failure; the slot is not in the map
    // either way, so leaking it is the safe choice on this failure path.
    return std::unexpected(BackendError::other(
        store_backend::SqliteErrorInfo{sqlite3_extended_errcode(db), quarvel_sqlite::failure_message(db, rc)}));
  }
  std::lock_guard lk(g_slots_mu);
  g_slots[db] = slot;
  return slot;
}

// Makes `pred` the predicate zelto_filter answers with while alive.
class ActiveFilter {
 public:
  // A null slot makes the whole object a no-op, which lets unfiltered scans share the same loop.
  ActiveFilter(FilterSlot* slot, const RowPredicate* pred) : slot_(slot) {
    if (slot_) slot_->current = pred;
  }
  ~ActiveFilter() {
    if (slot_) slot_->current = nullptr;
  }
  // A copy would clear the predicate when it died, while the original was still meant to hold it.
  ActiveFilter(const ActiveFilter&) = delete;
  ActiveFilter& operator=(const ActiveFilter&) = delete;

 private:
  FilterSlot* slot_;
};

// Steps the statement to its end, sending each full batch and then the partial one; an empty
// result sends nothing. False means the consumer is gone. True only means that the last send
// arrived, and that message may have been the scan's error.
runtime::Task<bool> stream_rows(Statement& stmt, const RowSender& tx, FilterSlot* slot, const RowPredicate* pred) {
  RowBatch batch;
  for (;;) {
    Result<bool> row;
    {
      // The predicate is set for one step and cleared before any co_await. While this coroutine is
      // suspended in a send, another statement may step on the same connection, and it must not be
      // answered by this scan's predicate.
      ActiveFilter active(slot, pred);
      row = next_kv_row_into(stmt, batch);
    }
    if (!row) {
      // Rows read before the failure go out first, so the error is the last message the consumer
      // sees.
      if (!batch.empty() && !co_await send(tx, RowMessage(std::move(batch)))) co_return false;
      co_return co_await send(tx, RowMessage(std::unexpect, std::move(row.error())));
    }
    if (!*row) break;
    if (batch.full()) {
      // The replacement is made before the send because sized_like reads the batch that the send
      // moves away.
      RowBatch next = RowBatch::sized_like(batch);
      if (!co_await send(tx, RowMessage(std::move(batch)))) co_return false;
      batch = std::move(next);
    }
  }
  if (!batch.empty()) co_return co_await send(tx, RowMessage(std::move(batch)));
  co_return true;
}

// Prepares and binds a range statement (?1 from, ?2 until, ?3 limit).
Result<Statement> start_range_query(Connection& conn, const std::string& sql, const std::optional<Bytes>& from,
                                    const std::optional<Bytes>& until, RowLimit limit) {
  // The bounds and limit given here must match the flags the text was built with. Placeholder
  // numbers are fixed, so with only an upper bound the text holds just ?2; SQLite then counts two
  // parameters and index 2 is still the right one to bind.
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  if (from) {
    if (auto b = stmt->bind_blob(1, *from); !b) return std::unexpected(sqlite_error(b.error()));
  }
  if (until) {
    if (auto b = stmt->bind_blob(2, *until); !b) return std::unexpected(sqlite_error(b.error()));
  }
  if (limit) {
    if (auto b = stmt->bind_int64(3, static_cast<std::int64_t>(*limit)); !b) {
      return std::unexpected(sqlite_error(b.error()));
    }
  }
  return std::move(*stmt);
}

// Everything but the connection is taken by value, since the coroutine's frame must keep it across
// suspensions; the connection has to outlive the task. Failures go to the consumer through the
// channel, and the task's own result is success on every path.
StreamTask run_range(Connection& conn, RowSender tx, std::string sql, std::optional<Bytes> from,
                     std::optional<Bytes> until, RowLimit limit, std::optional<RowPredicate> predicate) {
  FilterSlot* slot = nullptr;
  // Comes before the prepare: SQLite refuses to compile a text that names a function it does not
  // know.
  if (predicate) {
    auto s = filter_slot(conn);
    if (!s) {
      co_await send(tx, RowMessage(std::unexpect, std::move(s.error())));
      co_return Result<void>{};
    }
    slot = *s;
  }
  auto stmt = start_range_query(conn, sql, from, until, limit);
  if (!stmt) {
    co_await send(tx, RowMessage(std::unexpect, std::move(stmt.error())));
    co_return Result<void>{};
  }
  // The pointer refers to the predicate in this coroutine's frame, which lives until the awaited
  // scan has finished.
  co_await stream_rows(*stmt, tx, slot, predicate ? &*predicate : nullptr);
  co_return Result<void>{};
}

// Binds the chunk's keys, key_at(0..n-1), to ?1..?n; the statement must have exactly n
// parameters. The keys must outlive the statement: every caller's do, so they are bound without
// copies.
template <class KeyAt>
Result<void> bind_each_key(Statement& stmt, std::size_t n, const KeyAt& key_at) {
  // A parameter left unbound would read as NULL and match no row, so a mismatch would lose keys
  // silently if it were not refused here.
  if (stmt.parameter_count() != static_cast<int>(n)) {
    return std::unexpected(sqlite_error(SqliteFailure::misuse(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", n, stmt.parameter_count()))));
  }
  for (std::size_t i = 0; i < n; ++i) {
    // SQLite numbers parameters from 1: key_at(0) goes to ?1.
    if (auto b = stmt.bind_blob_borrowed(static_cast<int>(i + 1), key_at(i)); !b) {
      return std::unexpected(sqlite_error(b.error()));
    }
  }
  return {};
}

template <typename Key>
Result<void> bind_keys(Statement& stmt, std::span<const Key> keys) {
  return bind_each_key(stmt, keys.size(), [&](std::size_t i) { return ByteView(keys[i]); });
}

// Binds one chunk out of a larger batch: with from = 5 and n = 2, keys 5 and 6 go to ?1 and ?2.
Result<void> bind_keys(Statement& stmt, const RowBatch& keys, std::size_t from, std::size_t n) {
  return bind_each_key(stmt, n, [&](std::size_t i) { return keys.key(from + i); });
}

// The keys are the keys of `keys` (their values are empty): one buffer for all of them.
StreamTask run_get_multiple(Connection& conn, RowSender tx, std::string table, RowBatch keys,
                            std::size_t chunk_size, bool exclude_tombstones,
                            std::shared_ptr<GetMultipleSqlCache> texts) {
  const auto start = Clock::now();
  struct WallTimer {
    Clock::time_point start;
    // Recorded by a destructor so that each way out of the coroutine counts, early failures
    // included. The time covers waiting for the consumer as well.
    ~WallTimer() { sqlite_metrics::GET_MULTIPLE_TOTAL_WALL_SECS.record(secs_since(start)); }
  } wall{start};
  // A chunk of zero keys would never advance `pos`, and the loop below would not end.
  if (chunk_size == 0) chunk_size = 1;
  chunk_size = std::min(chunk_size, kMaxBoundParameters);

  // Lives across chunks, so rows of several small chunks share one message.
  RowBatch batch;
  // Sends `b` and leaves an empty batch of like size in its place, whether or not the send
  // succeeded, so the loop can go on filling the same variable.
  auto send_batch = [&tx](RowBatch& b) -> runtime::Task<bool> {
    RowBatch next = RowBatch::sized_like(b);
    const auto t = Clock::now();
    const bool ok = co_await send(tx, RowMessage(std::move(b)));
    sqlite_metrics::GET_MULTIPLE_SEND_BLOCKED_SECS.record(secs_since(t));
    b = std::move(next);
    co_return ok;
  };

  // Five keys with a chunk size of 2 run as chunks of 2, 2 and 1, so one call needs at most two
  // different texts. With no keys nothing is prepared and nothing is sent.
  for (std::size_t pos = 0; pos < keys.size();) {
    const std::size_t n = std::min(chunk_size, keys.size() - pos);
    const std::string sql = texts ? texts->get_or_build(table, n, exclude_tombstones)
                                  : get_multiple_sql(table, n, exclude_tombstones);
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) {
      co_await send(tx, RowMessage(std::unexpect, sqlite_error(stmt.error())));
      co_return Result<void>{};
    }
    const auto chunk_start = Clock::now();
    // The keys are borrowed from `keys` in this frame, which must therefore stay unchanged while
    // the statement is in use.
    if (auto b = bind_keys(*stmt, keys, pos, n); !b) {
      co_await send(tx, RowMessage(std::unexpect, std::move(b.error())));
      co_return Result<void>{};
    }
    // The clock started after the prepare, so this measures the binding alone.
    sqlite_metrics::GET_MULTIPLE_CHUNK_OVERHEAD_SECS.record(secs_since(chunk_start));
    for (;;) {
      const auto step_start = Clock::now();
      auto row = next_kv_row_into(*stmt, batch);
      sqlite_metrics::GET_MULTIPLE_SQLITE_STEP_SECS.record(secs_since(step_start));
      if (!row) {
        if (!batch.empty() && !co_await send(tx, RowMessage(std::move(batch)))) co_return Result<void>{};
        co_await send(tx, RowMessage(std::unexpect, std::move(row.error())));
        co_return Result<void>{};
      }
      if (!*row) break;
      sqlite_metrics::GET_MULTIPLE_ROWS_TOTAL.increment(1);
      // send_batch runs only for a full batch; a false answer means the consumer is gone, and the
      // remaining chunks are skipped.
      if (batch.full() && !co_await send_batch(batch)) co_return Result<void>{};
    }
    pos += n;
  }
  if (!batch.empty()) co_await send_batch(batch);
  co_return Result<void>{};
}

}  // namespace

// Reads a whole result on the calling thread if it fits in one batch. Nullopt means it did not
// fit: the rows read so far are dropped and the caller has to run the query again as a stream. A
// failure is an answer, not a nullopt, and comes with the rows read before it.
std::optional<ReadHere> read_statement_here(Result<Statement> stmt) {
  ReadHere out;
  if (!stmt) {
    out.failure = std::move(stmt.error());
    return out;
  }
  for (;;) {
    auto row = next_kv_row_into(*stmt, out.rows);
    if (!row) {
      out.failure = std::move(row.error());
      return out;
    }
    // The end is checked before the limits. A result of exactly kRowBatchSize rows is therefore
    // returned, and one row more gives nullopt; reaching kRowBatchBytes gives nullopt even when
    // that row was the last.
    if (!*row) return out;
    // More than one batch: the worker streams them, a batch at a time, while the caller works.
    if (out.rows.size() > kRowBatchSize || out.rows.byte_size() >= kRowBatchBytes) return std::nullopt;
  }
}

namespace {

// get_multiple's statement for `keys` on this connection, its keys bound (borrowed).
template <typename Key>
Result<Statement> get_multiple_statement(Connection& conn, std::string_view table, std::span<const Key> keys,
                                         bool exclude_tombstones, GetMultipleSqlCache* texts) {
  // All keys go into a single statement, without chunks, so a caller must stay within the number
  // of parameters SQLite accepts.
  const std::string sql = texts ? texts->get_or_build(table, keys.size(), exclude_tombstones)
                                : get_multiple_sql(table, keys.size(), exclude_tombstones);
  auto prepared = conn.prepare_cached(sql);
  if (!prepared) return std::unexpected(sqlite_error(prepared.error()));
  // The returned statement points into the caller's keys, which have to stay alive and in place
  // until it is done.
  if (auto b = bind_keys(*prepared, keys); !b) return std::unexpected(std::move(b.error()));
  return std::move(*prepared);
}

}  // namespace

std::optional<ReadHere> read_get_multiple_here(Connection& conn, std::string_view table, std::span<const Bytes> keys,
                                               bool exclude_tombstones, GetMultipleSqlCache* texts) {
  const auto start = Clock::now();
  if (keys.empty()) return ReadHere{};
  auto out = read_statement_here(get_multiple_statement(conn, table, keys, exclude_tombstones, texts));
  // Nothing is recorded for a result that did not fit; the stream that reads it again records its
  // own rows and time.
  if (out) {
    sqlite_metrics::GET_MULTIPLE_ROWS_TOTAL.increment(out->rows.size());
    sqlite_metrics::GET_MULTIPLE_TOTAL_WALL_SECS.record(secs_since(start));
  }
  return out;
}

// Visits every row on the calling thread with no batch limit and no copy. A failure part-way comes
// after earlier rows have already been visited, so the caller must not take an error to mean that
// nothing was seen. The metrics are recorded only when the read completes.
Result<void> visit_get_multiple_here(Connection& conn, std::string_view table, std::span<const ByteView> keys,
                                     bool exclude_tombstones, GetMultipleSqlCache* texts,
                                     const std::function<void(ByteView, ByteView)>& visit) {
  const auto start = Clock::now();
  if (keys.empty()) return {};
  auto stmt = get_multiple_statement(conn, table, keys, exclude_tombstones, texts);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::uint64_t rows = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(sqlite_error(more.error()));
    if (!*more) break;
    auto k = stmt->column_blob_view(0);
    if (!k) return std::unexpected(sqlite_error(k.error()));
    auto v = stmt->column_blob_view(1);
    if (!v) return std::unexpected(sqlite_error(v.error()));
    ++rows;
    // The views hold only until the next step; a visitor that keeps the bytes has to copy them.
    visit(*k, *v);
  }
  sqlite_metrics::GET_MULTIPLE_ROWS_TOTAL.increment(rows);
  sqlite_metrics::GET_MULTIPLE_TOTAL_WALL_SECS.record(secs_since(start));
  return {};
}

std::optional<ReadHere> read_range_here(Connection& conn, const std::string& sql, const std::optional<Bytes>& from,
                                        const std::optional<Bytes>& until, RowLimit limit) {
  return read_statement_here(start_range_query(conn, sql, from, until, limit));
}

namespace {

// ------------------------------------------------------------------ range cursors

constexpr std::string_view kRangeCursorEnded = "range cursor read after its transaction ended";

// What a range cursor needs to start and resume its scan. It owns its bounds because the statement
// is prepared on the first read, perhaps long after the caller's range is gone.
struct RangeCursorState : TxnLane::HeldStatement {
  std::string sql;
  std::optional<Bytes> from;
  std::optional<Bytes> until;
  // Set at the last row and after a failure alike. The failing call returns the error once; later
  // calls answer false, as for an ordinary end, until the transaction ends.
  bool done = false;
};

// Up to `max` rows handed to `each` as views into the statement's row; with the connection held
// by the caller of this function. A failure is logged as the streamed range read logs its own.
template <class Each>
Result<bool> step_range(RangeCursorState& s, Connection& conn, std::size_t max, Each&& each) {
  // Checked before `done`, so even an exhausted cursor reports an error once its transaction has
  // ended.
  if (s.ended) return std::unexpected(BackendError::other(std::string(kRangeCursorEnded)));
  if (s.done) return false;
  // Dropping the statement at once keeps a failed scan from holding it until the cursor is
  // destroyed.
  auto fail = [&s](BackendError error) -> Result<bool> {
    s.done = true;
    s.stmt.reset();
    ZLOG_ERROR("zelto_backend_sqlite3::streaming", fmt::format("Error while streaming get_range: {}", error.message()));
    return std::unexpected(std::move(error));
  };
  // Prepared on the first call only; later calls continue from the row where this statement
  // stopped.
  if (!s.stmt) {
    auto stmt = start_range_query(conn, s.sql, s.from, s.until, std::nullopt);
    if (!stmt) return fail(std::move(stmt.error()));
    s.stmt.emplace(std::move(*stmt));
  }
  // True means that `max` rows were read, not that another one exists: over three rows with max =
  // 3 the first call returns true, and the next returns false without a row.
  for (std::size_t n = 0; n < max; ++n) {
    auto more = s.stmt->step();
    if (!more) return fail(sqlite_error(more.error()));
    if (!*more) {
      s.done = true;
      s.stmt.reset();
      return false;
    }
    auto k = s.stmt->column_blob_view(0);
    if (!k) return fail(sqlite_error(k.error()));
    auto v = s.stmt->column_blob_view(1);
    if (!v) return fail(sqlite_error(v.error()));
    each(*k, *v);
  }
  return true;
}

class SqliteRowCursor final : public store_backend::RowCursor {
 public:
  SqliteRowCursor(std::shared_ptr<TxnLane> lane, std::weak_ptr<Transaction* const> txn,
                  std::shared_ptr<RangeCursorState> state)
      : state_(state), held_(std::move(lane), std::move(txn), std::move(state), std::string(kRangeCursorEnded)) {}

  // Nullopt means the connection could not be used on this thread; no row was read and the caller
  // has to take the awaited path.
  std::optional<Result<bool>> try_visit(const Visit& each, std::size_t max) override {
    return held_.here<bool>([&](Connection& conn) { return step_range(*state_, conn, max, each); });
  }

  // `each` is held by reference across the suspension, so the caller must keep it alive until the
  // task completes.
  runtime::Task<Result<bool>> visit(const Visit& each, std::size_t max) override {
    if (auto here = try_visit(each, max)) co_return std::move(*here);
    // A stream of this transaction holds the connection on the worker: the rows are read there,
    // between the stream's batches, and visited here.
    using Answer = std::pair<Result<bool>, RowBatch>;
    // The job shares ownership of the state, so it stays valid even if the cursor is destroyed
    // before the worker gets to it. Rows are copied into a batch because the statement's views end
    // with the next step.
    auto sent = held_.to_worker<Answer>([state = state_, max](Connection& conn) {
      RowBatch rows;
      auto more = step_range(*state, conn, max, [&rows](ByteView k, ByteView v) { rows.push(k, v); });
      return Answer(std::move(more), std::move(rows));
    });
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto rx = std::move(*sent);
    auto answer = co_await rx.recv();
    // A channel closed without an answer means the job will not deliver one, which is reported as
    // the transaction having ended.
    if (!answer) co_return std::unexpected(held_.ended());
    // Rows are visited before the outcome is returned, so those read ahead of a failure still
    // reach the visitor, as they do in try_visit.
    for (std::size_t i = 0; i < answer->second.size(); ++i) each(answer->second.key(i), answer->second.value(i));
    co_return std::move(answer->first);
  }

 private:
  // Must stay declared before held_: members are initialised in this order, and held_ moves from
  // the constructor argument that state_ copies.
  std::shared_ptr<RangeCursorState> state_;
  HeldCursor held_;
};

}  // namespace

// Only builds the cursor; no SQL runs here, so a faulty statement shows up at the first visit. The
// bounds are copied out of `range`.
Result<store_backend::RowCursorPtr> range_cursor(Transaction& txn, const Table& table, store_backend::KeyRange range,
                                                 TombstoneFilter tombstone) {
  const auto& lane = txn.worker().lane();
  if (!lane) return std::unexpected(BackendError::send_error());
  auto state = std::make_shared<RangeCursorState>();
  if (range.from) state->from.emplace(range.from->begin(), range.from->end());
  if (range.until) state->until.emplace(range.until->begin(), range.until->end());
  // The flags come from the same optionals that are bound later, which keeps placeholders and
  // bindings in step. No limit is written, and step_range binds none.
  state->sql = get_range_sql(table, state->from.has_value(), state->until.has_value(), std::nullopt, tombstone);
  return std::make_unique<SqliteRowCursor>(lane, txn.weak_self(), std::move(state));
}

// ------------------------------------------------------------------ texts

std::string get_range_sql(const Table& table, bool has_from, bool has_until, RowLimit limit,
                          TombstoneFilter tombstone) {
  // The range includes its lower bound and excludes its upper one. For a collection named t with
  // both bounds, a limit and a false tombstone filter, the text is "SELECT k,v from t WHERE ?1 <=
  // k AND k < ?2 AND tombstone = 0 ORDER BY k LIMIT ?3".
  const std::string clause = tombstone_clause(table, tombstone);
  std::string where;
  if (has_from && has_until) {
    where = "WHERE ?1 <= k AND k < ?2" + clause;
  } else if (has_from) {
    where = "WHERE ?1 <= k" + clause;
  } else if (has_until) {
    where = "WHERE k < ?2" + clause;
  } else if (!clause.empty()) {
    where = " WHERE" + clause.substr(4);  // " AND tombstone = F" -> " WHERE tombstone = F"
  }
  std::string sql = fmt::format("SELECT k,v from {} {} ORDER BY k ", table.name(), where);
  if (limit) sql += "LIMIT ?3";
  return sql;
}

// The predicate is part of the WHERE clause, so LIMIT counts the rows it accepts, not the rows
// scanned. The text can be prepared only on a connection where zelto_filter is registered.
std::string get_range_filtered_sql(const Table& table, bool has_from, bool has_until, RowLimit limit,
                                   TombstoneFilter tombstone) {
  const std::string clause = tombstone_clause(table, tombstone);
  std::string where;
  if (has_from && has_until) {
    where = "WHERE ?1 <= k AND k < ?2" + clause + " AND zelto_filter(k, v)";
  } else if (has_from) {
    where = "WHERE ?1 <= k" + clause + " AND zelto_filter(k, v)";
  } else if (has_until) {
    where = "WHERE k < ?2" + clause + " AND zelto_filter(k, v)";
  } else if (!clause.empty()) {
    where = "WHERE" + clause.substr(4) + " AND zelto_filter(k, v)";
  } else {
    where = "WHERE zelto_filter(k, v)";
  }
  std::string sql = fmt::format("SELECT k,v FROM {} {} ORDER BY k ", table.name(), where);
  if (limit) sql += "LIMIT ?3";
  return sql;
}

// There is no ORDER BY, so callers must not rely on key order. A key without a row yields nothing,
// and a key listed twice still yields its row once.
std::string get_multiple_sql(std::string_view table, std::size_t count, bool exclude_tombstones) {
  std::string sql = fmt::format("SELECT k,v FROM {} WHERE k IN (", table);
  // Three keys add "?,?,?)", six characters or 2 * count; the 20 leave room for the 18 of the
  // tombstone condition.
  sql.reserve(sql.size() + 2 * count + 20);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql.push_back(',');
    sql.push_back('?');
  }
  sql.push_back(')');
  if (exclude_tombstones) sql += " AND tombstone = 0";
  return sql;
}

// Returns a copy, so the text stays valid after the lock is released. Nothing is evicted here:
// each new combination of table, count and flag adds an entry.
std::string GetMultipleSqlCache::get_or_build(std::string_view table, std::size_t count, bool exclude_tombstones) {
  const auto key = std::make_tuple(std::string(table), count, exclude_tombstones);
  {
    std::shared_lock lk(mu_);
    if (auto it = texts_.find(key); it != texts_.end()) return it->second;
  }
  // Built with no lock held. Two threads may build the same text at once; emplace keeps the first
  // and both return equal strings.
  std::string sql = get_multiple_sql(table, count, exclude_tombstones);
  std::unique_lock lk(mu_);
  texts_.emplace(key, sql);
  return sql;
}

std::size_t GetMultipleSqlCache::size() const {
  std::shared_lock lk(mu_);
  return texts_.size();
}

// Never zero, even without keys, since it serves as a step width.
std::size_t get_multiple_chunk_size(std::size_t key_count) {
  return key_count == 0 ? 1 : std::min(key_count, kMaxBoundParameters);
}

// Counts batches for the worst case of one row for each key: one slot when the keys fill less than
// a batch, and at most 998 + 1 = 999.
std::size_t get_multiple_channel_capacity(std::size_t key_count) {
  return std::min<std::size_t>(key_count / kRowBatchSize, 998) + 1;
}

// ------------------------------------------------------------------ producers

RowProducer range_producer(std::string sql, std::optional<Bytes> from, std::optional<Bytes> until, RowLimit limit) {
  // Moves its captures out, so a producer can be called only once. The lambda is not itself a
  // coroutine: run_range's frame takes over the values, and the closure may be destroyed while the
  // task is still running.
  return [sql = std::move(sql), from = std::move(from), until = std::move(until), limit](
             Connection& conn, RowSender tx) mutable -> StreamTask {
    return run_range(conn, std::move(tx), std::move(sql), std::move(from), std::move(until), limit, std::nullopt);
  };
}

RowProducer filtered_range_producer(std::string sql, std::optional<Bytes> from, std::optional<Bytes> until,
                                    RowLimit limit, RowPredicate predicate) {
  return [sql = std::move(sql), from = std::move(from), until = std::move(until), limit,
          predicate = std::move(predicate)](Connection& conn, RowSender tx) mutable -> StreamTask {
    return run_range(conn, std::move(tx), std::move(sql), std::move(from), std::move(until), limit,
                     std::optional<RowPredicate>(std::move(predicate)));
  };
}

namespace {

template <typename Key>
RowProducer keys_producer(std::string table, std::span<const Key> keys, std::size_t chunk_size,
                          bool exclude_tombstones, std::shared_ptr<GetMultipleSqlCache> texts) {
  // The worker reads the keys after the caller may have let its own go: copied, into one buffer.
  std::size_t bytes = 0;
  // Summed first so that the copies below go into a buffer reserved once.
  for (const auto& k : keys) bytes += k.size();
  RowBatch flat;
  flat.reserve(keys.size(), bytes);
  for (const auto& k : keys) flat.push(k, {});
  return [table = std::move(table), keys = std::move(flat), chunk_size, exclude_tombstones,
          texts = std::move(texts)](Connection& conn, RowSender tx) mutable -> StreamTask {
    return run_get_multiple(conn, std::move(tx), std::move(table), std::move(keys), chunk_size, exclude_tombstones,
                            std::move(texts));
  };
}

}  // namespace

RowProducer get_multiple_producer(std::string table, std::span<const Bytes> keys, std::size_t chunk_size,
                                  bool exclude_tombstones, std::shared_ptr<GetMultipleSqlCache> texts) {
  return keys_producer(std::move(table), keys, chunk_size, exclude_tombstones, std::move(texts));
}

RowProducer get_multiple_producer(std::string table, std::span<const ByteView> keys, std::size_t chunk_size,
                                  bool exclude_tombstones, std::shared_ptr<GetMultipleSqlCache> texts) {
  return keys_producer(std::move(table), keys, chunk_size, exclude_tombstones, std::move(texts));
}

// Lets a caller prepare a text that names zelto_filter before any scan runs. Repeating it is only
// a map lookup. It sets no predicate, so stepping such a statement outside a filtered scan still
// fails.
Result<void> ensure_filter_function(Connection& conn) {
  auto slot = filter_slot(conn);
  if (!slot) return std::unexpected(std::move(slot.error()));
  return {};
}

// Sets no predicate, so a statement that calls zelto_filter ends in an error message here. False
// means the consumer is gone.
runtime::Task<bool> stream_kv_rows(Statement& stmt, const RowSender& tx) {
  co_return co_await stream_rows(stmt, tx, nullptr, nullptr);
}

}  // namespace zelto::backend_sqlite3
