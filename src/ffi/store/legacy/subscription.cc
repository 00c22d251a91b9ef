// Older subscriptions: a host subscribes with the components of an older-language query
// (collection, query, arguments, ORDER BY terms, limit, offset) and unsubscribes by giving the
// same components again; plus ZQL statements added and removed without a handle.
#include "ffi/store/legacy/subscription.h"

#include <limits>
#include <utility>

#include "core/session/session.h"
#include "core/session/subscriptions.h"
#include "ffi/errors/error.h"
#include "ffi/errors/legacy_error.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "ffi/store/legacy/collection_common.h"
#include "ffi/store/sync_subscription.h"
#include "ffi/store/zql/ffi_access.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::ffi::legacy {

namespace {

namespace mf = movel_ffi;
using core::session::Subscriptions;

// Builds a query from the host's components and sends it to the core as a change that adds to or
// removes from the local subscription set. No id links the two calls: both rebuild the query
// through query_from_components, and removal relies on the results being equal. copy_components
// comes first, because it checks the host's pointers and makes the data owned. The exports wrap
// this path in two styles, an error object or a status, and one variant stores the components in a
// handle for later removal. ZQL statements go their own way, without components.
constexpr std::string_view kTarget = "zeltoffi::store::legacy::subscription";
constexpr std::string_view kRemoveSyncContext = "remove sync subscription";

using sync_docs::subscription::LegacyBuilderQuery;
namespace change = sync_docs::local_subscriptions::change;

// Applies the change through the core; a closed instance is the unknown error with the closure's text.
std::expected<void, Failure> modify(const Zelto& instance, std::string_view action,
                                    sync_docs::local_subscriptions::LocalSubscriptionChange change) {
  // A refusal by the core is reported as the unknown error, with its message kept beside it,
  // because older shows that message to the host while newer leaves it out.
  auto applied = instance.core().modify_local_subscriptions_with(action, std::move(change));
  if (!applied) return std::unexpected(Failure{FfiError::unknown(), applied.error().message()});
  return {};
}

}  // namespace

std::optional<std::uint64_t> subscription_limit(std::int32_t limit, std::uint32_t offset) {
  // The subscription keeps what the host's query reads before skipping: no limit keeps everything.
  if (limit < 0) return std::nullopt;
  // Widening before the addition matters: in 32 bits the sum would wrap. The largest inputs,
  // 2147483647 and 4294967295, give 6442450942 here, but would give 2147483646 in unsigned 32-bit
  // arithmetic.
  return static_cast<std::uint64_t>(limit) + offset;
}

// Adding and removing both depend on this giving the same result for the same components. A change
// to how the text, terms or limit are built also changes which stored subscriptions a removal can
// match.
std::expected<LegacyBuilderQuery, FfiError> query_from_components(const SubscriptionComponents& c) {
  std::string text = c.query;
  // Without arguments the text is kept exactly as given, with no substitution step that could
  // fail.
  if (c.args_cbor) {
    auto decoded = args_from_cbor_bytes(*c.args_cbor);
    if (!decoded) return std::unexpected(FfiError::zql_invalid_query_args(std::move(decoded.error())));
    auto prepared = Subscriptions::substitute(text, *decoded);
    if (!prepared) return std::unexpected(FfiError::zql_query_compilation(std::move(prepared.error())));
    text = std::move(*prepared);
  }
  LegacyBuilderQuery query(std::move(text));
  query.order_by = c.ordering;
  // The offset survives only inside this sum. Limit 10 with offset 5 is kept as 15, just like
  // limit 15 with offset 0, so with equal text and terms either pair removes what the other added.
  // With a negative limit the offset has no effect.
  query.limit = subscription_limit(c.limit, c.offset);
  return query;
}

// Nothing is sent to the core until the query has been built and found compilable, so a bad query
// leaves the set unchanged and is logged as an error.
std::expected<void, Failure> add_subscription(const Zelto& instance, const SubscriptionComponents& c) {
  auto query = query_from_components(c);
  // Shared by both failure paths below. It logs the text from before substitution, with literals
  // stripped, so argument values do not reach the log.
  auto invalid = [&] {
    ZLOG_ERROR(kTarget,
               "The subscription query provided is invalid and will be ignored. Data will not sync for this query.",
               logging::schema_name("query", zql_parser::without_literals(c.query)));
  };
  if (!query) {
    invalid();
    return std::unexpected(Failure{std::move(query.error()), std::nullopt});
  }
  // Checked while the query is still whole; the change at the end moves it away.
  auto compilable = Subscriptions::verify_compilable(*query);
  if (!compilable) {
    invalid();
    return std::unexpected(Failure{FfiError::zql_query_compilation(std::move(compilable.error())), std::nullopt});
  }
  // Logged before the move below, which leaves the query's text unspecified.
  ZLOG_TRACE(kTarget, "zeltoffi_try_add_subscription", logging::schema_name("collection", c.collection),
             logging::schema_name("query", zql_parser::without_literals(query->expr)));
  return modify(instance, "add a subscription", change::AddLegacyUser{c.collection, std::move(*query)});
}

// Skips the compile check that adding makes: a query that does not compile was never added by
// add_subscription, so there is nothing for it to match.
std::expected<void, Failure> remove_subscription(const Zelto& instance, const SubscriptionComponents& c) {
  auto query = query_from_components(c);
  if (!query) return std::unexpected(Failure{std::move(query.error()), std::nullopt});
  ZLOG_TRACE(kTarget, "zeltoffi_try_remove_subscription", logging::schema_name("collection", c.collection),
             logging::schema_name("query", zql_parser::without_literals(query->expr)));
  return modify(instance, "remove a subscription", change::RemoveLegacyUser{c.collection, std::move(*query)});
}

std::expected<void, FfiError> remove_sync_subscription(const Zelto& instance, const std::string& text,
                                                       const std::optional<std::vector<std::uint8_t>>& args) {
  constexpr std::string_view kAction = "remove a sync subscription";
  // Asked first so that a core that cannot hand out its subscriptions ends the call before the
  // session is used below.
  if (!instance.core().local_subscriptions(kAction)) return std::unexpected(FfiError::unknown());
  // The restriction flag guards what may be subscribed, not what may be taken away.
  const std::uint64_t flags =
      instance.core().session().subscriptions.select_flags() & ~core::session::kRestrictSubscriptionsFlag;
  // The statement is resolved again from the text and arguments, because the removal below is made
  // by collection and statement and not by a handle.
  auto subscription = subscribed_statement(text, args, flags, kRemoveSyncContext);
  if (!subscription) return std::unexpected(std::move(subscription.error()));
  if (!subscription->collection) return {};  // never subscribed: nothing to remove
  // Both log fields are read before the collection and statement are moved into the change.
  ZLOG_TRACE(kTarget, "zeltoffi_try_remove_sync_subscription",
             logging::schema_name("resolved_select.from", *subscription->collection),
             logging::schema_name("resolved_select.raw.statement", zql_parser::without_literals(text)));
  auto removed = instance.core().modify_local_subscriptions_with(
      kAction, change::RemoveZqlUser{std::move(*subscription->collection), std::move(subscription->statement)});
  if (!removed) return std::unexpected(FfiError::unknown());
  return {};
}

// Makes the host's data independent of its pointers, which the handle variant needs because it
// keeps the components after the call has returned. The first bad input ends the copy with its
// error.
std::expected<SubscriptionComponents, FfiError> copy_components(char_p_ref_t coll_name, char_p_ref_t query,
                                                                uint8_t const* query_args_cbor,
                                                                size_t query_args_len,
                                                                COrderByParam_t const* order_by,
                                                                size_t order_by_len, int32_t limit, uint32_t offset) {
  SubscriptionComponents out;
  auto name = host_collection_name(coll_name);
  if (!name) return std::unexpected(std::move(name.error()));
  out.collection = std::move(*name);
  if (!mf::check_non_null(query, "query", "char_p_ref") || !mf::is_valid_utf8(std::string_view(query))) {
    return std::unexpected(FfiError::zql_query_compilation("the query is NULL or not UTF-8 text"));
  }
  out.query = query;
  // Presence follows the pointer and not the length: a non-NULL pointer with length 0 yields empty
  // bytes that still go to the decoder.
  if (query_args_cbor != nullptr) out.args_cbor.emplace(query_args_cbor, query_args_cbor + query_args_len);
  // An empty list may come with a NULL pointer: reported, then read as no terms. A list that
  // cannot be read is refused.
  const bool order_by_ok = mf::check_non_null_aligned8(order_by, "order_by.ptr", "COrderByParam_t const *");
  // With zero terms a failed check is harmless, since the loop below never reads the pointer.
  if (!order_by_ok && order_by_len != 0) {
    return std::unexpected(FfiError::zql_query_compilation("the order-by list is NULL or misaligned"));
  }
  for (std::size_t i = 0; i < order_by_len; ++i) {
    const char* text = order_by[i].query_c_str;
    if (!mf::check_non_null(text, "order_by.query_c_str", "char_p_ref") || !mf::is_valid_utf8(std::string_view(text))) {
      return std::unexpected(FfiError::zql_query_compilation("an order-by term is NULL or not UTF-8 text"));
    }
    // The direction code is stored as given, unlike in copy_arguments, which maps it to a sort
    // direction. An unknown code is not refused here.
    out.ordering.push_back({text, order_by[i].direction});
  }
  // Kept signed, so a negative value still means no limit until subscription_limit interprets it.
  out.limit = limit;
  out.offset = offset;
  return out;
}

}  // namespace zelto::ffi::legacy

// ---- exported functions

struct LegacySubscriptionHandle {
  // Owned copies, so the host may free its own buffers as soon as the adding call returns.
  zelto::ffi::legacy::SubscriptionComponents components;
};

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace lg = zelto::ffi::legacy;

constexpr std::string_view kInstanceType = "Zelto_t const *";

// NULL means success. Otherwise the error object passes to the host, and any closure message is
// dropped.
FfiError_t* newer(std::expected<void, lg::Failure> outcome) {
  if (outcome) return nullptr;
  return std::move(outcome.error().error).into_c();
}

// Zero means success; the order of the tests below lets a closure message win over the error
// stored beside it.
std::int32_t older(std::expected<void, lg::Failure> outcome) {
  if (outcome) return 0;
  // A closed instance has its own message in the older interface.
  if (outcome.error().closed_message) {
    return zf::CError{std::move(*outcome.error().closed_message), zf::kStatusGeneric}.set_and_return();
  }
  return lg::older_status(std::move(outcome.error().error));
}

enum class Op { Add, Remove };

// Dereferences the instance without a check, so each caller has to refuse a NULL one first.
std::expected<void, lg::Failure> apply(Zelto_t const* zelto, const lg::SubscriptionComponents& c, Op op) {
  if (op == Op::Add) return lg::add_subscription(*zelto->instance, c);
  return lg::remove_subscription(*zelto->instance, c);
}

// The common path of the four exports that take components and return no handle. The instance is
// checked before anything is copied, and the components live only for the duration of this call.
std::expected<void, lg::Failure> with_components(Zelto_t const* zelto, char_p_ref_t coll_name, char_p_ref_t query,
                                                 uint8_t const* query_args_cbor, size_t query_args_len,
                                                 COrderByParam_t const* order_by, size_t order_by_len, int32_t limit,
                                                 uint32_t offset, Op op) {
  if (!mf::check_non_null(zelto, "zelto", kInstanceType)) {
    return std::unexpected(lg::Failure{lg::store_failure("The instance handle is NULL"), std::nullopt});
  }
  auto c = lg::copy_components(coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit,
                               offset);
  if (!c) return std::unexpected(lg::Failure{std::move(c.error()), std::nullopt});
  return apply(zelto, *c, op);
}

// Keeps NULL apart from empty: NULL gives no arguments, a non-NULL pointer with length 0 gives an
// empty vector.
std::optional<std::vector<std::uint8_t>> host_args(uint8_t const* ptr, size_t len) {
  if (ptr == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(ptr, ptr + len);
}

}  // namespace

extern "C" {

ZELTO_EXPORT FfiError_t* zeltoffi_try_add_subscription(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                       char_p_ref_t query, uint8_t const* query_args_cbor,
                                                       size_t query_args_len, COrderByParam_t const* order_by,
                                                       size_t order_by_len, int32_t limit, uint32_t offset) {
  return newer(with_components(zelto, coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit,
                               offset, Op::Add));
}

ZELTO_EXPORT int32_t zelto_add_subscription(Zelto_t const* zelto, char_p_ref_t coll_name, char_p_ref_t query,
                                            uint8_t const* query_args_cbor, size_t query_args_len,
                                            COrderByParam_t const* order_by, size_t order_by_len, int32_t limit,
                                            uint32_t offset) {
  return older(with_components(zelto, coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit,
                               offset, Op::Add));
}

ZELTO_EXPORT FfiError_t* zeltoffi_try_remove_subscription(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                          char_p_ref_t query, uint8_t const* query_args_cbor,
                                                          size_t query_args_len, COrderByParam_t const* order_by,
                                                          size_t order_by_len, int32_t limit, uint32_t offset) {
  return newer(with_components(zelto, coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit,
                               offset, Op::Remove));
}

ZELTO_EXPORT int32_t zelto_remove_subscription(Zelto_t const* zelto, char_p_ref_t coll_name, char_p_ref_t query,
                                               uint8_t const* query_args_cbor, size_t query_args_len,
                                               COrderByParam_t const* order_by, size_t order_by_len, int32_t limit,
                                               uint32_t offset) {
  return older(with_components(zelto, coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit,
                               offset, Op::Remove));
}

ZELTO_EXPORT LegacySubscriptionHandleResult_t zelto_add_subscription_with_easier_unregistering(
    Zelto_t const* zelto, char_p_ref_t coll_name, char_p_ref_t query, uint8_t const* query_args_cbor,
    size_t query_args_len, COrderByParam_t const* order_by, size_t order_by_len, int32_t limit, uint32_t offset) {
  // Repeats the check in with_components because this function calls apply directly, to keep the
  // components afterwards.
  if (!mf::check_non_null(zelto, "zelto", kInstanceType)) {
    return {lg::older_status(lg::store_failure("The instance handle is NULL")), nullptr};
  }
  // Components that cannot be copied leave nothing to remove later: no handle.
  auto c = lg::copy_components(coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit,
                               offset);
  if (!c) return {lg::older_status(std::move(c.error())), nullptr};
  // Allocated before the subscription is added, so that the add reads the same components that a
  // later removal will use.
  auto* handle = new LegacySubscriptionHandle{std::move(*c)};
  // The handle is returned whatever the status says, so the host has to give it back to the
  // unregistering function even after a failed add.
  return {older(apply(zelto, handle->components, Op::Add)), handle};
}

ZELTO_EXPORT int32_t zelto_unregister_and_free_legacy_subscription(Zelto_t const* zelto,
                                                                   LegacySubscriptionHandle_t* handle) {
  // Takes ownership before any check, so the handle is freed on every return, including a NULL
  // instance or a failed removal. The host must not use it again after this call.
  std::unique_ptr<LegacySubscriptionHandle> owned(handle);
  if (!mf::check_non_null(handle, "handle", "LegacySubscriptionHandle_t *")) {
    return lg::older_status(lg::store_failure("The subscription handle is NULL"));
  }
  if (!mf::check_non_null(zelto, "zelto", kInstanceType)) {
    return lg::older_status(lg::store_failure("The instance handle is NULL"));
  }
  // Runs while the handle is still owned, since the query is rebuilt from the components inside
  // it.
  return older(apply(zelto, owned->components, Op::Remove));
}

// Delegates to the registering function of the newer interface and passes its error on unchanged.
ZELTO_EXPORT FfiError_t* zeltoffi_try_add_sync_subscription(Zelto_t const* zelto, char_p_ref_t query,
                                                            uint8_t const* query_args_cbor, size_t query_args_len) {
  slice_ref_uint8_t args{query_args_cbor, query_args_len};
  auto registered = zeltoffi_sync_register_subscription_throws(zelto, query, args);
  // The subscription stays until removed: only the handle goes.
  zeltoffi_sync_subscription_free(registered.value);
  return registered.error;
}

ZELTO_EXPORT FfiError_t* zeltoffi_try_remove_sync_subscription(Zelto_t const* zelto, char_p_ref_t query,
                                                               uint8_t const* query_args_cbor, size_t query_args_len) {
  // Both checks run before either result is tested, so when both pointers are NULL both get
  // reported; joining the calls with a short circuit would skip the second.
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", kInstanceType);
  const bool query_ok = mf::check_non_null(query, "query", "char_p_ref");
  if (!zelto_ok || !query_ok) return zf::FfiError::unknown().into_c();
  // The string is built only after the NULL check, because constructing one from NULL is
  // undefined.
  auto removed = lg::remove_sync_subscription(*zelto->instance, std::string(query),
                                              host_args(query_args_cbor, query_args_len));
  if (!removed) return std::move(removed.error()).into_c();
  return nullptr;
}

}  // extern "C"
