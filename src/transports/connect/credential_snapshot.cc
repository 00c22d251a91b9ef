/*
 * Reduces a local credential to a BLAKE3 digest and later checks whether the current credential
 * still gives the same one. Both forms hash the fixed domain text, a label for the form, then
 * length-prefixed fields. The check recomputes the digest from the current credential, so both
 * sides must go through the same functions.
 */
#include "transports/connect/credential_snapshot.h"

#include <string_view>

#include "blake3/blake3.h"

namespace zelto::transports {

namespace {

// Any fixed text serves: snapshots are only compared within one process. 32 characters and a
// zero byte.
constexpr std::string_view kDomain{"zelto.transports.credential.snap\0", 33};
static_assert(kDomain.size() == 33);

// The length goes first as eight little-endian bytes, whatever the host's byte order: 300 becomes
// 2C 01 and six zeros. Without it the fields "ab", "c" and "a", "bc" would feed the hasher the
// same bytes.
void update_len_prefixed(blake3::Hasher& h, std::span<const std::uint8_t> bytes) {
  std::uint64_t n = bytes.size();
  std::array<std::uint8_t, 8> le{};
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(le);
  h.update(bytes);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

LocalCredentialSnapshot LocalCredentialSnapshot::x509(const auth::X509Config& credential) {
  return x509(credential.user_certificate_pem, credential.trust_certificates_pem);
}

LocalCredentialSnapshot LocalCredentialSnapshot::x509(std::string_view user_certificate_pem,
                                                      const std::vector<std::string>& trust_certificates_pem) {
  blake3::Hasher h;
  h.update(kDomain);
  // The explicit length keeps the zero byte, at which a view built from the pointer alone would
  // stop.
  h.update(std::string_view("x509\0", 5));
  update_len_prefixed(h, bytes_of(user_certificate_pem));
  // Order counts: the same trust texts in another order give a different digest.
  for (const auto& pem : trust_certificates_pem) update_len_prefixed(h, bytes_of(pem));
  return LocalCredentialSnapshot(Form::X509, h.finalize());
}

LocalCredentialSnapshot LocalCredentialSnapshot::jwt(std::span<const std::uint8_t> token) {
  blake3::Hasher h;
  h.update(kDomain);
  h.update(std::string_view("jwt\0", 4));
  update_len_prefixed(h, token);
  return LocalCredentialSnapshot(Form::Jwt, h.finalize());
}

bool LocalCredentialSnapshot::is_current(const std::optional<auth::X509Config>& current_x509,
                                         const std::optional<std::string>& current_access_token) const {
  // With no current credential of the snapshot's form the answer is false, even if one of the
  // other form exists.
  if (form_ == Form::X509) return current_x509 && *this == x509(*current_x509);
  return current_access_token && *this == jwt(bytes_of(*current_access_token));
}

}  // namespace zelto::transports
