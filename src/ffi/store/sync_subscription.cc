/*
 * Exported functions check the host's raw pointers, copy its query and argument bytes, and pass
 * them to the shared registration code, which compiles the SELECT and adds it to the core's local
 * subscriptions. What the host gets back is a heap object holding its own copies and a share of
 * the instance, so query, arguments, id and priority are answered from that object alone.
 * Cancelling, testing for cancellation and listing go back to the core through the same instance.
 * Listing makes new handle objects, separate from those given out at registration. Each handle,
 * however obtained, is freed on its own, and cancelling does not free it.
 */
#include "ffi/store/sync_subscription.h"

#include "ffi/store/observer.h"

#include <span>
#include <utility>

#include "core/session/session.h"
#include "core/session/subscriptions.h"
#include "ffi/errors/result.h"
#include "ffi/instance/zelto_instance.h"
#include "ffi/store/zql/ffi_access.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::ffi {

namespace {
constexpr std::string_view kTarget = "zeltoffi::store::sync_subscription";
}  // namespace

// Arguments are decoded before the text is checked, so when both are bad the host sees the
// argument error. Without `args` the statement is compiled with a default-made, empty
// QueryArguments.
std::expected<core::session::ZqlSubscription, FfiError> subscribed_statement(
    const std::string& text, const std::optional<std::vector<std::uint8_t>>& args, std::uint64_t flags,
    std::string_view context) {
  core::session::QueryArguments arguments;
  if (args) {
    auto decoded = args_from_cbor_bytes(*args);
    if (!decoded) return std::unexpected(FfiError::zql_invalid_query_args(std::move(decoded.error())));
    arguments = std::move(*decoded);
  }
  auto checked = statement_text(text);
  // Only the verdict of `statement_text` is used; the compile below reads the original `text`.
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto subscription = core::session::Subscriptions::zql_subscription(text, arguments, flags, context);
  if (!subscription) return std::unexpected(select_refusal_error(std::move(subscription.error())));
  return std::move(*subscription);
}

// Switches on the raw value because a C host can pass a number outside the enumeration; such a
// value, 4 or -1 say, falls to `default` and comes back empty. Background is the choice that maps
// to the code named kBulk.
std::optional<std::uint16_t> priority_code(FfiSyncPriority_t priority) {
  switch (priority) {
    case FFI_SYNC_PRIORITY_HIGH:
      return types::Priority::kHigh;
    case FFI_SYNC_PRIORITY_NORMAL:
      return types::Priority::kNormal;
    case FFI_SYNC_PRIORITY_LOW:
      return types::Priority::kLow;
    case FFI_SYNC_PRIORITY_BACKGROUND:
      return types::Priority::kBulk;
    default:
      return std::nullopt;
  }
}

// Total over all 16-bit codes, so a stored code no host could choose still reads as something. 399
// is raised to 600 and reads Normal; 500 is below 800 but not exactly 400, so Normal too; 850 is
// past 800 and reads Background. Only the four codes of `priority_code` make the round trip
// unchanged.
FfiSyncPriority_t priority_of_code(std::uint16_t code) {
  // The library's own System priority is shown to hosts as Normal.
  if (code < types::Priority::kHigh) code = types::Priority::kNormal;
  // High and Low match one exact code each, while Normal and Background take the ranges around
  // them.
  if (code < types::Priority::kLow) {
    return code == types::Priority::kHigh ? FFI_SYNC_PRIORITY_HIGH : FFI_SYNC_PRIORITY_NORMAL;
  }
  return code == types::Priority::kLow ? FFI_SYNC_PRIORITY_LOW : FFI_SYNC_PRIORITY_BACKGROUND;
}

// `priority` is stored as given, with no range check here; the exported functions pass only codes
// that come from `priority_code` or kNormal.
std::expected<SubscriptionHandle, FfiError> register_sync_subscription(
    const core::ZeltoCore& core, std::string_view action, const std::string& text,
    const std::optional<std::vector<std::uint8_t>>& args, std::uint64_t flags, std::uint16_t priority) {
  auto subscription = subscribed_statement(text, args, flags, kSyncSubscriptionContext);
  if (!subscription) return std::unexpected(std::move(subscription.error()));
  // What would it sync? A SELECT that reads no collection subscribes to nothing.
  if (!subscription->collection) {
    return std::unexpected(FfiError::zql_unsupported("sync subscription without a collection"));
  }
  // Has to come before the change is built, which moves the collection name out of `subscription`.
  // The statement is logged with its literals removed.
  ZLOG_TRACE(kTarget, "zeltoffi_try_add_sync_subscription", logging::schema_name("resolved_select.from", *subscription->collection),
             logging::schema_name("resolved_select.raw.statement", zql_parser::without_literals(text)));
  auto handle = core.modify_local_subscriptions_with(action, sync_docs::local_subscriptions::change::AddZqlUser{
      std::move(*subscription->collection), std::move(subscription->statement), types::Priority{priority}});
  // Two layers are unwrapped: a failed outer result means the change could not be made and becomes
  // the unknown error, while a success without an id breaks what an add promises and panics.
  if (!handle) return std::unexpected(FfiError::unknown());
  if (!*handle) zelto::panic("bug: expected id to be returned after inserting subscription");
  return **handle;
}

}  // namespace zelto::ffi

// ---- exported functions

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;

constexpr std::string_view kHandleType = "FfiSyncSubscription_t const *";
constexpr std::string_view kRegisterAction = "register a sync subscription";
constexpr std::string_view kCancelAction = "cancel a sync subscription";
constexpr std::string_view kListAction = "list sync subscriptions";

using Out = std::expected<FfiSyncSubscription_t*, zf::FfiError>;

// A null pointer with length 0 is the answer for a null handle, for absent arguments and for
// arguments that give no JSON, so the host cannot tell these apart by the slice.
slice_boxed_uint8_t no_subscription_bytes() { return slice_boxed_uint8_t{nullptr, 0}; }
slice_boxed_uint8_t subscription_bytes_of(std::span<const std::uint8_t> bytes) { return mf::into_c(mf::ByteSlice::copy_of(bytes)); }

// Shared by both register functions. An empty `priority` stands for a choice already reported by
// the caller and ends in the unknown error, with nothing registered.
FfiResult_FfiSyncSubscription_ptr_t register_with(Zelto_t const* zelto, char_p_ref_t query, slice_ref_uint8_t args_cbor,
                                                  std::optional<std::uint16_t> priority) {
  // Both checks run before either result is tested, so a call with two null pointers reports both.
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool query_ok = mf::check_non_null(query, "query", "char_p_ref");
  if (!zelto_ok || !query_ok || !priority) {
    return zf::to_record<FfiResult_FfiSyncSubscription_ptr_t>(Out(std::unexpect, zf::FfiError::unknown()));
  }
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  std::optional<std::vector<std::uint8_t>> args;
  // The pointer, not the length, decides whether arguments exist: a non-null pointer with length 0
  // gives a present but empty buffer, which still goes to the CBOR decoder.
  if (args_cbor.ptr != nullptr) args.emplace(args_cbor.ptr, args_cbor.ptr + args_cbor.len);
  std::string text(query);
  const std::uint64_t flags = instance->core().session().subscriptions.select_flags();
  auto handle = zf::register_sync_subscription(instance->core(), kRegisterAction, text, args, flags, *priority);
  if (!handle) return zf::to_record<FfiResult_FfiSyncSubscription_ptr_t>(Out(std::unexpect, std::move(handle.error())));
  // Registration took `text` and `args` by const reference, so they can be moved into the handle
  // now. On the error path above no handle is allocated.
  return zf::to_record<FfiResult_FfiSyncSubscription_ptr_t>(
      Out(new FfiSyncSubscription_t{std::move(text), std::move(args), std::move(instance), *handle, *priority}));
}

}  // namespace

extern "C" {

// Matches the priority `zeltoffi_sync_register_subscription_throws` uses, so unchanged options
// register just as that call does.
ZELTO_EXPORT FfiSyncSubscriptionOptions_t zeltoffi_sync_subscription_options_make(void) {
  return FfiSyncSubscriptionOptions_t{FFI_SYNC_PRIORITY_NORMAL, 0};
}

ZELTO_EXPORT FfiResult_FfiSyncSubscription_ptr_t zeltoffi_sync_register_subscription_throws(Zelto_t const* zelto,
                                                                                            char_p_ref_t query,
                                                                                            slice_ref_uint8_t args_cbor) {
  return register_with(zelto, query, args_cbor, zelto::types::Priority::kNormal);
}

ZELTO_EXPORT FfiResult_FfiSyncSubscription_ptr_t zeltoffi_sync_register_subscription_with_options_throws(
    Zelto_t const* zelto, char_p_ref_t query, slice_ref_uint8_t args_cbor, FfiSyncSubscriptionOptions_t options) {
  // A priority outside the enumeration is refused rather than read by its low bits, which would
  // sync the subscription at a priority the host never chose.
  auto priority = zf::priority_code(options.priority);
  // Only reports; the empty value then travels into `register_with`, which also checks the
  // pointers before refusing.
  if (!priority) {
    mf::report_invalid_value("options.priority", "zeltoffi::store::sync_subscription::FfiSyncPriority", options.priority);
  }
  return register_with(zelto, query, args_cbor, priority);
}

// The outcome is dropped, so the host learns of no failure here. The handle object stays readable
// and must still be freed.
ZELTO_EXPORT void zeltoffi_sync_subscription_cancel(FfiSyncSubscription_t const* subscription) {
  if (!mf::check_non_null(subscription, "subscription", kHandleType)) return;
  (void)subscription->instance->core().modify_local_subscriptions_with(
      kCancelAction, zelto::sync_docs::local_subscriptions::change::Cancel{subscription->handle});
}

// Asks the current set each time rather than a flag in the handle. A null handle or a set that
// cannot be reached counts as cancelled.
ZELTO_EXPORT bool zeltoffi_sync_subscription_is_cancelled(FfiSyncSubscription_t const* subscription) {
  if (!mf::check_non_null(subscription, "subscription", kHandleType)) return true;
  auto set = subscription->instance->core().local_subscriptions(kListAction);
  if (!set) return true;
  return !(*set)->manager().borrow()->is_user_subscription(subscription->handle);
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_sync_subscription_id(FfiSyncSubscription_t const* subscription) {
  if (!mf::check_non_null(subscription, "subscription", kHandleType)) return no_subscription_bytes();
  return subscription_bytes_of(subscription->handle.to_ffi());
}

ZELTO_EXPORT FfiSyncPriority_t zeltoffi_sync_subscription_priority(FfiSyncSubscription_t const* subscription) {
  if (!mf::check_non_null(subscription, "subscription", kHandleType)) return FFI_SYNC_PRIORITY_NORMAL;
  return zf::priority_of_code(subscription->priority);
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_sync_subscription_query_string(FfiSyncSubscription_t const* subscription) {
  if (!mf::check_non_null(subscription, "subscription", kHandleType)) return nullptr;
  return mf::CharPBoxed::from_text(subscription->query).release();
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_sync_subscription_query_arguments_cbor(
    FfiSyncSubscription_t const* subscription) {
  if (!mf::check_non_null(subscription, "subscription", kHandleType)) return no_subscription_bytes();
  if (!subscription->arguments) return no_subscription_bytes();
  return subscription_bytes_of(*subscription->arguments);
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_sync_subscription_query_arguments_json(
    FfiSyncSubscription_t const* subscription) {
  if (!mf::check_non_null(subscription, "subscription", kHandleType)) return no_subscription_bytes();
  auto json = zf::arguments_as_json(subscription->arguments);
  if (!json) return no_subscription_bytes();
  // The span only views the local `json`, so the bytes must be copied before this function
  // returns.
  return subscription_bytes_of(std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
}

// Sends no Cancel to the core, and null is allowed, as deleting it does nothing. The handle's
// share of the instance is released with it.
ZELTO_EXPORT void zeltoffi_sync_subscription_free(FfiSyncSubscription_t* subscription) { delete subscription; }

// A null or closed instance gives an empty list, not an error.
ZELTO_EXPORT Vec_FfiSyncSubscription_ptr_t zeltoffi_sync_subscriptions(Zelto_t const* zelto) {
  std::vector<FfiSyncSubscription_t*> handles;
  if (mf::check_non_null(zelto, "zelto", "Zelto_t const *")) {
    std::shared_ptr<zf::Zelto> instance = zelto->instance;
    if (auto set = instance->core().local_subscriptions(kListAction)) {
      // Copied out under one short read lock; the host's handles are made after it.
      struct Listed {
        zf::SubscriptionHandle handle;
        std::string text;
        std::optional<std::vector<std::uint8_t>> arguments;
        std::uint16_t priority;
      };
      std::vector<Listed> listed;
      {
        // The borrow lasts until the inner block closes, so everything needed later must be copied
        // into `listed` before then.
        auto current = (*set)->manager().borrow();
        for (auto& [handle, subscription] : current->user_subscriptions()) {
          // An older-language query without a ZQL form has no statement to show.
          const auto* statement = subscription.query.statement();
          // Skipped entries make the list shorter than the set.
          if (statement == nullptr) continue;
          auto arguments = subscription.zql_query_arguments();
          const auto priority = current->handle_priority(handle);
          listed.push_back({handle, statement->e, arguments ? std::move(*arguments) : std::nullopt,
                            priority ? priority->code : zelto::types::Priority::kNormal});
        }
      }
      // `instance` is copied, not moved, since each handle needs its own share.
      for (auto& l : listed) {
        handles.push_back(
            new FfiSyncSubscription_t{std::move(l.text), std::move(l.arguments), instance, l.handle, l.priority});
      }
    }
  }
  auto [ptr, len, cap] = mf::CVec<FfiSyncSubscription_t*>::from_elements(std::move(handles)).release();
  return Vec_FfiSyncSubscription_ptr_t{ptr, len, cap};
}

// Expects the pointer and capacity as `zeltoffi_sync_subscriptions` returned them; the length
// plays no part, being adopted as 0. Each handle is still freed with
// `zeltoffi_sync_subscription_free`.
ZELTO_EXPORT void zeltoffi_sync_subscriptions_free_sparse(Vec_FfiSyncSubscription_ptr_t subscriptions) {
  if (!mf::check_non_null_aligned8(subscriptions.ptr, "subscriptions.ptr", "FfiSyncSubscription_t **")) return;
  // The handles were taken out by the host: only the array goes.
  auto array = mf::CVec<FfiSyncSubscription_t*>::adopt(subscriptions.ptr, 0, subscriptions.cap);
}

}  // extern "C"
