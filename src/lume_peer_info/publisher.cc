/*
 * Keeps one document in the store current from a background task. `start` checks the id and spawns
 * the loop `run_publisher`, which waits, then calls `publish_once`; that builds the value and
 * hands it to `write_lume_peer_info`, which commits it in one transaction. Build and store errors
 * travel back as results and end as a warning in the loop, so a failed attempt does not stop later
 * ones. The loop and the publisher object share one atomic counter.
 */
#include "lume_peer_info/publisher.h"

#include <chrono>
#include <random>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "lume_peer_info/build.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/write/write_policy.h"
#include "metrics/handles.h"
#include "metrics/histogram.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "time/backend.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_info::publish {

namespace {

using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

constexpr std::string_view kTarget = "zelto_lume_peer_info::publish";

constexpr metrics::HistogramConfig kWriteDurationConfig{metrics::ExponentialBuckets{0.0005, 2.0, 22}, 1024};
inline constinit metrics::MetricInfo kWriteDurationInfo{
    metrics::kStatic, "zelto.lume_peer_info.write_store_duration_secs",
    "The time to write an already built lume peer info to the store, labelled by the segment that was written",
    "zelto_lume_peer_info::metrics", metrics::Level::Info, metrics::MetricUnit::Seconds};
inline constinit metrics::MetricsHistogram kWriteDuration{kWriteDurationInfo, kWriteDurationConfig};
ZELTO_HISTOGRAM_META(kWriteDurationMeta, kWriteDurationConfig, "zelto.lume_peer_info.write_store_duration_secs");

// The labelled handle is made on the first call and kept, so later writes reuse it; the language
// makes that first initialisation thread-safe.
const metrics::MetricsHistogram& write_duration_core() {
  static const metrics::MetricsHistogram labelled = kWriteDuration.with_labels({metrics::Label("segment", "core")});
  return labelled;
}

Error store_error(store::error::Error e) { return Error(Error::Store{std::move(e)}); }

// Both bounds are included, so the delay is a whole number of seconds from 2 to 8. The generator
// is seeded once per thread, not once per call.
std::chrono::seconds first_delay() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::seconds(std::uniform_int_distribution<int>(2, 8)(rng));
}

// The arguments are taken by value because the coroutine outlives the call to `start` that creates
// it; a reference to a local there would dangle.
runtime::Task<void> run_publisher(service_registry::ServiceRegistry registry, PeerStore store, types::DocumentId id,
                                  std::shared_ptr<std::atomic<std::uint64_t>> count) {
  ZLOG_DEBUG(kTarget, "starting");
  const auto params = registry.get<configuration::ParameterStore>();
  const auto enabled = params->cached<bool>("lume_peer_info_is_enabled");
  const auto interval = params->cached<configuration::Seconds>("lume_peer_info_publish_interval_secs");
  // The owner's scoped handle ends this loop when it is dropped.
  for (auto wait = std::chrono::milliseconds(first_delay());; wait = configuration::to_duration(interval.get())) {
    co_await time::delay_for(wait).wait();
    // Tested after the wait, so switching on does not publish at once but at the next due time.
    // `continue` still runs the loop's step, which reads the interval again, and leaves the
    // counter alone.
    if (!enabled.get()) continue;
    // The loop passes copies and keeps its own, since `publish_once` moves its arguments onward.
    auto published = co_await publish_once(registry, store, id);
    if (!published) {
      ZLOG_WARN(kTarget, "unexpected error while publishing lume peer info",
                logging::field("error", published.error().message()));
    }
    count->fetch_add(1);
  }
}

}  // namespace

Result<LumePeerInfoPublisher> LumePeerInfoPublisher::start(service_registry::ServiceRegistry registry, PeerStore store,
                                                           std::string_view peer_id_text) {
  // The id is checked before anything is spawned, so a bad one returns an error and leaves no task
  // behind.
  auto id = types::DocumentId::try_from_untrusted_str(peer_id_text);
  if (!id) return std::unexpected(Error(Error::PeerIdToDocId{std::move(id.error())}));
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto executor = registry.get<utils::TaskExecutor>();
  // The task gets a copy of the counter pointer and the returned publisher the original, so the
  // counter lives as long as either holds it.
  auto task = executor->spawn_scoped(utils::TaskSpan::named("lume_peer_info_publisher", logging::Level::Debug),
                                     run_publisher(registry, std::move(store), std::move(*id), count));
  return LumePeerInfoPublisher(std::move(task), std::move(count));
}

runtime::Task<shutdown::Residue> LumePeerInfoPublisher::shutdown() const { co_return co_await internals_.shutdown(); }

runtime::Task<Result<void>> publish_once(service_registry::ServiceRegistry registry, PeerStore store, types::DocumentId id) {
  ZLOG_DEBUG(kTarget, "publishing lume peer info");
  // The build finishes before the store is touched: a failed build opens no transaction, and a
  // slow one holds up no other writer.
  auto built = co_await build_lume_peer_info(std::move(registry));
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return co_await write_lume_peer_info(std::move(store), std::move(id), std::move(*built));
}

runtime::Task<Result<void>> write_lume_peer_info(PeerStore store, types::DocumentId id, types::Value value) {
  auto collection = lume_peer_store::traits::collection(store, kLumePeerInfoCollection);
  if (!collection) co_return std::unexpected(store_error(std::move(collection.error())));
  // The wait for the store's one write transaction counts.
  const time::Instant started = time::Instant::now();
  WriteTransactionContext context(TxnOriginator::internal(), std::string("lume peer info publisher"));
  auto txn = co_await store.write_transaction(std::move(context));
  if (!txn) co_return std::unexpected(store_error(std::move(txn.error())));
  // With `{"version":1,"a":5}` stored and `{"version":2}` given, `version` is written and `a`
  // stays.
  auto inserted = co_await collection->insert_value_with_strategy(
      *txn, std::move(id), std::move(value), lume_peer_store::collection::WriteStrategy::UpdateDifferent);
  if (!inserted) co_return std::unexpected(store_error(std::move(inserted.error())));
  // Nothing is kept until this succeeds; the returns above leave the transaction uncommitted.
  auto committed = co_await std::move(*txn).commit();
  if (!committed) co_return std::unexpected(store_error(std::move(committed.error())));
  // Reached only after a successful commit, so failed writes add no sample.
  write_duration_core().record(std::chrono::duration<double>(started.elapsed()).count());
  co_return Result<void>{};
}

}  // namespace zelto::lume_peer_info::publish
