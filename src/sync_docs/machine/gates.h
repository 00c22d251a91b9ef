#pragma once
// Every protocol-version gate of the session machine (its states, the inbound and outbound
// sequencers, resume and reset), in one table: behaviour that depends on the negotiated version
// asks here, never compares versions in place. Gates are inclusive ranges, as the update
// machinery's (sync_docs/protocol/gates.h).
#include "sync_docs/protocol/gates.h"

namespace zelto::sync_docs::machine::gates {

using protocol::Gate;
using protocol::ProtocolVersion;

inline constexpr ProtocolVersion kOldest = ProtocolVersion::V13;
inline constexpr ProtocolVersion kNewest = ProtocolVersion::V27;

// --- inbound sequencing ---
// A Progress without a decision (Ack naming no index) means "nothing to report" from here on;
// before, it means the session was forgotten.
inline constexpr Gate kNoDecisionProgress{ProtocolVersion::V26, kNewest};

// --- outbound sequencing ---
// Up to here a Progress naming no file means the remote forgot the session; later it says nothing.
inline constexpr Gate kAckWithoutIndexForgetsSession{ProtocolVersion::V13, ProtocolVersion::V25};
// The directives of a Progress go with its acknowledgement to the documents peer (and to the
// inferred Nack of a resumed canceled file) instead of being applied on their own.
inline constexpr Gate kDirectivesTravelWithProgress{ProtocolVersion::V13, ProtocolVersion::V23};
// A resumed canceled file that may be nacked stays canceled and is announced with UpdateCanceled;
// before, the remote's first Progress at its index is taken as its Nack.
inline constexpr Gate kResumeCanceledUpdate{ProtocolVersion::V27, kNewest};
// An update creation held back by the initial diff limit asks for a Progress at once (a Progress
// without a decision); earlier versions cannot send one without a decision.
inline constexpr Gate kForceProgressOnDiffLimit{ProtocolVersion::V26, kNewest};

// --- negotiating and syncing ---
// (A received Progress's directives are routed by kDirectivesTravelWithProgress above.)
// A partial Ack (non-zero offset) goes out without directives, the documents peer not asked.
inline constexpr Gate kPartialAckWithoutDirectives{ProtocolVersion::V13, ProtocolVersion::V23};
// A locally canceled update is announced to the remote with UpdateCanceled; before, the session resets.
inline constexpr Gate kUpdateCanceledMessage{ProtocolVersion::V27, kNewest};

// --- resetting and disabled ---
// A local Reset announces the initial index of the sender's new outbound stream; before, it
// announces none. The new stream begins at a random index either way (a reset that acknowledged
// none draws a fresh one), and a receiver told none adopts the first chunk's index.
inline constexpr Gate kResetInitialIndex{ProtocolVersion::V20, kNewest};
// Without initial indices a reset is acknowledged by Ack(None) both ways: an Ack(None) stands for
// the remote's Reset too, and a remote's Reset supersedes the local one.
inline constexpr Gate kResetAckNoneShortcuts{kOldest, ProtocolVersion::V19};
// A remote of these versions keeps its session metadata database open across a reset unless it
// has the fix: the local peer ends the session at the reset so that the remote closes it.
inline constexpr Gate kResetClosesUnfixedRemote{ProtocolVersion::V23, ProtocolVersion::V24};

}  // namespace zelto::sync_docs::machine::gates
