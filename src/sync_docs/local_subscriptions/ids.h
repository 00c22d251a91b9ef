// The names of local subscriptions and of the add calls that reference them: random version-4
// UUIDs. Hash maps keyed by them use a seed drawn once per process, so that no caller can aim
// at one bucket.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "types/ids/uuid.h"

namespace zelto::sync_docs::local_subscriptions {

namespace detail {
std::size_t seeded_hash(const types::Uuid& bytes) noexcept;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string uuid_text(const types::Uuid& bytes);
}  // namespace detail

// One subscription.
struct SubscriptionId {
  types::Uuid bytes{};

  static SubscriptionId new_random() { return SubscriptionId{types::random_uuid_v4()}; }
  // The key of the subscription's system-information entry.
  std::string to_string() const { return detail::uuid_text(bytes); }

  friend auto operator<=>(const SubscriptionId&, const SubscriptionId&) = default;
};

// One add call, that is one reference to a subscription.
struct SubscriptionHandle {
  types::Uuid bytes{};

  static SubscriptionHandle new_random() { return SubscriptionHandle{types::random_uuid_v4()}; }
  // A fresh 16-byte copy for the C interface.
  std::vector<std::uint8_t> to_ffi() const { return {bytes.begin(), bytes.end()}; }
  std::string to_string() const { return detail::uuid_text(bytes); }

  friend auto operator<=>(const SubscriptionHandle&, const SubscriptionHandle&) = default;
};

struct IdHash {
  std::size_t operator()(const SubscriptionId& id) const noexcept { return detail::seeded_hash(id.bytes); }
  std::size_t operator()(const SubscriptionHandle& h) const noexcept { return detail::seeded_hash(h.bytes); }
};

}  // namespace zelto::sync_docs::local_subscriptions
