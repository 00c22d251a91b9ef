// What a database is for, told by the persistence-directory entry that holds it. The role
// labels the flush and WAL metrics of every database file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zelto::backend_sqlite3 {

enum class DbRole : std::uint8_t {
  main = 0,
  replication_metadata = 1,
  attachment = 2,
  system_info = 3,
  unrecognized = 4,
};

inline constexpr std::size_t kDbRoleCount = 5;

inline constexpr std::array<DbRole, kDbRoleCount> kAllDbRoles{
    DbRole::main, DbRole::replication_metadata, DbRole::attachment, DbRole::system_info, DbRole::unrecognized};

// The value of the metric label `db`: "main", "replication_metadata", ...
std::string_view db_role_label(DbRole role) noexcept;

// The nearest enclosing persistence-directory entry decides: walking from the last component
// toward the root, the first entry name that names a role wins ("zelto_auth", "zelto_logs",
// "zelto_metrics" and "zelto_tempfile" decide `unrecognized`). Database file names and other
// names decide nothing; a path without any deciding entry is `unrecognized`.
DbRole classify_db_role(const std::filesystem::path& path);

}  // namespace zelto::backend_sqlite3
