#include "fs/disk_usage.h"

#include <sys/stat.h>

#include "logging/log.h"

namespace zelto::fs {

namespace {

constexpr std::string_view kTarget = "zelto_fs";

std::string relative_text(const std::filesystem::path& path, std::size_t base_depth) {
  std::filesystem::path out;
  std::size_t skipped = 0;
  for (const auto& c : path) {
    if (c == ".") continue;
    if (skipped < base_depth) {
      ++skipped;
      continue;
    }
    out /= c;
  }
  return out.string();
}

std::expected<DiskUsageChild, Error> node(const std::filesystem::path& path, const struct stat& st, std::size_t base_depth) {
  DiskUsageChild n;
  n.path = relative_text(path, base_depth);
  if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
    n.fs_type = S_ISLNK(st.st_mode) ? DiskUsageChildType::SymLink : DiskUsageChildType::File;
    n.size_in_bytes = static_cast<std::uint64_t>(st.st_size);
    return n;
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::UnknownFileType);
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::unexpected(Error::InternalError);
  n.fs_type = DiskUsageChildType::Directory;
  n.size_in_bytes = static_cast<std::uint64_t>(st.st_size);
  n.children.emplace();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat child_st{};
    if (::lstat(it->path().c_str(), &child_st) != 0) continue;
    auto child = node(it->path(), child_st, base_depth);
    if (!child) continue;  // vanished, unreadable or of another kind: left out
    n.size_in_bytes += child->size_in_bytes;
    n.children->push_back(std::move(*child));
  }
  return n;
}

}  // namespace

std::filesystem::path relative_path(FsComponent c) {
  switch (c) {
    case FsComponent::Root: return {};
    case FsComponent::Store: return "zelto_store";
    case FsComponent::Auth: return "zelto_auth";
    case FsComponent::Replication: return "zelto_replication";
    case FsComponent::Attachments: return "zelto_attachments";
    case FsComponent::StoreDb: return std::filesystem::path("zelto_store") / "db.sql";
    case FsComponent::StoreDbWal: return std::filesystem::path("zelto_store") / "db.sql-wal";
    case FsComponent::StoreDbShm: return std::filesystem::path("zelto_store") / "db.sql-shm";
  }
  return {};
}

std::optional<FsComponent> from_path_components(const std::filesystem::path& path) {
  const std::string last = path.filename().string();
  const std::string parent = path.has_parent_path() ? path.parent_path().filename().string() : std::string();
  if (last == "zelto_store") return FsComponent::Store;
  if (last == "zelto_auth") return FsComponent::Auth;
  if (last == "zelto_replication") return FsComponent::Replication;
  if (last == "zelto_attachments") return FsComponent::Attachments;
  if (parent != "zelto_store") return std::nullopt;
  if (last == "db.sql") return FsComponent::StoreDb;
  if (last == "db.sql-wal") return FsComponent::StoreDbWal;
  if (last == "db.sql-shm") return FsComponent::StoreDbShm;
  return std::nullopt;
}

std::expected<DiskUsageChild, Error> new_from_path(const std::filesystem::path& path, std::size_t base_depth) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::InternalError);
  return node(path, st, base_depth);
}

const DiskUsageChild* get_sub_tree(const DiskUsageChild& tree, FsComponent c) {
  if (c == FsComponent::Root) return &tree;
  const std::string want = (std::filesystem::path(tree.path) / relative_path(c)).string();
  const DiskUsageChild* at = &tree;
  for (;;) {
    if (at->path == want) return at;
    if (!at->children) return nullptr;
    const DiskUsageChild* next = nullptr;
    for (const auto& child : *at->children) {
      if (want == child.path || want.starts_with(child.path + "/")) next = &child;
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
}

DiskUsageMonitor::DiskUsageMonitor(std::filesystem::path working_dir) : working_dir_(std::move(working_dir)) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& c : working_dir_) ++n;
  base_depth_ = n > 0 ? n - 1 : 0;
}

std::expected<std::shared_ptr<DiskUsageMonitor::Receiver>, Error> DiskUsageMonitor::monitor_path(
    FsComponent c, std::shared_ptr<Receiver> receiver) {
  std::lock_guard lk(mu_);
  if (stopped_) return std::unexpected(Error::MonitoringStopped);
  receivers_.insert_or_assign(c, receiver);
  return receiver;
}

void DiskUsageMonitor::walk_and_notify() {
  {
    std::lock_guard lk(mu_);
    if (receivers_.empty()) return;
  }
  auto tree = new_from_path(working_dir_, base_depth_);
  if (!tree) {
    ZLOG_WARN(kTarget, "unable to compute disk usage", logging::field("working_dir", working_dir_.string()));
    return;
  }
  for (FsComponent c : kAllComponents) {
    const DiskUsageChild* now = get_sub_tree(*tree, c);
    if (now == nullptr) continue;
    if (previous_) {
      const DiskUsageChild* before = get_sub_tree(*previous_, c);
      if (before != nullptr && *before == *now) continue;
    }
    std::shared_ptr<Receiver> receiver;
    {
      std::lock_guard lk(mu_);
      auto it = receivers_.find(c);
      if (it != receivers_.end()) receiver = it->second.lock();
    }
    if (receiver) (*receiver)(*now);
  }
  previous_ = std::move(*tree);
}

void DiskUsageMonitor::shutdown() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  receivers_.clear();
}

}  // namespace zelto::fs
