#include "sync_docs/update/create/summaries_diffs.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/archived/slim_archive.h"
#include "logging/log.h"
#include "store/subscription/engine.h"
#include "sync_docs/metadata/database/cache_types.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/update/create/id_sub_records.h"
#include "sync_docs/protocol/gates.h"
#include "sync_docs/update/record_protocol/hooks.h"

namespace zelto::sync_docs::update {

namespace {

// How many scanned documents have their stored summaries read together.
constexpr std::size_t kSummaryWindow = 128;
// What an absent stored summary counts as.
const crdt::Summary kNoSummary;
constexpr std::string_view kTarget = "zelto_sync_docs::update::create::summaries_diffs";

using protocol::ProtocolFlag;
using store::sync_store::DocumentKey;

template <class T>
error::Error converted(T e) {
  return error::Error::from(std::move(e));
}

error::Error converted_filters(metadata::FilteredIdsError e) {
  if (const auto* full = e.capacity_exceeded()) {
    return error::DisableRequired(error::DisableRequired::IdFilterCapacityExceeded{error::dyn_error(full->message())});
  }
  return error::Error::from(std::move(*e.metadata()));
}

// A capability of the receiver that this peer also turned on.
bool both_have(const protocol::CombinedFlags& flags, ProtocolFlag f) {
  return flags.local.satisfies(f) && flags.remote.satisfies(f);
}

std::string doc_label(std::string_view collection, const types::DocumentId& id) {
  std::string s = logging::schema_text(collection);
  s += '/';
  s += logging::kRedacted;
  return s;
}

// Whether a scanned document's stored id-subscription word decides something: a filter's
// report of a local id subscription (none is asked when the local peer takes everything), or of
// the remote's when no query of the remote's takes the document.
bool asks_id_sub_word(std::uint8_t bits, bool local_everything) noexcept {
  const bool local = !local_everything && (bits & scan_match::kLocalIdSubFilterHit) != 0;
  const bool remote = (bits & (scan_bits::kRemoteQuery | scan_bits::kRemoteEverything)) == 0 &&
                      (bits & scan_bits::kRemoteIdFilter) != 0;
  return local || remote;
}

// The complete diff of a slim stored document, and the document's summary. The diff's archive
// is written straight from the stored record where that road takes it; otherwise the record is
// decoded for the diff alone and becomes the diff instead of being kept in the document and
// copied whole into it. None where the diff takes another road, or where the decoding fails: the
// usual road then reports the failure where it arises.
struct CompleteDiff {
  crdt::document::DocumentDiff diff;
  crdt::Summary summary;
};

std::optional<CompleteDiff> complete_diff_of_slim(crdt::v5::document::SlimDiffArchiver& archiver,
                                                  const crdt::document::Document& crdt, crdt::CRDTVersion version) {
  namespace cd = crdt::document;
  const auto* stored = crdt.stored_member();
  if (version != crdt::CRDTVersion::V6 || !stored || crdt.is_decoded() || stored->kind != cd::DocTLVMarker::Kind::Slim) {
    return std::nullopt;
  }
  if (stored->member.primary() == tlv::TypeTag::CBOR) {
    std::vector<std::uint8_t> archive;
    crdt::Summary summary;
    if (archiver.write(stored->member.value.bytes(), archive, summary)) {
      cd::FullDiffMarker marker{
          tlv::TLV(tlv::SemanticTag::ZeltoFullDiff6Arkv, {tlv::TypeTag::ARKV}, tlv::Value(std::move(archive)))};
      return CompleteDiff{cd::DocumentDiff(cd::VersionedDiff::full(cd::LazyFullDiff::protect(std::move(marker)))),
                          std::move(summary)};
    }
  }
  auto decoded = crdt.decode_transient();
  if (!decoded) return std::nullopt;
  crdt::Summary summary = decoded->summary;
  return CompleteDiff{cd::DocumentDiff::from_full(crdt::v5::document::FullDocumentDiff{std::move(*decoded)}),
                      std::move(summary)};
}

}  // namespace

crdt::CRDTVersion diff_crdt_version(const protocol::CombinedFlags& flags, crdt::CRDTVersion required) noexcept {
  auto either = [&](ProtocolFlag f) { return flags.local.contains(f) || flags.remote.contains(f); };
  if (either(ProtocolFlag::NoV3)) return crdt::CRDTVersion::V6;
  if (either(ProtocolFlag::NoV2)) return crdt::CRDTVersion::V5;
  return required;
}

runtime::Task<error::Result<SummariesAndDiffs>> send_summaries_and_diffs(SummariesAndDiffsInputs in) {
  if (!in.writer || !in.options || !in.txn || !in.scan_marker || !in.store || !in.store_txn ||
      !in.local_subscriptions || !in.remote_subscriptions || !in.local_permission || !in.remote_permission) {
    panic("send_summaries_and_diffs: an input is missing");
  }
  auto& writer = *in.writer;
  auto& txn = *in.txn;
  const auto& options = *in.options;
  const auto& flags = options.protocol_flags;
  const WriteHookContext ctx{writer, txn, options.protocol_version, in.acked_local_epoch};
  const ScanFlavor scan_flavor{in.flavor, 0};
  // No required version: documents keep the one they are stored in.
  const auto required_version = crdt::version_from_number(options.crdt_document_version);

  // Only what changed since the last diff scan of the tier (and the summaries scan) is read.
  const auto range_start = in.scan_marker->get_range_for_next_diff_scan(kDiffScanTier, true);
  ZLOG_TRACE(kTarget, "computed diff scan range", logging::field("from_optimization_is_valid", range_start.has_value()));

  auto invalidated = co_await metadata::get_invalidated_ids(txn);
  if (!invalidated) co_return std::unexpected(converted(std::move(invalidated.error())));
  auto filters = co_await metadata::get_id_sub_filters(txn);
  if (!filters) co_return std::unexpected(converted_filters(std::move(filters.error())));
  const metadata::DocIdFilters& id_filters = **filters;

  store::sync_store::SubscriptionScanInputs scan;
  scan.start = store::subscription::scan::SubscriptionScanStart(range_start);
  scan.subscriptions.emplace_back(kDiffScanTier, in.local_subscriptions);
  scan.additional = in.remote_subscriptions;
  for (auto name : in.excluded_collections) scan.excluded.push_back(name);
  // The invalidated ids only: their number is capped by the session. The documents held by id
  // are not read again here; the scan meets those that changed.
  std::set<metadata::DocKey> appended;
  for (auto& id : *invalidated) appended.emplace(std::move(id.collection), std::move(id.doc_id));
  for (const auto& [collection, id] : appended) {
    scan.appended.push_back(DocumentKey{std::make_shared<const std::string>(collection), id});
  }
  store::sync_store::IdSubscriptionInput id_input;
  for (auto tier : metadata::kTiers) id_input.filters.emplace_back(tier, &id_filters.tier(metadata::Party::Local, tier));
  id_input.extra_filter = &id_filters.tier(metadata::Party::Remote, kDiffScanTier);
  scan.id_subscriptions = std::move(id_input);

  auto opened = co_await in.store->query_subscriptions(*in.store_txn, std::move(scan));
  if (!opened) co_return std::unexpected(converted(std::move(opened.error())));
  const std::uint64_t scan_commit_id = opened->commit_id;
  store::subscription::engine::QuerySubscriptionsStream stream(std::move(opened->evaluator), std::move(opened->stream));

  namespace dm = diagnostics::sync_metrics;
  const auto t1 = time::Instant::now();
  const double ready_secs = t1.saturating_duration_since(in.started).count() / 1e9;
  ZLOG_TRACE(kTarget, "subscription stream ready", logging::field("elapsed", ready_secs));
  dm::STREAM_READY_DURATION.with_labels({metrics::Label("stream_type", "subscription")}).record(ready_secs);
  const auto documents_processed = dm::creation_documents_processed("send_summaries_and_diffs");
  const auto summary_count = dm::creation_summary_count("send_summaries_and_diffs");

  const std::uint64_t expected = in.scan_marker->min_expected_commit_id();
  if (scan_commit_id < expected) {
    std::string message = "Document database and metadata are out of sync, expected commit_id >= " +
                          std::to_string(expected) + ", got " + std::to_string(scan_commit_id);
    ZLOG_ERROR(kTarget, message);
    co_return std::unexpected(error::Error(error::ResetRequired::transactional_inconsistency(error::dyn_error(message))));
  }

  SummariesAndDiffs out;
  out.from_commit_id = range_start.value_or(0);
  // The documents are taken a window at a time, and the window's stored summaries read with one
  // read instead of one each: nothing written below changes a summary record. A failed item of
  // the scan ends it after the documents before it.
  std::vector<store::subscription::engine::QuerySubscriptionsStream::Item> window;
  std::vector<metadata::DocKey> window_keys;
  std::vector<std::optional<metadata::IdSubs>> window_words;
  // One writer for every whole document's archive of this build.
  crdt::v5::document::SlimDiffArchiver slim_archiver;
  const bool local_everything = in.local_subscriptions->everything() != nullptr;
  std::optional<store::error::Error> failed;
  bool ended = false;
  // After a scan of the whole log the local id subscriptions are checked against the store; the
  // documents met here that a local id subscription may hold need no asking.
  MetDocuments met;
  // Bounded by the store: the scan yields each document once and then ends.
  while (!ended && !failed) {
    window.clear();
    while (window.size() < kSummaryWindow) {
      auto item = co_await stream.next();
      if (!item) {
        ended = true;
        break;
      }
      documents_processed.increment(1);
      ++out.num_docs;
      if (!*item) {
        failed.emplace(std::move(item->error()));
        break;
      }
      window.push_back(std::move(**item));
    }
    if (window.empty()) break;
    window_keys.clear();
    for (const auto& item : window) window_keys.emplace_back(*item.collection, item.document.id());
    auto window_summaries = co_await metadata::get_summaries(txn, window_keys);
    if (!window_summaries) co_return std::unexpected(converted(std::move(window_summaries.error())));
    // The stored id-subscription words the documents below ask about, read together as well:
    // a word confirms what a filter reports, and nothing below writes one.
    window_words.assign(window.size(), std::nullopt);
    if (txn.documents_meta()) {
      std::vector<metadata::DocKeyRef> asked;
      std::vector<std::size_t> asked_at;
      for (std::size_t pos = 0; pos < window.size(); ++pos) {
        const auto& item = window[pos];
        if (!asks_id_sub_word(item.match_bits, local_everything)) continue;
        if (!in.remote_permission->read_allowed(*item.collection, item.document.id().view())) continue;
        asked.push_back(metadata::DocKeyRef{*item.collection, item.document.id().bytes()});
        asked_at.push_back(pos);
      }
      auto words = co_await metadata::get_id_sub_words(txn.backend(), *txn.documents_meta(), asked);
      if (!words) co_return std::unexpected(converted(std::move(words.error())));
      for (std::size_t i = 0; i < asked_at.size(); ++i) window_words[asked_at[i]] = (*words)[i];
    }
    for (std::size_t pos = 0; pos < window.size(); ++pos) {
      auto& doc = window[pos].document;
      const std::string_view collection = *window[pos].collection;
      const std::uint8_t bits = window[pos].match_bits;

      if (!in.remote_permission->read_allowed(collection, doc.id().view())) {
        ++out.skipped_documents;
        continue;
      }

      if (required_version && doc.crdt().version() < *required_version) {
        if (auto m = doc.as_crdt_mut().migrate(*required_version); !m) {
          co_return std::unexpected(error::Error::unexpected_failure(error::dyn_error(m.error().message())));
        }
      }

      // A known word is judged, and its record written, by a plain call; only a word still to be
      // read takes a frame.
      auto judged = write_id_sub_change_records_known(scan_flavor, ctx, *in.local_subscriptions, collection, doc.id(),
                                                      bits, window_words[pos]);
      if (!judged) {
        judged = co_await write_id_sub_change_records(scan_flavor, ctx, *in.local_subscriptions, collection, doc.id(),
                                                      bits, window_words[pos]);
      }
      if (!*judged) co_return std::unexpected(std::move(judged->error()));
      const std::optional<bool> entered = **judged;

      bool remote_interested = (bits & (scan_bits::kRemoteQuery | scan_bits::kRemoteEverything)) != 0;
      if (!remote_interested && (bits & scan_bits::kRemoteIdFilter)) {
        // The filter can answer yes for a document the remote never subscribed to.
        std::optional<metadata::IdSubs> stored = window_words[pos];
        if (!stored) {
          auto read = co_await metadata::get_id_sub_word(txn.backend(), *txn.documents_meta(), collection, doc.id());
          if (!read) co_return std::unexpected(converted(std::move(read.error())));
          stored = read->value_or(0);
        }
        if (metadata::party_byte(*stored, metadata::Party::Remote) != 0) {
          remote_interested = true;
        } else {
          ZLOG_TRACE(kTarget, "doc id filter hash collision for doc " + doc_label(collection, doc.id()));
        }
      }
      const bool may_write = remote_interested && in.local_permission->write_allowed(collection, doc.id().view());
      if (!may_write && !*entered) continue;

      // The window's records, the document's kept summary and the complete diff's summary are
      // read where they are held: a bulk's every document passes here, most of them only to find
      // that the remote already has every dot.
      const auto& summaries = (*window_summaries)[pos];
      const crdt::Summary& acked = summaries.l ? *summaries.l : kNoSummary;
      const crdt::Summary& remote = summaries.r ? *summaries.r : kNoSummary;
      const auto version = diff_crdt_version(flags, required_version.value_or(doc.crdt().version()));
      // The remote's announcement alone: see EncodingOptions::derive_from.
      const bool complete = remote.empty() && protocol::gates::kCompleteDiffs.allows(options.protocol_version) &&
                            options.encoding_options().accepts_arkv_diffs;
      std::optional<CompleteDiff> whole;
      if (may_write && complete) whole = complete_diff_of_slim(slim_archiver, doc.crdt(), version);
      const crdt::Summary* current = nullptr;
      if (whole) {
        current = &whole->summary;
      } else {
        auto read = doc.crdt().summary_ref();
        if (!read) co_return std::unexpected(error::Error::unexpected_failure(error::dyn_error(read.error().message())));
        current = *read;
      }
      if (!range_start && (bits & scan_match::kLocalIdSubFilterHit)) met.add(collection, doc.id());

      if (may_write && !remote.descends(*current)) {
        ++out.num_diffs;
        if (options.initial_diff_limit && out.num_diffs > *options.initial_diff_limit) {
          co_return std::unexpected(error::Error(error::UpdateFileCreationInterrupted::InitialDiffLimitExceeded));
        }
        using DiffMade = decltype(doc.crdt().gen_diff(remote, version));
        DiffMade diff = whole      ? DiffMade(std::move(whole->diff))
                        : complete ? doc.crdt().gen_complete_diff(version)
                                   : doc.crdt().gen_diff(remote, version);
        if (!diff) co_return std::unexpected(error::Error::unexpected_failure(error::dyn_error(diff.error().message())));
        dm::CREATION_DIFF_SIZE.record(static_cast<double>(diff->serialized_len().value_or(0)));

        if (in.traces) {
          for (auto& trace : in.traces(collection, doc.id(), *current, remote)) {
            if (both_have(flags, ProtocolFlag::SupportsPropagationTrace)) {
              trace.span.in_scope([&] {
                ZLOG_INFO(kTarget, "propagating a traced document change", logging::field("remote.peer_id", in.remote_peer_id));
              });
              auto w = on_plain_update_tx(record::PropagationTraceRecord{std::move(trace.info)}, ctx);
              if (!w) co_return std::unexpected(std::move(w.error()));
            } else {
              trace.span.in_scope([&] {
                ZLOG_INFO(kTarget, "propagation trace not sent; remote peer does not support tracing",
                          logging::field("remote.peer_id", in.remote_peer_id));
              });
            }
          }
        }
        // The archive written from the stored record came with the summary it holds, which
        // the acknowledgement's companion would otherwise read back from it.
        if (whole) diff->keep_member_summary(std::move(whole->summary));
        // The sending hooks of diffs, summaries and traces only log: the records are written by
        // plain calls, the document's id borrowed for the call.
        auto w = on_plain_update_tx(
            record::DiffRecord{record::CollName(collection), record::DocIdRef::borrowed(doc.id()), std::move(*diff)}, ctx);
        if (!w) co_return std::unexpected(std::move(w.error()));
        continue;
      }
      if (*entered && *current != acked) {
        summary_count.increment(1);
        auto w = on_plain_update_tx(record::SummaryRecord{record::CollName(collection),
                                                          record::DocIdRef::borrowed(doc.id()),
                                                          record::Held<crdt::Summary>::borrowed(*current)},
                                    ctx);
        if (!w) co_return std::unexpected(std::move(w.error()));
      }
    }
  }
  if (failed) co_return std::unexpected(converted(std::move(*failed)));

  if (!range_start) {
    met.seal();
    auto removed = co_await remove_id_subs_of_vanished_documents(ctx, in.local_collections, *in.store, *in.store_txn,
                                                                 in.id_sub_window, &out.id_subs_held, &met);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }
  const double processing_secs = time::Instant::now().saturating_duration_since(t1).count() / 1e9;
  ZLOG_TRACE(kTarget, "subscription stream processed", logging::field("elapsed", processing_secs),
             logging::field("num_docs", out.num_docs));
  dm::STREAM_PROCESSING_DURATION.with_labels({metrics::Label("stream_type", "subscription")}).record(processing_secs);

  auto size = std::move(writer).finalize();
  if (!size) co_return std::unexpected(converted(std::move(size.error())));
  out.file_size = *size;
  out.scans = PerformedScans::for_flavor(ScanFlavor{in.flavor, 0}, CommitRange{range_start.value_or(0), scan_commit_id});
  co_return out;
}

}  // namespace zelto::sync_docs::update
