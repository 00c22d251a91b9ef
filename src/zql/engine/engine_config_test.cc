// The engine's construction and the parameters its timed task applies.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "zql/engine/caches/history_qualifier.h"
#include "zql/engine/engine.h"
#include "zql/engine/testing/engine_fixture.h"

namespace zelto::zql::engine {
namespace {

using caches::cache::HistoryQualifier;
using types::Value;
using O = Value::Object;

class EngineConfigTest : public testing::EngineFixture {};

// The first rule of the history is the elapsed-time threshold: ten seconds on a Lume Peer
// (no server id), one second on a server.
TEST_F(EngineConfigTest, HistoryThresholdFollowsTheServerId) {
  struct Case {
    std::string server_id;
    std::uint64_t threshold_ms;
  };
  for (const Case& c : {Case{"", 10000}, Case{"server-7", 1000}}) {
    SCOPED_TRACE(c.server_id);
    auto engine = make_engine(c.server_id);
    EXPECT_EQ(*engine.server_id(), c.server_id);
    auto qualifiers = engine.request_history()->qualifiers();
    ASSERT_FALSE(qualifiers.empty());
    const auto* threshold = std::get_if<HistoryQualifier::Threshold>(&qualifiers.front().node());
    ASSERT_NE(threshold, nullptr);
    EXPECT_EQ(threshold->nanos, c.threshold_ms * 1'000'000);
  }
}

// The construction line names the concurrency limit only when there is one.
TEST_F(EngineConfigTest, InitialisedLineCarriesTheLimitOnlyWhenSet) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  auto lines = [&] {
    std::vector<std::vector<logging::Field>> out;
    for (const auto& e : sink->events()) {
      if (e.message == "ZQL engine initialised" && e.target == kEngineLogTarget) out.push_back(e.fields);
    }
    return out;
  };
  make_engine();
  ASSERT_TRUE(params().set<std::uint64_t>("zql_concurrent_request_limit", 4));
  make_engine();
  capture.reset();
  auto found = lines();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].empty());
  ASSERT_EQ(found[1].size(), 1u);
  EXPECT_EQ(found[1][0].name, "concurrent_request_limit");
  EXPECT_EQ(std::get<std::uint64_t>(found[1][0].value), 4u);
  EXPECT_EQ(engines_.back().request_limiter()->limit(), 4u);
}

// Default directives merge under a statement's own, and every change makes cached plans stale.
TEST_F(EngineConfigTest, DefaultDirectivesMergeAndInvalidatePlans) {
  auto engine = make_engine();
  const auto& defaults = *engine.default_directives();
  EXPECT_EQ(defaults.get(), std::nullopt);
  const std::uint64_t generation = engine.statement_cache()->get_cache_counter();

  ASSERT_TRUE(params().set<O>("zql_default_directives", O{{"#max_joins", Value::u64(2)}}));
  // The task publishes the defaults, then drops the plans made under the old ones: wait for both.
  auto counter = [&] { return engine.statement_cache()->get_cache_counter(); };
  ASSERT_TRUE(eventually([&] { return defaults.get().has_value() && counter() != generation; }));
  EXPECT_EQ(counter(), generation + 1);
  EXPECT_EQ(defaults.get_merged(std::optional<O>(O{{"#profile", Value(true)}})),
            (O{{"#max_joins", Value::u64(2)}, {"#profile", Value(true)}}));
  EXPECT_EQ(defaults.get_merged(std::optional<O>(O{{"#max_joins", Value::u64(5)}})),
            (O{{"#max_joins", Value::u64(5)}}));

  ASSERT_TRUE(params().set<O>("zql_default_directives", O{}));
  ASSERT_TRUE(eventually([&] { return !defaults.get().has_value() && counter() != generation + 1; }));
  EXPECT_EQ(defaults.get_merged(std::optional<O>()), std::nullopt);
  EXPECT_EQ(counter(), generation + 2);
}

// The timing values, the limiter and the history follow their parameters while the engine runs.
TEST_F(EngineConfigTest, TimedTaskAppliesParameterChanges) {
  auto engine = make_engine();
  EXPECT_EQ(engine.slow_request_seconds(), 60u);
  EXPECT_EQ(engine.request_timeout_seconds(), 0u);
  ASSERT_TRUE(params().set<std::uint64_t>("zql_request_timeout_seconds", 3));
  ASSERT_TRUE(params().set<std::uint64_t>("zql_slow_request_warn_seconds", 9));
  ASSERT_TRUE(params().set<std::uint64_t>("zql_concurrent_request_limit", 2));
  ASSERT_TRUE(params().set<std::uint64_t>("zql_concurrent_request_wait_timeout_ms", 15));
  ASSERT_TRUE(params().set<std::uint64_t>("zql_request_history_size", 20));
  EXPECT_TRUE(eventually([&] {
    return engine.request_timeout_seconds() == 3 && engine.slow_request_seconds() == 9 &&
           engine.request_limiter()->limit() == 2 && engine.request_limiter()->wait_timeout_ms() == 15 &&
           engine.request_history()->size() == 20;
  }));
}

// After shutdown the task is gone: a second shutdown does nothing and later changes stay away.
// The runtime's task count shows the timed task ended, so the change after it needs no waiting
// out: nothing is left that could apply it.
TEST_F(EngineConfigTest, ShutdownStopsApplyingChangesAndRunsOnce) {
  auto live_tasks = [&] { return rt_.handle().core().live_tasks(); };
  const auto tasks_before = live_tasks();
  auto engine = make_engine();
  EXPECT_GT(live_tasks(), tasks_before);
  ASSERT_TRUE(params().set<std::uint64_t>("zql_request_timeout_seconds", 3));
  ASSERT_TRUE(eventually([&] { return engine.request_timeout_seconds() == 3; }));
  run(engine.shutdown());
  run(engine.shutdown());
  ASSERT_TRUE(eventually([&] { return live_tasks() == tasks_before; })) << live_tasks() << " tasks, " << tasks_before << " before";
  ASSERT_TRUE(params().set<std::uint64_t>("zql_request_timeout_seconds", 8));
  EXPECT_EQ(engine.request_timeout_seconds(), 3u);
}

class RecordingSystemInfo final : public SystemInfo {
 public:
  class Sender final : public SystemInfoSender {
   public:
    void send(std::string_view key, Value value) override { sent.emplace_back(std::string(key), std::move(value)); }
    std::vector<std::pair<std::string, Value>> sent;
  };
  std::shared_ptr<SystemInfoSender> register_namespace(std::string_view name) override {
    names.emplace_back(name);
    return sender;
  }
  std::vector<std::string> names;
  std::shared_ptr<Sender> sender = std::make_shared<Sender>();
};

TEST_F(EngineConfigTest, RegistersItsSystemInformationNamespace) {
  auto info = std::make_shared<RecordingSystemInfo>();
  make_engine("", info);
  EXPECT_EQ(info->names, std::vector<std::string>{"zql"});
}

TEST(FeatureFlagsTest, ASettingsWordKeepsOnlyTheEngineBits) {
  const auto flags = flags::FeatureFlags::from_word(~std::uint64_t{0});
  EXPECT_EQ(flags.bits(), 0xc000000000000fffULL);
  EXPECT_EQ(flags.hex(), "c000000000000fff");
  EXPECT_EQ(flags::FeatureFlags::from_word(0x1000).hex(), "0");
  EXPECT_EQ(flags::FeatureFlags::from_word(0x10).hex(), "10");
}

}  // namespace
}  // namespace zelto::zql::engine
