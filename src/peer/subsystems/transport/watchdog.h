// The tasks that keep the listeners at their ideal state: the supervision task of each TCP
// listener, which notices its end, and the watchdog, which restarts a listener that is wanted but
// down. Both hold only weak references to the subsystem's cell, so neither keeps it alive.
#pragma once

#include <cstdint>

#include "peer/subsystems/transport/transport_subsystem.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "shutdown/coordinated_shutdown.h"
#include "transport_tcp/tcp_server.h"

namespace zelto::peer::subsystems::transport {

// "transport_tcp_server": waits for the listener's end, then clears the subsystem's TCP cell if it
// still holds that listener (warning when nobody had stopped it), signals `stopped` and lets the
// keep-alive go.
runtime::Task<void> supervise_tcp_server(runtime::oneshot::Receiver<transport_tcp::TcpServer::Outcome> finished,
                                         WeakTransportCell subsystem, runtime::Notify stopped,
                                         shutdown::KeepAlive keep_alive, std::uint64_t generation);

// "transport_watchdog": every second, for each listener whose ideal state is present and whose
// cell is empty, waits for the previous listener's end (at most
// `transport_watchdog_server_shutdown_timeout_secs`) and restarts it under the write lock; the
// two listeners' restarts run side by side. Ends when the subsystem is gone.
runtime::Task<void> run_transport_watchdog(WeakTransportCell subsystem);

}  // namespace zelto::peer::subsystems::transport
