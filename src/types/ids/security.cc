/*
 * Overwrites the passphrase bytes in place with OPENSSL_cleanse, which compilers don't optimise
 * away.
 */
#include "types/ids/security.h"

#include <openssl/crypto.h>

namespace zelto::types {

void EncryptionConfig::wipe() {
  if (passphrase_ && !passphrase_->empty()) OPENSSL_cleanse(passphrase_->data(), passphrase_->size());
}

}  // namespace zelto::types
