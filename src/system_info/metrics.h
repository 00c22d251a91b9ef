// The one counter of system information: values dropped on their way into the database.
#pragma once

#include <string_view>

#include "metrics/handles.h"
#include "metrics/metadata.h"

namespace zelto::system_info::info_metrics {

inline constinit zelto::metrics::MetricInfo UPDATES_DROPPED_INFO{
    zelto::metrics::kStatic, "zelto.system_info.updates_dropped",
    "Number of system info update payloads that have been dropped without being recorded", "zelto_system_info::metrics",
    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline constinit zelto::metrics::MetricsCounter UPDATES_DROPPED_COUNTER{UPDATES_DROPPED_INFO};

enum class DropReason : std::uint8_t {
  AfterShutdown,
  SerializeValue,
  SendPayload,
  WriteTxnCreate,
  WriteTxnCommit,
  Timestamp,
  InfoTableWrite,
};

// "after_shutdown", "serialize_value", ...
std::string_view reason_text(DropReason reason) noexcept;
// Adds `amount` under the reason's label; each labelled key is made once per process.
void count_dropped(DropReason reason, std::uint64_t amount = 1);

}  // namespace zelto::system_info::info_metrics
