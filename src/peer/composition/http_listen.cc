/*
 * Chooses the authentication server that the HTTP listener carries and builds it from the
 * configured keys. choose_auth_server tries the identity provider, then the offline playground's
 * development server, then settles for none. identity_provider_server does the key parsing: the
 * one signing PEM is read both as a token key and as an in-band key, and the verifying PEMs feed a
 * list of each kind.
 */
#include "peer/composition/http_listen.h"

#include "auth/server/auth_server.h"
#include "auth/x509/issuing.h"
#include "logging/log.h"

namespace zelto::peer {

namespace {

constexpr std::string_view kTarget = "zelto_peer::http_listen";

std::expected<subsystems::transport::AuthServerHandle, std::string> identity_provider_server(
    const std::string& signing_pem, const std::vector<std::string>& verifying_pems,
    std::shared_ptr<const auth::server::Backend> backend, const std::optional<std::string>& ca_key) {
  auto jwt_key = auth::jwt::EncodingKey::from_ec_pem(signing_pem);
  if (!jwt_key) return std::unexpected("Identity Provider signing key could not be parsed: " + jwt_key.error().debug());
  // The signing PEM has to satisfy a second parser. Only its first block is looked at, and the
  // label must be exactly PRIVATE KEY: a key labelled EC PRIVATE KEY is refused here even if the
  // token parser above took it.
  auto in_band_key = [&]() -> std::expected<auth::keys::LocalPeerKey, std::string> {
    auto block = auth::issuing::read_first_pem_block(signing_pem);
    if (!block) return std::unexpected(block.error());
    if (block->label != "PRIVATE KEY") return std::unexpected("not a PKCS#8 private key: " + block->label);
    auto key = auth::server::in_band_key_from_pkcs8(block->contents);
    if (!key) return std::unexpected(key.error().message());
    return std::move(*key);
  }();
  if (!in_band_key) {
    return std::unexpected("Identity Provider in-band signing key could not be parsed: " + in_band_key.error());
  }
  std::vector<auth::jwt::DecodingKey> jwt_verifying;
  std::vector<auth::keys::RemotePeerKey> in_band_verifying;
  for (const auto& pem : verifying_pems) {
    auto key = auth::jwt::DecodingKey::from_ec_pem(pem);
    if (!key) return std::unexpected("Identity Provider verifying key could not be parsed: " + key.error().debug());
    // The in-band key is derived before key is moved into jwt_verifying below. The lists may
    // differ in length: three PEMs, one without an in-band form, give three token keys and two
    // in-band keys.
    if (auto in_band = auth::server::in_band_verifying_key_from(*key)) {
      in_band_verifying.push_back(std::move(*in_band));
    } else {
      // It still verifies identity tokens; only in-band certificates will not name it.
      ZLOG_WARN(kTarget, "an identity provider verifying key is left out of the in-band keys",
                logging::field("error", in_band.error().message()));
    }
    jwt_verifying.push_back(std::move(*key));
  }
  auto server = std::make_shared<auth::server::AuthServer>(std::move(backend), std::move(*in_band_key),
                                                           std::move(in_band_verifying), std::move(*jwt_key),
                                                           std::move(jwt_verifying));
  if (ca_key) server->set_signing_private_key(*ca_key);
  return server;
}

}  // namespace

std::expected<std::optional<subsystems::transport::AuthServerHandle>, std::string> choose_auth_server(
    const types::HttpListenConfig& config, std::shared_ptr<const auth::server::Backend> backend,
    bool offline_playground_identity) {
  // If one of these conditions is missing, the choice falls through without an error; an unset
  // flag counts as false. A key that is present but does not parse is an error and does not fall
  // through.
  if (config.is_identity_provider.value_or(false) && config.identity_provider_signing_key &&
      config.identity_provider_verifying_keys && backend) {
    auto server = identity_provider_server(*config.identity_provider_signing_key,
                                           *config.identity_provider_verifying_keys, std::move(backend), config.ca_key);
    if (!server) return std::unexpected(std::move(server.error()));
    return std::optional(std::move(*server));
  }
  if (offline_playground_identity) {
    return std::optional(auth::server::make_dev_key_server(auth::server::AllowEverybodyBackend::admitting_everybody(
        auth::identity_source::IdentityType::OfflinePlayground)));
  }
  // An empty optional is a success. start_http_listen passes it to set_auth_server just as it does
  // a real handle.
  return std::optional<subsystems::transport::AuthServerHandle>();
}

}  // namespace zelto::peer
