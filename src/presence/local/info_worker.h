// The local presence's figures in system information: the device name, whether the cloud backend
// is a neighbour and how many neighbours each kind of link reaches, kept current as presence
// changes.
#pragma once

#include <memory>

#include "presence/local/manager.h"
#include "presence/multihop_record.h"
#include "runtime/task.h"
#include "system_info/system_info.h"

namespace zelto::presence::local {

inline constexpr std::string_view kPresenceSystemInfoNamespace = "presence";

// Hands the record's figures to the sender, each through its change filter: "device_name",
// "is_connected_to_zelto_cloud" and the neighbour counts of Bluetooth, WebSocket, access-point and
// peer-to-peer Wi-Fi links. Multicast links are not counted.
void publish_presence_info(const MultihopPeerV3& record, system_info::SystemInfoSender& sender);

// Publishes the figures after each change the listener reports, at most once per 500 ms, until
// the change channel closes or the listener fails.
runtime::Task<void> presence_info_worker(ChangeListener listener, system_info::AbstractSystemInfoSender sender,
                                         std::shared_ptr<const Manager> manager);

}  // namespace zelto::presence::local
