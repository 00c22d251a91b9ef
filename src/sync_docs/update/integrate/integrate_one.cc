/*
 * Takes one update file through two halves that run concurrently: the calling task drives the
 * metadata half, while a scoped task waits on the store half. A sender and receiver pair links
 * them in one direction, and an atomic flag in the other lets a store failure stop the metadata
 * half. Both halves are joined before either result is judged. The store transaction, if there is
 * one, is committed only after the record count and the caller's check have passed.
 */
#include "sync_docs/update/integrate/integrate_one.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "deferred_spawn/deferred_spawn.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/select.h"
#include "sync_docs/record/reader.h"
#include "utils/task_executor.h"

namespace zelto::sync_docs::update {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::integrate::integrate_one";
// Goes into both the log line and the returned error; the tests search both for this text.
constexpr std::string_view kNoRecords = "Update contained no records!";

// Drops the fraction, so a commit of 500.9 ms counts as 500 and is not reported as slow; 501 is
// the first value that is.
std::uint64_t whole_ms(time::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Keeps an absent marker apart from one whose value is 0: "None" against "Some(0)".
std::string marker_text(const std::optional<SessionSyncMarker>& m) {
  return m ? fmt::format("Some({})", m->value()) : std::string("None");
}

// The store half as a task of its own from the start, so the metadata half can run on the
// calling task; `failed` tells the metadata half to stop early when the store half failed.
runtime::Task<Result<IntegrateDiffsOutput>> run_store_half(
    deferred_spawn::DeferredSpawn<Result<IntegrateDiffsOutput>> deferred, std::shared_ptr<std::atomic<bool>> failed) {
  // Two layers of result come back: the outer one says whether the deferred work ran to its end,
  // the inner one is the integration's own result.
  auto ran = co_await std::move(deferred).run();
  if (!ran) {
    // Set before returning, because the metadata half watches the flag while it works and the join
    // comes only after it has finished.
    failed->store(true);
    co_return std::unexpected(Error::unexpected_failure(error::dyn_error(std::string(ran.error().message()))));
  }
  if (!*ran) failed->store(true);
  co_return std::move(*ran);
}

}  // namespace

// The inputs are taken by value, so they live in the coroutine frame and pointers into them stay
// valid across every co_await.
runtime::Task<Result<IntegrationOutcome>> integrate_update_without_handling_result(IntegrationInputs in,
                                                                                    BeforeStoreCommit before_store_commit) {
  if (!in.session || !in.txn || !in.remote_permission || !in.store || !in.local_subscriptions) {
    panic("integrating an update needs its session, transaction, permission, store and subscriptions");
  }
  ZLOG_DEBUG(kTarget, "remote_permission = PermissionsCheck");

  // Opened before the store half is spawned, so a file that fails here leaves no task to join.
  auto reader = record::RecordReader::open(std::move(in.update_file), protocol::doc_sync_record_version(in.protocol));
  if (!reader) co_return std::unexpected(Error::from(std::move(reader.error())));

  auto [sender, receiver] = DocStoreUpdateSender::create(in.origin, in.store, in.peers, in.store_params);
  auto [spawner, requester] = deferred_spawn::DeferredSpawner::create();
  logging::Span store_span(logging::Level::Debug, "integrate_diffs");
  auto deferred = std::move(spawner).defer(
      utils::TaskSpan{std::move(store_span), "integrate_diffs"},
      integrate_diffs_into_store(std::move(receiver), std::move(requester), in.store_params));

  const auto processing_start = time::Instant::now();
  // Shared because the store task holds its own reference; the copy kept here keeps the raw
  // pointer in args.stop valid.
  auto store_failed = std::make_shared<std::atomic<bool>>(false);
  // Scoped: if this call is dropped, the store half goes with it (or, once it runs on its own,
  // ends when the metadata half's sender is gone and its transaction is dropped uncommitted).
  auto store_half = utils::TaskExecutor::current().spawn_scoped(utils::TaskSpan::named("integrate_diffs_join"),
                                                                run_store_half(std::move(deferred), store_failed));

  MetadataIntegrationArgs args;
  args.session = in.session;
  args.txn = in.txn;
  args.reader = &*reader;
  args.protocol = in.protocol;
  args.remote_permission = in.remote_permission;
  args.local_subscriptions = in.local_subscriptions;
  args.tracer = in.tracer.get();
  args.stop = store_failed.get();
  auto meta = co_await integrate_updates_into_metadata(args, std::move(sender));
  // Whatever happened, the store half ends soon now that the sender is gone (abandoned when the
  // metadata half failed); waiting for it means no store work and no store writer outlives this
  // call.
  auto joined = co_await store_half.join();
  // The flag is read after the join, so its value is final: if clear, the store half reported no
  // failure and the metadata error stands.
  if (!meta && !store_failed->load()) co_return std::unexpected(std::move(meta.error()));
  if (!joined) co_return std::unexpected(Error::unexpected_failure(error::dyn_error(joined.error().message())));
  // The first failure wins; a metadata half that stopped for the store's failure reports that.
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  auto store_out = std::move(**joined);

  const auto processing_ms = whole_ms(processing_start.elapsed());
  // Counts records, not diffs: a file with just a sender epoch and a propagation trace passes.
  if (meta->num_records == 0) {
    ZLOG_WARN(kTarget, kNoRecords);
    co_return std::unexpected(Error::bad_update_file(error::dyn_error(std::string(kNoRecords))));
  }

  // A refusal here returns while store_out.transaction is still uncommitted.
  if (in.check_before_commit) {
    if (auto checked = in.check_before_commit(); !checked) co_return std::unexpected(std::move(checked.error()));
  }

  const auto commit_start = time::Instant::now();
  // Without a transaction the hook is not called and the outcome is still a success.
  if (store_out.transaction) {
    ZLOG_TRACE(kTarget, "committing store transaction");
    auto hint = store_out.transaction->transaction().try_set_current_operation_hint("integrate-commit");
    if (before_store_commit) before_store_commit(store_out.transaction->transaction());
    auto committed = co_await std::move(*store_out.transaction).commit();
    // Reset before the result is examined, so the hint ends on success and failure alike.
    hint.reset();
    if (!committed) co_return std::unexpected(Error::from(std::move(committed.error())));
  }
  const auto commit_ms = whole_ms(commit_start.elapsed());
  if (is_slow_integration_commit(commit_ms)) {
    ZLOG_WARN(kTarget, "slow integration commit detected", logging::field("commit_ms", commit_ms));
  }

  const auto& receipt = store_out.receipt;
  IntegrationOutcome out;
  out.end_of_session_sync = meta->end_of_session_sync;
  out.summary_requests_expected = meta->summary_requests_expected;
  out.summary_requests_enclosed = meta->summary_requests_enclosed;
  out.num_diffs = meta->num_diffs;
  // If the metadata half found 2 and the store 3, this is 5, while num_diffs comes from the
  // metadata half alone.
  out.num_redundant_diffs = meta->num_redundant_diffs + receipt.num_redundant;
  out.triggers_session_sync = meta->triggers_session_sync;
  // elapsed_ms starts at the caller's started_at, so it can exceed processing_ms plus commit_ms.
  ZLOG_DEBUG(kTarget, "update integration done", logging::field("commit_ms", commit_ms),
             logging::field("processing_ms", processing_ms), logging::schema_name("collections", receipt.collections),
             logging::field("num_records", meta->num_records), logging::field("num_diffs", meta->num_diffs),
             logging::field("end_of_session_sync", marker_text(out.end_of_session_sync)),
             logging::field("summary_requests_expected", marker_text(out.summary_requests_expected)),
             logging::field("summary_requests_enclosed", marker_text(out.summary_requests_enclosed)),
             logging::field("triggers_session_sync", out.triggers_session_sync),
             logging::field("num_doc_inserts", receipt.num_doc_inserts),
             logging::field("num_redundant_diffs", out.num_redundant_diffs),
             logging::field("num_suppressed_diffs", receipt.num_suppressed),
             logging::field("elapsed_ms", whole_ms(in.started_at.elapsed())));
  co_return out;
}

}  // namespace zelto::sync_docs::update
