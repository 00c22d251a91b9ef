#include "peer/remote_files/flamegraph.h"

#include "configuration/service_names.h"
#include "configuration/store.h"

namespace zelto::peer::remote_files {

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
  // This build carries no sampling profiler; the directory goes with the failure.
  co_return std::unexpected(FulfillError{"starting profile: no sampling CPU profiler in this build"});
}

}  // namespace zelto::peer::remote_files
