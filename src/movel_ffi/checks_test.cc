/*
 * Tests the argument checks by capturing standard error and comparing it with the exact text, so a
 * change to the wording, the field paths or the hex format fails here. The cases go from single
 * pointers through callbacks and buffers to an object with an inline function table. Some captures
 * hold a passing check beside a failing one, which also shows that the passing one prints nothing.
 */
#include "movel_ffi/checks.h"

#include <gtest/gtest.h>

#include "movel_ffi/bytes.h"

ZELTO_DECLARE_BOX_DYN_FN_MUT1(CheckedCallback, void, int);

namespace zelto::movel_ffi {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ArgumentChecks, NullPointerPrintsEightZeroBytes) {
  CaptureStderr();
  EXPECT_FALSE(check_non_null(nullptr, "path", "char const *"));
  EXPECT_EQ(GetCapturedStderr(),
            "Encountered invalid bit-pattern for field `.path` of type `char const *`: got "
            "`[00, 00, 00, 00, 00, 00, 00, 00]`\n");
  CaptureStderr();
  int x = 0;
  // The type is only a label for the report, so an `int` address passes under `char const *`.
  EXPECT_TRUE(check_non_null(&x, "path", "char const *"));
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(ArgumentChecks, MisalignedPointerPrintsItsBytes) {
  alignas(8) static std::uint64_t words[2];
  // The array starts on a multiple of 8, so this address leaves 3 when divided by 8.
  auto* odd = reinterpret_cast<const std::uint8_t*>(words) + 3;
  CaptureStderr();
  EXPECT_FALSE(check_non_null_aligned8(odd, "ptr", "char **"));
  std::string line = GetCapturedStderr();
  auto addr = reinterpret_cast<std::uintptr_t>(odd);
  std::uint8_t raw[8];
  // Copying the address in native byte order matches how the report takes its bytes, so the
  // expected text holds on either endianness.
  std::memcpy(raw, &addr, 8);
  EXPECT_EQ(line, "Encountered invalid bit-pattern for field `.ptr` of type `char **`: got `" +
                      hex_byte_list(raw) + "`\n");
  EXPECT_TRUE(check_non_null_aligned8(words, "ptr", "char **"));
  EXPECT_EQ(hex_byte_list(std::vector<std::uint8_t>{0x0a, 0xff, 0x00}), "[0a, ff, 00]");
}

void noop_call(void*, int) {}
void noop_free(void*) {}

TEST(ArgumentChecks, CallbacksAndBuffers) {
  int env = 0;
  CaptureStderr();
  EXPECT_TRUE(check_box_dyn_fn(CheckedCallback_t{&env, &noop_call, &noop_free}, "cb"));
  // Only `free` is NULL, so exactly one line is expected; `env_ptr` and `call` are checked too but
  // print nothing.
  EXPECT_FALSE(check_box_dyn_fn(CheckedCallback_t{&env, &noop_call, nullptr}, "cb"));
  EXPECT_EQ(GetCapturedStderr(),
            "Encountered invalid bit-pattern for field `.cb.free` of type `fn pointer`: got "
            "`[00, 00, 00, 00, 00, 00, 00, 00]`\n");

  // The absent pattern of an optional callback is recognised before checking.
  EXPECT_TRUE(is_niche(CheckedCallback_t{nullptr, nullptr, nullptr}));
  // Only the first word decides: with `env_ptr` set the callback counts as present, even though
  // its functions are NULL.
  EXPECT_FALSE(is_niche(CheckedCallback_t{&env, nullptr, nullptr}));
  EXPECT_TRUE(is_niche(static_cast<const char*>(nullptr)));

  Bytes_t absent = bytes_absent();
  EXPECT_TRUE(is_niche(absent));
  CaptureStderr();
  EXPECT_FALSE(check_bytes(absent, "data"));
  // An empty buffer is still present, because its `vtable` is set; absence and zero length are
  // different states.
  EXPECT_TRUE(check_bytes(Bytes::copied_from_slice({}).raw(), "data"));
  EXPECT_FALSE(check_slice_ref(slice_ref_uint8_t{nullptr, 0}, "bytes"));
  EXPECT_EQ(GetCapturedStderr(),
            "Encountered invalid bit-pattern for field `.data.vtable` of type `BytesTable_t const *`: "
            "got `[00, 00, 00, 00, 00, 00, 00, 00]`\n"
            "Encountered invalid bit-pattern for field `.bytes.ptr` of type `uint8_t const *`: got "
            "`[00, 00, 00, 00, 00, 00, 00, 00]`\n");
}

// Three function pointers without padding, so the check sees three words, in the same order as
// `kNames`.
struct Vtable {
  void (*release_vptr)(void*);
  void* (*retain_vptr)(const void*);
  int (*op)(void*);
};
struct Obj {
  void* ptr;
  Vtable vtable;
};

TEST(ArgumentChecks, BrokenFunctionTableIsReportedAndRefused) {
  static constexpr std::string_view kNames[] = {"release_vptr", "retain_vptr", "op"};
  int target = 0;
  Obj good{&target, {[](void*) {}, [](const void* p) { return const_cast<void*>(p); }, [](void*) { return 1; }}};
  Obj bad = good;
  // Clears word 2 of the table, which the check names through `kNames[2]`.
  bad.vtable.op = nullptr;
  CaptureStderr();
  EXPECT_TRUE(check_virtual_ptr(good, "obj", kNames));
  EXPECT_FALSE(check_virtual_ptr(bad, "obj", kNames));
  std::string out = GetCapturedStderr();
  // Function addresses differ between builds and runs, so the expected dump is made from the table
  // itself.
  std::uint8_t table[sizeof(Vtable)];
  std::memcpy(table, &bad.vtable, sizeof table);
  EXPECT_EQ(out,
            "Encountered invalid bit-pattern for field `.obj.vtable.op` of type `fn pointer`: got "
            "`[00, 00, 00, 00, 00, 00, 00, 00]`\n"
            "Encountered invalid bit-pattern for field `.obj.vtable` of type `vtable`: got `" +
                hex_byte_list(table) + "`\n");
}

}  // namespace
}  // namespace zelto::movel_ffi
