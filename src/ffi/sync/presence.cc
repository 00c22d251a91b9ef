// The C functions of presence: the graph as JSON, the older single callback, the newer observers
// with their handles, and the local peer metadata every other peer sees.
#include <boost/json.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "auth/identity_source.h"
#include "ffi/errors/error.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/release_callback.h"
#include "ffi/instance/zelto_instance.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "utils/task_executor.h"
#include "zelto.h"

// What the host holds of one observer: it does not keep the instance alive.
struct PresenceObserverHandle {
  std::weak_ptr<zelto::ffi::Zelto> instance;
  zelto::peer::subsystems::mesh::PresenceObserverId id;
};

namespace zelto::ffi {
namespace {

namespace mf = movel_ffi;

constexpr std::size_t kMaxPeerMetadataBytes = 4096;

std::string graph_json(const Zelto& zelto) {
  return block_on_outside_kron_(zelto.runtime_handle(), zelto.core().presence_graph_json());
}

slice_boxed_uint8_t bytes_of(std::string_view text) {
  return mf::into_c(
      mf::ByteSlice::copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// The older callback: the host's context with its retain and release, and the function that
// gets each graph. Calls run one at a time on the blocking pool, never inside the listener.
struct LegacyRegistration {
  RetainedContext context;
  void (*callback)(void*, char const*);
  std::mutex calls;
};

void register_legacy(const Zelto& zelto, void* context, void (*retain)(void*), void (*release)(void*),
                     void (*callback)(void*, char const*)) {
  RetainedContext retained(zelto.release_sender(), context, retain, release);
  std::optional<peer::subsystems::mesh::PresenceObserverCallback> installed;
  if (callback != nullptr) {
    auto registration = std::make_shared<LegacyRegistration>(std::move(retained), callback);
    utils::TaskExecutor executor(zelto.runtime_handle());
    installed.emplace([registration, executor](std::string json) {
      (void)executor.spawn_blocking("presence_callback", [registration, json = std::move(json)] {
        std::lock_guard lock(registration->calls);
        registration->callback(registration->context.context(), json.c_str());
      });
    });
  } else {
    // No callback clears the slot; the context goes back at once, through the release worker.
    RetainedContext dropped = std::move(retained);
  }
  block_on_outside_kron_(zelto.runtime_handle(), zelto.core().set_legacy_presence_callback(std::move(installed)));
}

// The owned-string form of an older host callback.
struct OwnedForward {
  void* context;
  void (*retain)(void*);
  void (*release)(void*);
  void (*callback)(void*, char_p_boxed_t);
};

std::optional<auth::keys::SignedInfo> current_peer_metadata(const Zelto& zelto) {
  auto identity = zelto.core().registry().get<auth::identity_source::IdentitySource>();
  return *(*identity)->signed_peer_metadata().borrow();
}

std::expected<void, FfiError> set_peer_metadata(const Zelto& zelto, std::span<const std::uint8_t> given) {
  std::vector<std::uint8_t> bytes(given.begin(), given.end());
  // A NUL-terminated text is taken as well as a bare buffer.
  if (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  if (bytes.size() > kMaxPeerMetadataBytes) {
    return std::unexpected(FfiError::validation_size_limit_exceeded(bytes.size(), kMaxPeerMetadataBytes));
  }
  boost::system::error_code ec;
  boost::json::value parsed =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ec);
  if (ec) return std::unexpected(FfiError::validation_invalid_json(ec.message()));
  if (!parsed.is_object()) return std::unexpected(FfiError::validation_not_a_map());
  auto identity = zelto.core().registry().get<auth::identity_source::IdentitySource>();
  block_on_outside_kron_(zelto.runtime_handle(), (*identity)->set_and_sign_peer_info(std::move(bytes)));
  return {};
}

}  // namespace
}  // namespace zelto::ffi

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;

extern "C" {

ZELTO_EXPORT char_p_boxed_t zelto_presence_v3(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::static_empty_c_string();
  return mf::CharPBoxed::from_text(zf::graph_json(*zelto->instance)).release();
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_presence_graph(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::into_c(mf::ByteSlice());
  return zf::bytes_of(zf::graph_json(*zelto->instance));
}

ZELTO_EXPORT void zelto_register_presence_callback_v3(Zelto_t* zelto, void* context, void (*retain)(void*),
                                                      void (*release)(void*), void (*callback)(void*, char const*)) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) return;
  zf::register_legacy(*zelto->instance, context, retain, release, callback);
}

ZELTO_EXPORT void zelto_register_presence_callback_v3_owned(Zelto_t* zelto, void* context, void (*retain)(void*),
                                                            void (*release)(void*),
                                                            void (*callback)(void*, char_p_boxed_t)) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) return;
  if (callback == nullptr) {
    zf::register_legacy(*zelto->instance, context, retain, release, nullptr);
    return;
  }
  // The forwarder is the registered context: retaining and releasing it passes through to the
  // host's context, and each borrowed text is copied into an owned one for the host.
  auto* forward = new zf::OwnedForward{context, retain, release, callback};
  zf::register_legacy(
      *zelto->instance, forward,
      [](void* f) {
        auto* fw = static_cast<zf::OwnedForward*>(f);
        if (fw->retain) fw->retain(fw->context);
      },
      [](void* f) {
        auto* fw = static_cast<zf::OwnedForward*>(f);
        if (fw->release) fw->release(fw->context);
        delete fw;
      },
      [](void* f, char const* json) {
        auto* fw = static_cast<zf::OwnedForward*>(f);
        fw->callback(fw->context, mf::CharPBoxed::from_text(json).release());
      });
}

ZELTO_EXPORT void zelto_clear_presence_callback(Zelto_t* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) return;
  const zf::Zelto& instance = *zelto->instance;
  zf::block_on_outside_kron_(instance.runtime_handle(), instance.core().set_legacy_presence_callback(std::nullopt));
}

ZELTO_EXPORT void zelto_clear_presence_v3_callback(Zelto_t* zelto) { zelto_clear_presence_callback(zelto); }

ZELTO_EXPORT FfiResult_PresenceObserverHandle_ptr_t zeltoffi_presence_register_observer_throws(
    Zelto_t const* zelto, BoxDynFnMut1_void_slice_boxed_uint8_t closure) {
  FfiResult_PresenceObserverHandle_ptr_t out{nullptr, nullptr};
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool env_ok = mf::check_non_null(closure.env_ptr, "closure.env_ptr", "void *");
  if (!zelto_ok || !env_ok) {
    out.error = zf::FfiError::unknown().into_c();
    return out;
  }
  struct Observer {
    BoxDynFnMut1_void_slice_boxed_uint8_t closure;
    std::mutex calls;
    ~Observer() {
      if (closure.free) closure.free(closure.env_ptr);
    }
  };
  auto observer = std::make_shared<Observer>();
  observer->closure = closure;
  const zf::Zelto& instance = *zelto->instance;
  auto id = zf::block_on_outside_kron_(
      instance.runtime_handle(), instance.core().presence_register_observer([observer](std::string json) {
        std::lock_guard lock(observer->calls);
        observer->closure.call(observer->closure.env_ptr, zf::bytes_of(json));
      }));
  if (!id) {
    out.error = zf::FfiError::unknown().into_c();
    return out;
  }
  out.value = new PresenceObserverHandle{zelto->instance, *id};
  return out;
}

ZELTO_EXPORT void zeltoffi_presence_observer_cancel(PresenceObserverHandle_t const* handle) {
  if (!mf::check_non_null(handle, "handle", "PresenceObserverHandle_t const *")) return;
  auto instance = handle->instance.lock();
  if (!instance) return;
  zf::block_on_outside_kron_(instance->runtime_handle(), instance->core().presence_observer_cancel(handle->id));
}

ZELTO_EXPORT bool zeltoffi_presence_observer_is_cancelled(PresenceObserverHandle_t const* handle) {
  if (!mf::check_non_null(handle, "handle", "PresenceObserverHandle_t const *")) return true;
  auto instance = handle->instance.lock();
  if (!instance) return true;
  return zf::block_on_outside_kron_(instance->runtime_handle(),
                                    instance->core().presence_observer_is_cancelled(handle->id));
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_presence_observer_id(PresenceObserverHandle_t const* handle) {
  if (!mf::check_non_null(handle, "handle", "PresenceObserverHandle_t const *")) return mf::into_c(mf::ByteSlice());
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(handle->id)));
}

ZELTO_EXPORT void zeltoffi_presence_observer_free(PresenceObserverHandle_t* handle) {
  if (!mf::check_non_null(handle, "handle", "PresenceObserverHandle_t *")) return;
  delete handle;
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_presence_peer_metadata_json(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::into_c(mf::ByteSlice());
  auto metadata = zf::current_peer_metadata(*zelto->instance);
  if (!metadata) return zf::bytes_of("{}");
  const auto& payload = metadata->payload();
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(payload)));
}

ZELTO_EXPORT FfiError_t* zeltoffi_presence_set_peer_metadata_json_throws(Zelto_t const* zelto, uint8_t const* json,
                                                                        size_t len) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool json_ok = mf::check_non_null(json, "json", "uint8_t const *");
  if (!zelto_ok || !json_ok) return zf::FfiError::unknown().into_c();
  return zf::to_record<FfiError_t*>(zf::set_peer_metadata(*zelto->instance, std::span<const std::uint8_t>(json, len)));
}

ZELTO_EXPORT FfiError_t* zeltoffi_presence_try_set_peer_metadata_json(Zelto_t const* zelto, uint8_t const* json,
                                                                     size_t len) {
  return zeltoffi_presence_set_peer_metadata_json_throws(zelto, json, len);
}

}  // extern "C"
