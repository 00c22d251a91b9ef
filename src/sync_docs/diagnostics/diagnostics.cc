/*
 * Creates the outbound aggregates, registers them with the periodic log and shuts them down.
 * Registry and diagnostics share the same objects, so what a session adds is what the log reads.
 */
#include "sync_docs/diagnostics/diagnostics.h"

#include <string>

#include "shutdown/shutdown.h"

namespace zelto::sync_docs::diagnostics {

runtime::Task<shutdown::Residue> OutboundCycleDiagnostics::shutdown() const {
  return shutdown::shutdown_fields(diff_count_per_update, create_update_delay, cycle_duration);
}

DocsDiagnostics DocsDiagnostics::new_in(PeriodicLogRegistry& registry) {
  OutboundCycleDiagnostics outbound{std::make_shared<CountAggregate>(), std::make_shared<DurationAggregate>(),
                                    std::make_shared<DurationAggregate>()};
  // The registry does not look for duplicates: a second call with the same registry lists these
  // names twice.
  registry.append(std::string(kOutboundDiffCountPerUpdate), outbound.diff_count_per_update);
  registry.append(std::string(kOutboundCreateUpdateDelay), outbound.create_update_delay);
  registry.append(std::string(kOutboundCycleDuration), outbound.cycle_duration);
  // Moved after the appends, which still need the pointers.
  return DocsDiagnostics(std::move(outbound));
}

runtime::Task<shutdown::Residue> DocsDiagnostics::shutdown() const { return shutdown::shutdown_fields(outbound_cycle_); }

}  // namespace zelto::sync_docs::diagnostics
