// The instance's configuration in the form diagnostics may show. The core registers it in the
// service registry once per instance; what sits below the core (the diagnostic bundle) finds it
// there, so no layer reaches up for it.
#pragma once

#include <string_view>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "types/value/value.h"

namespace zelto::configuration {

// `value` is the configuration's JSON form with every secret already redacted.
struct ZeltoConfigSnapshot {
  static constexpr std::string_view kServiceName = "zelto_core_system_info::ZeltoConfigSnapshot";
  types::Value value;
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue{}; }
};

// Whether a system parameter of this name holds a secret, so that its value is shown redacted
// and the placeholder is refused when read: a name with one of the words "passphrase",
// "password", "secret", "token" or "credential(s)", or whose last word is "key".
bool is_secret_parameter_name(std::string_view name);

}  // namespace zelto::configuration
