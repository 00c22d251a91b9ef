// The writing hooks: what sending a record changes in the session metadata before it is written.
#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/protocol/gates.h"
#include "sync_docs/update/record_protocol/common.h"
#include "sync_docs/update/record_protocol/hooks.h"
#include "types/overloaded.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::update {
namespace {

using namespace record_protocol_detail;
using error::Error;
using error::Result;
using metadata::Party;
using runtime::Task;

std::string tx_optional_debug(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Last step of each hook, run after any metadata changes were made in ctx.txn. When the write
// fails those changes are still in the transaction, so committing after an error would keep them
// without their record.
Result<void> write(const WriteHookContext& ctx, record::Record record) {
  auto r = ctx.writer.write(std::move(record));
  if (!r) return std::unexpected(Error::from(std::move(r.error())));
  return {};
}

Task<Result<NackReport>> sender_epoch_tx(record::SenderEpochRecord rec, WriteHookContext ctx) {
  const std::uint64_t epoch = rec.epoch;
  // An empty optional compares unequal to every number, so with nothing acknowledged even epoch 0
  // takes the change branch. With 4 acknowledged, sending 4 changes no metadata and sending 5
  // does.
  if (ctx.acked_local_epoch == epoch) {
    ZLOG_DEBUG(kRecordProtocolTarget, fmt::format("no change in local epoch {}", epoch));
  } else {
    ZLOG_DEBUG(kRecordProtocolTarget, fmt::format("local epoch changed from {} to {}", tx_optional_debug(ctx.acked_local_epoch), epoch));
    // The gate decides from the session's protocol version whether acked local summaries and ID
    // subs are dropped too. The scan continuity below is invalidated on every epoch change,
    // whatever the gate says.
    if (protocol::gates::kSentEpochChangeClearsAckedLocal.allows(ctx.version)) {
      ZLOG_TRACE(kRecordProtocolTarget, "clearing acked local summaries");
      if (auto r = co_await metadata::clear_summaries_matching(ctx.txn, std::nullopt, Party::Local); !r) {
        co_return std::unexpected(Error::from(std::move(r.error())));
      }
      ZLOG_TRACE(kRecordProtocolTarget, "clearing acked local ID subs");
      if (auto r = co_await metadata::clear_id_subscriptions_matching(ctx.txn, std::nullopt, Party::Local); !r) {
        co_return std::unexpected(Error::from(std::move(r.error())));
      }
    }
    ZLOG_DEBUG(kRecordProtocolTarget, "clearing synced scan marker for outbound updates",
               logging::field("reason", "local_epoch_change"));
    if (auto r = co_await metadata::invalidate_scan_continuity(ctx.txn); !r) {
      co_return std::unexpected(Error::from(std::move(r.error())));
    }
  }
  if (auto r = write(ctx, rec); !r) co_return std::unexpected(std::move(r.error()));
  co_return NackReport::Nackable;
}

Task<Result<NackReport>> subscriptions_tx(record::SubscriptionsRecord rec, WriteHookContext ctx) {
  ZLOG_TRACE(kRecordProtocolTarget, "sending local subscriptions", logging::schema_name("new", zql_parser::without_literals(rec.query_set.get().debug())));
  ZLOG_TRACE(kRecordProtocolTarget, "removing obsolete summary requests");
  // Runs before the write, so a failure here returns without the new subscriptions having gone
  // out.
  if (auto r = co_await metadata::clear_all_summary_requests(ctx.txn); !r) {
    co_return std::unexpected(Error::from(std::move(r.error())));
  }
  if (auto r = write(ctx, std::move(rec)); !r) co_return std::unexpected(std::move(r.error()));
  // NoReport leaves the verdict to the update's other records, because combine_nack_report skips
  // it.
  co_return NackReport::NoReport;
}

// The flags are worded from the receiver's side: what it holds as remote is what this side holds
// as acked local. Each flag therefore clears the matching local set here, so that this side stops
// counting on metadata the receiver is told to drop.
Task<Result<NackReport>> discard_tx(record::DiscardDocMetadataRecord rec, WriteHookContext ctx) {
  // A reference into rec, so everything that reads the filter has to come before rec is moved into
  // the write.
  const auto& filter = rec.filter;
  ZLOG_TRACE(kRecordProtocolTarget, filter.scope.is_everything() ? "sending discard doc metadata with everything variant"
                                                   : "sending discard doc metadata with selective variant");
  const std::optional<discard_filter::Scope> scope = filter.scope;
  if (filter.flags.receiver_discards_remote_summaries) {
    if (auto r = co_await metadata::clear_acked_local_summaries_with_scope(ctx.txn, scope); !r) {
      co_return std::unexpected(Error::from(std::move(r.error())));
    }
  }
  if (filter.flags.receiver_discards_remote_id_subs) {
    if (auto r = co_await metadata::clear_acked_local_id_subscriptions_with_scope(ctx.txn, scope); !r) {
      co_return std::unexpected(Error::from(std::move(r.error())));
    }
  }
  if (auto r = write(ctx, std::move(rec)); !r) co_return std::unexpected(std::move(r.error()));
  // Whatever the flags: once the receiver may have dropped metadata, rolling this update back on a
  // Nack could no longer restore what both sides hold.
  ZLOG_TRACE(kRecordProtocolTarget, "marking update non-nackable due to summary and ID sub deletion on send");
  co_return NackReport::NotNackable;
}

// The records whose sending changes nothing but the log.
void log_plain_tx(const record::Record& record) {
  std::visit(
      types::Overloaded{
      [](const record::AssumedRecipientEpochRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("sending assumed recipient epoch {}", r.epoch));
      },
      [](const record::AssumedRecipientSubscriptionsRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("sending assumed recipient subscriptions checksum {}", r.hash.debug()));
      },
      [](const record::AssumedRecipientBasisRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("sending assumed recipient basis {}", r.basis));
      },
      [](const record::SummaryRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("sending summary for doc {}", doc_display(r.coll.view(), r.doc_id)));
      },
      [](const record::DiffRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("sending diff for doc {}", doc_display(r.coll.view(), r.doc_id)));
      },
      [](const record::AddSubscriptionIdRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, "doc has entered the subscriptions - adding ID-sub",
                   logging::schema_name("collection", r.coll.view()), logging::redacted("document_id", r.doc_id),
                   logging::field("priority", r.priority.code));
      },
      [](const record::RemoveSubscriptionIdRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, "doc has fallen out of subscriptions - removing ID-sub",
                   logging::schema_name("collection", r.coll.view()), logging::redacted("document_id", r.doc_id),
                   logging::field("priority", r.priority.code));
      },
      [](const record::SummaryRequestsExpectedRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("Sending request for summary requests ({})", r.count));
      },
      [](const record::EndSessionSyncRecord& r) {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("sending end marker for Session Sync ({})", r.marker));
      },
      [](const auto&) {}},
      record.value());
}

}  // namespace

// The id is deliberately left out of the text: only the collection name and the redaction mark are
// printed, so two documents of one collection look the same in these lines.
std::string record_protocol_detail::doc_display(std::string_view collection, const record::DocIdRef& id) {
  return fmt::format("{}/{}", logging::schema_text(collection), logging::kRedacted);
}

// Maps a priority to a single bit, so several tiers can be combined in one mask. The order
// matters: kSystem is matched before the range test, which could otherwise claim it. Above kNormal
// only the exact kLow code gets 0x08; every other code there falls through to 0x10.
std::uint8_t id_sub_tier_bit(types::Priority priority) noexcept {
  const std::uint16_t code = priority.code;
  if (code == types::Priority::kSystem) return 0x01;
  if (code < types::Priority::kNormal) return 0x02;
  if (code == types::Priority::kNormal) return 0x04;
  if (code == types::Priority::kLow) return 0x08;
  return 0x10;
}

// Folds one record's report into the verdict for the whole update. Starting empty, Nackable gives
// true, a following NoReport keeps true, NotNackable turns it false, and a later Nackable cannot
// turn it back. It stays empty if no record reported.
void combine_nack_report(std::optional<bool>& can_be_nacked, NackReport report) noexcept {
  if (report == NackReport::NoReport) return;
  const bool nackable = report == NackReport::Nackable;
  can_be_nacked = can_be_nacked ? (*can_be_nacked && nackable) : nackable;
}

// Has to agree with the switch in on_update_tx. A kind given its own hook there but not listed
// here would still be accepted by on_plain_update_tx and written without its metadata change.
bool has_plain_tx_hook(record::RecordKind kind) noexcept {
  switch (kind) {
    case record::RecordKind::SenderEpoch:
    case record::RecordKind::Subscriptions:
    case record::RecordKind::DiscardDocMetadata:
      return false;
    default:
      return true;
  }
}

// The path for callers that need no coroutine. It panics before logging or writing when the kind
// has a metadata hook, since skipping that hook would leave the metadata out of step with what was
// sent.
Result<void> on_plain_update_tx(record::Record record, const WriteHookContext& ctx) {
  if (!has_plain_tx_hook(record.kind())) panic("on_plain_update_tx: the record's hook changes the metadata");
  log_plain_tx(record);
  return write(ctx, std::move(record));
}

// Picks the hook by record kind. The three special kinds await metadata changes and may report on
// nackability; the rest share the plain path and give NoReport.
Task<Result<NackReport>> on_update_tx(record::Record record, WriteHookContext ctx) {
  switch (record.kind()) {
    case record::RecordKind::SenderEpoch:
      co_return co_await sender_epoch_tx(*record.get_if<record::SenderEpochRecord>(), ctx);
    case record::RecordKind::Subscriptions:
      // The payload is moved out of the record, which is not used again on this path.
      co_return co_await subscriptions_tx(std::get<record::SubscriptionsRecord>(std::move(record).into_value()), ctx);
    case record::RecordKind::DiscardDocMetadata:
      co_return co_await discard_tx(std::get<record::DiscardDocMetadataRecord>(std::move(record).into_value()), ctx);
    default:
      break;
  }
  if (auto r = on_plain_update_tx(std::move(record), ctx); !r) co_return std::unexpected(std::move(r.error()));
  co_return NackReport::NoReport;
}

}  // namespace zelto::sync_docs::update
