// The layers through which a parameter's value is resolved, highest priority first: the
// overrides file (the one writable layer), the environment, the configuration record, and an
// in-memory layer that the store appends.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "configuration/error.h"
#include "configuration/validation.h"
#include "runtime/channel.h"
#include "shutdown/shutdown.h"

namespace zelto::configuration {

// A layer's announcement that its value of one parameter changed.
struct UpdateEvent {
  std::string_view name;  // the record's static name
  friend bool operator==(const UpdateEvent&, const UpdateEvent&) = default;
  // Changed("name")
  std::string debug_string() const;
};

using UpdateReceiver = runtime::broadcast::Receiver<UpdateEvent>;

// How far a write through the writable layer goes.
enum class PersistMode : std::uint8_t { MemoryOnly = 0, Persist = 1 };
std::string_view persist_mode_name(PersistMode mode) noexcept;

class ReadableLayer : public shutdown::Shutdown {
 public:
  // The layer's value for the parameter, or none.
  virtual std::expected<std::optional<Value>, Error> get(std::string_view name) const = 0;
  // A fresh receiver of the layer's change broadcast; none for a layer that never changes.
  virtual std::optional<UpdateReceiver> observe() const { return std::nullopt; }
  // Moves whenever the layer's content changed; compared for equality only.
  virtual std::uint64_t version() const { return 0; }
};

class WritableLayer {
 public:
  virtual ~WritableLayer() = default;
  [[nodiscard]] virtual runtime::Task<shutdown::Residue> shutdown() const = 0;
  virtual std::expected<void, Error> set(std::string_view name, const ValidatedValue& value, PersistMode mode) = 0;
  virtual std::expected<void, Error> reset(std::string_view name, PersistMode mode) = 0;
  virtual std::expected<void, Error> reset_all(PersistMode mode) = 0;
};

// A fixed map of values: the configuration record's parameters or the environment's.
class MapLayer final : public ReadableLayer {
 public:
  // From the configuration record's "system_parameters" map: keys are lower-cased (full
  // Unicode rules); an undeclared name or a value its validator refuses fails the whole map.
  static std::expected<MapLayer, Error> create(const types::ValueObject& map);
  // From the process environment: every ZELTO_<name> variable naming a declared parameter, its
  // value read as JSON, or taken as it stands for a text parameter when it is no JSON; a value
  // the parameter refuses is left out. Never fails. What is left out is logged, naming the
  // variable and what it should hold, except the variables the library reads itself
  // (library_variables.h).
  static MapLayer from_environment();
  // As from_environment, over "NAME=VALUE" entries.
  static MapLayer from_environment_entries(const std::vector<std::string_view>& entries);

  std::expected<std::optional<Value>, Error> get(std::string_view name) const override;
  runtime::Task<shutdown::Residue> shutdown() const override;
  std::size_t size() const noexcept { return values_.size(); }

 private:
  std::unordered_map<std::string, Value> values_;
};

// An empty layer with a change broadcast; nothing in the system writes into it.
class InMemoryLayer final : public ReadableLayer {
 public:
  static std::shared_ptr<InMemoryLayer> with_capacity(std::size_t capacity);
  explicit InMemoryLayer(std::size_t capacity);

  std::expected<std::optional<Value>, Error> get(std::string_view name) const override;
  std::optional<UpdateReceiver> observe() const override;
  std::uint64_t version() const override { return version_.load(std::memory_order_acquire); }
  runtime::Task<shutdown::Residue> shutdown() const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Value> values_;
  runtime::broadcast::Sender<UpdateEvent> sender_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace zelto::configuration
