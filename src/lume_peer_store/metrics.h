// The store's declared metrics. Histograms share one bucket configuration (exponential from
// 0.0005 s, factor 2, 22 bounds), registered with the metrics registry when the library loads.
#pragma once

#include <cstdint>
#include <string_view>

#include "metrics/handles.h"

namespace zelto::lume_peer_store::metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsHistogram;

inline constexpr std::string_view kModule = "zelto_lume_peer_store::metrics";
inline constexpr std::uint64_t kReservoirSize = 128;
inline constexpr HistogramConfig kStoreHistogramConfig{zelto::metrics::ExponentialBuckets{0.0005, 2.0, 22},
                                                       kReservoirSize};

inline constinit MetricInfo INDEX_POSTING_UPSERT_OUTCOME_INFO{
    zelto::metrics::kStatic, "zelto.store.database.index_posting_upsert_outcome",
    "Number of index posting upserts considered, labelled by whether the write was skipped because the indexed "
    "values were unchanged",
    kModule, zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline constinit MetricsCounter INDEX_POSTING_UPSERT_OUTCOME_COUNTER{INDEX_POSTING_UPSERT_OUTCOME_INFO};

inline constinit MetricInfo DIFF_LATENCY_SECS_INFO{
    zelto::metrics::kStatic, "zelto.store.database.diff_latency_secs",
    "The time from creation of each received diff to being merged to the receiving peer's store", kModule,
    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Seconds};
inline constinit MetricsHistogram DIFF_LATENCY_SECS{DIFF_LATENCY_SECS_INFO, kStoreHistogramConfig};

inline constinit MetricInfo DIFF_LATENCY_CALCULATION_OUTCOME_INFO{
    zelto::metrics::kStatic, "zelto.store.database.diff_latency_calculation_outcome",
    "Number of calculations of the diff latency metric, labelled by whether the calculation was successful",
    kModule, zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline constinit MetricsCounter DIFF_LATENCY_CALCULATION_OUTCOME_COUNTER{DIFF_LATENCY_CALCULATION_OUTCOME_INFO};

}  // namespace zelto::lume_peer_store::metrics
