#pragma once
// The per-peer diagnostics of document replication: the aggregates of outbound cycles, shared
// with the periodic aggregated log that reports them.
//
//   auto diagnostics = DocsDiagnostics::new_in(registry);
//   diagnostics.outbound_cycle().diff_count_per_update->add(num_diffs);
#include <memory>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "sync_docs/diagnostics/aggregate.h"

namespace zelto::sync_docs::diagnostics {

// The names under which the periodic log reports the outbound aggregates.
inline constexpr std::string_view kOutboundDiffCountPerUpdate = "outbound_diff_count_per_update";
inline constexpr std::string_view kOutboundCreateUpdateDelay = "outbound_create_update_delay";
inline constexpr std::string_view kOutboundCycleDuration = "outbound_cycle_duration";

struct OutboundCycleDiagnostics {
  // The diff count of each created update file.
  std::shared_ptr<CountAggregate> diff_count_per_update;
  // From a cycle's trigger to the creation of its update file.
  std::shared_ptr<DurationAggregate> create_update_delay;
  // From a cycle's trigger to its completion.
  std::shared_ptr<DurationAggregate> cycle_duration;

  // The three aggregates one after another, in declaration order.
  runtime::Task<shutdown::Residue> shutdown() const;
};

class DocsDiagnostics {
 public:
  // Registered once per instance, so that every session's outbound cycles feed the same aggregates.
  static constexpr std::string_view kServiceName = "zelto_sync_docs::diagnostics::DocsDiagnostics";

  // New aggregates, appended to the registry in the order of OutboundCycleDiagnostics.
  static DocsDiagnostics new_in(PeriodicLogRegistry& registry);

  const OutboundCycleDiagnostics& outbound_cycle() const noexcept { return outbound_cycle_; }
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  explicit DocsDiagnostics(OutboundCycleDiagnostics outbound) : outbound_cycle_(std::move(outbound)) {}
  OutboundCycleDiagnostics outbound_cycle_;
};

}  // namespace zelto::sync_docs::diagnostics
