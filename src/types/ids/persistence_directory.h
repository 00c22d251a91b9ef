// The directory under which one instance keeps all its state, and the fixed names of the
// entries inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace zelto::types {

enum class PersistenceComponent : std::uint8_t {
  Store, DbFile, DbWal, DbShm, Auth, Logs, Metrics, Replication, Attachments, SystemInfo, TempFile
};

// "zelto_store", "db.sql", "db.sql-wal", ...
std::string_view persistence_component_name(PersistenceComponent c) noexcept;
// The component whose entry name equals the bytes exactly (valid UTF-8, case-sensitive).
std::optional<PersistenceComponent> persistence_component_from_path_component(std::span<const std::uint8_t> bytes);
std::optional<PersistenceComponent> persistence_component_from_path_component(std::string_view name);

struct PersistenceDirectoryError {
  std::error_code code;
  std::string message;
};

class PersistenceDirectory {
 public:
  // Opens or creates the directory, one component at a time, resolving symbolic links.
  static std::expected<PersistenceDirectory, PersistenceDirectoryError> create_from_path(const std::filesystem::path& p);

  const std::filesystem::path& path() const { return path_; }
  // PersistenceDirectory("/abs/path")
  std::string debug() const;
  friend bool operator==(const PersistenceDirectory&, const PersistenceDirectory&) = default;

 private:
  explicit PersistenceDirectory(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace zelto::types
