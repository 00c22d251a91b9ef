// The virtual Bluetooth LE air of a multi-process test: serves one simulated air on a Unix-domain
// socket, with the loss and latency it is given, until its standard input closes. Radios of other
// processes join it as devices of that air.
//
//   zelto_ble_air SOCKET [--loss-percent N] [--latency-ms N] [--seed N]
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "ble_sim_radio/air_socket.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace {

std::optional<unsigned> whole(std::string_view text, unsigned high) {
  unsigned value = 0;
  auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || at != text.data() + text.size() || value > high) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelto;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET [--loss-percent N] [--latency-ms N] [--seed N]\n", argv[0]);
    return 2;
  }
  ble_sim_radio::AirSettings settings;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const auto value = whole(argv[i + 1], 1'000'000);
    if (!value) {
      std::fprintf(stderr, "%s takes a whole number\n", argv[i]);
      return 2;
    }
    if (flag == "--loss-percent" && *value <= 100) {
      settings.loss = *value / 100.0;
    } else if (flag == "--latency-ms") {
      settings.latency = std::chrono::milliseconds(*value);
    } else if (flag == "--seed") {
      settings.seed = *value;
    } else {
      std::fprintf(stderr, "unknown or out-of-range option %s\n", argv[i]);
      return 2;
    }
  }
  runtime::RuntimeOptions options;
  options.worker_threads = 1;
  options.thread_name = "ble-air";
  auto rt = runtime::Runtime::create(options);
  if (!rt) {
    std::fprintf(stderr, "the air's runtime did not start\n");
    return 1;
  }
  {
    ble_sim_radio::SimAir air(settings, utils::TaskExecutor(rt->handle()));
    auto server = ble_sim_radio::AirServer::listen(air, argv[1]);
    if (!server) {
      std::fprintf(stderr, "cannot serve the air: %s\n", server.error().c_str());
      return 1;
    }
    std::printf("air serving on %s\n", argv[1]);
    std::fflush(stdout);
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    }
  }
  return 0;
}
