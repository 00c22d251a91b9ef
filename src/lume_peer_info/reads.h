// How the device-information build reads the system information: the newest value of a key, a
// key's whole series, a series with its runs of equal values folded into records, and an indexed
// folder's newest values, sorted, filtered and cut. A key with no value is never an error; a value
// that does not decode as the type asked for always is, and the first error ends the read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lume_peer_info/error.h"
#include "runtime/task.h"
#include "system_info/records.h"
#include "system_info/system_info.h"
#include "types/ids/transport_config.h"
#include "types/value/value.h"

namespace zelto::lume_peer_info::publish {

using Instant = system_info::Instant;

// A date-time stored as RFC 3339 text (any offset), held in UTC.
struct UtcDateTime {
  system_info::DateTimeNs at;
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

// A JSON object: a map with text keys whose values are of the JSON kinds (no byte strings).
struct JsonObject {
  types::Value value;
  friend bool operator==(const JsonObject&, const JsonObject&) = default;
};

// One change of whether the peer is connected to the cloud peer.
struct GromPeerConnectionEvent {
  enum class Event { Connected, Disconnected };
  Instant timestamp;
  Event event = Event::Disconnected;
  static GromPeerConnectionEvent from(bool connected, Instant at) {
    return {at, connected ? Event::Connected : Event::Disconnected};
  }
  friend bool operator==(const GromPeerConnectionEvent&, const GromPeerConnectionEvent&) = default;
};

// One transport configuration the instance ran with, from the time it was set.
struct TransportConfigRecord {
  Instant timestamp;
  types::TransportConfig cfg;
  static TransportConfigRecord from(types::TransportConfig cfg, Instant at) { return {at, std::move(cfg)}; }
  friend bool operator==(const TransportConfigRecord&, const TransportConfigRecord&) = default;
};

template <class T>
struct IndexedRead {
  std::vector<std::pair<std::string, T>> entries;
  bool truncated = false;
  std::size_t total = 0;  // entries kept before the cut
  friend bool operator==(const IndexedRead&, const IndexedRead&) = default;
};

// A namespace type N names its namespace as `N::kName`.

// The newest value of the key, or nothing.
template <class N, class T>
runtime::Task<Result<std::optional<T>>> lume_peer_single(const system_info::SystemInfo& info, system_info::Folder<T> folder) {
  auto got = co_await info.get(N::kName, folder);
  if (!got) co_return std::unexpected(system_info_error(std::move(got.error())));
  if (!*got) co_return std::optional<T>();
  co_return std::optional<T>(std::move((*got)->first));
}

// Every value of the key with the second it was recorded, newest first.
template <class N, class T>
runtime::Task<Result<std::vector<std::pair<T, Instant>>>> lume_peer_series(const system_info::SystemInfo& info,
                                                                           system_info::Folder<T> folder) {
  auto got = co_await info.get_series(N::kName, folder);
  if (!got) co_return std::unexpected(system_info_error(std::move(got.error())));
  co_return std::move(*got);
}

// At most n records R, newest first, of the series with each run of equal consecutive values
// folded into its newest entry (a change history rather than a sample history).
template <class N, class T, class R>
runtime::Task<Result<std::deque<R>>> lume_peer_series_n(const system_info::SystemInfo& info, system_info::Folder<T> folder,
                                                        std::size_t n) {
  auto series = co_await lume_peer_series<N, T>(info, folder);
  if (!series) co_return std::unexpected(std::move(series.error()));
  std::deque<R> out;
  const T* previous = nullptr;
  for (auto& entry : *series) {
    const bool repeats = previous != nullptr && *previous == entry.first;
    previous = &entry.first;
    if (repeats) continue;
    if (out.size() == n) break;
    out.push_back(R::from(entry.first, entry.second));
  }
  co_return out;
}

// The newest value of every index of the folder that has one, sorted by `sort_key` (stable), kept
// where `keep` holds, and cut to `limit`; `total` counts what was kept before the cut.
template <class N, class T, class Keep, class SortKey>
runtime::Task<Result<IndexedRead<T>>> lume_peer_indexed(const system_info::SystemInfo& info,
                                                       const system_info::IndexedFolder<T>& folder, std::size_t limit,
                                                       Keep keep, SortKey sort_key) {
  auto indexes = co_await info.get_indexes(N::kName, folder);
  if (!indexes) co_return std::unexpected(system_info_error(std::move(indexes.error())));
  IndexedRead<T> read;
  for (const std::string& index : *indexes) {
    const system_info::Folder<T>& at = folder.at(index);
    auto value = co_await lume_peer_single<N, T>(info, at);
    if (!value) co_return std::unexpected(std::move(value.error()));
    // An index removed since the listing has nothing left to read.
    if (!*value) continue;
    read.entries.emplace_back(index, std::move(**value));
  }
  std::stable_sort(read.entries.begin(), read.entries.end(), [&sort_key](const auto& a, const auto& b) {
    return sort_key(a.first, a.second) < sort_key(b.first, b.second);
  });
  std::erase_if(read.entries, [&keep](const auto& e) { return !keep(e.first, e.second); });
  read.total = read.entries.size();
  read.truncated = read.total > limit;
  if (read.truncated) read.entries.resize(limit);
  co_return read;
}

}  // namespace zelto::lume_peer_info::publish

namespace zelto::system_info {

template <>
struct FolderCodec<lume_peer_info::publish::UtcDateTime> {
  static std::expected<lume_peer_info::publish::UtcDateTime, cbor::Error> decode(std::span<const std::uint8_t> bytes);
};
template <>
struct FolderCodec<lume_peer_info::publish::JsonObject> {
  static std::expected<lume_peer_info::publish::JsonObject, cbor::Error> decode(std::span<const std::uint8_t> bytes);
};
template <>
struct FolderCodec<types::TransportConfig> {
  static std::expected<types::TransportConfig, cbor::Error> decode(std::span<const std::uint8_t> bytes) {
    return types::TransportConfig::from_cbor(bytes);
  }
};

}  // namespace zelto::system_info
