/*
 * Takes values from per-namespace senders, encodes and timestamps them, and queues them for a
 * writer task that works on one database table. The queue exists before the database does:
 * before_backend builds it with a shared Landing, so namespaces can be registered and values sent
 * at once, and Arrival::arrive later finds or creates the table and starts the writer and vacuum
 * tasks. An arrival that fails or is abandoned puts its error in the Landing instead. Either way
 * the Landing is marked settled last, once its contents are in place.
 */
#include "system_info/system_info.h"

#include <fmt/format.h>

#include "hashio/siphash13.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "system_info/implementation.h"
#include "system_info/metrics.h"
#include "time/instant.h"
#include "types/value/value_cbor.h"
#include "utils/task_executor.h"

namespace zelto::system_info {

namespace {

constexpr std::string_view kTarget = "zelto_system_info::implementation";
using info_metrics::DropReason;
using logging::field;

constexpr std::string_view kRegisterAction = "register a new namespace";
constexpr std::string_view kSendAction = "send system info";

}  // namespace

// ------------------------------------------------------------------------------------------ errors

std::string Error::message() const {
  // The last branch takes whichever alternative is left, so a new one that also has
  // error.message() would compile into it unnoticed. Serialization differs in that its error has a
  // message field, not a function.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DuplicateNamespace>) {
          return "duplicate namespace \"" + v.name + "\" can't be registered";
        } else if constexpr (std::is_same_v<V, Backend>) {
          return v.error.message();
        } else if constexpr (std::is_same_v<V, Serialization>) {
          return "error (de)serializing raw bytes: " + v.error.message;
        } else {
          return v.error.message();
        }
      },
      v_);
}

std::string_view Error::name() const {
  // Indexed by the variant's position, so the names must stay in the order of its alternatives,
  // and a new alternative needs a name here or the lookup runs past the end.
  static constexpr std::string_view kNames[] = {"DuplicateNamespace", "Backend", "Serialization", "UntilShutdownError"};
  return kNames[v_.index()];
}

// ------------------------------------------------------------------------------------------ folders

std::string indexed_key(std::string_view base, std::string_view index) {
  // "collection" and "cars" give "collection[cars]", the shape in_indexed_folder recognises; the 2
  // reserved are the brackets.
  std::string key;
  key.reserve(base.size() + index.size() + 2);
  key += base;
  key += '[';
  key += index;
  key += ']';
  return key;
}

std::string Payload::debug() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::remove_cvref_t<decltype(p)>;
        // For a write only the number of bytes is shown, not the value. The doubled braces are
        // fmt's escape for literal ones.
        if constexpr (std::is_same_v<P, KeyValuePayload>) {
          return fmt::format("Write(KeyValuePayload {{ namespace: \"{}\", key_name: \"{}\", timestamp: {}, bytes: {} }})",
                             p.ns, p.key_name, p.timestamp, p.bytes.size());
        } else if constexpr (std::is_same_v<P, KeyPayload>) {
          return fmt::format("Remove(KeyPayload {{ namespace: \"{}\", key_name: \"{}\" }})", p.ns, p.key_name);
        } else {
          return fmt::format("Clear(PrefixPayload {{ namespace: \"{}\", prefix: \"{}\" }})", p.ns, p.prefix);
        }
      },
      v);
}

// ------------------------------------------------------------------------------------------ timestamps

std::uint64_t default_timestamper() { return time::wall_clock() / 1000; }

// Big-endian bytes of the negated timestamp, so that for positive timestamps bytewise order puts
// the newest first: 1 becomes eight FF bytes and 2 becomes seven FF and an FE, which sorts before
// it.
std::array<std::uint8_t, 8> timestamp_segment(std::uint64_t timestamp) {
  const auto negated = static_cast<std::uint64_t>(-static_cast<std::int64_t>(timestamp));
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(negated >> (56 - 8 * i));
  return out;
}

// Undoes timestamp_segment and reads the result as seconds: seven FF bytes and an FE are -2, which
// gives 2 seconds.
std::optional<Instant> folder_timestamp_to_systemtime(std::span<const std::uint8_t> segment) {
  if (segment.size() != 8) return std::nullopt;
  std::uint64_t raw = 0;
  for (std::uint8_t b : segment) raw = (raw << 8) | b;
  const auto stored = static_cast<std::int64_t>(raw);
  // The smallest 64-bit value has no positive counterpart, so negating it below would overflow.
  if (stored == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return Instant(std::chrono::seconds(-stored));
}

// ------------------------------------------------------------------------------------------ senders

runtime::Task<shutdown::Residue> SystemInfoSender::shutdown() const { co_return shutdown::Residue{}; }

namespace {

// A folder key of the indexed folder `base`: "<base>[...]".
bool in_indexed_folder(std::string_view key, std::string_view base) {
  // The length check comes first: it keeps key[base.size()] in range and makes the two brackets
  // separate characters. For the base "collection", "collection[cars]" matches, while "collection"
  // and "collections[cars]" don't.
  return key.size() >= base.size() + 2 && key.starts_with(base) && key[base.size()] == '[' && key.ends_with(']');
}

// The sender of one registered namespace. Its sends return nothing to the caller: a value that
// can't be delivered is logged and counted by deliver.
class BackendSender final : public SystemInfoSender {
 public:
  BackendSender(std::string ns, runtime::mpsc::Sender<Payload> tx, Timestamper timestamper)
      : ns_(std::move(ns)), tx_(std::move(tx)), timestamper_(std::move(timestamper)) {}

  void send(std::string_view key, types::Value value) override { (void)deliver(key, encoded(value)); }
  void send_cbor(std::string_view key, std::vector<std::uint8_t> bytes) override {
    (void)deliver(key, std::move(bytes));
  }

  // The filter keeps the hash of the last value handed over per key; a value that was dropped was
  // not handed over, so the same value sent again is tried again.
  void send_debounced(std::string_view key, types::Value value) override {
    auto bytes = encoded(value);
    // The 0 of a failed encoding is neither compared nor stored: the check below needs bytes, and
    // deliver returns false without them. It is still called, so that the drop is logged and
    // counted.
    const std::uint64_t hash = bytes ? hashio::siphash13(std::span<const std::uint8_t>(*bytes)) : 0;
    // Held over the comparison, the delivery and the update, so two threads sending the same value
    // for a key can't both pass the check, and the stored hash follows the order of queueing.
    std::lock_guard lock(hashes_mu_);
    auto it = last_sent_hashes_.find(key);
    // Only a repeat of the last hash is skipped: A, A, B, A queues A, B, A.
    if (bytes && it != last_sent_hashes_.end() && it->second == hash) return;
    const bool handed_over = deliver(key, std::move(bytes));
    if (handed_over) {
      if (it != last_sent_hashes_.end()) {
        it->second = hash;
      } else {
        last_sent_hashes_.emplace(std::string(key), hash);
      }
    } else if (it != last_sent_hashes_.end()) {
      // With the old hash gone the next value is queued whatever it is: after A is delivered and B
      // dropped, another A isn't skipped.
      last_sent_hashes_.erase(it);
    }
  }

  // A removed folder holds nothing, so the next value for it is a change whatever came before.
  void send_removal(std::string_view key) override {
    {
      std::lock_guard lock(hashes_mu_);
      if (auto it = last_sent_hashes_.find(key); it != last_sent_hashes_.end()) last_sent_hashes_.erase(it);
    }
    // Uses the same queue as the values, so it stands behind those queued earlier. It carries no
    // timestamp and so doesn't borrow the timestamper.
    if (!tx_.try_send(Payload{KeyPayload{ns_, std::string(key)}})) {
      ZLOG_WARN(kTarget, "unexpected error sending: system info folder deletion NOT processed",
                field("namespace", ns_), field("folder.key", key));
    }
  }

  void send_clear(std::string_view folder) override {
    {
      std::lock_guard lock(hashes_mu_);
      // Forgets each "<folder>[...]" key, while the payload carries the bare folder name as its
      // prefix. A key equal to the folder name itself keeps its hash.
      std::erase_if(last_sent_hashes_, [&](const auto& entry) { return in_indexed_folder(entry.first, folder); });
    }
    if (!tx_.try_send(Payload{PrefixPayload{ns_, std::string(folder)}})) {
      ZLOG_WARN(kTarget, "unexpected error sending: indexed system info folder clear NOT processed",
                field("namespace", ns_), field("folder.key", folder));
    }
  }

  runtime::Task<shutdown::Residue> shutdown() const override { return timestamper_.shutdown(); }

 private:
  // The error is returned and not logged here, because deliver logs it with the namespace and key.
  static std::expected<std::vector<std::uint8_t>, cbor::Error> encoded(const types::Value& value) {
    // A value the reader would refuse (a non-finite float) could never be read back.
    if (auto readable = types::check_cbor_readable(value); !readable) return std::unexpected(readable.error());
    return types::to_cbor_bytes(value);
  }

  // Whether the value reached the writer's queue. The namespace and folder key go on each event
  // rather than on a span around the send: sends are frequent and rarely log, and a span would be
  // made for every one of them.
  bool deliver(std::string_view key, std::expected<std::vector<std::uint8_t>, cbor::Error> bytes) {
    // Checked before the bytes, so a value that comes after shutdown is counted as AfterShutdown
    // even if it also failed to encode.
    auto timestamper = timestamper_.try_borrow_to(kSendAction);
    if (!timestamper) {
      ZLOG_WARN(kTarget, "system info dropped (sent after shutdown)", field("namespace", ns_), field("folder.key", key));
      info_metrics::count_dropped(DropReason::AfterShutdown);
      return false;
    }
    if (!bytes) {
      ZLOG_WARN(kTarget, "system info dropped (failed to serialize value)", field("namespace", ns_),
                field("folder.key", key), logging::display("error", bytes.error().message));
      info_metrics::count_dropped(DropReason::SerializeValue);
      return false;
    }
    // The outer dereference opens the expected, the inner one the borrowed timestamper.
    const std::uint64_t timestamp = (**timestamper)();
    // The queue is unbounded, so a failure doesn't mean it is full; Arrival::refuse, for one,
    // drops the receiving end.
    if (!tx_.try_send(Payload{KeyValuePayload{ns_, std::string(key), timestamp, std::move(*bytes)}})) {
      ZLOG_DEBUG(kTarget, "unexpected error sending; system info dropped", field("namespace", ns_),
                 field("folder.key", key));
      info_metrics::count_dropped(DropReason::SendPayload);
      return false;
    }
    ZLOG_TRACE(kTarget, "successfully sent system info", field("namespace", ns_), field("folder.key", key));
    return true;
  }

  std::string ns_;
  runtime::mpsc::Sender<Payload> tx_;
  shutdown::UntilShutdown<Timestamper> timestamper_;
  // Guards last_sent_hashes_.
  std::mutex hashes_mu_;
  // Hash of the encoded bytes by folder key; the namespace isn't needed, as a sender has just one.
  // std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, std::uint64_t, std::less<>> last_sent_hashes_;
};

}  // namespace

// ------------------------------------------------------------------------------------------ service

struct Arrival::State {
  // Weak, so an Arrival doesn't keep the Landing alive. The strong reference lies in SystemInfo's
  // internals, and once it is gone arrive and refuse find nothing to fill.
  std::weak_ptr<implementation::Landing> landing;
  // Held for the writer until the database is there.
  std::optional<runtime::mpsc::Receiver<Payload>> payloads;
  runtime::broadcast::Sender<Payload> broadcast;
  std::shared_ptr<implementation::VacuumRuns> runs;
  std::shared_ptr<configuration::ParameterStore> params;
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier;
  // Set once the outcome is decided, by refuse or by a successful arrive. It stops the destructor
  // from refusing and makes a further arrive panic.
  bool settled = false;
};

Arrival::Arrival(std::unique_ptr<State> state) : state_(std::move(state)) {}

Arrival::~Arrival() {
  // An Arrival dropped without an outcome still reports one, so whoever waits on the Landing isn't
  // left waiting.
  if (!state_->settled) refuse(store_backend::BackendError::other("the system information database was not opened"));
}

void Arrival::refuse(store_backend::BackendError error) {
  state_->settled = true;
  // Drops the receiving end together with the values queued so far, even when no Landing is left
  // to tell.
  state_->payloads.reset();
  auto landing = state_->landing.lock();
  if (!landing) return;
  {
    std::lock_guard lock(landing->mu);
    landing->refused.emplace(std::move(error));
  }
  // Sent after the error is stored and the lock released, so whoever sees true finds the error
  // there.
  landing->settled.first.send_replace(true);
}

runtime::Task<Result<void>> Arrival::arrive(std::shared_ptr<store_backend::Backend> backend) {
  // A failed arrival counts as settled too, so it can't be tried again on the same object.
  if (state_->settled) zelto::panic("the system information database to be handed over once");
  std::optional<store_backend::Table> table;
  // The error goes to two places: a copy to the Landing through refuse, the original to the
  // caller.
  auto refused = [&](store_backend::BackendError e) {
    refuse(e);
    return std::unexpected(Error(Error::Backend{std::move(e)}));
  };
  {
    // A read transaction finds the table of every opening but the first: a write transaction
    // that commits nothing still writes this database's log.
    auto txn = co_await backend->read_transaction();
    if (!txn) co_return refused(std::move(txn.error()));
    auto opened = co_await (*txn)->open_table(implementation::kTableName);
    if (!opened) co_return refused(std::move(opened.error()));
    // A missing table is an empty optional and not an error, which leaves `table` empty for the
    // write path below.
    if (*opened) table.emplace(std::move(**opened));
  }
  if (!table) {
    auto txn = co_await backend->write_transaction();
    if (!txn) co_return refused(std::move(txn.error()));
    // Looked up again, because the table could have been created between the two transactions.
    auto opened = co_await (*txn)->open_table(implementation::kTableName);
    if (!opened) co_return refused(std::move(opened.error()));
    if (*opened) {
      table.emplace(std::move(**opened));
    } else {
      auto created = co_await (*txn)->create_table(implementation::kTableName, false);
      if (!created) co_return refused(std::move(created.error()));
      table.emplace(std::move(*created));
    }
    auto committed = co_await (*txn)->commit();
    if (!committed) co_return refused(std::move(committed.error()));
  }

  // From here on the destructor must not refuse, whether or not a Landing is left.
  state_->settled = true;
  auto landing = state_->landing.lock();
  // With the SystemInfo gone there is nothing to hold the tasks, so none are started, and this
  // counts as success.
  if (!landing) co_return Result<void>();
  const utils::TaskExecutor executor = utils::TaskExecutor::current();
  // The backend, table, parameters and broadcast sender are copied, since they are used again
  // below or belong to the shared state; the queue's receiver is moved, as only one reader can own
  // it.
  implementation::WriterParts parts{
      .payloads = std::move(*state_->payloads),
      .backend = backend,
      .table = *table,
      .params = state_->params,
      .broadcast = state_->broadcast,
      .notifier = std::move(state_->notifier),
  };
  // Moving out of an optional leaves it engaged, so it is emptied explicitly.
  state_->payloads.reset();
  auto writer = executor.spawn_scoped(utils::TaskSpan::named("system_info_writer", logging::Level::Debug),
                                      implementation::writer(std::move(parts)));
  // Shares `runs` with the SystemInfo, which reads the count in vacuum_runs.
  auto vacuum = executor.spawn_scoped(utils::TaskSpan::named("system_info_vacuum", logging::Level::Debug),
                                      implementation::vacuum(backend, *table, state_->params, state_->runs));
  {
    // Everything is filled in under the lock before the signal below, so whoever sees true finds
    // the backend, the table and both task handles. The backend can be moved now that both tasks
    // have their copies.
    std::lock_guard lock(landing->mu);
    landing->backend = std::move(backend);
    landing->table = std::move(table);
    landing->writer.emplace(std::move(writer));
    landing->vacuum.emplace(std::move(vacuum));
  }
  landing->settled.first.send_replace(true);
  co_return Result<void>();
}

// Values sent before the arrival collect in the unbounded queue. The caller must keep the Arrival
// until arrive has run, as destroying it earlier refuses the database.
std::pair<SystemInfo, std::shared_ptr<Arrival>> SystemInfo::before_backend(
    const service_registry::ServiceRegistry& registry, Options options) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<Payload>();
  // Only the sending half is kept; receivers come later from subscribe_payloads.
  auto broadcast = runtime::broadcast::channel<Payload>(implementation::kPayloadBroadcastCapacity).first;
  auto runs = std::make_shared<implementation::VacuumRuns>();
  auto landing = std::make_shared<implementation::Landing>();
  auto state = std::make_unique<Arrival::State>(Arrival::State{
      .landing = landing,
      .payloads = std::move(rx),
      .broadcast = broadcast,
      .runs = runs,
      .params = registry.get<configuration::ParameterStore>(),
      .notifier = registry.try_get<zql_shared::CollectionChangeNotifier>(),
  });
  // Moved only after the state above has taken its weak reference, which leaves the internals with
  // the one strong reference.
  implementation::Internals internals{
      .landing = std::move(landing),
      .timestamper = std::move(options.timestamper),
  };
  SystemInfo info(std::make_shared<const BackendSystemInfo>(std::move(internals), std::move(tx), std::move(broadcast),
                                                            std::move(runs)));
  return {std::move(info), std::make_shared<Arrival>(std::move(state))};
}

runtime::Task<Result<SystemInfo>> SystemInfo::over_backend(std::shared_ptr<store_backend::Backend> backend,
                                                           const service_registry::ServiceRegistry& registry,
                                                           Options options) {
  auto [info, arrival] = before_backend(registry, std::move(options));
  auto arrived = co_await arrival->arrive(std::move(backend));
  if (!arrived) co_return std::unexpected(std::move(arrived.error()));
  // `info` is a structured binding, which a return doesn't move by itself.
  co_return std::move(info);
}

// A null inner_ marks the no-op form, so each method has to test it before use.
SystemInfo SystemInfo::noop() { return SystemInfo(nullptr); }

Result<AbstractSystemInfoSender> SystemInfo::register_namespace(std::string_view name) const {
  // Names aren't recorded here, so the no-op form accepts the same one twice.
  if (!inner_) return std::make_shared<NoopSystemInfoSender>();
  auto internals = inner_->internals.try_borrow_to(kRegisterAction);
  if (!internals) return std::unexpected(Error(Error::UntilShutdown{internals.error()}));
  {
    std::lock_guard lock(inner_->namespaces_mu);
    // Checks and claims the name in one step under the lock, so of two simultaneous registrations
    // of a name just one succeeds.
    if (!inner_->namespaces.emplace(name).second) {
      return std::unexpected(Error(Error::DuplicateNamespace{std::string(name)}));
    }
  }
  // Each sender gets a copy of the timestamper and of the one queue's sending end.
  return std::make_shared<BackendSender>(std::string(name), inner_->sender, (*internals)->timestamper);
}

std::optional<runtime::broadcast::Receiver<Payload>> SystemInfo::subscribe_payloads() const {
  if (!inner_) return std::nullopt;
  return inner_->payload_broadcast.subscribe();
}

std::uint64_t SystemInfo::vacuum_runs() const {
  if (!inner_) return 0;
  // The count is shared with the vacuum task, hence the lock.
  std::lock_guard lock(inner_->vacuum_runs->mu);
  return inner_->vacuum_runs->count;
}

runtime::Task<shutdown::Residue> SystemInfo::shutdown() const {
  if (!inner_) co_return shutdown::Residue{};
  // Ends the borrowing of the internals, after which register_namespace returns an UntilShutdown
  // error.
  co_return co_await inner_->internals.shutdown();
}

}  // namespace zelto::system_info
