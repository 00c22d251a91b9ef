#include "store_backend/encryption.h"

#include <openssl/crypto.h>

namespace zelto::store_backend {

void wipe_secret(std::string& secret) noexcept {
  // OPENSSL_cleanse is not optimised away like a plain memset before a free could be.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace zelto::store_backend
