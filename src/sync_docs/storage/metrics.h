// The counter of session storages whose metadata database was found damaged on open and rebuilt.
#pragma once

#include <string_view>

#include "metrics/handles.h"

namespace zelto::sync_docs::storage::metrics {

inline constexpr std::string_view kModule = "zelto_sync_docs::storage";

inline constinit zelto::metrics::MetricInfo METADATA_CORRUPT_RECOVERIES_INFO{
    zelto::metrics::kStatic, "zelto.replication.metadata_corrupt_recoveries",
    "Number of corrupt session-metadata databases detected on open and recovered", kModule,
    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline constinit zelto::metrics::MetricsCounter METADATA_CORRUPT_RECOVERIES{METADATA_CORRUPT_RECOVERIES_INFO};

}  // namespace zelto::sync_docs::storage::metrics
