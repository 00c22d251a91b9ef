#pragma once
// What the host-side stream objects ask of their connection's task. The objects never touch
// QUIC: they post these commands through a `CommandSender` (the connection's command channel)
// and the connection's authenticated stage executes them.
//
// A command that is dropped unexecuted (the channel closed, the link gone) settles what it
// carries: a send fails its handle, an open closes its stream as closed by the remote. The stage
// takes what it consumes out of the command, so only the unexecuted remainder is settled.

#include <cstdint>
#include <memory>
#include <optional>

#include "link2/host/datastreams.h"

namespace zelto::link2::host {

class ConcreteStream;
class ConcreteSendHandle;

// The connection's own state for a stream offered to the host and not yet opened (the next step
// of its handshake). The host objects only carry it from the candidate back to the connection,
// which knows its concrete type.
class PendingOpen {
 public:
  virtual ~PendingOpen() = default;
  virtual std::uint64_t stream_id() const = 0;
};

// The host opened a candidate.
struct OpenCommand {
  OpenCommand(std::unique_ptr<PendingOpen> next, std::shared_ptr<ConcreteStream> stream,
              std::optional<ReceiveCallback> on_receive, std::optional<Payload> arguments);
  OpenCommand(OpenCommand&&) noexcept;
  OpenCommand& operator=(OpenCommand&&) noexcept;
  // Closes a stream still held as closed by the remote.
  ~OpenCommand();

  std::unique_ptr<PendingOpen> next;
  std::shared_ptr<ConcreteStream> stream;  // the stage moves it out once the stream is its own
  std::optional<ReceiveCallback> on_receive;
  std::optional<Payload> arguments;
};

// One message to send on an open stream.
struct SendCommand {
  SendCommand(std::uint64_t stream_id, Reliability reliability, Payload payload,
              std::weak_ptr<ConcreteSendHandle> handle);
  SendCommand(SendCommand&&) noexcept;
  SendCommand& operator=(SendCommand&&) noexcept;
  // Fails a handle still held.
  ~SendCommand();

  std::uint64_t stream_id;
  Reliability reliability;
  Payload payload;
  std::weak_ptr<ConcreteSendHandle> handle;  // the stage moves it out once the message is its own
};

// A pending connect's handle was cancelled.
struct CancelCommand {
  std::uint64_t stream_id;
  Reliability reliability;
};

// The sending end of one connection's command channel, as the host objects see it. Each post
// answers whether the connection took the command; a refused command has been dropped (and so
// settled) by the time it returns.
class CommandSender {
 public:
  virtual ~CommandSender() = default;
  virtual bool post(OpenCommand command) = 0;
  virtual bool post(SendCommand command) = 0;
  virtual bool post(CancelCommand command) = 0;
};

// A `CommandSender` over any channel sender whose command type is built from each of the three
// commands (the connection's own command variant), e.g. `runtime::mpsc::Sender<ConnectionCommand>`.
template <class Command, class ChannelSender>
class ChannelCommandSender final : public CommandSender {
 public:
  explicit ChannelCommandSender(ChannelSender sender) : sender_(std::move(sender)) {}
  bool post(OpenCommand command) override { return put(Command(std::move(command))); }
  bool post(SendCommand command) override { return put(Command(std::move(command))); }
  bool post(CancelCommand command) override { return put(Command(std::move(command))); }

 private:
  bool put(Command command) { return sender_.try_send(std::move(command)).has_value(); }
  ChannelSender sender_;
};

}  // namespace zelto::link2::host
