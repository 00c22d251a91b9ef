/*
 * Checks the manager's change channel and its read methods without a worker or a clock, using
 * try_changed so that nothing waits. The cases cover gathered bursts, lag, late subscription, a
 * destroyed manager and reads that follow a change.
 */
#include "presence/local/manager.h"

#include <gtest/gtest.h>

#include "presence/local/presence_test_support.h"

namespace zelto::presence::local {
namespace {

using namespace testing;

TEST(LocalPresenceManager, ListenersGatherBurstsAndLags) {
  Manager m(local_peer(key(1)), VersionRange{});
  ChangeListener early = m.subscribe();
  ChangeListener lagging = m.subscribe();
  m.handle_event(joined(1));
  m.handle_event(PeerVersionMetadata{{}, ConnectionId{1}, VersionRange{}, transports::LegacyTransport::Tcp, {}});
  m.handle_event(joined(2));
  // Three queued notifications come back as one union, and the second call finds the queue empty.
  auto got = early.try_changed();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, ChangeCategories::all());
  auto none = early.try_changed();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // More notifications than the channel holds: everything changed, not an error.
  for (int i = 0; i < 40; ++i) m.update_announce(transports::LocalAnnounceData{});
  // This listener has read nothing yet, so 3 events and 40 announces stand against a capacity of
  // 16.
  auto lag = lagging.try_changed();
  ASSERT_TRUE(lag && *lag);
  EXPECT_EQ(**lag, ChangeCategories::all());

  // A listener made after a change does not hear of it.
  ChangeListener late = m.subscribe();
  auto nothing = late.try_changed();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(LocalPresenceManager, ClosedChannel) {
  std::optional<ChangeListener> listener;
  {
    // The manager owns the sender, so leaving this scope closes the channel while the listener
    // lives on.
    Manager m(local_peer(key(1)), VersionRange{});
    listener.emplace(m.subscribe());
  }
  auto r = listener->try_changed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Channel closed");
}

TEST(LocalPresenceManager, ReadsAreCopies) {
  Manager m(local_peer(key(1)), VersionRange{});
  auto ev = phy(3, key(2), 5);
  ev.app_id = "app";
  m.handle_event(ev);
  m.handle_event(phy(4, key(3), 6));
  EXPECT_EQ(m.immediate_peers().size(), 2u);
  ASSERT_EQ(m.immediate_peers_from_app("app").size(), 1u);
  EXPECT_EQ(m.immediate_peers_from_app("app")[0].peer_key, key(2));
  // The app id must match in full; the prefix "ap" doesn't find "app".
  EXPECT_TRUE(m.immediate_peers_from_app("ap").empty());
  transports::LocalAnnounceData a;
  a.device_name = "renamed";
  m.update_announce(a);
  EXPECT_EQ(m.multihop_update().d, "renamed");
  EXPECT_EQ(m.presence_graph().local_peer.device_name, "renamed");
}

}  // namespace
}  // namespace zelto::presence::local
