#include "peer/subsystems/mesh/presence_observers.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace zelto::peer::subsystems::mesh {
namespace {

TEST(PresenceObservers, RegisterCancelAndAsk) {
  PresenceObservers observers;
  auto id = observers.insert([](std::string) {});
  EXPECT_FALSE(observers.is_cancelled(id));
  observers.cancel(id);
  EXPECT_TRUE(observers.is_cancelled(id));
  observers.cancel(id);  // twice is harmless
  EXPECT_TRUE(observers.is_cancelled(types::random_uuid_v4()));
}

TEST(PresenceObservers, EveryObserverGetsItsOwnCopy) {
  PresenceObservers observers;
  std::vector<std::string> seen;
  std::vector<const char*> buffers;
  for (int i = 0; i < 2; ++i) {
    observers.insert([&](std::string json) {
      seen.push_back(json);
      buffers.push_back(seen.back().data());
    });
  }
  presence::PresenceGraph graph;
  observers.notify_all(graph);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], graph.to_json());
  EXPECT_EQ(seen[0], seen[1]);
}

// A host callback that cancels its own observer, or registers another, from inside the call:
// run while the registry is held, it would wait on itself for ever.
TEST(PresenceObservers, CallbackThatCancelsItselfDoesNotDeadlock) {
  auto observers = std::make_shared<PresenceObservers>();
  auto own = std::make_shared<PresenceObserverId>();
  int calls = 0;
  *own = observers->insert([&, own](std::string) {
    ++calls;
    observers->cancel(*own);
    observers->insert([](std::string) {});
  });
  auto done = std::async(std::launch::async, [&] { observers->notify_all(presence::PresenceGraph{}); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "notify_all deadlocked";
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(observers->is_cancelled(*own));
  EXPECT_EQ(observers->size(), 1u);
  // A cancelled observer is not called again.
  observers->notify_all(presence::PresenceGraph{});
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zelto::peer::subsystems::mesh
