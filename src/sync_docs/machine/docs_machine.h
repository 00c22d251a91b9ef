#pragma once
// The state machine of one doc-sync session with one remote peer. It holds exactly one state
// (Negotiating, Syncing, Resetting, Disabled or Errored), delegates every call to it and carries
// out the transitions the states ask for, running the target's entry action first.
//
// While a state call runs, the machine holds Errored(Poisoned): a call that fails, or whose
// future is dropped before it completes, leaves the machine poisoned for good. The states live
// behind a pointer, so a machine may be moved between calls without its states knowing.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/error/machine_error.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/machine/readiness.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/wakeup/event.h"

namespace zelto::sync_docs::machine {

class DocsMachine {
 public:
  // Prepares the resume of what earlier sessions stored and starts in Negotiating. A resume that
  // requires a reset clears the session storage and starts without stored streams; any other
  // failure, or a failed reset, fails the creation.
  static runtime::Task<error::Result<DocsMachine>> create(DocsMachineInternalState inner);

  DocsMachine(DocsMachine&&) noexcept;
  DocsMachine& operator=(DocsMachine&&) noexcept;
  ~DocsMachine();

  // The next message to send, if any; `budget` bounds the data of an Update chunk.
  runtime::Task<std::expected<std::optional<message::DocMessage>, error::DocsMachineError>> next_message(
      std::size_t budget);
  runtime::Task<std::expected<void, error::DocsMachineError>> receive_message(message::DocMessage m);
  // A documents event: a pending outbound trigger for an idle Syncing session, else nothing.
  void receive_event(const wakeup::DocumentsEvent& event);

  Readiness readiness() const;
  bool is_failed() const;
  // Leaves the machine Errored(Poisoned), e.g. when its owner stops driving it mid-call.
  void poison();
  // Negotiating, Syncing or Resetting: the states that run the data_sync_enabled check, count
  // their failures and write the protocol trace.
  bool is_active_state() const;
  // "Negotiating", "Syncing", "Resetting", "Disabled" or "Errored".
  std::string_view state_name() const;
  // The current state's debug form, e.g. "SyncingState { outbound: ..., inbound: ..., inner: ... }".
  std::string debug() const;

  // Test access: the transport label of the internal state ("unknown" in the terminal states).
  std::string transport_label() const;

  struct Holder;

 private:
  explicit DocsMachine(std::unique_ptr<Holder> h);
  std::unique_ptr<Holder> h_;
};

}  // namespace zelto::sync_docs::machine
