// The C functions of sync and transports: argument checks, CBOR in and out, and the errors as
// the host reads them. The state machine they drive is the core's.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "core/transport_sync/platform.h"
#include "core/transport_sync/sdk_transports_error.h"
#include "core/transport_sync/transport_sync.h"
#include "ffi/errors/error.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "types/ids/transport_config.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

namespace mf = movel_ffi;
namespace ts = core::transport_sync;

constexpr std::string_view kTarget = "zeltoffi::zelto";

const std::shared_ptr<ts::SharedTransportSync>& state_machine(const Zelto& zelto) {
  return zelto.core().transport_sync();
}

runtime::Task<std::expected<void, FfiError>> start_sync(std::shared_ptr<ts::SharedTransportSync> machine) {
  auto started = co_await machine->start_sync();
  if (started) co_return std::expected<void, FfiError>();
  if (started.error().kind == ts::StartSyncError::Kind::AuthenticationExpirationHandlerMissing) {
    co_return std::unexpected(FfiError::authentication_expiration_handler_missing());
  }
  co_return std::unexpected(FfiError::transport(std::move(started.error().message)));
}

std::expected<void, FfiError> set_transport_config(const Zelto& zelto, std::span<const std::uint8_t> cbor,
                                                   bool validate) {
  auto config = types::TransportConfig::from_cbor(cbor);
  if (!config) {
    ZLOG_ERROR(kTarget, "Failed to deserialize transport config", logging::field("error", config.error().message));
    return std::unexpected(FfiError::cbor_invalid(std::move(config.error())));
  }
  if (validate) {
    if (auto valid = config->validate(); !valid) {
      return std::unexpected(FfiError::validation_invalid_transport_config(valid.error().to_string()));
    }
  }
  block_on_outside_kron_(zelto.runtime_handle(), state_machine(zelto)->set_transport_config(std::move(*config)));
  return {};
}

slice_boxed_uint8_t cbor_of(const types::TransportConfig& config) {
  auto cbor = config.to_cbor();
  if (!cbor) {
    // Only a record that never came from CBOR can fail (a path that is not UTF-8).
    ZLOG_ERROR(kTarget, "Failed to serialize transport config", logging::field("error", cbor.error().message));
    return mf::into_c(mf::ByteSlice());
  }
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(*cbor)));
}

}  // namespace
}  // namespace zelto::ffi

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace ts = zelto::core::transport_sync;

extern "C" {

ZELTO_EXPORT FfiError_t* zeltoffi_zelto_try_start_sync(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return zf::FfiError::unknown().into_c();
  const zf::Zelto& instance = *zelto->instance;
  return zf::to_record<FfiError_t*>(
      zf::block_on_outside_kron_(instance.runtime_handle(), zf::start_sync(zf::state_machine(instance))));
}

ZELTO_EXPORT void zeltoffi_zelto_stop_sync(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return;
  const zf::Zelto& instance = *zelto->instance;
  zf::block_on_outside_kron_(instance.runtime_handle(), zf::state_machine(instance)->stop_sync());
}

ZELTO_EXPORT bool zeltoffi_zelto_is_sync_active(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return false;
  const zf::Zelto& instance = *zelto->instance;
  return zf::block_on_outside_kron_(instance.runtime_handle(), zf::state_machine(instance)->is_sync_active());
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_zelto_transport_config(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::into_c(mf::ByteSlice());
  const zf::Zelto& instance = *zelto->instance;
  zelto::types::TransportConfig config =
      zf::block_on_outside_kron_(instance.runtime_handle(), zf::state_machine(instance)->transport_config());
  return zf::cbor_of(config);
}

ZELTO_EXPORT FfiError_t* zeltoffi_zelto_try_set_transport_config(Zelto_t const* zelto, slice_ref_uint8_t cbor,
                                                                 bool validate) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool cbor_ok = mf::check_slice_ref(cbor, "cbor");
  if (!zelto_ok || !cbor_ok) return zf::FfiError::unknown().into_c();
  return zf::to_record<FfiError_t*>(
      zf::set_transport_config(*zelto->instance, std::span<const std::uint8_t>(cbor.ptr, cbor.len), validate));
}

ZELTO_EXPORT void zeltoffi_zelto_set_cloud_sync_enabled(Zelto_t const* zelto, bool enabled) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return;
  const zf::Zelto& instance = *zelto->instance;
  zf::block_on_outside_kron_(instance.runtime_handle(), zf::state_machine(instance)->set_cloud_sync_enabled(enabled));
}

ZELTO_EXPORT void zelto_invalidate_tcp_listeners(Zelto_t* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) return;
  const zf::Zelto& instance = *zelto->instance;
  zf::block_on_outside_kron_(instance.runtime_handle(), zf::state_machine(instance)->invalidate_tcp_listeners());
}

ZELTO_EXPORT char_p_boxed_t zelto_transports_diagnostics(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::static_empty_c_string();
  const zf::Zelto& instance = *zelto->instance;
  return mf::CharPBoxed::from_text(
             zf::block_on_outside_kron_(instance.runtime_handle(), instance.core().transports_diagnostics()))
      .release();
}

ZELTO_EXPORT void zeltoffi_transports_update_app_in_foreground(Zelto_t const*, bool) {}

ZELTO_EXPORT void zeltoffi_transports_refresh_permissions(Zelto_t const*) {}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_transport_config_new(void) {
  return zf::cbor_of(zelto::types::TransportConfig::new_default());
}

ZELTO_EXPORT bool zelto_sdk_transports_init(SdkTransportsError_t* error) {
  if (!mf::check_non_null(error, "error", "SdkTransportsError_t *")) return false;
  auto initialised = ts::process_platform().init();
  if (initialised) return true;
  *error = static_cast<SdkTransportsError_t>(
      ts::sdk_transports_error_from_code(static_cast<std::int64_t>(initialised.error())));
  return false;
}

ZELTO_EXPORT SdkTransportsError_t* zelto_sdk_transports_error_new(void) {
  return new SdkTransportsError_t(SDK_TRANSPORTS_ERROR_NONE);
}

ZELTO_EXPORT SdkTransportsError_t zelto_sdk_transports_error_value(SdkTransportsError_t const* error) {
  if (!mf::check_non_null(error, "error", "SdkTransportsError_t const *")) return SDK_TRANSPORTS_ERROR_GENERIC;
  return *error;
}

ZELTO_EXPORT void zelto_sdk_transports_error_free(SdkTransportsError_t* error) {
  if (!mf::check_non_null(error, "error", "SdkTransportsError_t *")) return;
  delete error;
}

ZELTO_EXPORT char const* zelto_sdk_transports_error_description(SdkTransportsError_t error) {
  return ts::description(error);
}

ZELTO_EXPORT bool zelto_sdk_transports_set_android_context(void*) { return false; }

ZELTO_EXPORT bool zelto_sdk_transports_android_is_inited(void) { return false; }

ZELTO_EXPORT char_p_boxed_t zelto_sdk_transports_android_missing_permissions(void) {
  return mf::static_empty_c_string();
}

ZELTO_EXPORT void* zelto_sdk_transports_android_missing_permissions_jni_array(void) { return nullptr; }

ZELTO_EXPORT void zelto_sdk_transports_android_shutdown(void*) {}

}  // extern "C"
