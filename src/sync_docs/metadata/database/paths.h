#pragma once
// The path scheme of a session's metadata: the first segment of every path is one ASCII letter
// naming the kind of record. A single record lives under the one-segment path of its letter; a
// family of records is a folder under its letter, with a collection name (UTF-8 bytes) and a
// document id (its TLV bytes) as further segments.
#include <cstdint>
#include <optional>
#include <span>

#include "runtime/task.h"
#include "store_backend/metadata.h"
#include "sync_docs/metadata/database/session_metadata.h"

namespace zelto::sync_docs::metadata::paths {

inline constexpr char kProtocolMeta = 'p';
inline constexpr char kSessionSyncMeta = 'y';
inline constexpr char kOfflineCleanupMeta = 'E';
inline constexpr char kLastSeen = 'n';
inline constexpr char kLastUpdateReceived = 'r';
inline constexpr char kRemoteEpoch = 'e';
inline constexpr char kAckedLocalEpoch = 'f';
inline constexpr char kRemoteIsWildcard = 'w';
inline constexpr char kLocalSubscriptions = 'b';
inline constexpr char kRemoteSubscriptions = 'u';
inline constexpr char kLocalSubscriptionsPartlyAcked = 'q';
inline constexpr char kLocalSubscriptionsAcked = 'a';
inline constexpr char kInboundStream = 'N';
inline constexpr char kOutboundStream = 'o';
inline constexpr char kSummaries = 's';
inline constexpr char kSummaryRequests = 'S';
inline constexpr char kInvalidatedIds = 'I';
inline constexpr char kSyncedScanContinuity = 'c';
inline constexpr char kSendingScanContinuity = 'm';
inline constexpr char kIdSubscriptions = 'i';

// The one segment of a letter's path; the bytes live in a static table, so the path outlives
// every caller.
std::span<const std::uint8_t> letter_segment(char letter) noexcept;
inline store_backend::Path letter_path(char letter) { return store_backend::Path{letter_segment(letter)}; }

}  // namespace zelto::sync_docs::metadata::paths

namespace zelto::sync_docs::metadata {

// The value decoded from the single record of a letter; none when absent (or when a read
// transaction's database has no metadata table yet).
template <class T>
runtime::Task<MetadataResult<std::optional<T>>> get_single(Transaction& txn, char letter) {
  const auto& meta = txn.documents_meta();
  if (!meta) co_return std::optional<T>();
  co_return co_await meta->get_vesk<T>(txn.backend(), paths::letter_path(letter));
}

// The raw bytes of the single record of a letter; none when absent.
runtime::Task<MetadataResult<std::optional<std::vector<std::uint8_t>>>> get_single_raw(Transaction& txn, char letter);

template <class T>
runtime::Task<MetadataResult<void>> put_single(Transaction& txn, char letter, const T& value) {
  const auto& meta = txn.documents_meta_mut();
  co_return co_await meta.put_vesk(txn.write_backend(), paths::letter_path(letter), value);
}

runtime::Task<MetadataResult<void>> put_single_raw(Transaction& txn, char letter, std::span<const std::uint8_t> bytes);

}  // namespace zelto::sync_docs::metadata
