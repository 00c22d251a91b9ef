#pragma once
// Every protocol-version gate of update creation, integration and acknowledgement, in one table:
// behaviour that depends on the negotiated version asks here, never compares versions in place.
// A gate is an inclusive range of protocol versions. The table sits with the versions, below the
// sync controller, the documents peer and the update machinery that all ask it.
#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::protocol {

struct Gate {
  ProtocolVersion first;
  ProtocolVersion last;
  constexpr bool allows(ProtocolVersion v) const noexcept { return first <= v && v <= last; }
};

namespace gates {

// --- sync controller and documents peer ---
// A Progress may ask the receiver for a session sync with at least a given marker.
inline constexpr Gate kSendSessionBasisDirective{ProtocolVersion::V25, ProtocolVersion::V27};
// A Progress may tell the receiver to expect a session sync...
inline constexpr Gate kExpectSessionSyncDirective{ProtocolVersion::V21, ProtocolVersion::V27};
// ...and a Progress that carries a Nack could already tell it earlier.
inline constexpr Gate kExpectSessionSyncDirectiveOnNack{ProtocolVersion::V18, ProtocolVersion::V27};
// A peer that awaits a newer session sync than the remote expects cannot tell the remote so (it
// has no SendSessionBasis directive): the session must reset.
inline constexpr Gate kAwaitAheadOfExpectationIsIrrecoverable{ProtocolVersion::V13, ProtocolVersion::V24};
// A resumed session decides whether to begin with a session sync.
inline constexpr Gate kSessionSyncOnResume{ProtocolVersion::V24, ProtocolVersion::V27};

// --- record hooks ---
// A change of the local epoch, when written, drops what the remote acknowledged of local documents.
inline constexpr Gate kSentEpochChangeClearsAckedLocal{ProtocolVersion::V13, ProtocolVersion::V22};
// The receiver checks an assumed subscriptions hash; earlier versions take it unchecked.
inline constexpr Gate kAssumedSubscriptionsChecked{ProtocolVersion::V18, ProtocolVersion::V27};
// A received change of the remote epoch drops the per-document metadata of both parties.
inline constexpr Gate kRemoteEpochChangeClears{ProtocolVersion::V13, ProtocolVersion::V22};
// ... and obliges the local peer to start a new session sync.
inline constexpr Gate kRemoteEpochChangeTriggersSessionSync{ProtocolVersion::V21, ProtocolVersion::V22};
// A receiver reads a request for summary requests.
inline constexpr Gate kSummaryRequestsExpectedRead{ProtocolVersion::V21, ProtocolVersion::V27};

// --- scan markers, subscribed summaries and id subscriptions ---
// A session sync may ask the remote for summary requests instead of carrying subscribed summaries.
inline constexpr Gate kSessionSyncModeRequestsSummaries{ProtocolVersion::V21, ProtocolVersion::V27};

// --- discard filters, summary requests, compilation ---

// --- update creation, summaries and diffs, sending trigger ---
// Session syncs exist; before them an epoch change is answered by a legacy epoch reset.
inline constexpr Gate kSessionSyncs{ProtocolVersion::V18, ProtocolVersion::V27};
inline constexpr Gate kLegacyEpochReset{ProtocolVersion::V13, ProtocolVersion::V17};
// The diff-sync header: mode 1 assumes the recipient's epoch, mode 2 also its subscriptions,
// mode 0 the session basis (the last completely integrated session sync).
inline constexpr Gate kDiffSyncAssumesEpoch{ProtocolVersion::V13, ProtocolVersion::V17};
inline constexpr Gate kDiffSyncAssumesEpochAndSubscriptions{ProtocolVersion::V18, ProtocolVersion::V19};
// A legacy diff sync carries the subscriptions record when the local queries changed.
inline constexpr Gate kDiffSyncCarriesSubscriptions{ProtocolVersion::V13, ProtocolVersion::V17};
// Session syncs carry the offline cleanup and discard filters.
inline constexpr Gate kSessionSyncDiscardFilters{ProtocolVersion::V23, ProtocolVersion::V27};
// The initiated session sync is remembered with the record hash of the local subscriptions.
inline constexpr Gate kSessionSyncSubscriptionHash{ProtocolVersion::V13, ProtocolVersion::V19};
// A document the remote has nothing of may travel as one complete (archived) diff.
inline constexpr Gate kCompleteDiffs{ProtocolVersion::V23, ProtocolVersion::V27};
// The first updates of a session carry at most the initial diff limit of diffs.
inline constexpr Gate kInitialDiffLimit{ProtocolVersion::V26, ProtocolVersion::V27};

// --- integration and the document-store sender ---

// --- receipt and acknowledgement ---
// An update refused for an outdated assumption may make the receiver send a new session sync.
inline constexpr Gate kOutdatedAssumptionRequiresSessionSync{ProtocolVersion::V18, ProtocolVersion::V27};
// A sender that assumed a subscriptions hash the local subscriptions cannot be expressed as
// disables the session; later versions state the assumed basis in a record instead.
inline constexpr Gate kUnexpressibleAssumedSubscriptionsDisables{ProtocolVersion::V18, ProtocolVersion::V19};
// An acknowledged sender epoch that differs from the acknowledged one clears the remote summaries.
inline constexpr Gate kAckedEpochChangeClearsRemoteSummaries{ProtocolVersion::V17, ProtocolVersion::V17};
// The same, but only when an acknowledged epoch was stored before.
inline constexpr Gate kAckedEpochChangeClearsRemoteSummariesIfAcked{ProtocolVersion::V18, ProtocolVersion::V22};

}  // namespace gates
}  // namespace zelto::sync_docs::protocol
