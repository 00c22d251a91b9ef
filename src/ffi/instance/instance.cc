// The C functions that act on an open instance as a whole: closing, freeing, the system
// parameter reads, the persistence directory, the protocol upgrade, the manual garbage
// collection and the transport-condition callback.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "ffi/errors/error.h"
#include "ffi/errors/last_error.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "text_utils/utf8.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

namespace mf = movel_ffi;

constexpr std::string_view kTarget = "zeltoffi::zelto";

runtime::Task<void> close_core(core::ZeltoCore core) { co_await core.close(); }

void close_instance(const Zelto& zelto) {
  block_on_outside_kron_(zelto.runtime_handle(), close_core(zelto.core()));
}

// The protocol flag that refuses sync with v3 peers.
constexpr std::uint8_t kProtocolFlagNoV3 = 3;

runtime::Task<std::int32_t> disable_sync_with_v3(core::ZeltoCore core) {
  std::vector<std::uint8_t> flags{kProtocolFlagNoV3};
  bool upgraded = co_await core.perform_out_of_band_upgrade(std::move(flags));
  if (upgraded) co_return 0;
  set_thread_local_error_message(
      std::string_view("Performing the upgrade to disable sync with v3 peers failed. Error: ()."));
  co_return 1;
}

runtime::Task<std::int32_t> run_garbage_collection(core::ZeltoCore core) {
  bool ok = co_await core.run_replication_gc();
  if (ok) co_return 0;
  // The detail stays here: the host only learns that the run failed.
  set_thread_local_error_message(std::string_view("Garbage collection failed"));
  co_return 1;
}

template <class T>
std::expected<T, FfiError> system_parameter(const ::Zelto* zelto, const char* name) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *") || !mf::check_non_null(name, "name", "char_p_ref")) {
    return std::unexpected(FfiError::unknown());
  }
  auto store = zelto->instance->core().registry().get<configuration::ParameterStore>();
  auto value = store->get_value(std::string_view(name));
  store.reset();
  if (!value) return std::unexpected(FfiError::parameter_query(std::move(value.error())));
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (const auto* n = value->if_u64()) return *n;
    return std::unexpected(FfiError::parameter_query(configuration::Error::type_mismatch("Value is not u64")));
  } else {
    if (const auto* b = value->if_bool()) return *b;
    return std::unexpected(FfiError::parameter_query(configuration::Error::type_mismatch("Value is not bool")));
  }
}

// The path's bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  return text_utils::utf8_lossy(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace
}  // namespace zelto::ffi

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;

extern "C" {

ZELTO_EXPORT void zelto_shutdown(Zelto_t* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) return;
  zf::close_instance(*zelto->instance);
}

ZELTO_EXPORT void zelto_free(Zelto_t* zelto) {
  if (zelto == nullptr) {
    ZLOG_ERROR(zf::kTarget, "Refusing to deallocate a NULL Zelto");
    return;
  }
  zf::close_instance(*zelto->instance);
  ZLOG_DEBUG(zf::kTarget, "Deallocating Zelto");
  // Releases the handle's reference on this thread; the record goes now when it was the last.
  delete zelto;
  ZLOG_DEBUG(zf::kTarget, "Deallocated Zelto");
}

ZELTO_EXPORT int32_t zelto_disable_sync_with_v3(Zelto_t* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) return 1;
  const zf::Zelto& instance = *zelto->instance;
  return zf::block_on_outside_kron_(instance.runtime_handle(), zf::disable_sync_with_v3(instance.core()));
}

ZELTO_EXPORT int32_t zelto_run_garbage_collection(Zelto_t* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) return 1;
  const zf::Zelto& instance = *zelto->instance;
  return zf::block_on_outside_kron_(instance.runtime_handle(), zf::run_garbage_collection(instance.core()));
}

ZELTO_EXPORT FfiResult_uint64_t zeltoffi_zelto_get_system_parameter_u64(Zelto_t const* zelto, char_p_ref_t name) {
  return zf::to_record<FfiResult_uint64_t>(zf::system_parameter<std::uint64_t>(zelto, name));
}

ZELTO_EXPORT FfiResult_bool_t zeltoffi_zelto_get_system_parameter_bool(Zelto_t const* zelto, char_p_ref_t name) {
  return zf::to_record<FfiResult_bool_t>(zf::system_parameter<bool>(zelto, name));
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_zelto_absolute_persistence_directory(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::static_empty_c_string();
  const std::string bytes = zelto->instance->core().persistence_directory().path().string();
  return mf::CharPBoxed::from_text(zf::lossy_utf8(bytes)).release();
}

ZELTO_EXPORT void zelto_register_transport_condition_changed_callback(
    Zelto_t* zelto, void* context, void (*retain)(void*), void (*release)(void*),
    void (*callback)(void*, ConditionSource_t, TransportCondition_t)) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) return;
  const zf::Zelto& instance = *zelto->instance;
  zf::RetainedContext retained(instance.release_sender(), context, retain, release);
  std::unique_ptr<zf::ConditionCallback> condition_callback;
  if (callback != nullptr) {
    condition_callback = std::make_unique<zf::ConditionCallback>(std::move(retained), callback);
  } else {
    // No callback: the context goes back at once, through the release worker.
    zf::RetainedContext dropped = std::move(retained);
  }
  // After the transports have shut down the handler is dropped at once, which gives the context
  // back.
  std::optional<zelto::peer::subsystems::transport::ConditionHandler> handler;
  if (condition_callback) {
    handler.emplace([callback = std::move(condition_callback)](std::uint32_t source, std::uint32_t condition) {
      (*callback)(source, condition);
    });
  }
  zf::block_on_outside_kron_(instance.runtime_handle(), instance.core().set_transport_condition_handler(std::move(handler)));
}

}  // extern "C"
