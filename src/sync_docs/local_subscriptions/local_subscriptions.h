// The instance's local sync subscriptions: the queries whose documents it wants from its peers.
// An identical query on the same collection is one subscription, however often it is added;
// every add gives its own handle, so each caller cancels exactly what it added. A subscription
// lives while it has a user or an internal reference, and its effective priority is the most
// urgent of its references' priorities.
//
//   LocalSubscriptions set;
//   auto h = set.add_subscription_impl(collection, query, /*is_user=*/true, Priority{800});
//   set.find_by_handle(h)->effective_priority;   // 800
//   set.cancel_subscription(h);                   // true: no user reference left
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql/errors.h"
#include "sync_docs/local_subscriptions/ids.h"
#include "sync_docs/subscription/query.h"
#include "types/ids/priority.h"

namespace zelto::sync_docs::subscription {
class SyncQuerySet;
}

namespace zelto::sync_docs::local_subscriptions {

using subscription::Query;
using types::Priority;
using CollectionName = std::shared_ptr<const std::string>;

// Collection names in byte order, looked up by borrowed text as well.
struct CollectionOrder {
  using is_transparent = void;
  static std::string_view view(std::string_view s) noexcept { return s; }
  static std::string_view view(const CollectionName& s) noexcept { return *s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) < view(b);
  }
};

struct LocalSubscription {
  Query query;
  CollectionName collection;
  std::uint64_t user_refs = 0;
  std::uint64_t internal_refs = 0;
  Priority effective_priority;

  std::expected<std::string, ql::errors::Error> zql_query_string() const { return query.zql_query_string(); }
  std::expected<std::optional<std::vector<std::uint8_t>>, ql::errors::Error> zql_query_arguments() const {
    return query.zql_query_arguments();
  }
};

// What one add recorded.
struct HandleRecord {
  Priority priority;
  SubscriptionId subscription_id;
  bool is_user = false;
};

class LocalSubscriptions {
 public:
  using Subscriptions = std::unordered_map<SubscriptionId, LocalSubscription, IdHash>;
  using Handles = std::unordered_map<SubscriptionHandle, HandleRecord, IdHash>;
  using ByCollection = std::map<CollectionName, std::map<Query, SubscriptionId>, CollectionOrder>;

  SubscriptionHandle add_subscription_impl(CollectionName collection, Query query, bool is_user, Priority priority);

  std::optional<SubscriptionId> find_id_by_query(std::string_view collection, const Query& query) const;
  const LocalSubscription* find_by_handle(const SubscriptionHandle& handle) const;
  const LocalSubscription* find_by_id(const SubscriptionId& id) const;
  std::optional<SubscriptionId> subscription_id_for_handle(const SubscriptionHandle& handle) const;
  // The priority given with that add, not the effective one.
  std::optional<Priority> handle_priority(const SubscriptionHandle& handle) const;
  bool is_user_subscription(const SubscriptionHandle& handle) const;

  // Drops the handle's reference. True when its subscription no longer has a reference of the
  // handle's kind; false for an unknown handle.
  bool cancel_subscription(const SubscriptionHandle& handle);
  // Drops one reference of the record's kind from its subscription; true when none of that
  // kind is left. The subscription goes, with every handle of it, when no reference is left.
  bool remove_subscription_by_id(const HandleRecord& record);

  // A removal by query: drops one user reference of the subscription of (collection, query)
  // together with one of its user handles (a Normal one, else the least urgent), so that the handles
  // listed afterwards are the registrations left. A ZQL query that matches no subscription
  // exactly takes one on the collection with the same statement text and arguments, made under
  // other statement options (the older interface's zql(...) form and the ZQL form of one
  // statement). Gives the subscription's id, none when nothing matched.
  std::optional<SubscriptionId> remove_user_reference_by_query(std::string_view collection, const Query& query);

  // Every user handle with a copy of its subscription, in no particular order.
  std::vector<std::pair<SubscriptionHandle, LocalSubscription>> user_subscriptions() const;

  // The set a session asks of its peer: every query New, unrestricted, at its effective priority.
  subscription::SyncQuerySet to_sync_queries() const;

  const Subscriptions& subscriptions() const noexcept { return subscriptions_; }
  const Handles& handles() const noexcept { return handles_; }
  const ByCollection& by_collection() const noexcept { return by_collection_; }

 private:
  Subscriptions subscriptions_;
  Handles handles_;
  ByCollection by_collection_;
};

}  // namespace zelto::sync_docs::local_subscriptions
