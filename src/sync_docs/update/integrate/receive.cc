/*
 * Turns a received update file into a receipt. update_received opens the blob, fixes a copy of the
 * local subscriptions and gives integrate_checked_update two callbacks, one that opens the file
 * from its start and one that integrates it under a transaction; afterwards it removes the file.
 * settle_receipt maps an integration result to an ack, a nack or an error and updates the stored
 * SessionSyncMeta through apply_integrated_session_sync or handle_outdated_assumption. It hands
 * its transaction back uncommitted inside MaybeTransaction, so the bookkeeping takes effect only
 * when the caller commits.
 */
#include "sync_docs/update/integrate/receive.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/record/trailer.h"
#include "logging/panic.h"
#include "sync_docs/subscription/query_set.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/documents_peer/session_cache.h"
#include "sync_docs/update/integrate/integrate_one.h"
#include "time/instant.h"
#include "utils/kron.h"
#include "sync_docs/protocol/gates.h"
#include "sync_docs/protocol_tracer/protocol_tracer.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::update {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::integrate::receive";
using message::SessionSyncMarker;

// Whether the assumption the remote made was about something newer than the session sync this
// peer last initiated, so that only a new session sync brings the remote up to date. What cannot
// be known counts as different: a needless session sync costs less than a missing one.
bool requires_session_sync(const metadata::SessionSyncMeta& meta, const error::OutdatedSessionStateAssumption& a) {
  using K = error::OutdatedSessionStateAssumption::Kind;
  if (a.kind() == K::UnconvertibleSubscriptionsHash) return false;
  if (!meta.last_initiated) return true;
  const auto& li = *meta.last_initiated;
  switch (a.kind()) {
    case K::LocalEpoch: {
      auto actual = a.actual_value();
      // A session sync sent under epoch 7 does not bring the remote up to date once the actual
      // epoch is 8, so a difference in either direction asks for a new one.
      return !actual || *actual != li.epoch;
    }
    case K::LocalSubscriptions: {
      if (!li.subscription_hash) return false;
      subscription::SubscriptionsRecordHash stored{li.subscription_hash->bytes};
      return stored.debug() != a.actual();
    }
    case K::LocalSessionBasis: {
      auto actual = a.actual_value();
      // With marker 4 last initiated, an actual value of 5 calls for a new session sync, while 4
      // means the one already sent is enough.
      return !actual || li.marker.value() < *actual;
    }
    case K::UnconvertibleSubscriptionsHash: return false;
  }
  return false;
}

}  // namespace

// May be called only on an object that carries a transaction: the nack for a bad file holds none,
// and get panics there. The reference lasts no longer than this object.
metadata::Transaction& MaybeTransaction::get() {
  if (!txn_) zelto::panic("the receipt of an update holds no metadata transaction");
  return *txn_;
}

// Builds the new state in a copy and assigns it at the end, so meta is unchanged when
// require_must_send reports ResetRequired. The caller still has to store meta.
std::expected<void, error::ResetRequired> apply_integrated_session_sync(
    metadata::SessionSyncMeta& meta, std::optional<SessionSyncMarker> end_session_sync,
    std::optional<SessionSyncMarker> summary_requests_expected,
    std::optional<SessionSyncMarker> summary_requests_enclosed, bool triggers_session_sync) {
  metadata::SessionSyncMeta next = meta;
  if (const auto m = end_session_sync) {
    // Must come before the reset below, which clears the value compared here. With 5 awaited, an
    // arriving 5 clears the wait uncounted, 6 clears it and is counted, and 4 does neither.
    if (!next.must_await_state || *next.must_await_state < *m)
      diagnostics::sync_metrics::remote_session_syncs().increment(1);
    if (next.must_await_state && *m >= *next.must_await_state) next.must_await_state.reset();
    next.last_integrated_complete = *m;
  }
  if (const auto x = summary_requests_expected)
    next.send_summary_requests = next.send_summary_requests ? std::max(*x, *next.send_summary_requests) : *x;
  if (const auto y = summary_requests_enclosed) {
    if (next.await_summary_requests && *y >= *next.await_summary_requests) next.await_summary_requests.reset();
  }
  if (triggers_session_sync) {
    auto raised = next.require_must_send(/*required_by_remote=*/false);
    if (!raised) return std::unexpected(std::move(raised.error()));
  }
  meta = std::move(next);
  return {};
}

// Changes meta only in memory and leaves the writing to the caller. Success does not mean that a
// session sync was scheduled: versions without the gate, and assumptions the last session sync
// already covers, leave meta as it was.
error::Result<void> handle_outdated_assumption(metadata::SessionSyncMeta& meta,
                                               const error::OutdatedSessionStateAssumption& assumption,
                                               protocol::ProtocolVersion version) {
  if (!protocol::gates::kOutdatedAssumptionRequiresSessionSync.allows(version)) return {};
  // A newer session sync cannot help with subscriptions that cannot be expressed, so an error
  // asking to disable is returned. Where the version lacks this gate, the kind passes on to
  // requires_session_sync, which returns false for it.
  if (assumption.kind() == error::OutdatedSessionStateAssumption::Kind::UnconvertibleSubscriptionsHash &&
      protocol::gates::kUnexpressibleAssumedSubscriptionsDisables.allows(version)) {
    return std::unexpected(error::Error(error::DisableRequired(
        error::DisableRequired::UnsupportedSubscription{error::dyn_error(assumption.message())})));
  }
  if (requires_session_sync(meta, assumption)) {
    auto raised = meta.require_must_send(/*required_by_remote=*/false);
    if (!raised) return std::unexpected(error::Error(std::move(raised.error())));
    if (*raised) {
      ZLOG_TRACE(kTarget, "advancing must_send_state since we detected that the remote's assumption is outdated.",
                 logging::field("must_send", (*raised)->value()));
    } else {
      ZLOG_TRACE(kTarget, "not advancing must_send_state, because the current value is sufficient");
    }
  } else if (meta.must_send_state) {
    ZLOG_TRACE(kTarget, "existing session sync marker will be sent in next progress message",
               logging::field("must_send", meta.must_send_state->value()));
  } else {
    ZLOG_TRACE(kTarget,
               "not requiring a session sync since we determined that the previous session sync sent is sufficiently "
               "up-to-date");
  }
  return {};
}

ReceiveParameters ReceiveParameters::read(const service_registry::ServiceRegistry& registry) {
  const auto params = registry.get<configuration::ParameterStore>();
  ReceiveParameters p;
  p.enable_doc_sync_protocol_trace = params->get<bool>(protocol_tracer::kParameter);
  p.diff_batch_memory_limit_bytes = params->get<std::uint64_t>("diff_batch_memory_limit_bytes");
  p.diff_batch_send_txn_enabled = params->get<bool>("diff_batch_send_txn_enabled");
  return p;
}

std::string_view integration_outcome_label(const error::Result<IntegratedFile>& integrated) {
  if (integrated) return "success";
  const auto& e = integrated.error();
  // An empty update shares its error kind with other bad files and is known only by the words in
  // its message; if that wording changes, such files are labelled error.
  if (e.kind() == error::Error::Kind::BadUpdateFile && e.message().find("no records") != std::string::npos)
    return "empty_update";
  return "error";
}

// Corruption is reported through damaged with a successful result, because it is to be answered
// with a nack; the error result is kept for failures of the check that are not corruption. A
// caller has to look at damaged even on success.
std::expected<void, error::Error> check_received_file(tlv::io::DynRead whole_file, bool& damaged) {
  damaged = false;
  auto checked = record::verify_update_file(std::move(whole_file), std::nullopt);
  if (checked) return {};
  if (checked.error().is_corrupt()) {
    damaged = true;
    ZLOG_INFO(kTarget, "Bad update file detected when processing update - initiating NACK. (" +
                           checked.error().message() + ")");
    return {};
  }
  return std::unexpected(error::Error::unexpected_failure(error::dyn_error(checked.error().message())));
}

// finish is not run again once its result is kept, so the check before the commit and a later call
// agree. Corruption becomes a bad update file, which settle_receipt answers with a nack; another
// failure becomes an unexpected one, which ends in an error without a receipt.
error::Result<void> ReceivedFileCheck::verify() {
  if (outcome_) return *outcome_;
  auto checked = file_.finish();
  if (checked) {
    outcome_.emplace();
  } else if (checked.error().is_corrupt()) {
    outcome_.emplace(std::unexpected(error::Error::bad_update_file(error::dyn_error(checked.error().message()))));
  } else {
    outcome_.emplace(std::unexpected(error::Error::unexpected_failure(error::dyn_error(checked.error().message()))));
  }
  return *outcome_;
}

// Owns txn from here on, so an early co_return drops it. session is held by reference and must
// outlive the task, since it is used again after suspensions.
runtime::Task<ReceiveResult> settle_receipt(const metadata::SessionMetadata& session, metadata::Transaction txn,
                                            error::Result<IntegratedFile> integrated,
                                            protocol::ProtocolVersion version) {
  using error::Error;
  if (integrated) {
    auto stored = co_await metadata::get_session_sync_meta(txn);
    if (!stored) co_return std::unexpected(Error::from(std::move(stored.error())));
    // A session that has stored no bookkeeping yet starts from the default. It is read and written
    // in the integration's own transaction, so the markers are committed together with what the
    // integration wrote there, or not at all.
    metadata::SessionSyncMeta meta = stored->value_or(metadata::SessionSyncMeta{});
    const IntegratedFile& f = *integrated;
    auto applied = apply_integrated_session_sync(meta, f.end_session_sync, f.summary_requests_expected,
                                                 f.summary_requests_enclosed, f.triggers_session_sync);
    if (!applied) co_return std::unexpected(Error(std::move(applied.error())));
    auto w = co_await metadata::set_session_sync_meta(txn, meta);
    if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
    co_return std::pair{UpdateReceipt::ack(f.num_diffs, f.num_redundant_diffs), MaybeTransaction(std::move(txn))};
  }

  Error e = std::move(integrated.error());
  if (e.kind() == Error::Kind::BadUpdateFile) {
    // The message may name a document of the update (its collection and id).
    ZLOG_INFO(kTarget, "Bad update file detected when processing update - initiating NACK. (" +
                           logging::schema_text(zql_parser::without_literals(e.message())) + ")");
    auto rb = co_await txn.rollback();
    if (!rb) co_return std::unexpected(Error::from(std::move(rb.error())));
    // The remote gets a fixed reason, while the details stay in the local log. No transaction goes
    // with it, because after the rollback there is nothing to commit.
    co_return std::pair{UpdateReceipt::nack(limited_text::LimitedText(kBadUpdateFileReason)), MaybeTransaction::none()};
  }

  // a points into e, which lives in this frame, so it stays valid over the suspensions below.
  if (const auto* a = e.outdated_assumption()) {
    ZLOG_INFO(kTarget, "Outdated assumptions about session state detected when processing update - initiating NACK. (" +
                           a->message() + ")");
    limited_text::LimitedText reason(a->message());
    auto rb = co_await txn.rollback();
    if (!rb) co_return std::unexpected(Error::from(std::move(rb.error())));
    // The bookkeeping is read afresh in the new transaction: whatever the integration wrote went
    // with the rollback.
    auto fresh = co_await session.write_transaction();
    if (!fresh) co_return std::unexpected(Error::from(std::move(fresh.error())));
    auto stored = co_await metadata::get_session_sync_meta(*fresh);
    if (!stored) co_return std::unexpected(Error::from(std::move(stored.error())));
    metadata::SessionSyncMeta meta = stored->value_or(metadata::SessionSyncMeta{});
    if (auto h = handle_outdated_assumption(meta, *a, version); !h) co_return std::unexpected(std::move(h.error()));
    auto w = co_await metadata::set_session_sync_meta(*fresh, meta);
    if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
    // Unlike the nack above, this one carries a transaction: a raised must_send_state is lost if
    // the caller does not commit it.
    co_return std::pair{UpdateReceipt::nack(std::move(reason)), MaybeTransaction(std::move(*fresh))};
  }

  ZLOG_WARN(kTarget, "Unexpected failure while processing update: " + logging::schema_text(zql_parser::without_literals(e.debug())));
  co_return std::unexpected(std::move(e));  // the transaction is dropped, which rolls it back
}

namespace detail {
// The strings have to match those of integration_outcome_label; a label not known here is counted
// as an error.
void count_integration_outcome(std::string_view outcome) {
  using O = diagnostics::sync_metrics::IntegrationOutcome;
  const O o = outcome == "success" ? O::Success : outcome == "empty_update" ? O::EmptyUpdate : O::Error;
  diagnostics::sync_metrics::integration_outcomes(o).increment(1);
}
void record_integration_duration(double seconds) { diagnostics::sync_metrics::INTEGRATION_TOTAL_DURATION.record(seconds); }
}  // namespace detail

}  // namespace zelto::sync_docs::update

namespace zelto::sync_docs::documents_peer {

runtime::Task<error::Result<std::pair<update::UpdateReceipt, update::MaybeTransaction>>> DocumentsPeer::update_received(
    const storage::UpdateFile& received) {
  using error::Error;
  // Copied before the first suspension: the caller's argument need not outlive it.
  blob_storage::DynamicBlobStore store = received.store();
  const std::filesystem::path path = received.path();
  constexpr std::string_view kReceiveTarget = "zelto_sync_docs::update::integrate::receive";
  ZLOG_DEBUG(kReceiveTarget, "processing received update file", logging::field("path", path.string()));

  // Opened before the remote peer's info is persisted, so a file that cannot be opened changes
  // nothing. The early returns up to the integration leave the file in the store.
  auto opened = co_await store.open_blob(path);
  if (!opened) co_return std::unexpected(Error::from(std::move(opened.error())));
  // Later changes of the local subscriptions do not affect the file being integrated.
  const local_subscriptions::LocalSubscriptions snapshot = *local_subscriptions().borrow();
  if (auto persisted = co_await persist_remote_peer_info(); !persisted)
    co_return std::unexpected(std::move(persisted.error()));
  const auto params_store = registry().get<configuration::ParameterStore>();
  const update::ReceiveParameters params = update::ReceiveParameters::read(registry());

  std::optional<blob_storage::DynamicBlob> first(std::move(*opened));
  // The file from its start: the blob opened above first, a fresh one when the file is read again.
  auto open = [&]() -> runtime::Task<error::Result<tlv::io::DynRead>> {
    if (first) {
      blob_storage::DynamicBlob b = std::move(*first);
      // Moving out of an optional leaves it engaged, so the reset is needed; without it the second
      // call would take the moved-from blob instead of opening a new one.
      first.reset();
      co_return tlv::io::DynRead(std::make_unique<record::detail::BlobRead<blob_storage::DynamicBlob>>(std::move(b)));
    }
    auto again = co_await store.open_blob(path);
    if (!again) co_return std::unexpected(Error::from(std::move(again.error())));
    co_return tlv::io::DynRead(
        std::make_unique<record::detail::BlobRead<blob_storage::DynamicBlob>>(std::move(*again)));
  };
  auto integrate = [&](metadata::Transaction& txn, const metadata::SessionSyncMeta&,
                       update::ReceivedFileCheck& check) -> runtime::Task<error::Result<update::IntegratedFile>> {
    auto permission = co_await permission_source().get_remote_permissions(session_cache().remote_permission);
    if (!permission) co_return std::unexpected(std::move(permission.error()));
    auto remote = permission_source().get_remote_peer_id();
    if (!remote) co_return std::unexpected(std::move(remote.error()));
    update::IntegrationInputs in;
    in.update_file = check.records();
    // Records are integrated before the end of the file has been checked, so this hook has to run
    // ahead of the commit, while the writes can still be rolled back.
    in.check_before_commit = [&check] { return check.verify(); };
    in.session = &metadata();
    in.txn = &txn;
    in.remote_permission = permission->compiled;
    in.peers = update::SessionPeers{local_peer_id(), *remote};
    in.store = components()->sync_store;
    in.local_subscriptions = &snapshot;
    in.protocol = protocol_version();
    in.started_at = time::Instant::now();
    in.store_params = update::DocStoreTaskParams::from(*params_store, components()->backend->max_batch_size());
    // Overwrites what from has just set with the values read at the start, so the batch flag used
    // here equals the one given to integrate_checked_update even if the parameter changes in
    // between.
    in.store_params.diff_batch_memory_limit_bytes = params.diff_batch_memory_limit_bytes;
    in.store_params.diff_batch_send_txn_enabled = params.diff_batch_send_txn_enabled;
    if (params.enable_doc_sync_protocol_trace)
      in.tracer = protocol_tracer::record_tracer(protocol_version(), protocol_tracer::MessageDirection::Recv);
    auto integration = update::integrate_update_without_handling_result(std::move(in));
    auto out = co_await utils::detail::in_span(
        logging::Span(logging::Level::Info, "integrate_update_without_handling_result"), std::move(integration));
    if (!out) co_return std::unexpected(std::move(out.error()));
    // Filled by position: the three markers stand side by side, as do the two counts, so the order
    // here has to follow the fields of IntegratedFile.
    co_return update::IntegratedFile{out->end_of_session_sync,  out->summary_requests_expected,
                                     out->summary_requests_enclosed, out->num_diffs,
                                     out->num_redundant_diffs,   out->triggers_session_sync};
  };
  // Batches committed as they go would make parts of a damaged file durable before its check.
  auto receiving = update::integrate_checked_update(metadata(), protocol_version(), std::move(open),
                                                   std::move(integrate), params.diff_batch_send_txn_enabled);
  update::ReceiveResult result =
      co_await utils::detail::in_span(logging::Span(logging::Level::Info, "integrate_received_update"), std::move(receiving));

  // Removed whatever the result: a refused file is not kept for another try.
  ZLOG_DEBUG(kReceiveTarget, "removing update file", logging::field("path", path.string()));
  // A failed removal replaces even an ack, so the caller gets an error and no receipt although the
  // integration itself succeeded.
  if (auto removed = co_await store.remove(path); !removed) {
    result = std::unexpected(Error::from(std::move(removed.error())));  // an open transaction rolls back
  }
  if (!result && result.error().kind() != Error::Kind::ResetRequired)
    ZLOG_WARN(kReceiveTarget, "failure receiving update", logging::field("error", result.error().message()));
  co_return result;
}

}  // namespace zelto::sync_docs::documents_peer
