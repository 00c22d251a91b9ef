/*
 * Stores the v16 session-sync record through one field table and reduces it to the current record
 * by copying the six shared fields.
 */
#include "sync_docs/metadata/compat/v16.h"

#include "sync_docs/metadata/database/map_record.h"

namespace zelto::sync_docs::metadata::compat::v16 {
namespace {

using cbor::field;

// Used for both writing and reading. The last entry is left out when the flag is false, so a
// record without that key is a normal one.
constexpr auto session_sync_fields() {
  return cbor::record("SessionSyncMeta", field("must_send_state", &SessionSyncMeta::must_send_state),
                      field("must_await_state", &SessionSyncMeta::must_await_state),
                      field("last_integrated_complete", &SessionSyncMeta::last_integrated_complete),
                      field("last_initiated", &SessionSyncMeta::last_initiated),
                      field("send_summary_requests", &SessionSyncMeta::send_summary_requests),
                      field("await_summary_requests", &SessionSyncMeta::await_summary_requests),
                      field("pending_eviction_filter", &SessionSyncMeta::pending_eviction_filter).omit_if_empty());
}

}  // namespace

// The result has no place for pending_eviction_filter, so a caller that needs the flag must take
// it from this record itself. Unset markers are copied as unset, and the source record is left
// unchanged.
metadata::SessionSyncMeta SessionSyncMeta::current() const {
  metadata::SessionSyncMeta out;
  out.must_send_state = must_send_state;
  out.must_await_state = must_await_state;
  out.last_integrated_complete = last_integrated_complete;
  out.last_initiated = last_initiated;
  out.send_summary_requests = send_summary_requests;
  out.await_summary_requests = await_summary_requests;
  return out;
}

void cbor_encode(cbor::Writer& w, const SessionSyncMeta& v) { encode_map_record(w, v, session_sync_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, SessionSyncMeta& v) {
  return decode_map_record(r, head, v, session_sync_fields());
}

}  // namespace zelto::sync_docs::metadata::compat::v16
