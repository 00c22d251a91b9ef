// Whether a text may stand as the value of an HTTP header field: no control character but the tab
// (so no CR or LF that would end the field and start another), and no DEL.
#pragma once

#include <string_view>

namespace zelto::text_utils {

constexpr bool is_http_header_value(std::string_view value) noexcept {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace zelto::text_utils
