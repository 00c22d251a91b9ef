/*
 * Keeps document-sync aggregates in one shared registry and logs them from a background task. The
 * constructor builds the registry, lets the diagnostics object set itself up in it, then starts
 * the logger over the same entries. After each interval the logger makes a pass that takes a
 * snapshot of every entry and logs those that are not empty. Shutdown ends the diagnostics first
 * and the logger second.
 */
#include "peer/subsystems/diagnostics.h"

#include <string>
#include <variant>

#include "logging/log.h"
#include "time/backend.h"

namespace zelto::peer::subsystems {
namespace {

namespace diag = sync_docs::diagnostics;

constexpr std::string_view kTarget = "zelto_peer::subsystems::diagnostics";
constexpr std::string_view kAggregateTarget = "zelto_periodic_log::aggregate";

std::string mean_text(const diag::CountAggregate::Snapshot& s) {
  if (s.state == diag::TotalState::Overflowed || s.count == 0) return "overflowed";
  return std::to_string(static_cast<double>(s.total) / static_cast<double>(s.count));
}

// Joins seconds and nanoseconds before dividing: 1 s and 500000000 ns over a count of 2 gives
// "0.750000s".
std::string mean_text(const diag::DurationAggregate::Snapshot& s) {
  if (s.state == diag::TotalState::Overflowed || s.count == 0) return "overflowed";
  const long double total = static_cast<long double>(s.total.secs) + static_cast<long double>(s.total.nanos) / 1e9L;
  return std::to_string(static_cast<double>(total / s.count)) + "s";
}

// The shared pointer is taken by value, so the coroutine frame keeps the registry alive across
// waits. An empty registry ends the task at once, without a wait.
runtime::Task<void> run_logger(std::shared_ptr<const diag::PeriodicLogRegistry> entries) {
  // Bounded by the owner: the handle is scoped, and dropping it at shutdown ends the loop.
  while (!entries->entries().empty()) {
    co_await time::delay_for(kDiagnosticsLogInterval).wait();
    log_aggregates(*entries);
  }
}

}  // namespace

void log_aggregates(const diag::PeriodicLogRegistry& entries) {
  for (const auto& entry : entries.entries()) {
    std::visit(
        [&](const auto& aggregate) {
          // One snapshot serves the state check, the mean and the count, so the logged figures
          // belong together.
          const auto s = aggregate->snapshot();
          if (s.state == diag::TotalState::Empty) return;
          ZLOG_INFO(kAggregateTarget, entry.name, logging::field("mean", mean_text(s)),
                    logging::field("count", static_cast<std::uint64_t>(s.count)));
        },
        entry.aggregate);
  }
}

DiagnosticsSubsystem::DiagnosticsSubsystem(const utils::TaskExecutor& executor)
    : DiagnosticsSubsystem(std::make_shared<diag::PeriodicLogRegistry>(), executor) {}

// Initialisation follows member order, and docs_ must precede logger_: the logger's loop gives up
// on a registry that is still empty.
DiagnosticsSubsystem::DiagnosticsSubsystem(std::shared_ptr<diag::PeriodicLogRegistry> entries,
                                           const utils::TaskExecutor& executor)
    : entries_(std::move(entries)),
      docs_(diag::DocsDiagnostics::new_in(*entries_)),
      logger_(executor.spawn_scoped(utils::TaskSpan::named("diagnostics_logger", logging::Level::Info),
                                    run_logger(entries_))) {}

void DiagnosticsSubsystem::register_in(service_registry::ServiceRegistry registry) const {
  if (!registry.register_service(docs_)) {
    ZLOG_WARN(kTarget, "document-sync diagnostics were registered already; the registered ones stay");
  }
}

runtime::Task<shutdown::Residue> DiagnosticsSubsystem::shutdown() const {
  std::vector<shutdown::Residue> parts;
  shutdown::Residue docs = co_await docs_.shutdown();
  parts.push_back(std::move(docs));
  shutdown::Residue logger = co_await logger_.shutdown();
  parts.push_back(std::move(logger));
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::peer::subsystems
