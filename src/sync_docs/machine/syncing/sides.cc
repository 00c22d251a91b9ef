/*
 * Builds and frees the heap-held pair of sequencers and signal ends that a Syncing state owns.
 */
#include "sync_docs/machine/syncing/sides.h"

namespace zelto::sync_docs::machine {

// Lives where SyncingSides is complete, so holders of the pointer need only its name.
void SyncingSidesDeleter::operator()(SyncingSides* sides) const noexcept { delete sides; }

SyncingSidesPtr make_sides(inbound_sync::InboundUpdateSequencer inbound, inbound_sync::InboundSyncSignals signals,
                           outbound_sync::OutboundUpdateSequencer outbound, inbound_sync::InboundSyncSignaller signaller) {
  return SyncingSidesPtr(
      new SyncingSides{std::move(inbound), std::move(signals), std::move(outbound), std::move(signaller)});
}

SyncingSidesPtr fresh_sides(protocol::ProtocolVersion version, std::optional<std::uint64_t> outbound_first_index,
                            std::optional<std::uint64_t> inbound_expected_index) {
  // Both ends come from one call and must stay in the same sides, or a raised signal would go
  // unseen.
  auto [signals, signaller] = inbound_sync::signaller(version);
  std::optional<message::UpdateFileIndex> expected;
  // An unset index stays unset here, whereas outbound falls back to 0.
  if (inbound_expected_index) expected = message::UpdateFileIndex(*inbound_expected_index);
  return make_sides(inbound_sync::InboundUpdateSequencer::idle(expected), std::move(signals),
                    outbound_sync::OutboundUpdateSequencer::begin(outbound_first_index.value_or(0)),
                    std::move(signaller));
}

}  // namespace zelto::sync_docs::machine
