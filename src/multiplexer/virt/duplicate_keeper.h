// Which of two Bluetooth LE legs to one peer survives. Both ends decide alone, from the same two
// keys and their own role on the leg, and reach the same answer for that leg: the role flag
// differs between the ends and so does the order of the addresses compared.
#pragma once

#include "base/peer_pubkey.h"
#include "transports/model/ids.h"

namespace zelto::multiplexer {

// Compares the overlay addresses of the two keys as big-endian 16-bit words, first to last; at
// the first that differs the result is `role_flag` != (local word < remote word). Equal
// addresses give `role_flag` itself.
bool is_duplicate_keeper(const base::PeerPubkey& local, const base::PeerPubkey& remote, bool role_flag);

// The role flag of a connection is set on the side that accepted it.
inline bool is_duplicate_keeper(const base::PeerPubkey& local, const base::PeerPubkey& remote,
                                transports::ConnectionRole role) {
  return is_duplicate_keeper(local, remote, role == transports::ConnectionRole::Server);
}

}  // namespace zelto::multiplexer
