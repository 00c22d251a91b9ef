/*
 * Runs the platform layer's initialisation under a mutex until it has succeeded once, and holds
 * the process-wide layer and its readiness cell as function-local statics, built on first use.
 */
#include "core/transport_sync/platform.h"

#include "logging/log.h"

namespace zelto::core::transport_sync {

SdkTransportsError PlatformInitCell::ensure(const PlatformTransports& platform) {
  std::lock_guard lock(mu_);
  if (ready_) return SdkTransportsError::None;
  auto initialised = platform.init();
  // A failure can itself carry code 0, so the test below looks at the code.
  const SdkTransportsError code = initialised ? SdkTransportsError::None : initialised.error();
  if (code == SdkTransportsError::None) {
    ready_ = true;
    return code;
  }
  ZLOG_ERROR(kTransportSyncTarget, "Error initializing transports", logging::field("error", debug_name(code)));
  return code;
}

const PlatformTransports& process_platform() {
  static const HostPlatformTransports platform;
  return platform;
}

PlatformInitCell& process_platform_init() {
  static PlatformInitCell cell;
  return cell;
}

}  // namespace zelto::core::transport_sync
