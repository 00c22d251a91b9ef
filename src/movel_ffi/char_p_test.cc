/*
 * Covers owned and borrowed C strings, UTF-8 checks, and the vectors and slices that carry such
 * data over the boundary. Pointer comparisons tell the static empty string, a borrowed view and a
 * fresh copy apart, which the text alone would not show. Several tests take a raw value out and
 * adopt it again, so that ownership makes a full round trip.
 */
#include "movel_ffi/char_p.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "movel_ffi/slice.h"

namespace zelto::movel_ffi {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(CharPBoxed, EmptyTextIsTheStaticEmptyString) {
  // The s suffix keeps the NUL: "\0"s has length 1, while a plain literal would be read as empty.
  for (std::string text : {""s, "\0"s}) {
    auto s = CharPBoxed::try_from(text);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->is_static_empty());
    EXPECT_EQ(s->c_str(), static_empty_c_string());
    EXPECT_TRUE(std::move(*s).into_vec().empty());
  }
  // Freeing the static string (and NULL) is harmless.
  free_char_p_boxed(static_empty_c_string());
  free_char_p_boxed(nullptr);
  EXPECT_EQ(static_empty_c_string()[0], '\0');
}

// One NUL at the end counts as the terminator and is not part of the text. In "\0\0" the first NUL
// is therefore an inner one, and the conversion fails.
TEST(CharPBoxed, ConversionsOfOwnedText) {
  struct Case {
    std::string input;
    bool ok;
    std::string text;
  } cases[] = {
      {"abc", true, "abc"},
      {"abc\0"s, true, "abc"},
      {"a\0b"s, false, ""},
      {"\0\0"s, false, ""},
      {"héllo", true, "héllo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_str(c.input));
    auto s = CharPBoxed::try_from(c.input);
    ASSERT_EQ(s.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->view(), c.text);
      // The input's own terminator is not stored twice: "abc\0" also gives a block with its NUL at
      // index 3.
      EXPECT_EQ(s->c_str()[c.text.size()], '\0');
      auto bytes = std::move(*s).into_vec();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.text);
    } else {
      EXPECT_EQ(s.error().payload, c.input);  // the text comes back unchanged
    }
  }
}

TEST(CharPBoxed, InvalidNulTerminatorDebugForm) {
  auto s = CharPBoxed::try_from("a\0b"s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().debug(), R"(InvalidNulTerminator("a\0b"))");
  EXPECT_EQ(debug_str("q\"\\\n\x01"), R"("q\"\\\n\u{1}")");
}

TEST(CharPBoxed, ReleaseHandsOverTheBlock) {
  auto s = CharPBoxed::from_text("hello");
  char_p_boxed_t raw = std::move(s).release();
  EXPECT_STREQ(raw, "hello");
  EXPECT_TRUE(s.is_static_empty());
  // After release nobody owns the block, so it is adopted to be freed at the end of the test.
  auto back = CharPBoxed::adopt(raw);
  EXPECT_EQ(back.view(), "hello");
}

TEST(CharPBoxedDeathTest, InnerNulInLibraryTextIsABrokenInvariant) {
  // The message is a regular expression: four backslashes in the source become two in the pattern,
  // which match the single one that the debug form prints.
  EXPECT_DEATH(CharPBoxed::from_text("x\0y"s),
               "Error, the string `\"x\\\\0y\"` contains an inner nul byte and can thus not be "
               "converted to a C string without truncating it.");
  // The byte 0xFF occurs nowhere in UTF-8, so the check fails before the text is looked at for
  // NULs.
  EXPECT_DEATH(CharPBoxed::from_utf8_bytes("\xff"), "called `Result::unwrap\\(\\)` on an `Err` value");
}

TEST(CharPRef, BorrowedConversions) {
  const std::string terminated("abc\0"s);
  auto ok = CharPRef::try_from(terminated);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->c_str(), terminated.data());  // the same pointer, no copy
  EXPECT_EQ(ok->view(), "abc");

  auto empty = CharPRef::try_from("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->c_str(), static_empty_c_string());

  // Three ways to fail: no NUL at all, a NUL before the final one, and a NUL that is not last.
  for (std::string_view bad : {"abc"sv, "a\0b\0"sv, "\0a"sv}) {
    auto r = CharPRef::try_from(bad);
    ASSERT_FALSE(r);
    // The error carries the caller's own view, so the pointer must match and not just the text.
    EXPECT_EQ(r.error().payload.data(), bad.data());
  }
}

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},           {"ascii", true},        {"\xc3\xa9", true},         {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},      {"\xc0\xaf", false},    {"\xed\xa0\x80", false},    {"\xf4\x90\x80\x80", false},
      {"\x80", false},      {"\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_str(c.bytes);
}

TEST(CVec, StringVectorOwnsItsStrings) {
  std::vector<std::string> texts{"one", "", "three"};
  auto v = to_c_string_vec(texts);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_STREQ(v.span()[0], "one");
  // The empty entry is the static string and not a block, so whoever frees the elements must go
  // through the string free function, which skips it.
  EXPECT_EQ(v.span()[1], static_empty_c_string());
  EXPECT_STREQ(v.span()[2], "three");
  Vec_char_ptr_t raw = into_c(std::move(v));
  EXPECT_EQ(raw.len, 3u);
  EXPECT_EQ(raw.cap, 3u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raw.ptr) % alignof(char*), 0u);
  // Dropping the adopted vector frees each string and the block (ASan checks).
  auto back = CVec<char_p_boxed_t>::adopt(raw.ptr, raw.len, raw.cap);
}

TEST(SliceBoxed, EmptySliceHasAPlaceholderAndOwnsNothing) {
  auto s = ByteSlice::copy_of({});
  EXPECT_NE(s.data(), nullptr);
  EXPECT_EQ(s.size(), 0u);
  slice_boxed_uint8_t raw = into_c(std::move(s));
  // Empty slices carry a non-null placeholder even in raw form, so a receiver must go by the
  // length to know whether there is anything to free.
  EXPECT_NE(raw.ptr, nullptr);
  free_slice_boxed(raw);  // length 0: nothing to free

  std::vector<std::uint8_t> one{1, 2, 3};
  auto t = ByteSlice::copy_of(one);
  EXPECT_EQ(std::vector<std::uint8_t>(t.span().begin(), t.span().end()), one);
}

TEST(SliceBoxed, CopyOfBorrowedSlices) {
  const std::uint8_t a[] = {1, 2}, b[] = {3};
  // The last entry is a null pointer with length 0, which must be accepted as an empty slice.
  slice_ref_uint8_t refs[] = {{a, 2}, {b, 1}, {nullptr, 0}};
  auto v = copy_byte_slices(refs);
  ASSERT_EQ(v.size(), 3u);
  // A different address shows that the bytes were copied, so the result does not depend on the
  // input arrays.
  EXPECT_NE(v.span()[0].ptr, a);
  EXPECT_EQ(v.span()[0].len, 2u);
  EXPECT_EQ(v.span()[0].ptr[1], 2);
  EXPECT_EQ(v.span()[1].ptr[0], 3);
  EXPECT_EQ(v.span()[2].len, 0u);
}

}  // namespace
}  // namespace zelto::movel_ffi
