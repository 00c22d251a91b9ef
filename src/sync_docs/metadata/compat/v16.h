#pragma once
// Layout v16: the session-sync record under ["y"] with the pending eviction-filter flag, which
// the step from v16 moves into the offline-cleanup record ["E"].
//
//   {"must_send_state", "must_await_state", "last_integrated_complete", "last_initiated",
//    "send_summary_requests", "await_summary_requests", "pending_eviction_filter" (only true)}
//
// The first six keys are those of the current record, whose reader skips the seventh.
#include <optional>

#include "cbor/codec.h"
#include "sync_docs/metadata/database/session_sync_meta.h"

namespace zelto::sync_docs::metadata::compat::v16 {

struct SessionSyncMeta {
  std::optional<SessionSyncMarker> must_send_state;
  std::optional<SessionSyncMarker> must_await_state;
  std::optional<SessionSyncMarker> last_integrated_complete;
  std::optional<metadata::LastInitiatedSessionSync> last_initiated;  // the current form
  std::optional<SessionSyncMarker> send_summary_requests;
  std::optional<SessionSyncMarker> await_summary_requests;
  bool pending_eviction_filter = false;

  // The six fields the current record keeps.
  metadata::SessionSyncMeta current() const;
  friend bool operator==(const SessionSyncMeta&, const SessionSyncMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const SessionSyncMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, SessionSyncMeta& v);

}  // namespace zelto::sync_docs::metadata::compat::v16
