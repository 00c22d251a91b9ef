// The credentials the offline-playground and shared-key kinds issue for themselves, built whole
// before any of them is published, so that a failure leaves the installed identity as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "auth/client/inner.h"
#include "auth/identity_config.h"

namespace zelto::auth::client {

struct LocalCredentials {
  X509Config x509;
  identity_data::IdentityData x509_identity_data;
  Identity<link::ZsoqCertificateConfig> zsoq;
  std::optional<WebConfig> web;  // the offline playground only
  Identity<InBandConfig> in_band;
};

// Every credential of the kind for the site id and peer key; none for the kinds that issue
// nothing themselves.
std::optional<std::expected<LocalCredentials, AuthClientError>> issue_local_credentials(
    const identity_config::IdentityConfig& identity, std::uint64_t site_id, const base::PeerPubkey& peer);

// Publishes them: X.509, link, web, in-band, in this order.
runtime::Task<std::expected<void, AuthClientError>> install_local_credentials(AuthClientInner& inner,
                                                                              LocalCredentials credentials);

}  // namespace zelto::auth::client
