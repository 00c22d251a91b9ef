#pragma once
// The TLS half of a QUIC connection: one GnuTLS session configured for QUIC, TLS 1.3 only, with the
// owner's certificate and verification callbacks and a mandatory ALPN match.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <optional>
#include <string>
#include <vector>

#include "link2/quic/quic.h"

namespace zelto::link2::quic::detail {

class TlsSession {
 public:
  // `get_conn` and `user_data` form the back-reference the QUIC crypto glue finds through the
  // session pointer. Nothing when GnuTLS refuses the settings.
  static std::optional<TlsSession> create(Side side, const TlsConfig& config, ngtcp2_crypto_get_conn get_conn,
                                          void* user_data, std::string_view server_name);
  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  TlsSession(const TlsSession&) = delete;
  ~TlsSession();

  gnutls_session_t native() const { return state_->session; }
  std::optional<std::string> alpn() const;
  std::optional<std::vector<Bytes>> peer_identity() const { return state_->verified_chain; }

 private:
  // Stable in memory: GnuTLS callbacks find it through the session's user pointer chain.
  struct State;
  // What the session pointer names: the QUIC glue reads `ref`, our callbacks follow `state`.
  struct Anchor {
    ngtcp2_crypto_conn_ref ref;
    State* state;
  };
  struct State {
    Anchor anchor{};
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    TlsConfig config;
    // What the certificate callback handed GnuTLS; GnuTLS borrows these until the session ends.
    std::vector<gnutls_pcert_st> pcerts;
    gnutls_privkey_t key = nullptr;
    std::optional<std::vector<Bytes>> verified_chain;
    void release_certificate();
    ~State();
  };
  explicit TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
  static int retrieve_certificate(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                                  gnutls_pcert_st**, unsigned int*, gnutls_privkey_t*);
  static int verify_peer(gnutls_session_t);
  static int key_log(gnutls_session_t, const char* label, const gnutls_datum_t* secret);
  static State* state_of(gnutls_session_t session);

  std::unique_ptr<State> state_;
};

}  // namespace zelto::link2::quic::detail
