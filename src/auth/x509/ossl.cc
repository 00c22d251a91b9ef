/*
 * Turns the certificate library's error queue into text and moves certificates between DER bytes
 * and owning handles.
 */
#include "auth/x509/ossl.h"

#include <openssl/err.h>

namespace zelto::auth::ossl {

std::string take_errors(std::string_view fallback) {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  if (out.empty()) out = fallback;
  return out;
}

void clear_errors() noexcept { ERR_clear_error(); }

std::vector<std::uint8_t> to_der(X509* cert) {
  // With a null buf i2d_X509 allocates the output itself, so the bytes are copied out and that
  // buffer goes back through OPENSSL_free.
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

X509Ptr from_der(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  // d2i_X509 advances the pointer it is given, hence the local copy.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace zelto::auth::ossl
