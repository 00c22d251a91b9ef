/*
 * Drives the presence info publication against a recording sender, first by calling
 * publish_presence_info directly and then through the worker on virtual time. The direct test
 * feeds a Manager one link per connection id and compares the whole published map. The worker test
 * hands over a subscription made before the first event, then moves the clock by hand to pin down
 * when publications happen. Hand-overs are counted per key, so one publication of the six values
 * adds six to the count.
 */
#include "presence/local/info_worker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "configuration/service_names.h"
#include "lume_peer_store/test_instance.h"
#include "presence/local/presence_test_support.h"
#include "utils/task_executor.h"

namespace zelto::presence::local {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using transports::LegacyTransport;

// Keeps what was handed over, key by key, and how many hand-overs there were.
class RecordingSender final : public system_info::SystemInfoSender {
 public:
  void send(std::string_view key, types::Value value) override {
    std::lock_guard lock(mu);
    ++sends;
    // The view is copied into an owned string because it need only live for the call. A later
    // publication overwrites the value, so the map holds the newest one while sends keeps growing.
    values.insert_or_assign(std::string(key), std::move(value));
  }
  std::map<std::string, types::Value> snapshot() {
    std::lock_guard lock(mu);
    return values;
  }
  int count() {
    std::lock_guard lock(mu);
    return sends;
  }

  // Guards both values and sends; snapshot and count return copies, so a test compares without
  // holding it.
  std::mutex mu;
  std::map<std::string, types::Value> values;
  int sends = 0;
};

// One neighbour per kind of link, plus the cloud backend over WebSocket and a multicast peer.
void connect_one_of_each(Manager& m) {
  // State::entry finds records by key, network id and connection id, so each link uses its own
  // number for all three. Numbers start at 2 because the local peer uses key(1) and network id 1.
  const struct {
    std::int64_t conn;
    LegacyTransport kind;
    bool cloud;
  } links[] = {
      {2, LegacyTransport::Bluetooth, false}, {3, LegacyTransport::Websocket, false},
      {4, LegacyTransport::Websocket, true},  {5, LegacyTransport::Tcp, false},
      {6, LegacyTransport::Multicast, false}, {7, LegacyTransport::WifiAware, false},
      {8, LegacyTransport::WifiAware, false},
  };
  for (const auto& l : links) {
    m.handle_event(phy(l.conn, key(static_cast<std::uint8_t>(l.conn)), static_cast<std::uint32_t>(l.conn), l.kind));
    m.handle_event(joined(l.conn, l.kind, 1, l.cloud));
  }
}

TEST(PresenceInfo, CountsNeighboursByLinkAndSpotsTheCloud) {
  Manager m(local_peer(key(1), "pixel"), VersionRange{});
  connect_one_of_each(m);
  RecordingSender sender;
  publish_presence_info(m.multihop_update(), sender);
  // Connections 3 and 4 both run over WebSocket, yet the count is 1. The two WifiAware links give
  // 2.
  const std::map<std::string, types::Value> expected{
      {"device_name", types::Value("pixel")},
      {"is_connected_to_zelto_cloud", types::Value(true)},
      {"connections_bluetooth", types::Value::u64(1)},
      {"connections_websocket", types::Value::u64(1)},
      {"connections_accesspoint", types::Value::u64(1)},
      {"connections_p2pwifi", types::Value::u64(2)},
  };
  EXPECT_EQ(sender.snapshot(), expected);

  Manager alone(local_peer(key(1), "pixel"), VersionRange{});
  RecordingSender quiet;
  publish_presence_info(alone.multihop_update(), quiet);
  EXPECT_EQ(quiet.snapshot().at("is_connected_to_zelto_cloud"), types::Value(false));
  // A link kind without neighbours is still published, as zero; at() would throw if the key were
  // absent.
  EXPECT_EQ(quiet.snapshot().at("connections_websocket"), types::Value::u64(0));
}

TEST(PresenceInfo, TheWorkerPublishesAfterAChangeAtMostTwicePerSecond) {
  lume_peer_store::testing::VirtualInstance inst;
  auto manager = std::make_shared<Manager>(local_peer(key(1), "pixel"), VersionRange{});
  auto sender = std::make_shared<RecordingSender>();
  auto executor = inst.registry.get<utils::TaskExecutor>();
  auto task = executor->spawn_scoped(utils::TaskSpan::named("presence_info"),
                                     presence_info_worker(manager->subscribe(), sender, manager));
  inst.vt.run_until_idle();
  inst.vt.advance(2s);
  EXPECT_EQ(sender->count(), 0) << "nothing changed yet";

  // A burst of changes is published once; the wait began 2 s ago, so at once.
  for (std::int64_t c = 2; c < 6; ++c) manager->handle_event(phy(c, key(static_cast<std::uint8_t>(c)), 9));
  inst.vt.run_until_idle();
  // Four events give one publication of six keys, not four publications.
  EXPECT_EQ(sender->count(), 6);

  // The next change right after: half a second after that publication.
  manager->handle_event(joined(2, LegacyTransport::Bluetooth));
  inst.vt.run_until_idle();
  // The burst went out at 2 s, so this change is due at 2.5 s: at 2.499 s the count is still 6,
  // and the last millisecond brings it to 12.
  inst.vt.advance(499ms);
  EXPECT_EQ(sender->count(), 6);
  inst.vt.advance(1ms);
  EXPECT_EQ(sender->count(), 12);
  EXPECT_EQ(sender->snapshot().at("connections_bluetooth"), types::Value::u64(1));
}

}  // namespace
}  // namespace zelto::presence::local
