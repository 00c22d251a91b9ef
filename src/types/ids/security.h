// Encryption settings: the optional passphrase for at-rest encryption. It never appears in
// debug text and its memory is wiped when it is dropped.
#pragma once

#include <optional>
#include <string>

namespace zelto::types {

class EncryptionConfig {
 public:
  EncryptionConfig() = default;
  explicit EncryptionConfig(std::optional<std::string> passphrase) : passphrase_(std::move(passphrase)) {}
  EncryptionConfig(const EncryptionConfig&) = default;
  EncryptionConfig& operator=(const EncryptionConfig& o) {
    if (this != &o) {
      wipe();
      passphrase_ = o.passphrase_;
    }
    return *this;
  }
  ~EncryptionConfig() { wipe(); }

  const std::optional<std::string>& passphrase() const { return passphrase_; }
  std::string debug() const { return passphrase_ ? "EncryptionConfig { passphrase: Some([REDACTED]) }" : "EncryptionConfig { passphrase: None }"; }

 private:
  void wipe();
  std::optional<std::string> passphrase_;
};

}  // namespace zelto::types
