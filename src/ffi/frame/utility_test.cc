/*
 * Drives the exported base64, random-token, CBOR and byte-buffer functions through their C
 * signatures, as a host would. Results are copied into C++ values and released with the matching
 * free function, mostly by the small helpers at the top. Python supplies the expected base64 text
 * and the CBOR input, so the tests need python3 with the cbor2 module. The last test passes
 * invalid pointers and checks both the fallback results and the reports on standard error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "movel_ffi/bytes.h"
#include "movel_ffi/slice.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/ids/transport_config.h"
#include "ffi/frame/c_string_test_util.h"
#include "ffi/frame/slice_test_util.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

using test_strings::take;
using test_slices::slice_of;


std::string encode(const std::vector<std::uint8_t>& v, int mode) { return take(zeltoffi_base64_encode(slice_of(v), mode)); }

// The decoded bytes as hex, or "error <code>: <description>".
std::string decode(const std::string& text, int mode) {
  auto r = zeltoffi_try_base64_decode(text.c_str(), mode);
  // The error pointer decides which half of the result counts. Code and description are read
  // before the error is freed, and the value is used only when there is no error.
  if (r.error != nullptr) {
    std::string out = "error " + std::to_string(zeltoffi_error_code(r.error)) + ": " +
                      take(zeltoffi_error_description(r.error));
    zeltoffi_error_free(r.error);
    return out;
  }
  std::string out = test_support::hex(std::span<const std::uint8_t>(r.value.ptr, r.value.len));
  zelto_c_bytes_free(r.value);
  return out;
}

// python3's URL-safe encoder is the oracle: padded as it writes it, unpadded with the "="
// stripped.
TEST(Base64Functions, EncodingMatchesPythonAndDecodesBack) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<std::vector<std::uint8_t>> inputs;
  // The lengths cover all three remainders of a division by 3, and with them no, one and two "="
  // signs: 33, 32 and 31 for example.
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 100u}) {
    std::vector<std::uint8_t> b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    inputs.push_back(b);
  }
  // These bits split into 62, 63 and 60, so the text uses both symbols that set the URL-safe
  // alphabet apart, "-" and "_".
  inputs.push_back({0xFB, 0xFF});
  std::string hexes;
  // The first input is empty, so the list begins with a comma. Python's split still yields an item
  // for it and prints a blank line, which keeps the outputs lined up with the inputs.
  for (std::size_t i = 0; i < inputs.size(); ++i) hexes += (i == 0 ? "" : ",") + test_support::hex(inputs[i]);
  const std::string oracle = test_support::run_python(
      "import base64,sys\n"
      "for h in sys.argv[1].split(','):\n"
      "    print(base64.urlsafe_b64encode(bytes.fromhex(h)).decode())\n",
      test_support::shell_quote(hexes));
  std::vector<std::string> expected;
  std::size_t start = 0;
  // Blank lines are kept as empty strings, since the first expected text is one.
  for (std::size_t nl; (nl = oracle.find('\n', start)) != std::string::npos; start = nl + 1) {
    expected.push_back(oracle.substr(start, nl - start));
  }
  // Has to stop the test on a mismatch, because the loop below indexes both vectors with the same
  // i.
  ASSERT_EQ(expected.size(), inputs.size()) << oracle;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string padded = expected[i];
    std::string unpadded = padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(encode(inputs[i], 1), padded);
    EXPECT_EQ(encode(inputs[i], 2), unpadded);
    EXPECT_EQ(encode(inputs[i], 0), unpadded);  // any mode but 1 writes no padding
    const std::string h = test_support::hex(inputs[i]);
    // Modes 1 and 2 insist on their own form. Modes 0 and 7 stand for all other values and take
    // either one.
    EXPECT_EQ(decode(padded, 1), h);
    EXPECT_EQ(decode(padded, 0), h);
    EXPECT_EQ(decode(unpadded, 2), h);
    EXPECT_EQ(decode(unpadded, 7), h);
  }
  EXPECT_EQ(encode({0xFB, 0xFF}, 2), "-_8");
  EXPECT_EQ(encode({0xFB, 0xFF}, 1), "-_8=");
}

TEST(Base64Functions, DecodingRefusals) {
  struct Case {
    std::string text;
    int mode;
    std::string result;
  };
  const std::string bad = "error 6: <base64> Invalid base64-encoded string: ";
  // The symbol numbers are character codes and the offsets count from 0. "abcde" leaves one symbol
  // over, whose 6 bits cannot fill a byte. In "QR==" the R stands for 17, binary 010001: two bits
  // complete the byte and the remaining 0001 would have to be zero.
  const Case cases[] = {
      {"-_8", 1, bad + "Invalid padding"},        // padding required
      {"-_8=", 2, bad + "Invalid padding"},       // padding refused
      {"-_8==", 0, bad + "Invalid padding"},      // too much padding
      {"QQ=", 1, bad + "Invalid padding"},        // too little
      {"QUJD=", 0, bad + "Invalid padding"},      // padding after a whole group
      {"ab+c", 0, bad + "Invalid symbol 43, offset 2."},
      {"ab/c", 1, bad + "Invalid symbol 47, offset 2."},
      {"Q=Q=", 0, bad + "Invalid symbol 61, offset 1."},
      {"abcde", 2, bad + "Invalid input length: 5"},
      {"QR==", 1, bad + "Invalid last symbol 82, offset 1."},
      {"", 1, ""},
      {"", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, c.mode), c.result) << c.text << " mode " << c.mode;
}

// A repeated token would leave fewer than 16 entries in the set.
TEST(RandomToken, PaddedBase64Of32FreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string t = take(zeltoffi_crypto_generate_secure_random_token());
    EXPECT_EQ(t.size(), 44u);
    EXPECT_EQ(t.back(), '=');
    EXPECT_EQ(decode(t, 1).size(), 64u);  // 32 bytes as hex
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// The expression is pasted into a Python program, so quotes in it must be Python's. The bytes
// travel as hex because the output is read as text.
std::vector<std::uint8_t> cbor_from_python(const std::string& expr) {
  return test_support::unhex(test_support::run_python(
      "import cbor2,sys\nsys.stdout.write(cbor2.dumps(" + expr + ").hex())\n"));
}

TEST(CborRoundTrip, TransportConfigIsWrittenAgainAndOtherNamesAreUnknown) {
  // A key the record does not know is skipped; what comes back is the record's own form.
  const auto input = cbor_from_python("{'peer_to_peer': {'lan': {'enabled': True}}, 'no_such_key': 1}");
  auto r = zeltoffi_cbor_round_trip("transport_config", slice_of(input));
  ASSERT_EQ(r.error, nullptr) << take(zeltoffi_error_description(r.error));
  // Copied out before the slice is freed, since the comparison comes later.
  std::vector<std::uint8_t> out(r.value.ptr, r.value.ptr + r.value.len);
  zelto_c_bytes_free(r.value);
  // Expected is the default record with one field changed, so keys missing from the input must
  // have been filled with their defaults.
  auto expected = types::TransportConfig::new_default();
  expected.peer_to_peer.lan.enabled = true;
  EXPECT_EQ(out, *expected.to_cbor());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> cbor;
    int code;
  };
  // Code 41 is the unknown error for a name without a record type, and 35 is the refusal of the
  // CBOR itself. The byte A1 announces a map of one pair, and no pair follows.
  const Case cases[] = {
      {"Transport_Config", input, 41},  // names are compared exactly
      {"", input, 41},
      {"transport_config", {0xA1}, 35},                                      // a map cut short
      {"transport_config", cbor_from_python("{'connect': 5}"), 35},          // wrong type
      {"transport_config", cbor_from_python("'text'"), 35},
  };
  for (const auto& c : cases) {
    auto bad = zeltoffi_cbor_round_trip(c.name, slice_of(c.cbor));
    ASSERT_NE(bad.error, nullptr) << c.name;
    EXPECT_EQ(zeltoffi_error_code(bad.error), c.code) << c.name;
    // A failed call hands out no slice, so the error is all there is to free.
    EXPECT_EQ(bad.value.ptr, nullptr);
    zeltoffi_error_free(bad.error);
  }
}

TEST(ValueFunctions, BytesBuffers) {
  const std::vector<std::uint8_t> five{1, 2, 3, 4, 5};
  // Five bytes fit into the record itself, so the slice starts at the address of inline_five and
  // stays valid only while that variable does.
  Bytes_t inline_five = zeltoffi_bytes_copied_from_slice(slice_of(five));
  slice_ref_uint8_t s = zeltoffi_bytes_as_slice(&inline_five);
  EXPECT_EQ(s.len, 5u);
  EXPECT_EQ(static_cast<const void*>(s.ptr), static_cast<const void*>(&inline_five));  // inside the record
  EXPECT_EQ(std::vector<std::uint8_t>(s.ptr, s.ptr + s.len), five);

  std::vector<std::uint8_t> big(100);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  // A hundred bytes are too many for the record, so the content lives outside it and is shared
  // with the clone.
  Bytes_t shared = zeltoffi_bytes_copied_from_slice(slice_of(big));
  Bytes_t copy = zeltoffi_bytes_clone(&shared);
  zeltoffi_bytes_drop(shared);  // the clone keeps the content alive
  slice_ref_uint8_t cs = zeltoffi_bytes_as_slice(&copy);
  EXPECT_EQ(std::vector<std::uint8_t>(cs.ptr, cs.ptr + cs.len), big);

  // A view of the caller's bytes is never handed out as a clone.
  auto view = movel_ffi::Bytes::borrowed(big).into_raw();
  Bytes_t owned = zeltoffi_bytes_clone(&view);
  slice_ref_uint8_t os = zeltoffi_bytes_as_slice(&owned);
  // A different address proves that the clone copied the bytes and does not depend on big.
  EXPECT_NE(os.ptr, big.data());
  EXPECT_EQ(std::vector<std::uint8_t>(os.ptr, os.ptr + os.len), big);

  Bytes_t none = zeltoffi_bytes_option_none();
  EXPECT_EQ(none.vtable, nullptr);
  zeltoffi_bytes_drop(none);
  // Ownership moves from copy to some, so only some is dropped below. Dropping both would release
  // one reference twice.
  Bytes_t some = zeltoffi_bytes_option_some(copy);
  EXPECT_EQ(some.vtable, copy.vtable);
  zeltoffi_bytes_drop(some);
  zeltoffi_bytes_drop(owned);
  zeltoffi_bytes_drop(view);
  zeltoffi_bytes_drop(inline_five);
}

TEST(ValueFunctions, OwnedSlicesStringsAndVectors) {
  auto slice = movel_ffi::into_c(movel_ffi::ByteSlice::copy_of(std::vector<std::uint8_t>{7, 8}));
  // The cell takes over the slice, so the single free below releases both.
  slice_boxed_uint8_t* cell = zeltoffi_bytes_double_box_byte_slice(slice);
  EXPECT_EQ(cell->len, 2u);
  EXPECT_EQ(cell->ptr[1], 8);
  zeltoffi_bytes_double_boxed_byte_slice_free(cell);

  zelto_c_bytes_free(movel_ffi::into_c(movel_ffi::ByteSlice()));  // length 0: nothing to free
  zelto_vec_char_ptr_free(movel_ffi::into_c(movel_ffi::to_c_string_vec(std::vector<std::string>{"a", "bc", ""})));
  zelto_c_string_free(movel_ffi::static_empty_c_string());

  EXPECT_EQ(zeltoffi_alloc_tracking_stop(), 0u);
  zeltoffi_alloc_tracking_start();
  auto noop = zeltoffi_get_noop_void_ptr_fn();
  EXPECT_EQ(noop, &zeltoffi_noop_void_ptr_fn);
  noop(nullptr);
}

// Each NULL where the C type wants a pointer is reported and followed by nothing.
TEST(ValueFunctions, InvalidPointersAreReportedAndFailSafe) {
  // All the bad calls run under one capture, and the reports are compared after it has ended.
  testing::internal::CaptureStderr();
  zelto_c_string_free(nullptr);
  zelto_c_bytes_free({nullptr, 3});
  zelto_vec_char_ptr_free({nullptr, 1, 1});
  // Address 4 is not null but breaks the 8-byte alignment of a pointer array. The report shows its
  // bytes with the lowest first, hence "04, 00" in the list below.
  zelto_vec_char_ptr_free({reinterpret_cast<char_p_boxed_t*>(std::uintptr_t{4}), 1, 1});
  zeltoffi_bytes_double_boxed_byte_slice_free(nullptr);
  // The claimed length of 9 is discarded with the null pointer: the cell comes back with length 0
  // and can be freed as usual.
  slice_boxed_uint8_t* cell = zeltoffi_bytes_double_box_byte_slice({nullptr, 9});
  EXPECT_EQ(zeltoffi_bytes_as_slice(nullptr).len, 0u);
  Bytes_t absent = zeltoffi_bytes_option_none();
  // An absent buffer is a valid record address with a null vtable, so the report names the vtable
  // field and not the argument.
  EXPECT_EQ(zeltoffi_bytes_as_slice(&absent).len, 0u);
  Bytes_t from_null = zeltoffi_bytes_copied_from_slice({nullptr, 5});
  Bytes_t clone_of_null = zeltoffi_bytes_clone(nullptr);
  (void)zeltoffi_bytes_option_some(absent);
  std::string encoded = take(zeltoffi_base64_encode({nullptr, 5}, 1));
  auto decoded = zeltoffi_try_base64_decode(nullptr, 1);
  // Both arguments are bad, and the list below expects a report for each.
  auto round = zeltoffi_cbor_round_trip(nullptr, {nullptr, 1});
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(cell->len, 0u);
  zeltoffi_bytes_double_boxed_byte_slice_free(cell);
  EXPECT_EQ(zeltoffi_bytes_as_slice(&from_null).len, 0u);
  EXPECT_EQ(zeltoffi_bytes_as_slice(&clone_of_null).len, 0u);
  EXPECT_EQ(encoded, "");
  ASSERT_NE(decoded.error, nullptr);
  EXPECT_EQ(zeltoffi_error_code(decoded.error), 41);
  zeltoffi_error_free(decoded.error);
  ASSERT_NE(round.error, nullptr);
  zeltoffi_error_free(round.error);

  for (const char* field : {"`.string` of type `char_p_boxed`", "`.bytes.ptr` of type `uint8_t *`",
                            "`.strings.ptr` of type `char_p_boxed *`: got `[04, 00",
                            "`.cell` of type `slice_boxed_uint8_t *`", "`.bytes` of type `Bytes_t const *`",
                            "`.bytes.vtable`", "`.bytes.ptr` of type `uint8_t const *`",
                            "`.text` of type `char_p_ref`", "`.type_name` of type `char_p_ref`",
                            "`.cbor.ptr` of type `uint8_t const *`"}) {
    EXPECT_NE(err.find(std::string("Encountered invalid bit-pattern for field ") + field), std::string::npos)
        << field << "\n" << err;
  }
}

}  // namespace
}  // namespace zelto::ffi
