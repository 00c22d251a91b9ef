// The TLS side of the HTTP listener: one certificate chain and key, no client authentication, the
// library's default protocol versions, and the application protocol chosen from what the client
// offers ("h2" before "http/1.1").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "transport_tcp/tls_parameters.h"
#include "transports/tls/config.h"

namespace zelto::transport_websocket::http {

// The listener's TLS identity: two files, or the PEM texts themselves.
struct TlsPem {
  std::vector<std::uint8_t> certificate;
  std::vector<std::uint8_t> private_key;
  friend bool operator==(const TlsPem&, const TlsPem&) = default;
};
using TlsSource = std::variant<transport_tcp::tls::TlsParameters, TlsPem>;

// The chain and key of `source`; the file and parse errors are those of the TLS parameters.
std::expected<transport_tcp::tls::TlsIdentity, std::string> read_tls_identity(const TlsSource& source);

// A server configuration over the identity. Fails with the library's text for a chain or key it
// refuses (an empty chain, a key that does not match the certificate).
std::expected<std::shared_ptr<const transports::tls::TlsConfig>, std::string> new_http_server_config(
    const transport_tcp::tls::TlsIdentity& identity);

inline constexpr std::string_view kAlpnH2 = "h2";
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";

}  // namespace zelto::transport_websocket::http
