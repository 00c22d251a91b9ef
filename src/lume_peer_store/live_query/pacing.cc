/*
 * Decides when a live query runs: a commit runs at once unless the consumer is busy, in which case
 * it is noted, and the consumer's next signal then runs the noted change.
 */
#include "lume_peer_store/live_query/pacing.h"

#include <utility>

#include "logging/log.h"

namespace zelto::lume_peer_store::live_query {

bool ConsumerPacing::commit_runs_now() noexcept {
  if (availability != ConsumerAvailability::NotAvailable) return true;
  pending_change = true;
  return false;
}

bool ConsumerPacing::consumer_ready_runs_now(std::string_view log_target) {
  switch (availability) {
    case ConsumerAvailability::AlwaysAvailable:
      ZLOG_WARN(log_target, "Signalled available next for store observer with an AlwaysAvailable availability");
      return false;
    case ConsumerAvailability::Available:
      return false;
    case ConsumerAvailability::NotAvailable:
      break;
  }
  availability = ConsumerAvailability::Available;
  // Reads and clears the note in one step, so five commits noted while the consumer was busy lead
  // to one run.
  return std::exchange(pending_change, false);
}

void ConsumerPacing::delivered() noexcept {
  if (availability != ConsumerAvailability::AlwaysAvailable) availability = ConsumerAvailability::NotAvailable;
}

}  // namespace zelto::lume_peer_store::live_query
