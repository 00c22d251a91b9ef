/*
 * Works out how long an outbound side holds back and whether created files are flushed. Throttle,
 * back-off and policy values are read from the parameter store on every call, so a changed
 * parameter takes effect at the next call. The redundancy path hands the stored delay and
 * threshold to backoff_for, which touches no store, and to_deadline turns the resulting action
 * into a point in time. An empty optional stands for no wait throughout. Only the retry back-off
 * changes its own state from call to call.
 */
#include "sync_docs/machine/outbound_sync/delay.h"

#include <algorithm>
#include <cmath>

#include "configuration/types.h"
#include "logging/log.h"
#include "sync_docs/machine/outbound_sync/triggers.h"

namespace zelto::sync_docs::machine::outbound_sync {

std::optional<time::Instant> BackoffAction::to_deadline(const OutboundTriggerInfo* trigger) const {
  if (!delay) return std::nullopt;
  // Time since the trigger was observed counts towards the wait: seen 400 ms ago with a delay of
  // 1000 ms, 600 ms remain. An old enough trigger gives a deadline already past.
  const time::Instant base = trigger != nullptr ? trigger->observed_time : time::Instant::now();
  return base + *delay;
}

std::optional<time::Instant> DelayModerator::throttle_delay_deadline(time::Instant base) const {
  if (!params_ || !params_->get<bool>(kThrottleParameter)) return std::nullopt;
  const auto delay = configuration::to_duration(params_->get<configuration::Milliseconds>(kThrottleDelayParameter));
  return base + std::chrono::duration_cast<time::Duration>(delay);
}

BackoffAction DelayModerator::redundancy_backoff_action(float redundancy) const {
  if (!params_) return {};
  const auto delay = configuration::to_duration(params_->get<configuration::Milliseconds>(kBackoffDelayParameter));
  const auto threshold = static_cast<float>(params_->get<double>(kBackoffThresholdParameter));
  return backoff_for(redundancy, delay, threshold);
}

BackoffAction DelayModerator::backoff_for(float redundancy, std::chrono::milliseconds delay, float threshold) {
  // The finite check has to precede the clamp, which would turn an infinite threshold into 1 and
  // let a ratio of 1.0 back off.
  if (delay.count() == 0 || !std::isfinite(threshold)) return {};
  const float clamped = std::clamp(threshold, 0.0f, 1.0f);
  // A ratio that is not a number compares false and does not back off.
  if (!(redundancy >= clamped)) return {};
  return BackoffAction{std::chrono::duration_cast<time::Duration>(delay)};
}

std::string_view to_string(OutboundUpdateFsyncPolicy p) noexcept {
  return p == OutboundUpdateFsyncPolicy::Never ? "Never" : "OnCreation";
}

OutboundUpdateFsyncPolicy fsync_policy_from_text(std::string_view text) {
  if (text == "OnCreation") return OutboundUpdateFsyncPolicy::OnCreation;
  if (text == "Never") return OutboundUpdateFsyncPolicy::Never;
  constexpr auto fallback = OutboundUpdateFsyncPolicy::OnCreation;
  ZLOG_WARN(kOutboundTarget, "invalid value for system parameter",
            logging::field("error", "unknown outbound update fsync policy \"" + std::string(text) + "\""),
            logging::field("param.name", kFsyncPolicyParameter), logging::field("fallback", to_string(fallback)));
  return fallback;
}

OutboundUpdateFsyncPolicy derive_fsync_policy(const configuration::ParameterStore& params) {
  return fsync_policy_from_text(params.get<std::string>(kFsyncPolicyParameter));
}

std::chrono::milliseconds CreationRetryBackoff::next_delay() noexcept {
  const auto delay = current_;
  // Successive calls return 100, 200, 400, 800, 1600, 3200 and then 5000 ms, since 6400 is cut to
  // kMax.
  current_ = std::min(current_ * 2, kMax);
  return delay;
}

}  // namespace zelto::sync_docs::machine::outbound_sync
