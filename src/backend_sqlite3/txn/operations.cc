// The worker half of the transaction operations: runs on the transaction's
// worker thread with its connection and answers each request.
#include <fmt/core.h>

#include <cstdlib>
#include <iterator>
#include <unordered_set>

#include "backend_sqlite3/schema/schema.h"
#include "backend_sqlite3/txn/transaction.h"
#include "backend_sqlite3/txn/worker.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::backend_sqlite3 {

namespace {

// The result of the send is dropped on purpose: by this point the work has been done, and a
// requester that no longer waits changes nothing about it.
template <class T>
void answer_with(Reply<T>& reply, Result<T> value) {
  (void)std::move(reply).send(std::move(value));
}

// Builds the failure for both positional binding and `changed_producer`; `got` counts the trailing
// integer too, so two blobs and a commit id against a two-parameter text read "Got 3, needed 2".
BackendError parameter_count_error(std::size_t got, int needed) {
  return sqlite_error(SqliteFailure::misuse(
      fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed)));
}

// Binds `params` as BLOBs to ?1..?n and `tail`, when given, as an INTEGER to
// ?n+1; the count must match exactly. The parameters outlive the statement, so the engine
// reads them where they are instead of copying every key and value.
template <class Params>
Result<void> bind_positional(Statement& stmt, const Params& params, std::optional<std::int64_t> tail = std::nullopt) {
  // The tail counts as one more parameter: a key, a value and a commit id make 3, bound as ?1, ?2
  // and ?3.
  const std::size_t count = params.size() + (tail ? 1 : 0);
  // Checked before anything is bound. SQLite reads an unbound parameter as NULL, so without this a
  // short list would run and quietly write or match NULLs.
  if (static_cast<int>(count) != stmt.parameter_count()) {
    return std::unexpected(parameter_count_error(count, stmt.parameter_count()));
  }
  // SQLite numbers parameters from 1, hence `i + 1`; the bytes of `params` must stay put and
  // unchanged until the statement has run.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = stmt.bind_blob_borrowed(static_cast<int>(i + 1), ByteView(params[i])); !b) {
      return std::unexpected(sqlite_error(b.error()));
    }
  }
  if (tail) {
    if (auto b = stmt.bind_int64(static_cast<int>(params.size() + 1), *tail); !b) {
      return std::unexpected(sqlite_error(b.error()));
    }
  }
  return {};
}

// Binds one value by the position of its alternative in `NamedSqlParam::Value`, so the case
// numbers and the order of the variant's alternatives have to change together.
Result<void> bind_named_value(Statement& stmt, int index, const NamedSqlParam::Value& value) {
  std::expected<void, SqliteFailure> r;
  switch (value.index()) {
    case 0: r = stmt.bind_null(index); break;
    case 1: r = stmt.bind_int64(index, std::get<1>(value)); break;
    case 2: r = stmt.bind_double(index, std::get<2>(value)); break;
    case 3: r = stmt.bind_text(index, std::get<3>(value)); break;
    case 4: r = stmt.bind_blob(index, std::get<4>(value)); break;
    default: {
      // The last alternative holds its blob through a pointer, and a null pointer is bound as SQL
      // NULL, not as an empty blob.
      const auto& shared = std::get<5>(value);
      r = shared ? stmt.bind_blob(index, *shared) : stmt.bind_null(index);
    }
  }
  if (!r) return std::unexpected(sqlite_error(r.error()));
  return {};
}

// Prepares, binds and executes one statement and answers the row count it reports. The statement
// is a local, so it is gone before this returns and the borrowed bytes of `params` need to live
// only as long as the call.
template <class Params>
Result<std::uint64_t> run_positional(Connection& conn, const std::string& text, const Params& params,
                                     std::optional<std::int64_t> tail = std::nullopt) {
  auto stmt = conn.prepare_cached(text);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  if (auto b = bind_positional(*stmt, params, tail); !b) return std::unexpected(b.error());
  auto n = stmt->execute();
  if (!n) return std::unexpected(sqlite_error(n.error()));
  return *n;
}

// Like `run_positional`, but each parameter is looked up by name. There is no comparison of counts
// here: a name the text lacks is a misuse failure, while the position `i + 1` goes along with the
// name to the lookup.
Result<std::uint64_t> run_named(Connection& conn, const std::string& text, const std::vector<NamedSqlParam>& params) {
  auto stmt = conn.prepare_cached(text);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    // Our statements name their parameters in the order they are given.
    auto idx = stmt->parameter_index(p.name.c_str(), static_cast<int>(i + 1));
    if (!idx) return std::unexpected(sqlite_error(SqliteFailure::misuse("Invalid parameter name: " + p.name)));
    if (auto b = bind_named_value(*stmt, *idx, p.value); !b) return std::unexpected(b.error());
  }
  auto n = stmt->execute();
  if (!n) return std::unexpected(sqlite_error(n.error()));
  return *n;
}

// A request with borrowed parameters whose requester stopped waiting before it ran: its bytes may
// be gone, so it is not run, and the transaction ends rather than commit without that write.
BackendError requester_left() { return BackendError::other("a write's requester went away before it ran"); }

// Runs the statements in order and sums their row counts, stopping at the first failure. Nothing
// is undone here: what earlier statements wrote stays in the open transaction. `tail` is bound to
// each statement, so when it is given every text needs one parameter after its keys and values.
template <class Statements>
Result<std::uint64_t> run_all(Connection& conn, const Statements& statements, std::optional<std::int64_t> tail) {
  std::uint64_t total = 0;
  for (const auto& [text, params] : statements) {
    auto n = run_positional(conn, text, params, tail);
    if (!n) return std::unexpected(n.error());
    total += *n;
  }
  return total;
}

// Rows said to be new, each statement's under a savepoint: a statement that wrote fewer rows than
// it holds (one was stored after all) is undone and its replacement run in its place, so the
// rows and their rowids are those the replacement alone would have written. A statement of one
// row needs no savepoint: when it writes nothing there is nothing to undo.
Result<std::uint64_t> run_all_new(Connection& conn, const std::vector<std::pair<std::string, BorrowedParams>>& statements,
                                  std::optional<std::int64_t> tail) {
  // Counts only what took effect: for an undone statement, the count of its replacement is added
  // instead.
  std::uint64_t total = 0;
  for (const auto& [text, params] : statements) {
    // Parameters come in key and value pairs, so two of them are one row; the commit id is passed
    // apart and does not count.
    if (params.size() == 2) {
      auto n = run_positional(conn, text, params, tail);
      // Zero rows means the key was stored already, so the replacing form of the same text runs
      // with the same parameters. A failure in `n` skips this and is returned below.
      if (n && *n == 0) n = run_positional(conn, sql::put_batch_replacing(text), params, tail);
      if (!n) return std::unexpected(n.error());
      total += *n;
      continue;
    }
    // The savepoint confines the undo to this one statement; a plain ROLLBACK would throw away the
    // whole transaction.
    if (auto begun = conn.execute_batch("SAVEPOINT put_new"); !begun) return std::unexpected(sqlite_error(begun.error()));
    auto n = run_positional(conn, text, params, tail);
    // Six parameters are three rows: a count of 3 is kept, while a count of 2 means one key was
    // stored already, and all the rows are undone and written again by the replacement.
    if (n && *n != params.size() / 2) {
      // ROLLBACK TO undoes the writes but leaves the savepoint open, so the release further down
      // is needed on this path as well.
      if (auto undone = conn.execute_batch("ROLLBACK TO put_new"); !undone) {
        n = std::unexpected(sqlite_error(undone.error()));
      } else {
        // The replacement runs inside the same savepoint, so if it fails its writes can be undone
        // too.
        n = run_positional(conn, sql::put_batch_replacing(text), params, tail);
      }
    }
    // Releasing merges the rows into the transaction and frees the name for the next statement. A
    // failed release turns `n` into a failure, which the block after this one cleans up.
    if (n) {
      if (auto released = conn.execute_batch("RELEASE put_new"); !released) n = std::unexpected(sqlite_error(released.error()));
    }
    if (!n) {
      // Some errors make SQLite roll back the whole transaction by itself; it is then back in
      // autocommit mode and the savepoint no longer exists, so there is nothing to undo. The
      // result of the cleanup is dropped so that the first failure is the one reported.
      if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK TO put_new; RELEASE put_new");
      return std::unexpected(n.error());
    }
    total += *n;
  }
  return total;
}

// Builds the placeholders of an IN list, numbered from 1 to match `bind_positional`: 3 gives "?1,
// ?2, ?3", and 0 gives an empty string.
std::string in_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ", ";
    out += fmt::format("?{}", i);
  }
  return out;
}

// Deletes the listed keys and answers those that existed. Without
// RETURNING the keys are selected first, then deleted, in the same
// transaction, in statements within the engine's parameter limit.
Result<std::vector<Bytes>> delete_returning(Connection& conn, const std::string& table, const std::vector<Bytes>& keys) {
  // Stays empty, with no statement run, when `keys` is empty.
  std::vector<Bytes> deleted;
  // Each round selects and deletes its own chunk before the next begins, so a key repeated in a
  // later chunk is already gone by then and is not reported a second time.
  for (std::size_t first = 0; first < keys.size(); first += kMaxBoundParameters) {
    // The last chunk may be short: with one key more than the limit, the first round takes the
    // limit and the second takes 1.
    std::size_t n = std::min(kMaxBoundParameters, keys.size() - first);
    PositionalParams chunk(keys.begin() + static_cast<std::ptrdiff_t>(first),
                           keys.begin() + static_cast<std::ptrdiff_t>(first + n));
    std::string list = in_list(n);
    {
      // The inner block ends the SELECT before the DELETE runs on the same table. `chunk` is
      // declared outside it because both statements borrow its bytes.
      auto stmt = conn.prepare_cached(fmt::format("SELECT k FROM {} WHERE k IN ({})", table, list));
      if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
      if (auto b = bind_positional(*stmt, chunk); !b) return std::unexpected(b.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(sqlite_error(row.error()));
        if (!*row) break;
        auto k = stmt->column_blob(0);
        if (!k) return std::unexpected(sqlite_error(k.error()));
        deleted.push_back(std::move(*k));
      }
    }
    if (auto r = run_positional(conn, fmt::format("DELETE FROM {} WHERE k IN ({})", table, list), chunk); !r) {
      return std::unexpected(r.error());
    }
  }
  return deleted;
}

// Runs the prepared count text and answers the first column of its single row. Each bound is
// optional, and only those present are bound, so the text has to name `:from` and `:until_before`
// exactly when the request carries them.
Result<std::uint64_t> count_range(Connection& conn, const signal::CountRange& req) {
  auto stmt = conn.prepare_cached(req.sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  auto bind_named = [&](const char* name, const Bytes& value) -> Result<void> {
    auto idx = stmt->parameter_index(name);
    if (!idx) {
      // Text and bounds arrive in the same request, so a missing name is a mistake in the program
      // and not a failure to hand back to the requester.
      zelto::panic(fmt::format("No such parameter ({})", name));
    }
    if (auto b = stmt->bind_blob(*idx, value); !b) return std::unexpected(sqlite_error(b.error()));
    return {};
  };
  if (req.from) {
    if (auto b = bind_named(":from", *req.from); !b) return std::unexpected(b.error());
  }
  if (req.until_before) {
    if (auto b = bind_named(":until_before", *req.until_before); !b) return std::unexpected(b.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  // An aggregate count yields a row even over an empty range, where it is 0; no row at all is
  // therefore reported as an error.
  if (!*row) return std::unexpected(sqlite_error(SqliteFailure{SQLITE_ERROR, "Query returned no rows"}));
  return static_cast<std::uint64_t>(stmt->column_int64(0));
}

// Answers whether the table has the columns `s` and `tombstone`, in that order, or std::nullopt
// when there is no such table. A table with the columns k, v and s gives {true, false}.
Result<std::optional<std::pair<bool, bool>>> table_columns(Connection& conn, const std::string& name) {
  // The name passed the name rule on the caller's side; the engine has no
  // table-valued pragma functions, so the pragma statement names it.
  if (!TableSet::is_valid_name(name)) return std::unexpected(BackendError::invalid_table_name());
  auto stmt = conn.prepare_cached(fmt::format("PRAGMA table_info({})", name));
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  bool any = false, has_s = false, has_tombstone = false;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row) break;
    any = true;
    // Column 1 of `table_info` is the column's name; column 0 is its position.
    auto col = stmt->column_text(1);
    if (!col) return std::unexpected(sqlite_error(col.error()));
    if (*col == "s") has_s = true;
    if (*col == "tombstone") has_tombstone = true;
  }
  if (!any) return std::optional<std::pair<bool, bool>>{};
  return std::optional<std::pair<bool, bool>>(std::pair{has_s, has_tombstone});
}

// Answers those of `names` that exist as tables and hold no row, in the order given. A name
// without a table is skipped, not counted as empty: for a (empty), b (has rows) and c (missing)
// the answer is just a.
Result<std::vector<std::string>> empty_tables(Connection& conn, const std::vector<std::string>& names) {
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type='table'");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  auto tables = first_column_texts(*stmt);
  if (!tables) return std::unexpected(std::move(tables.error()));
  // The names are moved out of `tables`, which must not be read for its contents afterwards.
  const std::unordered_set<std::string> present(std::make_move_iterator(tables->begin()),
                                                std::make_move_iterator(tables->end()));
  std::vector<std::string> empty;
  for (const auto& name : names) {
    // Has to come before `holds_no_row`, which would otherwise be asked about a table that is not
    // there.
    if (!present.contains(name)) continue;
    auto is_empty = holds_no_row(conn, name);
    if (!is_empty) return std::unexpected(std::move(is_empty.error()));
    if (*is_empty) empty.push_back(name);
  }
  return empty;
}

Result<std::vector<std::string>> list_tables(Connection& conn, const std::string& prefix) {
  auto stmt = conn.prepare(sql::kListTablesWithPrefix);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // The prefix is bound as a value, after being turned into a LIKE pattern, and never becomes part
  // of the statement's text.
  if (auto b = stmt->bind_text(1, sql::like_prefix_pattern(prefix)); !b) return std::unexpected(sqlite_error(b.error()));
  return first_column_texts(*stmt);
}

// Creates the table and its indexes step by step; a failing step returns at once and leaves the
// earlier ones to the enclosing transaction.
Result<void> create_table(Connection& conn, const signal::CreateTable& req) {
  auto exists = table_exists(conn, req.name);
  if (!exists) return std::unexpected(exists.error());
  // Asked first so that the caller gets the specific `table_exists` failure and not a general
  // engine error.
  if (*exists) return std::unexpected(BackendError::table_exists());
  if (auto r = execute_fresh(conn, create_table_sql(req.name, req.indexed, req.collection)); !r) return r;
  // A plain table gets no index here, an indexed one gets one, and a collection gets that one plus
  // the tombstone index, whether or not `indexed` is set.
  if (req.collection || req.indexed) {
    if (auto r = create_index(conn, req.name); !r) return r;
  }
  if (req.collection) {
    if (auto r = create_tombstone_index(conn, req.name); !r) return r;
  }
  // Statements cached before the schema changed are dropped, so later requests prepare theirs
  // against the new one. Reached only when every step has succeeded.
  conn.flush_prepared_statement_cache();
  return {};
}

Result<void> delete_table(Connection& conn, const std::string& name) {
  auto exists = table_exists(conn, name);
  if (!exists) return std::unexpected(exists.error());
  // DROP TABLE IF EXISTS succeeds silently on a missing table, so this check is what lets the
  // caller learn of it.
  if (!*exists) return std::unexpected(BackendError::table_not_found());
  if (auto r = execute_fresh(conn, fmt::format("DROP TABLE IF EXISTS {}", name)); !r) return r;
  conn.flush_prepared_statement_cache();
  return {};
}

// Gives an existing table the column `s` and its index. The order matters: the column must exist
// before it can be filled, and filling it before indexing spares the index an update for each row.
Result<void> add_commit_id_index(Connection& conn, const signal::AddCommitIdIndex& req) {
  if (auto r = execute_fresh(conn, fmt::format("ALTER TABLE {} ADD COLUMN s INTEGER", req.name)); !r) return r;
  {
    // ADD COLUMN leaves `s` NULL in the rows already there. This stamps all of them with the one
    // commit id, so a table of five rows ends with five equal values.
    auto stmt = conn.prepare(fmt::format("UPDATE {} SET s = ?1", req.name));
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    if (auto b = stmt->bind_int64(1, req.commit_id); !b) return std::unexpected(sqlite_error(b.error()));
    if (auto n = stmt->execute(); !n) return std::unexpected(sqlite_error(n.error()));
  }
  if (auto r = create_index(conn, req.name); !r) return r;
  conn.flush_prepared_statement_cache();
  return {};
}

// The producer of get_changed: batches of rows (see RowBatch), a failure as
// the last message, and the final outcome on `done`.
StreamTask changed_producer(Connection& conn, std::string text, std::int64_t since, RowSender rows,
                            runtime::oneshot::Sender<Result<void>> done) {
  // `text` and `since` are taken by value because the coroutine outlives the request it was made
  // from; the connection is only referenced and has to outlive the stream.
  auto stmt = conn.prepare_cached(text);
  if (!stmt) {
    (void)co_await rows.send(RowMessage(std::unexpect, sqlite_error(stmt.error())));
    (void)std::move(done).send(Result<void>{});
    // A failed prepare reaches the consumer as a row message, and `done` then reports success; the
    // coroutine itself finishes without an error.
    co_return Result<void>{};
  }
  // Both this mismatch and a failed bind are reported on `done` alone, before any row message has
  // been sent.
  if (stmt->parameter_count() != 1) {
    (void)std::move(done).send(std::unexpected(parameter_count_error(1, stmt->parameter_count())));
    co_return Result<void>{};
  }
  if (auto b = stmt->bind_int64(1, since); !b) {
    (void)std::move(done).send(std::unexpected(sqlite_error(b.error())));
    co_return Result<void>{};
  }
  RowBatch batch;
  for (;;) {
    // Adds the next row to `batch`: a failure means the step went wrong, and false means there are
    // no more rows.
    auto row = next_kv_row_into(*stmt, batch);
    if (!row) {
      // Rows read before the failure are delivered first, which keeps the failure the last
      // message. If that delivery fails there is no one left to tell, so the failure is not sent.
      if (!batch.empty() && !co_await send_row_batch(rows, std::move(batch))) break;
      (void)co_await rows.send(RowMessage(std::unexpect, std::move(row.error())));
      break;
    }
    if (!*row) {
      // The rows left over since the last full batch: if batches filled up at two rows, five rows
      // would arrive as 2, 2 and 1.
      if (!batch.empty()) (void)co_await send_row_batch(rows, std::move(batch));
      break;
    }
    if (batch.full()) {
      // Sized before the send, because `batch` is moved from there and can no longer serve as the
      // model.
      RowBatch next = RowBatch::sized_like(batch);
      if (!co_await send_row_batch(rows, std::move(batch))) break;  // the consumer is gone
      batch = std::move(next);
    }
  }
  // Lets go of the statement before `done` is sent, so whoever waits on `done` finds it no longer
  // in use. Every exit from the loop comes through here, including a failed row and a consumer
  // that left, and `done` reports success for all of them.
  stmt = Statement();
  (void)std::move(done).send(Result<void>{});
  co_return Result<void>{};
}
}  // namespace

// Answers the first column of the first row, or std::nullopt when there is no row. With `since`,
// the text must have a second parameter for it, and a caller cannot tell an absent key from a row
// that the text's own condition left out.
Result<std::optional<Bytes>> query_value(Connection& conn, std::string_view text, ByteView key,
                                         std::optional<std::int64_t> since) {
  auto stmt = conn.prepare_cached(text);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // The key outlives the statement, which clears its bindings when it goes back to the cache.
  if (auto b = stmt->bind_blob_borrowed(1, key); !b) return std::unexpected(sqlite_error(b.error()));
  if (since) {
    if (auto b = stmt->bind_int64(2, *since); !b) return std::unexpected(sqlite_error(b.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (!*row) return std::optional<Bytes>{};
  auto v = stmt->column_blob(0);
  if (!v) return std::unexpected(sqlite_error(v.error()));
  return std::optional<Bytes>(std::move(*v));
}

// Runs one request and tells the worker how to go on. A failed operation normally goes to its
// requester through `reply`, and the answer is still `Done`, so the transaction carries on; a
// `BackendError` returned from here is kept for failures that the transaction must not outlive.
WorkerAnswer handle_worker_signal(TxnWorkerSignalHandler& handler, TxnWorkerSignal sig, Connection& conn) {
  return std::visit(
      [&](auto&& req) -> WorkerAnswer {
        using T = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<T, signal::CreateTable>) {
          answer_with(req.reply, create_table(conn, req));
        } else if constexpr (std::is_same_v<T, signal::DeleteTable>) {
          answer_with(req.reply, delete_table(conn, req.name));
        } else if constexpr (std::is_same_v<T, signal::OpenTable>) {
          answer_with(req.reply, table_columns(conn, req.name));
        } else if constexpr (std::is_same_v<T, signal::AddCommitIdIndex>) {
          answer_with(req.reply, add_commit_id_index(conn, req));
        } else if constexpr (std::is_same_v<T, signal::Get>) {
          answer_with(req.reply, query_value(conn, req.sql, req.key, std::nullopt));
        } else if constexpr (std::is_same_v<T, signal::GetIfChanged>) {
          answer_with(req.reply, query_value(conn, req.sql, req.key, req.since));
        } else if constexpr (std::is_same_v<T, signal::IsEmpty>) {
          auto stmt = conn.prepare_cached(req.sql);
          if (!stmt) {
            answer_with<bool>(req.reply, std::unexpected(sqlite_error(stmt.error())));
          } else if (auto row = stmt->step(); !row) {
            answer_with<bool>(req.reply, std::unexpected(sqlite_error(row.error())));
          } else {
            // The text selects rows of the table, so a step that finds none means empty; one step
            // is enough, however large the table is.
            answer_with<bool>(req.reply, !*row);
          }
        } else if constexpr (std::is_same_v<T, signal::Execute>) {
          answer_with(req.reply, run_all(conn, req.statements, req.commit_id));
        } else if constexpr (std::is_same_v<T, signal::ExecuteBorrowed>) {
          if (req.reply.is_closed()) return requester_left();
          // `as_new` picks the path that checks each statement's row count and falls back to the
          // replacing text; without it the statements run as given.
          answer_with(req.reply, req.as_new ? run_all_new(conn, req.statements, req.commit_id)
                                            : run_all(conn, req.statements, req.commit_id));
        } else if constexpr (std::is_same_v<T, signal::PutDocument>) {
          if (req.reply.is_closed()) return requester_left();
          // Indexes both text arrays: 0 for the plain form, 1 for the one with a tombstone.
          const int form = req.tombstone ? 1 : 0;
          auto n = run_positional(conn, req.texts->update_in_place[form], req.key_and_value, req.commit_id);
          // The update comes first; when it changes no row, the put text runs with the same key,
          // value and commit id. A failed update skips the put and is answered as it is.
          if (n && *n == 0) n = run_positional(conn, req.texts->put[form], req.key_and_value, req.commit_id);
          answer_with(req.reply, std::move(n));
        } else if constexpr (std::is_same_v<T, signal::ExecuteReturning>) {
          answer_with(req.reply, delete_returning(conn, req.table, req.keys));
        } else if constexpr (std::is_same_v<T, signal::ExecuteNamedBatch>) {
          // A failure replaces the running sum, so the requester gets either the full total or the
          // error, never a partial count.
          Result<std::uint64_t> total = 0;
          for (const auto& [text, params] : req.statements) {
            auto n = run_named(conn, text, params);
            if (!n) {
              total = std::unexpected(n.error());
              break;
            }
            *total += *n;
          }
          answer_with(req.reply, std::move(total));
        } else if constexpr (std::is_same_v<T, signal::CountRange>) {
          answer_with(req.reply, count_range(conn, req));
        } else if constexpr (std::is_same_v<T, signal::GetChanged>) {
          // Nothing runs to completion here: the coroutine is handed to the worker, and the
          // request's text and both channel ends move into it because the request does not last as
          // long.
          return answer::StartStream{
              changed_producer(conn, std::move(req.sql), req.since, std::move(req.rows), std::move(req.done))};
        } else if constexpr (std::is_same_v<T, signal::Commit>) {
          // Only a write transaction advances the counter; a read
          // transaction holds no write lock and writes nothing.
          if (handler.is_write) {
            // The number is read from the database only when the handler does not have it yet: a
            // stored 41 makes this commit 42.
            if (!handler.next_tx_id) {
              auto stored = get_tx_id(conn);
              if (!stored) return stored.error();
              handler.next_tx_id = *stored + 1;
            }
            // Written before the commit is answered, so the counter is part of the same
            // transaction as the writes it numbers. A failure here returns an error in place of
            // `Commit`.
            if (auto w = put_tx_id(conn, *handler.next_tx_id); !w) return w.error();
          }
          // The reply travels on unanswered, because the outcome is not known until the commit
          // itself has been carried out.
          return answer::Commit{std::move(req.reply)};
        } else if constexpr (std::is_same_v<T, signal::ListTablesWithPrefix>) {
          answer_with(req.reply, list_tables(conn, req.prefix));
        } else if constexpr (std::is_same_v<T, signal::EmptyTables>) {
          answer_with(req.reply, empty_tables(conn, req.names));
        } else if constexpr (std::is_same_v<T, signal::EnsureIndex>) {
          Result<void> r = execute_fresh(conn, req.create_table_sql);
          // The index needs its table, so it is attempted only once the first statement has
          // succeeded, and the cache is flushed only when both have.
          if (r) r = execute_fresh(conn, req.create_index_sql);
          if (r) conn.flush_prepared_statement_cache();
          answer_with(req.reply, std::move(r));
        } else if constexpr (std::is_same_v<T, signal::DropIndex>) {
          Result<void> r = execute_fresh(conn, req.sql);
          if (r) conn.flush_prepared_statement_cache();
          answer_with(req.reply, std::move(r));
        } else if constexpr (std::is_same_v<T, signal::Stream>) {
          return answer::StartStream{req.start(conn)};
        } else if constexpr (std::is_same_v<T, signal::Run>) {
          // The work may change anything, the schema included.
          conn.schema_mark.reset();
          // There is no reply to fill in here: the work carries its own way to answer, as the
          // closure made by `HeldCursor::to_worker` does with its sender.
          req.work(conn);
        }
        return answer::Done{};
      },
      std::move(sig));
}

}  // namespace zelto::backend_sqlite3
