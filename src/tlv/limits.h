#pragma once
#include <cstdint>

namespace zelto::tlv {

// Largest envelope value accepted from outside: the stream codec refuses
// longer frames, and decompression refuses blocks that announce more.
inline constexpr std::uint64_t kMaxMessageSize = std::uint64_t{64} << 20;  // 64 MiB

}  // namespace zelto::tlv
