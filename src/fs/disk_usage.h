// Disk usage of the persistence directory.
//
// DiskUsageChild is one node of the usage tree (sizes are byte lengths; a directory's size is its
// own length plus its children's; symbolic links are never followed). FsComponent names the
// well-known parts of the directory. DiskUsageMonitor keeps, per part, a receiver that it holds
// only weakly: the registering side keeps the receiver it gets back, and dropping it ends the
// registration. A walk (walk_and_notify) measures the whole directory and calls the receiver of
// each part whose sub-tree differs from the previous walk's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::fs {

enum class DiskUsageChildType : std::uint8_t { Directory = 0, File = 1, SymLink = 2 };

struct DiskUsageChild {
  DiskUsageChildType fs_type = DiskUsageChildType::Directory;
  // Relative to the monitor's base: the root's path is the directory's last name.
  std::string path;
  std::uint64_t size_in_bytes = 0;
  // Directories only, in listing order.
  std::optional<std::vector<DiskUsageChild>> children;
  friend bool operator==(const DiskUsageChild&, const DiskUsageChild&) = default;
};

enum class FsComponent : std::uint8_t { Root = 0, Store, Auth, Replication, Attachments, StoreDb, StoreDbWal, StoreDbShm };
inline constexpr FsComponent kAllComponents[] = {FsComponent::Root,        FsComponent::Store,      FsComponent::Auth,
                                                 FsComponent::Replication, FsComponent::Attachments, FsComponent::StoreDb,
                                                 FsComponent::StoreDbWal,  FsComponent::StoreDbShm};

// "" for Root, "zelto_store", ..., "zelto_store/db.sql".
std::filesystem::path relative_path(FsComponent c);
// The part a path names, by its last one or two components; never Root.
std::optional<FsComponent> from_path_components(const std::filesystem::path& path);

enum class Error : std::uint8_t { MonitoringStopped, InternalError, UnknownFileType };

// The node of the tree at `path` (its metadata read without following links), with node paths
// relative to `base_depth` leading components.
std::expected<DiskUsageChild, Error> new_from_path(const std::filesystem::path& path, std::size_t base_depth);
// The node of a part inside a tree of the whole directory; none when it is not there.
const DiskUsageChild* get_sub_tree(const DiskUsageChild& tree, FsComponent c);

class DiskUsageMonitor {
 public:
  using Receiver = std::function<void(const DiskUsageChild&)>;

  explicit DiskUsageMonitor(std::filesystem::path working_dir);

  // Registers the receiver for updates of the part, replacing an earlier one; gives it back.
  std::expected<std::shared_ptr<Receiver>, Error> monitor_path(FsComponent c, std::shared_ptr<Receiver> receiver);
  // Walks the directory (when anyone is registered) and calls the receivers of the parts that
  // changed since the previous walk, in part order.
  void walk_and_notify();
  // Registrations are refused from now on and the registry is emptied.
  void shutdown();

 private:
  std::filesystem::path working_dir_;
  std::size_t base_depth_;
  std::mutex mu_;
  bool stopped_ = false;
  std::map<FsComponent, std::weak_ptr<Receiver>> receivers_;
  std::optional<DiskUsageChild> previous_;
};

}  // namespace zelto::fs
