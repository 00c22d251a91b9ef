// Older subscriptions: the components of an older-language query, turned into the query the
// local subscription set keeps, added and removed by equality.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/errors/error.h"
#include "sync_docs/subscription/query.h"
#include "zelto.h"

namespace zelto::ffi {
class Zelto;
}

namespace zelto::ffi::legacy {

// What the host described, copied at entry.
struct SubscriptionComponents {
  std::string collection;
  std::string query;
  std::optional<std::vector<std::uint8_t>> args_cbor;
  std::vector<sync_docs::subscription::OrderingTerm> ordering;  // (term, direction code as given)
  std::int32_t limit = -1;
  std::uint32_t offset = 0;
};

// A failure, and when the instance was closed, the older interface's message for it.
struct Failure {
  FfiError error;
  std::optional<std::string> closed_message;
};

// The subscription's limit: limit + offset, computed without overflow; none for a negative limit.
std::optional<std::uint64_t> subscription_limit(std::int32_t limit, std::uint32_t offset);

// The host's components checked and copied (NULL, misaligned and non-UTF-8 input refused).
std::expected<SubscriptionComponents, FfiError> copy_components(char_p_ref_t coll_name, char_p_ref_t query,
                                                                uint8_t const* query_args_cbor, size_t query_args_len,
                                                                COrderByParam_t const* order_by, size_t order_by_len,
                                                                int32_t limit, uint32_t offset);

// The query kept by the set: arguments substituted, ORDER BY terms, limit; no offset.
std::expected<sync_docs::subscription::LegacyBuilderQuery, FfiError> query_from_components(
    const SubscriptionComponents& c);

std::expected<void, Failure> add_subscription(const Zelto& instance, const SubscriptionComponents& c);
// Removing what is not subscribed succeeds.
std::expected<void, Failure> remove_subscription(const Zelto& instance, const SubscriptionComponents& c);
// One registration of an equal ZQL statement of its collection goes.
std::expected<void, FfiError> remove_sync_subscription(const Zelto& instance, const std::string& text,
                                                       const std::optional<std::vector<std::uint8_t>>& args);

}  // namespace zelto::ffi::legacy
