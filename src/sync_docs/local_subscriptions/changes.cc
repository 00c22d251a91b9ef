/*
 * Applies one change to the subscription manager and then broadcasts the current instant to the
 * waiting sessions. The change is a variant, and a visitor turns each alternative into the
 * matching manager call. The broadcast carries no details, so a receiver has to read the manager
 * to learn what is different.
 */
#include "sync_docs/local_subscriptions/changes.h"

#include <utility>

#include "logging/log.h"

namespace zelto::sync_docs::local_subscriptions {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::local_subscriptions";
// A wake-up: a session that missed some only needs to know that something changed.
constexpr std::size_t kChangeCapacity = 16;

reriziduv::Sender<time::Instant> new_changes() {
  // Keeps the sending half; the receiver made with it is dropped, and sessions get theirs from
  // subscribe().
  return std::move(reriziduv::channel<time::Instant>(kChangeCapacity).first);
}

}  // namespace

DocSyncSubscriptions::DocSyncSubscriptions(std::shared_ptr<SystemInfoSender> system_info)
    : manager_(std::make_shared<LocalSubscriptionsManager>(std::move(system_info))), changes_(new_changes()) {}

std::optional<SubscriptionHandle> DocSyncSubscriptions::modify_local_subscriptions_with(
    LocalSubscriptionChange change) const {
  // One overload per alternative, so a new kind of change does not compile until it is handled
  // here. They take non-const references in order to move strings and queries out of the change,
  // which the caller passed by value.
  struct Apply {
    LocalSubscriptionsManager& m;
    std::optional<SubscriptionHandle> operator()(change::AddInternal& c) const {
      return m.add_subscription_impl(std::move(c.collection), Query(subscription::LegacyBuilderQuery(std::move(c.expr))),
                                     false, Priority{Priority::kSystem});
    }
    std::optional<SubscriptionHandle> operator()(change::Cancel& c) const {
      (void)m.cancel_subscription(c.handle);
      return std::nullopt;
    }
    std::optional<SubscriptionHandle> operator()(change::AddLegacyUser& c) const {
      (void)m.add_subscription_impl(std::move(c.collection),
                                    Query::from_legacy_with_normalization(std::move(c.query)), true,
                                    Priority{Priority::kNormal});
      return std::nullopt;
    }
    std::optional<SubscriptionHandle> operator()(change::AddZqlUser& c) const {
      return m.add_subscription_impl(std::move(c.collection), Query(std::move(c.statement)), true, c.priority);
    }
    std::optional<SubscriptionHandle> operator()(change::RemoveLegacyUser& c) const {
      // Normalized in the same way as in the add, because removal looks the subscription up by its
      // query.
      m.remove_user_subscription_by_query(c.collection, Query::from_legacy_with_normalization(std::move(c.query)));
      return std::nullopt;
    }
    std::optional<SubscriptionHandle> operator()(change::RemoveZqlUser& c) const {
      m.remove_user_subscription_by_query(c.collection, Query(std::move(c.statement)));
      return std::nullopt;
    }
  };
  // Has to finish before the send below: a session woken earlier could read the old set and then
  // miss the change.
  auto handle = std::visit(Apply{*manager_}, change);
  // The wake-up is sent even if a cancel or removal found nothing, so a session may wake to an
  // unchanged set.
  ZLOG_DEBUG(kTarget, "notifying a local subscription change");
  (void)changes_.send(time::Instant::now());
  return handle;
}

}  // namespace zelto::sync_docs::local_subscriptions
