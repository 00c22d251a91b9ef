/* A C host that opens an instance, writes, queries and closes it through the
 * exported functions alone. python3-cbor2 reads the CBOR the library hands
 * out, so the rows are checked by a reader nobody here wrote; numbers of
 * every kind go in and come out with their kind and digits. */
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

/* Whether the item reads as `want` (Python's compact dump, keys sorted) both ways: python3-cbor2
 * reading its CBOR and Python's JSON reader reading its JSON. Python's dump keeps kinds apart
 * (40 against 40.0, 0.0 against -0.0) where Python's equality would not. */
static int item_kinds_read_as(FfiQueryResultItem_t const *item, char const *want) {
  static char const program[] =
      "/usr/bin/python3 -c 'import sys, json, cbor2; "
      "dump = lambda v: json.dumps(v, sort_keys=True, separators=(\",\", \":\")); "
      "print(dump(cbor2.loads(bytes.fromhex(sys.argv[1])))); "
      "print(dump(json.loads(bytes.fromhex(sys.argv[2]).decode())), end=\"\")' ";
  slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
  char_p_boxed_t json = zeltoffi_query_result_item_json(item);
  size_t json_len = strlen(json);
  size_t program_len = strlen(program);
  char *command = malloc(program_len + 2 * cbor.len + 1 + 2 * json_len + 1);
  char got[4096] = {0};
  char expected[4096];
  FILE *p;
  size_t n;
  int ok = 0;
  if (command != NULL) {
    memcpy(command, program, program_len);
    to_hex(cbor.ptr, cbor.len, command + program_len);
    command[program_len + 2 * cbor.len] = ' ';
    to_hex((uint8_t const *)json, json_len, command + program_len + 2 * cbor.len + 1);
    p = popen(command, "r");
    free(command);
    if (p != NULL) {
      n = fread(got, 1, sizeof got - 1, p);
      got[n] = '\0';
      snprintf(expected, sizeof expected, "%s\n%s", want, want);
      ok = pclose(p) == 0 && strcmp(got, expected) == 0;
      if (!ok) fprintf(stderr, "CBOR and JSON of %s read as\n%s\nwant %s\n", json, got, want);
    }
  }
  zelto_c_bytes_free(cbor);
  zelto_c_string_free(json);
  return ok;
}

/* {"doc": {"_id": "cbor", "h": 40.0 (half), "z": -0.0 (half), "d": 0.1 (double),
 *  "u53": 2^53 + 1, "u64": 2^64 - 1, "n63": -2^63}} */
static uint8_t const kNumbersArgs[] = {
    0xA1, 0x63, 'd', 'o', 'c', 0xA7,
    0x63, '_', 'i', 'd', 0x64, 'c', 'b', 'o', 'r',
    0x61, 'h', 0xF9, 0x51, 0x00,
    0x61, 'z', 0xF9, 0x80, 0x00,
    0x61, 'd', 0xFB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A,
    0x63, 'u', '5', '3', 0x1B, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x63, 'u', '6', '4', 0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x63, 'n', '6', '3', 0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

/* Numbers keep their kind and every digit from the statement text, a document literal or the
 * CBOR arguments to the items: each row's items are the exact JSON text the library writes, and
 * the reading of their CBOR and JSON by Python, where its dump differs (1e-06 for 1e-6). */
static void numbers_keep_kind_and_digits(Zelto_t *zelto) {
  struct Row {
    char const *statement;
    size_t count;
    char const *json[2];
    char const *python[2]; /* NULL: the same as json */
  };
  static struct Row const rows[] = {
      {"SELECT _id, age FROM kinds WHERE age = 40 ORDER BY _id", 2,
       {"{\"_id\":\"f\",\"age\":40.0}", "{\"_id\":\"g\",\"age\":40}"}, {NULL, NULL}},
      {"SELECT 1.0 AS b, 2.5e3 AS d, -0.0 AS z, 0.0 AS o, 1e16 AS e, 0.000001 AS s, type(1.0) AS t FROM system:dual", 1,
       {"{\"b\":1.0,\"d\":2500.0,\"e\":1e+16,\"o\":0.0,\"s\":1e-6,\"t\":\"float\",\"z\":-0.0}", NULL},
       {"{\"b\":1.0,\"d\":2500.0,\"e\":1e+16,\"o\":0.0,\"s\":1e-06,\"t\":\"float\",\"z\":-0.0}", NULL}},
      /* A sum and a minimum keep the kind; an average is narrowed to an integer when it is whole. */
      {"SELECT SUM(age) AS s, MIN(age) AS m, AVG(age) AS a FROM kinds WHERE _id = 'f'", 1,
       {"{\"a\":40,\"m\":40.0,\"s\":40.0}", NULL}, {NULL, NULL}},
      {"SELECT round(age) AS r, ceil(age) AS c, floor(age) AS fl, -age AS n, CAST(level AS FLOAT) AS cl, qty / 2.0 AS q, "
       "type(age) AS t FROM kinds WHERE _id IN ['f', 'g'] ORDER BY _id",
       2,
       {"{\"c\":40.0,\"cl\":3.0,\"fl\":40.0,\"n\":-40.0,\"q\":2.5,\"r\":40.0,\"t\":\"float\"}",
        "{\"c\":40,\"cl\":2.0,\"fl\":40,\"n\":-40,\"q\":3.0,\"r\":40,\"t\":\"integer\"}"},
       {NULL, NULL}},
      /* 50 and 50.0 compare equal, but DISTINCT tells the kinds apart. */
      {"SELECT DISTINCT price FROM kinds WHERE _id IN ['f', 'g']", 2, {"{\"price\":50}", "{\"price\":50.0}"},
       {NULL, NULL}},
      {"SELECT price = 50.0 AS same FROM kinds WHERE _id = 'f'", 1, {"{\"same\":true}", NULL}, {NULL, NULL}},
      {"SELECT 9007199254740993 AS a, 9223372036854775807 AS b, 9223372036854775808 AS c, 18446744073709551615 AS d, "
       "-9223372036854775808 AS e, 18446744073709551616 AS f, -9223372036854775809 AS g FROM system:dual",
       1,
       {"{\"a\":9007199254740993,\"b\":9223372036854775807,\"c\":9223372036854775808,\"d\":18446744073709551615,"
        "\"e\":-9223372036854775808,\"f\":1.8446744073709552e+19,\"g\":-9.223372036854776e+18}",
        NULL},
       {NULL, NULL}},
      {"SELECT * FROM kinds WHERE _id = 'int'", 1,
       {"{\"_id\":\"int\",\"i63\":9223372036854775807,\"n63\":-9223372036854775808,\"u53\":9007199254740993,"
        "\"u63\":9223372036854775808,\"u64\":18446744073709551615}",
        NULL},
       {NULL, NULL}},
      {"SELECT _id FROM kinds WHERE u53 = 9007199254740993 AND i63 = 9223372036854775807 AND u63 = 9223372036854775808 "
       "AND u64 = 18446744073709551615 AND n63 = -9223372036854775808",
       1, {"{\"_id\":\"int\"}", NULL}, {NULL, NULL}},
      /* The neighbours that a trip through a double would make equal. */
      {"SELECT _id FROM kinds WHERE u53 = 9007199254740992 OR u53 = 9007199254740992.0 OR u64 = 18446744073709551616.0 "
       "OR n63 = -9223372036854775807",
       0, {NULL, NULL}, {NULL, NULL}},
      {"SELECT _id, d, h, n63, u53, u64, z, type(h) AS t FROM kinds WHERE _id = 'cbor'", 1,
       {"{\"_id\":\"cbor\",\"d\":0.1,\"h\":40.0,\"n63\":-9223372036854775808,\"t\":\"float\",\"u53\":9007199254740993,"
        "\"u64\":18446744073709551615,\"z\":-0.0}",
        NULL},
       {NULL, NULL}},
  };
  FfiQueryResult_t *result;
  size_t r;
  size_t i;

  result = exec_ok(zelto,
                   "INSERT INTO kinds DOCUMENTS ({'_id': 'f', 'age': 40.0, 'level': 3, 'qty': 5, 'price': 50}), "
                   "({'_id': 'g', 'age': 40, 'level': 2, 'qty': 6, 'price': 50.0}), "
                   "({'_id': 'int', 'u53': 9007199254740993, 'i63': 9223372036854775807, 'u63': 9223372036854775808, "
                   "'u64': 18446744073709551615, 'n63': -9223372036854775808})",
                   no_args());
  if (result != NULL) zeltoffi_query_result_free(result);
  result = exec_ok(zelto, "INSERT INTO kinds DOCUMENTS (:doc)", args_of(kNumbersArgs, sizeof kNumbersArgs));
  if (result != NULL) zeltoffi_query_result_free(result);

  for (r = 0; r < sizeof rows / sizeof rows[0]; r++) {
    result = exec_ok(zelto, rows[r].statement, no_args());
    if (result == NULL) continue;
    if (zeltoffi_query_result_item_count(result) != rows[r].count) {
      fprintf(stderr, "statement \"%s\": %zu items, want %zu\n", rows[r].statement,
              zeltoffi_query_result_item_count(result), rows[r].count);
      failures++;
    } else {
      for (i = 0; i < rows[r].count; i++) {
        FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(result, i);
        char_p_boxed_t json = zeltoffi_query_result_item_json(item);
        if (strcmp(json, rows[r].json[i]) != 0) {
          fprintf(stderr, "statement \"%s\" item %zu: %s, want %s\n", rows[r].statement, i, json, rows[r].json[i]);
          failures++;
        }
        zelto_c_string_free(json);
        CHECK(item_kinds_read_as(item, rows[r].python[i] != NULL ? rows[r].python[i] : rows[r].json[i]));
        zeltoffi_query_result_item_free(item);
      }
    }
    zeltoffi_query_result_free(result);
  }
}

/* The description of a statement that must fail, or NULL (and a named failure); free it with
 * zelto_c_string_free. */
static char_p_boxed_t failure_of(Zelto_t *zelto, char const *statement) {
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, no_args());
  char_p_boxed_t description;
  if (r.error == NULL) {
    fprintf(stderr, "statement \"%s\" did not fail\n", statement);
    zeltoffi_query_result_free(r.value);
    failures++;
    return NULL;
  }
  description = zeltoffi_error_description(r.error);
  zeltoffi_error_free(r.error);
  return description;
}

static void set_parameter(Zelto_t *zelto, char const *name, unsigned long value) {
  char statement[160];
  FfiQueryResult_t *result;
  snprintf(statement, sizeof statement, "ALTER SYSTEM SET %s = %lu", name, value);
  result = exec_ok(zelto, statement, no_args());
  if (result != NULL) zeltoffi_query_result_free(result);
}

/* The document size limit on an INSERT: a document of exactly the hard limit is stored, one a
 * byte over it is refused with the store's text naming the size and the limit, as is one of
 * many fields far over it. */
static void size_limit_holds_at_its_boundary(Zelto_t *zelto) {
  static char const kInsert[] = "INSERT INTO sized DOCUMENTS ({'_id': 'a', 'text': 'some text of the document'})";
  static char const kPrefix[] =
      "<zql> ZQL Internal execution error: Insert failed: Store error: <store> Document `_id = \"a\"` size is ";
  char want[256];
  char_p_boxed_t description;
  unsigned long size = 0;
  FfiQueryResult_t *result;
  char *wide;
  size_t at, i;

  /* Measured by the refusal itself: the stored form's size is what the limit bounds. */
  set_parameter(zelto, "document_size_soft_limit_bytes", 0);
  set_parameter(zelto, "document_size_hard_limit_bytes", 1);
  description = failure_of(zelto, kInsert);
  if (description == NULL) return;
  CHECK(strncmp(description, kPrefix, strlen(kPrefix)) == 0 &&
        sscanf(description + strlen(kPrefix), "%lu", &size) == 1 && size > 1);
  snprintf(want, sizeof want, "%s%lu bytes and exceeds limit of 1 bytes", kPrefix, size);
  CHECK(strcmp(description, want) == 0);
  zelto_c_string_free(description);
  if (size <= 1) return;

  set_parameter(zelto, "document_size_hard_limit_bytes", size - 1);
  description = failure_of(zelto, kInsert);
  if (description != NULL) {
    snprintf(want, sizeof want, "%s%lu bytes and exceeds limit of %lu bytes", kPrefix, size, size - 1);
    if (strcmp(description, want) != 0) {
      fprintf(stderr, "one byte over the limit: \"%s\"; want \"%s\"\n", description, want);
      failures++;
    }
    zelto_c_string_free(description);
  }
  set_parameter(zelto, "document_size_hard_limit_bytes", size);
  result = exec_ok(zelto, kInsert, no_args());
  if (result != NULL) {
    CHECK(zeltoffi_query_result_mutated_document_id_count(result) == 1);
    zeltoffi_query_result_free(result);
  }

  /* 20,000 fields written in the text: refused for their size, with the same text. */
  wide = malloc(20000 * 24 + 64);
  if (wide != NULL) {
    at = (size_t)sprintf(wide, "INSERT INTO sized DOCUMENTS ({'_id': 'wide'");
    for (i = 0; i < 20000; i++) at += (size_t)sprintf(wide + at, ", 'f%lu': %lu", (unsigned long)i, (unsigned long)i);
    sprintf(wide + at, "})");
    description = failure_of(zelto, wide);
    if (description != NULL) {
      snprintf(want, sizeof want, "exceeds limit of %lu bytes", size);
      CHECK(strstr(description, "Document `_id = \"wide\"` size is ") != NULL && strlen(description) > strlen(want) &&
            strcmp(description + strlen(description) - strlen(want), want) == 0);
      zelto_c_string_free(description);
    }
    free(wide);
  }

  set_parameter(zelto, "document_size_hard_limit_bytes", 5242880);
  set_parameter(zelto, "document_size_soft_limit_bytes", 262144);
}

static void open_write_query_close(char const *root) {
  Zelto_t *zelto = open_default_instance(root);
  FfiQueryResult_t *result;
  FfiQueryResultItem_t *item;
  char_p_boxed_t json;
  uint64_t commit_id = 0;

  if (zelto == NULL) return;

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

  numbers_keep_kind_and_digits(zelto);
  size_limit_holds_at_its_boundary(zelto);

  /* Closed: statements are refused, the handle is still freed normally. */
  zelto_shutdown(zelto);
  exec_fails(zelto, "SELECT * FROM cars", no_args(), FFI_ERROR_CODE_UNKNOWN, "an unknown error occurred");
  zelto_free(zelto);
}

int main(void) {
  TempRoot root;
  if (!temp_root_make(&root, "c_statement")) return 1;
  CHECK(strcmp(zeltoffi_DEFAULT_DATABASE_ID(), "00000000-0000-0000-0000-000000000000") == 0);
  CHECK(zeltoffi_DEFAULT_DATABASE_ID() == zeltoffi_DEFAULT_DATABASE_ID());
  open_write_query_close(root.path);
  temp_root_remove(&root);
  return checks_exit_status();
}
