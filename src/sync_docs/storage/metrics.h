// The counter of session storages whose metadata database was found damaged on open and rebuilt;
// declared with every other replication metric in diagnostics/.
#pragma once

#include "sync_docs/diagnostics/metrics.h"

namespace zelto::sync_docs::storage::storage_metrics {

inline const zelto::metrics::MetricInfo& METADATA_CORRUPT_RECOVERIES_INFO =
    diagnostics::sync_metrics::METADATA_CORRUPT_RECOVERIES_INFO;
inline const zelto::metrics::MetricsCounter& METADATA_CORRUPT_RECOVERIES =
    diagnostics::sync_metrics::METADATA_CORRUPT_RECOVERIES;

}  // namespace zelto::sync_docs::storage::storage_metrics
