#pragma once
// How long an outbound side waits before its next cycle (the throttle and the back-off asked for
// by the remote's redundancy report), how long it waits after an interrupted update creation,
// and whether created update files are flushed to disk.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "time/instant.h"

namespace zelto::sync_docs::machine::outbound_sync {

struct OutboundTriggerInfo;

inline constexpr std::string_view kThrottleParameter = "replication_throttle_outbound_updates";
inline constexpr std::string_view kThrottleDelayParameter = "replication_throttled_outbound_updates_delay_ms";
inline constexpr std::string_view kBackoffDelayParameter = "doc_sync_redundancy_backoff_delay_ms";
inline constexpr std::string_view kBackoffThresholdParameter = "doc_sync_redundancy_backoff_threshold";
inline constexpr std::string_view kFsyncPolicyParameter = "doc_sync_outbound_update_fsync_policy";

// A delay of the next cycle, or none.
struct BackoffAction {
  std::optional<time::Duration> delay;

  bool is_delay() const noexcept { return delay.has_value(); }
  // None stays none; a delay counts from the trigger's observed time, or from now without one.
  std::optional<time::Instant> to_deadline(const OutboundTriggerInfo* trigger) const;
  friend bool operator==(const BackoffAction&, const BackoffAction&) = default;
};

class DelayModerator {
 public:
  // Without a parameter store neither a throttle nor a back-off applies.
  explicit DelayModerator(std::shared_ptr<const configuration::ParameterStore> params = nullptr)
      : params_(std::move(params)) {}

  // base + the throttle delay when throttling is on; none otherwise.
  std::optional<time::Instant> throttle_delay_deadline(time::Instant base) const;
  BackoffAction redundancy_backoff_action(float redundancy) const;

  // The rule behind redundancy_backoff_action: no back-off for a zero delay or a threshold that
  // is not finite; the threshold is clamped to 0..1; a ratio at or above it backs off.
  static BackoffAction backoff_for(float redundancy, std::chrono::milliseconds delay, float threshold);

 private:
  std::shared_ptr<const configuration::ParameterStore> params_;
};

enum class OutboundUpdateFsyncPolicy : std::uint8_t { Never, OnCreation };

// "Never" / "OnCreation".
std::string_view to_string(OutboundUpdateFsyncPolicy p) noexcept;
// Exact, case-sensitive; any other text is OnCreation after a warning.
OutboundUpdateFsyncPolicy fsync_policy_from_text(std::string_view text);
OutboundUpdateFsyncPolicy derive_fsync_policy(const configuration::ParameterStore& params);

// The wait before an interrupted update creation is tried again: 100 ms, doubling per further
// interruption of the same cycle, at most 5 s. A new cycle starts at the first step again.
class CreationRetryBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMax{5000};

  // The delay of this interruption; the next one waits twice as long (up to the cap).
  std::chrono::milliseconds next_delay() noexcept;
  std::chrono::milliseconds current() const noexcept { return current_; }
  friend bool operator==(const CreationRetryBackoff&, const CreationRetryBackoff&) = default;

 private:
  std::chrono::milliseconds current_ = kFirst;
};

}  // namespace zelto::sync_docs::machine::outbound_sync
