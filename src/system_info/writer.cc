// The writer task and the vacuum: the only code that changes the table "system_info".
#include <algorithm>
#include <limits>

#include "cbor/reader.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "store_backend/metadata.h"
#include "system_info/implementation.h"
#include "system_info/metrics.h"
#include "text_utils/utf8.h"
#include "time/backend.h"

namespace zelto::system_info::implementation {

namespace {

namespace sb = store_backend;
constexpr std::string_view kTarget = "zelto_system_info::implementation";
using logging::field;
using info_metrics::DropReason;

std::string_view text_of(const sb::Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A folder key of the indexed folder `prefix`: "<prefix>[...]". A key that merely begins with the
// base key ("collections[a]" for "collection") belongs to another folder.
bool selected_by_clear(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() + 2 && key.starts_with(prefix) && key[prefix.size()] == '[' && key.ends_with(']');
}

// The key range of a folder; built outside the coroutines, where a braced path trips the compiler.
std::pair<sb::Bytes, sb::Bytes> folder_range(std::string_view ns, std::optional<std::string_view> key) {
  sb::Bytes folder = key ? sb::join_path(sb::Path{sb::as_bytes(ns), sb::as_bytes(*key)}) : sb::join_path(sb::Path{sb::as_bytes(ns)});
  sb::Bytes end = folder;
  end.push_back(0xFF);
  return {std::move(folder), std::move(end)};
}

// Whether a row was stored.
runtime::Task<bool> apply_write(sb::WriteTransaction& txn, const sb::Table& table, const KeyValuePayload& p) {
  if (p.timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    ZLOG_WARN(kTarget, "unexpected error getting an i64 timestamp (maybe time went backwards?); system info dropped!");
    info_metrics::count_dropped(DropReason::Timestamp);
    co_return false;
  }
  auto put = co_await txn.put(table, row_key(p.ns, p.key_name, p.timestamp), p.bytes, false);
  if (!put) {
    ZLOG_WARN(kTarget, "unexpected error writing to system info table; system info dropped!");
    info_metrics::count_dropped(DropReason::InfoTableWrite);
    co_return false;
  }
  ZLOG_TRACE(kTarget, "successfully written");
  co_return true;
}

runtime::Task<bool> apply_remove(sb::WriteTransaction& txn, const sb::Table& table, const KeyPayload& p) {
  auto [folder, end] = folder_range(p.ns, p.key_name);
  auto deleted = co_await txn.del_range(table, sb::KeyRange::between(folder, end), std::nullopt, std::nullopt);
  co_return deleted.has_value();
}

runtime::Task<bool> apply_clear(sb::WriteTransaction& txn, const sb::Table& table, const PrefixPayload& p) {
  auto [folder, end] = folder_range(p.ns, std::nullopt);
  std::vector<sb::Bytes> chosen;
  {
    auto rows = co_await txn.get_range(table, sb::KeyRange::between(folder, end), std::nullopt, false);
    if (!rows) co_return false;
    while (auto batch = co_await rows->next_batch()) {
      if (!*batch) co_return false;
      for (auto& row : **batch) {
        if (!is_one_cbor_item(row.value)) co_return false;
        auto path = sb::parse_path(row.key);
        if (!path || path->size() < 2 || path->size() > sb::kMaxRelativeComponents) co_return false;
        const std::string_view key = text_of((*path)[1]);
        if (text_utils::is_utf8(key) && selected_by_clear(key, p.prefix)) chosen.push_back(std::move(row.key));
      }
    }
  }
  for (const auto& key : chosen) {
    if (!co_await txn.del_key(table, key)) co_return false;
  }
  co_return true;
}

// Whether the payload may have changed the table: a removal or a clear counts as a change.
runtime::Task<bool> apply(sb::WriteTransaction& txn, const sb::Table& table, const Payload& payload) {
  if (const auto* write = std::get_if<KeyValuePayload>(&payload.v)) co_return co_await apply_write(txn, table, *write);
  if (const auto* remove = std::get_if<KeyPayload>(&payload.v)) {
    if (!co_await apply_remove(txn, table, *remove)) {
      ZLOG_WARN(kTarget, "unexpected error removing from system info table; system info NOT removed");
    }
  } else if (!co_await apply_clear(txn, table, std::get<PrefixPayload>(payload.v))) {
    ZLOG_WARN(kTarget, "unexpected error clearing indexed system info; system info NOT removed");
  }
  co_return true;
}

}  // namespace

sb::Bytes row_key(std::string_view ns, std::string_view key, std::uint64_t timestamp) {
  const auto segment = timestamp_segment(timestamp);
  return sb::join_path(sb::Path{sb::as_bytes(ns), sb::as_bytes(key), sb::ByteView(segment)});
}

std::optional<RowKey> parse_row_key(sb::ByteView key) {
  auto path = sb::parse_path(key);
  if (!path || path->size() != 3) return std::nullopt;
  const std::string_view ns = text_of((*path)[0]);
  const std::string_view folder = text_of((*path)[1]);
  if (!text_utils::is_utf8(ns) || !text_utils::is_utf8(folder)) return std::nullopt;
  auto instant = folder_timestamp_to_systemtime((*path)[2]);
  if (!instant) return std::nullopt;
  return RowKey{std::string(ns), std::string(folder), *instant};
}

bool is_one_cbor_item(sb::ByteView bytes) {
  cbor::Reader reader(bytes);
  return reader.skip().has_value() && reader.finish().has_value();
}

runtime::Task<void> writer(WriterParts parts) {
  ZLOG_DEBUG(kTarget, "starting");
  std::vector<Payload> batch;
  for (;;) {
    auto first = co_await parts.payloads.recv();
    if (!first) {
      ZLOG_DEBUG(kTarget, "stopping (sender dropped)");
      co_return;
    }
    // Read at every batch, so a change applies from the next one.
    const std::uint64_t limit =
        std::max<std::uint64_t>(1, parts.params->get<std::uint64_t>("system_info_max_transaction_batch_elements"));
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < limit) {
      auto next = parts.payloads.try_recv();
      if (!next) break;
      batch.push_back(std::move(*next));
    }

    auto txn = co_await parts.backend->write_transaction();
    if (!txn) {
      ZLOG_WARN(kTarget, "unexpected error starting a write transaction; batch of system info dropped",
                field("batch_size", batch.size()));
      info_metrics::count_dropped(DropReason::WriteTxnCreate, batch.size());
      continue;
    }
    bool changed = false;
    for (const auto& payload : batch) {
      // What the payload's warnings concern is in their span. Folder keys carry collection names,
      // so the payload is shown as a schema name.
      changed |= co_await utils::detail::in_span(
          logging::Span(logging::Level::Error, "system_info_payload", logging::schema_name("payload", payload.debug())),
          apply(**txn, parts.table, payload));
    }
    // A batch none of whose values could be stored (each dropped and counted) leaves the
    // transaction uncommitted: nothing is written, and the collection has not changed.
    sb::Result<void> committed;
    if (changed) committed = co_await (*txn)->commit();
    txn->reset();
    if (changed && committed) {
      if (parts.notifier) parts.notifier->notify(std::string(zql_shared::system_collections::kSystemInfo));
    } else if (changed) {
      // Nothing of the batch was stored, so the collection has not changed and is not announced.
      ZLOG_WARN(kTarget, "unexpected error committing write transaction; batch of system info dropped",
                field("batch_size", batch.size()));
      info_metrics::count_dropped(DropReason::WriteTxnCommit, batch.size());
    }
    // The broadcast is the feed of what was published, not a receipt of what was stored: the
    // payloads go on whether their commit held or not.
    for (auto& payload : batch) (void)parts.broadcast.send(std::move(payload));
  }
}

runtime::Task<std::expected<VacuumOutcome, sb::BackendError>> vacuum_once(const std::shared_ptr<sb::Backend>& backend,
                                                                          const sb::Table& table,
                                                                          std::uint64_t max_folder_elements) {
  ZLOG_DEBUG(kTarget, "starting vacuum");
  auto txn = co_await backend->write_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  VacuumOutcome outcome;
  std::vector<sb::Bytes> overflowed;
  {
    auto rows = co_await (*txn)->get_range(table, sb::KeyRange::all(), std::nullopt, false);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::string counted_ns;
    std::string counted_key;
    std::uint64_t count = 0;
    while (auto batch = co_await rows->next_batch()) {
      if (!*batch) co_return std::unexpected(std::move(batch->error()));
      for (auto& row : **batch) {
        auto parsed = parse_row_key(row.key);
        // One row that cannot be read must not keep every other key from being trimmed.
        if (!parsed || !is_one_cbor_item(row.value)) {
          ++outcome.undecodable;
          continue;
        }
        if (parsed->ns == counted_ns && parsed->key == counted_key) {
          ++count;
        } else {
          counted_ns = std::move(parsed->ns);
          counted_key = std::move(parsed->key);
          count = 1;
        }
        if (count > max_folder_elements) {
          ZLOG_TRACE(kTarget, "removing overflowed value", field("namespace", counted_ns), field("key", counted_key),
                     field("event_time", parsed->instant.time_since_epoch().count()));
          overflowed.push_back(std::move(row.key));
        }
      }
    }
  }
  for (const auto& key : overflowed) {
    auto deleted = co_await (*txn)->del_key(table, key);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  auto committed = co_await (*txn)->commit();
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  outcome.deleted = overflowed.size();
  if (outcome.undecodable != 0) {
    ZLOG_WARN(kTarget, "system info rows that cannot be decoded were left in place",
              field("undecodable", outcome.undecodable));
  }
  ZLOG_DEBUG(kTarget, "complete vacuum");
  co_return outcome;
}

runtime::Task<void> vacuum(std::shared_ptr<sb::Backend> backend, sb::Table table,
                           std::shared_ptr<configuration::ParameterStore> params, std::shared_ptr<VacuumRuns> runs) {
  ZLOG_DEBUG(kTarget, "starting");
  for (;;) {
    const auto interval = params->get<configuration::Seconds>("system_info_vacuum_interval_secs");
    const std::uint64_t cap = params->get<std::uint64_t>("system_info_max_folder_elements");
    if (!co_await time::delay_for(configuration::to_duration(interval)).wait()) co_return;
    // A failed run changes nothing and is tried again at the next interval.
    (void)co_await utils::detail::in_span(logging::Span(logging::Level::Error, "system_info_vacuum_run"),
                                          vacuum_once(backend, table, cap));
    std::lock_guard lock(runs->mu);
    ++runs->count;
  }
}

}  // namespace zelto::system_info::implementation
