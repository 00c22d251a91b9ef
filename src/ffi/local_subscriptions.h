// The local subscription set: which documents this instance wants from other peers, as ZQL
// statements by collection, each counted once per handle that registered it. It stands in for
// the replication engine's own set while no replication exists; the peer owns it and every
// change goes through `modify`, under its lock, so a reader's snapshot never holds half a change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/session/subscriptions.h"

namespace zelto::ffi {

// A smaller code is a higher priority; System is the library's own and hosts cannot choose it.
enum class Priority : std::uint16_t { System = 399, High = 400, Normal = 600, Low = 800, Background = 900 };

enum class SubscriptionKind : std::uint8_t { User, Internal };

// A random version-4 UUID, fresh for every registration.
struct SubscriptionId {
  std::array<std::uint8_t, 16> bytes{};
  static SubscriptionId new_random();
  friend bool operator==(const SubscriptionId&, const SubscriptionId&) = default;
};

struct SubscriptionHandle {
  std::uint16_t priority = static_cast<std::uint16_t>(Priority::Normal);
  SubscriptionId id;
  SubscriptionKind kind = SubscriptionKind::User;
};

// A subscription written in the older query language that has no ZQL form (the core compiles it).
using LegacyBuilderQuery = core::session::OlderSubscriptionQuery;

// One subscribed statement of one collection and the handles that keep it.
struct LocalSubscription {
  std::string collection;
  // The ZQL statement and its CBOR arguments; both empty for an older-language query.
  std::string statement;
  std::optional<std::vector<std::uint8_t>> arguments;
  std::optional<LegacyBuilderQuery> legacy;
  std::vector<SubscriptionHandle> handles;
  // The highest (numerically smallest) priority among the handles.
  std::uint16_t effective_priority = static_cast<std::uint16_t>(Priority::Normal);

  void recompute_effective_priority();
};

class LocalSubscriptions {
 public:
  // An equal statement of the same collection gains one more handle; otherwise a new entry.
  SubscriptionHandle add_subscription_impl(std::string collection, std::string statement,
                                           std::optional<std::vector<std::uint8_t>> arguments, SubscriptionKind kind,
                                           std::uint16_t priority);
  // The same for an older-language query without a ZQL form.
  SubscriptionHandle add_legacy_subscription_impl(std::string collection, LegacyBuilderQuery query,
                                                  std::uint16_t priority);
  // Whether a handle was removed; an entry goes with its last handle.
  bool cancel_subscription(const SubscriptionId& id);
  bool remove_subscription_by_id(const SubscriptionId& id) { return cancel_subscription(id); }

  // A user handle registered for an equal query of the collection (the latest one), if any.
  std::optional<SubscriptionId> find_id_by_query(std::string_view collection, std::string_view statement,
                                                 const std::optional<std::vector<std::uint8_t>>& arguments) const;
  std::optional<SubscriptionId> find_id_by_legacy_query(std::string_view collection,
                                                        const LegacyBuilderQuery& query) const;

  // Every handle of user kind with its subscription, in the set's order.
  std::vector<std::pair<SubscriptionHandle, const LocalSubscription*>> user_subscriptions() const;
  bool is_user_subscription(const SubscriptionId& id) const;
  const std::vector<LocalSubscription>& entries() const noexcept { return entries_; }

 private:
  std::vector<LocalSubscription> entries_;
};

class LocalSubscriptionsManager {
 public:
  LocalSubscriptionsManager() : state_(std::make_shared<State>()) {}

  // Applies `change` to a copy and publishes it as the new set.
  template <class F>
  auto modify(F&& change) const {
    std::lock_guard lock(state_->mu);
    auto next = std::make_shared<LocalSubscriptions>(*state_->current);
    if constexpr (std::is_void_v<decltype(change(*next))>) {
      change(*next);
      state_->current = std::move(next);
    } else {
      auto out = change(*next);
      state_->current = std::move(next);
      return out;
    }
  }
  // The current set; later changes do not reach it.
  std::shared_ptr<const LocalSubscriptions> snapshot() const {
    std::lock_guard lock(state_->mu);
    return state_->current;
  }
  bool cancel_subscription(const SubscriptionId& id) const {
    return modify([&](LocalSubscriptions& set) { return set.cancel_subscription(id); });
  }

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<const LocalSubscriptions> current = std::make_shared<const LocalSubscriptions>();
  };
  std::shared_ptr<State> state_;
};

}  // namespace zelto::ffi
