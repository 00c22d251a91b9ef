/*
 * Derives a 32-byte key from a salt and a passphrase with HKDF, then seals and opens buffers with
 * AES-256-GCM under that key through OpenSSL. A Cipher shares one immutable key with its copies
 * but owns two contexts, one per direction, that are keyed on construction; each message then
 * supplies only its nonce. Failed derivation, sealing or opening comes back as an error value,
 * while a failing random generator, failed context setup or mismatched buffer sizes end in a
 * panic.
 */
#include "blob_storage/encrypted/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <string>
#include <utility>

#include "logging/panic.h"

namespace zelto::blob_storage::encrypted {

namespace {

// Reports the earliest queued OpenSSL error and drops the rest of the queue, so that leftovers are
// not blamed for a later failure. With nothing queued, the text is the given prefix alone.
std::string openssl_text(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

StoreKey::StoreKey(std::span<const std::uint8_t, kKeyLength> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
// Declaring the copy operations leaves the class without implicit moves, so moving a StoreKey
// copies it and the source still wipes its own bytes when destroyed.
StoreKey::StoreKey(const StoreKey& o) : bytes_(o.bytes_) {}
StoreKey& StoreKey::operator=(const StoreKey& o) {
  bytes_ = o.bytes_;
  return *this;
}
StoreKey::~StoreKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

FileResult<StoreKey> derive_store_key(std::span<const std::uint8_t, kSaltLength> salt, std::string_view passphrase) {
  return hkdf_sha256_extract(salt, std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()));
}

FileResult<StoreKey> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> passphrase) {
  std::array<std::uint8_t, kKeyLength> out{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::unexpected(EncryptedBlobStoreError::crypto(openssl_text("HKDF unavailable")));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released at once and
  // no later path has to free it.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(EncryptedBlobStoreError::crypto(openssl_text("HKDF context")));
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  // HKDF refuses an absent key; an empty passphrase is a zero-length key, which HMAC pads like any.
  static const unsigned char kEmpty[1] = {0};
  void* ikm = passphrase.empty() ? const_cast<unsigned char*>(kEmpty) : const_cast<std::uint8_t*>(passphrase.data());
  // The parameters point at the key bytes, the salt and mode instead of copying them, so all three
  // must stay alive until the derivation returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_end(),
  };
  // Extract-only mode yields exactly one SHA-256 digest, so the requested length has to be 32,
  // which is kKeyLength.
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(EncryptedBlobStoreError::crypto(openssl_text("HKDF extract failed")));
  }
  StoreKey key(out);
  OPENSSL_cleanse(out.data(), out.size());
  return key;
}

void secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so large requests are split: 5 GiB goes as two calls of
    // 2147483647 bytes and one of 1073741826.
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) zelto::panic("the secure random generator failed");
    done += n;
  }
}

Nonce random_nonce() {
  Nonce n;
  secure_random(n);
  return n;
}

Cipher::Cipher(const StoreKey& key) : key_(std::make_shared<const StoreKey>(key)) { init_contexts(); }
Cipher::Cipher(const Cipher& o) : key_(o.key_) { init_contexts(); }
Cipher& Cipher::operator=(const Cipher& o) {
  if (this != &o) {
    // The new contexts are built before the old pair is released; the move assignment then frees
    // the old pair and takes over the new one.
    Cipher copy(o);
    *this = std::move(copy);
  }
  return *this;
}
// The source is left with null contexts and no key, fit only to be destroyed or assigned to.
// Freeing a null context does nothing.
Cipher::Cipher(Cipher&& o) noexcept : key_(std::move(o.key_)), enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}
Cipher& Cipher::operator=(Cipher&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    key_ = std::move(o.key_);
    enc_ = std::exchange(o.enc_, nullptr);
    dec_ = std::exchange(o.dec_, nullptr);
  }
  return *this;
}
Cipher::~Cipher() {
  // Freeing a context wipes its key schedule.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// Overwrites both context pointers without freeing them, so it may run only on an object whose
// contexts are still null, as in the two constructors that call it.
void Cipher::init_contexts() {
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (enc_ == nullptr || dec_ == nullptr) zelto::panic("out of memory for a cipher context");
  const auto* key = key_->bytes().data();
  // For each direction the cipher comes first, then the nonce length, then the key. No nonce is
  // given here, so the expanded key stays in the context and is reused by later messages.
  if (EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_EncryptInit_ex(enc_, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, nullptr, nullptr, key, nullptr) != 1)
    zelto::panic("AES-256-GCM could not be keyed");
}

FileResult<Tag> Cipher::encrypt_in_place(const Nonce& nonce, std::span<const std::uint8_t> ad,
                                         std::span<std::uint8_t> buffer) {
  return encrypt(nonce, ad, buffer, buffer);
}

// A nonce must not be used twice under one key, or GCM loses both its secrecy and its protection
// against forgery.
FileResult<Tag> Cipher::encrypt(const Nonce& nonce, std::span<const std::uint8_t> ad,
                                std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size()) zelto::panic("encryption into a buffer of another size");
  int len = 0;
  Tag tag{};
  // The chain stops at the first failure and its order matters: sizes are checked before the casts
  // to int, the nonce restarts the context under its kept key, associated data precedes the text,
  // and the tag exists only after the final call.
  if (plaintext.size() > INT_MAX || ad.size() > INT_MAX ||
      EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(enc_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(enc_, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(enc_, out.data() + out.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, kTagLength, tag.data()) != 1)
    return std::unexpected(EncryptedBlobStoreError::crypto(openssl_text("encryption failed")));
  return tag;
}

FileResult<void> Cipher::decrypt_in_place(const Nonce& nonce, std::span<const std::uint8_t> ad,
                                          std::span<std::uint8_t> buffer, const Tag& tag) {
  int len = 0;
  Tag t = tag;
  if (buffer.size() > INT_MAX || ad.size() > INT_MAX ||
      EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(dec_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!buffer.empty() &&
       EVP_DecryptUpdate(dec_, buffer.data(), &len, buffer.data(), static_cast<int>(buffer.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, kTagLength, t.data()) != 1)
    return std::unexpected(EncryptedBlobStoreError::crypto(openssl_text("decryption failed")));
  // Decrypted bytes are already in the buffer, but only this call compares the tag, so they must
  // not be used before it succeeds.
  if (EVP_DecryptFinal_ex(dec_, buffer.data() + buffer.size(), &len) != 1) {
    ERR_clear_error();
    return std::unexpected(EncryptedBlobStoreError::crypto("authentication tag mismatch"));
  }
  return {};
}

}  // namespace zelto::blob_storage::encrypted
