/*
 * Brings the stored metadata of a session up to the latest layout inside a write transaction that
 * the caller owns and commits. migrate reads the stored version, clears the table when that
 * version is missing or unusable, runs one step for each version from the stored one on, and
 * writes the new version last. Each step rewrites records under the keys the next steps read, so a
 * step may rely on the layout its predecessors leave and the order must not change. A step with
 * nothing to convert succeeds without writing. The first error ends the run and is returned as a
 * chain of causes, with the earlier changes still pending in the transaction.
 */
#include "sync_docs/metadata/migration/migrator.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/metadata/compat/v10.h"
#include "sync_docs/metadata/compat/v16.h"
#include "sync_docs/metadata/compat/v17.h"
#include "sync_docs/metadata/compat/v24.h"
#include "sync_docs/metadata/compat/v5.h"
#include "sync_docs/metadata/compat/v9.h"
#include "sync_docs/metadata/database/map_record.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/records/protocol_meta.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/stored_query_set.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "sync_docs/metadata/records/tiers.h"
#include "sync_docs/subscription/dto.h"

namespace zelto::sync_docs::metadata::migration {
namespace detail {

// Only the everything flag of a version-2 query set.
struct EverythingFlag {
  bool e = false;
};
// The string is the key of the field in the stored record, so it must stay as old stores wrote it.
constexpr auto everything_fields() { return cbor::record("QuerySetDto", cbor::field("e", &EverythingFlag::e)); }
void cbor_encode(cbor::Writer& w, const EverythingFlag& v) { encode_map_record(w, v, everything_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, EverythingFlag& v) {
  return decode_map_record(r, head, v, everything_fields());
}

}  // namespace detail

namespace {

using detail::EverythingFlag;

using store_backend::Bytes;
using store_backend::Metadata;
using store_backend::OwnedPath;
using store_backend::Path;
using store_backend::WriteTransaction;

constexpr std::string_view kTarget = "zelto_sync_docs::metadata::migration";

ErrorChain chain_of_text(std::string message) { return ErrorChain{ErrorLink{std::move(message), std::nullopt}}; }
// Steps that read raw bytes decode them on their own. Wrapping the error as a MetadataError
// reports it through the same conversion as a failed metadata call.
ErrorChain chain_of_decoding(cbor::Error e) { return error_chain_of(MetadataError::deserialization(std::move(e))); }

// Ends the step with the chain of a failed metadata or backend result.
#define MIGRATION_TRY(var, expr)                                     \
  auto var = co_await (expr);                                        \
  if (!var) co_return std::unexpected(error_chain_of(var.error()))

// The full path of a folder entry: the folder's letter, then the entry's path below it.
OwnedPath under(char letter, const OwnedPath& below) {
  // Folder listings give paths without the folder's letter, while reads, writes and deletions need
  // it. An entry listed as [coll, doc] becomes [letter, coll, doc].
  OwnedPath out;
  out.reserve(below.size() + 1);
  auto seg = paths::letter_segment(letter);
  out.emplace_back(seg.begin(), seg.end());
  out.insert(out.end(), below.begin(), below.end());
  return out;
}

// Opens the session metadata table for a step and creates it if it does not exist, so a step can
// run on a store that has no such table yet. A reset, by contrast, only opens the table.
runtime::Task<std::expected<Metadata, ErrorChain>> documents_meta(WriteTransaction& txn) {
  auto entry = co_await txn.table_entry(kDocumentsMetaTable);
  if (!entry) co_return std::unexpected(error_chain_of(entry.error()));
  auto table = co_await entry->or_create();
  if (!table) co_return std::unexpected(error_chain_of(table.error()));
  co_return Metadata(std::move(*table));
}

// Expects a transaction named txn in the enclosing coroutine. The reference it declares points
// into the local result var##_opened, so it is valid until the end of that scope.
#define MIGRATION_META(var)                                 \
  auto var##_opened = co_await documents_meta(txn);         \
  if (!var##_opened) co_return std::unexpected(std::move(var##_opened.error())); \
  const Metadata& var = *var##_opened

// The entries of the id-subscription folder with their one-byte values, each path below the
// folder of [collection, document id].
runtime::Task<std::expected<std::vector<store_backend::FolderItem<std::uint8_t>>, ErrorChain>> old_id_subscriptions(
    WriteTransaction& txn, const Metadata& meta) {
  // The whole folder is collected before returning, so callers can change or delete its entries
  // without disturbing a running iteration.
  auto stream = co_await meta.folder_items<std::uint8_t>(txn, paths::letter_path(paths::kIdSubscriptions));
  auto items = co_await stream.collect();
  if (!items) co_return std::unexpected(error_chain_of(items.error()));
  for (const auto& item : *items) {
    // One path of another length fails the migration before the caller has changed any entry of
    // this folder.
    if (item.path.size() != 2) {
      co_return std::unexpected(chain_of_text("pre-V26 id subscription path is [coll, doc], found " +
                                              std::to_string(item.path.size()) + " components"));
    }
  }
  co_return std::move(*items);
}

// The query set under `letter`, read as `From` and written back as what `convert` makes of it;
// whether one was there.
template <class From, class Convert>
runtime::Task<std::expected<bool, ErrorChain>> rewrite_single(WriteTransaction& txn, const Metadata& meta, char letter,
                                                              Convert convert) {
  // Reading as From fails when the bytes are of another layout, so this must run only on stores at
  // the version that wrote From.
  auto old = co_await meta.get_vesk<From>(txn, paths::letter_path(letter));
  if (!old) co_return std::unexpected(error_chain_of(old.error()));
  // An absent record stays absent instead of being replaced by a converted default, and the false
  // lets the caller skip what depends on it.
  if (!*old) co_return false;
  auto put = co_await meta.put_vesk(txn, paths::letter_path(letter), convert(std::move(**old)));
  if (!put) co_return std::unexpected(error_chain_of(put.error()));
  co_return true;
}

// Steps that only drop a record that no later layout reads: whatever it holds goes.
runtime::Task<MigrationResult> delete_single(WriteTransaction& txn, char letter) {
  MIGRATION_META(meta);
  // Only an error matters here; whether a record was there is not looked at.
  MIGRATION_TRY(deleted, meta.del_single(txn, paths::letter_path(letter)));
  co_return MigrationResult();
}

}  // namespace

// Empties the session metadata table and reports the latest version as the one now in force. It
// does not store that version: migrate does so after its loop.
runtime::Task<std::expected<Version, ErrorChain>> Migrator::reset_metadata_to_latest(WriteTransaction& txn) {
  auto existing = co_await txn.open_table(kDocumentsMetaTable);
  if (!existing) co_return std::unexpected(error_chain_of(existing.error()));
  // Without a table there is nothing to clear, and the table is not created just for that.
  if (!*existing) co_return Version::latest();
  ZLOG_TRACE(kTarget, "clearing documents metadata table");
  auto cleared = co_await txn.clear(**existing);
  if (!cleared) co_return std::unexpected(error_chain_of(cleared.error()));
  co_return Version::latest();
}

// Reads the stored version, runs the steps still due and stores the latest version. The outcome is
// true when the version was written, which includes a new or cleared store, and false when the
// store was already at the latest one.
runtime::Task<std::expected<MigrationOutcome, ErrorChain>> Migrator::migrate(WriteTransaction& txn) {
  const logging::Span span(logging::Level::Info, "migrate", logging::field("kind", "documents"));
  auto meta_table = co_await txn.open_metadata_table();
  if (!meta_table) {
    // The general message comes first in the chain and the underlying causes follow it.
    ErrorChain chain = chain_of_text("Failed to open backend metadata table");
    for (auto& link : error_chain_of(meta_table.error())) chain.push_back(std::move(link));
    co_return std::unexpected(std::move(chain));
  }
  const Metadata backend_meta(std::move(*meta_table));
  const Path version_path{store_backend::as_bytes(kVersionKey)};
  // The version lives in the backend's own metadata table, not in the session table, so clearing
  // the session table leaves it in place until it is overwritten below.
  MIGRATION_TRY(stored, backend_meta.get_raw(txn, version_path));

  // Stays empty in three cases: no version stored, bytes that do not decode, and a version this
  // build does not know. All three lead to the reset below.
  std::optional<Version> found;
  if (!*stored) {
    span.in_scope([] {
      ZLOG_DEBUG(kTarget, "Documents metadata missing a version. Probably a new install, but clearing any existing "
                          "metadata anyway just to be safe.");
    });
  } else if (auto decoded = cbor::from_bytes<Version>(**stored); !decoded) {
    span.in_scope([&] {
      ZLOG_INFO(kTarget, "Failed to find known documents metadata version. Metadata will now be cleared and "
                         "regenerated to ensure it follows the current supported format.",
                logging::field("error", decoded.error().message));
    });
  } else if (decoded->is_unknown()) {
    // A layout this build cannot read, most often one written by a newer build: every record of
    // the session goes, and the next session starts from nothing. Said loudly, since the peer
    // then replicates everything again.
    span.in_scope([&] {
      ZLOG_ERROR(kTarget,
                 "Got unrecognized metadata version string: " + decoded->text() +
                     "; clearing the session metadata and starting again at " + Version::latest().text(),
                 logging::field("stored_version", decoded->text()),
                 logging::field("current_version", Version::latest().text()));
    });
  } else {
    found = std::move(*decoded);
  }

  Version current;
  if (found) {
    current = *found;
  } else {
    // Records of an unreadable layout cannot be converted, so they go, and the run continues as if
    // from the latest version.
    auto reset = co_await reset_metadata_to_latest(txn);
    if (!reset) co_return std::unexpected(std::move(reset.error()));
    current = std::move(*reset);
  }
  ZLOG_TRACE(kTarget, "determined current metadata version", logging::field("current_version", current.debug()));

  // Relies on iter() giving the versions from oldest to newest. For a store at V17, the steps for
  // V16 and earlier are skipped, and those for V17, V20, V24 and V25 do work. The latest version
  // is visited as well, and its step does nothing.
  for (const Version& v : Version::iter()) {
    if (v.index() < current.index()) continue;
    ZLOG_TRACE(kTarget, "starting metadata migration", logging::field("prior_version", v.debug()));
    auto step = co_await run_step(txn, v, span);
    if (!step) co_return std::unexpected(std::move(step.error()));
    ZLOG_TRACE(kTarget, "metadata migration complete!", logging::field("prior_version", v.debug()));
  }

  // Testing found rather than current matters: after a reset current is the latest version too,
  // but the stored one is still missing or unusable and has to be written.
  if (found && *found == Version::latest()) co_return MigrationOutcome{false};
  ZLOG_TRACE(kTarget, "setting stored metadata version", logging::field("new_stored_version", Version::latest().debug()));
  const auto encoded = cbor::to_bytes(Version::latest());
  // Written after the last step, so a run that ends early with an error never records a version
  // whose steps did not all succeed.
  MIGRATION_TRY(put, backend_meta.put_raw(txn, version_path, encoded));
  co_return MigrationOutcome{true};
}

// Runs the step that leads away from the given version. The names of the steps show where each one
// lands, so V5 goes straight to the V7 layout and V20 to that of V24. There is no default label,
// which lets a compiler that checks enum switches point out a tag without a case.
runtime::Task<MigrationResult> Migrator::run_step(WriteTransaction& txn, Version from, logging::Span span) {
  using Tag = Version::Tag;
  switch (from.tag()) {
    case Tag::V4: co_return co_await erase_id_subs_if_remote_has_everything_sub(txn);
    case Tag::V5: co_return co_await migrate_v5_to_v7(txn);
    case Tag::V8: co_return co_await migrate_v8_to_v9(txn);
    case Tag::V9: co_return co_await migrate_v9_to_v10(txn);
    case Tag::V10: co_return co_await migrate_v10_to_v11(txn);
    case Tag::V11: co_return co_await migrate_v11_to_v12(txn);
    case Tag::V12: co_return co_await migrate_v12_to_v13(txn);
    case Tag::V13: co_return co_await migrate_v13_to_v14(txn);
    case Tag::V16: co_return co_await migrate_v16_to_v17(txn);
    case Tag::V17: co_return co_await migrate_v17_to_v18(txn, std::move(span));
    case Tag::V20: co_return co_await migrate_v20_to_v24(txn);
    case Tag::V24: co_return co_await migrate_v24_to_v25(txn);
    case Tag::V25: co_return co_await migrate_v25_to_v26(txn);
    // Layouts that changed nothing in this table, and the current one.
    case Tag::V7:
    case Tag::V14:
    case Tag::V15:
    case Tag::V18:
    case Tag::V19:
    case Tag::V26:
    case Tag::V27:
    case Tag::Unknown: co_return MigrationResult();
  }
  // Reached only for a tag value that matches no case above; it counts as nothing to do.
  co_return MigrationResult();
}

// Drops the remote party's single-document subscriptions when the remote is subscribed to
// everything. In the one-byte values of this layout bit 0x01 is the local party and bit 0x02 the
// remote one.
runtime::Task<MigrationResult> Migrator::erase_id_subs_if_remote_has_everything_sub(WriteTransaction& txn) {
  MIGRATION_META(meta);
  MIGRATION_TRY(remote, meta.get_vesk<EverythingFlag>(txn, paths::letter_path(paths::kRemoteSubscriptions)));
  // Without a remote query set, or with one that does not cover everything, the id subscriptions
  // still count and stay untouched.
  if (!*remote || !(*remote)->e) co_return MigrationResult();

  // The remote's id subscriptions mean nothing beside its everything subscription. Every entry is
  // decided before any changes.
  auto items = co_await old_id_subscriptions(txn, meta);
  if (!items) co_return std::unexpected(std::move(items.error()));
  for (const auto& item : *items) {
    const std::uint8_t v = item.value;
    const OwnedPath full = under(paths::kIdSubscriptions, item.path);
    // Without the local bit nothing is left once the remote one goes, so the entry is deleted:
    // 0x02 goes, and so does 0x00.
    if (!(v & 0x01)) {
      MIGRATION_TRY(deleted, meta.del_single(txn, Path(full)));
      diagnostics::sync_metrics::UNWANTED_ID_SUBS_COUNT.increment(1);
    } else if (v & 0x02) {
      // Both parties were subscribed, so only the remote bit is cleared: 0x03 becomes 0x01. A
      // value of 0x01 needs no write.
      MIGRATION_TRY(put, meta.put_vesk(txn, Path(full), static_cast<std::uint8_t>(v & ~0x02)));
    }
  }
  co_return MigrationResult();
}

// Converts the replication record to the V9 form under the same key. The V7 and V8 steps leave
// that key alone, so the V9 step finds it in the form it reads.
runtime::Task<MigrationResult> Migrator::migrate_v5_to_v7(WriteTransaction& txn) {
  MIGRATION_META(meta);
  const Path key = paths::letter_path(paths::kLastUpdateReceived);
  // Read raw because compat::v5::read does the decoding, and its error has to be turned into a
  // chain here.
  MIGRATION_TRY(raw, meta.get_raw(txn, key));
  if (!*raw) co_return MigrationResult();
  auto old = compat::v5::read(**raw);
  if (!old) co_return std::unexpected(chain_of_decoding(std::move(old.error())));
  MIGRATION_TRY(put, meta.put_vesk(txn, key, compat::v5::to_v9(std::move(*old))));
  co_return MigrationResult();
}

// Rewrites both query sets from the version 2 to the version 3 form, in which the V20 step later
// reads them. A party without a set is skipped.
runtime::Task<MigrationResult> Migrator::migrate_v8_to_v9(WriteTransaction& txn) {
  MIGRATION_META(meta);
  for (char letter : {paths::kRemoteSubscriptions, paths::kLocalSubscriptions}) {
    auto done = co_await rewrite_single<subscription::dto::v2::QuerySetDto>(
        txn, meta, letter, [](subscription::dto::v2::QuerySetDto set) { return subscription::dto::v3::QuerySetDto::from_v2(set); });
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return MigrationResult();
}

// Splits the replication record in two: the first part replaces it under its old key, where the
// V10 step reads it, and the second becomes the session sync record.
runtime::Task<MigrationResult> Migrator::migrate_v9_to_v10(WriteTransaction& txn) {
  MIGRATION_META(meta);
  const Path key = paths::letter_path(paths::kLastUpdateReceived);
  MIGRATION_TRY(old, meta.get_vesk<compat::v9::ReplicationMeta>(txn, key));
  if (!*old) co_return MigrationResult();
  auto split = compat::v9::to_v10(std::move(**old));
  // The split itself can fail on a record that decoded well, and then gives only a text, which
  // becomes a chain of one link.
  if (!split) co_return std::unexpected(chain_of_text(std::move(split.error())));
  MIGRATION_TRY(put_r, meta.put_vesk(txn, key, split->first));
  MIGRATION_TRY(put_y, meta.put_vesk(txn, paths::letter_path(paths::kSessionSyncMeta), split->second));
  co_return MigrationResult();
}

// Breaks the rest of the replication record into the protocol, inbound and outbound records and
// deletes the original. All three are written even if the old record held little, since they come
// from one upgrade.
runtime::Task<MigrationResult> Migrator::migrate_v10_to_v11(WriteTransaction& txn) {
  MIGRATION_META(meta);
  const Path key = paths::letter_path(paths::kLastUpdateReceived);
  MIGRATION_TRY(old, meta.get_vesk<compat::v10::ReplicationMeta>(txn, key));
  if (!*old) co_return MigrationResult();
  const auto parts = compat::v10::upgrade(std::move(**old));
  MIGRATION_TRY(put_p, meta.put_vesk(txn, paths::letter_path(paths::kProtocolMeta), parts.protocol));
  MIGRATION_TRY(put_n, meta.put_vesk(txn, paths::letter_path(paths::kInboundStream), parts.inbound));
  MIGRATION_TRY(put_o, meta.put_vesk(txn, paths::letter_path(paths::kOutboundStream), parts.outbound));
  MIGRATION_TRY(deleted, meta.del_single(txn, key));
  co_return MigrationResult();
}

// Only the synced continuity goes here; the V20 step deletes both continuities.
runtime::Task<MigrationResult> Migrator::migrate_v11_to_v12(WriteTransaction& txn) {
  co_return co_await delete_single(txn, paths::kSyncedScanContinuity);
}

// A store that passed through the V10 step in this run has already lost this record. The deletion
// matters for one that starts at V11 or V12.
runtime::Task<MigrationResult> Migrator::migrate_v12_to_v13(WriteTransaction& txn) {
  co_return co_await delete_single(txn, paths::kLastUpdateReceived);
}

runtime::Task<MigrationResult> Migrator::migrate_v13_to_v14(WriteTransaction& txn) {
  co_return co_await delete_single(txn, paths::kRemoteIsWildcard);
}

// Moves the pending eviction flag out of the session sync record into an offline cleanup record of
// its own, then rewrites the sync record without the old wrapper.
runtime::Task<MigrationResult> Migrator::migrate_v16_to_v17(WriteTransaction& txn) {
  MIGRATION_META(meta);
  const Path key = paths::letter_path(paths::kSessionSyncMeta);
  MIGRATION_TRY(old, meta.get_vesk<compat::v16::SessionSyncMeta>(txn, key));
  if (!*old) co_return MigrationResult();
  OfflineCleanupMeta cleanup;
  // The old flag carried no scope, so a pending eviction becomes a filter over everything with all
  // three discard flags set. Without the flag the cleanup record is still written, with no filter.
  if ((*old)->pending_eviction_filter) {
    cleanup.pending_filter = discard_filter::MetadataDiscardFilter{
        discard_filter::Scope(discard_filter::Everything{}), discard_filter::MetadataDiscardFlags{true, true, true}};
  }
  MIGRATION_TRY(put_e, meta.put_vesk(txn, paths::letter_path(paths::kOfflineCleanupMeta), cleanup));
  // The V17 step reads this key as the current SessionSyncMeta, so it depends on this write.
  MIGRATION_TRY(put_y, meta.put_vesk(txn, key, (*old)->current()));
  co_return MigrationResult();
}

// Rewrites the inbound stream record in its current form. Stored directives are only inspected for
// the log: whatever the check finds, the step goes on to the same write.
runtime::Task<MigrationResult> Migrator::migrate_v17_to_v18(WriteTransaction& txn, logging::Span span) {
  MIGRATION_META(meta);
  const Path key = paths::letter_path(paths::kInboundStream);
  MIGRATION_TRY(old, meta.get_vesk<compat::v17::InboundStreamMeta>(txn, key));
  if (!*old) co_return MigrationResult();
  if (const auto& progress = (*old)->pending_progress_info) {
    // Directives are no longer stored: each must be implied by the session-sync record, or it is
    // dropped (none of them is mandatory).
    for (const auto& directive : progress->directives()) {
      if (directive.kind != compat::ProgressDirective::Kind::ExpectSessionSync) continue;
      MIGRATION_TRY(sync, meta.get_vesk<SessionSyncMeta>(txn, paths::letter_path(paths::kSessionSyncMeta)));
      bool implied = false;
      if (const auto& y = *sync) {
        // The two comparisons differ at equality. For a directive with marker 7, a must_send_state
        // of 7 implies it, while a last initiated sync must have marker 8 or more.
        implied = (y->must_send_state && *y->must_send_state >= directive.marker) ||
                  (y->last_initiated && y->last_initiated->marker > directive.marker);
      }
      if (!implied) {
        span.in_scope([&] {
          ZLOG_DEBUG(kTarget,
                     "found a stored directive that cannot be inferred from surrounding metadata; discarding, since "
                     "it is not mandatory",
                     logging::field("directive", directive.debug()));
        });
      }
    }
  }
  MIGRATION_TRY(put, meta.put_vesk(txn, key, compat::v17::to_current(std::move(**old))));
  co_return MigrationResult();
}

// Converts both query sets to the stored form of V24 and drops the scan continuities and
// invalidated ids. A store that starts at V20 or before therefore reaches the V24 and V25 steps
// with none of these left to convert.
runtime::Task<MigrationResult> Migrator::migrate_v20_to_v24(WriteTransaction& txn) {
  MIGRATION_META(meta);
  for (char letter : {paths::kRemoteSubscriptions, paths::kLocalSubscriptions}) {
    auto done = co_await rewrite_single<subscription::dto::v3::QuerySetDto>(
        txn, meta, letter, [](subscription::dto::v3::QuerySetDto set) { return StoredQuerySet::migrate_from_dto_v3(set); });
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Subscriptions sent before count as fully acknowledged.
    if (*done && letter == paths::kLocalSubscriptions) {
      // Written only if a local set was converted, so a store without one gets no acknowledgement
      // for subscriptions it never had.
      MIGRATION_TRY(put, meta.put_vesk(txn, paths::letter_path(paths::kLocalSubscriptionsAcked), true));
    }
  }
  MIGRATION_TRY(del_m, meta.del_single(txn, paths::letter_path(paths::kSendingScanContinuity)));
  MIGRATION_TRY(del_c, meta.del_single(txn, paths::letter_path(paths::kSyncedScanContinuity)));
  MIGRATION_TRY(del_i, meta.del_folder(txn, paths::letter_path(paths::kInvalidatedIds)));
  co_return MigrationResult();
}

// Re-encodes the two scan continuity records, keeping their sequence numbers.
runtime::Task<MigrationResult> Migrator::migrate_v24_to_v25(WriteTransaction& txn) {
  MIGRATION_META(meta);
  for (char letter : {paths::kSyncedScanContinuity, paths::kSendingScanContinuity}) {
    const Path key = paths::letter_path(letter);
    MIGRATION_TRY(raw, meta.get_raw(txn, key));
    // Either record can be missing on its own, so the loop goes on to the other one.
    if (!*raw) continue;
    auto old = compat::v24::read_record(**raw);
    if (!old) co_return std::unexpected(chain_of_decoding(std::move(old.error())));
    // A record may hold a sequence number without a continuity; the null pointer carries that
    // through.
    ScanContinuityRecord record{ScanSeqNumber{old->seq}, nullptr};
    if (old->continuity) {
      record.continuity = std::make_shared<const ScanContinuity>(compat::v24::to_current(std::move(*old->continuity)));
    }
    MIGRATION_TRY(put, meta.put_raw(txn, key, encode_scan_continuity_record(record)));
  }
  co_return MigrationResult();
}

// Gives id subscriptions and invalidated ids their priorities. Subscription values grow from one
// byte to a 16-bit mask under the same key, while invalidated ids move to new keys.
runtime::Task<MigrationResult> Migrator::migrate_v25_to_v26(WriteTransaction& txn) {
  MIGRATION_META(meta);
  // Id subscriptions: the old local and remote flags become the priority-600 bits of each party.
  auto subs = co_await old_id_subscriptions(txn, meta);
  if (!subs) co_return std::unexpected(std::move(subs.error()));
  for (const auto& item : *subs) {
    // The low byte belongs to the local party and the high byte to the remote one, each with its
    // bit 2 set. So 0x01 becomes 0x0004, 0x02 becomes 0x0400 and 0x03 becomes 0x0404.
    const std::uint16_t mask = static_cast<std::uint16_t>(((item.value & 0x01) ? 0x0004 : 0) |
                                                          ((item.value & 0x02) ? 0x0400 : 0));
    const OwnedPath full = under(paths::kIdSubscriptions, item.path);
    if (mask != 0) {
      MIGRATION_TRY(put, meta.put_vesk(txn, Path(full), mask));
    } else {
      // A value with neither flag subscribes nobody, so its entry is deleted instead of being kept
      // with an empty mask.
      MIGRATION_TRY(deleted, meta.del_single(txn, Path(full)));
    }
  }

  // Invalidated ids: [seq, coll, doc] moves under the priority 600, [600, seq, coll, doc].
  const Bytes priority = priority_dto_bytes(Priority{Priority::kNormal});
  // Read as raw items because the old values are not used: only the paths carry over.
  auto stream = co_await meta.folder_items<cbor::Raw>(txn, paths::letter_path(paths::kInvalidatedIds));
  auto ids = co_await stream.collect();
  if (!ids) co_return std::unexpected(error_chain_of(ids.error()));
  std::vector<OwnedPath> old_paths;
  old_paths.reserve(ids->size());
  for (const auto& item : *ids) {
    // Lengths are checked for the whole folder before the first entry moves. An entry that already
    // had a priority would have four components and fail here instead of getting a second one.
    if (item.path.size() != 3) co_return std::unexpected(chain_of_text("pre-V26 invalidated ID path is [seq, coll, doc]"));
    old_paths.push_back(item.path);
  }
  // The paths have been copied, so the collected values can be released before the moves.
  ids->clear();
  for (const auto& below : old_paths) {
    // Old and new entries share one folder, so the moves work from the collected paths and never
    // meet an entry they have just written.
    MIGRATION_TRY(deleted, meta.del_single(txn, Path(under(paths::kInvalidatedIds, below))));
    OwnedPath moved{priority};
    moved.insert(moved.end(), below.begin(), below.end());
    // The entry's presence is the information, so the value is an empty unit. With the letter in
    // front, the new path has five components where the old one had four.
    MIGRATION_TRY(put, meta.put_vesk(txn, Path(under(paths::kInvalidatedIds, moved)), store_backend::Unit{}));
  }
  co_return MigrationResult();
}

#undef MIGRATION_META
#undef MIGRATION_TRY

}  // namespace zelto::sync_docs::metadata::migration
