/*
 * Counts the rows of each collection's table, reads a flag from the store's metadata and publishes
 * both as system information. A background loop sleeps, gathers once, logs a failure and goes on,
 * reading its interval anew for each round. A gathering takes its facts from one read transaction,
 * sends each as soon as it is known and ends by removing the published counts of collections the
 * store no longer lists. The loop gets its sender from registering the namespace, which has to
 * succeed before the task is spawned.
 */
#include "lume_peer_store/info/info_worker.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>

#include "configuration/service_names.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "runtime/random_seed.h"
#include "store_backend/metadata.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::info_worker {

namespace {

constexpr std::string_view kTarget = "zelto_lume_peer_store::info_worker";
// The parameter has no upper bound; a wait past the clock's range would not be a wait.
constexpr std::uint64_t kLongestWaitSecs = 100ull * 365 * 24 * 3600;

using StoreError = store::error::Error;

// Built on the first call and then shared, so callers get a reference that stays valid.
const system_info::IndexedFolder<std::uint64_t>& collection_num_docs() {
  static const system_info::IndexedFolder<std::uint64_t> folder(kCollectionNumDocsFolder);
  return folder;
}

// Draws whole seconds from 4 to 13, both ends included. The generator is seeded once per thread
// and not shared between threads, so it needs no lock.
std::chrono::seconds first_delay() {
  thread_local std::mt19937_64 rng{runtime::random_seed()};
  return std::chrono::seconds(std::uniform_int_distribution<int>(4, 13)(rng));
}

// The first wait is the random delay; each later one is read from `interval` after a gathering has
// ended. A changed interval therefore does not shorten a wait already begun. Values above the cap
// of 3,153,600,000 s are cut to it before the conversion to milliseconds.
runtime::Task<void> run_collector(std::shared_ptr<store_backend::Backend> backend, system_info::SystemInfo info,
                                  system_info::AbstractSystemInfoSender sender,
                                  runtime::watch::Receiver<std::uint64_t> interval) {
  // The owner's scoped handle ends this loop when it is dropped.
  for (std::chrono::milliseconds wait = first_delay();;
       wait = std::chrono::seconds(std::min<std::uint64_t>(*interval.borrow(), kLongestWaitSecs))) {
    ZLOG_INFO(kTarget, "next store system info collection scheduled",
              logging::field("delay", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " secs"));
    co_await time::delay_for(wait).wait();
    auto gathered = co_await gather_and_publish_once(*backend, info, *sender);
    // A failed gathering does not end the loop; the next round starts afresh with a new
    // transaction.
    if (!gathered) {
      ZLOG_WARN(kTarget, "unexpected error while gathering/publishing store system info",
                logging::field("error", gathered.error().message()));
    }
  }
}

}  // namespace

// The registry must already hold the system information and the task executor, as both are used
// without a check. A namespace that cannot be registered is a panic, not an error for the caller.
utils::KronTaskHandle<void> start(std::shared_ptr<store_backend::Backend> backend,
                                  service_registry::ServiceRegistry registry,
                                  runtime::watch::Receiver<std::uint64_t> interval) {
  const system_info::SystemInfo info = *registry.get<system_info::SystemInfo>();
  auto sender = info.register_namespace(kNamespace);
  if (!sender) zelto::panic("register the 'store' system info namespace");
  const auto executor = registry.get<utils::TaskExecutor>();
  return executor->spawn_scoped(utils::TaskSpan::named("store_system_info_collector", logging::Level::Debug),
                                run_collector(std::move(backend), info, std::move(*sender), std::move(interval)));
}

runtime::Task<std::expected<void, StoreError>> gather_and_publish_once(store_backend::Backend& backend,
                                                                       const system_info::SystemInfo& info,
                                                                       system_info::SystemInfoSender& sender) {
  ZLOG_INFO(kTarget, "gathering and publishing store system info");
  // With a no-op sender all reads still run and can still fail; only the sending is skipped.
  const bool sending = !sender.is_noop();
  auto txn = co_await backend.background_read_transaction();
  if (!txn) co_return std::unexpected(StoreError::database(std::move(txn.error())));
  auto meta_table = co_await (*txn)->open_metadata_table();
  if (!meta_table) co_return std::unexpected(StoreError::database(std::move(meta_table.error())));
  const store_backend::Metadata metadata(*meta_table);
  const store_backend::Path arkv_path{store_backend::as_bytes(kStoreMightContainArkvFolder)};
  auto arkv = co_await metadata.get_vesk<bool>(**txn, arkv_path);
  if (!arkv) co_return std::unexpected(StoreError::metadata(std::move(arkv.error())));
  // A store that has never written the flag publishes false, so readers find a value either way.
  if (sending) sender.send_debounced(kStoreMightContainArkvFolder, types::Value(arkv->value_or(false)));

  auto names = co_await collection_tables::collection_names_with_transaction_backend(**txn, true);
  if (!names) co_return std::unexpected(std::move(names.error()));
  // The set drops duplicate names, so each table is counted once, and it serves the lookup in the
  // removal step below.
  const std::set<std::string> collections(names->begin(), names->end());
  for (const std::string& name : collections) {
    auto table = co_await (*txn)->open_table(collection_table_name(name));
    if (!table) co_return std::unexpected(StoreError::database(std::move(table.error())));
    // Stays 0 for a collection that is listed but has no table, and that 0 is published like any
    // other count.
    std::uint64_t count = 0;
    if (*table) {
      // Tombstones count too: they are rows the store keeps.
      auto counted = co_await (*txn)->count_range(**table, store_backend::KeyRange::all(), std::nullopt);
      if (!counted) co_return std::unexpected(StoreError::database(std::move(counted.error())));
      count = *counted;
    }
    if (sending) sender.send_debounced(system_info::indexed_key(kCollectionNumDocsFolder, name), types::Value::u64(count));
  }

  // Counts of collections that are gone go with them; a failed listing only postpones that.
  auto stored = co_await info.get_indexes(kNamespace, collection_num_docs());
  if (stored && sending) {
    // With "cars" and "gone" stored and only "cars" listed by the store, the one removal sent is
    // for "gone".
    for (const std::string& index : *stored) {
      if (!collections.contains(index)) sender.send_removal(system_info::indexed_key(kCollectionNumDocsFolder, index));
    }
  }
  co_return std::expected<void, StoreError>{};
}

}  // namespace zelto::lume_peer_store::info_worker
