#include "sync_docs/update/integrate/receive.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "sync_docs/subscription/query_set.h"
#include "sync_docs/sync_controller/sync_controller.h"
#include "sync_docs/update/gates.h"

namespace zelto::sync_docs::update {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::integrate::receive";
using message::SessionSyncMarker;

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The marker of an actual local session sync in its debug form, "Initiated(n)" or "Anticipated(n)".
std::optional<std::uint64_t> parse_session_sync(std::string_view s) {
  for (std::string_view prefix : {std::string_view("Initiated("), std::string_view("Anticipated(")}) {
    if (s.starts_with(prefix) && s.ends_with(")")) return parse_u64(s.substr(prefix.size(), s.size() - prefix.size() - 1));
  }
  return std::nullopt;
}

// Whether the assumption the remote made was about something newer than the session sync this
// peer last initiated, so that only a new session sync brings the remote up to date. What cannot
// be read back counts as different: a needless session sync costs less than a missing one.
bool requires_session_sync(const metadata::SessionSyncMeta& meta, const error::OutdatedSessionStateAssumption& a) {
  using K = error::OutdatedSessionStateAssumption::Kind;
  if (a.kind() == K::UnconvertibleSubscriptionsHash) return false;
  if (!meta.last_initiated) return true;
  const auto& li = *meta.last_initiated;
  switch (a.kind()) {
    case K::LocalEpoch: {
      auto actual = parse_u64(a.actual());
      return !actual || *actual != li.epoch;
    }
    case K::LocalSubscriptions: {
      if (!li.subscription_hash) return false;
      subscription::SubscriptionsRecordHash stored{li.subscription_hash->bytes};
      return stored.debug() != a.actual();
    }
    case K::LocalSessionBasis: {
      auto actual = parse_session_sync(a.actual());
      return !actual || li.marker.value() < *actual;
    }
    case K::UnconvertibleSubscriptionsHash: return false;
  }
  return false;
}

}  // namespace

metadata::Transaction& MaybeTransaction::get() {
  if (!txn_) zelto::panic("the receipt of an update holds no metadata transaction");
  return *txn_;
}

std::expected<void, error::ResetRequired> apply_integrated_session_sync(
    metadata::SessionSyncMeta& meta, std::optional<SessionSyncMarker> end_session_sync,
    std::optional<SessionSyncMarker> summary_requests_expected,
    std::optional<SessionSyncMarker> summary_requests_enclosed, bool triggers_session_sync) {
  metadata::SessionSyncMeta next = meta;
  if (const auto m = end_session_sync) {
    if (!next.must_await_state || *next.must_await_state < *m)
      sync_controller::count_remote_session_sync("remote");
    if (next.must_await_state && *m >= *next.must_await_state) next.must_await_state.reset();
    next.last_integrated_complete = *m;
  }
  if (const auto x = summary_requests_expected)
    next.send_summary_requests = next.send_summary_requests ? std::max(*x, *next.send_summary_requests) : *x;
  if (const auto y = summary_requests_enclosed) {
    if (next.await_summary_requests && *y >= *next.await_summary_requests) next.await_summary_requests.reset();
  }
  if (triggers_session_sync) {
    auto raised = next.require_must_send(/*required_by_remote=*/false);
    if (!raised) return std::unexpected(std::move(raised.error()));
  }
  meta = std::move(next);
  return {};
}

error::Result<void> handle_outdated_assumption(metadata::SessionSyncMeta& meta,
                                               const error::OutdatedSessionStateAssumption& assumption,
                                               protocol::ProtocolVersion version) {
  if (!gates::kOutdatedAssumptionRequiresSessionSync.allows(version)) return {};
  if (assumption.kind() == error::OutdatedSessionStateAssumption::Kind::UnconvertibleSubscriptionsHash &&
      gates::kUnexpressibleAssumedSubscriptionsDisables.allows(version)) {
    return std::unexpected(error::Error(error::DisableRequired(
        error::DisableRequired::UnsupportedSubscription{error::dyn_error(assumption.message())})));
  }
  if (requires_session_sync(meta, assumption)) {
    auto raised = meta.require_must_send(/*required_by_remote=*/false);
    if (!raised) return std::unexpected(error::Error(std::move(raised.error())));
    if (*raised) {
      ZLOG_TRACE(kTarget, "advancing must_send_state since we detected that the remote's assumption is outdated.",
                 logging::field("must_send", (*raised)->value()));
    } else {
      ZLOG_TRACE(kTarget, "not advancing must_send_state, because the current value is sufficient");
    }
  } else if (meta.must_send_state) {
    ZLOG_TRACE(kTarget, "existing session sync marker will be sent in next progress message",
               logging::field("must_send", meta.must_send_state->value()));
  } else {
    ZLOG_TRACE(kTarget,
               "not requiring a session sync since we determined that the previous session sync sent is sufficiently "
               "up-to-date");
  }
  return {};
}

}  // namespace zelto::sync_docs::update
