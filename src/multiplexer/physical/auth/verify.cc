/*
 * Decides whether the remote peer of a new physical connection is accepted and collects what was
 * established about it in a VerifiedPeer. verify_peer_handshake runs the steps in order: decode
 * the identity data, settle the app id, validate the credential, tie a certificate to the hello
 * key, check revocation, read signed metadata, then compare keys and site ids. The first failing
 * step ends the run with its PeerVerificationError, so the order decides which error a peer with
 * several problems gets. Metadata that does not verify and a revocation check without an answer
 * are logged and do not end it. The role check and the sending of a rejection are separate
 * coroutines for the caller to run.
 */
#include "multiplexer/physical/auth/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "auth/client/client.h"
#include "auth/permissions/permission.h"
#include "auth/revocation/metrics.h"
#include "auth/text/base64.h"
#include "auth/x509/clock_skew.h"
#include "auth/x509/x509.h"
#include "logging/log.h"
#include "metrics/handles.h"
#include "metrics/histogram.h"
#include "metrics/metadata.h"
#include "time/generic.h"
#include "time/instant.h"
#include "tlv/envelope.h"
#include "tlv/packagers/hashes.h"

namespace zelto::multiplexer::physical::peer_auth {

namespace {

using E = PeerVerificationError;
using K = PeerVerificationError::Kind;
namespace za = ::zelto::auth;

constexpr std::string_view kTarget = "zelto_multiplexer::physical::auth";
constexpr std::string_view kMetricsModule = "zelto_multiplexer::metrics";

inline constinit metrics::MetricInfo kLatencyInfo{
    metrics::kStatic, "zelto.peer.revocation_handshake_check_latency",
    "Latency of the revocation check performed during peer handshake", kMetricsModule, metrics::Level::Info,
    metrics::MetricUnit::Seconds};
inline constinit metrics::HistogramConfig kLatencyConfig{metrics::ExponentialBuckets{0.0005, 2.0, 22}, 1024};
inline constinit metrics::MetricsHistogram kLatency{kLatencyInfo, kLatencyConfig};

inline constinit metrics::MetricInfo kTimeoutInfo{metrics::kStatic, "zelto.peer.revocation_handshake_check_timeout",
                                                  "Number of revocation check timeouts during peer handshake",
                                                  kMetricsModule, metrics::Level::Info, metrics::MetricUnit::Count};
// Counts checks that ran past the limit in verify_peer_handshake. A checker that answers with an
// error is counted in kFailOpen instead, by check_peer_revocation.
inline constinit metrics::MetricsCounter kTimeout{kTimeoutInfo};

// Shared with the revocation checker, which counts the other fail-open events and the checks.
const metrics::MetricsCounter& kFailOpen = za::revocation::kFailOpen;
const metrics::MetricsCounter& kChecks = za::revocation::kHandshakeChecks;

// The instants a UTC date-time in milliseconds can name: years -262143 to 262142, the range peers
// agree on for credential times.
constexpr std::int64_t kEarliestUtcSeconds = -8'334'601'315'200;
constexpr std::int64_t kLatestUtcSeconds = 8'210'266'876'799;
// Both ends are included, so 8'210'266'876'799 passes and one second more does not. Token and
// certificate times go through this before they become a UtcTime in a credential. In milliseconds
// the limits are about 8.3e15 in size, well within 64 bits.
bool representable_utc_millis(std::int64_t seconds) {
  return seconds >= kEarliestUtcSeconds && seconds <= kLatestUtcSeconds;
}

// Stands in when there is no certificate or verified token to take times from. It has no subject
// key, so verify_peer_handshake skips the attestation step, and its issue time is the present
// moment, which is also what the revocation check will see. The clock is read once so that the
// span is exactly kUnboundedCredentialValidity.
ValidatedCredential unbounded_credential() {
  auto now = za::utc_now();
  return ValidatedCredential{std::nullopt, now, now + kUnboundedCredentialValidity};
}

// The identity data bytes against an encoded hash envelope given as base64 text.
std::expected<void, E> check_identity_hash(std::string_view hash_b64, std::span<const std::uint8_t> identity_bytes) {
  // Each stage has its own error kind, which tells a log reader how far the value got: base64
  // text, then the TLV envelope, then computing the hash, then comparing it.
  auto decoded = za::text::base64_decode(hash_b64);
  if (!decoded) return std::unexpected(E::identity_data_hash_base64(decoded.error()));
  auto envelope = tlv::decode_strict(std::span<const std::uint8_t>(*decoded));
  if (!envelope) return std::unexpected(E::identity_data_hash_tlv(std::move(envelope.error())));
  // The result has two levels: an error means the hash could not be computed or compared, while a
  // false value means it was and the identity data differs.
  auto matches = tlv::packagers::hashes::hash_for_comparison(*envelope, identity_bytes);
  if (!matches) return std::unexpected(E::identity_data_hash_failed(matches.error().message()));
  if (!*matches) return std::unexpected(E(K::IdentityDataHashMismatch));
  return {};
}

// Log text only: the names are joined with commas, and a token without audiences gives "[]".
std::string audiences_text(const std::vector<za::jwt::Audience>& aud) {
  std::vector<std::string_view> names;
  for (auto a : aud) names.push_back(za::jwt::audience_name(a));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

// Logs the claims beside the reason, never the token. __VA_OPT__ adds the separating comma only
// when a call passes extra fields, as the two time checks do with "now". The macro is undefined
// again after its one user.
#define ZELTO_JWT_WARN(message, claims, ...)                                                                   \
  ZLOG_WARN(kTarget, message, logging::field("iss", (claims).iss), logging::field("ver", (claims).zelto_ver), \
            logging::field("aud", audiences_text((claims).aud)), logging::field("iat", (claims).iat),           \
            logging::field("nbf", (claims).nbf), logging::field("exp", (claims).exp) __VA_OPT__(, ) __VA_ARGS__)

// Checks a token and ties it to the identity data bytes of this handshake. The bytes, the app id
// and the server are borrowed across the co_await below, so the caller has to keep them alive
// until the task ends; validate_and_parse_peer_auth does so by holding them in its own frame. The
// token is owned here.
runtime::Task<std::expected<ValidatedCredential, E>> validate_token(
    std::span<const std::uint8_t> identity_bytes, const std::string& app_id,
    const std::shared_ptr<const za::server::AuthServer>& server, std::string token) {
  // Comes before the playground comparison, so even that token needs a server to ask.
  if (!server) co_return std::unexpected(E(K::NoAuthServer));
  if (token == za::client::kOfflinePlaygroundToken) {
    // Failing to learn the answer, or a server on its way down, counts as enforced. The backend
    // is asked without the app id: its interface answers for the server as a whole, and no
    // backend here (the permissive one, the host's) answers differently per app.
    auto enforced = co_await server->is_auth_enforced();
    if (!enforced || *enforced) co_return std::unexpected(E::dev_token_on_auth_enforced_app(app_id));
    co_return unbounded_credential();
  }
  // The claims are read only after this succeeds, so what is compared and logged below comes from
  // a token the server accepted.
  auto verified = server->verify_token_for_ws_sync(token);
  if (!verified) co_return std::unexpected(E::invalid_jwt(std::move(verified.error()), token));
  const auto& claims = *verified;

  // The hash claim wins: when a token carries both claims, the full identity is not looked at. One
  // of the two is required, since it is what links the token to this peer's identity data.
  if (claims.zelto_id_hash) {
    auto checked = check_identity_hash(*claims.zelto_id_hash, identity_bytes);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  } else if (claims.zelto_identity) {
    auto decoded = za::text::base64_decode(*claims.zelto_identity);
    if (!decoded) co_return std::unexpected(E::identity_data_base64(decoded.error()));
    // Compares length and bytes as received, so identity data with the same meaning but another
    // encoding counts as a mismatch.
    if (!std::ranges::equal(*decoded, identity_bytes)) co_return std::unexpected(E(K::IdentityDataMismatch));
  } else {
    co_return std::unexpected(E(K::MissingIdentityData));
  }

  // The issuer and version claims are compared as text, so "01" or "1.0" is refused as well.
  if (claims.iss != "1") {
    ZELTO_JWT_WARN("JWT validation failed: invalid issuer", claims);
    co_return std::unexpected(E::invalid_jwt_issuer(claims.iss));
  }
  if (claims.zelto_ver != "1") {
    ZELTO_JWT_WARN("JWT validation failed: invalid zelto version", claims);
    co_return std::unexpected(E::invalid_jwt_zelto_version(claims.zelto_ver));
  }
  // One matching entry is enough; the token may name further audiences.
  if (std::ranges::find(claims.aud, za::jwt::Audience::Sync) == claims.aud.end()) {
    ZELTO_JWT_WARN("JWT validation failed: missing Sync audience", claims);
    co_return std::unexpected(E(K::JwtNoSyncAudience));
  }
  // Read once, so both comparisons and the logged value refer to the same moment.
  const std::int64_t now = za::utc_now().time_since_epoch().count();
  // Both limits are inclusive. With nbf 1000 and exp 2000, a clock at 999 gives JwtNotYetValid,
  // 1000 through 2000 pass, and 2001 gives JwtExpired.
  if (claims.nbf > now) {
    ZELTO_JWT_WARN("JWT validation failed: token not yet valid", claims, logging::field("now", now));
    co_return std::unexpected(E::jwt_not_yet_valid(claims.nbf, now));
  }
  if (claims.exp < now) {
    ZELTO_JWT_WARN("JWT validation failed: token expired", claims, logging::field("now", now));
    co_return std::unexpected(E::jwt_expired(claims.exp, now));
  }
  // Must come before the conversion to UtcTime below. An iat can miss the range at either end,
  // whereas an exp that got here is not below the current time and so can only be too large.
  if (!representable_utc_millis(claims.iat)) {
    ZELTO_JWT_WARN("JWT validation failed: invalid iat timestamp", claims);
    co_return std::unexpected(E::invalid_jwt_expiration(claims.iat));
  }
  if (!representable_utc_millis(claims.exp)) {
    ZELTO_JWT_WARN("JWT validation failed: invalid exp timestamp", claims);
    co_return std::unexpected(E::invalid_jwt_expiration(claims.exp));
  }
  // The issue time is iat, not nbf, and it is what the revocation check later works with. A token
  // names no transport key, hence the empty subject key.
  co_return ValidatedCredential{std::nullopt, UtcTime{std::chrono::seconds{claims.iat}},
                                UtcTime{std::chrono::seconds{claims.exp}}};
}

#undef ZELTO_JWT_WARN

// Ties a certificate to the identity data bytes through the hash it carries and returns its public
// key in TLV form. That key is not yet linked to the peer's hello key; verify_peer_handshake does
// this next with verify_peer_key_association.
std::expected<ValidatedCredential, E> validate_certificate(std::span<const std::uint8_t> identity_bytes,
                                                           std::span<const std::uint8_t> der) {
  auto parsed = za::x509::parse(der);
  if (!parsed) return std::unexpected(E(K::ParseCertificate));
  // A missing version and a wrong one share this error; the optional is passed along so that the
  // text can tell them apart.
  if (!parsed->version || *parsed->version != "1") return std::unexpected(E::invalid_certificate_version(parsed->version));
  if (!parsed->identity_data_hash) return std::unexpected(E(K::MissingIdentityDataHash));
  if (auto checked = check_identity_hash(*parsed->identity_data_hash, identity_bytes); !checked)
    return std::unexpected(std::move(checked.error()));
  // The TLV form is needed because the key is later compared byte for byte with the transport key
  // in the attestation. A key with no such form is refused here.
  auto subject_key = parsed->public_key.as_zelto_public_key_tlv();
  if (!subject_key) return std::unexpected(E(K::UnrecognizedSubjectKey));
  // Done before either value becomes a UtcTime. Times out of range count as a certificate that
  // cannot be parsed, as does an issue time that cannot be derived below.
  if (!representable_utc_millis(parsed->not_before) || !representable_utc_millis(parsed->not_after))
    return std::unexpected(E(K::ParseCertificate));
  // not_before is not used as the issue time directly: the clock skew helper derives one from it,
  // and that value is what the revocation check receives.
  auto issued = za::clock_skew::issuance_time_from_not_before(UtcTime{std::chrono::seconds{parsed->not_before}});
  if (!issued) return std::unexpected(E(K::ParseCertificate));
  return ValidatedCredential{std::move(*subject_key), *issued, UtcTime{std::chrono::seconds{parsed->not_after}}};
}

// For the log line only. A value outside the enum also reads as "Unspecified", because the switch
// falls through to the last return.
std::string rejection_reason_name(RejectionReason r) {
  switch (r) {
    case RejectionReason::CredentialsExpired: return "CredentialsExpired";
    case RejectionReason::CredentialsPremature: return "CredentialsPremature";
    case RejectionReason::PeerAuthenticationRevoked: return "PeerAuthenticationRevoked";
    case RejectionReason::Unspecified: break;
  }
  return "Unspecified";
}

std::string issued_at_text(UtcTime t) { return fmt::format("{}", t.time_since_epoch().count()); }

// True for anything but NoPeerAuthentication. verify_peer_handshake uses it to choose between
// EqualPeerKeys and SelfConnection.
bool credential_is_checked(const transports::PeerAuthentication& a) {
  return !std::holds_alternative<transports::NoPeerAuthentication>(a);
}

// Best effort: a failed send skips the flush, the flush result is dropped, and the returned value
// never holds an error. The sink is borrowed, so it must outlive the task.
runtime::Task<std::expected<void, E>> send_rejection(FramedIO& sink, RejectionReason reason) {
  const PhysicalConnMessage m{std::in_place_type<RejectionReason>, reason};
  if (auto sent = co_await sink.send(m); !sent) co_return std::expected<void, E>{};
  (void)co_await sink.flush();
  co_return std::expected<void, E>{};
}

}  // namespace

// The counter reference sits in the unnamed namespace, so other source files reach it through this
// function.
const metrics::MetricsCounter& revocation_handshake_checks_counter() noexcept { return kChecks; }

// Takes its input by value so that the coroutine frame owns it across every co_await. Failures are
// returned as the error value, and a VerifiedPeer exists only once all the steps have passed.
runtime::Task<std::expected<VerifiedPeer, PeerVerificationError>> verify_peer_handshake(PeerHandshakeInput in) {
  auto remote = IdentityData::deserialize(in.remote.identity_data);
  if (!remote) co_return std::unexpected(E::invalid_identity_data(std::move(remote.error())));

  // Settled first because both the credential check and the revocation check are asked about this
  // app.
  auto app_id = decide_app_id(in.local_identity, *remote, in.peer_conn_app_id);
  if (!app_id) co_return std::unexpected(std::move(app_id.error()));

  // Passes the identity data as received rather than the decoded form, since tokens and
  // certificates are matched against those exact bytes.
  auto credential =
      co_await validate_and_parse_peer_auth(in.remote.identity_data, *app_id, in.auth_server, in.peer_authentication);
  if (!credential) co_return std::unexpected(std::move(credential.error()));

  std::optional<za::keys::RemotePeerKey> remote_key;
  // Only a certificate yields a subject key. In that case the hello key must have signed the
  // transport key; otherwise the hello key is taken as it stands for Websocket, and on other
  // transports the peer ends up without a key.
  if (credential->subject_key) {
    auto key = verify_peer_key_association(*credential->subject_key, in.attestation_type, in.hello_peer_key, in.remote);
    if (!key) co_return std::unexpected(std::move(key.error()));
    remote_key = std::move(*key);
  } else if (in.transport_kind == transports::LegacyTransport::Websocket) {
    // Without a certificate the hello key is all there is; one that does not decode simply
    // leaves the peer without a key.
    if (auto key = za::keys::RemotePeerKey::from_peer_pubkey(in.hello_peer_key)) remote_key = std::move(*key);
  }

  // Runs after the credential step because it needs the issue time found there. Without a checker
  // the step is skipped.
  if (in.revocation_checker) {
    const auto start = time::Instant::now();
    auto check = check_peer_revocation(in.revocation_checker, *app_id, *remote, credential->issued_at);
    // The result is nested: the outer level says whether the check finished within the limit, the
    // inner one whether the peer passed. Only an inner error refuses the peer.
    auto checked = co_await time::timeout(time::Duration(kRevocationCheckLimit), std::move(check));
    const auto elapsed = time::Instant::now().saturating_duration_since(start);
    // Recorded before the outcome is examined, so timed-out checks are part of the histogram too.
    kLatency.record(std::chrono::duration<double>(elapsed).count());
    if (!checked) {
      kTimeout.increment(1);
      ZLOG_WARN(kTarget, "Revocation check timed out, allowing connection (fail-open)",
                logging::field("remote_peer_key", in.hello_peer_key.to_string()));
    } else if (!*checked) {
      co_return std::unexpected(std::move(checked->error()));
    }
  }

  std::optional<za::keys::SignedInfo> signed_peer_metadata;
  // The signature is checked against the peer's key, so a peer without one has its signed info
  // ignored without a log line. Info that fails to verify is logged and left empty in the result.
  if (remote_key && in.remote.signed_info) {
    auto info = za::keys::SignedInfo::from_signed_encoded(*in.remote.signed_info, *remote_key,
                                                          za::keys::SignaturePurpose::PeerInfo);
    if (info) {
      signed_peer_metadata = std::move(*info);
    } else {
      ZLOG_WARN(kTarget, "Failed to verify signed peer metadata", logging::field("error", info.error().message()));
    }
  }

  std::optional<za::keys::SignedInfo> identity_service_metadata;
  // Also optional to the outcome: with no local identity source to verify it, or with a failed
  // verification, the field stays empty and the handshake continues.
  if ((*remote)->si) {
    if (!in.identity_source) {
      ZLOG_WARN(kTarget, "Failed to verify signed identity service metadata",
                logging::field("error", std::string_view("no local identity source")));
    } else if (auto info = in.identity_source->verify_identity_service_metadata(*(*remote)->si)) {
      identity_service_metadata = std::move(*info);
    } else {
      ZLOG_WARN(kTarget, "Failed to verify signed identity service metadata",
                logging::field("error", info.error().message()));
    }
  }

  // Compares the key in the hello with the one in the identity data, which matters most for peers
  // without a certificate, as no attestation step has dealt with their hello key.
  if (auto consistent = verify_identity_consistency_with_hello(in.hello_peer_key, *remote); !consistent)
    co_return std::unexpected(std::move(consistent.error()));

  // With equal keys and generations_differ set, a peer with a certificate or token yields
  // EqualPeerKeys and one with no authentication yields SelfConnection. With generations_differ
  // unset it is SelfConnection for both.
  if (auto unique = verify_identity_unique_peer_key(in.local_identity, *remote, in.generations_differ); !unique) {
    if (unique.error().kind() == K::EqualPeerKeys && !credential_is_checked(in.peer_authentication)) {
      // Our key and identity data are no secret; a peer that has no credential to back them
      // must not make us throw our identity away.
      ZLOG_WARN(kTarget, "Remote peer without a credential presents the local peer key; refusing it as ourselves");
      co_return std::unexpected(E(K::SelfConnection));
    }
    co_return std::unexpected(std::move(unique.error()));
  }

  // Site ids come after the keys, so a device that reached itself is reported as SelfConnection
  // and not as EqualSiteIds. Zero is refused as an id in its own right, whatever the local one is.
  const std::uint64_t site_id = (*remote)->site_id;
  if (site_id == 0) co_return std::unexpected(E::invalid_site_id(0));
  if (site_id == in.local_identity->site_id) co_return std::unexpected(E::equal_site_ids(site_id));

  // The moves come last because the steps above still read the identity data, the app id and the
  // credential. The values must follow the field order of VerifiedPeer.
  co_return VerifiedPeer{std::move(*remote),          std::move(*app_id),
                         std::move(*credential),      std::move(remote_key),
                         std::move(signed_peer_metadata), std::move(identity_service_metadata)};
}

// Dispatches on the form of authentication. The parameters are taken by value because
// validate_token borrows from them while suspended, and this frame stays alive until that task is
// done.
runtime::Task<std::expected<ValidatedCredential, PeerVerificationError>> validate_and_parse_peer_auth(
    std::vector<std::uint8_t> identity_data_bytes, std::string app_id,
    std::shared_ptr<const za::server::AuthServer> auth_server, transports::PeerAuthentication peer_authentication) {
  if (auto* cert = std::get_if<transports::PeerCertificate>(&peer_authentication))
    co_return validate_certificate(identity_data_bytes, cert->der);
  if (auto* token = std::get_if<transports::PeerCredential>(&peer_authentication)) {
    std::string text(token->bytes.begin(), token->bytes.end());
    co_return co_await validate_token(identity_data_bytes, app_id, auth_server, std::move(text));
  }
  // No certificate and no token: nothing can be checked, so the peer gets the unbounded credential
  // without a subject key.
  co_return unbounded_credential();
}

// Needs two agreements: first between the local and remote identity, then between that result and
// the app id named by the connection, where a wildcard accepts any result. If the identities
// settle on "chat", a connection for "chat" or the wildcard returns "chat", and one for "notes"
// fails with AppNameMismatch. Both errors carry all three names.
std::expected<std::string, PeerVerificationError> decide_app_id(const IdentityData& local, const IdentityData& remote,
                                                                std::string_view peer_conn_app_id) {
  using za::identity_data::AppRoutingError;
  auto decided = local.decide_app(remote);
  if (!decided)
    return std::unexpected(
        E::application_routing(local->app_name, remote->app_name, std::string(peer_conn_app_id), decided.error()));
  if (peer_conn_app_id == za::identity_data::kWildcardAppName || peer_conn_app_id == *decided) return *decided;
  return std::unexpected(E::application_routing(local->app_name, remote->app_name, std::string(peer_conn_app_id),
                                                AppRoutingError(AppRoutingError::Kind::AppNameMismatch)));
}

// Links the hello key to the certificate in two steps: the hello key must have signed the attested
// transport key, and that transport key must be the certificate's subject key. It returns the
// hello key, now decoded, for checking later signatures.
std::expected<za::keys::RemotePeerKey, PeerVerificationError> verify_peer_key_association(
    std::span<const std::uint8_t> subject_key_tlv, std::uint8_t attestation_type, const base::PeerPubkey& hello_peer_key,
    const HandshakeData& remote) {
  if (!remote.transport_key_attestation) return std::unexpected(E(K::MissingAttestation));
  const auto& attestation = *remote.transport_key_attestation;
  auto hello_key = za::keys::RemotePeerKey::from_peer_pubkey(hello_peer_key);
  if (!hello_key) return std::unexpected(E::peer_key(std::move(hello_key.error())));
  // Refused before the cast below, so that an undefined type is not used as a signature purpose.
  if (attestation_type == kAttestationTypeUndefined) return std::unexpected(E(K::TransportAttestationUndefined));
  // The attestation type is the signature purpose the peer signed its transport key under.
  auto verified = hello_key->verify(static_cast<za::keys::SignaturePurpose>(attestation_type), attestation.signature,
                                    attestation.transport_key);
  if (!verified) return std::unexpected(E::peer_key(std::move(verified.error())));
  // The signature alone shows that the hello key vouched for some transport key; this comparison
  // makes sure it is the one in the certificate. Without it an attestation for another key would
  // pass.
  if (!std::ranges::equal(attestation.transport_key, subject_key_tlv))
    return std::unexpected(E(K::AttestationKeyMismatch));
  return std::move(*hello_key);
}

std::expected<void, PeerVerificationError> verify_identity_consistency_with_hello(const base::PeerPubkey& hello_peer_key,
                                                                                  const IdentityData& remote) {
  // Identity data without a key has nothing to contradict the hello, so it passes; only a key that
  // is present and different fails.
  if (!remote->pk || *remote->pk == hello_peer_key) return {};
  auto hello = hello_peer_key.bytes();
  auto identity = remote->pk->bytes();
  return std::unexpected(E::inconsistent_public_key(std::vector<std::uint8_t>(hello.begin(), hello.end()),
                                                    std::vector<std::uint8_t>(identity.begin(), identity.end())));
}

std::expected<void, PeerVerificationError> verify_identity_unique_peer_key(const IdentityData& local,
                                                                           const IdentityData& remote,
                                                                           bool generations_differ) {
  // Keys can be equal only when both sides have one, so a missing key on either side passes.
  if (!local->pk || !remote->pk || *local->pk != *remote->pk) return {};
  return std::unexpected(E(generations_differ ? K::EqualPeerKeys : K::SelfConnection));
}

// Asks the checker about one app, user and issue time. The arguments are held by value so that
// they last through the wait, even when the caller puts a time limit around the task.
runtime::Task<std::expected<void, PeerVerificationError>> check_peer_revocation(
    std::shared_ptr<const RevocationChecker> checker, std::string app_id, IdentityData remote, UtcTime issued_at) {
  if (!checker) co_return std::expected<void, PeerVerificationError>{};
  // Copied out because the checker's request and the log lines below both need it.
  const std::optional<std::string> user_id = remote->user_id;
  // Named: g++ 12 destroys a braced temporary inside a co_await expression too early.
  za::revocation_checker::RemoteIdentity identity{app_id, user_id, issued_at, remote->si};
  auto status = co_await checker->check_revocation(std::move(identity));
  // For logging only: a peer without a user id is logged with an empty one, while the checker was
  // given the absent value.
  const std::string user = user_id.value_or("");
  // An error from the checker lets the peer through, as a timeout does in verify_peer_handshake;
  // the counter and the warning are the traces it leaves.
  if (!status) {
    kFailOpen.increment(1);
    ZLOG_WARN(kTarget, "Failed to check revocations, allowing connection", logging::field("app_id", app_id),
              logging::field("user_id", user), logging::field("error", status.error()));
    co_return std::expected<void, PeerVerificationError>{};
  }
  // Only a Revoked answer refuses the peer; any other status falls through to success. The pointer
  // refers into status and is used while that is still alive.
  if (auto* revoked = std::get_if<za::revocation_checker::Revoked>(&*status)) {
    ZLOG_WARN(kTarget, "Connection rejected: peer authentication revoked", logging::field("app_id", app_id),
              logging::field("user_id", user), logging::field("issued_at", issued_at_text(issued_at)),
              logging::field("revocation_id", revoked->revocation_id), logging::field("reason", revoked->reason));
    co_return std::unexpected(E(K::PeerAuthenticationRevoked));
  }
  co_return std::expected<void, PeerVerificationError>{};
}

// Checks that the permission in the peer's identity data equals what the server grants for the
// token's roles at this moment. It has something to compare only with a server, a token and a
// roles claim, and succeeds at once if one of them is missing.
runtime::Task<std::expected<void, PeerVerificationError>> check_roles_if_provided(
    std::shared_ptr<const za::server::AuthServer> auth_server, transports::PeerAuthentication peer_authentication,
    IdentityData remote) {
  using Ok = std::expected<void, PeerVerificationError>;
  auto* token = std::get_if<transports::PeerCredential>(&peer_authentication);
  if (!auth_server || !token) co_return Ok{};
  const std::string text(token->bytes.begin(), token->bytes.end());
  auto claims = auth_server->verify_token_for_ws_sync(text);
  // The token is verified afresh here just to read its roles; refusing a bad token is the job of
  // validate_token.
  if (!claims || !claims->roles) co_return Ok{};
  auto permission = co_await auth_server->query_permissions_for_roles(remote->app_name, *claims->roles);
  if (!permission) co_return std::unexpected(E::role_permission_query_failed(permission.error().message()));
  // Points into remote, which this frame owns, and is null when the identity data has no key.
  const base::PeerPubkey* key = remote->pk ? &*remote->pk : nullptr;
  auto now_granted = za::server::AuthServer::apply_zelto_permissions(std::move(*permission), key);
  // A permission in the identity data that does not even read cannot match.
  auto carried = cbor::from_bytes<za::Permission>(remote->permission.cbor);
  // Compares decoded permissions and not their bytes, so a difference in encoding alone does not
  // count as a change.
  if (!carried || !(now_granted == *carried)) co_return std::unexpected(E(K::RolePermissionsChanged));
  co_return Ok{};
}

// Tells the peer why it is refused, waiting no longer than kRejectionSendLimit so that a peer that
// stops reading cannot hold up the caller. The outcome is dropped: the caller does not learn
// whether the message went out, and closing the connection is left to it.
runtime::Task<void> reject_remote_peer(FramedIO& sink, RejectionReason reason) {
  ZLOG_DEBUG(kTarget, "Sending a rejection", logging::field("reason", rejection_reason_name(reason)));
  // The message is written out as well as taken, or a byte stream could keep it buffered while
  // the caller closes the connection.
  auto send = send_rejection(sink, reason);
  (void)co_await time::timeout(time::Duration(kRejectionSendLimit), std::move(send));
}

}  // namespace zelto::multiplexer::physical::peer_auth
