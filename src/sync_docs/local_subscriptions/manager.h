// The owner of the instance's local subscriptions: it publishes them on a watch channel that
// every doc-sync session follows, and mirrors each subscription into the system-information
// indexed folder "local_subscriptions" under its id (the instance puts that folder in the
// namespace "replication"). Every change runs under the channel's write
// lock, one at a time, and advances the channel's version even when it changed nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "types/value/value.h"

namespace zelto::sync_docs::local_subscriptions {

// The base key of the indexed folder, despite the name.
inline constexpr std::string_view kSystemInfoNamespace = "local_subscriptions";

// The manager's view of its system-information namespace; the instance supplies it.
class SystemInfoSender {
 public:
  virtual ~SystemInfoSender() = default;
  // Whether anything sent is kept; an inactive sender drops everything.
  virtual bool is_active() const = 0;
  // Queue `value` under the entry `key` of the indexed folder `folder`.
  virtual void send(std::string_view folder, std::string_view key, types::Value value) = 0;
  virtual void send_clear(std::string_view folder) = 0;
  virtual void send_removal(std::string_view folder, std::string_view key) = 0;
  [[nodiscard]] virtual runtime::Task<shutdown::Residue> shutdown() const = 0;
};

// The entry of one subscription: "query" its display text, "params" its arguments as a JSON
// object or null.
types::Value local_subscription_entry(const LocalSubscription& subscription);

class LocalSubscriptionsManager {
 public:
  // Clears what an earlier life of the namespace left (when the sender is active).
  explicit LocalSubscriptionsManager(std::shared_ptr<SystemInfoSender> system_info);
  LocalSubscriptionsManager(const LocalSubscriptionsManager&) = delete;
  LocalSubscriptionsManager& operator=(const LocalSubscriptionsManager&) = delete;

  SubscriptionHandle add_subscription_impl(std::string collection, Query query, bool is_user, Priority priority);
  bool cancel_subscription(const SubscriptionHandle& handle);
  // Drops one user reference of the subscription of (collection, query), if there is one.
  void remove_user_subscription_by_query(std::string_view collection, const Query& query);

  // A receiver that counts the current value as seen.
  runtime::watch::Receiver<LocalSubscriptions> watch() const { return sender_.subscribe(); }
  // The current value, read-locked: keep it short and never across a suspension point.
  runtime::watch::Ref<LocalSubscriptions> borrow() const { return sender_.borrow(); }

  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  runtime::watch::Sender<LocalSubscriptions> sender_;
  std::shared_ptr<SystemInfoSender> system_info_;
};

}  // namespace zelto::sync_docs::local_subscriptions
