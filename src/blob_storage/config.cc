#include "blob_storage/config.h"

#include <openssl/crypto.h>

namespace zelto::blob_storage {

namespace {

void cleanse(std::string& s) noexcept {
  // The whole allocation, not only the current length: a shorter text may have replaced a longer
  // one in the same buffer.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace

Passphrase::Passphrase(std::string text) : text_(text.data(), text.size()) { cleanse(text); }

Passphrase::Passphrase(Passphrase&& other) noexcept : text_(other.text_) { other.wipe(); }

Passphrase& Passphrase::operator=(const Passphrase& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

void Passphrase::wipe() noexcept { cleanse(text_); }

std::string DynStorageChoice::debug() const {
  if (std::holds_alternative<Fs>(choice)) return "Fs";
  if (std::holds_alternative<Tiered>(choice)) return "Tiered";
  return "Encrypted([REDACTED])";
}

BlobStoreConfig BlobStoreConfig::dyn_storage_choice(DynStorageChoice choice) && {
  // The old choice is destroyed here, which wipes its passphrase.
  storage_choice.reset();
  storage_choice.emplace(std::move(choice));
  return std::move(*this);
}

}  // namespace zelto::blob_storage
