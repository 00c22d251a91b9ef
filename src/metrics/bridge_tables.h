/*
 * Plain data tables: descriptions are keyed by metric name alone, wrapper objects by name plus
 * labels, with separate maps for counters, gauges and histograms.
 */
#pragma once
// The facade bridge's tables inside every recorder state (internal).
#include <memory>
#include <optional>
#include <string>

#include "metrics/facade.h"
#include "metrics/sharded_map.h"
#include "metrics/trelix.h"

namespace zelto::metrics::detail {

struct FacadeDescription {
  std::optional<facade::Unit> unit;
  std::string description;
};

struct BridgeTables {
  using Descriptions = ShardedMap<std::string, FacadeDescription, std::hash<std::string>>;
  Descriptions counter_descriptions;
  Descriptions gauge_descriptions;
  Descriptions histogram_descriptions;
  // Labels compare in order, so one name with two label sets, or one set reordered, gets two
  // entries.
  ShardedMap<facade::Key, std::shared_ptr<integrations::trelix::MetricsCounterWrapper>, facade::KeyHasher> counters;
  ShardedMap<facade::Key, std::shared_ptr<integrations::trelix::MetricsGaugeWrapper>, facade::KeyHasher> gauges;
  ShardedMap<facade::Key, std::shared_ptr<integrations::trelix::MetricsHistogramWrapper>, facade::KeyHasher>
      histograms;
};

}  // namespace zelto::metrics::detail
