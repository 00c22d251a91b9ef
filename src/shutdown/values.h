#pragma once
// Shutdown of the value model's plain data: a dynamic document value (its nested arrays and
// objects are not walked) and a peer's public key complete at once with the empty residue.
// Include where a component holding one is shut down.

#include "base/peer_pubkey.h"
#include "shutdown/shutdown.h"
#include "types/value/value.h"

namespace zelto::shutdown {

template <>
struct IsPlain<types::Value> : std::true_type {};
template <>
struct IsPlain<base::PeerPubkey> : std::true_type {};

}  // namespace zelto::shutdown
