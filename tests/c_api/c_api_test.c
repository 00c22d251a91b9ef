/* A C host of libzelto.so: the frame functions as a host calls them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelto.h"

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

/* Compares and frees a string the library returned. */
static int take_equals(char_p_boxed_t got, char const *want) {
  int same = got != NULL && strcmp(got, want) == 0;
  if (!same) fprintf(stderr, "got \"%s\", want \"%s\"\n", got ? got : "(null)", want);
  if (got != NULL) zelto_c_string_free(got);
  return same;
}

static int starts_with(char const *text, char const *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

static void errors_and_base64(void) {
  static uint8_t const bytes[] = {0xFB, 0xFF};
  slice_ref_uint8_t in = {bytes, sizeof bytes};
  FfiResult_slice_boxed_uint8_t decoded;
  FfiResult_slice_boxed_uint8_t bad;
  char_p_boxed_t description;

  CHECK(take_equals(zeltoffi_base64_encode(in, BASE64_PADDING_MODE_PADDED), "-_8="));
  CHECK(take_equals(zeltoffi_base64_encode(in, BASE64_PADDING_MODE_UNPADDED), "-_8"));

  decoded = zeltoffi_try_base64_decode("-_8", 0);
  CHECK(decoded.error == NULL);
  CHECK(decoded.value.len == 2 && decoded.value.ptr[0] == 0xFB && decoded.value.ptr[1] == 0xFF);
  zelto_c_bytes_free(decoded.value);

  bad = zeltoffi_try_base64_decode("-_8", BASE64_PADDING_MODE_PADDED);
  CHECK(bad.error != NULL);
  CHECK(bad.value.ptr == NULL && bad.value.len == 0);
  CHECK(zeltoffi_error_code(bad.error) == FFI_ERROR_CODE_BASE64_INVALID);
  description = zeltoffi_error_description(bad.error);
  CHECK(starts_with(description, "<base64> Invalid base64-encoded string: "));
  zelto_c_string_free(description);
  /* Not an internal error: the generic code, and the process goes on. */
  CHECK(zeltoffi_error_internal_get_legacy_error_code(bad.error) == 1);
  zeltoffi_error_free(bad.error);
  zeltoffi_error_free(NULL);

  bad = zeltoffi_try_base64_decode("ab+c", 0);
  CHECK(bad.error != NULL && zeltoffi_error_code(bad.error) == FFI_ERROR_CODE_BASE64_INVALID);
  zeltoffi_error_free(bad.error);
}

static void versions(void) {
  char_p_boxed_t before = zelto_get_sdk_version();
  char_p_boxed_t after;
  CHECK(starts_with(before, "0.0.0_") && strlen(before) == 16);
  CHECK(take_equals(zeltoffi_get_sdk_semver(), "0.0.0"));
  zelto_init_sdk_version(ZELTO_PLATFORM_MACOS, ZELTO_LANGUAGE_SWIFT, "4.8.0");
  zelto_init_sdk_version(ZELTO_PLATFORM_LINUX, ZELTO_LANGUAGE_OBJECTIVE_C, "0.1");
  after = zelto_get_sdk_version();
  CHECK(starts_with(after, "MacS4.8.0_"));
  CHECK(strcmp(after + strlen("MacS4.8.0_"), before + strlen("0.0.0_")) == 0); /* same commit */
  zelto_c_string_free(after);
  zelto_c_string_free(before);
  CHECK(take_equals(zeltoffi_get_sdk_semver(), "4.8.0"));
  CHECK(strcmp(zelto_pkg_name, "zelto") == 0);
  CHECK(strcmp(zelto_build_language_edition, "C++23") == 0);
  CHECK(zelto_pkg_repository[0] == '\0');
}

static void values(void) {
  static uint8_t const five[] = {1, 2, 3, 4, 5};
  slice_ref_uint8_t in = {five, sizeof five};
  Bytes_t buffer = zeltoffi_bytes_copied_from_slice(in);
  Bytes_t copy = zeltoffi_bytes_clone(&buffer);
  slice_ref_uint8_t view = zeltoffi_bytes_as_slice(&buffer);
  char_p_boxed_t token = zeltoffi_crypto_generate_secure_random_token();
  char_p_boxed_t token2 = zeltoffi_crypto_generate_secure_random_token();
  static uint8_t const not_cbor[] = {0xA1};
  slice_ref_uint8_t cbor = {not_cbor, sizeof not_cbor};
  FfiResult_slice_boxed_uint8_t round;
  slice_boxed_uint8_t *cell;

  CHECK(view.len == 5 && memcmp(view.ptr, five, 5) == 0);
  CHECK((void const *)view.ptr == (void const *)&buffer);
  zeltoffi_bytes_drop(buffer);
  view = zeltoffi_bytes_as_slice(&copy);
  CHECK(view.len == 5 && memcmp(view.ptr, five, 5) == 0);
  zeltoffi_bytes_drop(zeltoffi_bytes_option_some(copy));
  CHECK(zeltoffi_bytes_option_none().vtable == NULL);

  CHECK(strlen(token) == 44 && token[43] == '=' && strcmp(token, token2) != 0);
  zelto_c_string_free(token);
  zelto_c_string_free(token2);

  round = zeltoffi_cbor_round_trip("transport_config", cbor);
  CHECK(round.error != NULL && zeltoffi_error_code(round.error) == FFI_ERROR_CODE_VALIDATION_INVALID_CBOR);
  zeltoffi_error_free(round.error);
  round = zeltoffi_cbor_round_trip("TRANSPORT_CONFIG", cbor);
  CHECK(round.error != NULL && zeltoffi_error_code(round.error) == FFI_ERROR_CODE_UNKNOWN);
  zeltoffi_error_free(round.error);

  round = zeltoffi_try_base64_decode("AAEC", BASE64_PADDING_MODE_PADDED);
  CHECK(round.error == NULL);
  cell = zeltoffi_bytes_double_box_byte_slice(round.value);
  CHECK(cell->len == 3 && cell->ptr[2] == 2);
  zeltoffi_bytes_double_boxed_byte_slice_free(cell);

  CHECK(zelto_error_message() == NULL);
  zeltoffi_alloc_tracking_start();
  CHECK(zeltoffi_alloc_tracking_stop() == 0);
  zeltoffi_get_noop_void_ptr_fn()(NULL);
}

int main(void) {
  errors_and_base64();
  versions();
  values();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
