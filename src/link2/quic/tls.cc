/*
 * Builds one GnuTLS session for a QUIC connection and answers its callbacks during the handshake.
 * create fills a heap-held State, points the session at the Anchor inside it and registers static
 * callbacks, which get back to State through state_of. retrieve_certificate lends GnuTLS the local
 * chain and key, verify_peer leaves the decision to the owner's check and stores the accepted
 * chain, and key_log passes secrets on. State owns the GnuTLS objects, so a create that gives up
 * early is cleaned up by its destructor.
 */
#include "link2/quic/tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

namespace zelto::link2::quic::detail {
namespace {

// TLS 1.3 only, the AEADs QUIC defines, and no middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Each byte gives two lowercase digits, high half first: 0xaf becomes "af" and 0x05 becomes "05".
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

}  // namespace

// May run repeatedly: the list is emptied and the key set to null, so a later call or the
// destructor frees nothing twice.
void TlsSession::State::release_certificate() {
  for (auto& pcert : pcerts) gnutls_pcert_deinit(&pcert);
  pcerts.clear();
  if (key != nullptr) {
    gnutls_privkey_deinit(key);
    key = nullptr;
  }
}

TlsSession::State::~State() {
  // The session goes first because it refers to the credentials and borrows the certificates and
  // key. The null checks cover a create that stopped halfway.
  if (session != nullptr) gnutls_deinit(session);
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  release_certificate();
}

TlsSession::State* TlsSession::state_of(gnutls_session_t session) {
  return static_cast<Anchor*>(gnutls_session_get_ptr(session))->state;
}

std::optional<TlsSession> TlsSession::create(Side side, const TlsConfig& config, ngtcp2_crypto_get_conn get_conn,
                                             void* user_data, std::string_view server_name) {
  auto state = std::make_unique<State>();
  state->config = config;
  state->anchor.ref.get_conn = get_conn;
  state->anchor.ref.user_data = user_data;
  // State keeps its heap address when the TlsSession is moved, so this back pointer and the one
  // given to GnuTLS stay valid.
  state->anchor.state = state.get();

  // No tickets: resumption is off on both sides, so every handshake presents and checks certificates.
  unsigned flags = GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  flags |= side == Side::Client ? GNUTLS_CLIENT : GNUTLS_SERVER;
  if (gnutls_init(&state->session, flags) != 0) return std::nullopt;
  // The QUIC glue reads this pointer as an ngtcp2_crypto_conn_ref, which works because `ref` is
  // the first member of Anchor. Putting another member ahead of it would break that.
  gnutls_session_set_ptr(state->session, &state->anchor);
  int configured = side == Side::Client ? ngtcp2_crypto_gnutls_configure_client_session(state->session)
                                        : ngtcp2_crypto_gnutls_configure_server_session(state->session);
  if (configured != 0) return std::nullopt;
  if (gnutls_priority_set_direct(state->session, kPriority, nullptr) != 0) return std::nullopt;
  if (gnutls_certificate_allocate_credentials(&state->credentials) != 0) return std::nullopt;
  gnutls_certificate_set_retrieve_function2(state->credentials, &TlsSession::retrieve_certificate);
  if (gnutls_credentials_set(state->session, GNUTLS_CRD_CERTIFICATE, state->credentials) != 0) return std::nullopt;
  gnutls_session_set_verify_function(state->session, &TlsSession::verify_peer);
  if (side == Side::Server) {
    gnutls_certificate_server_set_request(
        state->session, config.require_client_certificate ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
  }

  std::vector<gnutls_datum_t> protocols;
  for (const auto& name : state->config.alpn) {
    protocols.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                                       static_cast<unsigned>(name.size())});
  }
  // With the mandatory flag a handshake without a common name fails. An empty list skips the call,
  // and the session then negotiates no ALPN.
  if (!protocols.empty() &&
      gnutls_alpn_set_protocols(state->session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                GNUTLS_ALPN_MANDATORY) != 0) {
    return std::nullopt;
  }
  if (side == Side::Client && !server_name.empty() &&
      gnutls_server_name_set(state->session, GNUTLS_NAME_DNS, server_name.data(), server_name.size()) != 0) {
    return std::nullopt;
  }
  if (state->config.key_log) gnutls_session_set_keylog_function(state->session, &TlsSession::key_log);
  return TlsSession(std::move(state));
}

TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

std::optional<std::string> TlsSession::alpn() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(state_->session, &selected) != 0) return std::nullopt;
  // The selected name is session memory without a terminator, so it is copied out by length.
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

int TlsSession::retrieve_certificate(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*,
                                     int, gnutls_pcert_st** pcert, unsigned int* pcert_length,
                                     gnutls_privkey_t* privkey) {
  State* state = state_of(session);
  // Frees what an earlier call lent, so that refilling the list leaks nothing.
  state->release_certificate();
  *pcert = nullptr;
  *pcert_length = 0;
  *privkey = nullptr;
  std::optional<CertifiedKey> certified;
  if (state->config.certificate) certified = state->config.certificate();
  // Without a certificate the handshake goes on empty-handed; a peer that requires one refuses it.
  if (!certified || certified->chain.empty()) return 0;

  state->pcerts.resize(certified->chain.size());
  for (std::size_t i = 0; i < certified->chain.size(); ++i) {
    gnutls_datum_t der{certified->chain[i].data(), static_cast<unsigned>(certified->chain[i].size())};
    if (gnutls_pcert_import_x509_raw(&state->pcerts[i], &der, GNUTLS_X509_FMT_DER, 0) != 0) {
      // Entry i failed and the later ones were never imported, so only the i good ones may be
      // released: a failure at index 2 leaves entries 0 and 1.
      state->pcerts.resize(i);
      state->release_certificate();
      return -1;
    }
  }
  if (gnutls_privkey_init(&state->key) != 0) {
    state->release_certificate();
    return -1;
  }
  gnutls_datum_t key_der{certified->private_key_pkcs8.data(), static_cast<unsigned>(certified->private_key_pkcs8.size())};
  if (gnutls_privkey_import_x509_raw(state->key, &key_der, GNUTLS_X509_FMT_DER, nullptr, 0) != 0) {
    state->release_certificate();
    return -1;
  }
  *pcert = state->pcerts.data();
  *pcert_length = static_cast<unsigned>(state->pcerts.size());
  *privkey = state->key;
  return 0;
}

int TlsSession::verify_peer(gnutls_session_t session) {
  State* state = state_of(session);
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) return -1;
  std::vector<Bytes> chain;
  chain.reserve(count);
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  // A missing verify callback refuses the peer, just as a false answer does.
  if (!state->config.verify || !state->config.verify(chain)) return -1;
  // Stored only after acceptance, so peer_identity reports nothing for a refused peer.
  state->verified_chain = std::move(chain);
  return 0;
}

int TlsSession::key_log(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  State* state = state_of(session);
  gnutls_datum_t client_random{};
  gnutls_datum_t server_random{};
  gnutls_session_get_random(session, &client_random, &server_random);
  // One line holds the label, the client random and the secret, separated by spaces; the server
  // random is fetched but not written.
  std::string line = std::string(label) + " " + hex(client_random.data, client_random.size) + " " +
                     hex(secret->data, secret->size);
  state->config.key_log(line);
  return 0;
}

}  // namespace zelto::link2::quic::detail
