#pragma once
// The endpoint's bookkeeping of live connections: each connection's task and channels under its
// handle, and the handles registered under each address pair (several may share one; the first
// is the one connects use). Owned by the driver task alone, so nothing here is locked.

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "link2/connection/driver.h"
#include "link2/quic/quic.h"
#include "runtime/channel.h"
#include "transports/model/ids.h"
#include "utils/kron.h"

namespace zelto::link2::endpoint {

struct ConnectionContext {
  // Scoped: dropping the context aborts the connection task.
  std::optional<utils::KronTaskHandle<void>> task;
  std::vector<transports::InterfaceAddressPair> identifiers;
  std::optional<runtime::mpsc::Sender<connection::ConnectionEventMessage>> events;
  std::optional<connection::CommandSender> commands;
};

class ConnectionTable {
 public:
  // Stores the context under `handle` (a previous one is dropped, which aborts its task) and,
  // when given, registers the handle under `identifier`.
  void register_connection(quic::ConnectionHandle handle, ConnectionContext context,
                           std::optional<transports::InterfaceAddressPair> identifier);
  // False when the handle is unknown (nothing is stored).
  bool add_identifier(quic::ConnectionHandle handle, const transports::InterfaceAddressPair& pair);
  // The removed context; the caller drops it, which ends the connection's task.
  std::optional<ConnectionContext> remove(quic::ConnectionHandle handle);

  ConnectionContext* find(quic::ConnectionHandle handle);
  std::optional<quic::ConnectionHandle> first_handle(const transports::InterfaceAddressPair& pair) const;
  const std::vector<quic::ConnectionHandle>* handles_for(const transports::InterfaceAddressPair& pair) const;
  std::vector<quic::ConnectionHandle> handles() const;
  std::size_t size() const { return connections_.size(); }
  std::size_t identifier_count() const { return identifiers_.size(); }

 private:
  std::map<quic::ConnectionHandle, ConnectionContext> connections_;
  std::unordered_map<transports::InterfaceAddressPair, std::vector<quic::ConnectionHandle>> identifiers_;
};

}  // namespace zelto::link2::endpoint
