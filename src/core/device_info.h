// What a host controls of the device information the instance publishes about itself, and what it
// reads of the disk it uses: the publishing switch, the host's metadata (checked before it is
// taken), the sync scope of "__lume_peer_info", the device name peers see, and the disk-usage
// trees of the persistence directory's parts. The C functions only marshal these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/zelto_core.h"
#include "fs/disk_usage.h"
#include "runtime/task.h"
#include "shutdown/until_shutdown.h"

namespace zelto::core::device_info {

inline constexpr std::size_t kMaxMetadataBytes = 131072;
inline constexpr std::size_t kMaxMetadataDepth = 64;
inline constexpr std::size_t kDeviceNameBytes = 24;
inline constexpr std::string_view kLumePeerInfoCollection = "__lume_peer_info";

bool is_enabled(const ZeltoCore& core);
void set_enabled(const ZeltoCore& core, bool enabled);

// Why metadata was refused; the numbers are the host's status codes.
enum class MetadataRefusal : std::uint8_t { TooLarge = 1, Invalid = 2, NotAnObject = 3 };
struct MetadataError {
  MetadataRefusal refusal;
  std::string message;
};

// The host metadata as compact JSON: the map last set, else the one recorded, else "{}".
runtime::Task<std::string> metadata_json(const ZeltoCore& core);
// Checks the text (size, nesting, a JSON object) and publishes it; a refused text leaves the
// metadata in force unchanged.
runtime::Task<std::expected<void, MetadataError>> set_metadata_json(const ZeltoCore& core, std::string text);

// The device-information collection is shared either with the server-side peer alone or with no one.
enum class LumePeerInfoSyncScope : std::uint32_t { GromPeerOnly = 0, LocalPeerOnly = 1 };
std::expected<LumePeerInfoSyncScope, shutdown::UntilShutdownError> sync_scope(const ZeltoCore& core);
std::expected<void, shutdown::UntilShutdownError> set_sync_scope(const ZeltoCore& core, LumePeerInfoSyncScope scope);
// The store's scope as the collection reports it (only two of the four are meaningful here).
LumePeerInfoSyncScope reported_scope(types::SyncScope scope);

// The name cut to at most 24 bytes at a character boundary.
std::string device_name_cut(std::string_view name);
// Stores the name in the local announce (re-announcing it) and returns what was stored.
runtime::Task<std::string> set_device_name(const ZeltoCore& core, std::string name);

// The part's tree as CBOR, walked now.
std::expected<std::vector<std::uint8_t>, fs::Error> disk_usage(const ZeltoCore& core, fs::FsComponent component);
// Registers `report` for the monitor's later trees of the part; the registration lasts while the
// returned receiver is held, and a later registration for the same part takes its place.
std::expected<std::shared_ptr<fs::DiskUsageMonitor::Receiver>, fs::Error> monitor_disk_usage(
    const ZeltoCore& core, fs::FsComponent component, fs::DiskUsageMonitor::Receiver report);

}  // namespace zelto::core::device_info
