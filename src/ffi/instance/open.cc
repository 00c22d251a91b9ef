// The C functions that open an instance, and the two that hand out configuration records.
// Every opening builds the instance's own runtime first, then runs the construction on it:
// the blocking forms on a bridge thread that blocks on the runtime, the asynchronous form as a
// task "open" of that runtime. Opening reports its failures; it never ends the process for
// them (only a runtime that cannot be built at all does).
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/zelto_config.h"
#include "ffi/errors/error.h"
#include "ffi/errors/last_error.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/identity/identity_config.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "logging/lume_peer.h"
#include "logging/panic.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/closure.h"
#include "movel_ffi/slice.h"
#include "runtime/instance_runtime.h"
#include "utils/kron.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

namespace mf = movel_ffi;

constexpr std::string_view kTarget = "zeltoffi::zelto";

using DecodedConfig = std::expected<core::ZeltoConfig, cbor::Error>;
using OpenOutcome = std::expected<::Zelto*, FfiError>;
using Continuation = mf::BoxDynFnMut1<BoxDynFnMut1_void_FfiResult_Zelto_ptr_t>;

std::unique_ptr<runtime::TaskRuntime> new_runtime() {
  // Every opening reports panics into the log and flushes the on-disk logs before the end; once
  // the host has a panic handler of its own this installs nothing.
  logging::init_panic(logging::PanicConfig{std::string(logging::lume_peer::kPanicSupportLine)},
                      [] { logging::lume_peer::flush_rotating_file(); }, {}, true);
  auto rt = runtime::TaskRuntime::create();
  if (!rt) zelto::panic("called `Result::unwrap()` on an `Err` value: " + rt.error().message());
  return std::make_unique<runtime::TaskRuntime>(std::move(*rt));
}

DecodedConfig decode(slice_ref_uint8_t cbor) {
  // A NULL pointer was reported by the argument check; it reads as no bytes at all.
  if (cbor.ptr == nullptr) return core::ZeltoConfig::from_cbor({});
  return core::ZeltoConfig::from_cbor(std::span<const std::uint8_t>(cbor.ptr, cbor.len));
}

std::string persistence_directory_debug(const core::ZeltoConfig& config) {
  if (!config.persistence_directory) return "None";
  return "Some(\"" + config.persistence_directory->string() + "\")";
}

// Checks the decoded configuration and builds the instance; `runtime` stays with the caller
// when it fails.
runtime::Task<OpenOutcome> open_future(std::unique_ptr<runtime::TaskRuntime>& runtime, DecodedConfig config,
                                       std::int32_t mode, std::string root) {
  if (!config) co_return OpenOutcome(std::unexpect, FfiError::validation_invalid_zelto_config(config.error().message));
  ZLOG_TRACE(kTarget, "zelto_open", logging::field("persistence_directory", persistence_directory_debug(*config)));
  auto built = co_await Zelto::create(runtime, std::move(*config), std::move(root), mode);
  if (!built) co_return OpenOutcome(std::unexpect, std::move(built.error()));
  co_return OpenOutcome(new ::Zelto{std::move(*built)});
}

OpenOutcome open_blocking(DecodedConfig config, std::int32_t mode, std::string root) {
  std::unique_ptr<runtime::TaskRuntime> runtime = new_runtime();
  const runtime::Handle handle = runtime->handle();
  OpenOutcome outcome = block_on_bridge_thread(handle, open_future(runtime, std::move(config), mode, std::move(root)));
  // After a failure the runtime is still here: released on this thread, which is none of its
  // own, so its threads have ended when the error is returned.
  runtime.reset();
  return outcome;
}

// Hands a runtime whose task is running on it to a thread of its own for the release, which
// waits for the runtime's threads (this one included) to finish.
void release_off_runtime(std::unique_ptr<runtime::TaskRuntime> runtime) {
  if (!runtime) return;
  try {
    std::thread([rt = std::move(runtime)]() mutable { rt.reset(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the runtime's own drop hands the work to its drop thread.
  }
}

runtime::Task<void> open_task(std::unique_ptr<runtime::TaskRuntime> runtime, DecodedConfig config, std::int32_t mode,
                              std::string root, Continuation continuation) {
  OpenOutcome outcome = co_await open_future(runtime, std::move(config), mode, std::move(root));
  continuation(to_record<FfiResult_Zelto_ptr_t>(std::move(outcome)));
  {
    Continuation done = std::move(continuation);  // freed right after its one call
  }
  release_off_runtime(std::move(runtime));
}

// The configuration the older constructors make of their parameters.
core::ZeltoConfig old_constructor_parameters_to_zelto_config(auth::identity_config::IdentityConfig identity,
                                                             std::string working_directory,
                                                             const char* passphrase) {
  namespace ic = auth::identity_config;
  core::ZeltoConfig config = core::ZeltoConfig::quick_start_default();
  if (auto* offline = std::get_if<ic::OfflinePlaygroundIdentityConfig>(&identity)) {
    if (offline->app_id) config.database_id.text = *offline->app_id;
  } else if (auto* shared = std::get_if<ic::SharedKeyIdentityConfig>(&identity)) {
    config.database_id.text = shared->app_id;
    config.connect.mode = core::ZeltoConfigConnect::LumePeersOnly{shared->private_key};
  } else {
    config.connect.mode = core::ZeltoConfigConnect::SmuggledIdentityConfig{std::move(identity)};
  }
  config.persistence_directory = std::filesystem::path(std::move(working_directory));
  if (passphrase != nullptr) config.experimental.passphrase.emplace(std::string(passphrase));
  return config;
}

// Takes the host's identity record (freeing it) and opens with the older parameters.
OpenOutcome open_old(const char* working_directory, IdentityConfig_t* identity, const char* passphrase,
                     std::int32_t mode) {
  const bool dir_ok = mf::check_non_null(working_directory, "working_directory", "char_p_ref");
  const bool identity_ok = mf::check_non_null(identity, "identity_config", "IdentityConfig_t *");
  std::unique_ptr<::IdentityConfig> owned(reinterpret_cast<::IdentityConfig*>(identity));
  if (!dir_ok || !identity_ok) {
    return OpenOutcome(std::unexpect, FfiError::validation_invalid_zelto_config(
                                          "a working directory and an identity configuration are required"));
  }
  core::ZeltoConfig config =
      old_constructor_parameters_to_zelto_config(std::move(owned->config), working_directory, passphrase);
  owned.reset();
  return open_blocking(std::move(config), mode, std::string());
}

::Zelto* make_or_report(const char* working_directory, IdentityConfig_t* identity, std::int32_t mode) {
  OpenOutcome outcome = open_old(working_directory, identity, nullptr, mode);
  if (outcome) return *outcome;
  // These constructors have no error record to return; ending the process for an ordinary
  // failure (a directory another instance holds, a wrong passphrase) would take the host down
  // with it. The host learns of the failure through the null handle and the last-error message.
  const std::string text = "Failed to instantiate zelto: " + escape_inner_nul(outcome.error().description());
  ZLOG_ERROR(kTarget, text);
  set_thread_local_error_message(text);
  return nullptr;
}

std::string root_text(const char* root) {
  // The root is required; a NULL one was reported by the argument check and reads as none.
  return root == nullptr ? std::string() : std::string(root);
}

}  // namespace
}  // namespace zelto::ffi

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;

extern "C" {

ZELTO_EXPORT FfiResult_Zelto_ptr_t zeltoffi_zelto_open_throws(slice_ref_uint8_t config_cbor,
                                                              TransportConfigMode_t transport_config_mode,
                                                              char_p_ref_t default_root_directory) {
  (void)mf::check_slice_ref(config_cbor, "config_cbor");
  (void)mf::check_non_null(default_root_directory, "default_root_directory", "char_p_ref");
  auto config = zf::decode(config_cbor);
  return zf::to_record<FfiResult_Zelto_ptr_t>(
      zf::open_blocking(std::move(config), transport_config_mode, zf::root_text(default_root_directory)));
}

ZELTO_EXPORT void zeltoffi_zelto_open_async_throws(slice_ref_uint8_t config_cbor,
                                                   TransportConfigMode_t transport_config_mode,
                                                   char_p_ref_t default_root_directory,
                                                   BoxDynFnMut1_void_FfiResult_Zelto_ptr_t continuation) {
  (void)mf::check_slice_ref(config_cbor, "config_cbor");
  (void)mf::check_non_null(default_root_directory, "default_root_directory", "char_p_ref");
  (void)mf::check_non_null(continuation.env_ptr, "continuation.env_ptr", "void *");
  auto config = zf::decode(config_cbor);
  std::string root = zf::root_text(default_root_directory);
  std::unique_ptr<zelto::runtime::TaskRuntime> runtime = zf::new_runtime();
  const zelto::runtime::Handle handle = runtime->handle();
  zf::Continuation owned(continuation);
  auto span = zelto::logging::Span(zelto::logging::Level::Debug, "open");
  zf::spawn_unscoped(handle, zelto::utils::TaskSpan{std::move(span), "open"},
                     zf::open_task(std::move(runtime), std::move(config), transport_config_mode, std::move(root),
                                   std::move(owned)));
}

ZELTO_EXPORT FfiResult_Zelto_ptr_t zeltoffi_zelto_try_new_blocking(char_p_ref_t working_directory,
                                                                   IdentityConfig_t* identity_config,
                                                                   char_p_ref_t passphrase,
                                                                   TransportConfigMode_t transport_config_mode) {
  return zf::to_record<FfiResult_Zelto_ptr_t>(
      zf::open_old(working_directory, identity_config, passphrase, transport_config_mode));
}

ZELTO_EXPORT Zelto_t* zelto_make(char_p_ref_t working_directory, IdentityConfig_t* identity_config) {
  return zf::make_or_report(working_directory, identity_config, zf::kTransportConfigModeAllPeerToPeer);
}

ZELTO_EXPORT Zelto_t* zeltoffi_make_with_transport_config_mode(char_p_ref_t working_directory,
                                                               IdentityConfig_t* identity_config,
                                                               TransportConfigMode_t transport_config_mode) {
  return zf::make_or_report(working_directory, identity_config, transport_config_mode);
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_zelto_config_default(void) {
  auto cbor = zelto::core::ZeltoConfig::quick_start_default().to_cbor();
  if (!cbor) zelto::panic("ZeltoConfig to be serializable");
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(*cbor)));
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_zelto_config(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::into_c(mf::ByteSlice());
  auto cbor = zelto->instance->core().config().to_cbor();
  if (!cbor) {
    // An instance opened with an older identity configuration has no CBOR form: the host gets
    // an empty record and the reason, and the process goes on.
    zf::set_thread_local_error_message(zf::escape_inner_nul(cbor.error().message));
    return mf::into_c(mf::ByteSlice());
  }
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(*cbor)));
}

}  // extern "C"
