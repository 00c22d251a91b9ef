// The transport manager the TCP transports report to: one object per transport that is both its
// discovery manager and its connection manager, shared by the transport's tasks behind an async
// read-write lock (the transport id is read under the read lock, every report is made under the
// write lock).
#pragma once

#include <memory>

#include "runtime/semaphore.h"
#include "transports/transport/interfaces.h"

namespace zelto::transport_tcp {

using TransportManager = transports::TransportManager;

using LockedTransportManager = runtime::RwLock<std::unique_ptr<TransportManager>>;
using SharedTransportManager = std::shared_ptr<LockedTransportManager>;

}  // namespace zelto::transport_tcp
