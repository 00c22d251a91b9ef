// Tests of the exported functions read the owned C strings they return through this one helper.
#pragma once

#include <string>

#include "zelto.h"

namespace zelto::ffi::test_strings {

// The text of an owned C string, which is freed.
inline std::string take(char_p_boxed_t s) {
  std::string out(s);
  zelto_c_string_free(s);
  return out;
}

}  // namespace zelto::ffi::test_strings
