// The one-use connection requests handed to a host's connection-request handler: what the peer
// presented, and the answer's sending side behind a lock so that racing answers count once.
#pragma once

#include "core/connection_request.h"
#include "runtime/channel.h"
#include "zelto.h"

namespace zelto::ffi {

// A new request the host owns from here on; zeltoffi_connection_request_free gives it back.
FfiConnectionRequest_t* new_connection_request(core::ConnectionRequestInfo info,
                                               runtime::oneshot::Sender<bool> answer);

}  // namespace zelto::ffi
