// The two PEM files that give a listener its TLS identity, and their reading into a certificate
// chain and a private key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::transport_tcp::tls {

inline constexpr std::string_view kCertificateParseError = "Could not parse TLS certificate";
inline constexpr std::string_view kPrivateKeyParseError = "Could not parse TLS private key";

// A file that could not be opened or read (its I/O error), or one of the two texts above.
class TlsParametersError {
 public:
  static TlsParametersError io(std::error_code e) { return TlsParametersError(e, {}); }
  static TlsParametersError certificate() { return TlsParametersError({}, std::string(kCertificateParseError)); }
  static TlsParametersError private_key() { return TlsParametersError({}, std::string(kPrivateKeyParseError)); }

  bool is_io() const noexcept { return static_cast<bool>(io_); }
  const std::error_code& io_error() const noexcept { return io_; }
  std::string message() const { return io_ ? io_.message() : text_; }

 private:
  TlsParametersError(std::error_code io, std::string text) : io_(io), text_(std::move(text)) {}
  std::error_code io_;
  std::string text_;
};

// Which form the key was found in.
enum class PrivateKeyForm : std::uint8_t { Pkcs8, Pkcs1Rsa };

// The key as DER; wiped when released.
struct TlsPrivateKey {
  PrivateKeyForm form = PrivateKeyForm::Pkcs8;
  std::vector<std::uint8_t> der;

  TlsPrivateKey() = default;
  TlsPrivateKey(PrivateKeyForm f, std::vector<std::uint8_t> d) : form(f), der(std::move(d)) {}
  TlsPrivateKey(TlsPrivateKey&&) noexcept = default;
  TlsPrivateKey& operator=(TlsPrivateKey&&) noexcept = default;
  ~TlsPrivateKey();
};

struct TlsIdentity {
  TlsPrivateKey private_key;
  // DER certificates in file order; empty when the file held none.
  std::vector<std::vector<std::uint8_t>> certificate_chain;
};

// Every CERTIFICATE section of `pem` in order (other sections skipped); a section that does not
// decode fails the whole chain.
std::expected<std::vector<std::vector<std::uint8_t>>, TlsParametersError> parse_certificate_chain(std::string_view pem);
// The first unencrypted PKCS #8 key of `pem`, else its first PKCS #1 RSA key. Other sections,
// elliptic-curve keys in their own form among them, are never the key; undecodable sections are
// skipped.
std::expected<TlsPrivateKey, TlsParametersError> parse_private_key(std::string_view pem);

struct TlsParameters {
  std::filesystem::path private_key_path;
  std::filesystem::path certificate_path;

  // Reads the certificate file first, then the key file.
  std::expected<TlsIdentity, TlsParametersError> parse_files() const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const TlsParameters&, const TlsParameters&) = default;
};

}  // namespace zelto::transport_tcp::tls
