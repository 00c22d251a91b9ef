#pragma once
// Standard Base64 (RFC 4648 alphabet) as a packaging layer: padding is
// required and must be canonical; non-zero trailing bits are refused.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tlv/packagers/errors.h"

namespace zelto::tlv::packagers::encodings {

std::expected<std::vector<std::uint8_t>, errors::Base64Error> decode(std::span<const std::uint8_t> in);

}  // namespace zelto::tlv::packagers::encodings
