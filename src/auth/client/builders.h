// The credential configurations the client builds for itself: from a certificate configuration,
// from a manual identity, from the in-band part of a login answer, and the in-band identity a
// client with a local server issues to itself.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity_config.h"
#include "auth/manual_identity/manual_identity.h"
#include "auth/records/identity_cache.h"
#include "auth/server/auth_server.h"
#include "auth/server/dto/records.h"
#include "auth/x509/certificate_config.h"

namespace zelto::auth::client {

// PEM of one certificate: label "CERTIFICATE", lines of 64 characters, CR LF line ends.
std::string certificate_pem(std::span<const std::uint8_t> der);

manual_identity::UtcDateTime utc_date_time(std::chrono::sys_seconds t);
// Now on the clock abstraction.
manual_identity::UtcDateTime current_utc_date_time();

// Never fails: the times are the certificate's validity.
X509Config x509_config_from_certificate_config(const certificate_config::CertificateConfig& config);
// ValueNotFound without an X.509 part. Issued now, expiring with the manual identity.
std::expected<X509Config, AuthClientError> x509_config_from_manual_identity(
    const manual_identity::ManualIdentityV1& identity);
// ValueNotFound without a token part, InvalidCertificate for a login part, Tlv when the identity
// data does not decode.
std::expected<WebConfig, AuthClientError> web_config_from_manual_identity(
    const manual_identity::ManualIdentityV1& identity);
// InvalidInBand when a key or the certificate is not base64 or not an envelope; Tlv when the
// envelope holds no in-band certificate. Nothing is verified here.
std::expected<InBandConfig, AuthClientError> in_band_config_from_payload(const server::dto::InBand& payload,
                                                                         std::vector<std::uint8_t> identity_data_encoded);
// Valid from now for `validity`, signed by the local server.
Identity<InBandConfig> make_unauthenticated_in_band_identity(const server::AuthServer& server, std::string_view app_id,
                                                            std::vector<std::uint8_t> identity_data_encoded,
                                                            identity_data::IdentityData identity_data,
                                                            std::chrono::seconds validity);

}  // namespace zelto::auth::client
