// Sync subscriptions of the C interface: a host's ZQL SELECT over one collection added to the
// instance's local subscriptions (owned by the core) under a handle of its own, read back,
// listed and cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session/subscriptions.h"
#include "ffi/errors/error.h"
#include "core/zelto_core.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "zelto.h"

namespace zelto::ffi {

class Zelto;

inline constexpr std::string_view kSyncSubscriptionContext = "sync subscription";

// The host's priority choice as a priority code; nothing for a value outside the four choices.
std::optional<std::uint16_t> priority_code(FfiSyncPriority_t priority);
// A stored code as the host's choice: 400 High, below 800 Normal, 800 Low, above Background.
FfiSyncPriority_t priority_of_code(std::uint16_t code);

using sync_docs::local_subscriptions::DocSyncSubscriptions;
using sync_docs::local_subscriptions::SubscriptionHandle;

// The collection a subscription's SELECT `text` reads first (nothing when it reads none) and the
// statement it is kept as, compiled by the core with its CBOR arguments under `flags`; the
// refusal is the host's record.
std::expected<core::session::ZqlSubscription, FfiError> subscribed_statement(
    const std::string& text, const std::optional<std::vector<std::uint8_t>>& args, std::uint64_t flags,
    std::string_view context);

// Parses `text` under `flags` and adds it as a user subscription of its first collection; a
// closed instance is the unknown error.
std::expected<SubscriptionHandle, FfiError> register_sync_subscription(const core::ZeltoCore& core,
                                                                       std::string_view action,
                                                                       const std::string& text,
                                                                       const std::optional<std::vector<std::uint8_t>>& args,
                                                                       std::uint64_t flags, std::uint16_t priority);

}  // namespace zelto::ffi

// The subscription handle given to the host. Immutable; it keeps the instance alive.
struct FfiSyncSubscription {
  std::string query;
  std::optional<std::vector<std::uint8_t>> arguments;
  std::shared_ptr<zelto::ffi::Zelto> instance;
  zelto::ffi::SubscriptionHandle handle;
  // The priority the handle was added with.
  std::uint16_t priority;
};
