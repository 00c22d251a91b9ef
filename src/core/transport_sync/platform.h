// The platform transports layer the transport and sync state machine drives beside the peer's
// operations (the platform's Bluetooth objects), and whether it is ready for sync.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/transport_sync/sdk_transports_error.h"

namespace zelto::core::transport_sync {

// The log target of the state machine and its platform layer. The host's log callback gets each
// event with its target, and hosts know the transport lifecycle's events by this name, so it
// keeps the C interface's name where the rest of the core names targets after folders.
inline constexpr std::string_view kTransportSyncTarget = "zeltoffi::transports";

// The platform objects a BLE transport runs over, while it runs.
using BleHandle = std::shared_ptr<const void>;

// The platform transports layer.
class PlatformTransports {
 public:
  virtual ~PlatformTransports() = default;
  virtual std::expected<void, SdkTransportsError> init() const = 0;
  // Creates the platform Bluetooth objects of the instance and registers its BLE transport with
  // them.
  virtual std::expected<BleHandle, SdkTransportsError> ble_create() const = 0;
  virtual std::expected<void, SdkTransportsError> ble_destroy(BleHandle handle) const = 0;
};

// Whether the platform layer is ready for sync. A successful initialisation is kept for the life
// of the cell; a failed one is tried again at the next start, so a host that fixes the cause (a
// permission granted later) is not locked out until the process ends. Concurrent starts
// initialise the layer once.
class PlatformInitCell {
 public:
  // None when the layer is ready (a failure that reports code 0 counts as ready); otherwise the
  // failure's code, logged.
  SdkTransportsError ensure(const PlatformTransports& platform);

 private:
  std::mutex mu_;
  bool ready_ = false;
};

// The platform layer on this platform: nothing to initialise, and no Bluetooth objects yet.
class HostPlatformTransports final : public PlatformTransports {
 public:
  std::expected<void, SdkTransportsError> init() const override { return {}; }
  std::expected<BleHandle, SdkTransportsError> ble_create() const override {
    return std::unexpected(SdkTransportsError::Unavailable);
  }
  std::expected<void, SdkTransportsError> ble_destroy(BleHandle) const override { return {}; }
};

// The process's platform layer and its readiness, shared by every instance.
const PlatformTransports& process_platform();
PlatformInitCell& process_platform_init();

}  // namespace zelto::core::transport_sync
