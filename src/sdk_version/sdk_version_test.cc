/*
 * Checks the diagnostics text and the rule that the first known platform wins, also when eight
 * threads race to set it.
 */
#include "sdk_version/sdk_version.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <thread>
#include <vector>

namespace zelto::sdk_version {
namespace {

using types::Language;
using types::Platform;

class SdkVersionTest : public ::testing::Test {
 protected:
  // The record outlives each test, and once set it ignores further calls, so it is reset on both
  // sides to keep tests independent.
  void SetUp() override { reset_sdk_version_for_testing(); }
  void TearDown() override { reset_sdk_version_for_testing(); }
};

TEST_F(SdkVersionTest, DiagnosticsNameTheRecord) {
  init_sdk_version(Platform::Android, Language::Kotlin, "2.1.0-rc.1");
  EXPECT_EQ(boost::json::serialize(sdk_version_diagnostics()),
            "{\"core_commit\":\"" + std::string(core_commit()) +
                "\",\"language\":\"Kotlin\",\"platform\":\"Android\",\"sdk_semver\":\"2.1.0-rc.1\"}");
  const auto copy = sdk_version_copy();
  EXPECT_EQ(copy.platform, Platform::Android);
  EXPECT_EQ(copy.commit.size(), 10u);
}

// Concurrent first calls: exactly one wins, and readers never see a mixture.
TEST_F(SdkVersionTest, OneOfManyConcurrentFirstCallsWins) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      // The same i goes into language and version, so the two can be compared afterwards: language
      // 3 must come with "v3", whichever thread won. A record mixed from two calls would fail
      // that.
      init_sdk_version(Platform::Linux, static_cast<Language>(i), "v" + std::to_string(i));
      const auto v = sdk_version_copy();
      EXPECT_EQ(v.version, "v" + std::to_string(static_cast<int>(v.language)));
    });
  }
  for (auto& t : threads) t.join();
  const auto v = sdk_version_copy();
  EXPECT_EQ(v.version, "v" + std::to_string(static_cast<int>(v.language)));
}

}  // namespace
}  // namespace zelto::sdk_version
