#pragma once
// Both sides of a Syncing session: the inbound sequencer with the inbound end of the
// force-progress signal, and the outbound sequencer with the end that raises it.
#include <optional>

#include "sync_docs/machine/inbound_sync/sequencer.h"
#include "sync_docs/machine/inbound_sync/signals.h"
#include "sync_docs/machine/outbound_sync/sequencer.h"
#include "sync_docs/machine/transition.h"
#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::machine {

struct SyncingSides {
  inbound_sync::InboundUpdateSequencer inbound;
  inbound_sync::InboundSyncSignals signals;
  outbound_sync::OutboundUpdateSequencer outbound;
  inbound_sync::InboundSyncSignaller signaller;
};

SyncingSidesPtr make_sides(inbound_sync::InboundUpdateSequencer inbound, inbound_sync::InboundSyncSignals signals,
                           outbound_sync::OutboundUpdateSequencer outbound, inbound_sync::InboundSyncSignaller signaller);

// The sides after a completed reset: the outbound stream begins (its first cycle triggered by
// BeginSync) at `outbound_first_index`, 0 when none was chosen; the inbound side expects
// `inbound_expected_index`; the signals are new, for `version`.
SyncingSidesPtr fresh_sides(protocol::ProtocolVersion version, std::optional<std::uint64_t> outbound_first_index,
                            std::optional<std::uint64_t> inbound_expected_index);

}  // namespace zelto::sync_docs::machine
