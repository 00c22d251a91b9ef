// How many bytes the data path copies in user space on each side of a virtual connection: from a
// channel's sender to the link's write, and from the link's read to the channel's receiver. The
// layers add what each of their copies moves; a benchmark or test divides the sum by the payload
// bytes it carried to get the copies per payload byte. The counters only grow and are read while
// the traffic has stopped, so relaxed order is enough.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelto::multiplexer {

enum class CopyDirection : std::uint8_t { Send, Receive };

void count_copied(CopyDirection direction, std::size_t bytes) noexcept;
std::uint64_t copied_bytes(CopyDirection direction) noexcept;

}  // namespace zelto::multiplexer
