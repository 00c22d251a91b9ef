#pragma once
// The requests a transaction handle sends to its worker thread, and the
// worker's side of the conversation.
//
// Every request carries the channel its answer goes back on: a one-shot
// reply, or for reads that stream rows, the sending end of a bounded row
// channel. The worker handles requests one at a time, in the order sent,
// each with the transaction's connection; result streams run on the same
// thread, interleaved with later requests (never in parallel with them).
//
// Extension points for other parts of the backend:
// - `signal::Stream`: a producer started on the worker thread with the
//   transaction's connection (range scans, multi-key reads, index scans).
//   Its `start` is called once on the worker thread; the task it returns is
//   driven there until it finishes; it sends its rows itself and should end
//   with success once the consumer is gone. An error it returns ends the
//   worker (the transaction rolls back), so a producer reports its own
//   failures to the consumer on the row channel instead.
// - `signal::Run`: synchronous work with the connection on the worker thread,
//   answering on a reply channel the caller made itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend_sqlite3/connection.h"
#include "backend_sqlite3/schema.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store_backend/stream.h"

namespace zelto::backend_sqlite3 {

template <class T>
using Reply = runtime::oneshot::Sender<Result<T>>;

// Rows travel in batches of at most this many.
inline constexpr std::size_t kRowBatchSize = 64;
// SQLite's limit on bound parameters per statement.
inline constexpr std::size_t kMaxBoundParameters = 999;

// One message on a row channel: a batch of rows, or the failure that ends
// the stream (always the last message).
using RowMessage = Result<std::vector<KvRow>>;
using RowSender = runtime::mpsc::Sender<RowMessage>;
using RowReceiver = runtime::mpsc::Receiver<RowMessage>;

// A producer running on the worker thread.
using StreamTask = runtime::Task<Result<void>>;
using StreamStart = std::move_only_function<StreamTask(Connection&)>;

// A named statement parameter (":name") and its value.
struct NamedSqlParam {
  using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes,
                             std::shared_ptr<const Bytes>>;
  std::string name;
  Value value;

  // ":" + name.
  static NamedSqlParam new_with_prefix(std::string_view name, Value value) {
    return NamedSqlParam{":" + std::string(name), std::move(value)};
  }
};

using PositionalParams = std::vector<Bytes>;

namespace signal {
struct CreateTable {
  std::string name;
  bool indexed;
  bool collection;
  Reply<void> reply;
};
struct DeleteTable {
  std::string name;
  Reply<void> reply;
};
// Answer: none (no such table), or (has `s` column, has `tombstone` column).
struct OpenTable {
  std::string name;
  Reply<std::optional<std::pair<bool, bool>>> reply;
};
struct AddCommitIdIndex {
  std::string name;
  std::int64_t commit_id;
  Reply<void> reply;
};
struct Get {
  std::string sql;
  Bytes key;
  Reply<std::optional<Bytes>> reply;
};
struct GetIfChanged {
  std::string sql;
  Bytes key;
  std::int64_t since;
  Reply<std::optional<Bytes>> reply;
};
struct IsEmpty {
  std::string sql;
  Reply<bool> reply;
};
// Each statement in order with its positional BLOB parameters; the answer is
// the total number of rows changed. The first failure ends the request.
struct Execute {
  std::vector<std::pair<std::string, PositionalParams>> statements;
  Reply<std::uint64_t> reply;
};
// Deletes the listed keys of one table and answers the keys that existed.
// The engine has no RETURNING: the keys are selected, then deleted, in the
// same transaction, in statements of at most kMaxBoundParameters keys.
struct ExecuteReturning {
  std::string table;
  std::vector<Bytes> keys;
  Reply<std::vector<Bytes>> reply;
};
struct ExecuteNamedBatch {
  std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> statements;
  Reply<std::uint64_t> reply;
};
struct CountRange {
  std::string sql;
  std::optional<Bytes> from;
  std::optional<Bytes> until_before;
  Reply<std::uint64_t> reply;
};
struct GetChanged {
  std::string sql;
  std::int64_t since;
  RowSender rows;
  runtime::oneshot::Sender<Result<void>> done;
};
struct Commit {
  Reply<void> reply;
};
struct ListTablesWithPrefix {
  std::string prefix;
  Reply<std::vector<std::string>> reply;
};
// Two schema statements run afresh (the table, then its index).
struct EnsureIndex {
  std::string create_table_sql;
  std::string create_index_sql;
  Reply<void> reply;
};
struct DropIndex {
  std::string sql;
  Reply<void> reply;
};
// A producer started on the worker (see the top of this file).
struct Stream {
  enum class Kind : std::uint8_t { GetMultiple, GetRange, GetRangeFiltered, IndexScan, Other };
  Kind kind;
  StreamStart start;
};
// Synchronous work with the connection on the worker thread. It answers on
// a reply channel of its own; it must not keep the connection.
struct Run {
  std::move_only_function<void(Connection&)> work;
};
}  // namespace signal

using TxnWorkerSignal =
    std::variant<signal::CreateTable, signal::DeleteTable, signal::OpenTable, signal::AddCommitIdIndex, signal::Get,
                 signal::GetIfChanged, signal::IsEmpty, signal::Execute, signal::ExecuteReturning,
                 signal::ExecuteNamedBatch, signal::CountRange, signal::GetChanged, signal::Commit,
                 signal::ListTablesWithPrefix, signal::EnsureIndex, signal::DropIndex, signal::Stream, signal::Run>;

// The asynchronous side's end of the request channel.
class TxnWorkerHandle {
 public:
  TxnWorkerHandle() = default;
  explicit TxnWorkerHandle(runtime::mpsc::Sender<TxnWorkerSignal> tx) : tx_(std::move(tx)) {}

  // Queues a request without waiting; `SendError` when the worker has ended
  // (the request, with its reply sender, is dropped on the spot).
  Result<void> signal(TxnWorkerSignal sig) const;
  bool is_open() const { return tx_.has_value(); }
  // Closes this end: the worker ends once nothing else holds a sender.
  void close() { tx_.reset(); }

  // Sends a request built by `make(reply_sender)` and awaits its answer:
  // `SendError` when the worker has ended, `RecvError` ("Channel
  // disconnected") when it drops the request unanswered.
  template <class T, class Make>
  runtime::Task<Result<T>> request(Make make) const {
    auto [tx, rx] = runtime::oneshot::channel<Result<T>>();
    if (auto sent = signal(TxnWorkerSignal(make(std::move(tx)))); !sent) co_return std::unexpected(sent.error());
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(BackendError::recv_disconnected());
    co_return std::move(*got);
  }

 private:
  std::optional<runtime::mpsc::Sender<TxnWorkerSignal>> tx_;
};

// The worker's per-transaction handler state.
struct TxnWorkerSignalHandler {
  bool is_write = false;
  // The counter value the first Commit computed.
  std::optional<std::uint64_t> next_tx_id;
};

// How the handler answered one request.
namespace answer {
struct Done {};
struct StartStream {
  StreamTask task;
};
struct Commit {
  Reply<void> reply;
};
}  // namespace answer
using WorkerAnswer = std::variant<answer::Done, answer::StartStream, answer::Commit, BackendError>;

// Runs one request on the worker thread with the transaction's connection.
WorkerAnswer handle_worker_signal(TxnWorkerSignalHandler& handler, TxnWorkerSignal signal, Connection& conn);

// The caller's end of a row channel as a stream. With `done`, the
// producer's final outcome: a failure becomes the stream's last item, and a
// producer that vanished without an outcome gives RecvError, so a cut-short
// stream never looks complete.
store_backend::RowStream row_stream(RowReceiver rows,
                                    std::optional<runtime::oneshot::Receiver<Result<void>>> done = std::nullopt);

// Sends `rows` in batches of kRowBatchSize on `tx` (awaiting free room);
// false once the receiver is gone.
runtime::Task<bool> send_row_batch(const RowSender& tx, std::vector<KvRow> batch);

}  // namespace zelto::backend_sqlite3
