#include "core/core_system_info.h"

#include <atomic>

namespace zelto::core::core_system_info {

runtime::Task<shutdown::Residue> SystemInfoSender::shutdown() const { co_return shutdown::Residue{}; }

std::string folder_entry(std::string_view folder, std::string_view name) {
  std::string key(folder);
  key += '/';
  key += name;
  return key;
}

namespace {

// The sender of one namespace into the in-memory state.
class MemorySender final : public SystemInfoSender {
 public:
  MemorySender(std::shared_ptr<SystemInfo::State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

  void send(std::string_view key, types::Value value) override {
    if (stopped_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(state_->mu);
    state_->values[name_].insert_or_assign(std::string(key), std::move(value));
  }
  void send_clear(std::string_view folder) override {
    if (stopped_.load(std::memory_order_acquire)) return;
    const std::string prefix = folder_entry(folder, "");
    std::lock_guard lock(state_->mu);
    auto& keys = state_->values[name_];
    for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.starts_with(prefix);) {
      it = keys.erase(it);
    }
  }
  void send_removal(std::string_view key) override {
    if (stopped_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(state_->mu);
    auto& keys = state_->values[name_];
    if (auto it = keys.find(key); it != keys.end()) keys.erase(it);
  }
  runtime::Task<shutdown::Residue> shutdown() const override {
    stopped_.store(true, std::memory_order_release);
    co_return shutdown::Residue{};
  }

 private:
  std::shared_ptr<SystemInfo::State> state_;
  std::string name_;
  mutable std::atomic<bool> stopped_{false};
};

}  // namespace

SystemInfo SystemInfo::in_memory() { return SystemInfo(std::make_shared<State>()); }

SystemInfo SystemInfo::store_less() { return SystemInfo(nullptr); }

std::optional<AbstractSystemInfoSender> SystemInfo::register_namespace(std::string_view name) const {
  if (!state_) return std::make_shared<NoopSystemInfoSender>();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->namespaces.emplace(name).second) return std::nullopt;
  }
  return std::make_shared<MemorySender>(state_, std::string(name));
}

std::optional<types::Value> SystemInfo::get(std::string_view name, std::string_view key) const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  auto ns = state_->values.find(name);
  if (ns == state_->values.end()) return std::nullopt;
  auto it = ns->second.find(key);
  if (it == ns->second.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, types::Value> SystemInfo::folder(std::string_view name, std::string_view folder) const {
  std::map<std::string, types::Value> out;
  if (!state_) return out;
  const std::string prefix = folder_entry(folder, "");
  std::lock_guard lock(state_->mu);
  auto ns = state_->values.find(name);
  if (ns == state_->values.end()) return out;
  for (auto it = ns->second.lower_bound(prefix); it != ns->second.end() && it->first.starts_with(prefix); ++it) {
    out.emplace(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

runtime::Task<shutdown::Residue> SystemInfo::shutdown() const { co_return shutdown::Residue{}; }

runtime::Task<shutdown::Residue> ZeltoConfigSnapshot::shutdown() const { co_return shutdown::Residue{}; }

}  // namespace zelto::core::core_system_info
