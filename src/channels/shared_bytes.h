#pragma once
// Channel messages move through the channel layer in the multiplexer's shared buffers: an encoded
// message is built once and then only passed on, and a received payload is a view into the
// delivered message rather than a copy of it. These helpers fill the few gaps the channel layer
// has beyond what the buffer itself offers.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "multiplexer/message.h"

namespace zelto::channels {

using multiplexer::SharedBytes;
// A message to send as views laid end to end (an encoder's bytes around data left where it lies).
using multiplexer::GatherBytes;

inline SharedBytes copy_of(std::span<const std::uint8_t> bytes) { return SharedBytes::copy_of(bytes); }
inline SharedBytes copy_of(std::string_view text) { return SharedBytes::copy_of(text); }

// Whether `part` lies inside the bytes of `whole`, so that view_of may take it.
inline bool lies_within(const SharedBytes& whole, std::span<const std::uint8_t> part) {
  auto b = whole.span();
  return !part.empty() && !b.empty() && part.data() >= b.data() && part.data() + part.size() <= b.data() + b.size();
}
// The view of `part` (which must lie within `whole`) sharing the buffer of `whole`.
inline SharedBytes view_of(const SharedBytes& whole, std::span<const std::uint8_t> part) {
  return whole.slice(static_cast<std::size_t>(part.data() - whole.span().data()), part.size());
}

inline std::vector<std::uint8_t> to_vector(const SharedBytes& b) { return b.to_vector(); }

}  // namespace zelto::channels
