// The error codes of the platform transports layer, as the host reads them: a 32-bit number
// with a fixed description each.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelto::core::transport_sync {

enum class SdkTransportsError : std::int32_t {
  None = 0,
  Generic = 1,
  Unavailable = 2,
  MissingBluetoothInfoPlistEntry = 3,
  MissingBluetoothUIBackgroundModesInfoPlistEntry = 4,
};

// A code the platform layer reported; one outside the table is a generic failure.
SdkTransportsError sdk_transports_error_from_code(std::int64_t code) noexcept;

// The variant's name, e.g. "Unavailable".
std::string_view debug_name(SdkTransportsError error) noexcept;

// The description of a code: a static NUL-terminated text. A code outside the table is described
// as the generic failure it is taken for everywhere else.
const char* description(std::int32_t code) noexcept;
inline const char* description(SdkTransportsError error) noexcept {
  return description(static_cast<std::int32_t>(error));
}

}  // namespace zelto::core::transport_sync
