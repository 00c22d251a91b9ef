#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

extern "C" {
extern std::size_t zelto_layout_c_values[];
extern std::size_t zelto_layout_c_count;
}

namespace {

// The C header's structs have the documented 64-bit layouts when compiled
// as C: pointers and lengths of 8 bytes, in declaration order, nothing else.
TEST(CLayout, MatchesTheDocumentedLayouts) {
  std::vector<std::size_t> got(zelto_layout_c_values, zelto_layout_c_values + zelto_layout_c_count);
  std::vector<std::size_t> expected{
      40, 0, 8, 16, 24, 32,  // Bytes
      16,                    // BytesTable
      16, 8,                 // slice_boxed
      24, 16,                // Vec
      24, 16,                // boxed host callback
      32, 16, 24,            // reference-counted callback
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
