// The virtual Bluetooth LE air of a multi-process test: serves one simulated air on a Unix-domain
// socket, with the loss and latency it is given, until SIGINT, SIGTERM or SIGHUP, or, when its
// standard input is a pipe, until that pipe closes (so that the air ends with the test that feeds
// it). Standard input is read from nothing else: a background job of a script reads /dev/null,
// and one of an interactive shell would be stopped for reading the terminal. Radios of other
// processes join it as devices of that air.
//
//   zelto_ble_air SOCKET [--loss-percent N] [--latency-ms N] [--seed N]
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Waits for one of `signals` (blocked in every thread) or for the end of a piped standard input.
void serve_until_told(const sigset_t& signals) {
  const int signals_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signals_fd < 0) {
    std::fprintf(stderr, "cannot wait for signals: %s\n", std::strerror(errno));
    return;
  }
  struct stat in {};
  const bool piped = ::fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode);
  pollfd fds[2] = {{signals_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, piped ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[0].revents & POLLIN) != 0) break;
    if (piped && fds[1].revents != 0) {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  ::close(signals_fd);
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
  // Blocked before any thread starts, so that every thread inherits the mask and the signals wait
  // for the signalfd.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
    serve_until_told(signals);
  }
  return 0;
}
