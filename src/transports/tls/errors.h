// The errors of TLS sessions: why certificate material cannot be used, the TLS library's own
// error as the configuration builders report it, and the error of running a session over a
// stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "shutdown/until_shutdown.h"

namespace zelto::transports::tls {

// Why the trust certificates or the local chain and key cannot be used. `source` is the text of
// the PEM reader's or the TLS library's error where the kind has one.
class CertificateConfigError {
 public:
  enum class Kind : std::uint8_t {
    EmptyTrustCertificateCollection,
    TrustCertificatePem,
    EmptyTrustCertificate,
    TrustCertificateDer,
    UserCertificatePem,
    EmptyUserCertificateChain,
    UserCertificateDer,
    UserCertificateChain,
  };

  static CertificateConfigError empty_trust_certificate_collection() { return {Kind::EmptyTrustCertificateCollection}; }
  static CertificateConfigError trust_certificate_pem(std::size_t index, std::string source) {
    return {Kind::TrustCertificatePem, index, 0, std::move(source)};
  }
  static CertificateConfigError empty_trust_certificate(std::size_t index) {
    return {Kind::EmptyTrustCertificate, index};
  }
  static CertificateConfigError trust_certificate_der(std::size_t pem_index, std::size_t cert_index,
                                                      std::string source) {
    return {Kind::TrustCertificateDer, pem_index, cert_index, std::move(source)};
  }
  static CertificateConfigError user_certificate_pem(std::string source) {
    return {Kind::UserCertificatePem, 0, 0, std::move(source)};
  }
  static CertificateConfigError empty_user_certificate_chain() { return {Kind::EmptyUserCertificateChain}; }
  static CertificateConfigError user_certificate_der(std::size_t index, std::string source) {
    return {Kind::UserCertificateDer, index, 0, std::move(source)};
  }
  static CertificateConfigError user_certificate_chain(std::string source) {
    return {Kind::UserCertificateChain, 0, 0, std::move(source)};
  }

  Kind kind() const noexcept { return kind_; }
  // The index of the PEM text (trust kinds) or of the certificate (UserCertificateDer).
  std::size_t index() const noexcept { return index_; }
  // The index of the certificate inside its PEM text (TrustCertificateDer).
  std::size_t cert_index() const noexcept { return cert_index_; }
  // The source error's text; nothing for the kinds without one.
  std::optional<std::string> source() const;
  std::string message() const;
  friend bool operator==(const CertificateConfigError&, const CertificateConfigError&) = default;

 private:
  CertificateConfigError(Kind kind, std::size_t index = 0, std::size_t cert_index = 0, std::string source = {})
      : kind_(kind), index_(index), cert_index_(cert_index), source_(std::move(source)) {}
  Kind kind_;
  std::size_t index_;
  std::size_t cert_index_;
  std::string source_;
};

// An error of the TLS library as the configuration builders hand it back: the library's own
// (its text), or the "other" kind carrying certificate material that cannot be used.
class LibraryError {
 public:
  static LibraryError general(std::string text) { return LibraryError(std::move(text), std::nullopt); }
  static LibraryError other(CertificateConfigError error) { return LibraryError({}, std::move(error)); }

  const std::optional<CertificateConfigError>& certificate_config() const noexcept { return config_; }
  std::string message() const { return config_ ? config_->message() : text_; }
  friend bool operator==(const LibraryError&, const LibraryError&) = default;

 private:
  LibraryError(std::string text, std::optional<CertificateConfigError> config)
      : text_(std::move(text)), config_(std::move(config)) {}
  std::string text_;
  std::optional<CertificateConfigError> config_;
};

// The failure of a certificate check by the TLS session's verifier; the values are the TLS
// library's verification codes (X509_V_ERR_*), the texts its own.
const std::error_category& verify_category() noexcept;
std::error_code make_verify_error(int x509_v_code) noexcept;

// An I/O error as a session reports it: the code, and the TLS library's description where the
// code alone says little (a refused handshake).
struct IoError {
  IoError() = default;
  IoError(std::error_code c, std::string d, std::optional<std::array<std::uint8_t, 32>> k = std::nullopt)
      : code(c), detail(std::move(d)), refused_key(k) {}

  std::error_code code;
  std::string detail;
  // For a peer certificate this side refused: the SHA-256 digest of its public key, which names
  // the peer however often it is refused.
  std::optional<std::array<std::uint8_t, 32>> refused_key;

  std::string message() const { return detail.empty() ? code.message() : detail; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The error of running a TLS session over a stream.
class Error {
 public:
  enum class Kind : std::uint8_t { InvalidAppId, Tls, NoPeerCertificate, Io, Shutdown };

  static Error invalid_app_id() { return Error(Kind::InvalidAppId); }
  static Error tls(LibraryError e) {
    Error r(Kind::Tls);
    r.tls_ = std::move(e);
    return r;
  }
  static Error no_peer_certificate() { return Error(Kind::NoPeerCertificate); }
  static Error io(IoError e) {
    Error r(Kind::Io);
    r.io_ = std::move(e);
    return r;
  }
  static Error shutdown(shutdown::UntilShutdownError e) {
    Error r(Kind::Shutdown);
    r.shutdown_ = e;
    return r;
  }

  Kind kind() const noexcept { return kind_; }
  const std::optional<LibraryError>& tls() const noexcept { return tls_; }
  const std::optional<IoError>& io() const noexcept { return io_; }
  const std::optional<shutdown::UntilShutdownError>& shutdown_error() const noexcept { return shutdown_; }
  // "invalid dns name", the library's or the I/O error's text, "No peer certificate found", or
  // the closed-instance text.
  std::string message() const;
  // Whether the peer's certificate was refused because it only becomes valid later.
  bool is_certificate_not_yet_valid() const noexcept;
  // The digest of the public key of the peer certificate this side refused, when it refused one.
  std::optional<std::array<std::uint8_t, 32>> refused_certificate_key() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<LibraryError> tls_;
  std::optional<IoError> io_;
  std::optional<shutdown::UntilShutdownError> shutdown_;
};

}  // namespace zelto::transports::tls
