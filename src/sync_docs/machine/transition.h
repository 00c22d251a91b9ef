#pragma once
// How a state step hands the session on: it stays (its updated self) or asks the machine for a
// transition, which the machine carries out (running the target's entry action first). States
// never construct one another, so no state depends on another state's type.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "limited_text/limited_text.h"
#include "sync_docs/error/error.h"
#include "sync_docs/error/reset_cause.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/message/doc_message.h"

namespace zelto::sync_docs::machine {

// Both sides of a Syncing session (the inbound sequencer with its signals, the outbound sequencer
// with the signaller): defined with the Syncing state (syncing/sides.h). Its deleter is defined
// there too, so a transition can be moved and dropped where the sides' types are unknown.
struct SyncingSides;
struct SyncingSidesDeleter {
  void operator()(SyncingSides* sides) const noexcept;
};
using SyncingSidesPtr = std::unique_ptr<SyncingSides, SyncingSidesDeleter>;

// Why a session is disabled: a local condition it cannot sync under, or the remote's Disable.
struct DisableCause {
  std::variant<error::DisableRequired, limited_text::LimitedText> cause;
  bool is_remote() const { return cause.index() == 1; }
};

// Negotiating hands over both resumed sides.
struct ToSyncing {
  DocsMachineInternalState inner;
  SyncingSidesPtr sides;
};

// A completed reset: Syncing starts with fresh sides. The outbound stream begins at
// `outbound_first_index` (already chosen by the Resetting state: the index the remote acknowledged,
// else a fresh random one), the inbound side expects `inbound_expected_index` (none when the remote
// announced none: it then adopts the first chunk's index).
struct ResetComplete {
  DocsMachineInternalState inner;
  std::optional<std::uint64_t> outbound_first_index;
  std::optional<std::uint64_t> inbound_expected_index;
};

struct ToResetting {
  DocsMachineInternalState inner;
  error::ResetCause cause;
};

struct ToDisabled {
  DocsMachineInternalState inner;
  DisableCause cause;
};

using Transition = std::variant<ToSyncing, ResetComplete, ToResetting, ToDisabled>;

// What a state's next_message gives: the state that follows (itself or a transition) and the
// message to send, if any.
template <class Self>
struct NextMessageStep {
  std::variant<Self, Transition> next;
  std::optional<message::DocMessage> message;
};

template <class Self>
using ReceiveStep = std::variant<Self, Transition>;

}  // namespace zelto::sync_docs::machine
