#include "ffi/local_subscriptions.h"

#include <algorithm>

#include <openssl/rand.h>

#include "logging/panic.h"

namespace zelto::ffi {

SubscriptionId SubscriptionId::new_random() {
  SubscriptionId id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    zelto::panic("the system's random source failed");
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

void LocalSubscription::recompute_effective_priority() {
  std::uint16_t best = static_cast<std::uint16_t>(Priority::Background);
  for (const auto& h : handles) best = std::min(best, h.priority);
  effective_priority = best;
}

SubscriptionHandle LocalSubscriptions::add_subscription_impl(std::string collection, std::string statement,
                                                             std::optional<std::vector<std::uint8_t>> arguments,
                                                             SubscriptionKind kind, std::uint16_t priority) {
  SubscriptionHandle handle{priority, SubscriptionId::new_random(), kind};
  for (auto& entry : entries_) {
    if (!entry.legacy && entry.collection == collection && entry.statement == statement &&
        entry.arguments == arguments) {
      entry.handles.push_back(handle);
      entry.recompute_effective_priority();
      return handle;
    }
  }
  LocalSubscription entry{std::move(collection), std::move(statement), std::move(arguments), std::nullopt, {handle},
                         priority};
  entries_.push_back(std::move(entry));
  return handle;
}

SubscriptionHandle LocalSubscriptions::add_legacy_subscription_impl(std::string collection, LegacyBuilderQuery query,
                                                                   std::uint16_t priority) {
  SubscriptionHandle handle{priority, SubscriptionId::new_random(), SubscriptionKind::User};
  for (auto& entry : entries_) {
    if (entry.legacy && entry.collection == collection && *entry.legacy == query) {
      entry.handles.push_back(handle);
      entry.recompute_effective_priority();
      return handle;
    }
  }
  LocalSubscription entry{std::move(collection), {}, std::nullopt, std::move(query), {handle}, priority};
  entries_.push_back(std::move(entry));
  return handle;
}

namespace {
std::optional<SubscriptionId> latest_user_handle(const LocalSubscription& entry) {
  for (auto it = entry.handles.rbegin(); it != entry.handles.rend(); ++it) {
    if (it->kind == SubscriptionKind::User) return it->id;
  }
  return std::nullopt;
}
}  // namespace

std::optional<SubscriptionId> LocalSubscriptions::find_id_by_query(
    std::string_view collection, std::string_view statement,
    const std::optional<std::vector<std::uint8_t>>& arguments) const {
  for (const auto& entry : entries_) {
    if (!entry.legacy && entry.collection == collection && entry.statement == statement &&
        entry.arguments == arguments) {
      return latest_user_handle(entry);
    }
  }
  return std::nullopt;
}

std::optional<SubscriptionId> LocalSubscriptions::find_id_by_legacy_query(std::string_view collection,
                                                                          const LegacyBuilderQuery& query) const {
  for (const auto& entry : entries_) {
    if (entry.legacy && entry.collection == collection && *entry.legacy == query) return latest_user_handle(entry);
  }
  return std::nullopt;
}

bool LocalSubscriptions::cancel_subscription(const SubscriptionId& id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    auto& handles = it->handles;
    auto found = std::find_if(handles.begin(), handles.end(), [&](const SubscriptionHandle& h) { return h.id == id; });
    if (found == handles.end()) continue;
    handles.erase(found);
    if (handles.empty()) {
      entries_.erase(it);
    } else {
      it->recompute_effective_priority();
    }
    return true;
  }
  return false;
}

std::vector<std::pair<SubscriptionHandle, const LocalSubscription*>> LocalSubscriptions::user_subscriptions() const {
  std::vector<std::pair<SubscriptionHandle, const LocalSubscription*>> out;
  for (const auto& entry : entries_) {
    for (const auto& h : entry.handles) {
      if (h.kind == SubscriptionKind::User) out.emplace_back(h, &entry);
    }
  }
  return out;
}

bool LocalSubscriptions::is_user_subscription(const SubscriptionId& id) const {
  for (const auto& entry : entries_) {
    for (const auto& h : entry.handles) {
      if (h.id == id && h.kind == SubscriptionKind::User) return true;
    }
  }
  return false;
}

}  // namespace zelto::ffi
