/*
 * Maps reported numbers to the error enum and to fixed texts. Numbers outside 0 to 4 end as the
 * generic failure on each path, so callers need no range check of their own.
 */
#include "core/transport_sync/sdk_transports_error.h"

namespace zelto::core::transport_sync {

SdkTransportsError sdk_transports_error_from_code(std::int64_t code) noexcept {
  // The range is tested on the 64-bit value, before the cast narrows it: 4294967298 would
  // otherwise turn into 2, Unavailable.
  if (code < 0 || code > 4) return SdkTransportsError::Generic;
  return static_cast<SdkTransportsError>(code);
}

std::string_view debug_name(SdkTransportsError error) noexcept {
  switch (error) {
    case SdkTransportsError::None: return "None";
    case SdkTransportsError::Generic: return "Generic";
    case SdkTransportsError::Unavailable: return "Unavailable";
    case SdkTransportsError::MissingBluetoothInfoPlistEntry: return "MissingBluetoothInfoPlistEntry";
    case SdkTransportsError::MissingBluetoothUIBackgroundModesInfoPlistEntry:
      return "MissingBluetoothUIBackgroundModesInfoPlistEntry";
  }
  // Reached when the enum holds a number without an enumerator, which a cast can produce.
  return "Generic";
}

const char* description(std::int32_t code) noexcept {
  switch (code) {
    case 0: return "No error";
    case 2: return "Unavailable";
    case 3: return "Zelto BLE transport requires a value to be set for NSBluetoothAlwaysUsageDescription in Info.Plist";
    case 4:
      return "Zelto BLE transport requires the values 'bluetooth-central' and 'bluetooth-peripheral' to be set for "
             "UIBackgroundModes in Info.Plist in order for Bluetooth to operate in the background";
    default: return "Generic error";
  }
}

}  // namespace zelto::core::transport_sync
