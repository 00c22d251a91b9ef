#pragma once
// Shutdown of plain data of the layers below: a dynamic document value (its nested arrays and
// objects are not walked), a peer's public key, a peer id (forwarding to its key), an attachment
// id, the persistence directory, the encryption settings (the passphrase is neither read nor
// wiped) and an instant of the clock abstraction complete at once with the empty residue. Include
// where a component holding one is shut down.

#include "base/peer_pubkey.h"
#include "shutdown/shutdown.h"
#include "time/instant.h"
#include "types/ids/attachment_id.h"
#include "types/ids/peer_id.h"
#include "types/ids/persistence_directory.h"
#include "types/ids/security.h"
#include "types/value/value.h"

namespace zelto::shutdown {

template <>
struct IsPlain<types::Value> : std::true_type {};
template <>
struct IsPlain<base::PeerPubkey> : std::true_type {};
template <>
struct IsPlain<types::AttachmentId> : std::true_type {};
template <>
struct IsPlain<types::PersistenceDirectory> : std::true_type {};
template <>
struct IsPlain<types::EncryptionConfig> : std::true_type {};
template <>
struct IsPlain<time::Instant> : std::true_type {};

template <>
struct ShutdownTraits<types::PeerId> {
  static Task<Residue> shutdown(const types::PeerId& id) { return shutdown_of(id.key); }
};

}  // namespace zelto::shutdown
