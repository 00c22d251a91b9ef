/*
 * Replaces the TLS library's own chain building with a depth-first search over the certificates
 * the peer sent. install_verifier hangs a callback on a context; during a handshake the callback
 * fetches the session's expected name and hands everything to verify_peer_chain. That function
 * checks the end-entity certificate, searches for a path to an anchor, and matches the name last.
 * The resulting code goes back through the store context, and a refusal also leaves the key digest
 * in the session's slot. Both per-session pointers live in the SSL object's extra data, so they
 * have to be set before the handshake starts.
 */
#include "transports/tls/verifier.h"

#include <openssl/x509v3.h>

#include <algorithm>

#include <vector>

#include "auth/x509/x509_utils.h"
#include "logging/panic.h"

namespace zelto::transports::tls {

namespace {

// The longest path of intermediates followed; chains of mesh peers have at most two.
constexpr int kMaxIntermediates = 6;

// Both bounds are inclusive: with a not-after of 1000, a `now` of 1000 still passes and 1001 is
// expired. A time that cannot be converted is a failure of its own and never counts as unbounded.
int check_validity(X509* cert, std::int64_t now) {
  auto not_before = auth::unix_seconds(X509_get0_notBefore(cert));
  if (!not_before) return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
  auto not_after = auth::unix_seconds(X509_get0_notAfter(cert));
  if (!not_after) return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
  if (now < *not_before) return X509_V_ERR_CERT_NOT_YET_VALID;
  if (now > *not_after) return X509_V_ERR_CERT_HAS_EXPIRED;
  return X509_V_OK;
}

std::vector<std::uint8_t> name_der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  // With a null output pointer the library allocates the buffer itself, hence the copy and the
  // OPENSSL_free below.
  int len = i2d_X509_NAME(name, &out);
  if (len <= 0) return {};
  std::vector<std::uint8_t> bytes(out, out + len);
  OPENSSL_free(out);
  return bytes;
}

// The state of one search. The certificate pointers are borrowed, so the peer's chain must stay
// alive while it runs. `used` acts as a stack holding the intermediates on the path being tried.
struct PathSearch {
  const RootStore& roots;
  X509* end_entity;
  STACK_OF(X509)* intermediates;
  std::int64_t now;
  std::vector<X509*> used;
  // The most telling failure met on the way, reported when no path is found.
  int failure = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;

  void note(int code) {
    // The initial value doubles as "nothing noted yet", so the first noted code stays. If an
    // expired intermediate is met before one with a bad signature, the expiry is reported.
    if (failure == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) failure = code;
  }

  // Whether `cert`, below `sub_cas` intermediates already on the path, leads to an anchor.
  bool reaches_anchor(X509* cert, int sub_cas) {
    // Anchors are tried before intermediates, so a path ends at the first anchor that fits.
    // Several anchors may share a subject: a key that does not verify is noted and the search goes
    // on.
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    auto issuer_der = name_der(issuer);
    for (const auto& anchor : roots.anchors()) {
      if (anchor.subject_der != issuer_der) continue;
      if (X509_verify(cert, anchor.key.get()) == 1) return true;
      note(X509_V_ERR_CERT_SIGNATURE_FAILURE);
    }
    // `sub_cas` is 0 for the end-entity certificate and grows by one per intermediate. At 6 the
    // certificate in hand can only be signed by an anchor, which bounds the recursion whatever the
    // peer sends.
    if (sub_cas >= kMaxIntermediates || intermediates == nullptr) return false;
    for (int i = 0; i < sk_X509_num(intermediates); ++i) {
      X509* candidate = sk_X509_value(intermediates, i);
      if (candidate == end_entity || X509_cmp(candidate, end_entity) == 0) continue;
      // Without this, two authorities that certify each other would be followed in turn until the
      // depth limit.
      if (std::find(used.begin(), used.end(), candidate) != used.end()) continue;
      if (X509_NAME_cmp(X509_get_subject_name(candidate), issuer) != 0) continue;
      if ((X509_get_extension_flags(candidate) & EXFLAG_CA) == 0) {
        note(X509_V_ERR_INVALID_CA);
        continue;
      }
      // The library gives -1 when the certificate sets no limit. A limit of 0 allows a candidate
      // that signs the end-entity certificate directly (0 > 0 is false) but refuses one with an
      // intermediate below it (1 > 0).
      long path_len = X509_get_pathlen(candidate);
      if (path_len >= 0 && sub_cas > path_len) {
        note(X509_V_ERR_PATH_LENGTH_EXCEEDED);
        continue;
      }
      if (int v = check_validity(candidate, now); v != X509_V_OK) {
        note(v);
        continue;
      }
      // Borrowed from the candidate, so it is not freed here.
      EVP_PKEY* key = X509_get0_pubkey(candidate);
      if (key == nullptr || X509_verify(cert, key) != 1) {
        note(X509_V_ERR_CERT_SIGNATURE_FAILURE);
        continue;
      }
      // Backtracking: a candidate that leads nowhere is taken off again, so it stays available to
      // another branch.
      used.push_back(candidate);
      if (reaches_anchor(candidate, sub_cas + 1)) return true;
      used.pop_back();
    }
    return false;
  }
};

int usage_check(X509* cert, PeerSide side) {
  // A certificate authority is never a peer's own certificate.
  if ((X509_get_extension_flags(cert) & EXFLAG_CA) != 0) return X509_V_ERR_INVALID_PURPOSE;
  // Without an extended key usage extension the certificate serves either side. With one, the bit
  // of the wanted side itself must be set; the "any usage" bit alone is not enough.
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return X509_V_OK;
  std::uint32_t wanted = side == PeerSide::Server ? XKU_SSL_SERVER : XKU_SSL_CLIENT;
  return (X509_get_extended_key_usage(cert) & wanted) != 0 ? X509_V_OK : X509_V_ERR_INVALID_PURPOSE;
}

// The index is reserved once per process, at first use, and the static's initialisation is
// thread-safe. Each later call returns the same number, so setter and reader agree.
int server_name_index() {
  static const int index = [] {
    int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (i < 0) zelto::panic("the TLS library has no room for session data");
    return i;
  }();
  return index;
}

// An index of its own, so that this slot and the server name do not overwrite each other.
int refused_key_index() {
  static const int index = [] {
    int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (i < 0) zelto::panic("the TLS library has no room for session data");
    return i;
  }();
  return index;
}

// Keeps which peer was refused, so that its refusal can be told once however often it dials.
void note_refused(SSL* ssl, X509* end_entity) {
  // The cast must name exactly the type set_refused_key_slot stored, since the library keeps a
  // bare pointer. Null means the session registered no slot.
  auto* slot = static_cast<std::optional<std::array<std::uint8_t, 32>>*>(SSL_get_ex_data(ssl, refused_key_index()));
  if (slot == nullptr) return;
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  // The digest covers the public key, not the certificate, so a peer that renews its certificate
  // with the same key keeps the same digest. On failure the slot is left as it was.
  if (X509_pubkey_digest(end_entity, EVP_sha256(), digest.data(), &len) == 1 && len == digest.size()) {
    *slot = digest;
  }
}

int verify_callback(X509_STORE_CTX* ctx, void* arg, PeerSide side) {
  const auto* roots = static_cast<const RootStore*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* end_entity = X509_STORE_CTX_get0_cert(ctx);
  // Starts as a failure, so a missing certificate or session is refused.
  int code = X509_V_ERR_UNSPECIFIED;
  if (end_entity != nullptr && ssl != nullptr) {
    // Unset and empty differ: unset, as for a client's certificate, skips the name check, while
    // empty makes it fail.
    std::optional<std::string_view> name;
    if (side == PeerSide::Server) {
      const auto* expected = static_cast<const std::string*>(SSL_get_ex_data(ssl, server_name_index()));
      // A client session always names its server; without a name nothing can match.
      name = expected != nullptr ? std::string_view(*expected) : std::string_view();
    }
    code = verify_peer_chain(*roots, end_entity, X509_STORE_CTX_get0_untrusted(ctx), side, name,
                             auth::utc_now().time_since_epoch().count());
  }
  if (code != X509_V_OK && end_entity != nullptr && ssl != nullptr) note_refused(ssl, end_entity);
  // The code set here is what SSL_get_verify_result later gives; the return value only decides
  // whether the handshake goes on.
  X509_STORE_CTX_set_error(ctx, code);
  return code == X509_V_OK ? 1 : 0;
}

// The library passes a single argument, taken by the roots, so the side is fixed by which function
// is registered.
int verify_server_certificate(X509_STORE_CTX* ctx, void* arg) { return verify_callback(ctx, arg, PeerSide::Server); }
int verify_client_certificate(X509_STORE_CTX* ctx, void* arg) { return verify_callback(ctx, arg, PeerSide::Client); }

bool dns_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

int verify_peer_chain(const RootStore& roots, X509* end_entity, STACK_OF(X509)* intermediates, PeerSide side,
                      std::optional<std::string_view> server_name, std::int64_t now_unix) {
  // The order decides which code is reported: an expired certificate from an unknown issuer is
  // reported as expired, and a name mismatch only appears once a path was found.
  if (int v = check_validity(end_entity, now_unix); v != X509_V_OK) return v;
  if (int v = usage_check(end_entity, side); v != X509_V_OK) return v;
  PathSearch search{roots, end_entity, intermediates, now_unix, {}};
  if (!search.reaches_anchor(end_entity, 0)) return search.failure;
  if (server_name) {
    // Empty is refused first because X509_check_host takes a zero length as a request to measure
    // the string itself. The flags rule out the common name and patterns such as
    // "www*.example.com"; "*.example.com" still matches one label. Errors are negative, so only 1
    // is accepted.
    if (server_name->empty() ||
        X509_check_host(end_entity, server_name->data(), server_name->size(),
                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
      return X509_V_ERR_HOSTNAME_MISMATCH;
    }
  }
  return X509_V_OK;
}

// `peer` is the side being checked, so a client's context passes Server. The cast only fits the
// roots through the library's untyped argument; the callback reads them as const again.
void install_verifier(SSL_CTX* ctx, const RootStore* roots, PeerSide peer) {
  if (peer == PeerSide::Server) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_server_certificate, const_cast<RootStore*>(roots));
  } else {
    // Without the second flag a client that sends no certificate would complete the handshake and
    // the callback would never run.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_client_certificate, const_cast<RootStore*>(roots));
  }
}

void set_expected_server_name(SSL* ssl, const std::string* name) {
  SSL_set_ex_data(ssl, server_name_index(), const_cast<std::string*>(name));
}

void set_refused_key_slot(SSL* ssl, std::optional<std::array<std::uint8_t, 32>>* slot) {
  SSL_set_ex_data(ssl, refused_key_index(), slot);
}

bool is_valid_dns_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('.', start);
    // For "a.b" the labels are "a" (start 0, end 1) and "b" (start 2, no dot left). For "a." the
    // second start equals the size, which substr allows; it yields an empty label, and the name is
    // refused.
    std::string_view label = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!dns_char(c)) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace zelto::transports::tls
