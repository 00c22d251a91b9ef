// Free functions of the values the library hands out, the byte-buffer functions, base64,
// the random token and the CBOR round trip of the configuration records. Each checks its
// arguments (checks.h) and fails safe: nothing is read or freed through an invalid pointer.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/rand.h>

#include "base/base64url_padding.h"
#include "core/zelto_config.h"
#include "ffi/errors/error.h"
#include "ffi/errors/result.h"
#include "logging/panic.h"
#include "movel_ffi/bytes.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "types/ids/transport_config.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

namespace mf = movel_ffi;

// The two modes with a fixed meaning. For other values the directions differ: decoding accepts
// text with or without padding, while encoding writes none.
constexpr std::int32_t kModePadded = 1;
constexpr std::int32_t kModeUnpadded = 2;

base::Base64Padding decoding_padding(std::int32_t mode) {
  if (mode == kModePadded) return base::Base64Padding::Required;
  if (mode == kModeUnpadded) return base::Base64Padding::None;
  return base::Base64Padding::Optional;
}

// Only wraps pointer and length without looking at them, so callers run check_slice_ref first. The
// span borrows the host's memory for the length of the call.
std::span<const std::uint8_t> view(slice_ref_uint8_t s) { return {s.ptr, s.len}; }

// Reads a record from CBOR and writes it again.
template <class Record>
std::expected<mf::ByteSlice, FfiError> round_trip(std::span<const std::uint8_t> cbor) {
  // The result is the record's own encoding and not a copy of the input, so keys the record does
  // not know are gone from it. Failures to read and to write both come back as the invalid-CBOR
  // error.
  auto record = Record::from_cbor(cbor);
  if (!record) return std::unexpected(FfiError::validation_invalid_cbor(std::move(record.error())));
  auto again = record->to_cbor();
  if (!again) return std::unexpected(FfiError::validation_invalid_cbor(std::move(again.error())));
  return mf::ByteSlice::copy_of(std::span<const std::uint8_t>(*again));
}

}  // namespace
}  // namespace zelto::ffi

namespace mf = zelto::movel_ffi;
using Err = zelto::ffi::FfiError;

extern "C" {

ZELTO_EXPORT void zelto_c_string_free(char_p_boxed_t string) {
  if (!mf::check_non_null(string, "string", "char_p_boxed")) return;
  mf::free_char_p_boxed(string);
}

// Only the pointer is checked. Empty slices made here carry a dangling, non-null pointer with
// length 0 and so pass the check without a report.
ZELTO_EXPORT void zelto_c_bytes_free(slice_boxed_uint8_t bytes) {
  if (!mf::check_non_null(bytes.ptr, "bytes.ptr", "uint8_t *")) return;
  mf::free_slice_boxed(bytes);
}

// The array holds pointers, so its address must be a multiple of 8: address 4 is reported and left
// alone. The adopted temporary ends with its statement and releases what it took over.
ZELTO_EXPORT void zelto_vec_char_ptr_free(Vec_char_ptr_t strings) {
  if (!mf::check_non_null_aligned8(strings.ptr, "strings.ptr", "char_p_boxed *")) return;
  (void)mf::CVec<char_p_boxed_t>::adopt(strings.ptr, strings.len, strings.cap);
}

// Moves ownership of the slice into a new heap cell without copying the bytes. The caller then
// frees the cell alone, since freeing the slice as well would release it twice.
ZELTO_EXPORT slice_boxed_uint8_t* zeltoffi_bytes_double_box_byte_slice(slice_boxed_uint8_t bytes) {
  if (!mf::check_non_null(bytes.ptr, "bytes.ptr", "uint8_t *")) {
    // Owns nothing: the cell can still be freed like any other.
    return new slice_boxed_uint8_t{mf::dangling<std::uint8_t>(), 0};
  }
  return new slice_boxed_uint8_t(bytes);
}

ZELTO_EXPORT void zeltoffi_bytes_double_boxed_byte_slice_free(slice_boxed_uint8_t* cell) {
  if (!mf::check_non_null(cell, "cell", "slice_boxed_uint8_t *")) return;
  // The slice goes first, because its pointer and length are read from the cell that is deleted
  // next.
  mf::free_slice_boxed(*cell);
  delete cell;
}

// The result borrows from the record. For an inline buffer it points into the Bytes_t itself, so
// it ends when that record is moved or goes out of scope, even if a copy of the record lives on.
ZELTO_EXPORT slice_ref_uint8_t zeltoffi_bytes_as_slice(Bytes_t const* bytes) {
  if (!mf::check_non_null(bytes, "bytes", "Bytes_t const *") || !mf::check_bytes(*bytes, "bytes")) {
    return {mf::dangling<std::uint8_t>(), 0};
  }
  // Reads the host's record in place: an inline buffer's content is inside it.
  const bool is_inline = (reinterpret_cast<std::uintptr_t>(bytes->vtable) & 1) != 0;
  if (is_inline) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes);
    // The byte behind the inline content holds the length above its lowest bit: a value of 11
    // gives 11 >> 1 = 5 bytes.
    return {raw, static_cast<std::size_t>(raw[mf::kBytesInlineCapacity] >> 1)};
  }
  return {bytes->start, bytes->len};
}

ZELTO_EXPORT Bytes_t zeltoffi_bytes_clone(Bytes_t const* bytes) {
  if (!mf::check_non_null(bytes, "bytes", "Bytes_t const *") || !mf::check_bytes(*bytes, "bytes")) {
    // A refused argument gives an empty buffer, which the host can read and drop like any other.
    return mf::Bytes().into_raw();
  }
  // Borrows the host's reference for the length of the call and gives it back untouched.
  auto borrowed = mf::Bytes::adopt(*bytes);
  // upgrade() makes sure that a view of somebody else's bytes leaves as an owned copy. The
  // borrowed wrapper must be turned back into its raw form afterwards, or its destructor would
  // drop a reference that the host still holds.
  Bytes_t out = borrowed.clone().upgrade().into_raw();
  (void)std::move(borrowed).into_raw();
  return out;
}

ZELTO_EXPORT Bytes_t zeltoffi_bytes_copied_from_slice(slice_ref_uint8_t bytes) {
  if (!mf::check_slice_ref(bytes, "bytes")) return mf::Bytes().into_raw();
  return mf::Bytes::copied_from_slice(zelto::ffi::view(bytes)).into_raw();
}

ZELTO_EXPORT void zeltoffi_bytes_drop(Bytes_t bytes) { mf::drop_optional_bytes(bytes); }

ZELTO_EXPORT Bytes_t zeltoffi_bytes_option_none(void) { return mf::bytes_absent(); }

// The check only reports. Even a refused value is returned as it came, and ownership passes
// straight through, so the host drops the result and not the argument too.
ZELTO_EXPORT Bytes_t zeltoffi_bytes_option_some(Bytes_t bytes) {
  (void)mf::check_bytes(bytes, "bytes");
  return bytes;
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_base64_encode(slice_ref_uint8_t bytes, Base64PaddingMode_t padding) {
  if (!mf::check_slice_ref(bytes, "bytes")) return mf::static_empty_c_string();
  // For the bytes FB FF, mode 1 gives "-_8=" and any other mode "-_8".
  const auto variant = padding == zelto::ffi::kModePadded ? zelto::base::Base64Padding::Required
                                                          : zelto::base::Base64Padding::None;
  return mf::CharPBoxed::from_text(zelto::base::base64url_encode(zelto::ffi::view(bytes), variant)).release();
}

ZELTO_EXPORT FfiResult_slice_boxed_uint8_t zeltoffi_try_base64_decode(char_p_ref_t text, Base64PaddingMode_t padding) {
  return zelto::ffi::wrap<FfiResult_slice_boxed_uint8_t>([&]() -> std::expected<mf::ByteSlice, Err> {
    // The lambda's error becomes the error field of the C result. A null text is reported first
    // and then returned as the unknown error.
    if (!mf::check_non_null(text, "text", "char_p_ref")) return std::unexpected(Err::unknown());
    auto bytes = zelto::base::base64url_decode(std::string_view(text), zelto::ffi::decoding_padding(padding));
    if (!bytes) return std::unexpected(Err::base64_invalid(bytes.error()));
    return mf::ByteSlice::copy_of(std::span<const std::uint8_t>(*bytes));
  });
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_crypto_generate_secure_random_token(void) {
  std::array<std::uint8_t, 32> bytes{};
  // RAND_bytes returns 1 only on success. Any other result ends in a panic, so the zero-filled
  // array is never encoded as a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    zelto::panic("the system random source failed; without it no token can be made safely");
  }
  // 32 bytes make 11 groups of three, the last one short by a byte, so the token has 44 characters
  // and ends in one "=".
  return mf::CharPBoxed::from_text(zelto::base::base64url_encode(bytes, zelto::base::Base64Padding::Required))
      .release();
}

ZELTO_EXPORT FfiResult_slice_boxed_uint8_t zeltoffi_cbor_round_trip(char_p_ref_t type_name, slice_ref_uint8_t cbor) {
  return zelto::ffi::wrap<FfiResult_slice_boxed_uint8_t>([&]() -> std::expected<mf::ByteSlice, Err> {
    // Both checks run before either result is tested, so a call with two bad arguments gets both
    // reported.
    const bool name_ok = mf::check_non_null(type_name, "type_name", "char_p_ref");
    const bool cbor_ok = mf::check_slice_ref(cbor, "cbor");
    if (!name_ok || !cbor_ok) return std::unexpected(Err::unknown());
    // Names are compared exactly, including case. A new record type needs its own branch here, and
    // a name without one gives the unknown error.
    const std::string_view name(type_name);
    if (name == "transport_config") {
      return zelto::ffi::round_trip<zelto::types::TransportConfig>(zelto::ffi::view(cbor));
    }
    if (name == "zelto_config") {
      return zelto::ffi::round_trip<zelto::core::ZeltoConfig>(zelto::ffi::view(cbor));
    }
    return std::unexpected(Err::unknown());
  });
}

ZELTO_EXPORT void zeltoffi_alloc_tracking_start(void) {}

// Nothing is counted, so the result is 0 whether or not a start came before.
ZELTO_EXPORT uint64_t zeltoffi_alloc_tracking_stop(void) { return 0; }

ZELTO_EXPORT void zeltoffi_noop_void_ptr_fn(void*) {}

ZELTO_EXPORT void (*zeltoffi_get_noop_void_ptr_fn(void))(void*) { return &zeltoffi_noop_void_ptr_fn; }

}  // extern "C"
