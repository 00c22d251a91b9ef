// The query set a session asks of its peer, made from the local subscriptions.
#include "sync_docs/local_subscriptions/local_subscriptions.h"

#include "logging/log.h"
#include "sync_docs/subscription/query_set.h"

namespace zelto::sync_docs::local_subscriptions {

subscription::SyncQuerySet LocalSubscriptions::to_sync_queries() const {
  const auto span = logging::Span(logging::Level::Debug, "to_sync_queries");
  const auto entered = span.enter();
  subscription::SyncQuerySet set;
  // Both maps are ordered already: each collection's queries go in with a hint at the end.
  auto collection_hint = set.queries.end();
  for (const auto& [collection, queries] : by_collection_) {
    collection_hint = set.queries.emplace_hint(collection_hint, *collection, subscription::SyncQuerySet::CollectionQueries{});
    auto& out = collection_hint->second;
    ++collection_hint;
    auto query_hint = out.end();
    for (const auto& [query, id] : queries) {
      const auto* subscription = find_by_id(id);
      subscription::SubscriptionEntry entry{subscription::QueryScanStatus::New(),
                                            subscription ? subscription->effective_priority : Priority{Priority::kNormal},
                                            subscription::AppliedRestriction::Unrestricted};
      query_hint = out.emplace_hint(query_hint, query, entry);
      ++query_hint;
    }
  }
  return set;
}

}  // namespace zelto::sync_docs::local_subscriptions
