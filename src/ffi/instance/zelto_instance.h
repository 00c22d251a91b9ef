// The instance record behind the host's instance handle: the core (with its transport and sync
// state machine), the two callback pools, the release worker's sending end, and the instance's
// own runtime. It is shared: the handle holds one reference, operations still running hold others,
// and the record goes with the last of them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/zelto_config.h"
#include "core/zelto_core.h"
#include "ffi/instance/cb_thread_pool.h"
#include "ffi/errors/error.h"
#include "ffi/instance/release_callback.h"
#include "ffi/instance/condition_callback.h"
#include "runtime/instance_runtime.h"
#include "runtime/task.h"
#include "types/ids/transport_config.h"

namespace zelto::ffi {


// The transport-configuration mode that switches Wi-Fi Aware on.
inline constexpr std::int32_t kTransportConfigModeAllPeerToPeer = 1;

class Zelto {
 public:
  // Builds the instance on `runtime` (the caller drives this task on it). On success the
  // record owns the runtime; on failure `runtime` is left with the caller, who releases it
  // off the runtime's threads where it can.
  static runtime::Task<std::expected<std::shared_ptr<Zelto>, FfiError>> create(
      std::unique_ptr<runtime::TaskRuntime>& runtime, core::ZeltoConfig config, std::string default_root_directory,
      std::int32_t transport_config_mode);

  Zelto(const Zelto&) = delete;
  Zelto& operator=(const Zelto&) = delete;
  // Releases the parts in this order: the core, the live-query pool, the attachment pool,
  // the release sender, and last the runtime (whose threads
  // have all ended when this returns, unless it runs on one of them).
  ~Zelto();

  const core::ZeltoCore& core() const { return *core_; }
  const std::shared_ptr<CbThreadPool>& live_query_pool() const noexcept { return live_query_pool_; }
  const std::shared_ptr<CbThreadPool>& attachment_pool() const noexcept { return attachment_pool_; }
  const ReleaseSender& release_sender() const { return *release_sender_; }
  const runtime::Handle& runtime_handle() const noexcept { return runtime_handle_; }

 private:
  Zelto(core::ZeltoCore core, std::shared_ptr<CbThreadPool> live_query_pool,
        std::shared_ptr<CbThreadPool> attachment_pool, ReleaseSender release_sender,
        std::unique_ptr<runtime::TaskRuntime> runtime);

  std::optional<core::ZeltoCore> core_;
  std::shared_ptr<CbThreadPool> live_query_pool_;
  std::shared_ptr<CbThreadPool> attachment_pool_;
  std::optional<ReleaseSender> release_sender_;
  runtime::Handle runtime_handle_;
  std::unique_ptr<runtime::TaskRuntime> runtime_;
};

// The core's construction error as the host sees it.
FfiError ffi_error_from_core_error(const core::Error& error);

// The default cloud sync URL of a server connection: its URL with the scheme "wss"; nothing
// for the other connection kinds. A URL whose scheme cannot become "wss" is refused.
std::expected<std::optional<std::string>, std::string> default_cloud_sync_url(const core::ZeltoConfig& config);

// The instance's default transport configuration: Bluetooth LE, LAN and AWDL on, Wi-Fi Aware
// on in mode 1, and the cloud sync URL (when any) among the websocket URLs.
types::TransportConfig default_transport_config(std::int32_t mode, const std::optional<std::string>& cloud_sync_url);

// SIGPIPE is ignored unless the host has chosen its own disposition (a handler, or ignoring it);
// once per process.
void setup_signal_handlers_once();
// The same, every time it is called (what the one-time set-up runs).
void setup_signal_handlers();

}  // namespace zelto::ffi

// The instance handle: a heap cell holding one reference to the instance record.
struct Zelto {
  std::shared_ptr<zelto::ffi::Zelto> instance;
};
