// The task that drives the mesh: it hands presence and the mesh state what the connections
// report, polls the connection managers when they signal a change, and runs a chooser round at
// most 100 ms after a change and at least once a second.
#pragma once

#include <cstdint>
#include <memory>

#include "peer/subsystems/mesh/mesh_subsystem.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::peer::subsystems::mesh {

// Ends when the subsystem is gone or every manager's change signal has gone with its builder;
// a closed event channel only stops that branch.
runtime::Task<void> peer_event_listener(std::weak_ptr<MeshSubsystem::Cell> weak, PeerEventReceiver peer_events,
                                        runtime::mpsc::Receiver<VirtEvent> virt_events,
                                        runtime::watch::Receiver<std::uint64_t> changes);

}  // namespace zelto::peer::subsystems::mesh
