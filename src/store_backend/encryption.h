#pragma once
// Encryption at rest, for the backends that offer it.
//
//   Builder with_encryption(std::string passphrase) &&;   sets the passphrase that encrypts the
//       database; a passphrase set earlier is wiped from memory before it is replaced
//   bool is_encrypted() const;   on the open backend: whether its storage is encrypted
#include <concepts>
#include <string>
#include <utility>

namespace zelto::store_backend {

template <class Bd>
concept EncryptableBackendBuilder = requires(Bd b, std::string passphrase) {
  { std::move(b).with_encryption(std::move(passphrase)) } -> std::same_as<Bd>;
};

template <class B>
concept EncryptableBackend = requires(const B& b) {
  { b.is_encrypted() } -> std::convertible_to<bool>;
};

// Overwrites the bytes of a secret before its memory is released.
void wipe_secret(std::string& secret) noexcept;

}  // namespace zelto::store_backend
