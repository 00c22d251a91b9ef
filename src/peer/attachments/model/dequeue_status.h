#pragma once
// What one attempt to take an attachment off the fetch queue came to.
#include <cstdint>
#include <string_view>

namespace zelto::peer::attachments {

enum class DequeueStatus : std::uint8_t {
  // The caller now has the attachment in flight.
  Success,
  // Another session already has it in flight; this queue entry went.
  AlreadyInflight,
  // Another session took this very queue entry meanwhile.
  AlreadyInflightRaced,
};

// "success", "already inflight", "already inflight (raced)"
constexpr std::string_view to_string(DequeueStatus s) noexcept {
  switch (s) {
    case DequeueStatus::Success: return "success";
    case DequeueStatus::AlreadyInflight: return "already inflight";
    case DequeueStatus::AlreadyInflightRaced: return "already inflight (raced)";
  }
  return "";
}

}  // namespace zelto::peer::attachments
