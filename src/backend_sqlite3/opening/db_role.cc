/*
 * Turns a database path into the role that labels its metrics. classify_db_role walks the path's
 * components from the end, has each parsed as a persistence-directory entry, and passes a match to
 * role_of_entry, which either settles the role or lets the walk go on. The functions work on their
 * arguments alone and never touch the disk.
 */
#include "backend_sqlite3/opening/db_role.h"

#include <optional>
#include <vector>

#include "types/ids/persistence_directory.h"

namespace zelto::backend_sqlite3 {

std::string_view db_role_label(DbRole role) noexcept {
  switch (role) {
    case DbRole::main: return "main";
    case DbRole::replication_metadata: return "replication_metadata";
    case DbRole::attachment: return "attachment";
    case DbRole::system_info: return "system_info";
    case DbRole::unrecognized: return "unrecognized";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "unrecognized";
}

namespace {

// An empty result means "keep walking", whereas `unrecognized` is a decision that ends the walk.
std::optional<DbRole> role_of_entry(types::PersistenceComponent c) {
  using types::PersistenceComponent;
  switch (c) {
    case PersistenceComponent::Store: return DbRole::main;
    case PersistenceComponent::Replication: return DbRole::replication_metadata;
    case PersistenceComponent::Attachments: return DbRole::attachment;
    case PersistenceComponent::SystemInfo: return DbRole::system_info;
    case PersistenceComponent::Auth:
    case PersistenceComponent::Logs:
    case PersistenceComponent::Metrics:
    case PersistenceComponent::TempFile: return DbRole::unrecognized;
    case PersistenceComponent::DbFile:
    case PersistenceComponent::DbWal:
    case PersistenceComponent::DbShm: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

DbRole classify_db_role(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> components(path.begin(), path.end());
  // For "/p/zelto_store/zelto_logs/db.sql" the file name decides nothing, then "zelto_logs"
  // returns `unrecognized` before "zelto_store" is looked at.
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    const std::string& text = it->native();
    if (text.empty()) continue;  // the empty component a trailing separator leaves
    auto entry = types::persistence_component_from_path_component(std::string_view(text));
    if (!entry) continue;
    if (auto role = role_of_entry(*entry)) return *role;
  }
  return DbRole::unrecognized;
}

}  // namespace zelto::backend_sqlite3
