#include "auth/link/issuing.h"

#include <openssl/rand.h>
#include <openssl/evp.h>

#include <algorithm>

#include "auth/link/peer_address.h"
#include "auth/x509/clock_skew.h"
#include "logging/panic.h"

namespace zelto::auth::link {

std::expected<Issuer, std::string> Issuer::create(KeyPair key, std::optional<std::vector<std::uint8_t>> app_id) {
  auto point = key.p256_public_point();
  if (!point) return std::unexpected("the link issuer key is not a P-256 key");
  auto encoded = EncodedP256::from_point(*point);
  if (!encoded) return std::unexpected("the link issuer key is not a P-256 key");
  return Issuer(std::move(key), *encoded, std::move(app_id));
}

void Issuer::set_common_zelto_extensions(CertificateParams& params,
                                         const std::optional<std::vector<std::uint8_t>>& app_id,
                                         const base::PeerPubkey& key) {
  auto address = PeerAddress::from(key);
  params.subject_alt_name = address.octets();
  params.common_name = address.to_string();
  params.custom_extensions.push_back(CustomExtension{kLinkMarkerOid, {0x00}});
  if (app_id) params.custom_extensions.push_back(CustomExtension{kAppIdOid, *app_id});
}

CertificateParams Issuer::ca_params(UtcTime moment) const {
  CertificateParams params;
  params.is_ca = true;
  params.not_before = clock_skew::backdated(moment);
  params.not_after = clock_skew::add_checked(moment, kLinkValidity);
  set_common_zelto_extensions(params, app_id_, peer_pubkey_of_point(point_));
  return params;
}

std::expected<std::vector<std::uint8_t>, IssuingError> Issuer::zsoq_trust_root() const {
  auto params = ca_params(utc_now());
  auto signer = CertificateSigner::for_params(params, key_);
  if (!signer) return std::unexpected(IssuingError::generator(signer.error()));
  return point_.with(params, *signer);
}

std::expected<std::vector<std::uint8_t>, IssuingError> Issuer::sign_zsoq_certificate(
    std::span<const std::uint8_t> app_id, std::span<const std::uint8_t> first_hashed,
    std::span<const std::uint8_t> second_hashed, const EncodedP256& subject) const {
  if (app_id_ && !std::ranges::equal(*app_id_, app_id)) return std::unexpected(IssuingError::app_id_mismatch());
  auto moment = utc_now();
  CertificateParams params;
  params.not_before = clock_skew::backdated(moment);
  params.not_after = clock_skew::add_checked(moment, kLinkValidity);
  set_common_zelto_extensions(params, app_id_, peer_pubkey_of_point(subject));

  std::vector<std::uint8_t> salt(32);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return std::unexpected(IssuingError::generator(ossl::take_errors("the random generator failed")));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  std::unique_ptr<EVP_MD_CTX, ossl::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first_hashed.data(), first_hashed.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second_hashed.data(), second_hashed.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1)
    return std::unexpected(IssuingError::generator(ossl::take_errors("hashing the identity fields failed")));
  params.custom_extensions.push_back(CustomExtension{kHashSaltOid, std::move(salt)});
  params.custom_extensions.push_back(CustomExtension{kIdentityHashOid, std::vector<std::uint8_t>(digest, digest + 8)});

  auto signer = CertificateSigner::for_params(ca_params(moment), key_);
  if (!signer) return std::unexpected(IssuingError::generator(signer.error()));
  return subject.with(params, *signer);
}

}  // namespace zelto::auth::link
