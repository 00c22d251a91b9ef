/*
 * Drives the diagnostics logger on virtual time and counts the captured log lines, so five-minute
 * intervals pass without real waiting.
 */
#include "peer/subsystems/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "service_registry/service_registry.h"
#include "time/virtual_time.h"

namespace zelto::peer::subsystems {
namespace {

using namespace std::chrono_literals;

// Matches target and message both, so other log lines that reach the sink do not count.
std::size_t aggregate_lines(const logging::CaptureSink& sink, std::string_view name) {
  auto events = sink.events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
    return e.target == "zelto_periodic_log::aggregate" && e.message == name;
  }));
}

TEST(PeerDiagnostics, ReportsEveryFiveMinutesOnlyWhatWasRecordedAndStopsAtShutdown) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks capture(logging::SinkList{sink});
  time::VirtualTime vt;
  auto diagnostics = std::make_shared<DiagnosticsSubsystem>(utils::TaskExecutor(vt.handle()));
  service_registry::ServiceRegistry registry;
  diagnostics->register_in(registry);
  ASSERT_NE(registry.try_get<sync_docs::diagnostics::DocsDiagnostics>(), nullptr);

  diagnostics->docs().outbound_cycle().diff_count_per_update->add(3);
  // 299 s stops one second short of the 300 s interval; the next advance lands exactly on it.
  vt.advance(299s);
  EXPECT_EQ(aggregate_lines(*sink, "outbound_diff_count_per_update"), 0u) << "nothing before the first interval";
  vt.advance(1s);
  EXPECT_EQ(aggregate_lines(*sink, "outbound_diff_count_per_update"), 1u);
  // An aggregate without values says nothing.
  EXPECT_EQ(aggregate_lines(*sink, "outbound_cycle_duration"), 0u);

  // The lambda captures nothing and takes the pointer as a parameter: parameters are kept in the
  // coroutine frame, while captures would die with the temporary closure.
  auto done = vt.spawn("shutdown", [](std::shared_ptr<DiagnosticsSubsystem> d) -> runtime::Task<void> {
    (void)co_await d->shutdown();
  }(diagnostics));
  vt.run_until_idle();
  // Two more intervals pass, so a logger still running would bring the count to 3.
  vt.advance(600s);
  EXPECT_EQ(aggregate_lines(*sink, "outbound_diff_count_per_update"), 1u) << "the logger stopped at shutdown";
}

}  // namespace
}  // namespace zelto::peer::subsystems
