// One item's head read straight from the bytes, for the readers that walk CBOR where it lies
// without the pull reader (reader.h): its major type, additional information and argument.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelto::cbor {

struct Head {
  std::uint8_t major;
  std::uint8_t info;
  std::uint64_t arg;  // a float's bits for major type 7 with info 25 to 27
};

// The definite head at `p`, with `p` moved past it; false at the end of the bytes, for an
// indefinite or reserved head and for one cut short.
inline bool read_definite_head(const std::uint8_t*& p, const std::uint8_t* end, Head& h) {
  if (p == end) return false;
  const std::uint8_t initial = *p++;
  h.major = initial >> 5;
  h.info = initial & 0x1f;
  if (h.info < 24) {
    h.arg = h.info;
    return true;
  }
  if (h.info > 27) return false;
  const std::size_t n = std::size_t{1} << (h.info - 24);
  if (static_cast<std::size_t>(end - p) < n) return false;
  std::uint64_t arg = 0;
  for (std::size_t i = 0; i < n; ++i) arg = arg << 8 | p[i];
  p += n;
  h.arg = arg;
  return true;
}

}  // namespace zelto::cbor
