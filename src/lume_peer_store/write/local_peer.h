#pragma once
// The local peer's key, with which the propagation traces of local writes name the peer a change
// was made on. The identity source that knows the key lives above the store, so the instance
// registers this service beside it, reading the key through it; a registry without it (a store
// opened on its own) gives the empty key.
#include <functional>
#include <string_view>
#include <utility>

#include "base/peer_pubkey.h"
#include "shutdown/shutdown.h"

namespace zelto::lume_peer_store::collection {

class LocalPeerKey {
 public:
  static constexpr std::string_view kServiceName = "zelto_lume_peer_store::collection::LocalPeerKey";

  explicit LocalPeerKey(std::function<base::PeerPubkey()> current) : current_(std::move(current)) {}

  // The key now: the identity may replace it while the instance runs.
  base::PeerPubkey current() const { return current_ ? current_() : base::PeerPubkey(); }

 private:
  std::function<base::PeerPubkey()> current_;
};

}  // namespace zelto::lume_peer_store::collection

// A reader of the identity's key: nothing of its own to stop.
template <>
struct zelto::shutdown::IsPlain<zelto::lume_peer_store::collection::LocalPeerKey> : std::true_type {};
