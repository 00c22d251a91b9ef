/*
 * Turns the SQLite backend's vacuum events into system information values, sent through a sender
 * that the returned callback owns. The kind of event picks the keys: reclaim statistics give five
 * sends, the other kinds handled give one each.
 */
#include "system_info/backend_sqlite3_callback.h"

#include "system_info/records.h"

namespace zelto::system_info {

namespace {

// Null stands for an absent number and for a negative one, which an unsigned value cannot hold: -1
// becomes null, 0 stays 0.
types::Value optional_u64(const std::optional<std::int64_t>& v) {
  if (!v || *v < 0) return types::Value::null();
  return types::Value::u64(static_cast<std::uint64_t>(*v));
}

}  // namespace

backend_sqlite3::BackendCallback make_backend_callback(AbstractSystemInfoSender sender) {
  return [sender = std::move(sender)](const backend_sqlite3::BackendInfoEvent& event) {
    // Comes first so that no value or text is built when nothing would be recorded.
    if (sender->is_noop()) return;
    using E = backend_sqlite3::BackendInfoEvent;
    if (const auto* mode = std::get_if<E::AutoVacuum>(&event.event)) {
      sender->send("auto_vacuum", optional_u64(mode->mode));
    } else if (const auto* reclaim = std::get_if<E::ReclaimStats>(&event.event)) {
      const auto& s = reclaim->stats;
      sender->send("pages_reclaimed_total", types::Value::u64(s.freed));
      sender->send("reclaim_failure_count", types::Value::u64(s.failures));
      sender->send("last_reclaim_time", types::Value(datetime_text(s.last)));
      sender->send("last_reclaim_us", types::Value::u64(s.duration_us));
      sender->send("total_reclaim_us", types::Value::u64(s.total_duration_us));
    } else if (const auto* free = std::get_if<E::ReclaimableBytes>(&event.event)) {
      sender->send("reclaimable_bytes", optional_u64(free->bytes));
    } else if (const auto* pages = std::get_if<E::DbPageCountBytes>(&event.event)) {
      sender->send("db_page_count_bytes", optional_u64(pages->bytes));
    }
  };
}

}  // namespace zelto::system_info
