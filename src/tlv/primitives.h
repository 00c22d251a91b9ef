#pragma once
// Envelopes that carry one number (BEV64, type tag 14) or one text (UTF8,
// type tag 13), as used by the fields of the mesh hello header.
#include <cstdint>
#include <expected>
#include <string>

#include "tlv/envelope.h"

namespace zelto::tlv::primitives {

// No semantic tag, type tags [BEV64], the minimal BEV64 of n as value.
TLV new_with_u64(std::uint64_t n);
// The number in a BEV64 envelope; bytes after it are ignored.
std::expected<std::uint64_t, Error> into_u64(TLV&& tlv);

// No semantic tag, type tags [UTF8], the text's bytes as value.
TLV new_with_string(std::string text);
// The text in a UTF8 envelope, checked to be UTF-8.
std::expected<std::string, Error> into_string(TLV&& tlv);

// Whether the bytes are well-formed UTF-8; on failure, the offset of the first bad sequence.
std::expected<void, std::size_t> validate_utf8(std::span<const std::uint8_t> s);

}  // namespace zelto::tlv::primitives
