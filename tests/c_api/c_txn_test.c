/* A C host that runs explicit transactions through the exported functions
 * alone: several statements in one transaction, commit and rollback, reads of
 * its own writes, the asynchronous continuations (each called once, then
 * freed), a forgotten handle, refused arguments and calls after close.
 * python3-cbor2 reads the CBOR the library hands out. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelto.h"

#include "c_check.h"
#include "c_txn_util.h"

/* Runs the statement with no transaction handle, so it sees committed data only. A failure is
   reported and counted here, and the caller gets NULL; otherwise the caller owns the result and
   must free it. */
static FfiQueryResult_t *exec_outside(Zelto_t *zelto, char const *statement) {
  slice_ref_uint8_t none = {NULL, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, none);
  if (r.error != NULL) {
    report_error(statement, r.error);
    zeltoffi_error_free(r.error);
    failures++;
    return NULL;
  }
  return r.value;
}

/* A failed statement yields (size_t)-1, the largest size_t, so it can't pass for an expected
   count, not even for 0. */
static size_t count_outside(Zelto_t *zelto, char const *statement) {
  FfiQueryResult_t *r = exec_outside(zelto, statement);
  size_t n;
  if (r == NULL) return (size_t)-1;
  n = zeltoffi_query_result_item_count(r);
  zeltoffi_query_result_free(r);
  return n;
}

/* ---- the outside CBOR reader */

/* Whether python3-cbor2 decodes the bytes into `d` such that the Python expression `test` holds. */
static int cbor_holds(uint8_t const *bytes, size_t len, char const *test) {
  char command[8192];
  char hex[4096];
  /* Each byte takes two hex digits and the text one terminator, so at most 2047 bytes fit (2 *
     2047 + 1 = 4095). Longer input counts as a test that does not hold. */
  if (2 * len + 1 > sizeof hex) return 0;
  to_hex(bytes, len, hex);
  /* The program stands in single quotes for the shell, so `test` may use double quotes but must
     not contain a single quote. When the expression is false, print writes the decoded value to
     stderr and returns None, and `or 1` turns that into exit status 1. */
  snprintf(command, sizeof command,
           "/usr/bin/python3 -c 'import sys, cbor2; d = cbor2.loads(bytes.fromhex(sys.argv[1])); "
           "sys.exit(0 if (%s) else (print(repr(d), file=sys.stderr) or 1))' %s",
           test, hex);
  return system(command) == 0;
}

/* Fetches the information map afresh on each call, so the same handle can be asked again after its
   state changed. The bytes belong to the caller and are freed once Python has read them. */
static int info_holds(FfiTransaction_t const *t, char const *test) {
  slice_boxed_uint8_t info = zeltoffi_transaction_info(t);
  int ok = cbor_holds(info.ptr, info.len, test);
  zelto_c_bytes_free(info);
  return ok;
}

/* The same for the instance's list of open transactions, which decodes to a list of maps; `d` in
   the test is that list. */
static int listing_holds(Zelto_t *zelto, char const *test) {
  slice_boxed_uint8_t all = zeltoffi_store_transactions(zelto);
  int ok = cbor_holds(all.ptr, all.len, test);
  zelto_c_bytes_free(all);
  return ok;
}

/* The transaction's id, as the information map has it, in `out` (37 bytes). */
static void id_of(FfiTransaction_t const *t, char *out) {
  slice_boxed_uint8_t info = zeltoffi_transaction_info(t);
  /* The id is the last entry: a 36-character text at the end of the map. */
  out[0] = '\0';
  /* Copies the tail of the encoded map instead of decoding it, which works only while the id stays
     the last key. several_statements_then_commit checks that key order. With fewer than 36 bytes
     `out` stays an empty string. */
  if (info.len >= 36) {
    memcpy(out, info.ptr + info.len - 36, 36);
    out[36] = '\0';
  }
  zelto_c_bytes_free(info);
}

/* ---- the cases */

static void several_statements_then_commit(Zelto_t *zelto) {
  FfiTransaction_t *t = begin(zelto, false, NULL);
  FfiQueryResult_t *first, *second, *read;
  if (t == NULL) return;
  /* Without a hint the map has exactly these two keys, in this order; the key \"hint\" is left out
     rather than set to null. */
  CHECK(info_holds(t, "list(d) == [\"is_read_only\", \"id\"] and d[\"is_read_only\"] is False and len(d[\"id\"]) == 36"));
  first = execute_ok(t, "INSERT INTO cars DOCUMENTS ({'_id': 'c1', 'color': 'blue'})", NULL, 0);
  second = execute_ok(t, "INSERT INTO cars DOCUMENTS ({'_id': 'c2', 'color': 'red'})", NULL, 0);
  /* Its own writes are visible inside the transaction... */
  read = execute_ok(t, "SELECT * FROM cars ORDER BY _id", NULL, 0);
  if (read != NULL) {
    CHECK(zeltoffi_query_result_item_count(read) == 2);
    CHECK(!zeltoffi_query_result_has_commit_id(read));
  }
  /* ... and nowhere else before the commit; no result claims a commit yet. */
  CHECK(count_outside(zelto, "SELECT * FROM cars") == 0);
  if (first != NULL) {
    CHECK(zeltoffi_query_result_mutated_document_id_count(first) == 1);
    CHECK(!zeltoffi_query_result_has_commit_id(first));
    CHECK(zeltoffi_query_result_commit_id(first) == 0);
  }
  CHECK(complete(t, TRANSACTION_COMPLETION_ACTION_COMMIT, NULL) == TRANSACTION_COMPLETION_ACTION_COMMIT);
  if (first != NULL && second != NULL && read != NULL) {
    /* The results are handles that learn of the commit afterwards: the same `first` that had no
       commit id above has one now. They must therefore stay unfreed until the transaction is
       completed. All three share one id, the SELECT's result included. */
    CHECK(zeltoffi_query_result_has_commit_id(first));
    CHECK(zeltoffi_query_result_commit_id(first) != 0);
    CHECK(zeltoffi_query_result_commit_id(second) == zeltoffi_query_result_commit_id(first));
    CHECK(zeltoffi_query_result_commit_id(read) == zeltoffi_query_result_commit_id(first));
  }
  CHECK(count_outside(zelto, "SELECT * FROM cars") == 2);
  /* A second completion finds nothing left to do and reports success. */
  CHECK(complete(t, TRANSACTION_COMPLETION_ACTION_COMMIT, NULL) == TRANSACTION_COMPLETION_ACTION_COMMIT);
  /* The answer echoes the action asked for, not what happened to the data: the two cars stay
     committed, and later cases count on them. */
  CHECK(complete(t, TRANSACTION_COMPLETION_ACTION_ROLLBACK, NULL) == TRANSACTION_COMPLETION_ACTION_ROLLBACK);
  /* A statement after completion finds no transaction. */
  CHECK(execute(t, "SELECT * FROM cars", NULL, 0, NULL) == NULL);
  zeltoffi_query_result_free(first);
  zeltoffi_query_result_free(second);
  zeltoffi_query_result_free(read);
  zeltoffi_transaction_free(t);
}

static void several_statements_then_rollback(Zelto_t *zelto) {
  /* {"id": "r1"} */
  static uint8_t const args[] = {0xA1, 0x62, 'i', 'd', 0x62, 'r', '1'};
  FfiTransaction_t *t = begin(zelto, false, "rollback case");
  FfiQueryResult_t *inserted, *updated;
  if (t == NULL) return;
  /* The id differs on each run, so it is compared with itself, which only requires that the key
     exists. A hint, when given, comes first in the map. */
  CHECK(info_holds(t, "d == {\"hint\": \"rollback case\", \"is_read_only\": False, \"id\": d[\"id\"]} and list(d)[0] == \"hint\""));
  inserted = execute_ok(t, "INSERT INTO cars DOCUMENTS ({'_id': :id, 'color': 'green'})", args, sizeof args);
  /* Changes c1, which the previous case committed as blue, so the rollback has an existing
     document to restore as well as a new one to drop. */
  updated = execute_ok(t, "UPDATE cars SET color = 'black' WHERE _id = 'c1'", NULL, 0);
  CHECK(complete(t, TRANSACTION_COMPLETION_ACTION_ROLLBACK, NULL) == TRANSACTION_COMPLETION_ACTION_ROLLBACK);
  if (inserted != NULL && updated != NULL) {
    CHECK(!zeltoffi_query_result_has_commit_id(inserted));
    CHECK(zeltoffi_query_result_commit_id(updated) == 0);
  }
  CHECK(count_outside(zelto, "SELECT * FROM cars WHERE _id = 'r1'") == 0);
  CHECK(count_outside(zelto, "SELECT * FROM cars WHERE color = 'black'") == 0);
  zeltoffi_query_result_free(inserted);
  zeltoffi_query_result_free(updated);
  zeltoffi_transaction_free(t);
}

static void read_only_transactions(Zelto_t *zelto) {
  /* An empty hint is not the same as no hint: \"\" is kept and gives a map of three entries, where
     NULL gives two. */
  FfiTransaction_t *t = begin(zelto, true, "");
  FfiErrorCode_t code;
  FfiQueryResult_t *r;
  char id[37];
  char test[256];
  if (t == NULL) return;
  CHECK(info_holds(t, "d[\"hint\"] == \"\" and d[\"is_read_only\"] is True and len(d) == 3"));
  /* Taken while the transaction is open, because the id is needed again after completion to show
     that the entry has left the listing. */
  id_of(t, id);
  snprintf(test, sizeof test,
           "any(e[\"id\"] == \"%s\" and e[\"is_read_only\"] is True and e[\"hint\"] == \"\" for e in d)", id);
  CHECK(listing_holds(zelto, test));
  r = execute_ok(t, "SELECT * FROM cars", NULL, 0);
  if (r != NULL) {
    /* The two cars are c1 and c2 from the commit case; the rolled-back r1 is not among them. */
    CHECK(zeltoffi_query_result_item_count(r) == 2);
    CHECK(!zeltoffi_query_result_has_commit_id(r));
  }
  zeltoffi_query_result_free(r);
  CHECK(execute(t, "DELETE FROM cars WHERE _id = 'c1'", NULL, 0, &code) == NULL);
  CHECK(code == FFI_ERROR_CODE_STORE_TRANSACTION_READ_ONLY);
  /* Committing a read transaction just ends it. */
  CHECK(complete(t, TRANSACTION_COMPLETION_ACTION_COMMIT, NULL) == TRANSACTION_COMPLETION_ACTION_COMMIT);
  /* Looks for this id rather than for an empty list, so other open transactions would not disturb
     the check. */
  snprintf(test, sizeof test, "all(e[\"id\"] != \"%s\" for e in d)", id);
  CHECK(listing_holds(zelto, test));
  zeltoffi_transaction_free(t);
}

/* A second writer's begin is answered only once the first writer has completed. */
static void writers_wait_for_the_write_slot(Zelto_t *zelto) {
  FfiTransaction_t *first = begin(zelto, false, "first");
  FfiTransactionOptions_t options = zeltoffi_store_begin_transaction_options_make();
  Waiter second;
  if (first == NULL) return;
  CHECK(listing_holds(zelto, "d[0][\"hint\"] == \"first\" and d[0][\"is_read_only\"] is False"));
  waiter_init(&second);
  /* Begun asynchronously because this thread also holds the first writer: waiting here for the
     answer would keep it from ever completing `first`. */
  zeltoffi_store_begin_transaction_async_throws(zelto, options, begin_cont(&second));
  /* Gives a wrongly granted begin time to show itself; the continuation must still be unanswered
     after the pause. */
  sleep_ms(300);
  CHECK(frees_now(&second) == 0);
  CHECK(complete(first, TRANSACTION_COMPLETION_ACTION_ROLLBACK, NULL) == TRANSACTION_COMPLETION_ACTION_ROLLBACK);
  /* Waits for the free, which follows the call, so the fields read next are final. The waiter
     lives on this stack and must not go out of scope before that. */
  CHECK(wait_freed(&second, 20000));
  CHECK(second.calls == 1 && second.error == NULL);
  if (second.value != NULL) {
    /* The second writer now holds the write slot itself and has to give it up, or the next case's
       begin would wait. */
    CHECK(complete(second.value, TRANSACTION_COMPLETION_ACTION_COMMIT, NULL) == TRANSACTION_COMPLETION_ACTION_COMMIT);
    zeltoffi_transaction_free(second.value);
  }
  waiter_destroy(&second);
  zeltoffi_transaction_free(first);
}

/* A write transaction whose handle is given back without completion must not keep the write
 * slot: the next writer commits promptly, and the forgotten writes never appear. */
static void freed_handle_releases_the_write_slot(Zelto_t *zelto) {
  FfiTransaction_t *forgotten = begin(zelto, false, "forgotten");
  FfiTransaction_t *next;
  FfiQueryResult_t *r;
  Waiter running;
  if (forgotten == NULL) return;
  r = execute_ok(forgotten, "INSERT INTO cars DOCUMENTS ({'_id': 'lost', 'color': 'grey'})", NULL, 0);
  zeltoffi_query_result_free(r);
  /* Freed while a statement still runs: the statement finishes and is answered. */
  waiter_init(&running);
  zeltoffi_transaction_execute_async_throws(forgotten, "SELECT * FROM cars", NULL, 0, exec_cont(&running));
  /* Nothing waits between starting the statement and this free, so the handle goes away while its
     continuation is still owed an answer. */
  zeltoffi_transaction_free(forgotten);
  CHECK(wait_freed(&running, 20000));
  CHECK(running.calls == 1 && running.error == NULL && running.value != NULL);
  if (running.value != NULL) {
    /* Three cars: c1, c2 and the transaction's own uncommitted \"lost\". */
    CHECK(zeltoffi_query_result_item_count(running.value) == 3);
    zeltoffi_query_result_free(running.value);
  }
  waiter_destroy(&running);

  next = begin(zelto, false, "next");
  if (next == NULL) return;
  r = execute_ok(next, "INSERT INTO cars DOCUMENTS ({'_id': 'c3', 'color': 'white'})", NULL, 0);
  zeltoffi_query_result_free(r);
  CHECK(complete(next, TRANSACTION_COMPLETION_ACTION_COMMIT, NULL) == TRANSACTION_COMPLETION_ACTION_COMMIT);
  zeltoffi_transaction_free(next);
  CHECK(count_outside(zelto, "SELECT * FROM cars WHERE _id = 'lost'") == 0);
  /* Three again, but now c1, c2 and c3; the check above makes sure that \"lost\" is not one of
     them. */
  CHECK(count_outside(zelto, "SELECT * FROM cars") == 3);
  /* A forgotten read transaction is ended too. */
  forgotten = begin(zelto, true, "forgotten read");
  zeltoffi_transaction_free(forgotten);
  /* Uses e.get because entries begun without a hint have no such key, and e[\"hint\"] would raise
     an error. */
  CHECK(listing_holds(zelto, "all(e.get(\"hint\") != \"forgotten read\" for e in d)"));
}

/* ---- refused arguments: each continuation is told once, with FFI_ERROR_CODE_UNKNOWN unless
 * said otherwise, and freed. */

static void expect_refused(Waiter *w, FfiErrorCode_t code) {
  CHECK(wait_freed(w, 5000));
  CHECK(w->calls == 1 && w->frees == 1);
  CHECK(w->error != NULL && zeltoffi_error_code(w->error) == code);
  CHECK(w->value == NULL);
}

/* Counted without a lock or a wait: the checks read these counters straight after the call, so a
   refusal must be delivered and its continuation freed before that call returns. */
static int bare_frees = 0;
static void bare_free(void *env) {
  (void)env;
  bare_frees++;
}
static int null_env_calls = 0;
static void null_env_call(void *env, FfiResult_TransactionCompletionAction_t r) {
  CHECK(env == NULL);
  CHECK(r.error != NULL && zeltoffi_error_code(r.error) == FFI_ERROR_CODE_UNKNOWN);
  /* The error passed to a continuation belongs to it, so it is freed here. */
  zeltoffi_error_free(r.error);
  null_env_calls++;
}

static void refused_arguments(Zelto_t *zelto) {
  FfiTransactionOptions_t options = zeltoffi_store_begin_transaction_options_make();
  FfiTransaction_t *t = begin(zelto, true, NULL);
  Waiter w;
  slice_boxed_uint8_t empty;
  /* The readable seven characters in front let one array serve twice: whole as a statement, and
     from offset 7 as a hint. The terminator is written out because a brace list of characters adds
     none. */
  static char const not_utf8[] = {'S', 'E', 'L', 'E', 'C', 'T', ' ', (char)0xC3, (char)0x28, 0};

  CHECK(!options.is_read_only && options.hint == NULL);

  waiter_init(&w);
  zeltoffi_store_begin_transaction_async_throws(NULL, options, begin_cont(&w));
  expect_refused(&w, FFI_ERROR_CODE_UNKNOWN);
  waiter_destroy(&w);

  /* A bool byte other than 0 or 1. */
  waiter_init(&w);
  /* Writes the byte directly, since assigning 2 to a bool would store 1 and the refusal would not
     be reached. */
  memset(&options.is_read_only, 2, 1);
  zeltoffi_store_begin_transaction_async_throws(zelto, options, begin_cont(&w));
  expect_refused(&w, FFI_ERROR_CODE_UNKNOWN);
  waiter_destroy(&w);
  /* Put back so that the next refusal can only come from the hint. */
  options.is_read_only = false;

  /* A hint that is not UTF-8. */
  waiter_init(&w);
  options.hint = not_utf8 + 7;
  zeltoffi_store_begin_transaction_async_throws(zelto, options, begin_cont(&w));
  expect_refused(&w, FFI_ERROR_CODE_UNKNOWN);
  waiter_destroy(&w);
  options.hint = NULL;

  waiter_init(&w);
  zeltoffi_transaction_execute_async_throws(NULL, "SELECT * FROM cars", NULL, 0, exec_cont(&w));
  expect_refused(&w, FFI_ERROR_CODE_UNKNOWN);
  waiter_destroy(&w);

  if (t != NULL) {
    waiter_init(&w);
    zeltoffi_transaction_execute_async_throws(t, NULL, NULL, 0, exec_cont(&w));
    expect_refused(&w, FFI_ERROR_CODE_UNKNOWN);
    waiter_destroy(&w);

    waiter_init(&w);
    zeltoffi_transaction_execute_async_throws(t, not_utf8, NULL, 0, exec_cont(&w));
    /* Malformed text in a statement is reported as a compilation error, unlike the malformed hint
       above, which gives FFI_ERROR_CODE_UNKNOWN. */
    expect_refused(&w, FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
    waiter_destroy(&w);

    /* Arguments that are not a map. */
    {
      static uint8_t const array_args[] = {0x81, 0x01};
      FfiErrorCode_t code;
      CHECK(execute(t, "SELECT * FROM cars", array_args, sizeof array_args, &code) == NULL);
      CHECK(code == FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS);
    }

    /* An action out of range. */
    waiter_init(&w);
    zeltoffi_transaction_complete_async_throws(t, 7, complete_cont(&w));
    expect_refused(&w, FFI_ERROR_CODE_UNKNOWN);
    waiter_destroy(&w);

    /* A continuation without `call` is freed and never called; one without an environment is
     * told of the refusal. */
    {
      /* `w` is already destroyed here and serves only as a non-null environment; bare_free ignores
         it, and nothing may read through it. */
      BoxDynFnMut1_void_FfiResult_TransactionCompletionAction_t no_call = {&w, NULL, bare_free};
      BoxDynFnMut1_void_FfiResult_TransactionCompletionAction_t no_env = {NULL, null_env_call, bare_free};
      zeltoffi_transaction_complete_async_throws(t, TRANSACTION_COMPLETION_ACTION_COMMIT, no_call);
      CHECK(bare_frees == 1);
      zeltoffi_transaction_complete_async_throws(t, TRANSACTION_COMPLETION_ACTION_COMMIT, no_env);
      /* The count runs on from the previous check: one free for no_call and one for no_env make 2. */
      CHECK(null_env_calls == 1 && bare_frees == 2);
    }
    CHECK(complete(t, TRANSACTION_COMPLETION_ACTION_COMMIT, NULL) == TRANSACTION_COMPLETION_ACTION_COMMIT);
  }

  empty = zeltoffi_transaction_info(NULL);
  CHECK(empty.len == 0);
  zelto_c_bytes_free(empty);
  empty = zeltoffi_store_transactions(NULL);
  CHECK(empty.len == 0);
  zelto_c_bytes_free(empty);
  zeltoffi_transaction_free(NULL);
  zeltoffi_transaction_free(t);
}

static void after_close(Zelto_t *zelto, FfiTransaction_t *completed) {
  FfiTransactionOptions_t options = zeltoffi_store_begin_transaction_options_make();
  Waiter w;
  FfiErrorCode_t code;

  waiter_init(&w);
  zeltoffi_store_begin_transaction_async_throws(zelto, options, begin_cont(&w));
  expect_refused(&w, FFI_ERROR_CODE_UNKNOWN);
  waiter_destroy(&w);

  CHECK(execute(completed, "SELECT * FROM cars", NULL, 0, &code) == NULL);
  CHECK(code == FFI_ERROR_CODE_UNKNOWN);
  /* Before close, completing a finished transaction again reports success; after close the same
     call is refused, and the helper returns -1. */
  CHECK(complete(completed, TRANSACTION_COMPLETION_ACTION_COMMIT, &code) == -1);
  CHECK(code == FFI_ERROR_CODE_UNKNOWN);
  /* A closed instance still answers with an encoded empty list, whereas a NULL instance gives zero
     bytes, which Python could not decode. */
  CHECK(listing_holds(zelto, "d == []"));
}

int main(void) {
  TempRoot root;
  Zelto_t *zelto;
  FfiTransaction_t *kept;

  if (!temp_root_make(&root, "c_txn")) return 2;
  zelto = open_default_instance(root.path);
  if (zelto == NULL) return 1;

  /* The cases share one instance and the cars collection, so their order matters: the first leaves
     c1 and c2, the next three keep that count at 2, and the fifth adds c3. */
  several_statements_then_commit(zelto);
  several_statements_then_rollback(zelto);
  read_only_transactions(zelto);
  writers_wait_for_the_write_slot(zelto);
  freed_handle_releases_the_write_slot(zelto);
  refused_arguments(zelto);

  kept = begin(zelto, true, NULL);
  if (kept != NULL) CHECK(complete(kept, TRANSACTION_COMPLETION_ACTION_COMMIT, NULL) == TRANSACTION_COMPLETION_ACTION_COMMIT);
  /* The kept handle outlives the shutdown so that after_close can use it, and it is freed before
     the instance itself. */
  zelto_shutdown(zelto);
  if (kept != NULL) {
    after_close(zelto, kept);
    zeltoffi_transaction_free(kept);
  }
  zelto_free(zelto);

  temp_root_remove(&root);
  if (checks_exit_status() != 0) return 1;
  printf("all transaction checks passed\n");
  return 0;
}
