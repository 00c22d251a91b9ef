// The instance's configuration as JSON, for diagnostic bundles (secrets redacted).
#pragma once

#include <string_view>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "types/value/value.h"

namespace zelto::core::config_snapshot {

struct ZeltoConfigSnapshot {
  static constexpr std::string_view kServiceName = "zelto_core_system_info::ZeltoConfigSnapshot";
  types::Value value;
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue{}; }
};

}  // namespace zelto::core::config_snapshot
