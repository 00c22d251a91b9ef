// The overrides file layer: the one writable layer, mirrored (for Persist writes) in
// __zelto_system_parameter_overrides.json in the persistence directory.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "configuration/layer.h"

namespace zelto::configuration {

inline constexpr std::string_view kOverridesFileName = "__zelto_system_parameter_overrides.json";

class PersistableFileLayer final : public ReadableLayer, public WritableLayer {
 public:
  using Map = std::unordered_map<std::string, Value>;

  // Loads the file: a missing file gives no overrides, an unparsable one none either (it is
  // logged and left in place); any other read failure is ConfigFileRead.
  static std::expected<std::shared_ptr<PersistableFileLayer>, Error> with_capacity(std::filesystem::path path,
                                                                                   std::size_t capacity);

  std::expected<std::optional<Value>, Error> get(std::string_view name) const override;
  std::optional<UpdateReceiver> observe() const override;
  std::uint64_t version() const override { return version_.load(std::memory_order_acquire); }

  std::expected<void, Error> set(std::string_view name, const ValidatedValue& value, PersistMode mode) override;
  std::expected<void, Error> reset(std::string_view name, PersistMode mode) override;
  std::expected<void, Error> reset_all(PersistMode mode) override;

  runtime::Task<shutdown::Residue> shutdown() const override;

  const std::filesystem::path& path() const noexcept { return path_; }

  // What loading found in the file.
  struct Loaded {
    Map values;
    bool unparsable = false;  // the file exists but is not a JSON object of overrides
  };
  static std::expected<Loaded, Error> load_persisted_values(const std::filesystem::path& path);

  PersistableFileLayer(std::filesystem::path path, Map values, std::size_t capacity);

 private:
  // Writes the map through a temporary file, fsync, rename and a sync of the directory.
  std::expected<void, Error> persist(const Map& map) const;
  // Moves an unparsable file aside before it is overwritten, so the user's edits survive.
  std::expected<void, Error> move_unparsable_aside() const;
  void send_updates(const std::vector<UpdateEvent>& events) const;

  std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  Map values_;
  runtime::broadcast::Sender<UpdateEvent> sender_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace zelto::configuration
