// System information of an instance, as far as the core uses it: senders of values under the
// keys of one namespace (the core's own is "core"), and the service that keeps what they send.
//
// The service keeps the values in memory for the life of the instance; nothing is written to
// disk. Where system information is switched off the no-op sender drops everything.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "types/value/value.h"

namespace zelto::core::core_system_info {

inline constexpr std::string_view kNamespace = "core";

class SystemInfoSender {
 public:
  virtual ~SystemInfoSender() = default;
  // Queues the value under the key; never waits and never fails.
  virtual void send(std::string_view key, types::Value value) = 0;
  // Clears every entry of an indexed folder.
  virtual void send_clear(std::string_view folder) {}
  // Removes one entry (a key, or a folder entry from `folder_entry`).
  virtual void send_removal(std::string_view key) {}
  virtual bool is_noop() const { return false; }
  // Stops the sender: later sends are dropped.
  [[nodiscard]] virtual runtime::Task<shutdown::Residue> shutdown() const;
};

class NoopSystemInfoSender final : public SystemInfoSender {
 public:
  void send(std::string_view, types::Value) override {}
  bool is_noop() const override { return true; }
};

using AbstractSystemInfoSender = std::shared_ptr<SystemInfoSender>;

// The key of the entry `name` of the indexed folder `folder`: "<folder>/<name>".
std::string folder_entry(std::string_view folder, std::string_view name);

// The instance's system-information service.
class SystemInfo {
 public:
  static constexpr std::string_view kServiceName = "zelto_system_info::SystemInfo";

  // Keeps what its senders send.
  static SystemInfo in_memory();
  // Without a store: every sender is a no-op sender and nothing is ever found.
  static SystemInfo store_less();

  // The sender of a namespace; a namespace is registered at most once (none the second time).
  std::optional<AbstractSystemInfoSender> register_namespace(std::string_view name) const;
  // The value under a namespace's key (or folder entry), if any.
  std::optional<types::Value> get(std::string_view name, std::string_view key) const;
  // The entries of an indexed folder of a namespace, by entry name.
  std::map<std::string, types::Value> folder(std::string_view name, std::string_view folder) const;

  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

  struct State {
    mutable std::mutex mu;
    std::set<std::string, std::less<>> namespaces;
    // namespace -> key -> value
    std::map<std::string, std::map<std::string, types::Value, std::less<>>, std::less<>> values;
  };

 private:
  explicit SystemInfo(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // none: the store-less variant
};

// The configuration as JSON for diagnostic bundles (secrets redacted).
struct ZeltoConfigSnapshot {
  static constexpr std::string_view kServiceName = "zelto_core_system_info::ZeltoConfigSnapshot";
  types::Value value;
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;
};

}  // namespace zelto::core::core_system_info
