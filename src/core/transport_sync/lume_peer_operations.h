// The state machine's peer operations over the running Lume Peer. Each is a forward into the
// peer; the peer serialises its transport operations itself. The static TCP client's commands are
// turned into the TCP client transport's requests by a small task of their own, which ends when
// the state machine closes its channel (or sends Stop), and so ends the transport.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/transport_sync/peer_operations.h"
#include "peer/composition/peer.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::core::transport_sync {

class LumePeerOperations final : public PeerOperations {
 public:
  LumePeerOperations(std::shared_ptr<const peer::Peer> peer, utils::TaskExecutor executor)
      : peer_(std::move(peer)), executor_(std::move(executor)) {}

  runtime::Task<OperationResult> start_tcp_server(std::string bind, bool flag) const override;
  runtime::Task<void> stop_tcp_server() const override;
  runtime::Task<OperationResult> start_udp_transport() const override;
  runtime::Task<void> stop_udp_transport() const override;
  runtime::Task<OperationResult> start_http_listen(types::HttpListenConfig config) const override;
  runtime::Task<void> stop_http_listen() const override;
  runtime::Task<void> add_awdl_transport() const override;
  runtime::Task<void> remove_awdl_transport() const override;
  runtime::Task<void> start_mdns_discovery() const override;
  runtime::Task<void> stop_mdns_discovery() const override;
  runtime::Task<void> add_multicast_discovery() const override;
  runtime::Task<void> remove_multicast_discovery() const override;
  runtime::Task<void> set_sync_group(std::uint32_t group) const override;
  runtime::Task<void> invalidate_tcp_listeners() const override;
  runtime::Task<void> add_tcp_client(runtime::mpsc::Receiver<StaticTcpCommand> commands) const override;
  runtime::Task<void> add_websocket_client(runtime::mpsc::Receiver<WebsocketClientCommand> commands) const override;
  runtime::Task<void> set_sync_active(bool active) const override;

 private:
  std::shared_ptr<const peer::Peer> peer_;
  utils::TaskExecutor executor_;
  // The running command forwarder of the static TCP client; replacing it stops the previous one.
  mutable std::mutex mu_;
  mutable std::optional<utils::KronTaskHandle<void>> tcp_commands_;
};

}  // namespace zelto::core::transport_sync
