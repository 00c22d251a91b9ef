// What the subscriptions of an instance compile: a ZQL SELECT parsed and resolved to the
// collection it subscribes to and the serialised statement the subscription keeps, and the
// older-language subscription queries (their arguments substituted and checked to compile).
// The subscription set itself (sync_docs/local_subscriptions/) holds only what these produce.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/session/parts.h"
#include "core/session/select.h"
#include "core/zelto_core.h"
#include "sync_docs/subscription/query.h"
#include "types/value/value.h"
#include "zql/dto/v1.h"

namespace zelto::core::session {

// The named arguments of a query (as documents.h names them).
using QueryArguments = std::map<std::string, types::Value, std::less<>>;

// Statement-context flags of a subscription's SELECT.
inline constexpr std::uint64_t kSyncSubscriptionFlag = 4;
inline constexpr std::uint64_t kSelectNotStrictFlag = 8;
inline constexpr std::uint64_t kRestrictSubscriptionsFlag = 64;

// A ZQL subscription: the collection its SELECT reads first (none when it reads none) and the
// statement the subscription is kept as.
struct ZqlSubscription {
  std::optional<std::string> collection;
  zql::dto::v1::Statement statement;
};

class Subscriptions {
 public:
  explicit Subscriptions(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

  // The flag word a subscription's SELECT is parsed under, from the instance's parameters.
  std::uint64_t select_flags() const;

  // The collection the SELECT `text` reads (nothing when it reads none), parsed and resolved
  // with its arguments under `flags`; any other kind of statement is refused as unsupported
  // "in `context`".
  static std::expected<std::optional<std::string>, SelectRefusal> select_collection(std::string_view text,
                                                                                   const QueryArguments& arguments,
                                                                                   std::uint64_t flags,
                                                                                   std::string_view context);
  // The same SELECT as the subscription keeps it.
  static std::expected<ZqlSubscription, SelectRefusal> zql_subscription(std::string_view text,
                                                                        const QueryArguments& arguments,
                                                                        std::uint64_t flags, std::string_view context);

  // An older query's text with its arguments substituted; the failure is the older language's message.
  static std::expected<std::string, std::string> substitute(std::string_view text, const QueryArguments& arguments);
  // Whether the query compiles as an older-language query; the failure is its message.
  static std::expected<void, std::string> verify_compilable(const sync_docs::subscription::LegacyBuilderQuery& query);

 private:
  std::shared_ptr<const Parts> parts_;
};

}  // namespace zelto::core::session
