/*
 * Checks that a profile charges elapsed time to the activity being left, and that a request keeps
 * one profile record per number, with a lookup that gives up instead of blocking.
 */
#include "zql/engine/request.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelto::zql::engine::request_test {
namespace {

TEST(OpProfileData, TimeGoesToTheActivityThatEnds) {
  OpProfileData profile;
  profile.set_executing();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  profile.set_sending();
  auto phases = *profile.to_value_object().get_field("phaseTimes");
  // Phase times are in microseconds, so a 5 ms sleep gives at least 5000. There is no upper bound
  // because a sleep may run longer.
  EXPECT_GE(*phases.get_field("executing")->if_u64(), 5000u);
  EXPECT_EQ(*phases.get_field("receiving")->if_u64(), 0u);
  EXPECT_EQ(*phases.get_field("storeExecuting")->if_u64(), 0u);
  // The running activity counts up to the moment of reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(*profile.to_value_object().get_field("phaseTimes")->get_field("sending")->if_u64(), 2000u);
}

TEST(Request, ProfileRecordsAreMadeOnceAndFoundWithoutWaiting) {
  Request request;
  EXPECT_EQ(request.try_find_op_profile(3), nullptr);
  auto record = request.get_op_profile(3);
  EXPECT_EQ(request.get_op_profile(3), record);
  EXPECT_EQ(request.try_find_op_profile(3), record);
  {
    auto lock = request.lock_for_writing();
    // Null here means the lock was busy, not that record 3 is gone.
    std::thread([&] { EXPECT_EQ(request.try_find_op_profile(3), nullptr); }).join();
  }
  EXPECT_EQ(request.try_find_op_profile(3), record);
}

}  // namespace
}  // namespace zelto::zql::engine::request_test
