/*
 * Exercises the flag word both ways it can be read: by name through core_feature_flags and through
 * the subscriptions of a FeatureFlagWatch. The fixture supplies a parameter store of defaults and
 * a capturing log sink, so that a table of parameter changes can be checked for bits, switches and
 * warnings at once. A second test runs reader threads against a changing parameter, kept in step
 * by a barrier, and a last one checks the mask of FeatureFlags alone.
 */
#include "core/store_access/feature_flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "utils/task_executor.h"

namespace zelto::core::store_access {
namespace {

class FeatureFlagsTest : public ::testing::Test {
 protected:
  FeatureFlagsTest()
      : rt_(runtime::testing::make_runtime(1, runtime::Flavor::current_thread)), executor_(rt_.handle()) {
    logging::rebuild_interest();
  }

  // A parameter store of the defaults alone (its file never written), registered with `registry`.
  auto parameters_in(service_registry::ServiceRegistry& registry) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    auto params = configuration::ParameterStore::create(executor_, {file}, file);
    // EXPECT and not ASSERT: the fatal form returns void and does not compile in a function that
    // returns a value.
    EXPECT_TRUE(registry.register_service(params).has_value());
    return params;
  }

  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) {
      n += e.level == logging::Level::Warn &&
           e.message == "Ignoring invalid value for ZQL_OBJECT_DEFAULT system parameter";
    }
    return n;
  }

  // Members are built in declaration order: executor_ needs the handle of rt_, and sinks_ installs
  // the sink_ made just before it.
  runtime::Runtime rt_;
  utils::TaskExecutor executor_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

TEST_F(FeatureFlagsTest, ParametersBecomeFlagBits) {
  using Set = std::function<void(const configuration::ParameterStore&)>;
  struct Case {
    const char* name;
    Set set;
    std::uint64_t bits;
    bool select_not_strict;
    bool object_default_map;
    std::size_t warnings;
  };
  auto strict = [](const configuration::ParameterStore& p) { ASSERT_TRUE(p.set<bool>("zql_strict_mode", true)); };
  // Defaults give 0x83A: always on 0x800, include missing 0x20, object default map 0x10, select
  // not strict 0x8 and legacy projection 0x2. Strict mode with its two dependent parameters at
  // their defaults drops 0x10 and 0x8, which leaves 0x822.
  const Case cases[] = {
      {"defaults", [](const auto&) {}, 0x83A, true, true, 0},
      {"strict, select strict, REGISTER", strict, 0x822, false, false, 0},
      {"strict, select not strict, MAP",
       [&](const auto& p) {
         strict(p);
         ASSERT_TRUE(p.template set<bool>("zql_select_strict_mode", false));
         ASSERT_TRUE(p.template set<std::string>("zql_object_default", "MAP"));
       },
       0x83A, true, true, 0},
      {"strict, lower-case map is not MAP",
       [&](const auto& p) {
         strict(p);
         ASSERT_TRUE(p.template set<std::string>("zql_object_default", "map"));
       },
       0x822, false, false, 1},
      {"not strict: object default not read",
       [](const auto& p) { ASSERT_TRUE(p.template set<std::string>("zql_object_default", "map")); }, 0x83A, true, true,
       0},
      {"every other switch flipped",
       [](const auto& p) {
         ASSERT_TRUE(p.template set<bool>("zql_enable_preview_mode", true));
         ASSERT_TRUE(p.template set<bool>("zql_use_legacy_projection", false));
         ASSERT_TRUE(p.template set<bool>("zql_index_default_include_missing", false));
         ASSERT_TRUE(p.template set<bool>("zql_use_legacy_dml", true));
       },
       0x1 | 0x8 | 0x10 | 0x100 | 0x800, true, true, 0},
      {"test word: bits 30 and 31 become 62 and 63",
       [](const auto& p) { ASSERT_TRUE(p.template set<std::uint32_t>("test_zql_feature_flags", 0xC0000000u)); },
       0x83A | (1ull << 62) | (1ull << 63), true, true, 0},
      {"test word: lower bits are dropped",
       [](const auto& p) { ASSERT_TRUE(p.template set<std::uint32_t>("test_zql_feature_flags", 0x3FFFFFFFu)); }, 0x83A,
       true, true, 0},
  };
  for (const auto& c : cases) {
    // A fresh store and registry per case: every parameter starts at its default.
    service_registry::ServiceRegistry registry;
    auto params = parameters_in(registry);
    // A watch that has read the defaults already: the change must reach its next read.
    const FeatureFlagWatch watch(registry);
    // This read also leaves a kept word behind, so the reads after the change fail if that word is
    // not dropped.
    const CoreFeatureFlags defaults = watch.current();
    const std::size_t before = warnings();
    c.set(params);
    const auto got = core_feature_flags(registry);
    EXPECT_EQ(got.flags.bits(), c.bits) << c.name;
    EXPECT_EQ(got.select_not_strict, c.select_not_strict) << c.name;
    EXPECT_EQ(got.object_default_map, c.object_default_map) << c.name;
    EXPECT_EQ(warnings() - before, c.warnings) << c.name;
    // Read twice: an invalid value warns on every read, as the lookup by name does.
    EXPECT_EQ(watch.current(), got) << c.name;
    EXPECT_EQ(watch.current(), got) << c.name;
    // One warning from the lookup by name and two from the watch, which does not keep a word that
    // drew one.
    EXPECT_EQ(warnings() - before, 3 * c.warnings) << c.name;
    // Back to the defaults, the watch follows again.
    ASSERT_TRUE(params.set<bool>("zql_strict_mode", false));
    // zql_select_strict_mode and zql_object_default stay as the case left them: with strict mode
    // off neither is read, so the word is the default one all the same.
    ASSERT_TRUE(params.set<std::uint32_t>("test_zql_feature_flags", 0));
    ASSERT_TRUE(params.set<bool>("zql_enable_preview_mode", false));
    ASSERT_TRUE(params.set<bool>("zql_use_legacy_projection", true));
    ASSERT_TRUE(params.set<bool>("zql_index_default_include_missing", true));
    ASSERT_TRUE(params.set<bool>("zql_use_legacy_dml", false));
    EXPECT_EQ(watch.current(), defaults) << c.name;
  }
}

// Readers on several threads at once, one of which takes each change: every reader that starts
// after a change has returned sees it, however the readers race for the kept word.
TEST_F(FeatureFlagsTest, EveryReaderSeesAChangeMadeBeforeItsRead) {
  service_registry::ServiceRegistry registry;
  auto params = parameters_in(registry);
  const FeatureFlagWatch watch(registry);
  constexpr int kReaders = 3, kRounds = 400;
  // The main thread is the extra party. Each round meets twice, once after the change and once
  // after the reads, so no change overlaps a read.
  std::barrier round(kReaders + 1);
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        round.arrive_and_wait();  // this round's change has returned
        const bool legacy_dml = (watch.current().flags.bits() & kLegacyDml) != 0;
        // Odd rounds set the parameter and even ones clear it, so in round 3 a reader that finds
        // kLegacyDml clear counts as stale.
        if (legacy_dml != (i % 2 == 1)) stale.fetch_add(1, std::memory_order_relaxed);
        round.arrive_and_wait();  // every reader has read
      }
    });
  }
  int refused = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Counted, not asserted: an early return would leave the readers waiting at the barrier and
    // destroy threads that were never joined.
    if (!params.set<bool>("zql_use_legacy_dml", i % 2 == 1)) ++refused;
    round.arrive_and_wait();
    round.arrive_and_wait();
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(refused, 0);
  // The joins above order every relaxed increment before this load.
  EXPECT_EQ(stale.load(), 0);
}

TEST(FeatureFlags, KeepsOnlyTheEngineBits) {
  EXPECT_EQ(FeatureFlags::from(~0ull).bits(), 0xFFFull | (3ull << 62));
  // Bit 12 is the first above the low kept range; the watch relies on it being free for its packed
  // word.
  EXPECT_EQ(FeatureFlags::from(0x1000).bits(), 0u);
  EXPECT_EQ((FeatureFlags::from(0x1) | 0x10).bits(), 0x11u);
}

}  // namespace
}  // namespace zelto::core::store_access
