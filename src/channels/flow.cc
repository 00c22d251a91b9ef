/*
 * Keeps cumulative byte counts for both directions of a channel and compares them with the granted
 * totals. receive() counts incoming bytes, and check_credit() turns those the reader has taken
 * into a higher grant. outgoing_message() counts a message and parks it when over the limit, and
 * credit() hands it back later.
 */
#include "channels/flow.h"

#include <algorithm>
#include <utility>

namespace zelto::channels {

std::string_view debug_name(FlowError e) {
  switch (e) {
    case FlowError::RemotePeerExceededCredits: return "RemotePeerExceededCredits";
    case FlowError::BlockedByFlowControl: return "BlockedByFlowControl";
    case FlowError::CreditsDidNotIncrease: return "CreditsDidNotIncrease";
  }
  return "RemotePeerExceededCredits";
}

namespace {
// Capping keeps a huge size from wrapping a counter to a small value that would pass the limit
// checks.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

std::expected<void, FlowError> InFlow::receive(std::uint64_t size) {
  received_ = saturating_add(received_, size);
  if (received_ > granted_) return std::unexpected(FlowError::RemotePeerExceededCredits);
  return {};
}

std::optional<std::uint64_t> InFlow::check_credit() {
  const std::uint64_t taken = received_ - std::min(held_, received_);
  std::uint64_t remaining = taken > granted_ ? 0 : granted_ - taken;
  // A remaining allowance above the window (a config whose window shrank) needs no credit.
  if (remaining > window_ || window_ - remaining < update_threshold_) return std::nullopt;
  // With window 100, threshold 50, received 100 and held 30, taken is 70 and 30 remain; 70 used
  // reaches the threshold, so the grant becomes 170.
  granted_ = saturating_add(taken, window_);
  return granted_;
}

void InFlow::hold(std::uint64_t size) { held_ = saturating_add(held_, size); }

void InFlow::release(std::uint64_t size) { held_ -= std::min(size, held_); }

std::optional<OutgoingPayload> OutFlow::outgoing_message(OutgoingPayload message) {
  sent_ = saturating_add(sent_, message.message.size());
  if (sent_ > limit_) {
    // There is one slot: the next message must wait until this one is released, or it would
    // replace it.
    parked_ = std::move(message);
    return std::nullopt;
  }
  return message;
}

std::expected<std::optional<OutgoingPayload>, FlowError> OutFlow::credit(std::uint64_t max_bytes) {
  if (max_bytes <= limit_) return std::unexpected(FlowError::CreditsDidNotIncrease);
  limit_ = max_bytes;
  // The higher limit is kept even when it does not yet cover the parked message, whose size is
  // already in sent_.
  if (max_bytes < sent_) return std::optional<OutgoingPayload>{};
  std::optional<OutgoingPayload> released = std::move(parked_);
  parked_.reset();
  return released;
}

}  // namespace zelto::channels
