// Disk usage of the persistence directory.
//
// DiskUsageChild is one node of the usage tree (sizes are byte lengths; a directory's size is its
// own length plus its children's; symbolic links are never followed). FsComponent names the
// well-known parts of the directory. DiskUsageMonitor keeps, per part, a receiver that it holds
// only weakly: the registering side keeps the receiver it gets back, and dropping it ends the
// registration. A walk measures the whole directory and calls the receiver of each part whose
// sub-tree differs from the previous walk's. The monitor task walks periodically; the walk itself
// runs on the blocking pool, so a large directory never holds a runtime worker, and the receivers
// are called back on the monitor task.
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

#include "configuration/types.h"
#include "runtime/channel.h"
#include "time/instant.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::fs {

enum class DiskUsageChildType : std::uint8_t { Directory = 0, File = 1, SymLink = 2 };
// "Directory", "File", "SymLink".
std::string_view fs_type_name(DiskUsageChildType t) noexcept;

struct DiskUsageChild {
  DiskUsageChildType fs_type = DiskUsageChildType::Directory;
  // Relative to the monitor's base: the root's path is the directory's last name.
  std::string path;
  std::uint64_t size_in_bytes = 0;
  // Directories only, in listing order.
  std::optional<std::vector<DiskUsageChild>> children;
  friend bool operator==(const DiskUsageChild&, const DiskUsageChild&) = default;
};

// The serialised form handed to hosts: a CBOR map of exactly "fs_type" (its name), "path",
// "size_in_bytes" (shortest unsigned form) and "children" (null, or an array of nodes alike).
std::vector<std::uint8_t> to_cbor(const DiskUsageChild& node);

enum class FsComponent : std::uint8_t { Root = 0, Store, Auth, Replication, Attachments, StoreDb, StoreDbWal, StoreDbShm };
inline constexpr FsComponent kAllComponents[] = {FsComponent::Root,        FsComponent::Store,      FsComponent::Auth,
                                                 FsComponent::Replication, FsComponent::Attachments, FsComponent::StoreDb,
                                                 FsComponent::StoreDbWal,  FsComponent::StoreDbShm};

// "" for Root, "zelto_store", ..., "zelto_store/db.sql".
std::filesystem::path relative_path(FsComponent c);
// The part a path names, by its last one or two components; never Root.
std::optional<FsComponent> from_path_components(const std::filesystem::path& path);
// A node's path text: `path` without its first `base_depth` components ("." ones skipped
// uncounted), the rest joined with the separator.
std::string relative_path(const std::filesystem::path& path, std::size_t base_depth);

enum class Error : std::uint8_t { MonitoringStopped, InternalError, UnknownFileType };

// The node of the tree at `path` (its metadata read without following links), with node paths
// relative to `base_depth` leading components. Entries that vanish, cannot be read or whose
// names are not UTF-8 (a node's path is text) are left out; only the top can fail.
std::expected<DiskUsageChild, Error> new_from_path(const std::filesystem::path& path, std::size_t base_depth);
// The node of a part inside a tree of the whole directory; none when it is not there.
const DiskUsageChild* get_sub_tree(const DiskUsageChild& tree, FsComponent c);

// How long the monitor task waits before its next walk: `interval_ms` when it is not zero, else
// fifty times the last walk, at least a second (saturating instead of overflowing).
time::Duration monitor_pause(std::uint64_t interval_ms, time::Duration last_walk) noexcept;

class DiskUsageMonitor {
 public:
  using Receiver = std::function<void(const DiskUsageChild&)>;

  // A monitor without a task: walks happen only through walk_and_notify.
  explicit DiskUsageMonitor(std::filesystem::path working_dir);
  // A monitor with its task "disk_usage_monitor", spawned with `executor`; the interval
  // (disk_usage_monitor_interval) is read afresh before every pause.
  DiskUsageMonitor(std::filesystem::path working_dir, runtime::watch::Receiver<configuration::Milliseconds> interval,
                   utils::TaskExecutor executor);
  ~DiskUsageMonitor();
  DiskUsageMonitor(const DiskUsageMonitor&) = delete;
  DiskUsageMonitor& operator=(const DiskUsageMonitor&) = delete;

  // Measures one part now, on the caller's thread; works also after shutdown. A part that does
  // not exist is InternalError.
  std::expected<DiskUsageChild, Error> immediate_fs_repr(FsComponent c) const;
  // Registers the receiver for updates of the part, replacing an earlier one; gives it back.
  std::expected<std::shared_ptr<Receiver>, Error> monitor_path(FsComponent c, std::shared_ptr<Receiver> receiver);
  // Walks the directory on the calling thread (when anyone is registered) and calls the
  // receivers of the parts that changed since the previous walk, in part order.
  void walk_and_notify();
  // Ends the task; registrations are refused from now on and the registry is emptied.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::mutex task_mu_;
  std::optional<utils::KronTaskHandle<void>> task_;
};

}  // namespace zelto::fs
