// Which simulated radio the environment selects: off unless asked for, and a value that does not
// read keeps it off rather than running a radio the test did not mean.
#include "ffi/radio/ble_sim_platform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace zelto::ffi::ble_sim_platform_tests {
namespace {

using Env = std::map<std::string, std::string>;

// Runs the selection against a map instead of the process environment, so a key missing from the
// map reads as an unset variable.
auto selection(const Env& env) {
  return sim_radio_selection([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(SimRadioSelection, OffUnlessSelected) {
  // The last case sets only an MTU: shape variables do not select a radio, and the selection
  // returns before it reads them.
  for (const Env& env : {Env{}, Env{{"ZELTO_BLE_SIM", "0"}}, Env{{"ZELTO_BLE_SIM", ""}},
                         Env{{"ZELTO_BLE_SIM_AIR", ""}}, Env{{"ZELTO_BLE_SIM_MTU", "20"}}}) {
    auto s = selection(env);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_FALSE(s->has_value());
  }
}

TEST(SimRadioSelection, ReadsTheAirAndTheRadiosShape) {
  struct Case {
    Env env;
    std::optional<std::string> socket;
    std::uint32_t mtu;
    double loss;
    int latency_ms;
  };
  // The MTU cases 20 and 512 are the two ends of the range, both allowed. Loss "5" is divided by
  // 100 to give 0.05, and latency "0" must replace the 5 ms default rather than count as unset.
  const Case cases[] = {
      {{{"ZELTO_BLE_SIM", "1"}}, std::nullopt, 185, 0.0, 5},
      {{{"ZELTO_BLE_SIM_AIR", "/run/x/air.sock"}}, "/run/x/air.sock", 185, 0.0, 5},
      {{{"ZELTO_BLE_SIM", "1"}, {"ZELTO_BLE_SIM_MTU", "20"}, {"ZELTO_BLE_SIM_LOSS_PERCENT", "5"}}, std::nullopt, 20, 0.05, 5},
      {{{"ZELTO_BLE_SIM", "1"}, {"ZELTO_BLE_SIM_MTU", "512"}, {"ZELTO_BLE_SIM_LATENCY_MS", "0"}}, std::nullopt, 512, 0.0, 0},
  };
  for (const Case& c : cases) {
    auto s = selection(c.env);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(s->has_value());
    const auto& m = **s;
    EXPECT_EQ(m.air_socket ? std::optional<std::string>(m.air_socket->string()) : std::nullopt, c.socket);
    EXPECT_EQ(m.device.max_mtu, c.mtu);
    EXPECT_DOUBLE_EQ(m.device.loss, c.loss);
    EXPECT_EQ(m.device.latency, std::chrono::milliseconds(c.latency_ms));
  }
}

TEST(SimRadioSelection, AValueThatDoesNotReadIsRefused) {
  // 19 and 513 lie just outside the MTU range; "185 " fails because parsing stops before the
  // trailing space, and "-1" because an unsigned parse takes no sign.
  const std::pair<std::string, std::string> bad[] = {
      {"ZELTO_BLE_SIM_MTU", "19"},           {"ZELTO_BLE_SIM_MTU", "513"},         {"ZELTO_BLE_SIM_MTU", "185 "},
      {"ZELTO_BLE_SIM_LOSS_PERCENT", "101"}, {"ZELTO_BLE_SIM_LOSS_PERCENT", "-1"}, {"ZELTO_BLE_SIM_LATENCY_MS", "x"}};
  for (const auto& [name, value] : bad) {
    // The radio is switched on in each case, since with it off the bad value would not be read at
    // all.
    auto s = selection(Env{{"ZELTO_BLE_SIM", "1"}, {name, value}});
    ASSERT_FALSE(s.has_value()) << name << "=" << value;
    EXPECT_NE(s.error().find(name), std::string::npos) << s.error();
  }
}

}  // namespace
}  // namespace zelto::ffi::ble_sim_platform_tests
