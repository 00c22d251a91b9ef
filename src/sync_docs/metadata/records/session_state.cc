/*
 * Stores and loads small single-value records of a session, each under its own key from `paths`,
 * inside the caller's transaction and without committing it. The getters keep an error, an absent
 * record and a value apart; only the acknowledgement level turns absence into a default. The
 * session-sync record also goes through the transaction's cache view, while both query sets are
 * translated by StoredQuerySet on the way in and out.
 */
#include "sync_docs/metadata/records/session_state.h"

#include "sync_docs/metadata/database/map_record.h"
#include "sync_docs/metadata/database/paths.h"

namespace zelto::sync_docs::metadata {

runtime::Task<MetadataResult<std::optional<SessionSyncMeta>>> get_session_sync_meta(Transaction& txn) {
  if (const auto& cached = txn.cache().session_sync_meta.get()) co_return *cached;
  co_return co_await get_single<SessionSyncMeta>(txn, paths::kSessionSyncMeta);
}

runtime::Task<MetadataResult<void>> set_session_sync_meta(Transaction& txn, const SessionSyncMeta& record) {
  auto stored = co_await put_single(txn, paths::kSessionSyncMeta, record);
  if (!stored) co_return stored;
  // The cache is touched only after the write succeeded, so a failed write leaves the view as it
  // was. The value is wrapped in an optional because the view can also remember that no record
  // exists.
  txn.cache().session_sync_meta.claim_and_insert(std::optional<SessionSyncMeta>(record));
  co_return stored;
}

}  // namespace zelto::sync_docs::metadata

namespace zelto::sync_docs::metadata {
namespace {

// Shifts out the lowest byte first, whatever the machine's own byte order: 1000 is 0x3E8 and
// becomes E8 03 followed by six zero bytes.
ByteArray time_form(std::uint64_t millis) {
  ByteArray out;
  for (int i = 0; i < 8; ++i) out.bytes.push_back(static_cast<std::uint8_t>(millis >> (8 * i)));
  return out;
}

runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_time(Transaction& txn, char letter,
                                                                     std::string_view what) {
  auto stored = co_await get_single<ByteArray>(txn, letter);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // No record is not the same as time 0, which is stored as eight zero bytes and comes back as 0.
  if (!*stored) co_return std::optional<std::uint64_t>();
  const auto& b = (*stored)->bytes;
  // The length has to be checked before the loop, which indexes bytes 7 down to 0: a shorter array
  // would be read past its end, and a longer one would lose its tail unnoticed.
  if (b.size() != 8)
    co_return std::unexpected(MetadataError::deserialization(cbor::custom("malformed " + std::string(what) + " encoding")));
  std::uint64_t v = 0;
  // Starts from the most significant byte, undoing time_form: for 1000, v stays 0 until byte 1
  // makes it 3, then (3 << 8) | 0xE8 gives 1000.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  co_return std::optional<std::uint64_t>(v);
}

}  // namespace

runtime::Task<MetadataResult<void>> set_last_seen(Transaction& txn, std::uint64_t millis) {
  co_return co_await put_single(txn, paths::kLastSeen, time_form(millis));
}

runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_last_seen(Transaction& txn) {
  co_return co_await get_time(txn, paths::kLastSeen, "last_seen");
}

runtime::Task<MetadataResult<void>> set_last_update_received_time(Transaction& txn, std::uint64_t millis) {
  co_return co_await put_single(txn, paths::kLastUpdateReceived, time_form(millis));
}

runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_last_update_received_time(Transaction& txn) {
  co_return co_await get_time(txn, paths::kLastUpdateReceived, "last_update_received_time");
}

runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_remote_epoch(Transaction& txn) {
  co_return co_await get_single<std::uint64_t>(txn, paths::kRemoteEpoch);
}

runtime::Task<MetadataResult<void>> set_remote_epoch(Transaction& txn, std::uint64_t epoch) {
  co_return co_await put_single(txn, paths::kRemoteEpoch, epoch);
}

runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_acked_local_epoch(Transaction& txn) {
  co_return co_await get_single<std::uint64_t>(txn, paths::kAckedLocalEpoch);
}

runtime::Task<MetadataResult<void>> set_acked_local_epoch(Transaction& txn, std::uint64_t epoch) {
  co_return co_await put_single(txn, paths::kAckedLocalEpoch, epoch);
}

runtime::Task<MetadataResult<void>> set_remote_is_wildcard(Transaction& txn, bool wildcard) {
  co_return co_await put_single(txn, paths::kRemoteIsWildcard, wildcard);
}

runtime::Task<MetadataResult<std::optional<bool>>> get_remote_is_wildcard(Transaction& txn) {
  co_return co_await get_single<bool>(txn, paths::kRemoteIsWildcard);
}

runtime::Task<MetadataResult<std::uint8_t>> get_local_subscriptions_acked(Transaction& txn) {
  auto full = co_await get_single<bool>(txn, paths::kLocalSubscriptionsAcked);
  if (!full) co_return std::unexpected(std::move(full.error()));
  // ["q"] is read in every case, so that a value that does not decode fails the read.
  auto partly = co_await get_single<bool>(txn, paths::kLocalSubscriptionsPartlyAcked);
  if (!partly) co_return std::unexpected(std::move(partly.error()));
  // Full acknowledgement wins whatever the partial flag says, so a session with only ["a"] true
  // still reads as 2. Absent flags count as false, so with neither stored the level is 0.
  if (full->value_or(false)) co_return std::uint8_t{2};
  co_return static_cast<std::uint8_t>(partly->value_or(false) ? 1 : 0);
}

// Level 2 stores true and true, level 1 true and false, and any other level false and false, so
// lowering the level clears what a higher one had set. If the second write fails, the first has
// already been made in the transaction.
runtime::Task<MetadataResult<void>> set_local_subscriptions_acked(Transaction& txn, std::uint8_t level) {
  auto partly = co_await put_single(txn, paths::kLocalSubscriptionsPartlyAcked, level == 1 || level == 2);
  if (!partly) co_return partly;
  co_return co_await put_single(txn, paths::kLocalSubscriptionsAcked, level == 2);
}

namespace {

runtime::Task<MetadataResult<std::optional<subscription::SyncQuerySet>>> get_query_set(Transaction& txn, char letter) {
  auto stored = co_await get_single<StoredQuerySet>(txn, letter);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<subscription::SyncQuerySet>();
  co_return std::optional<subscription::SyncQuerySet>((*stored)->to_query_set());
}

// The stored set with every key but "e" skipped.
struct EverythingOnly {
  std::optional<StoredEverythingQuery> everything;
};
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, EverythingOnly& v) {
  auto seen = read_map_entries(r, head, "StoredQuerySet", {"e"}, [&](std::size_t) { return cbor::decode(r, v.everything); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}
// Only read, never written: the codec concept asks for a writer all the same.
[[maybe_unused]] void cbor_encode(cbor::Writer& w, const EverythingOnly&) { w.map(0); }

}  // namespace

runtime::Task<MetadataResult<std::optional<subscription::SyncQuerySet>>> get_local_subscriptions(Transaction& txn) {
  co_return co_await get_query_set(txn, paths::kLocalSubscriptions);
}

runtime::Task<MetadataResult<void>> set_local_subscriptions(Transaction& txn, const subscription::SyncQuerySet& set) {
  co_return co_await put_single(txn, paths::kLocalSubscriptions, StoredQuerySet::from_query_set(set));
}

runtime::Task<MetadataResult<std::optional<subscription::SyncQuerySet>>> get_remote_subscriptions(Transaction& txn) {
  co_return co_await get_query_set(txn, paths::kRemoteSubscriptions);
}

runtime::Task<MetadataResult<void>> set_remote_subscriptions(Transaction& txn, const subscription::SyncQuerySet& set) {
  co_return co_await put_single(txn, paths::kRemoteSubscriptions, StoredQuerySet::from_query_set(set));
}

// Reads the same bytes as get_remote_subscriptions but decodes them into EverythingOnly, which
// avoids building the queries of each collection. It can therefore succeed on a set whose "Q"
// entries would make the full read fail.
runtime::Task<MetadataResult<std::optional<StoredEverythingQuery>>> get_remote_everything_query(Transaction& txn) {
  auto raw = co_await get_single_raw(txn, paths::kRemoteSubscriptions);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return std::optional<StoredEverythingQuery>();
  auto decoded = cbor::from_bytes<EverythingOnly>(**raw);
  if (!decoded) co_return std::unexpected(MetadataError::deserialization(std::move(decoded.error())));
  co_return std::move(decoded->everything);
}

runtime::Task<MetadataResult<std::optional<LocalSubscriptionsWithAck>>> get_local_subscriptions_with_acked_status(
    Transaction& txn) {
  auto set = co_await get_local_subscriptions(txn);
  if (!set) co_return std::unexpected(std::move(set.error()));
  // Without a set the acknowledgement is not even read, so flags left in the store neither show up
  // nor cause an error here.
  if (!*set) co_return std::optional<LocalSubscriptionsWithAck>();
  auto acked = co_await get_local_subscriptions_acked(txn);
  if (!acked) co_return std::unexpected(std::move(acked.error()));
  co_return LocalSubscriptionsWithAck{std::move(**set), *acked};
}

namespace {
// The encoder and the decoder share this one field list, so their keys cannot drift apart. An
// empty optional writes no key: an epoch of 7 without a filter becomes a map with the single entry
// current_as_of_epoch: 7.
constexpr auto offline_cleanup_fields() {
  using cbor::field;
  return cbor::record("OfflineCleanupMeta", field("pending_filter", &OfflineCleanupMeta::pending_filter).omit_if_empty(),
                      field("current_as_of_epoch", &OfflineCleanupMeta::current_as_of_epoch).omit_if_empty());
}
}  // namespace

void cbor_encode(cbor::Writer& w, const OfflineCleanupMeta& v) { encode_map_record(w, v, offline_cleanup_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, OfflineCleanupMeta& v) {
  return decode_map_record(r, head, v, offline_cleanup_fields());
}

runtime::Task<MetadataResult<std::optional<OfflineCleanupMeta>>> get_offline_cleanup_meta(Transaction& txn) {
  auto raw = co_await get_single_raw(txn, paths::kOfflineCleanupMeta);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return std::optional<OfflineCleanupMeta>();
  auto decoded = cbor::from_bytes<OfflineCleanupMeta>(**raw);
  if (!decoded) co_return std::unexpected(MetadataError::deserialization(std::move(decoded.error())));
  co_return std::optional<OfflineCleanupMeta>(std::move(*decoded));
}

runtime::Task<MetadataResult<void>> set_offline_cleanup_meta(Transaction& txn, const OfflineCleanupMeta& record) {
  const auto bytes = cbor::to_bytes(record);
  co_return co_await put_single_raw(txn, paths::kOfflineCleanupMeta, bytes);
}

// `change` is taken by value because it is called after a suspension, when a reference to a
// caller's temporary could dangle.
runtime::Task<MetadataResult<void>> change_offline_cleanup_meta(Transaction& txn,
                                                                std::function<void(OfflineCleanupMeta&)> change) {
  auto current = co_await get_offline_cleanup_meta(txn);
  // A record that cannot be read or decoded ends here, before `change` runs, so it is not
  // overwritten with a fresh one.
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Fields that `change` leaves alone keep their stored value: with epoch 5 stored, a change that
  // sets only the filter writes both back. Clearing both fields stores an empty record rather than
  // removing it.
  OfflineCleanupMeta record = current->value_or(OfflineCleanupMeta{});
  change(record);
  co_return co_await set_offline_cleanup_meta(txn, record);
}

}  // namespace zelto::sync_docs::metadata
