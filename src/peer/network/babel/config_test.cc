/*
 * Checks that the parameter watchers turn stored values into node settings, and that a change
 * wakes whoever waits on them. The fixture builds a parameter store over an override layer that
 * starts empty and registers it, so a watcher can be made from the registry or from the store.
 * Each test reads a configuration first, which marks the current values as seen, and then sets
 * parameters to produce a change. The last test runs the routing task against a real node and
 * follows it until the node is released.
 */
#include "peer/network/babel/config.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <filesystem>

#include "configuration/persistable_file.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/test_util.h"
#include "utils/task_executor.h"

namespace zelto::peer::network::babel::config {
namespace {

using namespace std::chrono_literals;

class BabelParamsTest : public ::testing::Test {
 protected:
  BabelParamsTest() : rt_(runtime::testing::make_runtime(1)), executor_(rt_.handle()) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    // The same layer is passed twice, once in the list of layers and once on its own.
    EXPECT_TRUE(registry_.register_service(configuration::ParameterStore::create(executor_, {file}, file)).has_value());
  }
  const configuration::ParameterStore& store() { return *registry_.get<configuration::ParameterStore>(); }
  template <class T>
  void set(std::string_view name, T value) {
    // A failed ASSERT leaves only this helper, so the calling test carries on after a refused
    // value and fails at its end.
    auto r = store().set<T>(name, value);
    ASSERT_TRUE(r.has_value()) << name;
  }

  // The order matters: the executor is built from the runtime's handle, and members are destroyed
  // in reverse, so the registry and executor go before the runtime.
  runtime::Runtime rt_;
  utils::TaskExecutor executor_;
  service_registry::ServiceRegistry registry_;
};

TEST_F(BabelParamsTest, DefaultsBecomeTheNodesSettings) {
  RoutingParamWatcher routing(registry_);
  babel_proto::RouterConfig want;
  want.ensured_message_interval = 2s;
  want.source_keepalive = 180s;
  want.seqno_resend_interval = 2s;
  want.route_expiry_factor = 4.0;
  want.route_request_factor = 0.75;
  want.ensured_message_count = 3;
  want.seqno_request_start_hop_count = 64;
  want.seqno_request_send_count = 3;
  EXPECT_EQ(routing.get_routing_config(), want);

  IfaceParamWatcher iface(registry_);
  const auto all_nodes = boost::asio::ip::make_address("ff02::1");
  const auto c = iface.get_iface_config(all_nodes);
  EXPECT_EQ(c.full_update_interval, 16s);
  EXPECT_EQ(c.hello_interval, 4s);
  EXPECT_EQ(c.ihu_interval, 12s);
  EXPECT_EQ(c.ihu_expiry_factor, 4.0);
  EXPECT_EQ(c.rxcost, 1);
  EXPECT_EQ(c.multicast_address, all_nodes);
  EXPECT_EQ(iface.get_iface_config(std::nullopt).multicast_address, std::nullopt);
}

TEST_F(BabelParamsTest, AnInterfaceParameterChangeEndsTheWaitOnce) {
  IfaceParamWatcher iface(store());
  (void)iface.get_iface_config(std::nullopt);
  set("babel_hello_interval_sec", configuration::Seconds{6});
  // The value was set before this wait began. The wait still ends, because a change counts from
  // the last read and not from the call.
  EXPECT_TRUE(rt_.block_on(iface.changed()).has_value());
  EXPECT_EQ(iface.get_iface_config(std::nullopt).hello_interval, 6s);

  // Read again, the same change does not end a new wait; a later one does.
  auto raced = rt_.block_on([&]() -> runtime::Task<bool> {
    // The yield bounds the wait: a pending change would finish first with index 0, while an
    // unchanged watcher loses to the yield.
    auto r = co_await runtime::select(iface.changed(), runtime::yield());
    co_return r.index == 0;
  }());
  EXPECT_FALSE(raced);
  set("babel_ihu_expiry_factor", 5.0);
  EXPECT_TRUE(rt_.block_on(iface.changed()).has_value());
  EXPECT_EQ(iface.get_iface_config(std::nullopt).ihu_expiry_factor, 5.0);
}

TEST_F(BabelParamsTest, TheRoutingTaskAppliesChangesUntilTheNodeIsGone) {
  RoutingParamWatcher watcher(registry_);
  // This read marks the defaults as seen, so the two values set next are already pending when the
  // task starts.
  auto node = std::make_shared<LockedBabelNode>(watcher.get_routing_config());
  set("babel_source_keepalive_sec", configuration::Seconds{300});
  set("babel_seqno_request_send_count", std::uint8_t{5});

  auto applied = [&] {
    std::lock_guard lock(node->mutex);
    return node->node.config().source_keepalive == 300s && node->node.config().seqno_request_send_count == 5;
  };
  const bool seen = rt_.block_on([&]() -> runtime::Task<bool> {
    // Index 1 means the polling side finished first; the routing task ending by itself would give
    // index 0 and fail the test. The poll gives up after 1000 yields, so a change that is never
    // applied cannot hang it.
    auto r = co_await runtime::select(routing_parameters_task(std::move(watcher), node), [&]() -> runtime::Task<bool> {
      for (int i = 0; i < 1000 && !applied(); ++i) co_await runtime::yield();
      co_return applied();
    }());
    co_return r.index == 1 && r.second && *r.second;
  }());
  EXPECT_TRUE(seen);

  // With the node dropped, the next change ends the task.
  RoutingParamWatcher second(registry_);
  (void)second.get_routing_config();
  std::weak_ptr<LockedBabelNode> weak = node;
  // This drops the test's owning pointer, leaving the task a weak one that can no longer be
  // locked.
  node.reset();
  set("babel_route_expiry_factor", 6.0);
  // There is nothing to assert: the call returns only if the task ends.
  rt_.block_on(routing_parameters_task(std::move(second), weak));
}

}  // namespace
}  // namespace zelto::peer::network::babel::config
