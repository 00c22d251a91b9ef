#include "types/ids/persistence_directory.h"

#include <array>

#include "text_utils/utf8.h"
#include "types/debug_text.h"

namespace zelto::types {
namespace {
constexpr std::array<std::string_view, 11> kNames{"zelto_store", "db.sql", "db.sql-wal", "db.sql-shm",
                                                  "zelto_auth", "zelto_logs", "zelto_metrics", "zelto_replication",
                                                  "zelto_attachments", "zelto_system_info", "zelto_tempfile"};

// A path's bytes as text for messages: names need not be UTF-8, messages must be.
std::string lossy(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  return text_utils::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

PersistenceDirectoryError fs_error(const std::error_code& ec, const std::string& what) {
  return PersistenceDirectoryError{ec, what + ": " + ec.message()};
}
}  // namespace

std::string_view persistence_component_name(PersistenceComponent c) noexcept {
  auto i = static_cast<std::size_t>(c);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

std::optional<PersistenceComponent> persistence_component_from_path_component(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<PersistenceComponent>(i);
  return std::nullopt;
}

std::optional<PersistenceComponent> persistence_component_from_path_component(std::span<const std::uint8_t> bytes) {
  // Entry names are ASCII, so an exact byte match is also a UTF-8 match.
  return persistence_component_from_path_component(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<PersistenceDirectory, PersistenceDirectoryError> PersistenceDirectory::create_from_path(
    const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path full = p;
  if (p.is_relative()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(fs_error(ec, "failed to read the working directory"));
    full = cwd / p;
  }
  fs::path acc;
  for (const auto& comp : full) {
    if (comp.empty()) continue;
    bool is_root = comp == full.root_name() || comp == full.root_directory();
    acc /= comp;
    bool exists = fs::exists(acc, ec);
    if (ec) return std::unexpected(fs_error(ec, "failed to query " + lossy(acc)));
    if (!exists) {
      fs::create_directory(acc, ec);
      if (ec) return std::unexpected(fs_error(ec, "failed to create " + lossy(acc)));
    }
    if (!is_root) {
      acc = fs::canonical(acc, ec);
      if (ec) return std::unexpected(fs_error(ec, "failed to canonicalize " + lossy(acc)));
    }
  }
  if (!fs::is_directory(acc, ec)) {
    return std::unexpected(PersistenceDirectoryError{
        std::make_error_code(std::errc::not_a_directory), "PersistenceDirectory " + debug_quote(lossy(acc)) + " isn't a directory"});
  }
  return PersistenceDirectory(acc);
}

std::string PersistenceDirectory::debug() const { return "PersistenceDirectory(" + debug_quote(path_.string()) + ")"; }

}  // namespace zelto::types
