// What the central and the peripheral role share: the manager both report to, where their
// condition reports go, and the settings of the connections they hand over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/semaphore.h"
#include "transports/model/ids.h"
#include "transports/transport/interfaces.h"
#include "transports/transport/peer_connection.h"

namespace zelto::transport_ble {

// One object that is both the transport's discovery manager and its connection manager, shared by
// both roles; reports are made under its write lock.
using LockedTransportManager = runtime::RwLock<std::unique_ptr<transports::TransportManager>>;
using SharedTransportManager = std::shared_ptr<LockedTransportManager>;

// The source code both roles report their conditions under.
inline constexpr std::uint32_t kBleConditionSource = 0;
// Where a role's condition reports go (with the source above). Never waits.
using ConditionSink = std::function<void(std::uint32_t source, transports::TransportCondition condition)>;

// The settings every Bluetooth LE connection carries: a narrow, slow link, so small chunks and a
// preference below every IP transport's.
transports::TransportSettings ble_connection_settings();

// Replaces a connection's close hook. The task type's move assignment lets go of the frame it
// held without destroying it, so the old hook is moved out (and destroyed) first.
inline void set_close_signal(transports::PeerConnection& connection, runtime::Task<void> hook) {
  { auto old = std::move(connection.close_signal); }
  connection.close_signal = std::move(hook);
}

// A negotiated MTU as a fragment length: within 20 … 512.
inline std::uint32_t clamp_mtu(std::uint32_t mtu) noexcept { return mtu < 20 ? 20 : (mtu > 512 ? 512 : mtu); }

}  // namespace zelto::transport_ble
