/* Blocking forms of the asynchronous transaction calls for the C host tests: each waits
 * until its continuation was called once and freed. Include after c_check.h. */
#ifndef ZELTO_C_TXN_UTIL_H
#define ZELTO_C_TXN_UTIL_H

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zelto.h"

/* ---- waiting for a continuation */

typedef struct Waiter {
  /* Guards the fields below, since the continuation may run on another thread than the one
     waiting. */
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int calls;
  /* The wait ends on this count and not on `calls`, so that by then the library has let go of the
     waiter, which the blocking forms keep on their stack. */
  int frees;
  /* Owned by the waiter once recorded: waiter_destroy frees it, so read its code or text before
     that. */
  FfiError_t *error;
  /* Never freed here; the blocking forms pass it on to their caller. */
  void *value;
  TransactionCompletionAction_t action;
} Waiter;

static inline void waiter_init(Waiter *w) {
  /* Clears the counts and pointers, and has to come before the two inits, whose work it would
     wipe. */
  memset(w, 0, sizeof *w);
  pthread_mutex_init(&w->mu, NULL);
  pthread_cond_init(&w->cv, NULL);
}

static inline void waiter_destroy(Waiter *w) {
  if (w->error != NULL) zeltoffi_error_free(w->error);
  pthread_mutex_destroy(&w->mu);
  pthread_cond_destroy(&w->cv);
}

/* Signals nobody, because the waiting side looks at `frees` alone. */
static inline void record_call(Waiter *w, FfiError_t *error, void *value, TransactionCompletionAction_t action) {
  pthread_mutex_lock(&w->mu);
  w->calls++;
  w->error = error;
  w->value = value;
  w->action = action;
  pthread_mutex_unlock(&w->mu);
}

/* A begun or executed continuation has no action to report, so 0 fills the field; a completed one
   leaves `value` NULL instead. */
static inline void waiter_on_begun(void *env, FfiResult_FfiTransaction_ptr_t r) { record_call(env, r.error, r.value, 0); }
static inline void waiter_on_executed(void *env, FfiResult_FfiQueryResult_ptr_t r) { record_call(env, r.error, r.value, 0); }
static inline void waiter_on_completed(void *env, FfiResult_TransactionCompletionAction_t r) {
  record_call(env, r.error, NULL, r.value);
}

static inline void waiter_on_free(void *env) {
  Waiter *w = env;
  pthread_mutex_lock(&w->mu);
  w->frees++;
  /* Broadcast with the mutex held: the waiting thread cannot return, and then destroy `cv`, until
     the unlock below. */
  pthread_cond_broadcast(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

/* Whether the continuation was freed within `ms` milliseconds. */
static inline int wait_freed(Waiter *w, long ms) {
  struct timespec until;
  int done;
  /* pthread_cond_timedwait takes an absolute time, by default on this clock, so a spurious wakeup
     does not lengthen the wait. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  /* Nanoseconds must stay below one second: 1500 ms added to 10.7 s gives 11 s and 1200000000 ns,
     carried to 12.2 s. */
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&w->mu);
  while (w->frees == 0) {
    if (pthread_cond_timedwait(&w->cv, &w->mu, &until) == ETIMEDOUT) break;
  }
  /* Read again after a timeout, as the free may have been counted just before the mutex was
     retaken. */
  done = w->frees > 0;
  pthread_mutex_unlock(&w->mu);
  return done;
}

/* Looks without waiting, for a check that a continuation has or has not been freed yet. */
static inline int frees_now(Waiter *w) {
  int n;
  pthread_mutex_lock(&w->mu);
  n = w->frees;
  pthread_mutex_unlock(&w->mu);
  return n;
}

static inline BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr_t begin_cont(Waiter *w) {
  /* The same waiter serves as environment of both callbacks, so it has to outlive the free. */
  BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr_t c = {w, waiter_on_begun, waiter_on_free};
  return c;
}
static inline BoxDynFnMut1_void_FfiResult_FfiQueryResult_ptr_t exec_cont(Waiter *w) {
  BoxDynFnMut1_void_FfiResult_FfiQueryResult_ptr_t c = {w, waiter_on_executed, waiter_on_free};
  return c;
}
static inline BoxDynFnMut1_void_FfiResult_TransactionCompletionAction_t complete_cont(Waiter *w) {
  BoxDynFnMut1_void_FfiResult_TransactionCompletionAction_t c = {w, waiter_on_completed, waiter_on_free};
  return c;
}

static inline void report_error(char const *what, FfiError_t *error) {
  /* The text is a string of its own, released below; the error stays with its waiter. */
  char_p_boxed_t description = zeltoffi_error_description(error);
  fprintf(stderr, "%s failed: %s\n", what, description);
  zelto_c_string_free(description);
}

/* ---- blocking forms over the asynchronous calls */

static inline FfiTransaction_t *begin(Zelto_t *zelto, bool read_only, char const *hint) {
  Waiter w;
  /* Starts from the library's options and overrides just two of them. */
  FfiTransactionOptions_t options = zeltoffi_store_begin_transaction_options_make();
  FfiTransaction_t *t = NULL;
  options.is_read_only = read_only;
  options.hint = hint;
  waiter_init(&w);
  zeltoffi_store_begin_transaction_async_throws(zelto, options, begin_cont(&w));
  CHECK(wait_freed(&w, 20000));
  CHECK(w.calls == 1 && w.frees == 1);
  if (w.error != NULL) {
    report_error("begin", w.error);
    /* An error counts as a test failure here, while execute and complete hand its code to the
       caller. */
    failures++;
  } else {
    t = w.value;
  }
  waiter_destroy(&w);
  return t;
}

/* Runs a statement in `t`; the result, or NULL with the error's code in `*code`. */
static inline FfiQueryResult_t *execute(FfiTransaction_t *t, char const *statement, uint8_t const *args, size_t len,
                                 FfiErrorCode_t *code) {
  Waiter w;
  FfiQueryResult_t *result = NULL;
  waiter_init(&w);
  zeltoffi_transaction_execute_async_throws(t, statement, args, len, exec_cont(&w));
  CHECK(wait_freed(&w, 20000));
  CHECK(w.calls == 1 && w.frees == 1);
  /* Set first, so that a call without an error leaves 0 rather than an old code. */
  if (code != NULL) *code = 0;
  if (w.error != NULL) {
    if (code != NULL) *code = zeltoffi_error_code(w.error);
  } else {
    result = w.value;
  }
  waiter_destroy(&w);
  return result;
}

static inline FfiQueryResult_t *execute_ok(FfiTransaction_t *t, char const *statement, uint8_t const *args, size_t len) {
  /* Needs no initial value, since execute writes through every non-NULL `code`. */
  FfiErrorCode_t code;
  FfiQueryResult_t *r = execute(t, statement, args, len, &code);
  if (r == NULL) {
    fprintf(stderr, "statement \"%s\" failed with code %d\n", statement, (int)code);
    failures++;
  }
  return r;
}

/* The action the completion reports, or -1 with the error's code in `*code`. */
static inline int complete(FfiTransaction_t *t, TransactionCompletionAction_t action, FfiErrorCode_t *code) {
  Waiter w;
  int done = -1;
  waiter_init(&w);
  zeltoffi_transaction_complete_async_throws(t, action, complete_cont(&w));
  CHECK(wait_freed(&w, 20000));
  CHECK(w.calls == 1 && w.frees == 1);
  if (code != NULL) *code = 0;
  if (w.error != NULL) {
    if (code != NULL) *code = zeltoffi_error_code(w.error);
  } else {
    /* Tells the caller which action the completion reported, which is read from the result and not
       assumed to be the one requested. */
    done = w.action;
  }
  waiter_destroy(&w);
  return done;
}

#endif
