/*
 * Checks the facade bridge from both ends: metrics are made through facade calls, then compared
 * with what a recording exporter or a registry received and with the info held in the wrapper.
 * Most tests use a bridge with its own recorder state, set for the current thread, so they share
 * no metrics. The last test works on the process-wide recorder instead and therefore depends on no
 * other code having installed one before it.
 */
#include "metrics/trelix.h"

#include <gtest/gtest.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/registry.h"
#include "metrics/test_support.h"

namespace zelto::metrics::integrations::trelix {
namespace {

using testing::RecordingExporter;

// A bridge over a recorder state of its own, set as this thread's facade
// recorder, with one recording exporter.
struct LocalBridge {
  // Member order matters: the wrapper needs the recorder's state, and the guard needs the wrapper.
  // Destruction runs in reverse, so the thread's facade recorder is unset before the wrapper it
  // points to goes away.
  MetricsRecorder recorder = MetricsRecorder::create();
  std::shared_ptr<RecordingExporter> exporter = std::make_shared<RecordingExporter>();
  MetricsRecorderStateWrapper wrapper{recorder.shared_state()};
  facade::LocalRecorderGuard guard{wrapper};
  // The registration is dropped on purpose of scope: the exporter stays attached for as long as
  // this recorder's state exists.
  LocalBridge() { (void)recorder.register_exporter(exporter); }
};

// The third member is the optional module path, which is the one that reaches MetricInfo.
const facade::Metadata kMeta{"zelto_utils::metrics", facade::Level::Info, "zelto_utils::metrics"};

TEST(Bridge, FirstDescriptionWinsAndRegistrationReusesHandles) {
  LocalBridge b;
  facade::describe_gauge("zelto.test.queue", facade::Unit::Count, "First description");
  // Differs from the first call in unit as well as text, so the checks below show that neither is
  // replaced.
  facade::describe_gauge("zelto.test.queue", facade::Unit::Bytes, "Second description");
  facade::Key key{"zelto.test.queue", {{"b", "2"}, {"a", "1"}}};
  auto g1 = facade::gauge(key, kMeta);
  auto g2 = facade::gauge(key, kMeta);
  EXPECT_EQ(g1.inner(), g2.inner());  // one wrapper per key
  // The same labels in another order make a different key, and so a second wrapper.
  EXPECT_NE(facade::gauge(facade::Key{"zelto.test.queue", {{"a", "1"}, {"b", "2"}}}, kMeta).inner(), g1.inner());

  // The facade handle exposes its base type; the cast reaches the wrapper and, through it, the
  // info built at registration.
  auto* wrapper = dynamic_cast<MetricsGaugeWrapper*>(g1.inner().get());
  ASSERT_NE(wrapper, nullptr);
  const MetricInfo& info = wrapper->handle().info();
  EXPECT_EQ(info.description, "First description");
  EXPECT_EQ(info.unit, MetricUnit::Count);
  EXPECT_EQ(info.collectable, 1);
  EXPECT_EQ(info.module_path, "zelto_utils::metrics");
  EXPECT_EQ(info.key.to_string(), R"(zelto.test.queue{b="2", a="1"})");
  EXPECT_FALSE(wrapper->handle().aggregate());

  g1.set(4);
  g2.increment(1);
  g1.decrement(0.5);
  // g1 and g2 share one wrapper, so the three calls carry the same key and appear in call order.
  // The double 4 is formatted as "4", without a decimal point.
  EXPECT_EQ(b.exporter->calls(), (std::vector<std::string>{
                                     R"(gauge_set zelto.test.queue{b="2", a="1"} 4)",
                                     R"(gauge_increment zelto.test.queue{b="2", a="1"} 1)",
                                     R"(gauge_decrement zelto.test.queue{b="2", a="1"} 0.5)",
                                 }));
}

// Follows a described histogram and a counter described too late through the bridge, then checks
// the unit and level tables directly.
TEST(Bridge, UnitsLevelsAndMissingDescriptions) {
  LocalBridge b;
  facade::describe_histogram("zelto.test.latency", facade::Unit::Milliseconds, "Latency");
  auto h = facade::histogram(facade::Key{"zelto.test.latency", {}},
                             facade::Metadata{"t", facade::Level::Warn, std::nullopt});
  h.record(12.5);  // values pass unchanged
  auto* hw = dynamic_cast<MetricsHistogramWrapper*>(h.inner().get());
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(hw->handle().info().unit, MetricUnit::Seconds);
  EXPECT_EQ(hw->handle().info().level, Level::Info);
  EXPECT_EQ(hw->handle().info().module_path, "Missing module path");
  EXPECT_EQ(hw->handle().config().reservoir_size, 128u);
  auto bounds = hw->handle().config().buckets.buckets();
  ASSERT_EQ(bounds.size(), 22u);
  // Doubling is exact in binary floating point, so 0.0005 × 2^21 equals the literal 1048.576 and
  // plain equality holds.
  EXPECT_EQ(bounds.back(), 1048.576);

  // Registered before being described: the description never arrives.
  auto c = facade::counter(facade::Key{"zelto.test.late", {}}, kMeta);
  // Changes the description table, but the info inside the counter's wrapper was fixed at
  // registration.
  facade::describe_counter("zelto.test.late", facade::Unit::Bytes, "Too late");
  auto* cw = dynamic_cast<MetricsCounterWrapper*>(c.inner().get());
  EXPECT_EQ(cw->handle().info().description, "Missing description");
  EXPECT_EQ(cw->handle().info().unit, MetricUnit::Count);
  c.increment(2);
  c.absolute(9);
  EXPECT_EQ(b.exporter->calls(), (std::vector<std::string>{"histogram_record zelto.test.latency 12.5",
                                                            "counter_increment zelto.test.late 2",
                                                            "counter_absolute zelto.test.late 9"}));

  using U = facade::Unit;
  // A sample of the mapping: units of time fold into Seconds, byte sizes into Bytes and bit rates
  // into BitsPerSecond.
  struct Case {
    U from;
    MetricUnit to;
  } units[] = {{U::Count, MetricUnit::Count},          {U::Percent, MetricUnit::Percent},
               {U::Nanoseconds, MetricUnit::Seconds},  {U::Microseconds, MetricUnit::Seconds},
               {U::Tebibytes, MetricUnit::Bytes},      {U::Kibibytes, MetricUnit::Bytes},
               {U::Bytes, MetricUnit::Bytes},          {U::TerabitsPerSecond, MetricUnit::BitsPerSecond},
               {U::BitsPerSecond, MetricUnit::BitsPerSecond}, {U::CountPerSecond, MetricUnit::CountPerSecond}};
  for (auto u : units) EXPECT_EQ(unit_from_facade(u.from), u.to);
  EXPECT_EQ(level_from_facade(facade::Level::Trace), Level::Trace);
  EXPECT_EQ(level_from_facade(facade::Level::Debug), Level::Debug);
  // Together with the Warn histogram above, this shows that levels more severe than Info are
  // lowered to Info.
  EXPECT_EQ(level_from_facade(facade::Level::Error), Level::Info);
}

// Adds a real registry beside the recording exporter, as collection needs something that stores
// entries.
TEST(Bridge, FacadeMetricsInARegistryAreCollectable) {
  LocalBridge b;
  auto reg = MetricsRegistry::create();
  (void)b.recorder.register_exporter(reg);
  // Each call builds a new Key object, so reuse rests on equal contents: the two updates for "a"
  // meet in one counter with value 2, while "b" gets its own, giving two entries.
  facade::counter(facade::Key{"zelto.test.tasks", {{"task_name", "a"}}}, kMeta).increment(1);
  facade::counter(facade::Key{"zelto.test.tasks", {{"task_name", "a"}}}, kMeta).increment(1);
  facade::counter(facade::Key{"zelto.test.tasks", {{"task_name", "b"}}}, kMeta).increment(1);
  EXPECT_EQ(reg->counter(Key(kStatic, "zelto.test.tasks").with_labels({Label("task_name", "a")}))->value, 2u);
  EXPECT_EQ(reg->counters_len(), 2u);
  // With an age of zero no entry is too recent to drop. Both counters go, which they could not if
  // the bridge had marked them as not collectable.
  reg->garbage_collect(std::chrono::nanoseconds(0));
  EXPECT_EQ(reg->counters_len(), 0u);
}

// The only test that touches the process-wide facade recorder.
TEST(Bridge, InstallFollowsTheParameterAndHappensOnce) {
  // The recorder cannot be replaced once set, so a repeated run in the same process would fail the
  // checks before the install.
  if (facade::global_recorder() != nullptr) GTEST_SKIP() << "the facade recorder is installed once per process";
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  auto exporter = std::make_shared<RecordingExporter>();
  // Registered with the global recorder because install() wraps that recorder's shared state.
  auto reg = *global_metrics_recorder().register_exporter(exporter);
  facade::Key key{"zelto.test.installed", {}};

  EXPECT_EQ(install(false), InstallOutcome::NotEnabled);
  EXPECT_EQ(facade::global_recorder(), nullptr);
  // No facade recorder is set yet, so the handle has nothing behind it. The same key is registered
  // anew after the install.
  facade::counter(key, kMeta).increment(1);  // reaches nobody
  EXPECT_TRUE(exporter->calls().empty());

  EXPECT_EQ(install(true), InstallOutcome::Installed);
  facade::counter(key, kMeta).increment(2);
  EXPECT_EQ(install(true), InstallOutcome::AlreadyInstalled);
  facade::counter(key, kMeta).increment(3);  // still the first recorder
  EXPECT_EQ(exporter->calls(), (std::vector<std::string>{"counter_increment zelto.test.installed 2",
                                                          "counter_increment zelto.test.installed 3"}));
  // The process-wide recorder outlives this test, so the exporter has to be taken off by hand.
  global_metrics_recorder().unregister_exporter(reg);

  // Filtering by target keeps log lines of other components out of the exact comparison.
  std::vector<std::pair<logging::Level, std::string>> logged;
  for (const auto& e : sink->events())
    if (e.target == "zelto_metrics::integrations::trelix") logged.emplace_back(e.level, e.message);
  EXPECT_EQ(logged, (std::vector<std::pair<logging::Level, std::string>>{
                        {logging::Level::Info, "metrics trelix integration is not enabled"},
                        {logging::Level::Info, "metrics trelix integration initialized"},
                        {logging::Level::Warn, "unable to initialize metrics trelix integration"},
                    }));
  auto events = sink->events();
  auto warn = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.level == logging::Level::Warn; });
  ASSERT_NE(warn, events.end());
  ASSERT_EQ(warn->fields.size(), 1u);
  // Checks the field's name but not its text, which comes from the facade's own error.
  EXPECT_EQ(warn->fields[0].name, "error");
}

}  // namespace
}  // namespace zelto::metrics::integrations::trelix
