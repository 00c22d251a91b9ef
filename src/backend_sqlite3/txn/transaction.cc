#include "backend_sqlite3/txn/transaction.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <iterator>

#include <boost/asio/recycling_allocator.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "backend_sqlite3/txn/streaming.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::backend_sqlite3 {

using runtime::Task;

namespace {

// The keys of `keys` once each into `out`, when they ascend (a key may repeat); false, with `out`
// of no use, when they do not.
bool distinct_if_ascending(std::span<const ByteView> keys, std::vector<ByteView>& out) {
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int order = i == 0 ? -1 : store_backend::compare_keys(keys[i - 1], keys[i]);
    if (order > 0) return false;
    if (order < 0) out.push_back(keys[i]);
  }
  return true;
}

Bytes owned(ByteView v) { return Bytes(v.begin(), v.end()); }

// Requests that touch a few rows, and commits, may run on the calling thread
// while the worker is idle; anything that can run long stays on the worker
// thread. A commit writes its own WAL frames only (the checkpoint it may make due
// runs on a thread of the pool): what it may wait for is the sync of those frames,
// which the calling thread waits out in place (see wait_for_disk_in_place).
constexpr auto kShort = TxnWorkerHandle::Route::inline_when_idle;

// Rows of a put_batch statement so that its parameters stay within the
// engine's limit (two per row).
constexpr std::size_t kRowsPerStatement = kMaxBoundParameters / 2;
// Room for a one-row statement's text on the stack: table names are short.
constexpr std::size_t kInPlaceText = 192;
// The name a read's streaming failures are logged under; none for other producers.
std::string_view streamed_operation(signal::Stream::Kind kind) noexcept {
  switch (kind) {
    case signal::Stream::Kind::GetRange: return "get_range";
    case signal::Stream::Kind::GetRangeFiltered: return "get_range_filtered";
    case signal::Stream::Kind::GetMultiple: return "get_multiple";
    default: return {};
  }
}
}  // namespace

TxnWorkerHandle::Route route_for_rows(std::size_t rows) noexcept {
  return rows <= kShortBatchRows ? kShort : TxnWorkerHandle::Route::worker;
}

std::int64_t commit_id_as_i64(std::uint64_t id, const char* what) {
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    zelto::panic(what);
  }
  return static_cast<std::int64_t>(id);
}

ChangeBound change_bound(std::uint64_t since) noexcept {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Stored ids are signed 64-bit, so no row carries an id past the largest one: "s > max" keeps
  // the statement (and its errors for a missing table) while matching nothing.
  if (since > static_cast<std::uint64_t>(kMax)) return ChangeBound{kMax, "<"};
  return ChangeBound{static_cast<std::int64_t>(since), "<="};
}

// ------------------------------------------------------------------ SQL texts

namespace sql {

const char* const kListTablesWithPrefix =
    "SELECT name FROM sqlite_master\n"
    "         WHERE type='table' AND name LIKE ?1 ESCAPE '\\'\n"
    "         ORDER BY name";

std::string count_range(const Table& table, bool has_from, bool has_until, TombstoneFilter tombstone) {
  std::string out = fmt::format("SELECT COUNT(*) from {} ", table.name());
  std::string_view connector = "WHERE";
  if (tombstone && table.is_collection()) {
    out += fmt::format("WHERE tombstone = {} ", *tombstone ? 1 : 0);
    connector = "AND";
  }
  if (has_from && has_until) {
    out += fmt::format("{} :from <= k AND k < :until_before", connector);
  } else if (has_from) {
    out += fmt::format("{} :from <= k", connector);
  } else if (has_until) {
    out += fmt::format("{} k < :until_before", connector);
  }
  return out;
}

std::string del_range(const Table& table, bool has_from, bool has_until, RowLimit limit, TombstoneFilter tombstone) {
  std::string clause;
  if (tombstone && table.is_collection()) clause = fmt::format(" AND tombstone = {}", *tombstone ? 1 : 0);
  std::string where;
  if (has_from && has_until) {
    where = "WHERE ?1 <= k AND k < ?2" + clause;
  } else if (has_from) {
    where = "WHERE ?1 <= k" + clause;
  } else if (has_until) {
    where = "WHERE k < ?1" + clause;
  } else if (!clause.empty()) {
    where = " WHERE" + clause.substr(4);  // " AND x" -> " WHERE x"
  }
  if (!limit) {
    if (!where.empty() && where.front() == ' ') return fmt::format("DELETE FROM {}{}", table.name(), where);
    return fmt::format("DELETE FROM {} {}", table.name(), where);
  }
  if (!where.empty() && where.front() == ' ') where.erase(0, 1);
  return fmt::format("DELETE FROM {} WHERE k IN (SELECT k FROM {} {} ORDER BY k LIMIT {})", table.name(), table.name(),
                     where, *limit);
}

std::string put(const Table& table, bool tombstone) {
  if (table.is_collection()) return fmt::format("REPLACE INTO {} VALUES (?1, ?2, ?3, {})", table.name(), tombstone ? 1 : 0);
  if (table.is_commit_id_indexed()) return fmt::format("REPLACE INTO {} VALUES (?1, ?2, ?3)", table.name());
  return fmt::format("REPLACE INTO {} VALUES (?1, ?2)", table.name());
}

std::string update_in_place(const Table& table, bool tombstone) {
  return fmt::format("UPDATE {} SET v = ?2, s = ?3 WHERE k = ?1 AND tombstone = {}", table.name(), tombstone ? 1 : 0);
}

namespace {

// `before`, then the parameter "?n": a batch's text names a few hundred of them, and a formatting
// call for each cost about 1.5K instructions a row written.
void append_parameter(std::string& out, std::string_view before, std::size_t n) {
  out += before;
  out += '?';
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

constexpr std::string_view kReplaceVerb = "REPLACE";
constexpr std::string_view kInsertNewVerb = "INSERT OR IGNORE";

template <class Entry>
std::string put_batch_text(const Table& table, std::span<const Entry> entries, bool as_new) {
  std::string out = fmt::format("{} INTO {} VALUES ", as_new ? kInsertNewVerb : kReplaceVerb, table.name());
  out.reserve(out.size() + entries.size() * 24);
  const std::size_t commit_param = 2 * entries.size() + 1;
  for (std::size_t i = 1; i <= entries.size(); ++i) {
    append_parameter(out, i > 1 ? ", (" : "(", 2 * i - 1);
    append_parameter(out, ", ", 2 * i);
    if (table.is_collection()) {
      append_parameter(out, ", ", commit_param);
      out += entries[i - 1].tombstone ? ", 1" : ", 0";
    } else if (table.is_commit_id_indexed()) {
      append_parameter(out, ", ", commit_param);
    }
    out += ')';
  }
  return out;
}

// The text of a batch depends only on its table, its number of rows and, in a collection, the
// rows' tombstone flags, and a bulk writes the same few shapes over and over: building one costs
// about 400 instructions a row, where copying a kept one costs a few a row. A thread keeps the
// last shapes it made; a collection's batch of live and removed rows together is made each time.
struct KeptBatchText {
  std::optional<Table> table;
  std::size_t rows = 0;
  bool tombstones = false;
  bool as_new = false;
  std::string text;
};
constexpr std::size_t kBatchTextsKept = 4;
thread_local std::array<KeptBatchText, kBatchTextsKept> t_batch_texts;
thread_local std::size_t t_next_batch_text = 0;

template <class Entry>
std::string kept_put_batch_text(const Table& table, std::span<const Entry> entries, bool as_new) {
  const bool tombstones = table.is_collection() && entries.front().tombstone;
  if (table.is_collection() && std::ranges::any_of(entries, [&](const Entry& e) { return e.tombstone != tombstones; })) {
    return put_batch_text(table, entries, as_new);
  }
  for (const auto& kept : t_batch_texts) {
    if (kept.rows == entries.size() && kept.tombstones == tombstones && kept.as_new == as_new && kept.table == table) {
      return kept.text;
    }
  }
  auto& slot = t_batch_texts[t_next_batch_text++ % kBatchTextsKept];
  slot.table = table;
  slot.rows = entries.size();
  slot.tombstones = tombstones;
  slot.as_new = as_new;
  slot.text = put_batch_text(table, entries, as_new);
  return slot.text;
}

}  // namespace

std::string put_batch(const Table& table, std::span<const PutEntry> entries, bool as_new) {
  return kept_put_batch_text(table, entries, as_new);
}
std::string put_batch(const Table& table, std::span<const store_backend::LentPut> entries, bool as_new) {
  return kept_put_batch_text(table, entries, as_new);
}
std::string put_batch_replacing(std::string_view as_new_text) {
  if (!as_new_text.starts_with(kInsertNewVerb)) zelto::panic("internal error: a replacement asked of a batch not written as new");
  std::string out(kReplaceVerb);
  out += as_new_text.substr(kInsertNewVerb.size());
  return out;
}

std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace sql

// ------------------------------------------------------------------ Transaction

Transaction::Transaction(Token token, TxnWorkerHandle worker, KeepTransactionAlive alive, TxnStartInfo info,
                         std::shared_ptr<EnvInner> env)
    : token_(token),
      worker_(std::move(worker)),
      alive_(std::move(alive)),
      commit_id_(info.commit_id),
      schema_version_(info.schema_version),
      env_(std::move(env)) {}

void* Transaction::operator new(std::size_t size) {
  if (size != sizeof(Transaction)) zelto::panic("a transaction handle of another size");
  return boost::asio::recycling_allocator<Transaction>().allocate(1);
}

void Transaction::operator delete(void* p, std::size_t) noexcept {
  boost::asio::recycling_allocator<Transaction>().deallocate(static_cast<Transaction*>(p), 1);
}

// Closing the request channel ends the worker, which rolls back; dropping
// the token interrupts a statement that is still running. Both happen before
// this handle lets go of the environment, whose drop waits for the worker.
Transaction::~Transaction() {
  self_.reset();
  worker_.close();
  alive_.reset();
}

std::uint64_t Transaction::batch_size() const { return env_->batch_size(); }

std::weak_ptr<Transaction* const> Transaction::weak_self() const {
  if (!self_) self_ = std::make_shared<Transaction* const>(const_cast<Transaction*>(this));
  return self_;
}

Task<Result<std::uint64_t>> Transaction::execute_query(std::string text, PositionalParams params,
                                                        TxnWorkerHandle::Route route,
                                                        std::optional<std::int64_t> commit_id) {
  co_return co_await worker_.request<std::uint64_t>(
      [&](Reply<std::uint64_t> reply) {
        std::vector<std::pair<std::string, PositionalParams>> statements;
        statements.emplace_back(std::move(text), std::move(params));
        return signal::Execute{std::move(statements), std::move(reply), commit_id};
      },
      route);
}

std::optional<Table> Transaction::open_table_now(std::string_view name) {
  if (schema_changed_ || !TableSet::is_valid_name(name)) return std::nullopt;
  auto hit = env_->table_cache().get(name, schema_version_);
  if (!hit) return std::nullopt;
  return Table(table_key(), hit->name(), hit->indexed(), hit->collection());
}

Task<Result<std::optional<Table>>> Transaction::open_table(std::string_view name) {
  if (!TableSet::is_valid_name(name)) co_return std::unexpected(BackendError::invalid_table_name());
  if (auto known = open_table_now(name)) co_return std::move(*known);
  std::string owned_name(name);
  auto got = co_await worker_.request<std::optional<std::pair<bool, bool>>>(
      [&](auto reply) { return signal::OpenTable{owned_name, std::move(reply)}; }, kShort);
  if (!got) co_return std::unexpected(got.error());
  if (!*got) co_return std::optional<Table>{};
  auto [indexed, collection] = **got;
  if (!schema_changed_) env_->table_cache().insert(owned_name, TableSet(owned_name, indexed, collection), schema_version_);
  co_return Table(table_key(), owned_name, indexed, collection);
}

Task<Result<std::vector<std::string>>> Transaction::list_tables_with_prefix(std::string_view prefix) {
  std::string p(prefix);
  co_return co_await worker_.request<std::vector<std::string>>(
      [&](auto reply) { return signal::ListTablesWithPrefix{std::move(p), std::move(reply)}; }, kShort);
}

std::optional<Result<std::optional<Bytes>>> Transaction::value_here(std::string_view text, ByteView key,
                                                                    std::optional<std::int64_t> since) {
  if (!worker_.is_open() || !worker_.lane()) return std::nullopt;
  std::optional<Result<std::optional<Bytes>>> got;
  if (worker_.lane()->run_here([&](Connection& conn) { got.emplace(query_value(conn, text, key, since)); }) !=
      TxnLane::Here::Ran) {
    return std::nullopt;
  }
  return got;
}

Task<Result<std::optional<Bytes>>> Transaction::get(const Table& table, ByteView key) {
  // The text in place, and the key read where it lies: a read here copies neither.
  fmt::basic_memory_buffer<char, kInPlaceText> text;
  fmt::format_to(std::back_inserter(text), "SELECT v FROM {} WHERE k = ?1", table.name());
  const std::string_view sql(text.data(), text.size());
  if (auto here = value_here(sql, key, std::nullopt)) co_return std::move(*here);
  co_return co_await worker_.request<std::optional<Bytes>>(
      [&](auto reply) { return signal::Get{std::string(sql), owned(key), std::move(reply)}; }, kShort);
}

Task<Result<std::optional<Bytes>>> Transaction::get_if_changed(const Table& table, ByteView key, std::uint64_t since) {
  if (!table.is_commit_id_indexed()) co_return std::unexpected(BackendError::no_commit_id_index());
  auto [bound, op] = change_bound(since);
  fmt::basic_memory_buffer<char, kInPlaceText> text;
  fmt::format_to(std::back_inserter(text), "SELECT v FROM {} WHERE k = ?1 AND ?2 {} s", table.name(), op);
  const std::string_view sql(text.data(), text.size());
  if (auto here = value_here(sql, key, bound)) co_return std::move(*here);
  co_return co_await worker_.request<std::optional<Bytes>>(
      [&](auto reply) { return signal::GetIfChanged{std::string(sql), owned(key), bound, std::move(reply)}; },
      kShort);
}

std::optional<RowStream> Transaction::read_here(std::string_view operation,
                                                const std::function<std::optional<ReadHere>(Connection&)>& read) {
  if (!worker_.is_open() || !worker_.lane()) return std::nullopt;
  std::optional<ReadHere> got;
  if (worker_.lane()->run_here([&](Connection& conn) { got = read(conn); }) != TxnLane::Here::Ran || !got) {
    return std::nullopt;
  }
  // Logged as a streamed read logs the failure that ends it.
  if (got->failure && !operation.empty()) {
    ZLOG_ERROR("zelto_backend_sqlite3::streaming",
               fmt::format("Error while streaming {}: {}", operation, got->failure->message()));
  }
  return RowStream::from_values(got->rows.to_rows(), std::move(got->failure));
}

Result<RowReceiver> Transaction::start_rows(signal::Stream::Kind kind, std::size_t channel_capacity,
                                            std::move_only_function<StreamTask(Connection&, RowSender)> producer) {
  auto [tx, rx] = runtime::mpsc::channel<RowMessage>(channel_capacity);
  signal::Stream sig{kind, [producer = std::move(producer), tx = std::move(tx)](Connection& conn) mutable {
                       return producer(conn, std::move(tx));
                     }};
  if (auto sent = worker_.signal(std::move(sig)); !sent) return std::unexpected(sent.error());
  return std::move(rx);
}

Result<RowStream> Transaction::start_stream(signal::Stream::Kind kind, std::size_t channel_capacity,
                                            std::move_only_function<StreamTask(Connection&, RowSender)> producer) {
  auto rx = start_rows(kind, channel_capacity, std::move(producer));
  if (!rx) return std::unexpected(std::move(rx.error()));
  return row_stream(std::move(*rx), std::nullopt, streamed_operation(kind));
}

Task<Result<RowStream>> Transaction::get_multiple(const Table& table, std::span<const Bytes> keys, bool skip_tombstones) {
  std::size_t chunk = get_multiple_chunk_size(keys.size());
  std::size_t capacity = get_multiple_channel_capacity(keys.size());
  bool exclude = skip_tombstones && table.is_collection();
  if (!multiple_texts_) multiple_texts_ = std::make_shared<GetMultipleSqlCache>();
  if (keys.size() <= kRowBatchSize) {
    auto here = read_here("get_multiple", [&](Connection& conn) {
      return read_get_multiple_here(conn, table.name(), keys, exclude, multiple_texts_.get());
    });
    if (here) co_return std::move(*here);
  }
  co_return start_stream(signal::Stream::Kind::GetMultiple, capacity,
                         get_multiple_producer(table.name(), keys, chunk,
                                               exclude, multiple_texts_));
}

Task<Result<void>> Transaction::lend_multiple(const Table& table, std::span<const ByteView> keys, bool skip_tombstones,
                                              const Visit& visit) {
  if (!multiple_texts_) multiple_texts_ = std::make_shared<GetMultipleSqlCache>();
  const bool exclude = skip_tombstones && table.is_collection();
  auto logged = [](Result<void> got) {
    // Logged as a streamed read logs the failure that ends it.
    if (!got) {
      ZLOG_ERROR("zelto_backend_sqlite3::streaming",
                 fmt::format("Error while streaming get_multiple: {}", got.error().message()));
    }
    return got;
  };
  // One statement of at most as many keys as get_multiple reads on this thread, read here while
  // the connection is free; none when it is not.
  auto read_here = [&](std::span<const ByteView> piece) {
    std::optional<Result<void>> got;
    worker_.lane()->run_here([&](Connection& conn) {
      got.emplace(visit_get_multiple_here(conn, table.name(), piece, exclude, multiple_texts_.get(), visit));
    });
    return got;
  };
  if (keys.size() <= kRowBatchSize && worker_.is_open() && worker_.lane()) {
    if (auto got = read_here(keys)) co_return logged(std::move(*got));
  }
  // More keys, in ascending order, are read here too, a statement of as many at a time, while the
  // connection stays free: handing them to the worker costs more than the reads. Only distinct
  // keys are asked, so that a key listed twice still yields its row once; the keys a busy
  // connection leaves go to the worker.
  std::vector<ByteView> distinct;
  if (keys.size() > kRowBatchSize && worker_.is_open() && worker_.lane() && distinct_if_ascending(keys, distinct)) {
    std::span<const ByteView> left(distinct);
    while (!left.empty()) {
      const auto piece = left.first(std::min(kRowBatchSize, left.size()));
      auto got = read_here(piece);
      if (!got) break;
      if (!*got) co_return logged(std::move(*got));
      left = left.subspan(piece.size());
    }
    if (left.empty()) co_return Result<void>();
    keys = left;
  }
  // Read by the worker a batch at a time, and each batch lent from its one buffer.
  auto rows = start_rows(signal::Stream::Kind::GetMultiple, get_multiple_channel_capacity(keys.size()),
                         get_multiple_producer(table.name(), keys,
                                               get_multiple_chunk_size(keys.size()), exclude, multiple_texts_));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  while (auto msg = co_await rows->recv()) {
    if (!*msg) co_return logged(std::unexpected(std::move(msg->error())));
    for (std::size_t i = 0; i < (*msg)->size(); ++i) visit((*msg)->key(i), (*msg)->value(i));
  }
  co_return Result<void>();
}

std::size_t Transaction::channel_backlog_for_limit(RowLimit limit) const {
  std::uint64_t rows = std::min<std::uint64_t>(limit ? *limit : 0xFFFFFFFFu, batch_size());
  std::uint64_t messages = rows / kRowBatchSize;
  return messages == 0 ? 1 : static_cast<std::size_t>(messages);
}

Task<Result<RowStream>> Transaction::get_range(const Table& table, KeyRange range, RowLimit limit,
                                               TombstoneFilter tombstone) {
  std::optional<Bytes> from, until;
  if (range.from) from = owned(*range.from);
  if (range.until) until = owned(*range.until);
  auto text = get_range_sql(table, from.has_value(), until.has_value(), limit, tombstone);
  auto here = read_here("get_range", [&](Connection& conn) { return read_range_here(conn, text, from, until, limit); });
  if (here) co_return std::move(*here);
  co_return start_stream(signal::Stream::Kind::GetRange, channel_backlog_for_limit(limit),
                         range_producer(std::move(text), std::move(from), std::move(until), limit));
}

Task<Result<RowStream>> Transaction::get_range_filtered(const Table& table, KeyRange range, RowLimit limit,
                                                        TombstoneFilter tombstone, RowPredicate predicate) {
  std::optional<Bytes> from, until;
  if (range.from) from = owned(*range.from);
  if (range.until) until = owned(*range.until);
  auto text = get_range_filtered_sql(table, from.has_value(), until.has_value(), limit, tombstone);
  co_return start_stream(signal::Stream::Kind::GetRangeFiltered, channel_backlog_for_limit(limit),
                         filtered_range_producer(std::move(text), std::move(from), std::move(until), limit,
                                                 std::move(predicate)));
}

Result<store_backend::RowCursorPtr> Transaction::range_cursor(const Table& table, KeyRange range,
                                                              TombstoneFilter tombstone) {
  return backend_sqlite3::range_cursor(*this, table, range, tombstone);
}

Task<Result<RowStream>> Transaction::get_changed(const Table& table, std::uint64_t since, bool order_by_key) {
  if (!table.is_commit_id_indexed()) co_return std::unexpected(BackendError::no_commit_id_index());
  auto [bound, op] = change_bound(since);
  std::string text = fmt::format("SELECT k, v FROM {} WHERE ?1 {} s {}", table.name(), op,
                                 order_by_key ? "ORDER BY k" : "ORDER BY s");
  auto here = read_here({}, [&](Connection& conn) {
    return read_statement_here([&]() -> Result<Statement> {
      auto stmt = conn.prepare_cached(text);
      if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
      if (auto b = stmt->bind_int64(1, bound); !b) return std::unexpected(sqlite_error(b.error()));
      return std::move(*stmt);
    }());
  });
  if (here) co_return std::move(*here);
  auto [rows_tx, rows_rx] = runtime::mpsc::channel<RowMessage>(channel_backlog_for_limit(std::nullopt));
  auto [done_tx, done_rx] = runtime::oneshot::channel<Result<void>>();
  signal::GetChanged sig{std::move(text), bound, std::move(rows_tx), std::move(done_tx)};
  if (auto sent = worker_.signal(std::move(sig)); !sent) co_return std::unexpected(sent.error());
  co_return row_stream(std::move(rows_rx), std::move(done_rx));
}

Task<Result<std::uint64_t>> Transaction::count_range(const Table& table, KeyRange range, TombstoneFilter tombstone) {
  std::string text = sql::count_range(table, range.from.has_value(), range.until.has_value(), tombstone);
  std::optional<Bytes> from, until;
  if (range.from) from = owned(*range.from);
  if (range.until) until = owned(*range.until);
  co_return co_await worker_.request<std::uint64_t>([&](auto reply) {
    return signal::CountRange{std::move(text), std::move(from), std::move(until), std::move(reply)};
  });
}

Task<Result<bool>> Transaction::is_empty(const Table& table) {
  std::string text = fmt::format("SELECT 1 FROM {} LIMIT 1", table.name());
  co_return co_await worker_.request<bool>(
      [&](auto reply) { return signal::IsEmpty{std::move(text), std::move(reply)}; }, kShort);
}

Task<Result<std::vector<std::string>>> Transaction::empty_tables(std::span<const std::string> names) {
  for (const auto& name : names) {
    if (!TableSet::is_valid_name(name)) co_return std::unexpected(BackendError::invalid_table_name());
  }
  // A read at the commit the opening read its tables at finds them as it did; a writer's own
  // changes are not in that read.
  if (const EmptyTablesAtCommit* known = env_->empty_tables_at_opening();
      known != nullptr && token_ == Token::ReadOnly && commit_id_ == known->commit_id) {
    std::vector<std::string> empty;
    // A name that is no table is left out, as the question to SQLite leaves it out.
    for (const auto& name : names) {
      if (known->empty.contains(name)) empty.push_back(name);
    }
    co_return empty;
  }
  std::vector<std::string> owned(names.begin(), names.end());
  co_return co_await worker_.request<std::vector<std::string>>(
      [&](auto reply) { return signal::EmptyTables{std::move(owned), std::move(reply)}; }, kShort);
}

Task<Result<void>> Transaction::rollback() {
  worker_.close();
  alive_.reset();
  co_return Result<void>{};
}

Task<Result<Table>> Transaction::create_table_internal(std::string_view name, bool indexed, bool collection) {
  if (!TableSet::is_valid_name(name)) co_return std::unexpected(BackendError::invalid_table_name());
  wrote_ = true;
  std::string owned_name(name);
  // A new table is empty: creating it is short.
  auto done = co_await worker_.request<void>(
      [&](auto reply) { return signal::CreateTable{owned_name, indexed, collection, std::move(reply)}; }, kShort);
  if (!done) co_return std::unexpected(done.error());
  schema_changed_ = true;
  co_return Table(table_key(), owned_name, indexed || collection, collection);
}

Task<Result<Table>> Transaction::create_table(std::string_view name, bool commit_id_indexed) {
  co_return co_await create_table_internal(name, commit_id_indexed, false);
}

Task<Result<Table>> Transaction::create_collection_table(std::string_view name) {
  co_return co_await create_table_internal(name, true, true);
}

Task<Result<void>> Transaction::delete_table(std::string_view name) {
  // The name reaches SQL text: it passes the name rule first. The V2 layout's index tables are
  // the one exception, by their fixed names: the migration from that layout must drop them.
  if (!TableSet::is_valid_name(name) && !store_backend::is_v2_index_table_name(name)) {
    co_return std::unexpected(BackendError::invalid_table_name());
  }
  std::string owned_name(name);
  auto done = co_await worker_.request<void>([&](auto reply) { return signal::DeleteTable{owned_name, std::move(reply)}; });
  if (!done) co_return std::unexpected(done.error());
  wrote_ = true;
  schema_changed_ = true;
  co_return Result<void>{};
}

Task<Result<Table>> Transaction::add_commit_id_index(const Table& table) {
  if (table.is_commit_id_indexed()) co_return table;
  wrote_ = true;
  std::int64_t id = commit_id_as_i64(commit_id_, "commit ID should fit into an i64");
  std::string name = table.name();
  auto done = co_await worker_.request<void>([&](auto reply) { return signal::AddCommitIdIndex{name, id, std::move(reply)}; });
  if (!done) co_return std::unexpected(done.error());
  schema_changed_ = true;
  co_return Table(table_key(), table.shared_name(), true, table.is_collection());
}

Task<Result<void>> Transaction::put(const Table& table, ByteView key, ByteView value, bool tombstone) {
  wrote_ = true;
  std::int64_t id = commit_id_as_i64(commit_id_);
  if (table.is_collection()) co_return co_await put_document(table, {key, value}, tombstone, id);
  std::optional<std::int64_t> bound;
  if (table.is_commit_id_indexed()) bound = id;
  auto changed = co_await worker_.request_borrowing<std::uint64_t>(
      [&](Reply<std::uint64_t> reply) {
        std::vector<std::pair<std::string, BorrowedParams>> statements;
        statements.emplace_back(sql::put(table, tombstone), BorrowedParams{key, value});
        return signal::ExecuteBorrowed{std::move(statements), std::move(reply), bound, false};
      },
      kShort);
  if (!changed) co_return std::unexpected(changed.error());
  co_return Result<void>{};
}

// A document row that is there in the same state (live or removed) is rewritten where it stands:
// a replacement would delete it and insert it under a new rowid, rewriting the key's index entry,
// the tombstone index entry and a second table page, none of whose keys change. Only a row that
// is new, or changes state, is replaced. Rows of one commit therefore keep no write order among
// themselves in the `s` index; change scans promise commit-id order only.
Task<Result<void>> Transaction::put_document(const Table& table, std::array<ByteView, 2> key_and_value, bool tombstone,
                                             std::int64_t commit_id) {
  auto texts = env_->document_write_texts().get(table.name());
  if (!texts) {
    auto made = std::make_shared<DocumentWriteTexts>();
    for (const bool removed : {false, true}) {
      made->update_in_place[removed ? 1 : 0] = sql::update_in_place(table, removed);
      made->put[removed ? 1 : 0] = sql::put(table, removed);
    }
    env_->document_write_texts().insert(table.name(), made);
    texts = std::move(made);
  }
  auto changed = co_await worker_.request_borrowing<std::uint64_t>(
      [&](Reply<std::uint64_t> reply) {
        return signal::PutDocument{std::move(texts), tombstone, key_and_value, commit_id, std::move(reply)};
      },
      kShort);
  if (!changed) co_return std::unexpected(changed.error());
  co_return Result<void>{};
}

Task<Result<void>> Transaction::put_batch(const Table& table, std::span<const PutEntry> entries) {
  return put_rows(table, entries);
}

Task<Result<void>> Transaction::put_lent_batch(const Table& table, std::span<const store_backend::LentPut> entries) {
  return put_rows(table, entries);
}

template <class Entry>
Task<Result<void>> Transaction::put_rows(const Table& table, std::span<const Entry> entries) {
  std::int64_t id = commit_id_as_i64(commit_id_);
  std::uint64_t max = batch_size();
  if (entries.empty()) co_return Result<void>{};
  if (entries.size() > max) co_return std::unexpected(BackendError::batch_size_exceeded(max + 1, max));
  wrote_ = true;
  // A lent row says nothing of a stored one: it may exist.
  bool may_exist = true;
  if constexpr (requires { entries.front().may_exist; }) may_exist = entries.front().may_exist;
  if (entries.size() == 1 && table.is_collection() && may_exist) {
    co_return co_await put_document(table, {entries.front().key, entries.front().value}, entries.front().tombstone,
                                    id);
  }
  // One batch of up to `sqlite_batch_size` rows, sent as one request; the
  // engine's parameter limit splits it into several statements that run
  // back to back inside this transaction. The rows are bound where they are:
  // `entries` outlives the request (see request_borrowing). Rows whose writer found none stored
  // go in by insertion, which spares the engine the second search of the key's index a row that
  // a replacement makes.
  bool as_new = false;
  if constexpr (requires { entries.front().may_exist; }) {
    as_new = std::ranges::none_of(entries, [](const Entry& e) { return e.may_exist; });
  }
  std::vector<std::pair<std::string, BorrowedParams>> statements;
  for (std::size_t first = 0; first < entries.size(); first += kRowsPerStatement) {
    auto part = entries.subspan(first, std::min(kRowsPerStatement, entries.size() - first));
    BorrowedParams params;
    params.reserve(part.size() * 2);
    for (const auto& e : part) {
      params.push_back(e.key);
      params.push_back(e.value);
    }
    statements.emplace_back(sql::put_batch(table, part, as_new), std::move(params));
  }
  std::optional<std::int64_t> bound;
  if (table.is_commit_id_indexed()) bound = id;
  auto changed = co_await worker_.request_borrowing<std::uint64_t>(
      [&](auto reply) {
        return signal::ExecuteBorrowed{std::move(statements), std::move(reply), bound, as_new};
      },
      route_for_rows(entries.size()));
  if (!changed) co_return std::unexpected(changed.error());
  co_return Result<void>{};
}

Task<Result<bool>> Transaction::del_key(const Table& table, ByteView key) {
  PositionalParams params;
  params.push_back(owned(key));
  auto changed =
      co_await execute_query(fmt::format("DELETE FROM {} WHERE k = ?1", table.name()), std::move(params), kShort);
  if (!changed) co_return std::unexpected(changed.error());
  if (*changed > 0) wrote_ = true;
  co_return *changed > 0;
}

Task<Result<std::vector<Bytes>>> Transaction::delete_keys(const Table& table, std::span<const Bytes> keys) {
  std::uint64_t max = batch_size();
  if (keys.empty()) co_return std::vector<Bytes>{};
  if (keys.size() > max) co_return std::unexpected(BackendError::batch_size_exceeded(keys.size(), max));
  std::string name = table.name();
  auto deleted = co_await worker_.request<std::vector<Bytes>>(
      [&](auto reply) {
        return signal::ExecuteReturning{std::move(name), std::vector<Bytes>(keys.begin(), keys.end()), std::move(reply)};
      },
      route_for_rows(keys.size()));
  if (!deleted) co_return std::unexpected(deleted.error());
  if (!deleted->empty()) wrote_ = true;
  co_return std::move(*deleted);
}

Task<Result<std::vector<Bytes>>> Transaction::del_key_batch(const Table& table, std::span<const Bytes> keys) {
  co_return co_await delete_keys(table, keys);
}

Task<Result<ByteSet>> Transaction::del_key_batch_hashed(const Table& table, std::span<const Bytes> keys) {
  auto deleted = co_await delete_keys(table, keys);
  if (!deleted) co_return std::unexpected(deleted.error());
  ByteSet out;
  for (auto& k : *deleted) out.insert(std::move(k));
  co_return out;
}

Task<Result<std::uint64_t>> Transaction::del_range(const Table& table, KeyRange range, RowLimit limit,
                                                   TombstoneFilter tombstone) {
  std::string text = sql::del_range(table, range.from.has_value(), range.until.has_value(), limit, tombstone);
  PositionalParams params;
  if (range.from) params.push_back(owned(*range.from));
  if (range.until) params.push_back(owned(*range.until));
  // Without a limit the range may hold any number of rows.
  auto route = limit ? route_for_rows(*limit) : TxnWorkerHandle::Route::worker;
  auto changed = co_await execute_query(std::move(text), std::move(params), route);
  if (!changed) co_return std::unexpected(changed.error());
  if (*changed > 0) wrote_ = true;
  co_return *changed;
}

Task<Result<std::uint64_t>> Transaction::clear(const Table& table) {
  wrote_ = true;
  co_return co_await execute_query(fmt::format("DELETE FROM {}", table.name()), PositionalParams());
}

Task<Result<void>> Transaction::commit() {
  auto done = co_await worker_.request<void>([&](auto reply) { return signal::Commit{std::move(reply)}; }, kShort);
  // The transaction is finished either way.
  worker_.close();
  alive_.reset();
  co_return done;
}

std::optional<Result<void>> Transaction::try_commit_now() {
  auto done = worker_.try_request_here<void>([](auto reply) { return signal::Commit{std::move(reply)}; });
  if (!done) return std::nullopt;
  worker_.close();
  alive_.reset();
  return done;
}

}  // namespace zelto::backend_sqlite3
