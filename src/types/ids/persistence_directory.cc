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

// Whether `path`, a canonical directory followed by `last`, is canonical as it stands: `last` is an
// entry of its own name (neither "." nor "..") that exists and is no symbolic link. Anything
// else, a failure to look included, is left to the full resolution.
bool names_itself(const std::filesystem::path& path, const std::filesystem::path& last) {
  if (last == "." || last == "..") return false;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_symlink(status);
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
    // What came before is canonical already, so a plain entry that is no link leaves the path
    // canonical as it is; only a link, a dot or a dot-dot is resolved, from the root again. A
    // component from the root each time would read every link of the path once per component,
    // and an opening makes a dozen of these below its directory.
    if (!is_root && !names_itself(acc, comp)) {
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
