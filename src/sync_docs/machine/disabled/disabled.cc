/*
 * Switches replication with one remote off for the rest of a session. Entry takes the session's
 * inner state apart: it counts the disable by cause, prepares a message when the cause is local,
 * keeps only the claimed storage, marks it Disabled and clears it. What is left afterwards is
 * small: the prepared message is handed out once, and arriving messages are logged and dropped.
 */
#include "sync_docs/machine/disabled/disabled.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/diagnostics/metrics.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::machine::disabled {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::machine::disabled";

std::string_view local_label(const error::DisableRequired& d) noexcept {
  using D = error::DisableRequired;
  // The variant's index picks the label, so the order here has to follow the alternatives of
  // DisableRequired: index 0 gives "unsatisfiable_query". The assert below notices a differing
  // count, not a changed order.
  static constexpr std::string_view kLabels[] = {
      "unsatisfiable_query",      "hard_database_limit_exceeded", "uncompilable_subscription",
      "unsupported_subscription", "id_filter_capacity_exceeded",  "transaction_too_large",
  };
  static_assert(std::size(kLabels) == std::variant_size_v<D::Variant>);
  return kLabels[d.get().index()];
}

void notify_data_sync_info_change(const storage::ClaimedSessionStorage& storage) {
  if (const auto& notifier = storage.storage()->data_sync_info_notifier()) {
    notifier->notify(std::string(zql_shared::system_collections::kDataSyncInfo));
  }
}

error::Error from_clear_error(const storage::SessionStorageResetError& e) {
  if (const auto* m = e.metadata_error()) return error::Error::from(*m);
  return error::Error::from(*e.blob_store_error());
}

}  // namespace

std::string_view metric_label(const DisableCause& cause) noexcept {
  if (const auto* local = std::get_if<error::DisableRequired>(&cause.cause)) return local_label(*local);
  return "remote_disable";
}

runtime::Task<error::Result<DisabledState>> DisabledState::enter(DocsMachineInternalState inner, DisableCause cause) {
  diagnostics::sync_metrics::SESSION_DISABLES.with_labels({diagnostics::sync_metrics::Label("cause", std::string(metric_label(cause)))})
      .increment(1);

  // Stays empty for a remote cause, which makes next_message return nothing from the start.
  std::optional<message::DocMessage> pending;
  if (const auto* local = std::get_if<error::DisableRequired>(&cause.cause)) {
    ZLOG_WARN(kTarget, "replication has been disabled by the local peer",
              logging::Field{"error", logging::Display{local->debug()}});
    pending.emplace(message::DisablePayload{limited_text::LimitedText(local->message())});
  } else {
    // The remote knows why it disabled: nothing is echoed back.
    ZLOG_WARN(kTarget, "replication has been disabled by the remote peer",
              logging::field("reason", std::get<limited_text::LimitedText>(cause.cause).str()));
  }

  ZLOG_DEBUG(kTarget, "erasing all replication metadata");
  // The storage has to leave `inner` before the block below destroys the rest of it.
  storage::ClaimedSessionStorage storage = documents_peer::DocumentsPeer::into_session_storage(std::move(inner.documents_peer));
  {
    // Nothing but the claimed storage outlives the entry.
    DocsMachineInternalState released = std::move(inner);
  }

  // Status and notification come before the clear suspends, so observers can see Disabled while
  // the erasing still runs.
  storage.set_status(storage::SyncSessionStatus::Disabled);
  notify_data_sync_info_change(storage);

  auto cleared = co_await storage.clear();
  if (!cleared) {
    // Converted before the storage goes, and returned only after it is gone: the caller sees the
    // error with the claim already free.
    error::Error failure = from_clear_error(cleared.error());
    // The session fails: dropping the storage shows "Not Connected" again, tells the status
    // collection and lets go of the claim, so a later session may try again.
    {
      storage::ClaimedSessionStorage released = std::move(storage);
    }
    co_return std::unexpected(std::move(failure));
  }
  co_return DisabledState(std::move(storage), std::move(pending));
}

std::optional<message::DocMessage> DisabledState::next_message(std::size_t /*budget*/) {
  // A moved-from optional still counts as holding a value; the exchange empties it, so
  // has_pending_message() turns false.
  return std::exchange(pending_, std::nullopt);
}

void DisabledState::receive_message(const message::DocMessage& m) const {
  ZLOG_TRACE(kTarget, "message received while in disabled state", logging::Field{"msg", logging::Display{m.debug()}});
}

std::string DisabledState::debug() const {
  return fmt::format("DisabledState {{ has_pending_message: {} }}", has_pending_message());
}

}  // namespace zelto::sync_docs::machine::disabled
