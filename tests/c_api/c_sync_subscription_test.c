/* A C host with sync subscriptions: registration with and without options,
 * equal statements as separate handles, read-back, listing, cancellation,
 * refused input and the calls after the instance is closed. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelto.h"

#include "c_check.h"

/* {"color": "red"} */
static uint8_t const kArgs[] = {0xa1, 0x65, 'c', 'o', 'l', 'o', 'r', 0x63, 'r', 'e', 'd'};

/* Unwraps a registration that must succeed. On an error it prints the description, frees both the
   text and the error record, adds to `failures` and returns NULL, so callers test the handle
   before using it. A returned handle belongs to the caller, who frees it. */
static FfiSyncSubscription_t *registered(FfiResult_FfiSyncSubscription_ptr_t r) {
  if (r.error != NULL) {
    char_p_boxed_t description = zeltoffi_error_description(r.error);
    fprintf(stderr, "registration failed: %s\n", description);
    zelto_c_string_free(description);
    zeltoffi_error_free(r.error);
    failures++;
    return NULL;
  }
  return r.value;
}

/* Consumes a result that must be an error with `code`; a NULL `description` leaves the text
   unchecked. If the registration succeeds after all, the handle is freed but its subscription
   stays, so the later count of 3 fails as well. */
static void refused(FfiResult_FfiSyncSubscription_ptr_t r, FfiErrorCode_t code, char const *description) {
  char_p_boxed_t text;
  if (r.error == NULL) {
    fprintf(stderr, "registration was not refused\n");
    zeltoffi_sync_subscription_free(r.value);
    failures++;
    return;
  }
  CHECK(r.value == NULL);
  CHECK(zeltoffi_error_code(r.error) == code);
  text = zeltoffi_error_description(r.error);
  if (description != NULL && strcmp(text, description) != 0) {
    fprintf(stderr, "description \"%s\", want \"%s\"\n", text, description);
    failures++;
  }
  zelto_c_string_free(text);
  zeltoffi_error_free(r.error);
}

/* Counts the live subscriptions without changing them: freeing a listed handle does not cancel
   what it stands for, so calling this twice in a row gives the same number. */
static size_t listed_count(Zelto_t *zelto) {
  Vec_FfiSyncSubscription_ptr_t listed = zeltoffi_sync_subscriptions(zelto);
  size_t i, n = listed.len;
  /* The handles go first, since they are reached through the array that the next call releases. */
  for (i = 0; i < listed.len; i++) zeltoffi_sync_subscription_free(listed.ptr[i]);
  zeltoffi_sync_subscriptions_free_sparse(listed);
  return n;
}

/* Runs one instance through its whole life, and the steps depend on each other's counts: four
   registrations list as 4, one cancel makes 3, freeing a handle and the refused calls keep it at
   3, and shutdown brings it to 0. */
static void subscribe(char const *root) {
  slice_ref_uint8_t none = {NULL, 0};
  slice_ref_uint8_t args = {kArgs, sizeof kArgs};
  Zelto_t *zelto = open_default_instance(root);
  FfiSyncSubscriptionOptions_t options = zeltoffi_sync_subscription_options_make();
  FfiSyncSubscription_t *first, *second, *low, *plain;
  Vec_FfiSyncSubscription_ptr_t listed;
  slice_boxed_uint8_t a, b;
  char_p_boxed_t text;

  if (zelto == NULL) return;
  CHECK(options.priority == FFI_SYNC_PRIORITY_NORMAL);

  /* The same statement and arguments twice: two handles, two ids. */
  first = registered(zeltoffi_sync_register_subscription_throws(zelto, "SELECT * FROM cars WHERE color = :color", args));
  second = registered(zeltoffi_sync_register_subscription_throws(zelto, "SELECT * FROM cars WHERE color = :color", args));
  options.priority = FFI_SYNC_PRIORITY_LOW;
  low = registered(zeltoffi_sync_register_subscription_with_options_throws(zelto, "SELECT * FROM boats", none, options));
  plain = registered(zeltoffi_sync_register_subscription_throws(zelto, "SELECT * FROM planes", none));
  if (first == NULL || second == NULL || low == NULL || plain == NULL) {
    zelto_free(zelto);
    return;
  }
  a = zeltoffi_sync_subscription_id(first);
  b = zeltoffi_sync_subscription_id(second);
  /* The lengths are tested first, so `memcmp` never reads past a short id. */
  CHECK(a.len == 16 && b.len == 16 && memcmp(a.ptr, b.ptr, 16) != 0);
  /* The high half of byte 6 is the version in a UUID; 4 marks a random one, for example 0x4A >> 4
     == 4. */
  CHECK((a.ptr[6] >> 4) == 4);
  zelto_c_bytes_free(a);
  zelto_c_bytes_free(b);
  CHECK(zeltoffi_sync_subscription_priority(first) == FFI_SYNC_PRIORITY_NORMAL);
  CHECK(zeltoffi_sync_subscription_priority(low) == FFI_SYNC_PRIORITY_LOW);

  /* Read-back: the text, the CBOR as given, compact JSON, none without arguments. */
  text = zeltoffi_sync_subscription_query_string(first);
  CHECK(strcmp(text, "SELECT * FROM cars WHERE color = :color") == 0);
  zelto_c_string_free(text);
  a = zeltoffi_sync_subscription_query_arguments_cbor(first);
  CHECK(a.len == sizeof kArgs && memcmp(a.ptr, kArgs, sizeof kArgs) == 0);
  zelto_c_bytes_free(a);
  a = zeltoffi_sync_subscription_query_arguments_json(first);
  /* The slice is compared by length, not as a C string: {"color":"red"} is 15 bytes without a NUL. */
  CHECK(a.len == 15 && memcmp(a.ptr, "{\"color\":\"red\"}", 15) == 0);
  zelto_c_bytes_free(a);
  CHECK(zeltoffi_sync_subscription_query_arguments_cbor(plain).ptr == NULL);
  CHECK(zeltoffi_sync_subscription_query_arguments_json(plain).ptr == NULL);

  /* Listing: one handle per registration; the listed handles are the host's own. */
  listed = zeltoffi_sync_subscriptions(zelto);
  CHECK(listed.len == 4);
  if (listed.len > 0) {
    /* Kept back from the loop below, which starts at 1, and used after the array is gone:
       releasing the array leaves the handles in it alive. */
    FfiSyncSubscription_t *taken = listed.ptr[0];
    size_t i;
    for (i = 1; i < listed.len; i++) zeltoffi_sync_subscription_free(listed.ptr[i]);
    zeltoffi_sync_subscriptions_free_sparse(listed);
    text = zeltoffi_sync_subscription_query_string(taken);
    CHECK(strlen(text) > 0);
    zelto_c_string_free(text);
    zeltoffi_sync_subscription_free(taken);
  }

  /* Cancelling one of two equal handles leaves the other; twice is harmless; freeing without
   * cancelling keeps the subscription. */
  zeltoffi_sync_subscription_cancel(first);
  CHECK(zeltoffi_sync_subscription_is_cancelled(first));
  CHECK(!zeltoffi_sync_subscription_is_cancelled(second));
  zeltoffi_sync_subscription_cancel(first);
  /* Cancelling goes by handle, not by statement text: 4 - 1 = 3, where matching on the text would
     have dropped `second` too and left 2. */
  CHECK(listed_count(zelto) == 3);
  /* `plain` must not be touched after this, which is why it is missing from the frees at the end.
     Its subscription still counts below. */
  zeltoffi_sync_subscription_free(plain);
  CHECK(listed_count(zelto) == 3);
  text = zeltoffi_sync_subscription_query_string(first);
  CHECK(strcmp(text, "SELECT * FROM cars WHERE color = :color") == 0);
  zelto_c_string_free(text);

  /* Refused input. */
  refused(zeltoffi_sync_register_subscription_throws(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 1})", none),
          FFI_ERROR_CODE_ZQL_UNSUPPORTED, "<zql> Unsupported feature: non-SELECT statement in sync subscription");
  refused(zeltoffi_sync_register_subscription_throws(zelto, "SELECT * FROM", none), FFI_ERROR_CODE_ZQL_QUERY_COMPILATION,
          NULL);
  /* The byte 0xFF cannot occur in valid UTF-8. */
  refused(zeltoffi_sync_register_subscription_throws(zelto, "SELECT * FROM \xff", none),
          FFI_ERROR_CODE_ZQL_QUERY_COMPILATION, NULL);
  {
    /* CBOR for [1]: well formed, but an array where a map of named arguments is needed. */
    static uint8_t const not_a_map[] = {0x81, 0x01};
    slice_ref_uint8_t bad = {not_a_map, sizeof not_a_map};
    refused(zeltoffi_sync_register_subscription_throws(zelto, "SELECT * FROM cars", bad),
            FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS, NULL);
  }
  refused(zeltoffi_sync_register_subscription_throws(NULL, "SELECT * FROM cars", none), FFI_ERROR_CODE_UNKNOWN, NULL);
  refused(zeltoffi_sync_register_subscription_throws(zelto, NULL, none), FFI_ERROR_CODE_UNKNOWN, NULL);
  /* This value and the -1 below must both be refused at registration. */
  options.priority = 4;
  refused(zeltoffi_sync_register_subscription_with_options_throws(zelto, "SELECT * FROM cars", none, options),
          FFI_ERROR_CODE_UNKNOWN, NULL);
  options.priority = -1;
  refused(zeltoffi_sync_register_subscription_with_options_throws(zelto, "SELECT * FROM cars", none, options),
          FFI_ERROR_CODE_UNKNOWN, NULL);
  /* The refused registrations left nothing behind: `second`, `low` and the subscription of the
     freed `plain` remain. */
  CHECK(listed_count(zelto) == 3);
  zeltoffi_sync_subscription_cancel(NULL);
  CHECK(zeltoffi_sync_subscription_is_cancelled(NULL));
  CHECK(zeltoffi_sync_subscription_id(NULL).ptr == NULL);
  CHECK(zeltoffi_sync_subscription_query_string(NULL) == NULL);
  CHECK(zeltoffi_sync_subscription_query_arguments_cbor(NULL).ptr == NULL);
  CHECK(zeltoffi_sync_subscription_query_arguments_json(NULL).ptr == NULL);
  zeltoffi_sync_subscription_free(NULL);
  listed = zeltoffi_sync_subscriptions(NULL);
  CHECK(listed.len == 0);
  zeltoffi_sync_subscriptions_free_sparse(listed);
  {
    /* An all-zero vector that did not come from the library must be accepted too. */
    Vec_FfiSyncSubscription_ptr_t broken = {NULL, 0, 0};
    zeltoffi_sync_subscriptions_free_sparse(broken);
  }

  /* After close: refused, nothing listed, every handle cancelled but still readable. */
  zelto_shutdown(zelto);
  refused(zeltoffi_sync_register_subscription_throws(zelto, "SELECT * FROM cars", none), FFI_ERROR_CODE_UNKNOWN, NULL);
  CHECK(listed_count(zelto) == 0);
  /* The host never cancelled `second`; closing the instance did. */
  CHECK(zeltoffi_sync_subscription_is_cancelled(second));
  zeltoffi_sync_subscription_cancel(second);
  CHECK(zeltoffi_sync_subscription_priority(low) == FFI_SYNC_PRIORITY_LOW);
  zelto_free(zelto);
  /* Handles keep what they need: they are freed after the instance handle. */
  zeltoffi_sync_subscription_free(first);
  zeltoffi_sync_subscription_free(second);
  zeltoffi_sync_subscription_free(low);
}

int main(void) {
  TempRoot root;
  if (!temp_root_make(&root, "c_sync_subscription")) return 1;
  subscribe(root.path);
  /* The instance has been freed by now, so its directory can go. */
  temp_root_remove(&root);
  return checks_exit_status();
}
