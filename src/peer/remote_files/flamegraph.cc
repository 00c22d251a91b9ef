#include "peer/remote_files/flamegraph.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "profiler/cpu_profile.h"
#include "profiler/flamegraph_svg.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace zelto::peer::remote_files {
namespace {

// Samples in these libraries say little about what this process does, and the sampler's stack
// walk is safest when it never starts inside the C library.
const std::vector<std::string>& excluded_libraries() {
  static const std::vector<std::string> names = {"libc", "libgcc", "pthread", "vdso"};
  return names;
}

// The timer runs on process CPU time, so every busy core adds `frequency` samples a second.
std::size_t sample_capacity(const FlamegraphParameters& p) {
  constexpr std::uint64_t kMaxSamples = 32768;
  const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t expected = static_cast<std::uint64_t>(p.frequency) * (p.duration_millis + 999) / 1000 * cores;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 16, kMaxSamples));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The blocking step: the profile ends with it, whatever its outcome.
std::expected<void, FulfillError> write_flamegraph(profiler::CpuProfile profile, const std::filesystem::path& file) {
  auto stacks = profile.report();
  if (!stacks) return std::unexpected(FulfillError{"building profile report: " + stacks.error()});
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(
        FulfillError{"creating temporary file for flamegraph: " + std::error_code(errno, std::generic_category()).message()});
  }
  auto written = write_all(fd, profiler::render_flamegraph_svg(*stacks, "CPU profile"));
  if (::close(fd) != 0 && written) written = std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (!written) return std::unexpected(FulfillError{"generating flamegraph: " + written.error()});
  return {};
}

}  // namespace

runtime::Task<FulfillResult> FlamegraphFulfiller::fulfill(service_registry::ServiceRegistry registry,
                                                          std::optional<FlamegraphParameters> parameters) const {
  const auto params = registry.try_get<configuration::ParameterStore>();
  if (!params || !params->get<bool>("remote_flamegraph_request_enabled")) {
    co_return std::unexpected(
        FulfillError{"flamegraph profiles are disabled by system parameter: remote_flamegraph_request_enabled"});
  }
  const FlamegraphParameters p = parameters.value_or(FlamegraphParameters{});
  if (p.frequency <= 0 || p.frequency > kMaxFlamegraphFrequency) {
    co_return std::unexpected(FulfillError{"flamegraph frequency must be between 1 and " +
                                           std::to_string(kMaxFlamegraphFrequency) + " samples per second"});
  }
  if (p.duration_millis > kMaxFlamegraphDurationMillis) {
    co_return std::unexpected(FulfillError{"flamegraph duration must be at most " +
                                           std::to_string(kMaxFlamegraphDurationMillis) + " milliseconds"});
  }
  auto dir = TempDirectory::create_in(dir_);
  if (!dir) co_return std::unexpected(FulfillError{"creating tempdir: " + dir.error().message()});
  const auto file = dir->path() / "zelto-flamegraph.svg";
  // The directory is passed to everything that writes; the process-wide temporary directory is
  // left as the host set it.
  auto started = profiler::CpuProfile::start(p.frequency, sample_capacity(p), excluded_libraries());
  if (!started) co_return std::unexpected(FulfillError{"starting profile: " + started.error()});
  // Held here while waiting, so that dropping this task stops the profile; the blocking step
  // takes it over.
  auto profile = std::make_shared<std::optional<profiler::CpuProfile>>(std::move(*started));
  auto delay = time::delay_for(std::chrono::milliseconds(p.duration_millis));
  co_await delay.wait();

  auto job = [profile, file]() -> std::expected<void, FulfillError> {
    if (!profile->has_value()) return std::unexpected(FulfillError{"building profile report: the profile is gone"});
    profiler::CpuProfile taken = std::move(**profile);
    profile->reset();
    return write_flamegraph(std::move(taken), file);
  };
  auto handle = utils::TaskExecutor::current().spawn_blocking("flamegraph_report", std::move(job));
  auto joined = co_await handle.join();
  profile->reset();
  if (!joined) co_return std::unexpected(FulfillError{"joining flamegraph writing thread: " + joined.error().message()});
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  co_return TempfileAndMetadata{std::move(*dir), file, types::Value::object(), boost::json::object()};
}

}  // namespace zelto::peer::remote_files
