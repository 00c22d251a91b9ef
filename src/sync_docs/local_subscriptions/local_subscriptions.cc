/*
 * Counts references to identical queries and derives one priority for each group. Three maps are
 * kept in step: a handle gives a subscription id, the id gives the subscription with its counts,
 * and a per-collection index finds the id by query. An add joins the subscription the index finds
 * or else fills all three maps. A cancel and a removal by query first erase a handle, then pass
 * its record to remove_subscription_by_id, which lowers the count and either recomputes the
 * priority or clears the subscription out of the maps.
 */
#include "sync_docs/local_subscriptions/local_subscriptions.h"

#include <algorithm>

#include "logging/panic.h"

namespace zelto::sync_docs::local_subscriptions {

SubscriptionHandle LocalSubscriptions::add_subscription_impl(CollectionName collection, Query query, bool is_user,
                                                             Priority priority) {
  auto by = by_collection_.find(*collection);
  if (by == by_collection_.end()) by = by_collection_.emplace(collection, std::map<Query, SubscriptionId>{}).first;
  auto& queries = by->second;
  const auto handle = SubscriptionHandle::new_random();
  if (auto found = queries.find(query); found != queries.end()) {
    auto sub = subscriptions_.find(found->second);
    if (sub == subscriptions_.end()) zelto::panic("bug: an indexed subscription is missing from the set");
    auto& s = sub->second;
    ++(is_user ? s.user_refs : s.internal_refs);
    // Merging can only keep or raise the urgency, so an add needs no scan of the handles: 800
    // joined by 400 gives 400, and a later 800 leaves it there.
    s.effective_priority = Priority::merge(s.effective_priority, priority);
    handles_.emplace(handle, HandleRecord{priority, found->second, is_user});
    return handle;
  }
  const auto id = SubscriptionId::new_random();
  // The query is copied here because the index takes it by move two statements later; swapping the
  // two would store a moved-from query. The name comes from the index key, so subscriptions of one
  // collection share one string.
  subscriptions_.emplace(id, LocalSubscription{query, by->first, is_user ? 1u : 0u, is_user ? 0u : 1u, priority});
  handles_.emplace(handle, HandleRecord{priority, id, is_user});
  queries.emplace(std::move(query), id);
  return handle;
}

std::optional<SubscriptionId> LocalSubscriptions::find_id_by_query(std::string_view collection,
                                                                   const Query& query) const {
  auto by = by_collection_.find(collection);
  if (by == by_collection_.end()) return std::nullopt;
  auto found = by->second.find(query);
  if (found == by->second.end()) return std::nullopt;
  return found->second;
}

const LocalSubscription* LocalSubscriptions::find_by_id(const SubscriptionId& id) const {
  auto it = subscriptions_.find(id);
  return it == subscriptions_.end() ? nullptr : &it->second;
}

const LocalSubscription* LocalSubscriptions::find_by_handle(const SubscriptionHandle& handle) const {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : find_by_id(it->second.subscription_id);
}

std::optional<SubscriptionId> LocalSubscriptions::subscription_id_for_handle(const SubscriptionHandle& handle) const {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  return it->second.subscription_id;
}

std::optional<Priority> LocalSubscriptions::handle_priority(const SubscriptionHandle& handle) const {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  return it->second.priority;
}

bool LocalSubscriptions::is_user_subscription(const SubscriptionHandle& handle) const {
  auto it = handles_.find(handle);
  return it != handles_.end() && it->second.is_user && subscriptions_.contains(it->second.subscription_id);
}

bool LocalSubscriptions::cancel_subscription(const SubscriptionHandle& handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return false;
  // The record is copied since the erase destroys it, and the erase comes first since
  // remove_subscription_by_id scans the handles left: with this one still listed, its priority
  // would be merged back in.
  const HandleRecord record = it->second;
  handles_.erase(it);
  if (!subscriptions_.contains(record.subscription_id)) return false;
  return remove_subscription_by_id(record);
}

bool LocalSubscriptions::remove_subscription_by_id(const HandleRecord& record) {
  auto sub = subscriptions_.find(record.subscription_id);
  if (sub == subscriptions_.end()) return false;
  auto& s = sub->second;
  auto& refs = record.is_user ? s.user_refs : s.internal_refs;
  // Taken before the decrement: a count of 2 gives false and 1 gives true. A count already at 0
  // also gives true and is not lowered, which would wrap the unsigned value.
  const bool none_of_kind_left = refs < 2;
  if (refs > 0) --refs;
  if (s.user_refs > 0 || s.internal_refs > 0) {
    // Only the loss of a priority equal to the effective one can change it. With 800 and 400,
    // dropping 400 starts the scan, which finds 800; dropping 800 skips it. When the scan finds no
    // handle, the old value stays.
    if (record.priority == s.effective_priority) {
      std::optional<Priority> merged;
      for (const auto& [h, r] : handles_) {
        if (r.subscription_id != record.subscription_id) continue;
        merged = merged ? Priority::merge(*merged, r.priority) : r.priority;
      }
      if (merged) s.effective_priority = *merged;
    }
    return none_of_kind_left;
  }
  // The index goes first because s refers into the subscription erased below. An emptied
  // collection entry goes too, so the index lists no collection without queries.
  if (auto by = by_collection_.find(*s.collection); by != by_collection_.end()) {
    by->second.erase(s.query);
    if (by->second.empty()) by_collection_.erase(by);
  }
  std::erase_if(handles_, [&](const auto& entry) { return entry.second.subscription_id == record.subscription_id; });
  subscriptions_.erase(sub);
  return none_of_kind_left;
}

std::optional<SubscriptionId> LocalSubscriptions::remove_user_reference_by_query(std::string_view collection,
                                                                                const Query& query) {
  auto id = find_id_by_query(collection, query);
  if (!id && query.statement() != nullptr) {
    if (auto by = by_collection_.find(collection); by != by_collection_.end()) {
      const auto& wanted = *query.statement();
      for (const auto& [q, candidate] : by->second) {
        const auto* s = q.statement();
        if (s != nullptr && s->e == wanted.e && s->a == wanted.a) {
          id = candidate;
          break;
        }
      }
    }
  }
  if (!id) return std::nullopt;
  // The handle that goes: a Normal one (what the removal's callers add with), else the least
  // urgent, so the subscription keeps its most urgent registration. A reference without a handle
  // left counts as Normal.
  std::optional<Handles::iterator> chosen;
  // Normal ranks above any 16-bit code, so it goes first. Without one, codes 400, 800 and 900 give
  // up 900. Between equal ranks the first one met stays chosen, and hash-map order leaves open
  // which that is.
  auto rank = [](const HandleRecord& r) {
    return r.priority.code == Priority::kNormal ? 0x10000 : static_cast<int>(r.priority.code);
  };
  for (auto it = handles_.begin(); it != handles_.end(); ++it) {
    if (it->second.subscription_id != *id || !it->second.is_user) continue;
    if (!chosen || rank(it->second) > rank((*chosen)->second)) chosen = it;
  }
  HandleRecord record{Priority{Priority::kNormal}, *id, true};
  if (chosen) {
    record = (*chosen)->second;
    handles_.erase(*chosen);
  }
  (void)remove_subscription_by_id(record);
  return id;
}

std::vector<std::pair<SubscriptionHandle, LocalSubscription>> LocalSubscriptions::user_subscriptions() const {
  std::vector<std::pair<SubscriptionHandle, LocalSubscription>> out;
  for (const auto& [handle, record] : handles_) {
    if (!record.is_user) continue;
    if (const auto* s = find_by_id(record.subscription_id)) out.emplace_back(handle, *s);
  }
  return out;
}

}  // namespace zelto::sync_docs::local_subscriptions
