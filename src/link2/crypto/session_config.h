// The TLS identity of every QUIC link: one shared `SessionConfig` answers, for the server and the
// client configuration alike, which certificate to present and whether the peer's chain is
// accepted. It holds the current identity material (`SessionConfigInner`) and follows the link
// certificate configuration of the identity source as it changes, so a new identity applies to the
// next handshake without rebuilding either TLS configuration.
//
// While no usable identity exists every handshake fails: the server has no certificate to present
// and verification answers "No local verifier set". The warning about the missing identity is
// logged once per change of the configuration, not once per handshake: a peer that keeps
// dialling must not flood the log.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity_source.h"
#include "auth/link/config.h"
#include "auth/link/verifier.h"
#include "link2/quic/quic.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "utils/task_executor.h"

namespace zelto::link2::crypto {

// The one application protocol links speak.
inline constexpr std::string_view kAlpn = "zelto/0";
inline constexpr std::string_view kWatcherTaskName = "networking_zsoq_cert_watcher";
inline constexpr std::string_view kSessionLogTarget = "zelto_link2::crypto";
inline constexpr std::string_view kMissingIdentityWarning =
    "ZSOQ attempted to use its identity, but none is available. This will cause OVL connections to fail until an "
    "identity is available. If this log persists, your Grom Peer may be outdated or misconfigured.";
inline constexpr std::string_view kNoLocalVerifier = "No local verifier set";

// The errors of configuring TLS for links (trust anchors, the root store, the verifier builders).
using SessionConfigError = auth::link::SessionConfigError;
using ZsoqIdentity = auth::client::Identity<auth::link::ZsoqCertificateConfig>;
using ZsoqConfigReceiver = runtime::watch::Receiver<std::optional<ZsoqIdentity>>;

// Why an inner could not be built from a configuration.
struct InnerBuildError {
  enum class Kind : std::uint8_t {
    NoCertifiedKey,   // the identity source cannot pair the chain with the local peer key
    TrustAnchorsPem,  // a trust anchor text holds a broken PEM block
    Verifier,         // `verifier` is set
  };
  Kind kind;
  std::optional<SessionConfigError> verifier;
  std::string detail;
  std::string message() const;
};

// Why a TLS hook refused: no identity yet, the peer's certificate, or its handshake signature.
struct TlsError {
  enum class Kind : std::uint8_t { NoLocalVerifier, Certificate, Signature };
  Kind kind;
  std::optional<auth::link::TlsCertificateError> certificate;
  std::optional<auth::link::SignatureError> signature;
  std::string message() const;
};

struct SessionConfigInner {
  // The local chain (link certificate first) with the signing key of the local peer key.
  std::shared_ptr<const auth::identity_source::CertifiedKey> local_certificate;
  auth::link::ServerVerifier server_verifier;  // used when this side is the TLS client
  auth::link::ClientVerifier client_verifier;  // used when this side is the TLS server

  static std::expected<SessionConfigInner, InnerBuildError> from_config(
      const auth::link::ZsoqCertificateConfig& config, const auth::identity_source::IdentitySourceIfc& identity);
  std::string debug() const;
};

class SessionConfig : public std::enable_shared_from_this<SessionConfig> {
 public:
  // Builds the first inner from the current value of `certificates` (absent when there is none or
  // the build fails) and spawns the watcher task, which ends with this object or the channel.
  static std::shared_ptr<SessionConfig> start(const utils::TaskExecutor& executor,
                                              std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity,
                                              ZsoqConfigReceiver certificates);
  // The same over the identity source's own link certificate watch.
  static std::shared_ptr<SessionConfig> start(const utils::TaskExecutor& executor,
                                              std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity);
  // A fixed inner and no watcher.
  static std::shared_ptr<SessionConfig> fixed(std::optional<SessionConfigInner> inner);

  SessionConfig(const SessionConfig&) = delete;
  SessionConfig& operator=(const SessionConfig&) = delete;
  ~SessionConfig();

  // The inner under its mutex; an absent inner warns once per change of the configuration, not at
  // every call: each handshake calls several hooks and links are retried without end, so a warning
  // per call would bury every other line while the identity is missing.
  class Guard {
   public:
    const SessionConfigInner* get() const noexcept { return inner_ ? &*inner_ : nullptr; }
    const SessionConfigInner* operator->() const noexcept { return get(); }
    explicit operator bool() const noexcept { return inner_.has_value(); }

   private:
    friend class SessionConfig;
    Guard(std::unique_lock<std::mutex> lock, const std::optional<SessionConfigInner>& inner)
        : lock_(std::move(lock)), inner_(inner) {}
    std::unique_lock<std::mutex> lock_;
    const std::optional<SessionConfigInner>& inner_;
  };
  Guard lock() const;

  // The salt of the local link certificate; none while there is no identity, or when the
  // certificate does not parse or has no salt. Never warns.
  std::optional<std::vector<std::uint8_t>> hash_salt() const;

  // Replaces the inner (the watcher's swap); the next hook call sees the new one.
  void replace(std::optional<SessionConfigInner> inner);

  // The TLS hooks. `side` is this end's role in the handshake: a client verifies the server with
  // the server verifier, a server verifies the client with the client verifier.
  std::optional<quic::CertifiedKey> resolve_certificate() const;
  bool has_certificates() const;
  std::expected<void, TlsError> verify_peer_certificate(quic::Side side, std::span<const quic::Bytes> chain,
                                                        auth::UtcTime now) const;
  std::expected<void, TlsError> verify_tls12_signature(quic::Side side, std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t> end_certificate,
                                                       auth::link::SignatureScheme scheme,
                                                       std::span<const std::uint8_t> signature) const;
  std::expected<void, TlsError> verify_tls13_signature(quic::Side side, std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t> end_certificate,
                                                       auth::link::SignatureScheme scheme,
                                                       std::span<const std::uint8_t> signature) const;
  std::vector<auth::link::SignatureScheme> supported_signature_schemes(quic::Side side) const;

  // The TLS configurations the endpoint builds once: ALPN "zelto/0", client certificates
  // required, the hooks above. Each keeps this object alive.
  quic::TlsConfig server_tls_config();
  quic::TlsConfig client_tls_config();

  std::string debug() const;

 private:
  SessionConfig() = default;
  static runtime::Task<void> watch(ZsoqConfigReceiver certificates, std::weak_ptr<SessionConfig> config,
                                   std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity);

  mutable std::mutex mutex_;
  std::optional<SessionConfigInner> inner_;
  mutable bool warned_ = false;  // under mutex_: the missing identity was reported since the last change
  std::optional<utils::KronTaskHandle<void>> zsoq_config_task_;
};

// The GnuTLS priority elements that restrict a handshake's signature algorithms to `schemes`
// (for example "-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256:..."); schemes GnuTLS has no name for are
// left out.
std::string gnutls_signature_priority(std::span<const auth::link::SignatureScheme> schemes);

}  // namespace zelto::link2::crypto
