/*
 * Both ends reach one verdict without exchanging anything, because each walks the same two derived
 * addresses.
 */
#include "multiplexer/virt/duplicate_keeper.h"

#include <cstddef>
#include <cstdint>

#include "auth/link/peer_address.h"

namespace zelto::multiplexer {

bool is_duplicate_keeper(const base::PeerPubkey& local, const base::PeerPubkey& remote, bool role_flag) {
  const auto a = auth::link::PeerAddress::from(local).octets();
  const auto b = auth::link::PeerAddress::from(remote).octets();
  for (std::size_t i = 0; i < a.size(); i += 2) {
    const auto wa = static_cast<std::uint16_t>(a[i] << 8 | a[i + 1]);
    const auto wb = static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]);
    // With local word 1 and remote 2, the accepting end gets true != true; the opener gets false
    // != false: both false.
    if (wa != wb) return role_flag != (wa < wb);
  }
  return role_flag;
}

}  // namespace zelto::multiplexer
