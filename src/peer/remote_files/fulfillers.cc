#include "peer/remote_files/fulfillers.h"

#include "peer/remote_files/bundle.h"
#include "peer/remote_files/flamegraph.h"
#include "peer/remote_files/log_fulfillers.h"

namespace zelto::peer::remote_files {

std::vector<std::shared_ptr<const RemoteFileFulfiller>> default_fulfillers(const std::filesystem::path& working_directory) {
  auto logs = std::make_shared<const DeviceLogsFulfiller>(working_directory);
  auto metrics = std::make_shared<const DeviceMetricsFulfiller>(working_directory);
  // The bundle runs fulfillers of its own, which keep no state between requests either.
  auto bundle = std::make_shared<const BundleFulfiller>(working_directory, std::make_shared<const DeviceLogsFulfiller>(working_directory),
                                                        std::make_shared<const DeviceMetricsFulfiller>(working_directory),
                                                        std::make_shared<const FlamegraphFulfiller>(working_directory));
  return {std::move(bundle), std::move(logs), std::move(metrics),
          std::make_shared<const FlamegraphFulfiller>(working_directory)};
}

}  // namespace zelto::peer::remote_files
