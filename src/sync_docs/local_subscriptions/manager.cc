/*
 * Applies each add, cancel and removal to the set inside send_modify and, in the same closure,
 * queues the matching system-information update, so updates are queued in the order of the
 * changes. An add sends the subscription's entry, also for one that exists already. A cancel sends
 * it again when the effective priority has changed, or withdraws it once the subscription is gone,
 * and a removal by query works alike. Without a sender the set is still kept and published.
 */
#include "sync_docs/local_subscriptions/manager.h"

#include <optional>
#include <utility>

#include "logging/panic.h"

namespace zelto::sync_docs::local_subscriptions {

namespace {

runtime::watch::Sender<LocalSubscriptions> new_sender() {
  // The first receiver goes at once: sessions subscribe through `watch`.
  return std::move(runtime::watch::channel(LocalSubscriptions{}).first);
}

}  // namespace

types::Value local_subscription_entry(const LocalSubscription& subscription) {
  types::Value::Object entry;
  entry.emplace("query", types::Value(subscription::query_to_string(*subscription.collection, subscription.query)));
  // Stays null for a query without ZQL parameters, such as an older-language one, so the key
  // "params" is present either way.
  types::Value params;
  if (auto json = subscription.query.zql_query_parameters_as_json()) {
    auto parsed = types::Value::from_json_str(*json);
    if (!parsed) zelto::panic("ZQL parameters are JSON-serializable");
    params = std::move(*parsed);
  }
  entry.emplace("params", std::move(params));
  return types::Value::object(std::move(entry));
}

LocalSubscriptionsManager::LocalSubscriptionsManager(std::shared_ptr<SystemInfoSender> system_info)
    : sender_(new_sender()), system_info_(std::move(system_info)) {
  if (system_info_ && system_info_->is_active()) system_info_->send_clear(kSystemInfoNamespace);
}

SubscriptionHandle LocalSubscriptionsManager::add_subscription_impl(std::string collection, Query query, bool is_user,
                                                                    Priority priority) {
  auto name = std::make_shared<const std::string>(std::move(collection));
  // Carries the handle out of the closure; being optional, it needs no made-up id to start with.
  std::optional<SubscriptionHandle> handle;
  sender_.send_modify([&](LocalSubscriptions& set) {
    handle = set.add_subscription_impl(name, query, is_user, priority);
    auto id = set.subscription_id_for_handle(*handle);
    const auto* subscription = id ? set.find_by_id(*id) : nullptr;
    if (subscription == nullptr) zelto::panic("bug: expected id to be returned after inserting subscription");
    if (system_info_) {
      system_info_->send(kSystemInfoNamespace, id->to_string(), local_subscription_entry(*subscription));
    }
  });
  if (!handle) zelto::panic("bug: expected id to be returned after inserting subscription");
  return *handle;
}

bool LocalSubscriptionsManager::cancel_subscription(const SubscriptionHandle& handle) {
  bool result = false;
  sender_.send_modify([&](LocalSubscriptions& set) {
    auto id = set.subscription_id_for_handle(handle);
    // An unknown handle ends the work here and leaves result false, though the channel still gets
    // a new version.
    if (!id) return;
    // The priority is copied before the cancel, which may erase the subscription `before` points at.
    const auto* before = set.find_by_id(*id);
    const bool listed_before = before != nullptr;
    const Priority priority_before = listed_before ? before->effective_priority : Priority{};
    result = set.cancel_subscription(handle);
    if (!system_info_) return;
    if (const auto* after = set.find_by_id(*id)) {
      // Dropping 800 beside a remaining 400 sends nothing; dropping 400 beside 800 moves the
      // effective priority to 800 and sends the entry again.
      if (!listed_before || !(after->effective_priority == priority_before)) {
        system_info_->send(kSystemInfoNamespace, id->to_string(), local_subscription_entry(*after));
      }
    } else if (system_info_->is_active()) {
      system_info_->send_removal(kSystemInfoNamespace, id->to_string());
    }
  });
  return result;
}

void LocalSubscriptionsManager::remove_user_subscription_by_query(std::string_view collection, const Query& query) {
  sender_.send_modify([&](LocalSubscriptions& set) {
    // Stays empty when the exact lookup misses. The removal may then still take a statement made
    // under other options, whose earlier priority is unknown here, so if that one survives its
    // entry is sent without a comparison.
    std::optional<Priority> priority_before;
    auto id = set.find_id_by_query(collection, query);
    if (id) priority_before = set.find_by_id(*id)->effective_priority;
    id = set.remove_user_reference_by_query(collection, query);
    if (!id) return;
    // The namespace follows the set, as it does for a cancel: a subscription removed by query
    // would otherwise stay listed for the life of the instance.
    if (!system_info_) return;
    if (const auto* after = set.find_by_id(*id)) {
      if (!priority_before || !(after->effective_priority == *priority_before)) {
        system_info_->send(kSystemInfoNamespace, id->to_string(), local_subscription_entry(*after));
      }
    } else if (system_info_->is_active()) {
      system_info_->send_removal(kSystemInfoNamespace, id->to_string());
    }
  });
}

runtime::Task<shutdown::Residue> LocalSubscriptionsManager::shutdown() const {
  // The watch sender has nothing to shut down; the namespace's sender does.
  if (system_info_) co_return co_await system_info_->shutdown();
  // Without a sender there is nothing to wait for, and the residue is a default one.
  co_return shutdown::Residue{};
}

}  // namespace zelto::sync_docs::local_subscriptions
