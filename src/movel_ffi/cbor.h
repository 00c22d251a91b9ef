#pragma once
// Structured values that cross the boundary as their CBOR encoding.
#include <cstdint>
#include <utility>
#include <vector>

#include "movel_ffi/panic.h"
#include "movel_ffi/slice.h"
#include "zelto.h"

namespace zelto::movel_ffi {

struct FfiCborData {
  // `encode(std::vector<uint8_t>&)` appends the encoding and returns whether
  // it succeeded. The library only encodes its own records, so a failure is
  // a broken invariant.
  template <class Encode>
  static ByteSlice serialized_from(Encode&& encode) {
    std::vector<std::uint8_t> out;
    if (!static_cast<bool>(std::forward<Encode>(encode)(out))) panic("CBOR encoding to succeed");
    return ByteSlice::copy_of(out);
  }
  template <class Encode>
  static FfiCborData_t serialized_from_c(Encode&& encode) {
    return into_c(serialized_from(std::forward<Encode>(encode)));
  }
};

}  // namespace zelto::movel_ffi
