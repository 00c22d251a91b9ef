// The connection-request handler of the C interface: the host's handler object behind the core's
// handler, and the one-use requests handed to it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/sync/connection_request.h"

#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/release_callback.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "zelto.h"

namespace zf = zelto::ffi;
namespace mf = zelto::movel_ffi;

struct FfiConnectionRequest {
  std::string peer_metadata_json;
  std::string identity_service_metadata_json;
  mutable std::mutex mutex;
  mutable std::optional<zelto::runtime::oneshot::Sender<bool>> answer;
  std::string peer_key;
  std::uint8_t connection_type = 1;
};

namespace {

constexpr std::string_view kTarget = "zelto_ffi::connection_request";

// The host's object: released through the release worker when the last call into it has
// returned and the slot no longer holds it.
class HostHandler {
 public:
  HostHandler(zf::RetainedContext object, FfiConnectionRequestHandlerVTable_t vtable)
      : object_(std::move(object)), vtable_(vtable) {}
  void ask(zelto::core::ConnectionRequestInfo info, zelto::runtime::oneshot::Sender<bool> answer) const {
    vtable_.on_connecting(object_.context(), zf::new_connection_request(std::move(info), std::move(answer)));
  }

 private:
  zf::RetainedContext object_;
  FfiConnectionRequestHandlerVTable_t vtable_;
};

constexpr std::string_view kVtableNames[] = {"release", "retain", "on_connecting"};

slice_ref_uint8_t borrowed(const std::string& text) {
  return slice_ref_uint8_t{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a refused call hands back: empty, and pointing at storage that outlives any call.
slice_ref_uint8_t static_empty_slice() {
  static const std::uint8_t kEmpty = 0;
  return slice_ref_uint8_t{&kEmpty, 0};
}

}  // namespace

FfiConnectionRequest_t* zf::new_connection_request(zelto::core::ConnectionRequestInfo info,
                                                   zelto::runtime::oneshot::Sender<bool> answer) {
  return new FfiConnectionRequest{std::move(info.peer_metadata_json),
                                  std::move(info.identity_service_metadata_json),
                                  {},
                                  std::move(answer),
                                  std::move(info.peer_key),
                                  info.connection_type};
}

extern "C" {

ZELTO_EXPORT void zeltoffi_presence_set_connection_request_handler(Zelto_t const* zelto,
                                                                   FfiConnectionRequestHandler_t handler) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return;
  const zf::Zelto& instance = *zelto->instance;
  std::optional<zelto::core::ConnectionRequestHandler> installed;
  if (handler.ptr != nullptr) {
    // A broken table is reported and refused; the installed handler stays.
    if (!mf::check_virtual_ptr(handler, "handler", kVtableNames)) return;
    auto host = std::make_shared<const HostHandler>(
        zf::RetainedContext(instance.release_sender(), handler.ptr, nullptr, handler.vtable.release), handler.vtable);
    installed.emplace([host](zelto::core::ConnectionRequestInfo info, zelto::runtime::oneshot::Sender<bool> answer) {
      host->ask(std::move(info), std::move(answer));
    });
  }
  zf::block_on_outside_kron_(instance.runtime_handle(),
                             instance.core().set_connection_request_handler(std::move(installed)));
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_connection_request_peer_key_string(FfiConnectionRequest_t const* request) {
  if (!mf::check_non_null(request, "request", "FfiConnectionRequest_t const *")) return mf::static_empty_c_string();
  if (request->peer_key.find('\0') != std::string::npos) zelto::panic("a peer key text to hold no NUL byte");
  return mf::CharPBoxed::from_text(request->peer_key).release();
}

ZELTO_EXPORT slice_ref_uint8_t zeltoffi_connection_request_peer_metadata_json(FfiConnectionRequest_t const* request) {
  if (!mf::check_non_null(request, "request", "FfiConnectionRequest_t const *")) return static_empty_slice();
  return borrowed(request->peer_metadata_json);
}

ZELTO_EXPORT slice_ref_uint8_t zeltoffi_connection_request_identity_service_metadata_json(
    FfiConnectionRequest_t const* request) {
  if (!mf::check_non_null(request, "request", "FfiConnectionRequest_t const *")) return static_empty_slice();
  return borrowed(request->identity_service_metadata_json);
}

ZELTO_EXPORT uint8_t zeltoffi_connection_request_connection_type(FfiConnectionRequest_t const* request) {
  if (!mf::check_non_null(request, "request", "FfiConnectionRequest_t const *")) return 1;
  return request->connection_type;
}

ZELTO_EXPORT void zeltoffi_connection_request_authorize(FfiConnectionRequest_t const* request, bool allow) {
  if (!mf::check_non_null(request, "request", "FfiConnectionRequest_t const *")) return;
  std::optional<zelto::runtime::oneshot::Sender<bool>> answer;
  {
    std::lock_guard lock(request->mutex);
    answer.swap(request->answer);
  }
  if (!answer) {
    ZLOG_ERROR(kTarget, "connection request handler called `authorize()` more than once");
    return;
  }
  // When the set-up stopped waiting the answer is dropped.
  (void)std::move(*answer).send(allow);
}

ZELTO_EXPORT void zeltoffi_connection_request_free(FfiConnectionRequest_t* request) { delete request; }

}  // extern "C"
