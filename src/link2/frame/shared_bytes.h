#pragma once
// Link data travels in the shared byte blocks of `base/`: a frame's payload is a slice of the chunk
// it arrived in, and a message handed to the host is that same slice, so a frame that lies in one
// chunk is never copied; the host's bytes are wrapped without a copy.
#include <cstdint>
#include <span>
#include <string>

#include "base/shared_bytes.h"

namespace zelto::link2::frame {

using base::SharedBytes;

// The bytes as a byte-string literal with escapes, b"ab\x00\n": how payloads appear in error texts.
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zelto::link2::frame
