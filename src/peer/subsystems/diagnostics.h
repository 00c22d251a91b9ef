// The peer's document-sync diagnostics: the outbound-cycle aggregates every replication session
// feeds, and the periodic log that reports them every five minutes.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "sync_docs/diagnostics/diagnostics.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::peer::subsystems {

inline constexpr std::chrono::seconds kDiagnosticsLogInterval{300};

class DiagnosticsSubsystem {
 public:
  // Builds the aggregates and starts the logger; the first report comes one interval later.
  explicit DiagnosticsSubsystem(const utils::TaskExecutor& executor);

  const sync_docs::diagnostics::DocsDiagnostics& docs() const noexcept { return docs_; }

  // Registers the aggregates so that every session's engine finds them.
  void register_in(service_registry::ServiceRegistry registry) const;

  // The aggregates' shutdown, then the logger stops (its handle is dropped).
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  DiagnosticsSubsystem(std::shared_ptr<sync_docs::diagnostics::PeriodicLogRegistry> entries,
                       const utils::TaskExecutor& executor);

  std::shared_ptr<sync_docs::diagnostics::PeriodicLogRegistry> entries_;
  sync_docs::diagnostics::DocsDiagnostics docs_;
  shutdown::UntilShutdown<utils::KronTaskHandle<void>> logger_;
};

// One reporting pass: every aggregate that holds values logs its mean and count so far.
void log_aggregates(const sync_docs::diagnostics::PeriodicLogRegistry& entries);

}  // namespace zelto::peer::subsystems
