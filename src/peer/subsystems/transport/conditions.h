// How transports tell the host about their health: one unbounded queue that every transport sends
// its reports through, and the one task that drains it and hands each report to the host's
// condition callback. The host registers, replaces or clears that callback through the same queue,
// so a registration is applied exactly between the reports sent before and after it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/runtime.h"

namespace zelto::peer::subsystems::transport {

// Called with (source, condition). Dropping it gives back whatever it holds of the host (the
// host's release function for a C callback).
using ConditionHandler = std::move_only_function<void(std::uint32_t source, std::uint32_t condition)>;

// A transport's condition changed. `source` names the reporting family (0 Bluetooth LE, 2 AWDL,
// 3 DNS-SD on the local network); `condition` is a `transports::TransportCondition` code. Both
// reach the host unchanged.
struct ConditionReport {
  std::uint32_t source = 0;
  std::uint32_t condition = 0;
};

// Replaces the current handler; none clears it.
struct HandlerChange {
  std::optional<ConditionHandler> handler;
};

using ConditionMessage = std::variant<ConditionReport, HandlerChange>;
using ConditionSender = runtime::mpsc::Sender<ConditionMessage>;
using ConditionReceiver = runtime::mpsc::Receiver<ConditionMessage>;

// A new queue; its sender goes into the subsystem's condition-sender cell, its receiver to the
// monitor.
std::pair<ConditionSender, ConditionReceiver> condition_channel();

// A sender whose queue has no receiver: everything sent through it is refused and lost.
ConditionSender refusing_condition_sender();

// The body of "transport_condition_monitor": reports go to the current handler in queue order
// (dropped while none is set); a handler change drops the previous handler before the next
// message is looked at. Ends, dropping its handler, when every sender is gone.
runtime::Task<void> run_condition_monitor(ConditionReceiver receiver);

}  // namespace zelto::peer::subsystems::transport
