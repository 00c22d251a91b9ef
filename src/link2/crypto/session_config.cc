/*
 * Builds the local certificate and the peer verifiers from the link certificate configuration and
 * offers them to the QUIC stack as TLS callbacks. A watcher task rebuilds them whenever the
 * configuration changes and swaps them in under one mutex, so handshakes pick up the new identity
 * without new TLS configurations. Each hook reads the current inner through `lock`, and while
 * there is none it refuses or answers with nothing. The TLS configurations own the
 * `SessionConfig`, while the watcher holds it only weakly.
 */
#include "link2/crypto/session_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <utility>

#include "auth/link/parse.h"
#include "auth/x509/ossl.h"
#include "logging/log.h"

namespace zelto::link2::crypto {

namespace {

using auth::link::Der;

// Every CERTIFICATE block of the anchor texts, as DER and in order. Whether each is a certificate
// is for the verifiers to judge (one that does not decode is skipped there, refused by the root
// store); only a block whose base64 is broken fails here.
std::expected<std::vector<Der>, InnerBuildError> anchors_of(const std::vector<std::string>& pems) {
  std::vector<Der> out;
  for (const auto& pem : pems) {
    auth::ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::unexpected(InnerBuildError{InnerBuildError::Kind::TrustAnchorsPem, {}, "out of memory"});
    // One block is read per round. A text with two certificates takes three rounds: two that
    // deliver a block and a third that finds no further start line and ends the loop.
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        // `PEM_read_bio` fails both at the end of the text and on a damaged block; only the latest
        // queued error tells them apart. "No start line" means the end, and so a text without any
        // block adds no anchor and is no error.
        const unsigned long e = ERR_peek_last_error();
        const bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
        if (!end) {
          return std::unexpected(InnerBuildError{InnerBuildError::Kind::TrustAnchorsPem, {},
                                                 auth::ossl::take_errors("a trust anchor is not PEM")});
        }
        // The end of the text leaves an entry in OpenSSL's error queue for this thread; left
        // there, it could be reported as the cause of a later, unrelated failure.
        auth::ossl::clear_errors();
        break;
      }
      // Blocks under another label, such as a private key, are passed over. The bytes are copied
      // here because the three buffers belong to this loop and are freed right after.
      if (std::string_view(name) == "CERTIFICATE") out.emplace_back(data, data + len);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
  }
  return out;
}

TlsError no_local_verifier() { return TlsError{TlsError::Kind::NoLocalVerifier, std::nullopt, std::nullopt}; }

// Wraps a verifier's signature error in the `TlsError` that the hooks return; success passes
// through unchanged.
std::expected<void, TlsError> signature_verdict(std::expected<void, auth::link::SignatureError> r) {
  if (r) return {};
  return std::unexpected(TlsError{TlsError::Kind::Signature, std::nullopt, std::move(r.error())});
}

}  // namespace

std::string InnerBuildError::message() const {
  // `verifier` is set only for errors that came from the verifiers, so the text in `detail` stands
  // in when it is missing.
  switch (kind) {
    case Kind::NoCertifiedKey: return "the local peer key cannot be paired with the link certificate chain";
    case Kind::TrustAnchorsPem: return "unreadable link trust anchors: " + detail;
    case Kind::Verifier: return verifier ? verifier->message() : detail;
  }
  return detail;
}

std::string TlsError::message() const {
  // The nested errors are optional, so each kind has a general sentence to fall back on when its
  // own is not filled in.
  switch (kind) {
    case Kind::NoLocalVerifier: return std::string(kNoLocalVerifier);
    case Kind::Certificate: return certificate ? certificate->message() : "invalid peer certificate";
    case Kind::Signature: return signature ? signature->message() : "invalid handshake signature";
  }
  return {};
}

// All or nothing: the key is paired with the chain first, then the anchors are decoded, then both
// verifiers are built, and the first failure is returned. A caller therefore never gets a
// certificate without the verifiers that go with it.
std::expected<SessionConfigInner, InnerBuildError> SessionConfigInner::from_config(
    const auth::link::ZsoqCertificateConfig& config, const auth::identity_source::IdentitySourceIfc& identity) {
  auto resolver = identity.get_cert_resolver(config.user_certificate_chain);
  // No resolver means that the identity's key could not be matched with the configured chain.
  if (!resolver) return std::unexpected(InnerBuildError{InnerBuildError::Kind::NoCertifiedKey, {}, {}});
  auto anchors = anchors_of(config.trust_anchors_pem);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  auto common = auth::link::CommonVerifier::create(identity.app_id(), std::move(*anchors));
  if (!common) return std::unexpected(InnerBuildError{InnerBuildError::Kind::Verifier, std::move(common.error()), {}});
  auto verifiers = common->build();
  if (!verifiers)
    return std::unexpected(InnerBuildError{InnerBuildError::Kind::Verifier, std::move(verifiers.error()), {}});
  return SessionConfigInner{resolver->certified_key(), std::move(verifiers->first), std::move(verifiers->second)};
}

std::string SessionConfigInner::debug() const {
  return "SessionConfigInner { local_certificate: CertifiedKey { chain: " +
         std::to_string(local_certificate ? local_certificate->chain.size() : 0) +
         " certificates, key: .. }, server_verifier: " + server_verifier.debug() + ", client_verifier: ClientVerifier }";
}

// The first configuration is applied before this returns, so a caller that already has a
// certificate can start handshakes at once. `inner_` is written without the mutex here, which
// holds because neither the watcher nor anyone else has the object yet.
std::shared_ptr<SessionConfig> SessionConfig::start(
    const utils::TaskExecutor& executor, std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity,
    ZsoqConfigReceiver certificates) {
  std::shared_ptr<SessionConfig> config(new SessionConfig());
  {
    // Reading marks the value as seen, so the watcher wakes only for later changes. The block ends
    // the borrow before the receiver is moved into the watcher.
    auto current = certificates.borrow_and_update();
    if (*current) {
      // A configuration that does not build leaves `inner_` empty instead of failing the start; a
      // later change can still fill it.
      if (auto inner = SessionConfigInner::from_config((*current)->config, *identity)) config->inner_ = std::move(*inner);
    }
  }
  // The watcher receives the object as a `weak_ptr`. A strong one would form a cycle, as the
  // object holds the task's handle, and neither would ever be released.
  config->zsoq_config_task_.emplace(executor.spawn_scoped(
      utils::TaskSpan::named(kWatcherTaskName), watch(std::move(certificates), config, std::move(identity))));
  return config;
}

std::shared_ptr<SessionConfig> SessionConfig::start(
    const utils::TaskExecutor& executor, std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity) {
  // Taken in a statement of its own, because the order in which arguments are evaluated is not
  // fixed and `identity` is moved from in the call.
  auto certificates = identity->zsoq_certificate_chain();
  return start(executor, std::move(identity), std::move(certificates));
}

// Starts no watcher, so the given inner stays as it is. With `nullopt` the hooks behave as they do
// for a missing identity.
std::shared_ptr<SessionConfig> SessionConfig::fixed(std::optional<SessionConfigInner> inner) {
  std::shared_ptr<SessionConfig> config(new SessionConfig());
  config->inner_ = std::move(inner);
  return config;
}

SessionConfig::~SessionConfig() = default;

runtime::Task<void> SessionConfig::watch(ZsoqConfigReceiver certificates, std::weak_ptr<SessionConfig> weak,
                                         std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity) {
  for (;;) {
    // False means that no further value will come; the task ends and the last inner stays in use.
    if (!co_await certificates.changed()) co_return;
    // The strong reference is taken only after the wait and dropped at the end of the round, so a
    // waiting watcher does not keep the object alive.
    auto config = weak.lock();
    if (!config) co_return;
    std::optional<SessionConfigInner> inner;
    {
      // Built under the channel's read lock, so the inner matches the value marked seen. A build
      // error leaves the links without an identity until the next change; the warning of the
      // first hook that finds none says so.
      auto current = certificates.borrow_and_update();
      // When the new value is empty, `inner` stays empty too, and the replacement below withdraws
      // the old identity.
      if (*current) {
        if (auto built = SessionConfigInner::from_config((*current)->config, *identity)) inner = std::move(*built);
      }
    }
    config->replace(std::move(inner));
  }
}

// The mutex passes into the returned guard, so the inner cannot be replaced while a hook reads it.
// Hooks with slower work copy what they need and let the guard go first.
SessionConfig::Guard SessionConfig::lock() const {
  std::unique_lock lock(mutex_);
  // Warns once for each stretch without an identity, not once per handshake; `replace` clears the
  // flag. A second replacement with nothing therefore brings a second warning at the next hook.
  if (!inner_ && !warned_) {
    warned_ = true;
    ZLOG_WARN(kSessionLogTarget, kMissingIdentityWarning);
  }
  return Guard(std::move(lock), inner_);
}

// The salt is read from the first certificate of the chain, the local one. There is none when the
// identity, its key or its chain is missing, or when that certificate does not parse as a link
// certificate.
std::optional<std::vector<std::uint8_t>> SessionConfig::hash_salt() const {
  std::shared_ptr<const auth::identity_source::CertifiedKey> key;
  {
    // Takes the mutex directly and not through `lock`, so asking for the salt neither logs the
    // missing identity nor uses up its one warning. Parsing happens after the mutex is released;
    // the shared pointer keeps the key alive if it is replaced meanwhile.
    std::lock_guard lock(mutex_);
    if (!inner_) return std::nullopt;
    key = inner_->local_certificate;
  }
  if (!key || key->chain.empty()) return std::nullopt;
  auto cert = auth::link::ZsoqCertificate::parse(key->chain.front());
  if (!cert) return std::nullopt;
  return cert->hash_salt();
}

void SessionConfig::replace(std::optional<SessionConfigInner> inner) {
  // Declared outside the locked block so that the old certificate and verifiers are destroyed
  // after the mutex is released, and hooks do not wait for that.
  std::optional<SessionConfigInner> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(inner_, std::move(inner));
    warned_ = false;
  }
}

std::optional<quic::CertifiedKey> SessionConfig::resolve_certificate() const {
  std::shared_ptr<const auth::identity_source::CertifiedKey> key;
  {
    auto guard = lock();
    if (!guard) return std::nullopt;
    // Only the pointer is copied under the mutex; the chain and key bytes are copied below, after
    // it is released.
    key = guard->local_certificate;
  }
  if (!key) return std::nullopt;
  return quic::CertifiedKey{key->chain, key->key_pkcs8};
}

// Goes through `lock`, so asking while there is no identity can also log the warning.
bool SessionConfig::has_certificates() const { return static_cast<bool>(lock()); }

// `side` is the local end: a client checks the server's certificate, and a server checks the
// client's. The chain comes with the peer's own certificate first, so of three certificates the
// first is the end one and the other two are intermediates.
std::expected<void, TlsError> SessionConfig::verify_peer_certificate(quic::Side side,
                                                                     std::span<const quic::Bytes> chain,
                                                                     auth::UtcTime now) const {
  // The matching verifier is copied out so that checking a chain does not hold the mutex against
  // other handshakes and the watcher. Exactly one of the two is set once the guard was found,
  // which the choice below relies on.
  std::optional<auth::link::ServerVerifier> server;
  std::optional<auth::link::ClientVerifier> client;
  {
    auto guard = lock();
    if (!guard) return std::unexpected(no_local_verifier());
    if (side == quic::Side::Client) {
      server = guard->server_verifier;
    } else {
      client = guard->client_verifier;
    }
  }
  // `front` and `subspan(1)` are undefined on an empty span, so an empty chain is handed to the
  // verifier as an empty end certificate with no intermediates.
  const std::span<const std::uint8_t> end = chain.empty() ? std::span<const std::uint8_t>() : chain.front();
  const std::span<const Der> intermediates = chain.empty() ? chain : chain.subspan(1);
  auto verdict = server ? server->verify_server_cert(end, intermediates, {}, {}, now)
                        : client->verify_client_cert(end, intermediates, now);
  if (verdict) return {};
  return std::unexpected(TlsError{TlsError::Kind::Certificate, std::move(verdict.error()), std::nullopt});
}

std::expected<void, TlsError> SessionConfig::verify_tls12_signature(quic::Side side,
                                                                    std::span<const std::uint8_t> message,
                                                                    std::span<const std::uint8_t> end_certificate,
                                                                    auth::link::SignatureScheme scheme,
                                                                    std::span<const std::uint8_t> signature) const {
  // Unlike the chain check, this runs on the verifier in place, so the guard is held until the
  // verdict is made.
  auto guard = lock();
  if (!guard) return std::unexpected(no_local_verifier());
  return signature_verdict(
      side == quic::Side::Client
          ? guard->server_verifier.verify_tls12_signature(message, end_certificate, scheme, signature)
          : guard->client_verifier.verify_tls12_signature(message, end_certificate, scheme, signature));
}

// Picks the verifier as the TLS 1.2 check does, by the peer's role: a local client uses the server
// verifier.
std::expected<void, TlsError> SessionConfig::verify_tls13_signature(quic::Side side,
                                                                    std::span<const std::uint8_t> message,
                                                                    std::span<const std::uint8_t> end_certificate,
                                                                    auth::link::SignatureScheme scheme,
                                                                    std::span<const std::uint8_t> signature) const {
  auto guard = lock();
  if (!guard) return std::unexpected(no_local_verifier());
  return signature_verdict(
      side == quic::Side::Client
          ? guard->server_verifier.verify_tls13_signature(message, end_certificate, scheme, signature)
          : guard->client_verifier.verify_tls13_signature(message, end_certificate, scheme, signature));
}

std::vector<auth::link::SignatureScheme> SessionConfig::supported_signature_schemes(quic::Side side) const {
  auto guard = lock();
  if (!guard) return {};
  auto schemes = side == quic::Side::Client ? guard->server_verifier.supported_verify_schemes()
                                            : guard->client_verifier.supported_verify_schemes();
  // Copied while the guard is still held, so the result stays valid after the inner is replaced.
  // Without an identity the list is empty.
  return {schemes.begin(), schemes.end()};
}

// The callbacks look up the inner at each call, so one configuration serves across certificate
// changes. `shared_from_this` needs the object to be owned by a `shared_ptr`, which `start` and
// `fixed` both see to.
quic::TlsConfig SessionConfig::server_tls_config() {
  quic::TlsConfig tls;
  tls.alpn = {std::string(kAlpn)};
  // Both ends of a link prove who they are; without this a client could connect without presenting
  // a certificate to verify.
  tls.require_client_certificate = true;
  // Built from the general list of link schemes and not from the current inner, so it can be made
  // before there is an identity.
  tls.signature_priority = gnutls_signature_priority(auth::link::supported_signature_schemes());
  // Each callback keeps its own strong reference, so the session config, and with it the watcher,
  // lives at least as long as the TLS configuration.
  std::shared_ptr<const SessionConfig> self = shared_from_this();
  tls.certificate = [self] { return self->resolve_certificate(); };
  tls.verify = [self](std::span<const quic::Bytes> chain) {
    // The time is read at each handshake, so validity periods are judged at that moment. The
    // callback can only answer yes or no, so the reason for a refusal is kept in the debug log.
    auto verdict = self->verify_peer_certificate(quic::Side::Server, chain, auth::utc_now());
    if (!verdict) ZLOG_DEBUG(kSessionLogTarget, "refused a link client's certificate", logging::field("error", verdict.error().message()));
    return verdict.has_value();
  };
  return tls;
}

// The client's counterpart: it offers the same protocol and signature schemes, but checks the
// chain as a server's.
quic::TlsConfig SessionConfig::client_tls_config() {
  quic::TlsConfig tls;
  tls.alpn = {std::string(kAlpn)};
  tls.signature_priority = gnutls_signature_priority(auth::link::supported_signature_schemes());
  std::shared_ptr<const SessionConfig> self = shared_from_this();
  tls.certificate = [self] { return self->resolve_certificate(); };
  tls.verify = [self](std::span<const quic::Bytes> chain) {
    auto verdict = self->verify_peer_certificate(quic::Side::Client, chain, auth::utc_now());
    if (!verdict) ZLOG_DEBUG(kSessionLogTarget, "refused a link server's certificate", logging::field("error", verdict.error().message()));
    return verdict.has_value();
  };
  return tls;
}

std::string SessionConfig::debug() const {
  std::string inner;
  {
    // Locks directly, so printing the object does not set off the missing-identity warning.
    std::lock_guard lock(mutex_);
    inner = inner_ ? "Some(" + inner_->debug() + ")" : "None";
  }
  std::string task = zsoq_config_task_ ? "Some(KronTaskHandle { id: " + std::to_string(zsoq_config_task_->id()) + " })"
                                       : "None";
  return "SessionConfig { inner: Mutex { data: " + inner + " }, _zsoq_config_task: " + task + " }";
}

// Writes the schemes as part of a GnuTLS priority string, keeping their order. Ed25519 followed by
// ECDSA P-256 gives
// "-SIGN-ALL:+SIGN-EDDSA-ED25519:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SHA256".
std::string gnutls_signature_priority(std::span<const auth::link::SignatureScheme> schemes) {
  using auth::link::SignatureScheme;
  // Removes every signature algorithm first, so that only those added after it are allowed. An
  // empty list leaves just this and permits none.
  std::string out = "-SIGN-ALL";
  auto add = [&](std::string_view name) {
    out += ":+";
    out += name;
  };
  for (auto scheme : schemes) {
    switch (scheme) {
      // GnuTLS names an ECDSA scheme twice: bound to its curve for TLS 1.3, by its hash alone for
      // TLS 1.2.
      case SignatureScheme::EcdsaSecp256r1Sha256: add("SIGN-ECDSA-SECP256R1-SHA256"); add("SIGN-ECDSA-SHA256"); break;
      case SignatureScheme::EcdsaSecp384r1Sha384: add("SIGN-ECDSA-SECP384R1-SHA384"); add("SIGN-ECDSA-SHA384"); break;
      case SignatureScheme::EcdsaSecp521r1Sha512: add("SIGN-ECDSA-SECP521R1-SHA512"); add("SIGN-ECDSA-SHA512"); break;
      case SignatureScheme::Ed25519: add("SIGN-EDDSA-ED25519"); break;
      case SignatureScheme::Ed448: add("SIGN-EDDSA-ED448"); break;
      // The RSAE names are for certificates with an ordinary RSA key, and the PSS names without
      // RSAE for keys that are restricted to PSS.
      case SignatureScheme::RsaPssRsaeSha256: add("SIGN-RSA-PSS-RSAE-SHA256"); break;
      case SignatureScheme::RsaPssRsaeSha384: add("SIGN-RSA-PSS-RSAE-SHA384"); break;
      case SignatureScheme::RsaPssRsaeSha512: add("SIGN-RSA-PSS-RSAE-SHA512"); break;
      case SignatureScheme::RsaPssPssSha256: add("SIGN-RSA-PSS-SHA256"); break;
      case SignatureScheme::RsaPssPssSha384: add("SIGN-RSA-PSS-SHA384"); break;
      case SignatureScheme::RsaPssPssSha512: add("SIGN-RSA-PSS-SHA512"); break;
      case SignatureScheme::RsaPkcs1Sha256: add("SIGN-RSA-SHA256"); break;
      case SignatureScheme::RsaPkcs1Sha384: add("SIGN-RSA-SHA384"); break;
      case SignatureScheme::RsaPkcs1Sha512: add("SIGN-RSA-SHA512"); break;
      case SignatureScheme::RsaPkcs1Sha1: add("SIGN-RSA-SHA1"); break;
      case SignatureScheme::EcdsaSha1: add("SIGN-ECDSA-SHA1"); break;
      // A scheme with no name here is left out without a word, so it stays disabled by the removal
      // at the front.
      default: break;
    }
  }
  return out;
}

}  // namespace zelto::link2::crypto
