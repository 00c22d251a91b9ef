/*
 * Raises the session sync that must be sent and maps the bookkeeping records to and from CBOR.
 * Both raising methods compare, then set must_send_state, then count, so the counter moves only
 * when a raise is made; they change the record in memory and leave storing it to the caller. Each
 * record's encoder and decoder share one field table, which keeps the two directions in agreement.
 */
#include "sync_docs/metadata/database/session_sync_meta.h"

#include "sync_docs/diagnostics/metrics.h"

namespace zelto::sync_docs::metadata {
namespace {

using cbor::field;

constexpr auto last_initiated_fields() {
  // The quoted names are the keys in stored records, so they cannot be renamed as freely as the
  // members. The two optional fields are left out when empty.
  return cbor::record("LastInitiatedSessionSync", field("marker", &LastInitiatedSessionSync::marker),
                      field("epoch", &LastInitiatedSessionSync::epoch),
                      field("local_time", &LastInitiatedSessionSync::local_time).omit_if_empty(),
                      field("subscription_hash", &LastInitiatedSessionSync::subscription_hash).omit_if_empty());
}

constexpr auto session_sync_fields() {
  return cbor::record("SessionSyncMeta", field("must_send_state", &SessionSyncMeta::must_send_state),
                      field("must_await_state", &SessionSyncMeta::must_await_state),
                      field("last_integrated_complete", &SessionSyncMeta::last_integrated_complete),
                      field("last_initiated", &SessionSyncMeta::last_initiated),
                      field("send_summary_requests", &SessionSyncMeta::send_summary_requests),
                      field("await_summary_requests", &SessionSyncMeta::await_summary_requests));
}


}  // namespace

void count_session_sync_requirement(bool required_by_remote) {
  diagnostics::sync_metrics::local_session_syncs(required_by_remote).increment(1);
}

std::expected<std::optional<SessionSyncMarker>, error::ResetRequired> SessionSyncMeta::require_must_send(
    bool required_by_remote) {
  SessionSyncMarker required(0);
  if (last_initiated) {
    auto next = last_initiated->marker.try_next();
    // This return precedes any assignment, so the record stays as it was.
    if (!next) return std::unexpected(std::move(next.error()));
    required = *next;
  }
  // With 5 initiated last, required is 6: a must_send_state of 3 is raised to 6, while 6 or 9
  // returns an empty optional, which is success and not an error.
  if (must_send_state && *must_send_state >= required) return std::optional<SessionSyncMarker>();
  must_send_state = required;
  count_session_sync_requirement(required_by_remote);
  return std::optional<SessionSyncMarker>(required);
}

std::optional<SessionSyncMarker> SessionSyncMeta::require_must_send_at_least(SessionSyncMarker marker,
                                                                             bool required_by_remote) {
  if (must_send_state && *must_send_state >= marker) return std::nullopt;
  // The comparison is strict: with 5 initiated last, marker 4 is already covered, but marker 5 is
  // still raised.
  if (last_initiated && last_initiated->marker > marker) return std::nullopt;
  must_send_state = marker;
  count_session_sync_requirement(required_by_remote);
  return marker;
}

void cbor_encode(cbor::Writer& w, const LastInitiatedSessionSync& v) { encode_map_record(w, v, last_initiated_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, LastInitiatedSessionSync& v) {
  return decode_map_record(r, head, v, last_initiated_fields());
}

void cbor_encode(cbor::Writer& w, const SessionSyncMeta& v) { encode_map_record(w, v, session_sync_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, SessionSyncMeta& v) {
  return decode_map_record(r, head, v, session_sync_fields());
}

}  // namespace zelto::sync_docs::metadata
