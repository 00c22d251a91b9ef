// The certificate check of both ends of a mesh TLS session, with web-PKI semantics over the
// anchors of a RootStore:
// - a path runs from the peer's end-entity certificate through the intermediates it sent to an
//   anchor; each step's issuer name is the next certificate's subject and the next key verifies
//   the signature; an intermediate must be a CA (within its path length) and currently valid;
// - the anchor itself is a subject and a key only (see certificates.h);
// - the end-entity certificate must be valid now on the clock abstraction (a certificate that
//   starts later is refused with the library's not-yet-valid code, which the session reports as
//   a lagging local clock), must not be a CA, and must carry the usage of its side when it names
//   usages at all;
// - the server's certificate must name the server name among its DNS subject alternative names;
//   the common name is never consulted.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "transports/tls/certificates.h"

namespace zelto::transports::tls {

// Whose certificate is checked: the server's (by a client, against the server name) or a
// client's (by a server).
enum class PeerSide : std::uint8_t { Server, Client };

// X509_V_OK, or the library's verification code of the first failure. `intermediates` may hold
// the end-entity certificate too (the library passes the whole chain); it is skipped.
int verify_peer_chain(const RootStore& roots, X509* end_entity, STACK_OF(X509)* intermediates, PeerSide side,
                      std::optional<std::string_view> server_name, std::int64_t now_unix);

// Makes the verification of every session of `ctx` the check above, over `roots` (which must
// outlive the context's sessions). A server context also requires a client certificate.
void install_verifier(SSL_CTX* ctx, const RootStore* roots, PeerSide peer);

// The server name a client session checks the server's certificate against (kept by the
// session, which must outlive the handshake).
void set_expected_server_name(SSL* ssl, const std::string* name);

// Where the check of a session leaves the SHA-256 digest of the public key of a peer certificate
// it refuses (kept by the session, which must outlive the handshake).
void set_refused_key_slot(SSL* ssl, std::optional<std::array<std::uint8_t, 32>>* slot);

// Whether a DNS name as a server name: labels of 1 to 63 letters, digits, '-' and '_' (a label
// neither starting nor ending with '-'), at most 253 characters, no trailing dot.
bool is_valid_dns_name(std::string_view name) noexcept;

}  // namespace zelto::transports::tls
