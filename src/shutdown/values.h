#pragma once
// Shutdown of plain data of the layers below: a dynamic document value (its nested arrays and
// objects are not walked), a peer's public key and an instant of the clock abstraction complete
// at once with the empty residue. Include where a component holding one is shut down.

#include "base/peer_pubkey.h"
#include "shutdown/shutdown.h"
#include "time/instant.h"
#include "types/value/value.h"

namespace zelto::shutdown {

template <>
struct IsPlain<types::Value> : std::true_type {};
template <>
struct IsPlain<base::PeerPubkey> : std::true_type {};
template <>
struct IsPlain<time::Instant> : std::true_type {};

}  // namespace zelto::shutdown
