#include "auth/text/base64.h"

#include "base/base64url_padding.h"

namespace zelto::auth::text {

// The two alphabets differ only in the symbols for 62 and 63, so the URL-safe codec (with its
// canonical-form checks) does the work once those two are swapped.
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string s = base::base64url_encode(bytes, base::Base64Padding::Required);
  for (auto& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return s;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  std::string url(text);
  for (std::size_t i = 0; i < url.size(); ++i) {
    char& c = url[i];
    if (c == '-' || c == '_') {
      return std::unexpected(Base64Error{Base64Error::Kind::InvalidByte, i, static_cast<std::uint8_t>(c)});
    }
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return base::base64url_decode(url, base::Base64Padding::Required);
}

}  // namespace zelto::auth::text
