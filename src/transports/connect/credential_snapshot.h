// The fingerprint of the local credential a connection was made with, so that the connection
// can tell later whether that credential is still the current one. It never leaves the process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/records/credentials.h"

namespace zelto::transports {

class LocalCredentialSnapshot {
 public:
  enum class Form : std::uint8_t { Jwt = 0, X509 = 1 };

  // Over the certificate chain and the trust texts; the private key is left out, so a new key
  // for the same certificates keeps the snapshot current.
  static LocalCredentialSnapshot x509(const auth::X509Config& credential);
  static LocalCredentialSnapshot x509(std::string_view user_certificate_pem,
                                      const std::vector<std::string>& trust_certificates_pem);
  static LocalCredentialSnapshot jwt(std::span<const std::uint8_t> token);

  Form form() const noexcept { return form_; }
  const std::array<std::uint8_t, 32>& digest() const noexcept { return digest_; }

  // Whether the credential now current (read from the identity) is the one of the snapshot: an
  // X.509 snapshot against the X.509 credential, a token snapshot against the access token.
  bool is_current(const std::optional<auth::X509Config>& current_x509,
                  const std::optional<std::string>& current_access_token) const;

  friend bool operator==(const LocalCredentialSnapshot&, const LocalCredentialSnapshot&) = default;

 private:
  LocalCredentialSnapshot(Form form, const std::array<std::uint8_t, 32>& digest) : form_(form), digest_(digest) {}
  Form form_;
  std::array<std::uint8_t, 32> digest_;
};

}  // namespace zelto::transports
