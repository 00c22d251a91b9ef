#include "core/fs_observer/fs_observer.h"

#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "service_registry/service_registry.h"
#include "utils/task_executor.h"

namespace zelto::core::fs_observer {

namespace {

constexpr std::string_view kParameter = "device_disk_observer_is_enabled";

// The device of the first instance that reported in this process, shared by all instances.
struct DeviceRecord {
  std::mutex mu;
  bool guessed = false;
  std::optional<Disk> disk;
};
DeviceRecord& device_record() {
  static DeviceRecord record;
  return record;
}

void send_u64(::zelto::system_info::SystemInfoSender& sender, std::string_view key, std::uint64_t value) {
  sender.send(key, types::Value::u64(value));
}

// Registers a receiver for the whole directory, or unregisters. Replacing the slot's value drops
// the previous registration, which the monitor holds only weakly.
void apply(bool enabled, fs::DiskUsageMonitor& monitor, RegistrationSlot& slot, const std::filesystem::path& dir,
           const ::zelto::system_info::AbstractSystemInfoSender& sender) {
  std::shared_ptr<fs::DiskUsageMonitor::Receiver> registration;
  if (enabled) {
    auto receiver = std::make_shared<fs::DiskUsageMonitor::Receiver>(
        [dir, sender](const fs::DiskUsageChild& tree) { publish(tree, dir, *sender); });
    auto registered = monitor.monitor_path(fs::FsComponent::Root, std::move(receiver));
    if (registered) registration = std::move(*registered);
  }
  std::lock_guard lk(slot.mu);
  slot.registration = std::move(registration);
}

runtime::Task<void> watch_parameter(runtime::watch::Receiver<bool> rx, std::weak_ptr<fs::DiskUsageMonitor> monitor,
                                    std::shared_ptr<RegistrationSlot> slot, std::filesystem::path dir,
                                    ::zelto::system_info::AbstractSystemInfoSender sender) {
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) co_return;  // the parameter store is gone
    const bool enabled = *rx.borrow_and_update();
    auto m = monitor.lock();
    if (!m) co_return;
    apply(enabled, *m, *slot, dir, sender);
  }
}

}  // namespace

std::vector<Disk> list_disks() {
  std::vector<Disk> out;
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (f == nullptr) return out;
  struct mntent entry{};
  char buf[4096];
  while (::getmntent_r(f, &entry, buf, sizeof buf) != nullptr) out.push_back(Disk{entry.mnt_dir, 0, 0});
  ::endmntent(f);
  return out;
}

bool refresh(Disk& disk) {
  struct statvfs st{};
  if (::statvfs(disk.mount_point.c_str(), &st) != 0) return false;
  disk.total_space = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  disk.available_space = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

std::optional<Disk> guess_disk(const std::vector<Disk>& disks, const std::filesystem::path& path) {
  const auto components = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p) {
      if (!c.empty()) out.push_back(c);
    }
    return out;
  };
  const auto target = components(path);
  std::optional<Disk> best;
  std::size_t best_len = 0;
  for (const auto& disk : disks) {
    const auto mount = components(disk.mount_point);
    if (mount.size() > target.size() || !std::equal(mount.begin(), mount.end(), target.begin())) continue;
    const std::size_t len = disk.mount_point.native().size();
    if (!best || len >= best_len) {
      best = disk;
      best_len = len;
    }
  }
  return best;
}

void publish(const fs::DiskUsageChild& tree, const std::filesystem::path& persistence_directory,
             ::zelto::system_info::SystemInfoSender& sender) {
  if (sender.is_noop()) return;
  if (tree.children) {
    for (const auto& child : *tree.children) {
      const auto part = fs::from_path_components(child.path);
      if (!part) continue;
      switch (*part) {
        case fs::FsComponent::Auth: send_u64(sender, "fs_usage_auth", child.size_in_bytes); break;
        case fs::FsComponent::Replication: send_u64(sender, "fs_usage_replication", child.size_in_bytes); break;
        case fs::FsComponent::Attachments: send_u64(sender, "fs_usage_attachment", child.size_in_bytes); break;
        case fs::FsComponent::Store:
          send_u64(sender, "fs_usage_store", child.size_in_bytes);
          for (const auto& file : child.children.value_or(std::vector<fs::DiskUsageChild>{})) {
            const auto db = fs::from_path_components(file.path);
            if (db == fs::FsComponent::StoreDb) send_u64(sender, "fs_usage_store_db_sql", file.size_in_bytes);
            if (db == fs::FsComponent::StoreDbWal) send_u64(sender, "fs_usage_store_db_sql_wal", file.size_in_bytes);
            if (db == fs::FsComponent::StoreDbShm) send_u64(sender, "fs_usage_store_db_sql_shm", file.size_in_bytes);
          }
          break;
        default: break;  // the database files count only inside the store directory
      }
    }
  }
  send_u64(sender, "fs_usage_total", tree.size_in_bytes);

  auto& record = device_record();
  std::lock_guard lk(record.mu);
  if (!record.guessed) {
    record.guessed = true;
    record.disk = guess_disk(list_disks(), persistence_directory);
  }
  if (record.disk && refresh(*record.disk)) {
    send_u64(sender, "fs_device_total", record.disk->total_space);
    send_u64(sender, "fs_device_available", record.disk->available_space);
  }
}

FsObserver FsObserver::create(std::shared_ptr<fs::DiskUsageMonitor> monitor, const service_registry::ServiceRegistry& registry,
                              std::filesystem::path persistence_directory,
                              ::zelto::system_info::AbstractSystemInfoSender sender) {
  auto params = registry.get<configuration::ParameterStore>();
  auto slot = std::make_shared<RegistrationSlot>();
  auto rx = params->watch<bool>(kParameter);
  const bool enabled = *rx.borrow_and_update();
  apply(enabled, *monitor, *slot, persistence_directory, sender);
  auto executor = registry.get<utils::TaskExecutor>();
  auto watcher = executor->spawn_scoped(
      utils::TaskSpan::named("fs_observer_watcher"),
      watch_parameter(std::move(rx), monitor, slot, std::move(persistence_directory), std::move(sender)));
  return FsObserver(std::move(slot), std::move(watcher));
}

bool FsObserver::is_enabled() const {
  std::lock_guard lk(slot_->mu);
  return slot_->registration != nullptr;
}

}  // namespace zelto::core::fs_observer
