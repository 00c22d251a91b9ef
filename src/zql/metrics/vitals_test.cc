/*
 * Feeds samples and rotations to the timers and compares the merged statistics with exact expected
 * values, including samples at the top of the 64-bit range.
 */
#include "zql/metrics/vitals.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zelto::zql::query_vitals {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Timer, StatisticsOverTheWindow) {
  // Each step: the samples of one slot, then a rotation when more steps follow.
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> slots;
    VitalStats want;
  };
  // Wanted values stand in the order min, max, mean, median. For 10, 20, 40 the running mean goes
  // 10, 15, then 15 + 25 / 3 = 23. For kMax then 0 the halved difference truncates toward zero, so
  // the mean ends at 2^63, one above the median.
  const Case cases[] = {
      {"no samples", {{}}, {kMax, 0, 0, 0}},
      {"one slot", {{10, 30}}, {10, 30, 20, 20}},
      {"mean of slot means, not of samples", {{10, 30}, {50}}, {10, 50, 35, 30}},
      {"truncating running mean", {{10, 20, 40}}, {10, 40, 23, 25}},
      {"a falling sample moves the mean down", {{40, 10}}, {10, 40, 25, 25}},
      {"three rotations empty the window", {{10, 30}, {}, {}, {}}, {kMax, 0, 0, 0}},
      {"the oldest slot falls out", {{1000}, {10}, {20}, {30}}, {10, 30, 20, 20}},
      {"no overflow at the top", {{kMax, kMax}}, {kMax, kMax, kMax, kMax}},
      {"a sample past 2^63 after small ones", {{10, 20, kMax}}, {10, kMax, 6148914691236517215u, 9223372036854775812u}},
      {"a small sample after one past 2^63", {{kMax, 0}}, {0, kMax, 9223372036854775808u, 9223372036854775807u}},
  };
  for (const auto& c : cases) {
    Timer t;
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      // No rotation follows the last step, so four steps rotate three times and the fourth reuses
      // the slot of the first.
      if (i > 0) t.rotate();
      for (auto s : c.slots[i]) t.add_sample(s);
    }
    EXPECT_EQ(t.stats(), c.want) << c.name;
  }
}

TEST(Vitals, RotationMovesEveryTimer) {
  Vitals v;
  v.new_parse_time(5);
  v.new_plan_time(6);
  v.new_execution_time(7);
  EXPECT_EQ(v.execution_time.stats().max, 7u);
  // As many rotations as a timer has slots; two would still leave the samples visible.
  for (int i = 0; i < 3; ++i) v.rotate();
  for (const Timer* t : {&v.parse_time, &v.plan_time, &v.execution_time}) EXPECT_EQ(t->stats().max, 0u);
  EXPECT_EQ(VitalStats({1, 9, 4, 5}).to_value_object(),
            types::Value::object({{"max", types::Value::u64(9)},
                                  {"mean", types::Value::u64(4)},
                                  {"median", types::Value::u64(5)},
                                  {"min", types::Value::u64(1)}}));
}

}  // namespace
}  // namespace zelto::zql::query_vitals
