// The consumer hand-shake a live query is paced by, kept in one place: whether the consumer is
// ready for the next event and whether a change arrived while it was not. Whoever drives the live
// query touches it only under the lock it holds the live query by.
//
//   if (pacing.commit_runs_now()) co_await run();        // a commit; otherwise it is noted
//   if (pacing.consumer_ready_runs_now()) co_await run(); // the consumer signalled
//   pacing.delivered();                                   // after each delivered event
#pragma once

#include <cstdint>
#include <string_view>

namespace zelto::lume_peer_store::live_query {

enum class ConsumerAvailability : std::uint8_t { NotAvailable = 0, Available = 1, AlwaysAvailable = 2 };

struct ConsumerPacing {
  ConsumerAvailability availability = ConsumerAvailability::NotAvailable;
  bool pending_change = false;

  // A change arrived: whether to run now; when the consumer is busy the change is noted instead.
  bool commit_runs_now() noexcept;
  // The consumer is ready for the next event: whether a noted change runs now. A consumer that
  // is always available has nothing to signal, and is warned about in `log_target`.
  bool consumer_ready_runs_now(std::string_view log_target);
  // An event was delivered: the consumer is busy with it unless it is always available.
  void delivered() noexcept;
};

}  // namespace zelto::lume_peer_store::live_query
