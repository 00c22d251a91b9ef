// The flame-graph fulfiller: a CPU profile of the whole process for a while, as an SVG flame
// graph. Off unless `remote_flamegraph_request_enabled`; since anyone who may write the device
// document may ask, the sampling rate and the duration are bounded.
#pragma once

#include <cstdint>
#include <filesystem>

#include "peer/remote_files/fulfiller.h"

namespace zelto::peer::remote_files {

// The request's own parameters would let its writer make the process stop for its profiler as
// often and as long as it likes. A frequency of zero or less has no meaning to the profiler; above
// 1000 samples a second the interrupts themselves become what is measured; and a minute is six
// times the default profile, plenty for a picture of the process and short enough that a request
// cannot keep the whole process slowed for good.
inline constexpr std::int32_t kMaxFlamegraphFrequency = 1000;
inline constexpr std::uint64_t kMaxFlamegraphDurationMillis = 60000;

class FlamegraphFulfiller final : public RemoteFileFulfiller {
 public:
  explicit FlamegraphFulfiller(std::filesystem::path working_directory) : dir_(std::move(working_directory)) {}
  FileKind kind() const noexcept override { return FileKind::Flamegraph; }
  runtime::Task<FulfillResult> fulfill(service_registry::ServiceRegistry registry,
                                       std::optional<FlamegraphParameters> parameters) const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace zelto::peer::remote_files
