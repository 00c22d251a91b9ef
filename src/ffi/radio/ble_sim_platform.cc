#include "ffi/radio/ble_sim_platform.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "ffi/instance/zelto_instance.h"
#include "ffi/radio/ble_sim_seam.h"
#include "logging/log.h"

namespace zelto::ffi {

namespace {

namespace ts = core::transport_sync;

// A whole decimal number within [low, high]; nothing otherwise.
std::optional<std::uint64_t> number_in(const std::string& text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end || value < low || value > high) return std::nullopt;
  return value;
}

std::string out_of_range(const char* name, const std::string& text, const char* range) {
  return std::string(name) + "=\"" + text + "\" is not a whole number in " + range;
}

// What a radio adds when its latency is not set.
constexpr auto kDefaultLatency = std::chrono::milliseconds(5);

}  // namespace

std::expected<std::optional<ble_sim_radio::RadioSettings>, std::string> sim_radio_selection(const EnvLookup& env) {
  using Result = std::expected<std::optional<ble_sim_radio::RadioSettings>, std::string>;
  const auto selected = env(kBleSimEnv);
  auto socket = env(kBleSimAirEnv);
  if (socket && socket->empty()) socket.reset();
  const bool on = (selected && !selected->empty() && *selected != "0") || socket;
  if (!on) return Result(std::nullopt);

  ble_sim_radio::RadioSettings settings;
  settings.device.latency = kDefaultLatency;
  if (socket) settings.air_socket = std::filesystem::path(*socket);
  if (auto text = env(kBleSimMtuEnv)) {
    auto mtu = number_in(*text, 20, 512);
    if (!mtu) return Result(std::unexpect, out_of_range(kBleSimMtuEnv, *text, "20 ... 512"));
    settings.device.max_mtu = static_cast<std::uint32_t>(*mtu);
  }
  if (auto text = env(kBleSimLossEnv)) {
    auto percent = number_in(*text, 0, 100);
    if (!percent) return Result(std::unexpect, out_of_range(kBleSimLossEnv, *text, "0 ... 100"));
    settings.device.loss = static_cast<double>(*percent) / 100.0;
  }
  if (auto text = env(kBleSimLatencyEnv)) {
    auto ms = number_in(*text, 0, 60'000);
    if (!ms) return Result(std::unexpect, out_of_range(kBleSimLatencyEnv, *text, "0 ... 60000"));
    settings.device.latency = std::chrono::milliseconds(*ms);
  }
  return Result(std::move(settings));
}

std::expected<std::optional<ble_sim_radio::RadioSettings>, std::string> sim_radio_selection_from_environment() {
  return sim_radio_selection([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::expected<void, ts::SdkTransportsError> SimRadioPlatform::init() const {
  // The module starts once per process; each radio brings this instance's settings to it.
  (void)ble_sim_radio::init(ble_host_seam());
  return {};
}

std::expected<ts::BleHandle, ts::SdkTransportsError> SimRadioPlatform::ble_create() const {
  auto instance = instance_.lock();
  if (!instance) return std::unexpected(ts::SdkTransportsError::Unavailable);
  (void)init();
  // The radio reaches the instance only as a host does, through a handle of its own that the
  // registration needs for its call alone.
  ::Zelto handle{std::move(instance)};
  auto created = ble_sim_radio::ble_create(&handle, settings_);
  if (!created) return std::unexpected(ts::sdk_transports_error_from_code(created.error()));
  // The radio goes with its handle, so an instance closed while its radio runs takes it along.
  return ts::BleHandle(static_cast<const void*>(*created), [platform = *created](const void*) {
    (void)ble_sim_radio::ble_destroy(platform);
  });
}

std::expected<void, ts::SdkTransportsError> SimRadioPlatform::ble_destroy(ts::BleHandle handle) const {
  handle.reset();
  return {};
}

}  // namespace zelto::ffi
