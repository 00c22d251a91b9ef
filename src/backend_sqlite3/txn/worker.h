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
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <chrono>
#include <mutex>

#include "backend_sqlite3/connection.h"
#include "backend_sqlite3/txn/owning_sqlite_txn.h"
#include "backend_sqlite3/schema/schema.h"
#include "backend_sqlite3/schema/table_set.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store_backend/stream.h"

namespace zelto::backend_sqlite3 {

class EnvInner;

template <class T>
using Reply = runtime::oneshot::Sender<Result<T>>;

// Rows travel in batches of at most this many rows, a batch ending early
// once it holds kRowBatchBytes of keys and values. The row channels' sizes
// are counted in such batches. Each batch is one hand-off from the worker's
// thread to the consumer's, so a long scan pays for far fewer of them with 256
// rows than with a few dozen; the byte cap keeps a batch of large values small.
inline constexpr std::size_t kRowBatchSize = 256;
inline constexpr std::size_t kRowBatchBytes = std::size_t{1} << 20;
// SQLite's limit on bound parameters per statement in the engine we link (its
// default build allows no more), which also sizes the multi-row statements.
inline constexpr std::size_t kMaxBoundParameters = 999;

// A batch of rows in one buffer. The producer appends each row's bytes as
// SQLite hands them over; the consumer makes the stream's owned rows on its
// own thread. A batch costs two allocations instead of two per row, and no
// row is allocated on one thread and freed on another.
class RowBatch {
 public:
  RowBatch() = default;
  // Room for about as much as `like` held.
  static RowBatch sized_like(const RowBatch& like);

  void push(ByteView key, ByteView value);
  // Room for `rows` more rows of `bytes` bytes in all.
  void reserve(std::size_t rows, std::size_t bytes);
  std::size_t size() const noexcept { return ends_.size() / 2; }
  bool empty() const noexcept { return ends_.empty(); }
  std::size_t byte_size() const noexcept { return bytes_.size(); }
  // Whether the batch should go: kRowBatchSize rows or kRowBatchBytes bytes.
  bool full() const noexcept { return size() >= kRowBatchSize || bytes_.size() >= kRowBatchBytes; }
  ByteView key(std::size_t i) const noexcept;
  ByteView value(std::size_t i) const noexcept;
  // Appends every row to `out` as owned rows.
  void append_to(std::vector<KvRow>& out) const;
  std::vector<KvRow> to_rows() const;

 private:
  std::vector<std::uint8_t> bytes_;
  // Per row, where its key ends and where its value ends.
  std::vector<std::size_t> ends_;
};

// Steps `stmt` once and appends the row (key column 0, value column 1, both
// BLOBs) to `batch`; false when the statement is done.
Result<bool> next_kv_row_into(Statement& stmt, RowBatch& batch);

// One message on a row channel: a batch of rows, or the failure that ends
// the stream (always the last message).
using RowMessage = Result<RowBatch>;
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
// Parameters that point into the requester's own bytes: sent only with
// TxnWorkerHandle::request_borrowing, which keeps those bytes alive for as long
// as the worker may read them.
using BorrowedParams = std::vector<ByteView>;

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
// With `commit_id`, every statement has one parameter more, after its BLOBs,
// which takes the id as an INTEGER.
struct Execute {
  std::vector<std::pair<std::string, PositionalParams>> statements;
  Reply<std::uint64_t> reply;
  std::optional<std::int64_t> commit_id;
};
// Execute's statements with parameters borrowed from the requester (a put_batch's
// rows). Run only while the requester still waits for the answer.
struct ExecuteBorrowed {
  std::vector<std::pair<std::string, BorrowedParams>> statements;
  Reply<std::uint64_t> reply;
  std::optional<std::int64_t> commit_id;
  // The statements insert rows said to be new, leaving out any that is stored (put_batch's
  // `as_new` texts): a statement that left one out is undone and its replacement run instead.
  bool as_new = false;
};
// Writes one document row (key and value, the commit id as ?3): the rewrite in
// place, and only when that changed no row, the replacement. The answer is the
// count of the one that changed the row. The key and value are borrowed from the
// requester, as ExecuteBorrowed's parameters are.
struct PutDocument {
  std::shared_ptr<const DocumentWriteTexts> texts;
  bool tombstone;
  std::array<ByteView, 2> key_and_value;
  std::int64_t commit_id;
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
// The listed tables that exist and hold no row: the table list read once, each table's first
// row looked for by a statement made for it alone.
struct EmptyTables {
  std::vector<std::string> names;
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
                 signal::GetIfChanged, signal::IsEmpty, signal::Execute, signal::ExecuteBorrowed, signal::PutDocument, signal::ExecuteReturning,
                 signal::ExecuteNamedBatch, signal::CountRange, signal::GetChanged, signal::Commit,
                 signal::ListTablesWithPrefix, signal::EmptyTables, signal::EnsureIndex, signal::DropIndex, signal::Stream, signal::Run>;

// The worker's per-transaction handler state.
struct TxnWorkerSignalHandler {
  bool is_write = false;
  // The counter value a commit stores: for a write transaction, the id it
  // was begun with; otherwise computed by the first Commit.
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

// Runs one request with the transaction's connection (on the worker thread,
// or inline on the requesting thread while it holds the lane).
WorkerAnswer handle_worker_signal(TxnWorkerSignalHandler& handler, TxnWorkerSignal signal, Connection& conn);

// Who may use a transaction's connection at a given moment. SQLite needs
// a connection used by one thread at a time, not always the same one: the
// worker thread uses it for the requests it was sent and for the producers
// of open streams, and the requesting task may use it itself for a short
// request while the worker has nothing queued and no stream open. Such a
// request does the same SQLite work without the two sleeping hand-offs of
// a round trip (waking the worker, then waking the requester). Requests
// still run in the order they were made: one queued behind others goes to
// the worker.
//
// A read transaction is begun on the requesting thread (a deferred BEGIN in
// WAL mode does not wait for writers), and so is a write transaction of a
// caller whose thread may block (runtime::this_thread_may_block), or of any
// caller when the write lock is free at once; its worker starts only with the
// first request that needs one, and a transaction made of short requests
// never hands anything to another thread, its commit included (a write's
// commit waits for the disk in place). A blocking caller runs every request inline that starts
// no stream, and its worker is a task of its own runtime, driven on its own
// thread.
class TxnLane {
 public:
  // `began_where_may_block`: the transaction begins on a thread that may
  // block (runtime::this_thread_may_block); only then may a long request
  // run inline.
  explicit TxnLane(bool began_where_may_block) : began_where_may_block_(began_where_may_block) {}
  ~TxnLane();

  // The begun transaction, put here by the worker's routine before its start
  // report goes out, so the first request already finds it. `requests` is the
  // sending end of that worker's request channel, given before it starts.
  void connect_worker(runtime::mpsc::Sender<TxnWorkerSignal> requests);
  void attach(AcquiredTransaction txn);
  // A transaction begun on the requesting thread. Its worker, and the channel
  // its requests go on, are made with the first request that needs the worker
  // (start_txn_worker in `env`'s pool), at most once: a transaction of short
  // requests makes neither.
  void attach_unstarted(AcquiredTransaction txn, std::shared_ptr<EnvInner> env);
  // The requester lets go: a transaction whose worker never started ends
  // here (rolled back unless a commit ended it already); a worker that runs
  // sees its request channel close, and ends it.
  void requester_closed();

  // ---- the worker's side
  // A request taken off the channel, handled with the connection. With a
  // commit or a failure the transaction leaves the lane with it: the worker
  // ends it.
  struct Handled {
    WorkerAnswer answer;
    std::optional<AcquiredTransaction> ended;
  };
  Handled handle_queued(TxnWorkerSignal sig);
  // A producer started by handle_queued has finished (its frame is gone).
  void stream_finished();
  // What is left at the worker's end: the transaction when nobody ended it,
  // and the failure of a commit that ran on the requester's thread.
  std::pair<std::optional<AcquiredTransaction>, std::optional<BackendError>> take_rest();
  // When the transaction began on the requesting thread (none when its worker began it).
  std::optional<std::chrono::steady_clock::time_point> began_here();

  // How many requests were handed to the worker thread so far.
  std::size_t handed_to_worker();

  // ---- statements a reader steps itself between requests (index cursors)
  // A statement kept open from one step to the next. The lane drops it when the
  // transaction leaves, before the connection goes back to the pool: a statement
  // left open there would hold its read snapshot for the next user. `ended` then
  // tells its reader. Both are touched only where the connection is used.
  struct HeldStatement {
    std::optional<Statement> stmt;
    bool ended = false;
  };
  // Registers `held`; a transaction that has ended already marks it at once.
  void hold(const std::shared_ptr<HeldStatement>& held);
  // Its reader lets go: the statement is reset where the connection is free now, or
  // by the worker before its next use of it (a stream may be using it meanwhile).
  void release(std::shared_ptr<HeldStatement> held);
  enum class Here : std::uint8_t { Ran, Busy, Ended };
  // Runs `work` with the connection on the calling thread, under the lane's lock,
  // when no request waits for the worker and no stream is open (Busy otherwise,
  // Ended when the transaction is gone). `work` must be short and not block.
  // A template, so that the work is called as it is: no function object to allocate for it.
  template <class Work>
  Here run_here(Work&& work) {
    std::lock_guard lk(mu_);
    if (!txn_) return Here::Ended;
    if (queued_ != 0 || streams_ != 0) return Here::Busy;
    reset_released_locked();
    work(txn_->connection());
    return Here::Ran;
  }

 private:
  friend class TxnWorkerHandle;
  bool idle_locked() const { return txn_.has_value() && queued_ == 0 && streams_ == 0; }
  // Drops every held statement and the released ones; before txn_ leaves the lane.
  void end_held_locked();
  // Resets released statements; only where nothing else uses the connection.
  void reset_released_locked() { released_.clear(); }
  // Runs `sig` on the calling thread; `lk` holds mu_ and may be released.
  void run_inline(std::unique_lock<std::mutex>& lk, TxnWorkerSignal sig);
  // Makes the request channel and starts the worker of a transaction attached unstarted;
  // false when no worker thread could be started. Under mu_.
  bool start_worker_locked(const std::shared_ptr<TxnLane>& self);

  std::mutex mu_;
  // Held from begin to the end of the transaction, by whoever ends it.
  std::optional<AcquiredTransaction> txn_;
  TxnWorkerSignalHandler handler_;
  // Requests sent to the worker and not yet handled.
  std::size_t queued_ = 0;
  // Requests ever sent to the worker.
  std::size_t handed_ = 0;
  // Producers started on the worker and not yet finished.
  std::size_t streams_ = 0;
  // The failure of a commit that ran on the requester's thread; the worker
  // reports it as its outcome, as if it had run the commit.
  std::optional<BackendError> failure_;
  // Whether the transaction has a worker: none yet (begun here, or ended before
  // one was needed), or started, with the sending end of its requests.
  enum class Worker : std::uint8_t { none, unstarted, started };
  Worker worker_ = Worker::none;
  std::optional<runtime::mpsc::Sender<TxnWorkerSignal>> requests_;
  // The environment a worker is started in; held only while it is unstarted.
  std::shared_ptr<EnvInner> unstarted_env_;
  // For the duration metric of a transaction begun on the requesting thread.
  std::optional<std::chrono::steady_clock::time_point> began_;
  bool is_write_ = false;
  const bool began_where_may_block_;
  std::vector<std::weak_ptr<HeldStatement>> held_;
  // Statements let go while a stream had the connection.
  std::vector<Statement> released_;
};

// The asynchronous side's end of the request channel.
class TxnWorkerHandle {
 public:
  // Where a request may run.
  enum class Route : std::uint8_t {
    worker,            // on the worker (inline only for a caller whose thread may block)
    inline_when_idle,  // on the calling thread when the worker is idle (short requests only)
  };

  TxnWorkerHandle() = default;
  explicit TxnWorkerHandle(std::shared_ptr<TxnLane> lane) : lane_(std::move(lane)), open_(lane_ != nullptr) {}
  TxnWorkerHandle(TxnWorkerHandle&& o) noexcept : lane_(std::move(o.lane_)), open_(std::exchange(o.open_, false)) {}
  TxnWorkerHandle& operator=(TxnWorkerHandle&& o) noexcept {
    lane_ = std::move(o.lane_);
    open_ = std::exchange(o.open_, false);
    return *this;
  }

  // Queues a request without waiting (or, routed inline, runs it at once);
  // `SendError` when the worker has ended (the request, with its reply
  // sender, is dropped on the spot).
  Result<void> signal(TxnWorkerSignal sig, Route route = Route::worker) const;
  bool is_open() const { return open_; }
  // The lane of the transaction's connection; null for a handle without one.
  const std::shared_ptr<TxnLane>& lane() const noexcept { return lane_; }
  // Closes this end: the worker ends once nothing else holds a sender (a
  // transaction without a worker ends here).
  void close() {
    if (!std::exchange(open_, false)) return;
    lane_->requester_closed();
  }

  // Sends a request built by `make(reply_sender)` and awaits its answer:
  // `SendError` when the worker has ended, `RecvError` ("Channel
  // disconnected") when it drops the request unanswered.
  template <class T, class Make>
  runtime::Task<Result<T>> request(Make make, Route route = Route::worker) const {
    auto [tx, rx] = runtime::oneshot::channel<Result<T>>();
    if (auto sent = signal(TxnWorkerSignal(make(std::move(tx))), route); !sent) co_return std::unexpected(sent.error());
    // An answer given inline is taken as it stands, without the frame of a wait: most requests
    // of a short transaction are answered so.
    if (auto now = rx.try_recv()) {
      runtime::detail::share_deferred_wakes();
      co_return std::move(*now);
    }
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(BackendError::recv_disconnected());
    co_return std::move(*got);
  }

  // request() run on the calling thread when the lane is idle, as a plain call: none, with nothing
  // sent, when a request waits for the worker or a stream is open.
  template <class T, class Make>
  std::optional<Result<T>> try_request_here(Make make) const {
    if (!open_ || !lane_) return std::nullopt;
    auto [tx, rx] = runtime::oneshot::channel<Result<T>>();
    {
      std::unique_lock lk(lane_->mu_);
      if (!lane_->idle_locked()) return std::nullopt;
      lane_->run_inline(lk, TxnWorkerSignal(make(std::move(tx))));
    }
    // Run inline, the request was answered or dropped unanswered with the transaction it ended.
    auto now = rx.try_recv();
    runtime::detail::share_deferred_wakes();
    if (!now) return Result<T>(std::unexpect, BackendError::recv_disconnected());
    return std::move(*now);
  }

  // request() for a request whose parameters point into the caller's bytes (ExecuteBorrowed,
  // PutDocument). The worker reads them under the lane's lock, and only after checking that the
  // answer's receiver is still there; this end lets go of the receiver under the same lock. So a
  // caller whose frame goes before the answer came (a cancelled await) first waits out a run that
  // has begun, and a run that has not begun never reads the bytes: the worker fails the
  // transaction instead. The bytes belong to the caller's frames, which go only after this one.
  template <class T, class Make>
  runtime::Task<Result<T>> request_borrowing(Make make, Route route = Route::worker) const {
    struct LetGo {
      std::shared_ptr<TxnLane> lane;
      std::optional<runtime::oneshot::Receiver<Result<T>>> rx;
      bool answered = false;
      ~LetGo() {
        if (answered || !rx) return;
        std::lock_guard lk(lane->mu_);
        rx.reset();
      }
    };
    auto [tx, rx] = runtime::oneshot::channel<Result<T>>();
    LetGo held{lane_, std::move(rx)};
    if (auto sent = signal(TxnWorkerSignal(make(std::move(tx))), route); !sent) co_return std::unexpected(sent.error());
    if (auto now = held.rx->try_recv()) {
      held.answered = true;
      runtime::detail::share_deferred_wakes();
      co_return std::move(*now);
    }
    auto got = co_await held.rx->recv();
    held.answered = true;
    if (!got) co_return std::unexpected(BackendError::recv_disconnected());
    co_return std::move(*got);
  }

 private:
  std::shared_ptr<TxnLane> lane_;
  bool open_ = false;
};

// Starts the worker of a transaction begun on the requesting thread, taking `requests` (defined
// with the worker loop, in environment.cc); false when no thread could be started.
bool start_txn_worker(const std::shared_ptr<EnvInner>& env, std::shared_ptr<TxnLane> lane,
                      runtime::mpsc::Receiver<TxnWorkerSignal> requests, bool is_write);


// The caller's end of a row channel as a stream. A failure the producer sends is the stream's
// last item; with `operation` (a read's name, text that lives for ever: "get_range",
// "get_range_filtered", "get_multiple") it is also logged at ERROR as "Error while streaming
// <operation>: <error>". With `done`, the producer's final outcome: a failure becomes the last
// item, and a producer that vanished without an outcome (a commit drops the producers still
// running) gives `Other` "get_changed worker dropped completion signal: ...", so a cut-short
// stream never looks complete.
store_backend::RowStream row_stream(RowReceiver rows,
                                    std::optional<runtime::oneshot::Receiver<Result<void>>> done = std::nullopt,
                                    std::string_view operation = {});

// Sends one batch on `tx` (awaiting free room); false once the receiver is
// gone.
runtime::Task<bool> send_row_batch(const RowSender& tx, RowBatch batch);

}  // namespace zelto::backend_sqlite3
