// Tests of the exported functions hand byte vectors in as C slices through this one helper.
#pragma once

#include <cstdint>
#include <vector>

#include "zelto.h"

namespace zelto::ffi::test_slices {

// A slice over the vector's bytes; an empty vector still gives a valid pointer, as C callers do.
inline slice_ref_uint8_t slice_of(const std::vector<std::uint8_t>& v) {
  static const std::uint8_t kEmpty = 0;
  return {v.empty() ? &kEmpty : v.data(), v.size()};
}

}  // namespace zelto::ffi::test_slices
