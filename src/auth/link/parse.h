// Reading link certificates: the peer key, the app ids it is valid for, the salt and the field
// hashes that the link layer's field synchronisation compares. Bad extension values never fail a
// read: they are skipped (wrong-length hashes with a warning).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "auth/x509/ossl.h"
#include "base/peer_pubkey.h"

namespace zelto::auth::link {

class ZsoqCertificate {
 public:
  // One DER certificate (bytes after it are ignored), or the decoder's error text.
  static std::expected<ZsoqCertificate, std::string> parse(std::span<const std::uint8_t> der);

  // The certificate's P-256 key in peer key form; nothing for any other key.
  std::optional<base::PeerPubkey> public_key() const;
  // True when no app id extension holds UTF-8, or one of them equals `app_id`.
  bool is_valid_for_app_id(std::span<const std::uint8_t> app_id) const;
  // The raw value of the first salt extension.
  std::optional<std::vector<std::uint8_t>> hash_salt() const;
  // (fourth arc, value as unsigned little-endian) of each 8-byte 2.33.46282.N extension, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hashes() const;
  // The first 2.33.46281.0 extension exists and its value is one or more zero bytes. The issuer
  // writes the single byte 0x00; nothing else it could mean is taken.
  bool has_link_marker() const;

  X509* get() const noexcept { return cert_.get(); }

 private:
  explicit ZsoqCertificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<X509> cert_;
};

}  // namespace zelto::auth::link
