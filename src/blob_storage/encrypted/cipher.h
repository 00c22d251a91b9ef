// The store key and the AES-256-GCM cipher keyed with it.
//
// The store key is the pseudorandom key of the HKDF-SHA256 extract step over the passphrase, salted
// with the 16 random bytes kept beside the blobs; it is used as the AES-256 key directly. Key bytes
// live only in memory that is wiped when released.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "blob_storage/encrypted/error.h"

struct evp_cipher_ctx_st;

namespace zelto::blob_storage::encrypted {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;

using Nonce = std::array<std::uint8_t, kNonceLength>;
using Tag = std::array<std::uint8_t, kTagLength>;

class StoreKey {
 public:
  explicit StoreKey(std::span<const std::uint8_t, kKeyLength> bytes);
  StoreKey(const StoreKey&);
  StoreKey& operator=(const StoreKey&);
  ~StoreKey();
  std::span<const std::uint8_t, kKeyLength> bytes() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, kKeyLength> bytes_;
};

// HKDF-SHA256 extract (no expand step, no info): the 32-byte pseudorandom key.
FileResult<StoreKey> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// The store key: the extract of the passphrase's UTF-8 bytes under the store's salt.
FileResult<StoreKey> derive_store_key(std::span<const std::uint8_t, kSaltLength> salt, std::string_view passphrase);

// Fills `out` from the process's cryptographically secure generator; its failure ends the process,
// since no safe nonce or name can be made without it.
void secure_random(std::span<std::uint8_t> out);
Nonce random_nonce();

// AES-256-GCM in the detached form: the ciphertext replaces the plaintext in place and the tag
// travels apart. Copies are independent (each holds its own keyed context), so every file and
// every task works with its own copy and none is shared between threads.
class Cipher {
 public:
  explicit Cipher(const StoreKey& key);
  Cipher(const Cipher& other);
  Cipher& operator=(const Cipher& other);
  Cipher(Cipher&& other) noexcept;
  Cipher& operator=(Cipher&& other) noexcept;
  ~Cipher();

  FileResult<Tag> encrypt_in_place(const Nonce& nonce, std::span<const std::uint8_t> associated_data,
                                   std::span<std::uint8_t> buffer);
  // The same from `plaintext` into `out`, of the same size (or the same bytes).
  FileResult<Tag> encrypt(const Nonce& nonce, std::span<const std::uint8_t> associated_data,
                          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // On failure `buffer` holds nothing usable.
  FileResult<void> decrypt_in_place(const Nonce& nonce, std::span<const std::uint8_t> associated_data,
                                    std::span<std::uint8_t> buffer, const Tag& tag);

 private:
  void init_contexts();
  std::shared_ptr<const StoreKey> key_;  // immutable, so copies may share it
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

}  // namespace zelto::blob_storage::encrypted
