#include "zql/execution/concurrency_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/test_util.h"
#include "zql/request/request.h"

namespace zelto::zql::execution {
namespace {

// Runs `calls` budget checks and returns the call numbers (1-based) after which a yield was
// recorded. `receiver_at(i)` gives the receiver yields reported at call i.
template <class F>
std::vector<int> yields_over(int calls, F receiver_at) {
  auto rt = runtime::testing::make_runtime(1, runtime::Flavor::current_thread);
  return rt.block_on([](int calls, F receiver_at) -> runtime::Task<std::vector<int>> {
    request::OpProfileData profile;
    ConcurrencyManager manager;
    std::vector<int> at;
    for (int i = 1; i <= calls; ++i) {
      const auto before = profile.budget_yields.load();
      co_await manager.check_budget(profile, 0, 0, receiver_at(i));
      if (profile.budget_yields.load() != before) at.push_back(i);
    }
    co_return at;
  }(calls, receiver_at));
}

TEST(ConcurrencyManagerTest, YieldsOnEverySixtyFourthUnchangedCheck) {
  EXPECT_EQ(yields_over(200, [](int) { return 0; }), (std::vector<int>{64, 128, 192}));
}

TEST(ConcurrencyManagerTest, AChangedCounterStartsTheCountOver) {
  // Call 50 sees the receiver park; it counts as the first of the next 64.
  EXPECT_EQ(yields_over(180, [](int i) { return i >= 50 ? 1 : 0; }), (std::vector<int>{113, 177}));
}

TEST(ConcurrencyManagerTest, EachCounterIsRecordedInTheProfile) {
  auto rt = runtime::testing::make_runtime(1, runtime::Flavor::current_thread);
  request::OpProfileData profile;
  ConcurrencyManager manager;
  rt.block_on(manager.check_budget(profile, 3, 0, 0));
  EXPECT_EQ(manager.budget_count(), 1u);
  rt.block_on(manager.check_budget(profile, 3, 4, 0));
  rt.block_on(manager.check_budget(profile, 3, 4, 5));
  EXPECT_EQ(manager.budget_count(), 1u);
  rt.block_on(manager.check_budget(profile, 3, 4, 5));
  EXPECT_EQ(manager.budget_count(), 2u);
  auto yields = profile.to_value_object();
  const auto* object = yields.if_object();
  ASSERT_NE(object, nullptr);
  const auto* y = object->at("yields").if_object();
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->at("heartbeat"), types::Value::u64(3));
  EXPECT_EQ(y->at("sender"), types::Value::u64(4));
  EXPECT_EQ(y->at("receiver"), types::Value::u64(5));
  // A counter still at 0 is left out.
  EXPECT_FALSE(y->contains("budget"));
}

}  // namespace
}  // namespace zelto::zql::execution
