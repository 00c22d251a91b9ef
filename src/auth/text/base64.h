// Base64 with the standard alphabet ("+" and "/") and "=" padding: the text form of identity
// hashes, keys and certificates exchanged with the identity service and between peers. Decoding
// takes only the canonical text of a byte string: padding present and of the right length, no
// other symbols, no line breaks, and no bits set past the last byte.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64url.h"

namespace zelto::auth::text {

using Base64Error = base::Base64Error;

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace zelto::auth::text
