// Base64url with "=" padding, for hosts that ask for it: the same alphabet and canonical-form
// rules as base64url.h, whose unpadded form is `Base64Padding::None`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64url.h"

namespace zelto::base {

enum class Base64Padding : std::uint8_t {
  None,      // never written; refused when read
  Required,  // written; read only when present and of the right length
  Optional,  // read with the right padding or with none (never used to write)
};

std::string base64url_encode(std::span<const std::uint8_t> bytes, Base64Padding padding);
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text, Base64Padding padding);

}  // namespace zelto::base
