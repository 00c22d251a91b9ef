// Installing credentials: every path that sets one (construction, the cache load, a reset) goes
// through these operations, which decide what is published and what follows from it.

#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "auth/client/builders.h"
#include "auth/client/inner.h"
#include "auth/permissions_certificate/parse.h"
#include "auth/text/base64.h"
#include "auth/text/pem.h"
#include "auth/x509/ossl.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "time/instant.h"
#include "tlv/envelope.h"

namespace zelto::auth::client {

namespace {

constexpr std::string_view kTarget = "zelto_auth::client";

// The count limit applies to list entries, unusable ones included; the byte limit applies to a
// certificate after base64 decoding.
constexpr std::size_t kMaxAdditionalCas = 1024;
constexpr std::size_t kMaxAdditionalCaBytes = 65536;

// Text for log fields, such as "[a, b]" for two keys and "[]" for none.
std::string keys_text(const std::vector<keys::RemotePeerKey>& keys) {
  std::string text = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? ", " : "") + keys[i].debug();
  return text + "]";
}

// Looks at the first PEM block only and gives null when there is none, so callers must test the
// result.
ossl::X509Ptr certificate_of_pem(std::string_view pem) {
  auto block = text::pem_decode_first(pem);
  if (!block) return nullptr;
  return ossl::from_der(block->contents);
}

// On a first install, says which trust certificates vouch for the user certificate: the one line
// that tells an operator which CA this peer runs under.
void log_verifying_cas(const X509Config& config) {
  auto user = certificate_of_pem(config.user_certificate_pem);
  if (!user) {
    // OpenSSL keeps errors in a queue per thread. A failed parse may leave entries there that a
    // later, unrelated call would take for its own.
    ossl::clear_errors();
    return;
  }
  for (const auto& pem : config.trust_certificates_pem) {
    auto ca = certificate_of_pem(pem);
    if (!ca) continue;
    // The key pointer is borrowed from the certificate: it must not be freed and is valid only
    // while ca lives.
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    // This checks the signature alone, not names or dates, so the line says who signed, not that
    // the chain is valid now. Several certificates with the same key give several lines.
    if (key && X509_verify(user.get(), key) == 1) {
      ZLOG_INFO(kTarget, "CA certificate verifying this peer: " + text::base64_encode(ossl::to_der(ca.get())));
    }
  }
  // A CA that did not sign the certificate leaves an error behind, which is normal here and must
  // not leak to later calls.
  ossl::clear_errors();
}

manual_identity::UtcDateTime now_utc() {
  const auto ns = time::datetime().time_since_epoch();
  // Rounding down, not toward zero, keeps the nanoseconds in 0 to 999999999. Half a second before
  // the epoch becomes second -1 and 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return manual_identity::UtcDateTime{secs.count(), static_cast<std::uint32_t>((ns - secs).count())};
}

}  // namespace

// ---------------------------------------------------------------------------------- builders

std::string certificate_pem(std::span<const std::uint8_t> der) {
  // The encoder's LF line ends become CRLF. The exact text matters: the merge of additional CAs
  // compares PEM strings, so equal DER bytes must give equal text.
  const std::string lf = text::pem_encode(text::kCertificateLabel, der);
  std::string crlf;
  // Room for one extra character per 64, about one for each full PEM line, plus a few for the
  // short lines: 867 characters reserve 867 + 13 + 4 = 884. A low estimate would cost a
  // reallocation, not a wrong result.
  crlf.reserve(lf.size() + lf.size() / 64 + 4);
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

manual_identity::UtcDateTime utc_date_time(std::chrono::sys_seconds t) {
  return manual_identity::UtcDateTime{t.time_since_epoch().count(), 0};
}

manual_identity::UtcDateTime current_utc_date_time() { return now_utc(); }

// The validity period is the one the configuration reports, in whole seconds, unlike the manual
// identity below, whose period starts at conversion.
X509Config x509_config_from_certificate_config(const certificate_config::CertificateConfig& config) {
  X509Config out;
  out.identity_data_encoded = config.identity_data_encoded();
  out.key_der = config.key_der();
  out.user_certificate_pem = config.user_certificate_pem();
  out.subauthority_certificate_pem = config.subauthority_certificate_pem();
  out.trust_certificates_pem = config.trust_certificates_pem();
  out.access_issued = utc_date_time(config.not_before());
  out.access_expires = utc_date_time(config.not_after());
  return out;
}

std::expected<X509Config, AuthClientError> x509_config_from_manual_identity(
    const manual_identity::ManualIdentityV1& identity) {
  // An identity without an X.509 part is reported as a missing value, so a caller can tell it from
  // a malformed one.
  if (!identity.x509_auth) return std::unexpected(AuthClientError(AuthClientError::Kind::ValueNotFound));
  const auto& part = *identity.x509_auth;
  X509Config out;
  // The bytes are copied without being decoded; bad identity data shows up when the configuration
  // is installed.
  out.identity_data_encoded = identity.identity_data.bytes;
  out.key_der = part.private_key.bytes;
  out.user_certificate_pem = certificate_pem(part.my_certificate.bytes);
  for (const auto& ca : part.ca_certificates) out.trust_certificates_pem.push_back(certificate_pem(ca.bytes));
  // The part's subauthority certificate is not carried over: a manual X.509 identity never acts
  // as a subauthority here.
  out.access_issued = now_utc();
  // The period ends with the identity's own expiry and begins at this conversion; the dates inside
  // the certificate are not consulted.
  out.access_expires = identity.expiry;
  return out;
}

std::expected<WebConfig, AuthClientError> web_config_from_manual_identity(
    const manual_identity::ManualIdentityV1& identity) {
  if (!identity.jwt_auth) return std::unexpected(AuthClientError(AuthClientError::Kind::ValueNotFound));
  // Only a fixed token can become a web configuration. Another form of JWT authentication gives
  // null here and is refused.
  const auto* fixed = std::get_if<manual_identity::JwtAuthV1::Static>(&identity.jwt_auth->value);
  if (!fixed) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidCertificate));
  // Decoded here, unlike in the X.509 conversion, because the user id has to be read out of the
  // record.
  auto data = identity.identity_data_record();
  if (!data) return std::unexpected(AuthClientError::tlv(data.error()));
  WebConfig out;
  out.identity_data_encoded = identity.identity_data.bytes;
  out.user_id = (*data)->user_id;
  out.access_token = fixed->jwt;
  out.access_issued = now_utc();
  out.access_expires = identity.expiry;
  return out;
}

// Strict on purpose of the result: one undecodable CA key rejects the whole configuration. Keys
// that decode but are not usable public keys pass here and are dropped later, when the verifying
// keys are installed.
std::expected<InBandConfig, AuthClientError> in_band_config_from_payload(const server::dto::InBand& payload,
                                                                         std::vector<std::uint8_t> identity_data_encoded) {
  InBandConfig out;
  for (const auto& key : payload.ca_keys) {
    auto bytes = text::base64_decode(key);
    if (!bytes) {
      ZLOG_WARN(kTarget, "failed to decode CA keys in in-band config", logging::field("error", bytes.error().message()));
      return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidInBand));
    }
    out.ca_keys.push_back(std::move(*bytes));
  }
  auto bytes = text::base64_decode(payload.certificate);
  if (!bytes) {
    ZLOG_WARN(kTarget, "failed to decode certificate in in-band config", logging::field("error", bytes.error().message()));
    return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidInBand));
  }
  // Checks the outer TLV first, so broken framing is reported as an invalid in-band configuration.
  // Bytes that are framed properly but are no certificate fail in the next step with a TLV error
  // instead.
  auto envelope = tlv::decode_lenient(std::span<const std::uint8_t>(*bytes));
  if (!envelope) {
    ZLOG_WARN(kTarget, "failed to parse certificate TLV in in-band config",
              logging::field("error", envelope.error().message()));
    return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidInBand));
  }
  auto certificate = identity_data::InBandCertificate::from_vec(*bytes);
  if (!certificate) return std::unexpected(AuthClientError::tlv(certificate.error()));
  out.identity_data_encoded = std::move(identity_data_encoded);
  out.certificate = std::move(*certificate);
  return out;
}

// Signs with a server at hand and reads the answer back through the same parser as a received one.
// The encoded bytes and the decoded identity data must describe the same identity: the signature
// covers the hash of the bytes, while readers get the decoded form.
Identity<InBandConfig> make_unauthenticated_in_band_identity(const server::AuthServer& server, std::string_view app_id,
                                                            std::vector<std::uint8_t> identity_data_encoded,
                                                            identity_data::IdentityData identity_data,
                                                            std::chrono::seconds validity) {
  // The clock is read once, so the certificate lasts exactly the given validity.
  const server::dto::Timestamp not_before = time::datetime();
  const server::dto::Timestamp expiry = not_before + validity;
  // The hash must be taken before the bytes are moved into the configuration below.
  const auto hash = identity_data::IdentityData::hash_canonical_serialized_bytes(identity_data_encoded);
  auto payload = server.sign_in_band_certificate(std::string(app_id), not_before, expiry, hash);
  // Nothing from outside enters this signing, so a failure is treated as a broken program state
  // and not returned to the caller.
  if (!payload) zelto::panic("the local server to sign an in-band certificate: " + payload.error().message());
  auto config = in_band_config_from_payload(*payload, std::move(identity_data_encoded));
  if (!config) zelto::panic("a locally signed in-band certificate to read back: " + config.error().message());
  return Identity<InBandConfig>{std::move(*config), std::move(identity_data)};
}

// ------------------------------------------------------------------------------ install ops

X509Config AuthClientInner::apply_additional_cas_to_x509_config(X509Config config) const {
  // Held in shared mode for the whole merge, so the list cannot change between the count and the
  // last entry. The configuration is a copy, so the caller's own stays as issued.
  std::shared_lock lk(additional_cas_mu);
  const auto& list = additional_cas.certificates;
  std::size_t count = list.size();
  if (count > kMaxAdditionalCas) {
    ZLOG_WARN(kTarget, "Additional trusted CA certificate count " + std::to_string(count) + " exceeds limit " +
                           std::to_string(kMaxAdditionalCas) + ", processing first " +
                           std::to_string(kMaxAdditionalCas) + " certificates");
    // With 1030 entries, indices 0 to 1023 are looked at and the last six are ignored, even if
    // some of the earlier ones are skipped.
    count = kMaxAdditionalCas;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // A bad entry costs only itself: it is logged with its index and the rest of the list still
    // applies.
    const std::string* text = list[i].if_string();
    if (!text) {
      ZLOG_WARN(kTarget, "Skipping non-string additional trusted CA certificate at index " + std::to_string(i));
      continue;
    }
    auto der = text::base64_decode(*text);
    if (!der) {
      ZLOG_WARN(kTarget, "Skipping invalid base64 additional trusted CA certificate " + std::to_string(i) + ": " +
                             der.error().message());
      continue;
    }
    // Measured on the decoded bytes: 65536 still passes, 65537 is skipped.
    if (der->size() > kMaxAdditionalCaBytes) {
      ZLOG_WARN(kTarget, "Skipping additional trusted CA certificate " + std::to_string(i) + ": size " +
                             std::to_string(der->size()) + " exceeds limit " + std::to_string(kMaxAdditionalCaBytes));
      continue;
    }
    std::string pem = certificate_pem(*der);
    auto& trusted = config.trust_certificates_pem;
    // Compares the PEM text, which catches a CA already in the configuration as well as one listed
    // twice in the setting.
    if (std::find(trusted.begin(), trusted.end(), pem) != trusted.end()) continue;
    trusted.push_back(std::move(pem));
    ZLOG_DEBUG(kTarget, "Added additional trusted CA certificate " + std::to_string(i) + " to X.509 identity");
  }
  return config;
}

runtime::Task<std::expected<void, AuthClientError>> AuthClientInner::update_x509(
    X509Config config, std::optional<identity_data::IdentityData> identity_data) {
  // Publishing comes first because the listener update below reads the watches, and a
  // configuration that fails to decode must stop here with no follow-up run.
  auto published = publish_x509(std::move(config), std::move(identity_data));
  if (!published) co_return std::unexpected(std::move(published.error()));
  const bool had_previous = published->first;
  identity_data::IdentityData data = std::move(published->second);
  // The listener hears only of a change from absent to present; a renewal leaves validity as it
  // was.
  if (!had_previous) co_await validity_update();
  ZLOG_DEBUG(kTarget, "requesting reset of X.509 watcher because of updated X.509 certificate");
  reset_x509_watcher();
  update_identity_service_metadata(data);
  co_return std::expected<void, AuthClientError>{};
}

// The merge and the publication wait for nothing: a plain function, under the issued form's lock.

std::expected<std::pair<bool, identity_data::IdentityData>, AuthClientError> AuthClientInner::publish_x509(
    X509Config issued, std::optional<identity_data::IdentityData> identity_data) {
  // Merges into a copy, since the issued form is still needed unchanged for storing below.
  X509Config merged = apply_additional_cas_to_x509_config(issued);
  // Tested before the publication, after which an identity would always be present and the first
  // install could not be recognised.
  if (!x509.borrow()->has_value()) log_verifying_cas(merged);
  // Decoding must succeed even when the caller supplied identity data, and it happens before
  // anything is replaced, so a failure leaves the former identity in force.
  auto decoded = merged.identity_data();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  identity_data::IdentityData data = identity_data ? std::move(*identity_data) : std::move(*decoded);
  // Published with its issued form, so that the two never belong to different installs.
  std::lock_guard lk(x509_issued_mu);
  x509_issued = std::move(issued);
  // The replaced value tells the caller whether an identity was there. The data is copied into the
  // new identity because it is also returned.
  auto previous = x509.send_replace(Identity<X509Config>{std::move(merged), data});
  return std::pair<bool, identity_data::IdentityData>{previous.has_value(), std::move(data)};
}

runtime::Task<void> AuthClientInner::replace_link_registry_entries(const link::ZsoqCertificateConfig* config) {

  // One write lock spans adding and removing, so a reader of the registry sees the old set or the
  // new one, not a mixture. It also guards the recorded ids.
  auto registry = co_await permissions_registry.write();
  std::vector<CertificateId> added;
  if (config) {
    for (const auto& pem : config->trust_anchors_pem) {
      auto anchor = PermissionsCertificate::from_pem(pem);
      if (!anchor) {
        ZLOG_WARN(kTarget, "failed to parse trust anchor certificate, ignoring it",
                  logging::field("error", anchor.error().message()), logging::field("trust_anchor", pem));
        continue;
      }
      // The id is noted before the anchor is moved into the registry.
      added.push_back(anchor->id);
      registry->add_trust_anchor(std::move(*anchor));
    }
    for (const auto& der : config->permission_certificates) {
      // Recorded whatever the registry answers: one it already held is this identity's too.
      if (auto parsed = PermissionsCertificate::try_from(der)) added.push_back(parsed->id);
      auto result = registry->add_certificate(der);
      if (!result) {
        ZLOG_WARN(kTarget, "failed to add permission certificate, ignoring it",
                  logging::field("error", result.error().message()), logging::field("cert", text::base64_encode(der)));
      }
    }
  }
  // What the replaced configuration brought and this one does not leaves the registry: a peer
  // must not keep trusting a root or holding a grant of an identity it no longer has.
  for (const auto& id : link_registry_entries.ids) {
    // New entries are in before old ones leave, and shared ones stay. With A and B recorded and B
    // and C in the new configuration, A is removed and B and C remain. With no configuration
    // nothing was added, so all recorded ids go.
    if (std::find(added.begin(), added.end(), id) == added.end()) registry->remove_certificate(id);
  }
  link_registry_entries.ids = std::move(added);
}

runtime::Task<void> AuthClientInner::update_zsoq(Identity<link::ZsoqCertificateConfig> identity) {
  // The registry is filled before the identity is published, so a reader that sees the new
  // identity already finds its trust anchors there.
  co_await replace_link_registry_entries(&identity.config);
  zsoq.send_replace(std::move(identity));
}

bool AuthClientInner::clear_x509() {
  // The issued form and the published identity are emptied under one lock, so the cache cannot
  // store a configuration whose identity is already gone.
  std::lock_guard lk(x509_issued_mu);
  x509_issued.reset();
  return x509.send_replace(std::nullopt).has_value();
}

// The cache keeps the configuration as issued, not the published one with the additional CAs
// merged in: those come from a setting that is read again at every opening, so a CA taken out of
// it would otherwise stay trusted through the cache, and one still in it would be merged twice.
std::optional<X509Config> AuthClientInner::cache_x509_to_store() const {
  std::lock_guard lk(x509_issued_mu);
  // Presence is judged by the published identity; the lock keeps it in step with the issued form
  // returned next.
  if (!x509.borrow()->has_value()) return std::nullopt;
  return x509_issued;
}

runtime::Task<void> AuthClientInner::clear_zsoq() {

  // The reverse of the install order: the identity disappears first, then its anchors and grants,
  // so it is not on view without them.
  zsoq.send_replace(std::nullopt);
  co_await replace_link_registry_entries(nullptr);
}

runtime::Task<std::expected<void, AuthClientError>> AuthClientInner::update_web(WebConfig config) {
  // Decoded before anything is published, so bad identity data leaves the current token and site
  // id untouched.
  auto decoded = config.identity_data();
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  identity_data::IdentityData data = std::move(*decoded);
  auto previous = web.send_replace(Identity<WebConfig>{std::move(config), data});
  // As with X.509, the listener is told only when no web identity was there before; it runs after
  // the publication because it reads the web watch.
  if (!previous) co_await validity_update();
  // The site id from the identity data replaces the present one, whether that was drawn at random
  // or came from the cache.
  site_id.send_replace(data->site_id);
  ZLOG_DEBUG(kTarget, "requesting reset of web watcher because of updated JWT");
  // No delay and the unspecified reason, because a new token brought this about and not a refusal
  // by a peer.
  co_await reset_refresh_task(std::nullopt, RejectionReason::UnspecifiedRejection);
  update_identity_service_metadata(data);
  co_return std::expected<void, AuthClientError>{};
}

void AuthClientInner::update_in_band_ca_keys(const InBandConfig& config) {
  std::vector<keys::RemotePeerKey> keys;
  for (const auto& raw : config.ca_keys) {
    // A key that does not parse is left out without failing the install. The list is replaced
    // whole, so a configuration with no usable key leaves no verifying key at all.
    if (auto key = keys::RemotePeerKey::from_pub_key_bytes_raw(raw)) keys.push_back(std::move(*key));
  }
  in_band_verifying_keys.send_replace(std::move(keys));
}

runtime::Task<std::expected<void, AuthClientError>> AuthClientInner::update_in_band(InBandConfig config) {
  auto decoded = config.identity_data();
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  identity_data::IdentityData data = std::move(*decoded);
  // Runs before the move of the configuration below, and before the service metadata is checked,
  // since that check trusts exactly these keys.
  update_in_band_ca_keys(config);
  // No validity update follows, as the listener is told about the web and X.509 identities only.
  in_band.send_replace(Identity<InBandConfig>{std::move(config), data});
  update_identity_service_metadata(data);
  co_return std::expected<void, AuthClientError>{};
}

void AuthClientInner::update_identity_service_metadata(const identity_data::IdentityData& identity_data) {
  // Identity data without service info changes nothing: metadata published earlier stays.
  if (!identity_data->si) return;
  // A copy, so the watch is not borrowed during verification. Whichever credential brought the
  // info, it is checked against the in-band verifying keys; on failure the earlier metadata stays.
  const std::vector<keys::RemotePeerKey> trusted = *in_band_verifying_keys.borrow();
  auto verified = identity_data::verify_identity_service_info(*identity_data->si, trusted);
  if (!verified) {
    ZLOG_WARN(kTarget, "failed to parse signed identity service info", logging::field("error", verified.error().message()),
              logging::field("ca_keys", keys_text(trusted)));
    return;
  }
  // The map is made before the verified info is moved into its watch. A missing map or system info
  // skips only the report, not the publication.
  if (auto map = verified->to_map(); map && system_info) system_info->send("identity_service_metadata", *map);
  signed_identity_service_metadata.send_replace(std::move(*verified));
}

}  // namespace zelto::auth::client
