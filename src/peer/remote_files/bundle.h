// The diagnostic bundle: one tar archive with GNU headers gathering the device logs, the device
// metrics, a flame graph, the recent request history and a configuration snapshot. A part that
// cannot be produced becomes an error entry; only a failure to write the archive fails the bundle.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "peer/remote_files/fulfiller.h"

namespace zelto::peer::remote_files {

class BundleFulfiller final : public RemoteFileFulfiller {
 public:
  // The three inner fulfillers work in the same directory; `flamegraph` may be none where the
  // platform has no profiler, which the bundle then records as that part's error.
  BundleFulfiller(std::filesystem::path working_directory, std::shared_ptr<const RemoteFileFulfiller> logs,
                  std::shared_ptr<const RemoteFileFulfiller> metrics, std::shared_ptr<const RemoteFileFulfiller> flamegraph)
      : dir_(std::move(working_directory)),
        logs_(std::move(logs)),
        metrics_(std::move(metrics)),
        flamegraph_(std::move(flamegraph)) {}

  FileKind kind() const noexcept override { return FileKind::Bundle; }
  runtime::Task<FulfillResult> fulfill(service_registry::ServiceRegistry registry,
                                       std::optional<FlamegraphParameters> parameters) const override;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<const RemoteFileFulfiller> logs_, metrics_, flamegraph_;
};

// The configuration snapshot: members present only when their value could be obtained, the
// transport configuration with its secret keys redacted.
runtime::Task<boost::json::object> config_snapshot(service_registry::ServiceRegistry registry);

}  // namespace zelto::peer::remote_files
