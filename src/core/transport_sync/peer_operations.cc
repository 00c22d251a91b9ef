/*
 * Provides the process-wide platform layer with its remembered initialisation, and a set of peer
 * operations that start nothing. Of the latter, those that return a result fail with one fixed
 * text and the others complete at once. The cell receives the platform as an argument on each call
 * and stores only whether an initialisation has succeeded.
 */
#include "core/transport_sync/peer_operations.h"

#include <utility>

#include "logging/log.h"

namespace zelto::core::transport_sync {
namespace {
constexpr std::string_view kTarget = "zeltoffi::transports";

OperationResult not_available() { return std::unexpected(std::string(kNotAvailable)); }
}  // namespace

SdkTransportsError PlatformInitCell::ensure(const PlatformTransports& platform) {
  // The lock is held across init(), so a concurrent caller waits and then finds ready_ set. An
  // init() that called back into the same cell would deadlock, as std::mutex is not recursive.
  std::lock_guard lock(mu_);
  if (ready_) return SdkTransportsError::None;
  auto initialised = platform.init();
  const SdkTransportsError code = initialised ? SdkTransportsError::None : initialised.error();
  // Comparing the code, not the presence of a result, is what lets a failure carrying None count
  // as ready.
  if (code == SdkTransportsError::None) {
    ready_ = true;
    return code;
  }
  // ready_ is still false here, so the next call runs init() again and logs again if that fails.
  ZLOG_ERROR(kTarget, "Error initializing transports", logging::field("error", debug_name(code)));
  return code;
}

runtime::Task<OperationResult> UnavailablePeerOperations::start_tcp_server(std::string, bool) const {
  co_return not_available();
}
runtime::Task<void> UnavailablePeerOperations::stop_tcp_server() const { co_return; }
runtime::Task<OperationResult> UnavailablePeerOperations::start_udp_transport() const { co_return not_available(); }
runtime::Task<void> UnavailablePeerOperations::stop_udp_transport() const { co_return; }
runtime::Task<OperationResult> UnavailablePeerOperations::start_http_listen(types::HttpListenConfig) const {
  co_return not_available();
}
runtime::Task<void> UnavailablePeerOperations::stop_http_listen() const { co_return; }
runtime::Task<void> UnavailablePeerOperations::add_awdl_transport() const { co_return; }
runtime::Task<void> UnavailablePeerOperations::remove_awdl_transport() const { co_return; }
runtime::Task<void> UnavailablePeerOperations::start_mdns_discovery() const { co_return; }
runtime::Task<void> UnavailablePeerOperations::stop_mdns_discovery() const { co_return; }
runtime::Task<void> UnavailablePeerOperations::add_multicast_discovery() const { co_return; }
runtime::Task<void> UnavailablePeerOperations::remove_multicast_discovery() const { co_return; }
runtime::Task<void> UnavailablePeerOperations::set_sync_group(std::uint32_t) const { co_return; }
runtime::Task<void> UnavailablePeerOperations::invalidate_tcp_listeners() const { co_return; }
runtime::Task<void> UnavailablePeerOperations::add_tcp_client(runtime::mpsc::Receiver<StaticTcpCommand> commands) const {
  // Dropped here: the channel closes and later sends are refused.
  auto closed = std::move(commands);
  co_return;
}
runtime::Task<void> UnavailablePeerOperations::add_websocket_client(
    runtime::mpsc::Receiver<WebsocketClientCommand> commands) const {
  // The local is destroyed as the body ends, while the parameter would last as long as the
  // coroutine frame.
  auto closed = std::move(commands);
  co_return;
}
runtime::Task<void> UnavailablePeerOperations::set_sync_active(bool) const { co_return; }

const PlatformTransports& process_platform() {
  static const HostPlatformTransports platform;
  return platform;
}

PlatformInitCell& process_platform_init() {
  // Readiness belongs to the cell, not to a platform object: after one success, later calls skip
  // init() whichever platform they pass.
  static PlatformInitCell cell;
  return cell;
}

}  // namespace zelto::core::transport_sync
