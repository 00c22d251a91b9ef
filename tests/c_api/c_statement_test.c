/* A C host that opens an instance, writes, queries and closes it through the
 * exported functions alone. python3-cbor2 reads the CBOR the library hands
 * out, so the rows are checked by a reader nobody here wrote. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelto.h"

#include "c_check.h"

static slice_ref_uint8_t no_args(void) {
  slice_ref_uint8_t none = {NULL, 0};
  return none;
}

static slice_ref_uint8_t args_of(uint8_t const *bytes, size_t len) {
  slice_ref_uint8_t args = {bytes, len};
  return args;
}

/* Runs a statement that must succeed; NULL (and a named failure) otherwise. */
static FfiQueryResult_t *exec_ok(Zelto_t *zelto, char const *statement, slice_ref_uint8_t args) {
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, args);
  if (r.error != NULL) {
    char_p_boxed_t description = zeltoffi_error_description(r.error);
    fprintf(stderr, "statement \"%s\" failed: %s\n", statement, description);
    zelto_c_string_free(description);
    zeltoffi_error_free(r.error);
    failures++;
    return NULL;
  }
  CHECK(r.value != NULL);
  return r.value;
}

/* Runs a statement that must fail with `code`; its description must begin
 * with `prefix`. */
static void exec_fails(Zelto_t *zelto, char const *statement, slice_ref_uint8_t args, FfiErrorCode_t code,
                       char const *prefix) {
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, args);
  char_p_boxed_t description;
  if (r.error == NULL) {
    fprintf(stderr, "statement \"%s\" did not fail\n", statement);
    zeltoffi_query_result_free(r.value);
    failures++;
    return;
  }
  CHECK(r.value == NULL);
  description = zeltoffi_error_description(r.error);
  if (zeltoffi_error_code(r.error) != code || strncmp(description, prefix, strlen(prefix)) != 0) {
    fprintf(stderr, "statement \"%s\": code %d, \"%s\"; want code %d, \"%s...\"\n", statement,
            (int)zeltoffi_error_code(r.error), description, (int)code, prefix);
    failures++;
  }
  zelto_c_string_free(description);
  zeltoffi_error_free(r.error);
}

static int item_cbor_reads_as(FfiQueryResult_t const *result, size_t index, char const *want) {
  FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(result, index);
  slice_boxed_uint8_t cbor;
  int same;
  if (item == NULL) return 0;
  cbor = zeltoffi_query_result_item_cbor(item);
  same = cbor_reads_as(cbor.ptr, cbor.len, want);
  zelto_c_bytes_free(cbor);
  zeltoffi_query_result_item_free(item);
  return same;
}

static int mutated_id_reads_as(FfiQueryResult_t const *result, size_t index, char const *want) {
  slice_boxed_uint8_t id = zeltoffi_query_result_mutated_document_id_at(result, index);
  int same = cbor_reads_as(id.ptr, id.len, want);
  zelto_c_bytes_free(id);
  return same;
}

/* {"docs": [{"_id": "car1", "color": "blue", "n": 1}, {"_id": "car2", "color": "red", "n": 2}]} */
static uint8_t const kInsertArgs[] = {
    0xA1, 0x64, 'd', 'o', 'c', 's', 0x82,
    0xA3, 0x63, '_', 'i', 'd', 0x64, 'c', 'a', 'r', '1', 0x65, 'c', 'o', 'l', 'o', 'r', 0x64, 'b', 'l', 'u', 'e',
    0x61, 'n', 0x01,
    0xA3, 0x63, '_', 'i', 'd', 0x64, 'c', 'a', 'r', '2', 0x65, 'c', 'o', 'l', 'o', 'r', 0x63, 'r', 'e', 'd',
    0x61, 'n', 0x02};

/* {"color": "blue"} */
static uint8_t const kColorArgs[] = {0xA1, 0x65, 'c', 'o', 'l', 'o', 'r', 0x64, 'b', 'l', 'u', 'e'};

/* [1]: arguments that are not a map */
static uint8_t const kArrayArgs[] = {0x81, 0x01};

static void open_write_query_close(char const *root) {
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, root);
  Zelto_t *zelto;
  FfiQueryResult_t *result;
  FfiQueryResultItem_t *item;
  char_p_boxed_t json;
  uint64_t commit_id = 0;

  zelto_c_bytes_free(config);
  if (opened.error != NULL) {
    char_p_boxed_t description = zeltoffi_error_description(opened.error);
    fprintf(stderr, "opening failed: %s\n", description);
    zelto_c_string_free(description);
    zeltoffi_error_free(opened.error);
    failures++;
    return;
  }
  zelto = opened.value;

  /* Write: two documents in one statement, committed. */
  result = exec_ok(zelto, "INSERT INTO cars DOCUMENTS (:docs)", args_of(kInsertArgs, sizeof kInsertArgs));
  if (result != NULL) {
    CHECK(zeltoffi_query_result_item_count(result) == 0);
    CHECK(zeltoffi_query_result_mutated_document_id_count(result) == 2);
    CHECK(mutated_id_reads_as(result, 0, "\"car1\""));
    CHECK(mutated_id_reads_as(result, 1, "\"car2\""));
    CHECK(zeltoffi_query_result_has_commit_id(result));
    commit_id = zeltoffi_query_result_commit_id(result);
    CHECK(commit_id != 0);
    zeltoffi_query_result_free(result);
  }

  /* Query with an argument: the row as CBOR and as JSON. */
  result = exec_ok(zelto, "SELECT * FROM cars WHERE color = :color", args_of(kColorArgs, sizeof kColorArgs));
  if (result != NULL) {
    CHECK(zeltoffi_query_result_item_count(result) == 1);
    CHECK(zeltoffi_query_result_mutated_document_id_count(result) == 0);
    CHECK(!zeltoffi_query_result_has_commit_id(result));
    CHECK(zeltoffi_query_result_commit_id(result) == 0);
    CHECK(item_cbor_reads_as(result, 0, "{\"_id\":\"car1\",\"color\":\"blue\",\"n\":1}"));
    item = zeltoffi_query_result_item_at(result, 0);
    zeltoffi_query_result_free(result);
    /* The item outlives its result. */
    json = zeltoffi_query_result_item_json(item);
    CHECK(strcmp(json, "{\"_id\":\"car1\",\"color\":\"blue\",\"n\":1}") == 0);
    zelto_c_string_free(json);
    zeltoffi_query_result_item_free(item);
  }

  /* An update counts its document and commits after the insert. */
  result = exec_ok(zelto, "UPDATE cars SET n = n + 10 WHERE _id = 'car2'", no_args());
  if (result != NULL) {
    CHECK(zeltoffi_query_result_mutated_document_id_count(result) == 1);
    CHECK(mutated_id_reads_as(result, 0, "\"car2\""));
    CHECK(zeltoffi_query_result_commit_id(result) > commit_id);
    zeltoffi_query_result_free(result);
  }
  result = exec_ok(zelto, "SELECT n FROM cars ORDER BY n DESC", no_args());
  if (result != NULL) {
    CHECK(zeltoffi_query_result_item_count(result) == 2);
    CHECK(item_cbor_reads_as(result, 0, "{\"n\":12}"));
    CHECK(item_cbor_reads_as(result, 1, "{\"n\":1}"));
    zeltoffi_query_result_free(result);
  }

  /* Failures come back as error records; the instance goes on. */
  exec_fails(zelto, "SELEKT * FROM cars", no_args(), FFI_ERROR_CODE_ZQL_QUERY_COMPILATION, "<zql> ");
  exec_fails(zelto, "SELECT * FROM cars", args_of(kArrayArgs, sizeof kArrayArgs), FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS,
             "<zql> Invalid query arguments: expected a JSON object but received `array`");
  exec_fails(zelto, "SELECT * FROM cars WHERE color = '\xff'", no_args(), FFI_ERROR_CODE_ZQL_QUERY_COMPILATION,
             "<zql> the statement text is not valid UTF-8");
  result = exec_ok(zelto, "SELECT COUNT(*) AS n FROM cars", no_args());
  if (result != NULL) {
    CHECK(item_cbor_reads_as(result, 0, "{\"n\":2}"));
    zeltoffi_query_result_free(result);
  }

  /* Closed: statements are refused, the handle is still freed normally. */
  zelto_shutdown(zelto);
  exec_fails(zelto, "SELECT * FROM cars", no_args(), FFI_ERROR_CODE_UNKNOWN, "an unknown error occurred");
  zelto_free(zelto);
}

int main(void) {
  char root[] = "/tmp/zelto_c_statement_XXXXXX";
  char command[256];
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  CHECK(strcmp(zeltoffi_DEFAULT_DATABASE_ID(), "00000000-0000-0000-0000-000000000000") == 0);
  CHECK(zeltoffi_DEFAULT_DATABASE_ID() == zeltoffi_DEFAULT_DATABASE_ID());
  open_write_query_close(root);
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", root);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
