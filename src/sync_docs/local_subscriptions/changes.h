// The one road by which the rest of the instance changes its local subscriptions: a change is
// run against the manager, and then the current instant is broadcast so that waiting sessions
// wake and read the new set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "reriziduv/channel.h"
#include "sync_docs/local_subscriptions/manager.h"
#include "time/instant.h"
#include "zql/dto/v1.h"

namespace zelto::sync_docs::local_subscriptions {

namespace change {
// An internal subscription to the documents of `collection` for which the older-language
// expression holds, at System priority.
struct AddInternal {
  std::string collection;
  std::string expr;
};
struct Cancel {
  SubscriptionHandle handle;
};
// A subscription of the older collection interface, at Normal priority; removed by query.
struct AddLegacyUser {
  std::string collection;
  subscription::LegacyBuilderQuery query;
};
// A ZQL subscription: the statement of a resolved SELECT on its first collection.
struct AddZqlUser {
  std::string collection;
  zql::dto::v1::Statement statement;
  Priority priority;
};
struct RemoveLegacyUser {
  std::string collection;
  subscription::LegacyBuilderQuery query;
};
struct RemoveZqlUser {
  std::string collection;
  zql::dto::v1::Statement statement;
};
}  // namespace change

using LocalSubscriptionChange = std::variant<change::AddInternal, change::Cancel, change::AddLegacyUser,
                                             change::AddZqlUser, change::RemoveLegacyUser, change::RemoveZqlUser>;

class DocSyncSubscriptions {
 public:
  explicit DocSyncSubscriptions(std::shared_ptr<SystemInfoSender> system_info);

  // Runs the change, then broadcasts the instant. The handle of an add; none otherwise, and none
  // for an older-interface add (such a subscription is removed by query).
  std::optional<SubscriptionHandle> modify_local_subscriptions_with(LocalSubscriptionChange change) const;

  const LocalSubscriptionsManager& manager() const noexcept { return *manager_; }
  // Wakes at every change with the instant it was made.
  reriziduv::Receiver<time::Instant> local_subscription_changes() const { return changes_.subscribe(); }

  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const { return manager_->shutdown(); }

 private:
  std::shared_ptr<LocalSubscriptionsManager> manager_;
  reriziduv::Sender<time::Instant> changes_;
};

}  // namespace zelto::sync_docs::local_subscriptions
