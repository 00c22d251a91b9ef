#pragma once
// Shutdown of the secret wrapper: a passphrase forwards to the text it wraps, which has nothing
// to stop, so it completes at once with the empty residue. The text is neither read out nor wiped
// (that happens when the passphrase is released). Include where a component holding one is shut
// down.

#include "shutdown/shutdown.h"
#include "text_utils/passphrase.h"

namespace zelto::shutdown {

template <>
struct ShutdownTraits<text_utils::Passphrase> {
  static Task<Residue> shutdown(const text_utils::Passphrase& secret) { return shutdown_of(secret.expose()); }
};

}  // namespace zelto::shutdown
