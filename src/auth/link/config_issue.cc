#include "auth/link/config_issue.h"

#include <openssl/evp.h>

#include "auth/keys/peer_key.h"
#include "auth/keys/signed_info.h"
#include "auth/x509/issuing.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::auth::link {

std::string ZsoqConfigError::message() const {
  switch (kind_) {
    case Kind::InvalidPrivateKey: return "Invalid Private Key";
    case Kind::UnableToResetPeerKey:
      return "Peer Key cannot be reset for a Manual or Unit Test identity because it is specified directly";
    case Kind::PeerKey: return "Peer key error: " + detail_;
    case Kind::CertificateConfig: return "Certificate config error: " + detail_;
    case Kind::IssueCertificateFailed: return "Failed to obtain X.509 certificate from remote server";
  }
  return detail_;
}

const std::vector<std::uint8_t>& builtin_dev_link_issuer_key() {
  static const std::vector<std::uint8_t> key = [] {
    // For development identities only; it protects nothing.
    static constexpr std::string_view kB64 =
        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg8OIg64IAj64dJlV2B8NYrG/UsyJpODtloIOfSegGWTyhRANCAAQw8JZ6"
        "l4db4wvSdygC3C12qefg79DYIhNjJWs8RMe57KZurBWwI+/iimoZI6DSTOk9USTpR6NOrs7MfPKnpD8/";
    std::vector<std::uint8_t> out(kB64.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(kB64.data()), static_cast<int>(kB64.size()));
    if (n != 138) zelto::panic("the built-in development link issuer key is base64 of 138 bytes");
    out.resize(138);
    return out;
  }();
  return key;
}

std::expected<ZsoqCertificateConfig, ZsoqConfigError> make_zsoq_certificate_config(
    const identity_data::IdentityData& identity, const IssuerKey& issuer_key, const base::PeerPubkey& peer_pubkey,
    const PermissionGrant& grant) {
  using E = ZsoqConfigError;
  std::expected<KeyPair, std::string> key = std::visit(
      [](const auto& k) -> std::expected<KeyPair, std::string> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, KeyPair>) {
          return k;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return KeyPair::from_pem(k);
        } else {
          return KeyPair::from_pkcs8_der(k);
        }
      },
      issuer_key);
  if (!key) return std::unexpected(E(E::Kind::InvalidPrivateKey));
  if (identity->pk && *identity->pk != peer_pubkey) return std::unexpected(E(E::Kind::UnableToResetPeerKey));
  auto remote = keys::RemotePeerKey::from_peer_pubkey(peer_pubkey);
  if (!remote) return std::unexpected(E(E::Kind::PeerKey, remote.error().message()));
  auto compressed = remote->to_compressed_bytes();
  auto subject = EncodedP256::from_point(compressed);
  if (!subject) return std::unexpected(E(E::Kind::PeerKey, "the peer key is not a P-256 point"));

  const auto& app = identity->app_name;
  std::vector<std::uint8_t> app_id(app.begin(), app.end());
  auto issuer = Issuer::create(*key, app_id);
  if (!issuer) return std::unexpected(E(E::Kind::InvalidPrivateKey));

  std::vector<std::uint8_t> user_id;
  if (identity->user_id) user_id.assign(identity->user_id->begin(), identity->user_id->end());
  // The payload of the signed identity information; nothing when it is absent or unreadable.
  std::vector<std::uint8_t> payload;
  if (identity->si) {
    if (auto info = keys::SignedInfo::decode_unverified(*identity->si)) payload = info->payload();
  }
  auto signing_failed = [](const IssuingError& e) {
    return E(E::Kind::CertificateConfig, certificate_config::CertificateConfigError::signing(e).message());
  };
  auto leaf = issuer->sign_zsoq_certificate(app_id, user_id, payload, *subject);
  if (!leaf) return std::unexpected(signing_failed(leaf.error()));
  auto root = issuer->zsoq_trust_root();
  if (!root) return std::unexpected(signing_failed(root.error()));

  auto permission = grant(*key, *root, peer_pubkey, identity->permission);
  if (!permission) {
    if (permission.error().first) {
      ZLOG_ERROR("zelto::auth::link", "Failed to create permission subauthority: " + permission.error().second);
      return std::unexpected(E(E::Kind::IssueCertificateFailed));
    }
    return std::unexpected(signing_failed(IssuingError::generator(permission.error().second)));
  }
  return ZsoqCertificateConfig{{std::move(*leaf)}, {issuing::certificate_pem(*root)}, {std::move(*permission)}};
}

}  // namespace zelto::auth::link
