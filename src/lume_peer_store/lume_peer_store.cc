#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/state.h"

#include <chrono>
#include <mutex>
#include <random>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/migrations/migrator.h"
#include "lume_peer_store/sender.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/write/local_peer.h"
#include "runtime/children.h"
#include "runtime/ready.h"
#include "store/wakeup.h"
#include "system_info/backend_sqlite3_callback.h"
#include "time/backend.h"
#include "time/generic.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::lume_peer_store {

namespace {
constexpr std::string_view kTarget = "zelto_lume_peer_store::lume_peer_store";
constexpr std::string_view kEpochKey = "epoch";
constexpr std::string_view kSuppressedFolder = "suppressed_doc";

using store_write_transaction_context::SharedWriteTransactionContext;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;
using store_write_transaction_context::WriteTransactionContextHandle;

std::int64_t whole_secs(time::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
}  // namespace

std::uint64_t new_random_epoch() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng();
}


logging::Level acquired_log_level(time::Duration waited) {
  auto w = whole_secs(waited);
  if (w < 10) return logging::Level::Trace;
  if (w < 31) return logging::Level::Debug;
  return logging::Level::Info;
}

logging::Level waiting_log_level(time::Duration waited) {
  auto e = whole_secs(waited);
  if (e < 10) return logging::Level::Trace;
  if (e < 31) return logging::Level::Debug;
  if (e < 121) return logging::Level::Warn;
  return logging::Level::Error;
}

namespace {

// Logs how long a waiting writer has waited and whom it waits for; nothing once it is the active
// one.
void log_waiting_writer(time::Instant start, const WriteTransactionContextHandle& handle) {
  auto elapsed = start.elapsed();
  auto level = waiting_log_level(elapsed);
  auto queue_depth = handle.waiting_count();
  auto active = handle.active();
  if (active == handle.context()) return;
  if (!logging::enabled(level)) return;
  auto message = fmt::format("Waiting for write transaction (elapsed: {}s)", whole_secs(elapsed));
  auto originator = handle.context()->to_string();
  if (!active) {
    ZLOG_EVENT(level, kTarget, message, logging::field("originator", originator),
               logging::field("blocked_by", "no blocking transaction"), logging::field("queue_depth", queue_depth));
    return;
  }
  auto blocked_by = active->to_string();
  auto active_for = active->active_for();
  auto operation = active->current_operation_hint();
  if (active_for && operation) {
    ZLOG_EVENT(level, kTarget, message, logging::field("originator", originator),
               logging::field("blocked_by", blocked_by),
               logging::field("blocked_by_active_secs", whole_secs(*active_for)),
               logging::field("blocked_by_operation", *operation), logging::field("queue_depth", queue_depth));
  } else if (active_for) {
    ZLOG_EVENT(level, kTarget, message, logging::field("originator", originator),
               logging::field("blocked_by", blocked_by),
               logging::field("blocked_by_active_secs", whole_secs(*active_for)),
               logging::field("queue_depth", queue_depth));
  } else if (operation) {
    ZLOG_EVENT(level, kTarget, message, logging::field("originator", originator),
               logging::field("blocked_by", blocked_by), logging::field("blocked_by_operation", *operation),
               logging::field("queue_depth", queue_depth));
  } else {
    ZLOG_EVENT(level, kTarget, message, logging::field("originator", originator),
               logging::field("blocked_by", blocked_by), logging::field("queue_depth", queue_depth));
  }
}

// What admits a writer: the backend's write transaction, then the sender's lock.
struct Admission {
  std::unique_ptr<store_backend::WriteTransaction> backend;
  std::optional<sender::MonotonicSenderGuard> guard;
};

// The caller awaits this to its end, so the references stay valid.
runtime::Task<Result<Admission>> admit(store_backend::Backend& backend, propagation::PropagationTracker& tracker,
                                       sender::MonotonicSender& monotonic_sender,
                                       const WriteTransactionContextHandle& handle, transaction::WriteTimings& timings) {
  auto backend_txn = co_await backend.write_transaction_no_timeout();
  if (!backend_txn) co_return std::unexpected(Error(std::move(backend_txn.error())));
  timings.backend_acquired_at = time::Instant::now();
  auto level = acquired_log_level(timings.backend_acquired_at - timings.requested_at);
  const std::uint64_t id = (*backend_txn)->id();
  tracker.reconcile(id);
  ZLOG_EVENT(level, kTarget, "Write txn acquired", logging::field("txn_id", id),
             logging::field("originator", handle.context()->to_string()));
  auto guard = co_await monotonic_sender.lock();
  timings.monotonic_acquired_at = time::Instant::now();
  co_return Admission{std::move(*backend_txn), std::move(guard)};
}

// Admits the writer into `into`. Only a writer that has to wait arms the limit, which logs each
// period how long it has waited and whom for; one admitted at once arms no timer and spawns nothing.
runtime::Task<void> admitted_into(std::optional<Result<Admission>>& into, const LumePeerStore::State& state,
                                  const WriteTransactionContextHandle& handle, transaction::WriteTimings& timings) {
  const auto requested_at = timings.requested_at;
  auto period = std::chrono::milliseconds(std::max<std::uint64_t>(1, state.params->get<std::uint64_t>("write_txn_trace_interval_ms")));
  auto admission = admit(*state.backend, *state.propagation_tracker, *state.monotonic_sender, handle, timings);
  auto admitted = co_await runtime::within(std::move(admission), time::ClockLimit(period), [&handle, requested_at] {
    log_waiting_writer(requested_at, handle);
    return false;
  });
  if (!admitted) zelto::panic("a writer's admission is never given up");
  into.emplace(std::move(*admitted));
}

// An undelivered Started event (nobody listens) is dropped; the transaction goes on.
runtime::Task<void> send_started(sender::MonotonicSenderGuard& guard, const TxnOriginator& originator,
                                 std::uint64_t id) {
  (void)co_await guard.send(store::event::DatabaseEvent::started(originator, id));
}

// The begun transaction as `Out`, built from `place...` and its parts: an outcome that holds it
// is made with the transaction in its place rather than moved into it.
template <class Out = WriteTransaction, class... Place>
Out begun_transaction(Admission&& admitted, std::uint64_t id, const transaction::WriteTimings& timings,
                      WriteTransactionContextHandle&& handle,
                      const std::shared_ptr<propagation::PropagationTracker>& tracker, Place... place) {
  const auto& originator = handle.context()->originator();
  auto traces = transaction::TransactionPropagationTraceState::deferred(tracker, originator);
  return Out(place..., std::move(admitted.backend), id, std::move(*admitted.guard), timings, std::move(handle),
             std::move(traces));
}

// The registered writer admitted, its context entered and its Started event sent. Its waits go
// through tasks of their own, so that the frame holds one admission's outcome.
runtime::Task<Result<WriteTransaction>> admitted_transaction(std::shared_ptr<LumePeerStore::State> state,
                                                             WriteTransactionContextHandle handle,
                                                             time::Instant requested_at) {
  transaction::WriteTimings timings{requested_at, requested_at, requested_at, requested_at};
  std::optional<Result<Admission>> admitted;
  co_await admitted_into(admitted, *state, handle, timings);
  if (!*admitted) co_return std::unexpected(std::move(admitted->error()));
  const std::uint64_t id = (*admitted)->backend->id();
  handle.enter_context(id);
  timings.context_entered_at = time::Instant::now();
  co_await send_started(*(*admitted)->guard, handle.context()->originator(), id);
  co_return begun_transaction(std::move(**admitted), id, timings, std::move(handle), state->propagation_tracker);
}

// The rest of a writer admitted in place whose Started event met a full channel: the wait for
// room, then the transaction.
runtime::Task<Result<WriteTransaction>> started_after_room(std::shared_ptr<LumePeerStore::State> state,
                                                           WriteTransactionContextHandle handle,
                                                           transaction::WriteTimings timings, Admission admitted,
                                                           store::event::DatabaseEvent started, time::Instant start) {
  // An undelivered Started event (nobody listens) is dropped; the transaction goes on.
  (void)co_await admitted.guard->send_waiting(std::move(started), start);
  const std::uint64_t id = admitted.backend->id();
  co_return begun_transaction(std::move(admitted), id, timings, std::move(handle), state->propagation_tracker);
}

// admitted_transaction's steps as plain calls, when the sender's lock and the backend's write are
// both free at once (the lock is taken first, so that neither is held while waiting for the
// other): the transaction, or the wait for room for its Started event as a task. When either is
// not free, admitted_transaction itself, with nothing taken. Made where it is returned: each move
// of the outcome moves every part of the transaction.
using Admitted = std::variant<Result<WriteTransaction>, runtime::Task<Result<WriteTransaction>>>;
Admitted admitted_here(const std::shared_ptr<LumePeerStore::State>& state, WriteTransactionContextHandle&& handle,
                       time::Instant requested_at) {
  auto guard = state->monotonic_sender->try_lock();
  decltype(state->backend->try_write_transaction_no_timeout_now()) backend_txn;
  if (guard) backend_txn = state->backend->try_write_transaction_no_timeout_now();
  if (!backend_txn) {
    guard.reset();
    return Admitted(std::in_place_index<1>, admitted_transaction(state, std::move(handle), requested_at));
  }
  if (!*backend_txn) return Admitted(Result<WriteTransaction>(std::unexpect, Error(std::move(backend_txn->error()))));
  transaction::WriteTimings timings{requested_at, requested_at, requested_at, requested_at};
  timings.backend_acquired_at = time::Instant::now();
  auto level = acquired_log_level(timings.backend_acquired_at - timings.requested_at);
  const std::uint64_t id = (**backend_txn)->id();
  state->propagation_tracker->reconcile(id);
  ZLOG_EVENT(level, kTarget, "Write txn acquired", logging::field("txn_id", id),
             logging::field("originator", handle.context()->to_string()));
  timings.monotonic_acquired_at = time::Instant::now();
  Admission admitted{std::move(**backend_txn), std::move(guard)};
  handle.enter_context(id);
  timings.context_entered_at = time::Instant::now();
  auto started = store::event::DatabaseEvent::started(handle.context()->originator(), id);
  time::Instant start;
  if (!admitted.guard->try_send_now(started, start)) {
    return Admitted(
        started_after_room(state, std::move(handle), timings, std::move(admitted), std::move(started), start));
  }
  return begun_transaction<Admitted>(std::move(admitted), id, timings, std::move(handle), state->propagation_tracker,
                                     std::in_place_index<0>, std::in_place);
}

// Built outside the coroutines: GCC keeps a braced list's backing array in the frame badly.
store_backend::Path epoch_path() { return store_backend::Path{store_backend::as_bytes(kEpochKey)}; }

store_backend::Path suppressed_path(std::string_view collection, const types::DocumentId& id) {
  return store_backend::Path{store_backend::as_bytes(kSuppressedFolder), store_backend::as_bytes(collection), id.bytes()};
}

}  // namespace

std::optional<std::uint64_t> epoch_without_read(CommittedEpoch& committed, WriteTransaction& txn) {
  if (auto cached = txn.epoch_cache()) return cached;
  if (auto known = committed.get()) {
    txn.set_epoch_cache(*known);
    return known;
  }
  return std::nullopt;
}

std::optional<crdt::ActorId> actor_id_without_read(const LumePeerStore::State& state, WriteTransaction& txn) {
  auto epoch = epoch_without_read(*state.committed_epoch, txn);
  if (!epoch) return std::nullopt;
  return crdt::ActorId::from_siteid64_epoch64(state.site_id, *epoch);
}

namespace {

// The stored epoch: none when absent; a storage or decoding failure is the store's database error.
template <Token K>
runtime::Task<Result<std::optional<std::uint64_t>>> read_stored_epoch(const store_backend::Metadata& metadata,
                                                                      CommittedEpoch& committed, Transaction<K>& txn) {
  constexpr bool kWrite = K == Token::ReadWrite;
  if constexpr (kWrite) {
    if (auto known = epoch_without_read(committed, txn)) co_return known;
  } else if (auto cached = txn.epoch_cache()) {
    co_return cached;
  }
  auto stored = co_await metadata.get_vesk<std::uint64_t>(txn.backend(), epoch_path());
  if (!stored) co_return std::unexpected(Error::database_from_metadata(std::move(stored.error())));
  if (*stored) {
    txn.set_epoch_cache(**stored);
    if constexpr (kWrite) committed.set(**stored);
  }
  co_return *stored;
}

}  // namespace

// ---------------------------------------------------------------- construction

namespace {

// The database's vacuum reports into the instance's system information, when it has one. A store
// opened again on the same instance finds its namespace taken and reports nothing new.
std::optional<backend_sqlite3::BackendCallback> system_info_callback(const service_registry::ServiceRegistry& registry) {
  auto info = registry.try_get<system_info::SystemInfo>();
  if (!info) return std::nullopt;
  auto sender = info->register_namespace(system_info::kBackendSqlite3Namespace);
  if (!sender) {
    ZLOG_WARN(kTarget, "the store's database does not report into system information",
              logging::display("error", sender.error().message()));
    return std::nullopt;
  }
  return system_info::make_backend_callback(std::move(*sender));
}

}  // namespace

namespace {

// The builder of the store's database under the instance's passphrase, which it takes (the builder
// wipes the text it is handed; every other copy is a wiping Passphrase). With a passphrase the
// labels are held from before anything of the store is read, so that no metric of its collections
// is ever labelled with a name.
backend_sqlite3::builder::Builder store_builder(std::filesystem::path dir, const service_registry::ServiceRegistry& registry,
                                                std::optional<backend_sqlite3::Passphrase>& passphrase,
                                                std::optional<logging::SecretSchema>& secret_labels) {
  auto builder = backend_sqlite3::builder::Builder(std::move(dir), registry).primary_store();
  if (passphrase) {
    builder = std::move(builder).with_encryption(std::string(passphrase->expose()));
    secret_labels.emplace();
  }
  passphrase.reset();
  return builder;
}

}  // namespace

struct OpenAhead::Opening {
  // Held from before anything of the store is read, as `open` holds its own.
  std::optional<logging::SecretSchema> secret_labels;
  std::shared_ptr<backend_sqlite3::builder::OpeningAhead> database;
};

OpenAhead::OpenAhead(std::unique_ptr<Opening> opening) : opening_(std::move(opening)) {}
OpenAhead::~OpenAhead() = default;

std::shared_ptr<OpenAhead> OpenAhead::start(std::filesystem::path dir, std::optional<backend_sqlite3::Passphrase> passphrase,
                                            service_registry::ServiceRegistry registry) {
  auto opening = std::make_unique<Opening>();
  auto builder = store_builder(std::move(dir), registry, passphrase, opening->secret_labels);
  opening->database = backend_sqlite3::builder::OpeningAhead::start(std::move(builder), registry, "store_database_opening");
  return std::make_shared<OpenAhead>(std::move(opening));
}

runtime::Task<void> OpenAhead::let_go() {
  co_await opening_->database->let_go();
  opening_->secret_labels.reset();
}

runtime::Task<Result<LumePeerStore>> LumePeerStore::open(std::filesystem::path dir, std::optional<std::uint64_t> site_id,
                                                         std::optional<backend_sqlite3::Passphrase> passphrase,
                                                         service_registry::ServiceRegistry registry,
                                                         shutdown::WeakKeepAlive shutdown_keepalive, OpenHooks hooks,
                                                         std::shared_ptr<OpenAhead> ahead) {
  std::optional<store_backend::Result<backend_sqlite3::builder::Prepared>> prepared;
  std::optional<logging::SecretSchema> secret_labels;
  if (ahead && ahead->opening_->database->dir() == dir) {
    prepared = co_await ahead->opening_->database->take();
    if (prepared) secret_labels = std::move(ahead->opening_->secret_labels);
    ahead->opening_->secret_labels.reset();
  }
  // The namespace is taken at the same point whichever way the database was opened.
  auto callback = system_info_callback(registry);
  store_backend::Result<std::shared_ptr<backend_sqlite3::Backend>> backend = nullptr;
  if (prepared) {
    passphrase.reset();
    if (!*prepared) co_return std::unexpected(Error(std::move(prepared->error())));
    backend = std::move(**prepared).finish(std::move(callback));
  } else {
    auto builder = store_builder(std::move(dir), registry, passphrase, secret_labels);
    if (callback) builder = std::move(builder).with_callback(std::move(*callback));
    backend = co_await std::move(builder).build();
  }
  if (!backend) co_return std::unexpected(Error(std::move(backend.error())));
  auto stage = (*backend)->env()->stage();
  auto params = backend_sqlite3::parameter_store_of(registry);
  std::shared_ptr<store_backend::Backend> shared = std::move(*backend);
  auto store = co_await open_with_backend(std::move(shared), site_id, std::move(registry), std::move(shutdown_keepalive),
                                          std::move(hooks));
  if (!store) {
    // A refused opening is told once nothing of it holds the database: the environment ends on a
    // thread of its own while the worker of the transaction that failed is still ending, and until
    // then the store counts as in use (a deletion right after the failure would be refused).
    // Bounded as the environment's own wait for its workers is.
    const auto limit = configuration::to_duration(params->get<configuration::Seconds>("sqlite3_env_drop_timeout_secs"));
    (void)co_await time::timeout(limit, stage.wait_for([](const backend_sqlite3::EnvStage& at) {
      return at == backend_sqlite3::EnvStage::Ended;
    }));
    co_return store;
  }
  store->state_->secret_labels = std::move(secret_labels);
  co_return store;
}

runtime::Task<Result<LumePeerStore>> LumePeerStore::open_with_backend(std::shared_ptr<store_backend::Backend> backend,
                                                                      std::optional<std::uint64_t> site_id,
                                                                      service_registry::ServiceRegistry registry,
                                                                      shutdown::WeakKeepAlive shutdown_keepalive,
                                                                      OpenHooks hooks) {
  // The local peer's key reaches the store through this service, which the instance registers
  // beside its identity source before it opens the store.
  if (!registry.try_get<collection::LocalPeerKey>()) {
    ZLOG_WARN(kTarget,
              "identity source is unavailable; locally started propagation traces will not identify the local peer");
  }
  auto params = backend_sqlite3::parameter_store_of(registry);
  auto executor = backend_sqlite3::task_executor_of(registry);
  const std::uint64_t site = site_id.value_or(0);

  // Migrations and the metadata table, in one backend transaction committed only when all of it
  // succeeded. A store already in the current layout is only read: reopening it writes nothing.
  std::shared_ptr<const store_backend::Metadata> metadata;
  if (!hooks.migrate) {
    auto txn = co_await backend->read_transaction();
    if (!txn) co_return std::unexpected(Error(std::move(txn.error())));
    auto current = co_await migrations::Migrator::is_current(**txn);
    if (!current) co_return std::unexpected(Error::migration(std::move(current.error())));
    if (*current) {
      auto table = co_await (*txn)->open_metadata_table();
      if (!table) co_return std::unexpected(Error(std::move(table.error())));
      metadata = std::make_shared<const store_backend::Metadata>(std::move(*table));
    }
    (void)co_await (*txn)->rollback();
  }
  if (!metadata) {
    const bool arkv = params->get<bool>("enable_arkv_document_format");
    auto txn = co_await backend->write_transaction_no_timeout();
    if (!txn) co_return std::unexpected(Error(std::move(txn.error())));
    if (hooks.migrate) {
      auto migrated = co_await hooks.migrate(**txn, site, arkv);
      if (!migrated) co_return std::unexpected(std::move(migrated.error()));
    } else {
      auto migrated = co_await migrations::Migrator::migrate(site, **txn, arkv);
      if (!migrated) co_return std::unexpected(Error::migration(std::move(migrated.error())));
    }
    auto table = co_await (*txn)->open_metadata_table();
    if (!table) co_return std::unexpected(Error(std::move(table.error())));
    metadata = std::make_shared<const store_backend::Metadata>(std::move(*table));
    auto committed = co_await (*txn)->commit();
    if (!committed) co_return std::unexpected(Error(std::move(committed.error())));
  }

  auto capacity = params->get<std::uint64_t>("monotonic_sender_queue_size");
  // The parameter only has a lower bound, and the channel refuses capacities from 2^63 - 1 on by
  // ending the process: a value the host can set must not do that. The channel allocates as it
  // fills, so the largest capacity it takes is as good as any larger one.
  constexpr std::uint64_t kLargestEventQueue = std::uint64_t{1} << 62;
  if (capacity > kLargestEventQueue) {
    ZLOG_WARN(kTarget, "monotonic_sender_queue_size is larger than the event channel allows; using the largest it takes",
              logging::field("configured", capacity), logging::field("used", kLargestEventQueue));
    capacity = kLargestEventQueue;
  }
  // Only the sending sides are kept: a receiver nobody reads would hold every writer back.
  auto events_tx = backpress::channel<store::event::DatabaseEvent>(capacity).first;
  auto commit_tx = std::move(runtime::watch::channel(store::event::CommitInfo::empty()).first);

  auto state = std::make_shared<State>();
  state->metadata = std::move(metadata);
  // How long a writer waits on a full event channel before the receivers holding it full are
  // dropped as lagging.
  const auto lag_timeout =
      configuration::to_duration(params->get<configuration::Milliseconds>("monotonic_sender_lag_timeout_ms"));
  state->monotonic_sender =
      std::make_shared<sender::MonotonicSender>(std::move(events_tx), std::move(commit_tx), *executor, lag_timeout);
  state->sync_scopes = std::make_unique<StoreSyncScopes>(registry);
  state->backend = std::move(backend);
  state->propagation_tracker = std::make_shared<propagation::PropagationTracker>(params);
  state->registry = std::move(registry);
  state->write_parameters = std::make_shared<const collection::WriteParameters>(*params);
  state->params = std::move(params);
  state->executor = std::move(executor);
  state->site_id = site;
  state->shutdown_keepalive = std::move(shutdown_keepalive);
  LumePeerStore store(std::move(state));

  // A store opened again has its epoch: the flags check and the epoch are read in a read
  // transaction, so a reopening takes no write transaction at all (nor the write lock, nor a
  // connection parked for writes that the first read would then have to open beside it). The
  // epoch read here is not kept for writers: only they fill that cache, under the write lock.
  if (!hooks.check_initial_transaction) {
    bool stored_epoch = false;
    {
      auto read = co_await store.read_transaction();
      if (!read) co_return std::unexpected(std::move(read.error()));
      auto target = co_await target_crdt_version(store.caches(), *read);
      if (!target) co_return std::unexpected(std::move(target.error()));
      auto stored = co_await read_stored_epoch(*store.state_->metadata, *store.state_->committed_epoch, *read);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      stored_epoch = stored->has_value();
    }
    if (stored_epoch) co_return store;
  }

  // Settle the epoch: only an absent one is initialised; one that cannot be read fails the open
  // rather than being replaced (that would silently change the actor id). Read again under the
  // write lock, which decides.
  auto txn = co_await store.write_transaction(WriteTransactionContext(TxnOriginator::internal(), "prepare-initial-epoch"));
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  if (hooks.check_initial_transaction) {
    auto checked = co_await hooks.check_initial_transaction(*txn);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  } else {
    // The stored protocol flags must be readable before the store writes in the version they
    // decide: a flag row that cannot be read fails the opening. The version itself is only
    // cached here.
    auto target = co_await target_crdt_version(store.caches(), *txn);
    if (!target) co_return std::unexpected(std::move(target.error()));
  }
  auto stored = co_await read_stored_epoch(*store.state_->metadata, *store.state_->committed_epoch, *txn);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) {
    (void)co_await std::move(*txn).rollback();
  } else {
    auto bumped = co_await store.bump_epoch(*txn);
    if (!bumped) co_return std::unexpected(std::move(bumped.error()));
    auto committed = co_await std::move(*txn).commit();
    if (!committed) co_return std::unexpected(std::move(committed.error()));
  }
  co_return store;
}

// ---------------------------------------------------------------- transactions

std::optional<Result<ReadTransaction>> LumePeerStore::try_read_transaction_now() const {
  auto now = state_->backend->try_read_transaction_now();
  if (!now) return std::nullopt;
  if (!*now) return Result<ReadTransaction>(std::unexpect, Error(std::move(now->error())));
  auto id = (**now)->id();
  return Result<ReadTransaction>(std::in_place, std::move(**now), id);
}

runtime::Task<Result<ReadTransaction>> LumePeerStore::read_transaction() const {
  auto state = state_;
  auto txn = co_await state->backend->read_transaction();
  if (!txn) co_return std::unexpected(Error(std::move(txn.error())));
  auto id = (*txn)->id();
  co_return ReadTransaction(std::move(*txn), id);
}

// A plain call: the writer is registered, and its pending line written, as its task is made, which
// every caller awaits at once. The waiting frame then holds no copy of the context, and stays
// within the size the thread's recycling cache takes.
runtime::Task<Result<WriteTransaction>> LumePeerStore::write_transaction(WriteTransactionContext context) const {
  auto admitted = write_transaction_here(std::move(context));
  if (auto* task = std::get_if<1>(&admitted)) return std::move(*task);
  return runtime::ready(std::move(std::get<0>(admitted)));
}

std::variant<Result<WriteTransaction>, runtime::Task<Result<WriteTransaction>>> LumePeerStore::write_transaction_here(
    WriteTransactionContext context) const {
  const auto requested_at = time::Instant::now();
  auto handle = state_->write_context.register_context(std::move(context));
  ZLOG_DEBUG(kTarget, "Write txn pending", logging::field("originator", logging::FieldValue(handle.context()->to_string())));
  return admitted_here(state_, std::move(handle), requested_at);
}

// ---------------------------------------------------------------- epoch, actor id, suppressed marks

template <Token K>
runtime::Task<Result<std::uint64_t>> LumePeerStore::epoch(Transaction<K>& txn) const {
  auto state = state_;
  auto stored = co_await read_stored_epoch(*state->metadata, *state->committed_epoch, txn);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(Error::database_message("Epoch not initialized"));
  co_return **stored;
}

runtime::Task<Result<void>> LumePeerStore::bump_epoch(WriteTransaction& txn) const {
  auto state = state_;
  const auto epoch = new_random_epoch();
  ZLOG_DEBUG(kTarget, "lume peer store epoch bump", logging::field("new_epoch", epoch));
  state->committed_epoch->clear();
  txn.end_hooks().on_end([committed = state->committed_epoch](auto) { committed->clear(); });
  auto written = co_await state->metadata->put_vesk(txn.backend(), epoch_path(), epoch);
  if (!written) co_return std::unexpected(Error::database_from_metadata(std::move(written.error())));
  txn.set_epoch_cache(epoch);
  co_return Result<void>{};
}

template <Token K>
runtime::Task<Result<crdt::ActorId>> LumePeerStore::actor_id(Transaction<K>& txn) const {
  auto epoch = co_await this->epoch(txn);
  if (!epoch) co_return std::unexpected(std::move(epoch.error()));
  co_return crdt::ActorId::from_siteid64_epoch64(state_->site_id, *epoch);
}

template <Token K>
runtime::Task<Result<bool>> LumePeerStore::is_doc_suppressed(Transaction<K>& txn, std::string_view collection,
                                                             const types::DocumentId& id) const {
  auto state = state_;
  auto mark = co_await state->metadata->get_vesk<store_backend::Unit>(txn.backend(), suppressed_path(collection, id));
  if (!mark) co_return std::unexpected(Error(std::move(mark.error())));
  co_return mark->has_value();
}

runtime::Task<Result<void>> LumePeerStore::set_suppressed_doc_flag(WriteTransaction& txn, std::string_view collection,
                                                                   const types::DocumentId& id) const {
  auto state = state_;
  auto r = co_await state->metadata->put_vesk(txn.backend(), suppressed_path(collection, id), store_backend::Unit{});
  if (!r) co_return std::unexpected(Error(std::move(r.error())));
  co_return Result<void>{};
}

runtime::Task<Result<bool>> LumePeerStore::clear_suppressed_doc_flag(WriteTransaction& txn, std::string_view collection,
                                                                     const types::DocumentId& id) const {
  auto state = state_;
  auto r = co_await state->metadata->del_single(txn.backend(), suppressed_path(collection, id));
  if (!r) co_return std::unexpected(Error(std::move(r.error())));
  co_return *r;
}

template runtime::Task<Result<std::uint64_t>> LumePeerStore::epoch(ReadTransaction&) const;
template runtime::Task<Result<std::uint64_t>> LumePeerStore::epoch(WriteTransaction&) const;
template runtime::Task<Result<crdt::ActorId>> LumePeerStore::actor_id(ReadTransaction&) const;
template runtime::Task<Result<crdt::ActorId>> LumePeerStore::actor_id(WriteTransaction&) const;
template runtime::Task<Result<bool>> LumePeerStore::is_doc_suppressed(ReadTransaction&, std::string_view,
                                                                      const types::DocumentId&) const;
template runtime::Task<Result<bool>> LumePeerStore::is_doc_suppressed(WriteTransaction&, std::string_view,
                                                                      const types::DocumentId&) const;

// ---------------------------------------------------------------- shared parts

std::uint64_t LumePeerStore::site_id() const noexcept { return state_->site_id; }
const store_backend::Metadata& LumePeerStore::metadata() const noexcept { return *state_->metadata; }
const std::shared_ptr<store_backend::Backend>& LumePeerStore::backend() const noexcept { return state_->backend; }
const service_registry::ServiceRegistry& LumePeerStore::registry() const noexcept { return state_->registry; }
const shutdown::WeakKeepAlive& LumePeerStore::shutdown_keepalive() const noexcept { return state_->shutdown_keepalive; }
const std::shared_ptr<propagation::PropagationTracker>& LumePeerStore::propagation_tracker() const noexcept {
  return state_->propagation_tracker;
}
StoreCaches& LumePeerStore::caches() const noexcept { return *state_->caches; }
by_id::Registries& LumePeerStore::transactions_by_id() const noexcept { return state_->transactions_by_id; }
store_write_transaction_context::SharedWriteTransactionContext& LumePeerStore::write_transaction_context() const noexcept {
  return state_->write_context;
}

backpress::Receiver<store::event::DatabaseEvent> LumePeerStore::subscribe_database_events() const {
  return state_->monotonic_sender->subscribe();
}

runtime::watch::Receiver<store::event::CommitInfo> LumePeerStore::commit_info() const {
  return state_->monotonic_sender->commit_info();
}

store::wakeup::StoreChangeListener& LumePeerStore::change_listener() const {
  std::lock_guard lk(state_->change_listener_mu);
  if (!state_->change_listener) {
    state_->change_listener = std::make_unique<store::wakeup::StoreChangeListener>(
        state_->monotonic_sender->subscribe(), *state_->executor, *state_->params);
  }
  return *state_->change_listener;
}

}  // namespace zelto::lume_peer_store::lume_peer_store
