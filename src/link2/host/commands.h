#pragma once
// How the host-side stream objects reach their connection: they never touch QUIC, they post
// commands on the connection's command channel and its authenticated stage executes them.
//
// A command the channel refuses (the connection is gone) is settled here: a send fails its
// handle, an open closes its stream as closed by the remote (its close callbacks run, its receive
// callback is released).

#include <cstdint>
#include <memory>
#include <optional>

#include "link2/connection/command.h"
#include "link2/host/datastreams.h"

namespace zelto::link2::host {

using connection::CommandSender;
using connection::ConnectionCommand;
using connection::OpenStep;

class ConcreteStream;
class ConcreteSendHandle;

// Each answers whether the connection took the command.
bool post_send(const CommandSender& commands, std::uint64_t stream_id, Reliability reliability, Payload payload,
               const std::shared_ptr<ConcreteSendHandle>& handle);
bool post_open(const CommandSender& commands, OpenStep step, std::shared_ptr<ConcreteStream> stream,
               std::optional<streams::ReceiveHandler> on_receive, std::optional<Payload> arguments);
bool post_cancel(const CommandSender& commands, std::uint64_t stream_id, Reliability reliability);

// Settles a command the connection will never execute (its task ended with the command still
// queued): a send fails its handle, an open closes its stream as closed by the remote; a connect's
// continuation answers by itself when dropped.
void settle_unexecuted(ConnectionCommand command);

// The link's receive handler for a host's receive callback: each message reaches the host as an
// `Inbound`; the callback is released with the handler.
streams::ReceiveHandler receive_handler(ReceiveCallback callback);

}  // namespace zelto::link2::host
