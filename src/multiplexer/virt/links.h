#pragma once
// The lower half of a virtual connection's task: its physical connections and the multiplexer
// that spreads its messages over them. The channel layer above hands it messages and flows and
// takes what the multiplexer has for it; everything that goes to or comes from a physical
// connection stays here, so a payload passes this folder once on its way down (a message in,
// chunks out to the links) and once on its way up (the command queue in, whole messages out).
//
// Of two Bluetooth LE legs to one peer only the one both ends agree on is kept. Not thread-safe:
// it belongs to the virtual connection's one task.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "multiplexer/multiplexer.h"
#include "multiplexer/virt/events.h"
#include "multiplexer/virt/repo.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "time/instant.h"

namespace zelto::multiplexer {

// What the multiplexer has for the channel layer.
using ToChannels = std::variant<MultiplexerAction::MessageSent, MultiplexerAction::MessageAcked,
                                MultiplexerAction::RecommendedSendSize, MultiplexerAction::DeliverMessage>;

// Why the links end the virtual connection.
enum class LinksEnd : std::uint8_t {
  // A received chunk broke the multiplexer's receive limits.
  ReassemblyLimit,
  // A credential that one of the connection's transports relies on changed.
  CredentialChanged,
};

// What taking one command from the queue did.
struct CommandTaken {
  std::optional<LinksEnd> end;
  // Set once, when the connection's first physical connection arrived: whether both peers'
  // protocol flags ask for the overlay stack on it.
  std::optional<bool> first_link_prefers_ovl;
};

class VirtLinks {
 public:
  // The multiplexer is re-armed this far ahead when it names no deadline of its own.
  static constexpr std::chrono::seconds kIdleWake{3600};

  VirtLinks(std::string peer_text, PeerEventSink active_changed, VirtualConn& conn,
            runtime::mpsc::Receiver<VirtEvent> commands);

  // Wakes `n` whenever a command may be waiting.
  void notify_on(runtime::Notify& n);
  // Handles the next command of the queue; none when the queue is empty (or gone).
  std::optional<CommandTaken> take_command();

  void add_flow(FlowId flow) { mux_.add_flow(flow); }
  void remove_flow(FlowId flow) { mux_.remove_flow(flow); }
  void send_on_flow(FlowId flow, std::uint8_t priority_class, std::uint64_t token, GatherBytes message) {
    mux_.send_on_flow(flow, priority_class, token, std::move(message));
  }

  // Runs the multiplexer, handing the physical connections what it has for them, until it has
  // something for the channel layer (returned) or nothing more to do (none; `deadline()` then
  // says when it wants to run again).
  runtime::Task<std::optional<ToChannels>> next();
  time::Instant deadline() const { return deadline_; }
  // Pushes the deadline back to a full idle period, once the multiplexer has run past it.
  void rearm_after(time::Instant now) {
    if (deadline_ <= now) deadline_ = now + kIdleWake;
  }

  // Lets every physical connection go: their action queues close with their senders, and their
  // loops end.
  void release();

 private:
  void add(ActivePhyHandle handle, CommandTaken& taken);
  // False when the connection was not (or no longer) attached.
  bool remove(PhyId id);
  runtime::Task<void> send_to(PhyId phy, PhyAction action);

  std::string peer_text_;
  Multiplexer mux_;
  VirtualConn& conn_;
  runtime::mpsc::Receiver<VirtEvent> commands_;
  bool commands_closed_ = false;
  std::map<PhyId, runtime::mpsc::Sender<PhyAction>> actions_;
  std::set<PhyId> ble_legs_;
  bool seen_phy_ = false;
  time::Instant deadline_;
};

}  // namespace zelto::multiplexer
