#pragma once
// The window of a virtual connection's ingress limiter, which all its physical connections share.
// With a single permit one chunk could be on its way, so a fast link's reader parked and the
// protocol task woke once per chunk; a few let the reader read on while the task takes several
// chunks a round. What a fast peer can make us hold stays bounded: this many chunks (at most
// 32 KiB of data each) handed on, and one more waiting beside each link's reader.
#include <cstddef>

namespace zelto::multiplexer {

inline constexpr std::size_t kIngressPermits = 8;

}  // namespace zelto::multiplexer
