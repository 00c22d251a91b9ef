#pragma once
// The Disabled state, terminal: replication with the remote is switched off until the session
// ends. Entering it erases every piece of replication metadata kept for the remote while the
// storage stays claimed (and shows "Disabled"), so no other session with the same remote starts
// replicating meanwhile. A local cause is told to the remote once in a Disable; a remote's
// Disable is never echoed; whatever the remote sends afterwards is dropped.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/machine/transition.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/storage/session_storage.h"

namespace zelto::sync_docs::machine::disabled {

// The "cause" label of "session_disables": "remote_disable", or the local kind's label
// ("unsupported_subscription", ...).
std::string_view metric_label(const DisableCause& cause) noexcept;

class DisabledState {
 public:
  // The entry action: counts and logs the disable, releases everything of the session but its
  // claimed storage, publishes the status Disabled, then clears the storage. When the clear
  // fails, the status goes back to not connected and the claim is released before the error is
  // returned.
  static runtime::Task<error::Result<DisabledState>> enter(DocsMachineInternalState inner, DisableCause cause);

  // The pending Disable the first time (local causes only), nothing afterwards.
  std::optional<message::DocMessage> next_message(std::size_t budget);
  // Logs and drops the message; never fails.
  void receive_message(const message::DocMessage& m) const;

  bool has_pending_message() const noexcept { return pending_.has_value(); }
  const storage::ClaimedSessionStorage& storage() const noexcept { return storage_; }

  // "DisabledState { has_pending_message: true }".
  std::string debug() const;

 private:
  DisabledState(storage::ClaimedSessionStorage storage, std::optional<message::DocMessage> pending)
      : storage_(std::move(storage)), pending_(std::move(pending)) {}

  storage::ClaimedSessionStorage storage_;
  std::optional<message::DocMessage> pending_;
};

}  // namespace zelto::sync_docs::machine::disabled
