// The disk observer: publishes in the "core" system information how much space the persistence
// directory and its main parts take ("fs_usage_*") and how large and how full its device is
// ("fs_device_total", "fs_device_available"). It walks nothing itself: it registers a receiver
// with the instance's disk-usage monitor, and follows the system parameter
// device_disk_observer_is_enabled (registered while true, unregistered while false).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system_info/system_info.h"
#include "fs/disk_usage.h"
#include "utils/kron.h"

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::core::fs_observer {

// One mounted file system.
struct Disk {
  std::filesystem::path mount_point;
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
};

// The machine's mounted file systems, without their space figures.
std::vector<Disk> list_disks();
// Reads the disk's current space figures; false when they cannot be read.
bool refresh(Disk& disk);
// The disk whose mount point is the longest leading part of `path` (whole components; of equal
// ones the later in the list); none when no mount point leads the path.
std::optional<Disk> guess_disk(const std::vector<Disk>& disks, const std::filesystem::path& path);

// The current registration with the monitor, shared by the observer and its watcher task.
struct RegistrationSlot {
  std::mutex mu;
  std::shared_ptr<fs::DiskUsageMonitor::Receiver> registration;
};

class FsObserver {
 public:
  // Applies the parameter's current value at once, then follows its changes in the task
  // "fs_observer_watcher".
  static FsObserver create(std::shared_ptr<fs::DiskUsageMonitor> monitor, const service_registry::ServiceRegistry& registry,
                           std::filesystem::path persistence_directory,
                           ::zelto::system_info::AbstractSystemInfoSender sender);

  bool is_enabled() const;

 private:
  FsObserver(std::shared_ptr<RegistrationSlot> slot, utils::KronTaskHandle<void> watcher)
      : slot_(std::move(slot)), watcher_(std::move(watcher)) {}
  std::shared_ptr<RegistrationSlot> slot_;
  utils::KronTaskHandle<void> watcher_;
};

// What one usage tree publishes (the receiver's body).
void publish(const fs::DiskUsageChild& tree, const std::filesystem::path& persistence_directory,
             ::zelto::system_info::SystemInfoSender& sender);

}  // namespace zelto::core::fs_observer
