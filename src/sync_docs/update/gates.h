#pragma once
// Every protocol-version gate of update creation, integration and acknowledgement, in one table:
// behaviour that depends on the negotiated version asks here, never compares versions in place.
// A gate is an inclusive range of protocol versions.
#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::update {

using protocol::ProtocolVersion;

struct Gate {
  ProtocolVersion first;
  ProtocolVersion last;
  constexpr bool allows(ProtocolVersion v) const noexcept { return first <= v && v <= last; }
};

namespace gates {

// --- sync controller and documents peer ---

// --- record hooks ---

// --- scan markers, subscribed summaries and id subscriptions ---
// A session sync may ask the remote for summary requests instead of carrying subscribed summaries.
inline constexpr Gate kSessionSyncModeRequestsSummaries{ProtocolVersion::V21, ProtocolVersion::V27};

// --- discard filters, summary requests, compilation ---

// --- update creation, summaries and diffs, sending trigger ---

// --- integration and the document-store sender ---

// --- receipt and acknowledgement ---

}  // namespace gates
}  // namespace zelto::sync_docs::update
