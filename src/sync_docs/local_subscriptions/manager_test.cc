// The manager's publication: the watch channel's versions, the system-information namespace
// it mirrors the set into, and the change instants the instance broadcasts.
#include "sync_docs/local_subscriptions/manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "time/backend.h"
#include "types/value/value_json.h"

namespace zelto::sync_docs::local_subscriptions {
namespace {

using subscription::LegacyBuilderQuery;

// Keeps the namespace as a map, and the order of what it was told.
class RecordingSender final : public SystemInfoSender {
 public:
  explicit RecordingSender(bool active) : active_(active) {}
  bool is_active() const override { return active_; }
  void send(std::string_view folder, std::string_view key, types::Value value) override {
    log.push_back("send " + std::string(key));
    // A second send to one key replaces the value, so entries holds the latest state while log
    // counts every call.
    entries[std::string(folder) + "/" + std::string(key)] = std::move(value);
  }
  // Logs the call but keeps the entries, so a clear shows up in the log alone.
  void send_clear(std::string_view folder) override { log.push_back("clear " + std::string(folder)); }
  void send_removal(std::string_view folder, std::string_view key) override {
    log.push_back("remove " + std::string(key));
    entries.erase(std::string(folder) + "/" + std::string(key));
  }
  runtime::Task<shutdown::Residue> shutdown() const override {
    ++shutdowns;
    co_return shutdown::Residue{};
  }

  std::vector<std::string> log;
  std::map<std::string, types::Value> entries;
  // Mutable because shutdown is const in the interface and still has to count.
  mutable int shutdowns = 0;

 private:
  bool active_;
};

Query statement(std::string text, types::ValueObject args = {}) {
  zql::dto::v1::Statement s;
  s.e = std::move(text);
  for (auto& [k, v] : args) s.a.values.emplace(k, v);
  return Query(std::move(s));
}

std::string json_of(const types::Value& v) { return types::to_json_string(v); }

TEST(LocalSubscriptionsManager, TheNamespaceMirrorsEachSubscriptionUnderItsId) {
  auto sender = std::make_shared<RecordingSender>(true);
  LocalSubscriptionsManager m(sender);
  // The clear has to come from the constructor, before any add, or it would wipe entries of this
  // life too.
  ASSERT_EQ(sender->log, std::vector<std::string>{"clear local_subscriptions"});

  types::ValueObject args;
  args.emplace("color", types::Value("red"));
  auto first = m.add_subscription_impl("cars", statement("SELECT * FROM cars WHERE color = :color", args), true,
                                       Priority{800});
  auto second = m.add_subscription_impl("cars", statement("SELECT * FROM cars WHERE color = :color", args), true,
                                        Priority{400});
  auto older = m.add_subscription_impl("boats", Query(LegacyBuilderQuery("name == 'x'")), false, Priority{399});
  const auto id = m.borrow()->subscription_id_for_handle(first)->to_string();
  const auto older_id = m.borrow()->subscription_id_for_handle(older)->to_string();
  // Three adds but two entries: the two equal ZQL statements share an id and so a key.
  ASSERT_EQ(sender->entries.size(), 2u);
  EXPECT_EQ(json_of(sender->entries.at("local_subscriptions/" + id)),
            R"({"params":{"color":"red"},"query":"SELECT * FROM cars WHERE color = :color"})");
  EXPECT_EQ(json_of(sender->entries.at("local_subscriptions/" + older_id)),
            R"({"params":null,"query":"SELECT * FROM COLLECTION boats WHERE name == 'x'"})");
  // A second add of one subscription rewrites its key.
  EXPECT_EQ(sender->log.size(), 4u);

  // A cancel that leaves the effective priority as it was sends nothing.
  auto third = m.add_subscription_impl("cars", statement("SELECT * FROM cars WHERE color = :color", args), true,
                                       Priority{800});
  sender->log.clear();
  // The third add had 800 against an effective 400, so dropping it changes neither the priority
  // nor the entry.
  EXPECT_FALSE(m.cancel_subscription(third));
  EXPECT_EQ(sender->log, std::vector<std::string>{});

  // A cancel that changes the effective priority sends again; the last reference removes it.
  sender->log.clear();
  EXPECT_FALSE(m.cancel_subscription(second));
  EXPECT_TRUE(m.cancel_subscription(first));
  EXPECT_FALSE(m.cancel_subscription(first));
  // Of three cancels two leave a trace. Dropping 400 moves the effective priority to 800 and
  // sends; dropping the last reference removes; the repeat meets an unknown handle and stops
  // early.
  EXPECT_EQ(sender->log, (std::vector<std::string>{"send " + id, "remove " + id}));
  // Removal by query takes the entry with the subscription's last reference.
  (void)m.add_subscription_impl("boats", Query(LegacyBuilderQuery("name == 'x'")), true, Priority{600});
  m.remove_user_subscription_by_query("boats", Query(LegacyBuilderQuery("name == 'x'")));
  // The user add had joined the internal subscription from above, so the removal lowers user_refs
  // from 1 to 0 while internal_refs keeps the entry alive until older is cancelled.
  EXPECT_TRUE(sender->entries.contains("local_subscriptions/" + older_id));
  EXPECT_TRUE(m.cancel_subscription(older));
  EXPECT_TRUE(sender->entries.empty());

  auto rt = runtime::Runtime::create({});
  ASSERT_TRUE(rt.has_value());
  (void)rt->block_on(m.shutdown());
  EXPECT_EQ(sender->shutdowns, 1);
}

TEST(LocalSubscriptionsManager, AnInactiveNamespaceIsNeitherClearedNorToldOfRemovals) {
  auto sender = std::make_shared<RecordingSender>(false);
  LocalSubscriptionsManager m(sender);
  auto h = m.add_subscription_impl("cars", statement("SELECT * FROM cars"), true, Priority{});
  EXPECT_TRUE(m.cancel_subscription(h));
  // The add is sent without asking is_active; the clear and the removal do ask, so one line is
  // left in the log.
  EXPECT_EQ(sender->log.size(), 1u);
  EXPECT_EQ(sender->log[0].rfind("send ", 0), 0u);
}

TEST(LocalSubscriptionsManager, EveryChangeIsANewVersionEvenWhenNothingChanged) {
  LocalSubscriptionsManager m(nullptr);
  auto rx = m.watch();
  EXPECT_FALSE(rx.has_changed());
  auto h = m.add_subscription_impl("cars", statement("SELECT * FROM cars"), true, Priority{});
  // Marks the version as seen, so each later check answers for the one change made since.
  EXPECT_TRUE(rx.borrow_and_update().has_changed());
  EXPECT_TRUE(m.cancel_subscription(h));
  EXPECT_TRUE(rx.borrow_and_update().has_changed());
  // An unknown handle changes nothing in the set, but the closure ran under send_modify and that
  // alone makes a version.
  EXPECT_FALSE(m.cancel_subscription(h));
  EXPECT_TRUE(rx.borrow_and_update().has_changed());
  m.remove_user_subscription_by_query("cars", statement("SELECT * FROM cars"));
  {
    // The block lets go of the borrowed value before the channel is used again.
    auto seen = rx.borrow_and_update();
    EXPECT_TRUE(seen.has_changed());
    EXPECT_TRUE(seen->subscriptions().empty());
  }
  // A receiver made now has seen the current value.
  EXPECT_FALSE(m.watch().has_changed());
}

TEST(DocSyncSubscriptions, EachChangeIsBroadcastWithTheInstantItWasMade) {
  const time::Instant start(5000, 0);
  auto control = time::TimeControl::create(start);
  // Installed for the code under test to read and taken down again below, so that later tests do
  // not inherit the fixed clock.
  time::set_current_control(control);
  DocSyncSubscriptions subs(nullptr);
  // Made before the first change, so that all six broadcasts reach it.
  auto rx = subs.local_subscription_changes();

  zql::dto::v1::Statement s;
  s.e = "SELECT * FROM cars";
  auto zql_handle = subs.modify_local_subscriptions_with(change::AddZqlUser{"cars", s, Priority{400}});
  ASSERT_TRUE(zql_handle.has_value());
  control->set_now(start + std::chrono::seconds(3));
  auto internal = subs.modify_local_subscriptions_with(change::AddInternal{"__presence", "true"});
  ASSERT_TRUE(internal.has_value());
  // An older-interface add hands out no handle; a zql(...) wrapper lands on the ZQL subscription.
  EXPECT_FALSE(subs.modify_local_subscriptions_with(
                       change::AddLegacyUser{"cars", LegacyBuilderQuery("zql('SELECT * FROM cars')")})
                   .has_value());
  {
    // The read lock ends with this block; the next change needs the write lock and could not go on
    // while it is held.
    auto set = subs.manager().borrow();
    ASSERT_EQ(set->subscriptions().size(), 2u);
    const auto* cars = set->find_by_handle(*zql_handle);
    EXPECT_EQ(cars->user_refs, 2u);
    const auto* presence = set->find_by_handle(*internal);
    EXPECT_EQ(presence->internal_refs, 1u);
    EXPECT_TRUE(presence->effective_priority.is_system());
  }
  (void)subs.modify_local_subscriptions_with(change::RemoveLegacyUser{"cars", LegacyBuilderQuery("zql('SELECT * FROM cars')")});
  (void)subs.modify_local_subscriptions_with(change::Cancel{*zql_handle});
  (void)subs.modify_local_subscriptions_with(change::RemoveZqlUser{"cars", s});
  // Three drops meet two user references on "cars", so one of them finds nothing to take; what is
  // left is the internal subscription on "__presence".
  EXPECT_EQ(subs.manager().borrow()->subscriptions().size(), 1u);

  auto rt = runtime::Runtime::create({});
  ASSERT_TRUE(rt.has_value());
  std::vector<time::Instant> seen;
  // Six calls were made, the one that dropped nothing included, and each must have its instant.
  for (int i = 0; i < 6; ++i) {
    auto instant = rt->block_on(rx.recv());
    ASSERT_TRUE(instant.has_value());
    seen.push_back(*instant);
  }
  time::set_current_control(nullptr);
  EXPECT_EQ(seen.front(), start);
  // Only the first change came before the clock moved; the other five carry the start plus 3
  // seconds.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], start + std::chrono::seconds(3)) << i;
}

}  // namespace
}  // namespace zelto::sync_docs::local_subscriptions
