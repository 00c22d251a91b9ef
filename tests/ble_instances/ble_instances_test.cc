// Two instances of one process meet over the simulated Bluetooth LE radio alone and replicate: each
// opened through the C interface as a host opens it, with the radio selected by the environment
// (ZELTO_BLE_SIM, with the MTU and loss of its row, read when the instance opens, so each instance
// has its own), Bluetooth LE on and no TCP listener, dial or LAN discovery. Each inserts a document;
// both end with both, over links of the smaller MTU of the two. The waits are on the instances'
// own observers, bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value.h"
#include "types/value/value_cbor.h"
#include "zelto.h"

namespace zelto::ble_instances {
namespace {

using namespace std::chrono_literals;
using types::Value;
using types::ValueObject;

// Longer than a passing run ever waits: the connect walk, the handshake and the sync at 20-byte
// packets with lost ones sent again, under the sanitizers on a loaded machine (where the row at
// MTU 20 and 5 % loss has taken from 25 s to past two minutes).
constexpr auto kArrival = 240s;

std::string take(char_p_boxed_t text) {
  std::string out = text != nullptr ? text : "";
  zelto_c_string_free(text);
  return out;
}

std::string failure(FfiError_t* error) {
  if (error == nullptr) return "";
  std::string text = take(zeltoffi_error_description(error));
  zeltoffi_error_free(error);
  return text.empty() ? "failed" : text;
}

slice_ref_uint8_t ref(const std::vector<std::uint8_t>& bytes) { return slice_ref_uint8_t{bytes.data(), bytes.size()}; }

// How many documents the collection held at the observer's last call.
struct Count {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t n = 0;

  static void on_change(void* env, FfiQueryResult_t* result, ArcDynFn0_void_t signal_next) {
    auto* self = static_cast<Count*>(env);
    const std::size_t n = zeltoffi_query_result_item_count(result);
    zeltoffi_query_result_free(result);
    {
      std::lock_guard lock(self->mu);
      self->n = n;
    }
    self->changed.notify_all();
    signal_next.call(signal_next.env_ptr);
    signal_next.release(signal_next.env_ptr);
  }
  static void on_free(void*) {}

  bool reaches(std::size_t want, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return n >= want; });
  }
};

class Instance {
 public:
  Instance(const std::filesystem::path& dir, const std::string& key) {
    const auto config = types::to_cbor_bytes(Value(ValueObject{
        {"experimental", Value(ValueObject{})},
        {"database_id", Value("ble-instances.example")},
        {"persistence_directory", Value(dir.string())},
        {"connect", Value(ValueObject{{"type", Value("lume_peers_only")}, {"private_key", Value(key)}})},
    }));
    auto opened = zeltoffi_zelto_open_throws(ref(config), TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir.c_str());
    error_ = failure(opened.error);
    zelto_ = opened.value;
    if (!zelto_) return;
    if (error_ = failure(zeltoffi_try_add_sync_subscription(zelto_, "SELECT * FROM docs", nullptr, 0)); !error_.empty()) {
      return;
    }
    auto observed = zeltoffi_store_register_observer_throws(
        zelto_, "SELECT * FROM docs", slice_ref_uint8_t{nullptr, 0},
        BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t{&count, Count::on_change, Count::on_free});
    error_ = failure(observed.error);
    observer_ = observed.value;
  }
  ~Instance() {
    if (observer_) zeltoffi_store_observer_free(observer_);
    if (zelto_) {
      zelto_shutdown(zelto_);
      zelto_free(zelto_);
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string& error() const { return error_; }

  // Bluetooth LE alone: no listener, nothing to dial, no discovery on the LAN.
  std::string start_ble_sync() {
    const auto transports = types::to_cbor_bytes(Value(ValueObject{
        {"peer_to_peer",
         Value(ValueObject{{"bluetooth_le", Value(ValueObject{{"enabled", Value(true)}})},
                           {"lan", Value(ValueObject{{"enabled", Value(false)},
                                                     {"mdns_enabled", Value(false)},
                                                     {"multicast_enabled", Value(false)}})}})},
        {"connect", Value(ValueObject{{"tcp_servers", Value::array({})}, {"websocket_urls", Value::array({})}})},
    }));
    if (auto e = failure(zeltoffi_zelto_try_set_transport_config(zelto_, ref(transports), true)); !e.empty()) return e;
    return failure(zeltoffi_zelto_try_start_sync(zelto_));
  }

  std::string insert(const std::string& id) {
    const std::string statement = "INSERT INTO docs DOCUMENTS ({'_id': '" + id + "'})";
    auto r = zeltoffi_try_exec_statement(zelto_, statement.c_str(), slice_ref_uint8_t{nullptr, 0});
    if (r.value) zeltoffi_query_result_free(r.value);
    return failure(r.error);
  }

  std::string diagnostics() { return take(zelto_transports_diagnostics(zelto_)); }

  Count count;

 private:
  Zelto_t* zelto_ = nullptr;
  FfiStoreObserver_t* observer_ = nullptr;
  std::string error_;
};

// One instance's radio as the environment asks for it when the instance opens.
struct Radio {
  int mtu;
  int loss_percent;
};

// The variables this test sets are set for every open, so after the first one a change only
// replaces their values: the radio's thread and the instances' threads never see the
// environment's table move. Topology tracing makes each central log the MTU of the links it makes.
void select_radio(const Radio& radio) {
  ::setenv("ZELTO_TRANSPORTS_BLE_TOPOLOGY_TRACING_ENABLED", "true", 1);
  ::setenv("ZELTO_BLE_SIM", "1", 1);
  ::setenv("ZELTO_BLE_SIM_MTU", std::to_string(radio.mtu).c_str(), 1);
  ::setenv("ZELTO_BLE_SIM_LOSS_PERCENT", std::to_string(radio.loss_percent).c_str(), 1);
}

// The MTU of every link a central of this process logged as established, read from the lines the
// host's log callback receives.
struct LinkMtus {
  static inline std::mutex mu;
  static inline std::vector<int> seen;

  static void on_line(ZeltoLogLevel_t, const char* message) {
    const std::string_view text(message);
    if (text.find("BLE connection to peripheral established") == std::string_view::npos) return;
    const auto at = text.find(" mtu=");
    if (at == std::string_view::npos) return;
    const int mtu = std::atoi(message + at + 5);
    std::lock_guard lock(mu);
    seen.push_back(mtu);
  }
  static std::vector<int> taken() {
    std::lock_guard lock(mu);
    return seen;
  }
  LinkMtus() {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    zelto_logger_set_custom_log_cb(on_line);
  }
  ~LinkMtus() { zelto_logger_set_custom_log_cb(nullptr); }
};

struct Row {
  Radio a, b;
};

class BleInstances : public ::testing::TestWithParam<Row> {};

TEST_P(BleInstances, TwoInstancesReplicateOverTheSimulatedRadioAlone) {
  const Row row = GetParam();
  int status = 0;
  const std::string key =
      test_support::run_status("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null", &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << key;

  test_support::TempDir root("ble-instances");
  LinkMtus links;
  select_radio(row.a);
  Instance a(root.path() / "a", key);
  ASSERT_EQ(a.error(), "");
  select_radio(row.b);
  Instance b(root.path() / "b", key);
  ASSERT_EQ(b.error(), "");
  ASSERT_EQ(a.start_ble_sync(), "");
  ASSERT_EQ(b.start_ble_sync(), "");
  ASSERT_EQ(a.insert("from-a"), "");
  ASSERT_EQ(b.insert("from-b"), "");
  EXPECT_TRUE(a.count.reaches(2, kArrival)) << a.diagnostics();
  EXPECT_TRUE(b.count.reaches(2, kArrival)) << b.diagnostics();
  // Each instance's radio brought its own MTU: the links took the smaller of the two.
  const std::vector<int> mtus = LinkMtus::taken();
  EXPECT_FALSE(mtus.empty());
  for (int mtu : mtus) EXPECT_EQ(mtu, std::min(row.a.mtu, row.b.mtu));
}

// Alike ends at each MTU the radio is tested at, and two ends that differ (the link takes the
// smaller MTU and the larger loss).
INSTANTIATE_TEST_SUITE_P(Rows, BleInstances,
                         ::testing::Values(Row{{20, 5}, {20, 5}}, Row{{185, 2}, {185, 2}}, Row{{512, 0}, {512, 0}},
                                           Row{{512, 0}, {185, 2}}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           auto name = [](const Radio& r) {
                             return "Mtu" + std::to_string(r.mtu) + "Loss" + std::to_string(r.loss_percent);
                           };
                           return name(info.param.a) + "With" + name(info.param.b);
                         });

}  // namespace
}  // namespace zelto::ble_instances
