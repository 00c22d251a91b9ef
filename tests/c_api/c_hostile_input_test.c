/* A C host that hands the instance input meant to break it: documents nested
 * deeper than a stored document holds (as statement text and as CBOR
 * arguments), results holding non-finite and extreme numbers read as JSON,
 * collections created in transactions that roll back, and eight threads
 * creating, writing and reading collections at once. Every refusal comes back
 * as an error record and the instance goes on; Python's json module and
 * python3-cbor2 read what the library hands out. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelto.h"

#include "c_check.h"

static slice_ref_uint8_t no_args(void) {
  slice_ref_uint8_t none = {NULL, 0};
  return none;
}

static void describe_failure(char const *statement, FfiError_t *error) {
  char_p_boxed_t description = zeltoffi_error_description(error);
  fprintf(stderr, "statement \"%.80s\" failed: %s\n", statement, description);
  zelto_c_string_free(description);
}

static FfiQueryResult_t *exec_ok(Zelto_t *zelto, char const *statement, slice_ref_uint8_t args) {
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, args);
  if (r.error != NULL) {
    describe_failure(statement, r.error);
    zeltoffi_error_free(r.error);
    failures++;
    return NULL;
  }
  return r.value;
}

/* The error code of a statement that must fail (0 when it did not). */
static FfiErrorCode_t exec_error_code(Zelto_t *zelto, char const *statement, slice_ref_uint8_t args) {
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, args);
  FfiErrorCode_t code;
  if (r.error == NULL) {
    fprintf(stderr, "statement \"%.80s\" did not fail\n", statement);
    zeltoffi_query_result_free(r.value);
    return 0;
  }
  code = zeltoffi_error_code(r.error);
  zeltoffi_error_free(r.error);
  return code;
}

static long count_rows(Zelto_t *zelto, char const *statement) {
  FfiQueryResult_t *r = exec_ok(zelto, statement, no_args());
  long n;
  if (r == NULL) return -1;
  n = (long)zeltoffi_query_result_item_count(r);
  zeltoffi_query_result_free(r);
  return n;
}

/* Whether Python's json module reads `text` as the value the Python expression `want` gives
 * (compared as values and as Python's own JSON of them, so 5e-324 and 0.0 differ). Both texts
 * travel as hex, free of shell quoting. */
static int json_reads_as(char const *text, char const *want) {
  char command[8192];
  char hex_text[2048 * 2 + 1];
  char hex_want[512 * 2 + 1];
  char got[512] = {0};
  FILE *p;
  size_t n;
  if (text == NULL || strlen(text) >= 2048 || strlen(want) >= 512) return 0;
  to_hex((uint8_t const *)text, strlen(text), hex_text);
  to_hex((uint8_t const *)want, strlen(want), hex_want);
  snprintf(command, sizeof command,
           "/usr/bin/python3 -c 'import sys, json; got = json.loads(bytes.fromhex(sys.argv[1]).decode()); "
           "want = eval(bytes.fromhex(sys.argv[2]).decode()); "
           "print(\"ok\" if got == want and json.dumps(got) == json.dumps(want) else repr(got), end=\"\")' %s %s",
           hex_text, hex_want);
  p = popen(command, "r");
  if (p == NULL) return 0;
  n = fread(got, 1, sizeof got - 1, p);
  got[n] = '\0';
  if (pclose(p) != 0) return 0;
  if (strcmp(got, "ok") != 0) fprintf(stderr, "JSON %s reads as %s, want %s\n", text, got, want);
  return strcmp(got, "ok") == 0;
}

/* The first row of a statement that must succeed, as the library's JSON. */
static char *first_row_json(Zelto_t *zelto, char const *statement) {
  FfiQueryResult_t *r = exec_ok(zelto, statement, no_args());
  FfiQueryResultItem_t *item;
  char_p_boxed_t json;
  char *copy;
  if (r == NULL) return NULL;
  if (zeltoffi_query_result_item_count(r) != 1) {
    fprintf(stderr, "statement \"%s\" gave %zu rows\n", statement, zeltoffi_query_result_item_count(r));
    zeltoffi_query_result_free(r);
    failures++;
    return NULL;
  }
  item = zeltoffi_query_result_item_at(r, 0);
  zeltoffi_query_result_free(r);
  json = zeltoffi_query_result_item_json(item);
  zeltoffi_query_result_item_free(item);
  copy = strdup(json);
  zelto_c_string_free(json);
  return copy;
}

/* ---- depth */

/* "{'a':" repeated `levels` times around 1: `levels` nested maps as ZQL text. */
static char *nested_text(int levels) {
  size_t len = (size_t)levels * 6 + 2;
  char *s = malloc(len);
  size_t at = 0;
  int i;
  for (i = 0; i < levels; i++) {
    memcpy(s + at, "{'a':", 5);
    at += 5;
  }
  s[at++] = '1';
  for (i = 0; i < levels; i++) s[at++] = '}';
  s[at] = '\0';
  return s;
}

static void deep_documents_are_refused(Zelto_t *zelto) {
  char statement[2048];
  char *fields;
  uint8_t args[512];
  size_t at = 0;
  int i;

  /* The body and 29 maps below it: thirty levels are stored and read back. */
  fields = nested_text(29);
  snprintf(statement, sizeof statement, "INSERT INTO deep DOCUMENTS ({'_id':'ok','f':%s})", fields);
  free(fields);
  {
    FfiQueryResult_t *r = exec_ok(zelto, statement, no_args());
    if (r != NULL) zeltoffi_query_result_free(r);
  }
  /* One more is refused, as text and, far deeper, as CBOR arguments. */
  fields = nested_text(30);
  snprintf(statement, sizeof statement, "INSERT INTO deep DOCUMENTS ({'_id':'no','f':%s})", fields);
  free(fields);
  CHECK(exec_error_code(zelto, statement, no_args()) != 0);

  /* {"docs": [{"_id": "cbor", "f": {"a": ... 1}}]}: 127 levels, all the argument reader takes. */
  args[at++] = 0xA1;
  args[at++] = 0x64;
  memcpy(args + at, "docs", 4);
  at += 4;
  args[at++] = 0x81;
  args[at++] = 0xA2;
  args[at++] = 0x63;
  memcpy(args + at, "_id", 3);
  at += 3;
  args[at++] = 0x64;
  memcpy(args + at, "cbor", 4);
  at += 4;
  args[at++] = 0x61;
  args[at++] = 'f';
  for (i = 0; i < 124; i++) {
    args[at++] = 0xA1;
    args[at++] = 0x61;
    args[at++] = 'a';
  }
  args[at++] = 0x01;
  {
    slice_ref_uint8_t deep_args = {args, at};
    CHECK(exec_error_code(zelto, "INSERT INTO deep DOCUMENTS (:docs)", deep_args) != 0);
  }

  /* Nothing refused was written; what was written reads, updates and deletes. */
  CHECK(count_rows(zelto, "SELECT * FROM deep") == 1);
  CHECK(count_rows(zelto, "SELECT * FROM deep WHERE _id = 'no' OR _id = 'cbor'") == 0);
  {
    FfiQueryResult_t *r = exec_ok(zelto, "UPDATE deep SET g = 2 WHERE _id = 'ok'", no_args());
    if (r != NULL) {
      CHECK(zeltoffi_query_result_mutated_document_id_count(r) == 1);
      zeltoffi_query_result_free(r);
    }
    r = exec_ok(zelto, "DELETE FROM deep WHERE _id = 'ok'", no_args());
    if (r != NULL) zeltoffi_query_result_free(r);
  }
  CHECK(count_rows(zelto, "SELECT * FROM deep") == 0);
}

/* ---- numbers */

static void numbers_read_as_json(Zelto_t *zelto) {
  struct Case {
    char const *statement;
    char const *want; /* a Python expression */
  };
  static struct Case const cases[] = {
      {"SELECT 1e400 AS a FROM nums", "{'a': None}"},
      {"SELECT n / 4.9e-324 AS a FROM nums", "{'a': None}"},
      {"SELECT CAST('NaN' AS FLOAT) AS a FROM nums", "{'a': None}"},
      {"SELECT ceil(1e400) AS a FROM nums", "{'a': None}"},
      {"SELECT -1e400 AS a, [1e400, 1] AS b FROM nums", "{'a': None, 'b': [None, 1]}"},
      {"SELECT 2.2250738585072014e-308 AS a FROM nums", "{'a': 2.2250738585072014e-308}"},
      {"SELECT 4.9e-324 AS a FROM nums", "{'a': 5e-324}"},
      {"SELECT abs(-9223372036854775808) AS a FROM nums", "{'a': 9223372036854775808}"},
      {"SELECT 1.7976931348623157e308 AS a FROM nums", "{'a': 1.7976931348623157e308}"},
  };
  size_t i;
  FfiQueryResult_t *r = exec_ok(zelto, "INSERT INTO nums DOCUMENTS ({'_id':'one','n':1})", no_args());
  if (r != NULL) zeltoffi_query_result_free(r);
  for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    char *json = first_row_json(zelto, cases[i].statement);
    if (json == NULL) continue;
    if (!json_reads_as(json, cases[i].want)) {
      fprintf(stderr, "  from \"%s\"\n", cases[i].statement);
      failures++;
    }
    free(json);
  }
  /* The CBOR keeps the non-finite number itself. */
  r = exec_ok(zelto, "SELECT 1e400 AS a FROM nums", no_args());
  if (r != NULL) {
    FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(r, 0);
    slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
    CHECK(cbor_reads_as(cbor.ptr, cbor.len, "{\"a\":Infinity}"));
    zelto_c_bytes_free(cbor);
    zeltoffi_query_result_item_free(item);
    zeltoffi_query_result_free(r);
  }
}

/* ---- collections of transactions that roll back */

typedef struct Waiter {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int freed;
  FfiError_t *error;
  void *value;
} Waiter;

static void waiter_init(Waiter *w) {
  memset(w, 0, sizeof *w);
  pthread_mutex_init(&w->mu, NULL);
  pthread_cond_init(&w->cv, NULL);
}

static void waiter_record(Waiter *w, FfiError_t *error, void *value) {
  pthread_mutex_lock(&w->mu);
  w->error = error;
  w->value = value;
  pthread_mutex_unlock(&w->mu);
}

static void on_begun(void *env, FfiResult_FfiTransaction_ptr_t r) { waiter_record(env, r.error, r.value); }
static void on_executed(void *env, FfiResult_FfiQueryResult_ptr_t r) { waiter_record(env, r.error, r.value); }
static void on_completed(void *env, FfiResult_TransactionCompletionAction_t r) { waiter_record(env, r.error, NULL); }
static void on_free(void *env) {
  Waiter *w = env;
  pthread_mutex_lock(&w->mu);
  w->freed = 1;
  pthread_cond_broadcast(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

/* Waits (bounded) for the continuation to be freed; its value, or NULL after an error. */
static void *waiter_finish(Waiter *w, char const *what) {
  struct timespec until;
  void *value;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  pthread_mutex_lock(&w->mu);
  while (!w->freed) {
    if (pthread_cond_timedwait(&w->cv, &w->mu, &until) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&w->mu);
  CHECK(w->freed);
  value = w->value;
  if (w->error != NULL) {
    describe_failure(what, w->error);
    zeltoffi_error_free(w->error);
    failures++;
    value = NULL;
  }
  pthread_mutex_destroy(&w->mu);
  pthread_cond_destroy(&w->cv);
  return value;
}

/* A write transaction that creates `collection` with one document, then commits or rolls back. */
static void create_in_transaction(Zelto_t *zelto, char const *collection, int commit) {
  Waiter w;
  FfiTransaction_t *t;
  FfiTransactionOptions_t options = zeltoffi_store_begin_transaction_options_make();
  char statement[128];
  BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr_t begun = {&w, on_begun, on_free};
  BoxDynFnMut1_void_FfiResult_FfiQueryResult_ptr_t executed = {&w, on_executed, on_free};
  BoxDynFnMut1_void_FfiResult_TransactionCompletionAction_t completed = {&w, on_completed, on_free};
  FfiQueryResult_t *r;

  options.is_read_only = false;
  waiter_init(&w);
  zeltoffi_store_begin_transaction_async_throws(zelto, options, begun);
  t = waiter_finish(&w, "begin");
  if (t == NULL) return;
  snprintf(statement, sizeof statement, "INSERT INTO %s DOCUMENTS ({'_id':'a'})", collection);
  waiter_init(&w);
  zeltoffi_transaction_execute_async_throws(t, statement, NULL, 0, executed);
  r = waiter_finish(&w, statement);
  if (r != NULL) zeltoffi_query_result_free(r);
  waiter_init(&w);
  zeltoffi_transaction_complete_async_throws(
      t, commit ? TRANSACTION_COMPLETION_ACTION_COMMIT : TRANSACTION_COMPLETION_ACTION_ROLLBACK, completed);
  (void)waiter_finish(&w, "complete");
  zeltoffi_transaction_free(t);
}

static void rolled_back_collections_read_as_empty(Zelto_t *zelto) {
  create_in_transaction(zelto, "undone", 0);
  CHECK(count_rows(zelto, "SELECT * FROM undone") == 0);
  /* Created for good afterwards, it reads as what was committed. */
  create_in_transaction(zelto, "undone", 1);
  CHECK(count_rows(zelto, "SELECT * FROM undone") == 1);
}

enum { kThreads = 8, kRounds = 6 };

static Zelto_t *shared_zelto;

/* Each round: create a collection of its own (committed in odd rounds, rolled back in even
 * ones), then read that round's collection of every thread, whatever state it is in. Every read
 * succeeds; a collection that does not exist (yet, or any more) reads as empty. */
static void *stress_thread(void *arg) {
  long self = (long)arg;
  int round;
  for (round = 0; round < kRounds; round++) {
    char collection[64];
    long other;
    snprintf(collection, sizeof collection, "s_%ld_%d", self, round);
    create_in_transaction(shared_zelto, collection, round % 2);
    for (other = 0; other < kThreads; other++) {
      char statement[128];
      long n;
      snprintf(statement, sizeof statement, "SELECT * FROM s_%ld_%d", (self + other) % kThreads, round);
      n = count_rows(shared_zelto, statement);
      CHECK(n == 0 || n == 1);
      if (other == 0) CHECK(n == round % 2);
    }
  }
  return NULL;
}

static void threads_create_write_and_read(Zelto_t *zelto) {
  pthread_t threads[kThreads];
  long i;
  shared_zelto = zelto;
  for (i = 0; i < kThreads; i++) CHECK(pthread_create(&threads[i], NULL, stress_thread, (void *)i) == 0);
  for (i = 0; i < kThreads; i++) pthread_join(threads[i], NULL);
}

int main(void) {
  TempRoot root;
  Zelto_t *zelto;
  if (!temp_root_make(&root, "c_hostile_input")) return 1;
  zelto = open_default_instance(root.path);
  if (zelto == NULL) return 1;

  deep_documents_are_refused(zelto);
  numbers_read_as_json(zelto);
  rolled_back_collections_read_as_empty(zelto);
  threads_create_write_and_read(zelto);
  /* Still usable after all of it. */
  CHECK(count_rows(zelto, "SELECT * FROM nums") == 1);

  close_instance(zelto);
  temp_root_remove(&root);
  return checks_exit_status();
}
