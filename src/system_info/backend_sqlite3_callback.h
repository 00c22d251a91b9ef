// What the document store's SQLite backend reports of its incremental vacuum, published in the
// namespace "backend_sqlite3": the auto-vacuum mode, the reclaim statistics and the reclaimable and
// total bytes of the database. Every event adds a row per key (plain sends; the vacuum trims them).
#pragma once

#include <string_view>

#include "backend_sqlite3/opening/builder.h"
#include "system_info/system_info.h"

namespace zelto::system_info {

inline constexpr std::string_view kBackendSqlite3Namespace = "backend_sqlite3";

// The builder's callback over the namespace's sender; with the no-op sender it publishes nothing.
backend_sqlite3::BackendCallback make_backend_callback(AbstractSystemInfoSender sender);

}  // namespace zelto::system_info
