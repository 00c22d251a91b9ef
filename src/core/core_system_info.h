// The core's namespace "core" of system information, as far as the core publishes into it: a
// sender of values under the namespace's keys. Where system information is switched off the
// no-op sender drops everything.
#pragma once

#include <memory>
#include <string_view>

#include "types/value/value.h"

namespace zelto::core::core_system_info {

inline constexpr std::string_view kNamespace = "core";

class SystemInfoSender {
 public:
  virtual ~SystemInfoSender() = default;
  // Queues the value under the key; never waits and never fails.
  virtual void send(std::string_view key, types::Value value) = 0;
  virtual bool is_noop() const { return false; }
};

class NoopSystemInfoSender final : public SystemInfoSender {
 public:
  void send(std::string_view, types::Value) override {}
  bool is_noop() const override { return true; }
};

using AbstractSystemInfoSender = std::shared_ptr<SystemInfoSender>;

}  // namespace zelto::core::core_system_info
