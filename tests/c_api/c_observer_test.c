/* A C host with a store observer: the first result, pacing through
 * signal_next, results that only ever grow while several threads insert at
 * once (each one a later commit than the last), read-back, listing,
 * cancellation, refused input and the calls after the instance is closed. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelto.h"

#include "c_check.h"
#include "c_txn_util.h"

/* Checks a store observer from a C host by letting on_change and on_free record into a Host and
   polling that record from the test thread. The Host's mutex guards counters shared between the
   handler and the waiting helpers. How a Host treats signal_next sets the pace: it either signals
   inside the handler, or keeps the latest closure until the test calls it. Each test function
   opens its own instance in the one root that main makes, so what an earlier function stored is
   there for the next, and their order matters. */
enum { kWriters = 4, kPerWriter = 25, kMaxEvents = 512 };

typedef struct Host {
  pthread_mutex_t mu;
  pthread_cond_t changed;
  size_t counts[kMaxEvents]; /* item count of each result, in arrival order */
  /* Keeps counting past kMaxEvents although counts stops filling there, so check it against
     kMaxEvents before using it as an index. */
  int events;
  /* Set while on_change is recording, including the moment it drops the mutex to call signal_next. */
  int in_call;
  /* Sticky: set once a call of on_change starts before the previous one has ended, and never
     reset. */
  int overlapped;
  int frees;
  int auto_signal;         /* call signal_next at once inside the handler */
  ArcDynFn0_void_t kept;   /* the latest signal_next while not auto-signalling */
  /* True while kept holds a reference that still has to be released; clear it after releasing, or
     on_change releases the same closure again. */
  int has_kept;
} Host;

/* Owns both the result and signal_next: it frees the first before taking the lock and either
   releases the second or stores it in the Host. The row count is therefore read up front, while
   the result still exists. */
static void on_change(void *env, FfiQueryResult_t *result, ArcDynFn0_void_t signal_next) {
  Host *host = env;
  size_t count = zeltoffi_query_result_item_count(result);
  size_t i;
  /* Every row is a map that reads back as JSON. */
  for (i = 0; i < count; i++) {
    FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(result, i);
    char_p_boxed_t json = zeltoffi_query_result_item_json(item);
    if (json[0] != '{') {
      fprintf(stderr, "row is not an object: %s\n", json);
      failures++;
    }
    /* The JSON text and the item are separate allocations, so each row frees both before the next
       is fetched. */
    zelto_c_string_free(json);
    zeltoffi_query_result_item_free(item);
  }
  CHECK(!zeltoffi_query_result_has_commit_id(result));
  zeltoffi_query_result_free(result);

  pthread_mutex_lock(&host->mu);
  /* Finding in_call already set means another call is inside its unlocked signal_next window
     below. */
  if (host->in_call) host->overlapped = 1;
  host->in_call = 1;
  if (host->events < kMaxEvents) host->counts[host->events] = count;
  host->events++;
  if (host->auto_signal) {
    /* The mutex is dropped around signal_next so that a delivery it sets off can enter on_change
       instead of blocking on mu; that is also what lets an overlap be seen. */
    pthread_mutex_unlock(&host->mu);
    signal_next.call(signal_next.env_ptr);
    signal_next.release(signal_next.env_ptr);
    pthread_mutex_lock(&host->mu);
  } else {
    /* Only the latest closure is kept, so the one it replaces gives up its reference here. */
    if (host->has_kept) host->kept.release(host->kept.env_ptr);
    host->kept = signal_next;
    host->has_kept = 1;
  }
  host->in_call = 0;
  pthread_cond_broadcast(&host->changed);
  pthread_mutex_unlock(&host->mu);
}

/* Counts instead of setting a flag, so that a handler freed twice shows up as 2 where the tests
   expect 1. */
static void on_free(void *env) {
  Host *host = env;
  pthread_mutex_lock(&host->mu);
  host->frees++;
  pthread_cond_broadcast(&host->changed);
  pthread_mutex_unlock(&host->mu);
}

/* The closure only borrows the Host, which has to stay alive until on_free has run. */
static BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t handler_of(Host *host) {
  BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t h = {host, on_change, on_free};
  return h;
}

/* Zeroing leaves auto_signal off, so a fresh Host keeps its signal_next and gets no further result
   until someone calls it. */
static void host_init(Host *host) {
  memset(host, 0, sizeof *host);
  pthread_mutex_init(&host->mu, NULL);
  pthread_cond_init(&host->changed, NULL);
}

/* Waits (up to 20 s) until the host has seen `events` results; whether it did. */
static int wait_events(Host *host, int events) {
  int ok;
  int waited = 0;
  pthread_mutex_lock(&host->mu);
  /* The lock is released for each sleep so that on_change can record; 2000 rounds of 10 ms make up
     the 20 s. */
  while (host->events < events && waited < 2000) {
    pthread_mutex_unlock(&host->mu);
    sleep_ms(10);
    waited++;
    pthread_mutex_lock(&host->mu);
  }
  ok = host->events >= events;
  pthread_mutex_unlock(&host->mu);
  return ok;
}

/* Waits until the latest result has `count` rows. */
static int wait_latest_count(Host *host, size_t count) {
  int waited = 0;
  int ok = 0;
  while (waited < 2000) {
    pthread_mutex_lock(&host->mu);
    /* The two bounds keep the index inside counts: with no result it would be -1, and past
       kMaxEvents nothing was stored. After three results the row count read is counts[2]. */
    ok = host->events > 0 && host->events <= kMaxEvents && host->counts[host->events - 1] == count;
    pthread_mutex_unlock(&host->mu);
    if (ok) return 1;
    sleep_ms(10);
    waited++;
  }
  return 0;
}

/* Takes the lock because the handler may be writing the counter from another thread at that
   moment. */
static int events_of(Host *host) {
  int n;
  pthread_mutex_lock(&host->mu);
  n = host->events;
  pthread_mutex_unlock(&host->mu);
  return n;
}

static int frees_of(Host *host) {
  int n;
  pthread_mutex_lock(&host->mu);
  n = host->frees;
  pthread_mutex_unlock(&host->mu);
  return n;
}

/* Runs a statement without arguments and drops its result. A failure is printed and counted but
   does not stop the test, so later checks still run. */
static void exec_ok(Zelto_t *zelto, char const *statement) {
  slice_ref_uint8_t none = {NULL, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, none);
  if (r.error != NULL) {
    char_p_boxed_t description = zeltoffi_error_description(r.error);
    fprintf(stderr, "statement \"%s\" failed: %s\n", statement, description);
    zelto_c_string_free(description);
    zeltoffi_error_free(r.error);
    failures++;
    return;
  }
  zeltoffi_query_result_free(r.value);
}

/* One per thread, so that no thread reads the loop variable that the starting thread goes on
   changing. */
typedef struct Writer {
  Zelto_t *zelto;
  int index;
} Writer;

/* Ids combine writer and step, for example 'w2_7' for the eighth insert of writer 2, so no two
   threads touch the same document and each insert adds one row. */
static void *write_documents(void *arg) {
  Writer *writer = arg;
  char statement[128];
  int i;
  for (i = 0; i < kPerWriter; i++) {
    snprintf(statement, sizeof statement, "INSERT INTO cars DOCUMENTS ({'_id': 'w%d_%d', 'n': %d})", writer->index, i,
             i);
    exec_ok(writer->zelto, statement);
  }
  return NULL;
}

/* Registers an observer that must be refused with `code`; its handler must be
 * freed before the call returns. */
static void register_fails(Zelto_t *zelto, char const *statement, slice_ref_uint8_t args, FfiErrorCode_t code) {
  /* The handler points at this stack variable, which is why the refusal has to free it before the
     call returns and why frees can be read below without waiting. */
  Host host;
  FfiResult_FfiStoreObserver_ptr_t r;
  host_init(&host);
  r = zeltoffi_store_register_observer_throws(zelto, statement, args, handler_of(&host));
  if (r.error == NULL) {
    /* A NULL statement is itself one of the tested inputs, and passing NULL to %s is undefined. */
    fprintf(stderr, "observer \"%s\" was not refused\n", statement ? statement : "(null)");
    failures++;
    zeltoffi_store_observer_cancel(r.value);
    zeltoffi_store_observer_free(r.value);
    return;
  }
  CHECK(r.value == NULL);
  if (zeltoffi_error_code(r.error) != code) {
    fprintf(stderr, "observer \"%s\": code %d, want %d\n", statement ? statement : "(null)",
            (int)zeltoffi_error_code(r.error), (int)code);
    failures++;
  }
  zeltoffi_error_free(r.error);
  CHECK(host.frees == 1);
}

/* A null pointer never matches, not even for a wanted length of 0, so absent arguments cannot pass
   for equal ones. */
static int bytes_equal(slice_boxed_uint8_t got, uint8_t const *want, size_t len) {
  return got.ptr != NULL && got.len == len && memcmp(got.ptr, want, len) == 0;
}

/* {"min": 1000} */
static uint8_t const kArgs[] = {0xa1, 0x63, 0x6d, 0x69, 0x6e, 0x19, 0x03, 0xe8};

static void observe(char const *root) {
  slice_ref_uint8_t no_args = {NULL, 0};
  slice_ref_uint8_t args = {kArgs, sizeof kArgs};
  Zelto_t *zelto = open_default_instance(root);
  FfiResult_FfiStoreObserver_ptr_t registered;
  FfiStoreObserver_t *observer;
  FfiStoreObserver_t *with_args = NULL;
  Vec_FfiStoreObserver_ptr_t listed;
  /* host is signalled and receives the growing results; quiet is never signalled while the
     instance is open, so its first signal_next is still held at the end. */
  Host host, quiet;
  pthread_t threads[kWriters];
  Writer writers[kWriters];
  int i, before;
  slice_boxed_uint8_t bytes;
  char_p_boxed_t text;

  if (zelto == NULL) return;
  host_init(&host);
  host_init(&quiet);

  registered = zeltoffi_store_register_observer_throws(zelto, "SELECT * FROM cars", no_args, handler_of(&host));
  if (registered.error != NULL) {
    char_p_boxed_t description = zeltoffi_error_description(registered.error);
    fprintf(stderr, "registration failed: %s\n", description);
    zelto_c_string_free(description);
    zeltoffi_error_free(registered.error);
    failures++;
    zelto_free(zelto);
    return;
  }
  /* Saved now because registered is reused for the second observer further down. */
  observer = registered.value;

  /* The first result: the collection is empty. */
  CHECK(wait_events(&host, 1));
  CHECK(wait_latest_count(&host, 0));

  /* Without signal_next, commits produce no further result. */
  exec_ok(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 'first', 'n': 0})");
  exec_ok(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 'second', 'n': 0})");
  /* Gives an unwanted result time to arrive; the count must still be 1 after two commits. */
  sleep_ms(300);
  CHECK(events_of(&host) == 1);
  /* One signal: one result, the latest state. */
  pthread_mutex_lock(&host.mu);
  /* Set under the lock and before the signal, so the result that follows already signals for
     itself and the observer keeps running from here on. */
  host.auto_signal = 1;
  CHECK(host.has_kept);
  if (host.has_kept) {
    /* Called with host.mu held, which works only because the result comes in on another thread:
       on_change needs the same mutex. */
    host.kept.call(host.kept.env_ptr);
    host.kept.release(host.kept.env_ptr);
    host.has_kept = 0;
  }
  pthread_mutex_unlock(&host.mu);
  CHECK(wait_events(&host, 2));
  CHECK(wait_latest_count(&host, 2));
  /* The two inserts made while unsignalled arrive as one result with 2 rows; there is none with 1
     row in between. */
  CHECK(host.counts[1] == 2);

  /* Several writers at once: every result holds at least what the one before did. */
  for (i = 0; i < kWriters; i++) {
    /* These entries and the thread ids live on this stack frame, so the threads are joined before
       anything else goes on. */
    writers[i].zelto = zelto;
    writers[i].index = i;
    CHECK(pthread_create(&threads[i], NULL, write_documents, &writers[i]) == 0);
  }
  for (i = 0; i < kWriters; i++) pthread_join(threads[i], NULL);
  /* 2 rows from before plus 4 writers times 25 inserts make 102. Commits may be merged into fewer
     results, so the final count is awaited, not a number of events. */
  CHECK(wait_latest_count(&host, 2 + kWriters * kPerWriter));
  pthread_mutex_lock(&host.mu);
  for (i = 1; i < host.events && i < kMaxEvents; i++) {
    /* Equal counts fail too: each insert adds a row, so a repeated count would mean a result that
       brought no newer commit. */
    if (host.counts[i] <= host.counts[i - 1]) {
      fprintf(stderr, "result %d has %zu rows after %zu\n", i, host.counts[i], host.counts[i - 1]);
      failures++;
    }
  }
  CHECK(!host.overlapped);
  pthread_mutex_unlock(&host.mu);

  /* Read-back and listing. */
  text = zeltoffi_store_observer_query_string(observer);
  CHECK(strcmp(text, "SELECT * FROM cars") == 0);
  zelto_c_string_free(text);
  /* Registered with an empty slice, so the arguments read back as a null pointer and there is
     nothing to free. */
  CHECK(zeltoffi_store_observer_query_arguments_cbor(observer).ptr == NULL);
  CHECK(zeltoffi_store_observer_query_arguments_json(observer).ptr == NULL);
  /* Kept until the listing below, where it tells this observer's entry apart from the other one. */
  bytes = zeltoffi_store_observer_id(observer);
  CHECK(bytes.len == 16);
  registered =
      zeltoffi_store_register_observer_throws(zelto, "SELECT * FROM cars WHERE n > :min", args, handler_of(&quiet));
  CHECK(registered.error == NULL);
  if (registered.error == NULL) {
    slice_boxed_uint8_t cbor, json;
    with_args = registered.value;
    cbor = zeltoffi_store_observer_query_arguments_cbor(with_args);
    json = zeltoffi_store_observer_query_arguments_json(with_args);
    CHECK(bytes_equal(cbor, kArgs, sizeof kArgs));
    /* The length 12 covers the JSON text without its terminating zero. */
    CHECK(bytes_equal(json, (uint8_t const *)"{\"min\":1000}", 12));
    zelto_c_bytes_free(cbor);
    zelto_c_bytes_free(json);
    CHECK(wait_events(&quiet, 1));
    CHECK(wait_latest_count(&quiet, 0));
  } else {
    zeltoffi_error_free(registered.error);
  }
  listed = zeltoffi_store_observers(zelto);
  CHECK(listed.len == 2);
  for (i = 0; i < (int)listed.len; i++) {
    slice_boxed_uint8_t id = zeltoffi_store_observer_id(listed.ptr[i]);
    if (id.len == 16 && memcmp(id.ptr, bytes.ptr, 16) == 0) {
      char_p_boxed_t listed_text = zeltoffi_store_observer_query_string(listed.ptr[i]);
      CHECK(strcmp(listed_text, "SELECT * FROM cars") == 0);
      zelto_c_string_free(listed_text);
    }
    zelto_c_bytes_free(id);
    /* Listed handles are the caller's own: each is freed here, then the array itself, while
       observer and with_args stay usable. */
    zeltoffi_store_observer_free(listed.ptr[i]);
  }
  zeltoffi_store_observers_free_sparse(listed);
  zelto_c_bytes_free(bytes);

  /* Cancelled: not listed, the handler freed, later commits unseen; twice is harmless. */
  CHECK(!zeltoffi_store_observer_is_cancelled(observer));
  zeltoffi_store_observer_cancel(observer);
  zeltoffi_store_observer_cancel(observer);
  CHECK(zeltoffi_store_observer_is_cancelled(observer));
  listed = zeltoffi_store_observers(zelto);
  CHECK(listed.len == 1);
  for (i = 0; i < (int)listed.len; i++) zeltoffi_store_observer_free(listed.ptr[i]);
  zeltoffi_store_observers_free_sparse(listed);
  /* Read after the cancel, so results that came in earlier do not count against the check below. */
  before = events_of(&host);
  /* The handler may be freed a little after cancel returns, so this allows it up to 200 times 10
     ms, or 2 s. */
  for (i = 0; i < 200 && frees_of(&host) == 0; i++) sleep_ms(10);
  CHECK(frees_of(&host) == 1);
  exec_ok(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 'late', 'n': 0})");
  sleep_ms(200);
  CHECK(events_of(&host) == before);

  /* Refused input: nothing registered, the handler freed at once. */
  register_fails(zelto, "UPDATE cars SET n = 1", no_args, FFI_ERROR_CODE_ZQL_UNSUPPORTED);
  register_fails(zelto, "SELECT * FROM", no_args, FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  /* These two bytes are not valid UTF-8; the refusal carries the same code as a statement that
     does not parse. */
  register_fails(zelto, "SELECT * FROM \xff\xfe", no_args, FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  register_fails(zelto, NULL, no_args, FFI_ERROR_CODE_UNKNOWN);
  register_fails(NULL, "SELECT * FROM cars", no_args, FFI_ERROR_CODE_UNKNOWN);
  {
    static uint8_t const not_a_map[] = {0x81, 0x01};
    slice_ref_uint8_t bad = {not_a_map, sizeof not_a_map};
    register_fails(zelto, "SELECT * FROM cars", bad, FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS);
  }
  {
    Host host2;
    BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t no_call;
    FfiResult_FfiStoreObserver_ptr_t r;
    host_init(&host2);
    no_call = handler_of(&host2);
    /* With no function to call, registration must fail yet still run free, or the host's
       environment would leak. */
    no_call.call = NULL;
    r = zeltoffi_store_register_observer_throws(zelto, "SELECT * FROM cars", no_args, no_call);
    CHECK(r.error != NULL && r.value == NULL);
    if (r.error != NULL) zeltoffi_error_free(r.error);
    CHECK(host2.frees == 1);
  }
  listed = zeltoffi_store_observers(zelto);
  /* Only with_args is left: none of the refused registrations may have added an entry. */
  CHECK(listed.len == 1);
  for (i = 0; i < (int)listed.len; i++) zeltoffi_store_observer_free(listed.ptr[i]);
  zeltoffi_store_observers_free_sparse(listed);
  /* A NULL handle counts as cancelled instead of being an error. */
  CHECK(zeltoffi_store_observer_is_cancelled(NULL));

  /* After close: registration refused, nothing listed, every handle cancelled. */
  zelto_shutdown(zelto);
  /* Closing must free the handler of an observer that was never cancelled; this waits up to 2 s
     for it. */
  for (i = 0; i < 200 && frees_of(&quiet) == 0; i++) sleep_ms(10);
  CHECK(frees_of(&quiet) == 1);
  /* The instance is shut down but not yet freed, so its pointer may still be passed in here and to
     the listing below. */
  register_fails(zelto, "SELECT * FROM cars", no_args, FFI_ERROR_CODE_UNKNOWN);
  listed = zeltoffi_store_observers(zelto);
  CHECK(listed.len == 0);
  zeltoffi_store_observers_free_sparse(listed);
  if (with_args != NULL) {
    CHECK(zeltoffi_store_observer_is_cancelled(with_args));
    zeltoffi_store_observer_free(with_args);
  }
  /* A kept signal_next may be called after close: it does nothing. */
  if (quiet.has_kept) {
    /* This is the closure from quiet's only result, held since before the shutdown; its reference
       still has to be released. */
    quiet.kept.call(quiet.kept.env_ptr);
    quiet.kept.release(quiet.kept.env_ptr);
  }
  zelto_free(zelto);
  /* A handle outlives its instance: it reads back and reports itself cancelled. */
  CHECK(zeltoffi_store_observer_is_cancelled(observer));
  zeltoffi_store_observer_cancel(observer);
  text = zeltoffi_store_observer_query_string(observer);
  CHECK(strcmp(text, "SELECT * FROM cars") == 0);
  zelto_c_string_free(text);
  zeltoffi_store_observer_free(observer);
}

/* Opens an instance in `root` and registers an observer of its system collection of indexes
 * that signals after each event; 0 (counted as a failure) when either fails. */
static int open_index_observer(char const *root, Zelto_t **zelto, FfiStoreObserver_t **observer, Host *host) {
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  slice_ref_uint8_t no_args = {NULL, 0};
  FfiResult_Zelto_ptr_t opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, root);
  FfiResult_FfiStoreObserver_ptr_t registered;
  /* config_ref only points into config, so the bytes can go only once the open call has returned. */
  zelto_c_bytes_free(config);
  if (opened.error != NULL) {
    zeltoffi_error_free(opened.error);
    failures++;
    return 0;
  }
  host_init(host);
  /* Has to be set before registering, since the first result may arrive at once; if that one were
     kept unsignalled, no later index would be reported. */
  host->auto_signal = 1;
  registered =
      zeltoffi_store_register_observer_throws(opened.value, "SELECT * FROM system:indexes", no_args, handler_of(host));
  CHECK(registered.error == NULL);
  if (registered.error != NULL) {
    zeltoffi_error_free(registered.error);
    /* The out parameters are still unset on this path, so the caller cannot close the instance and
       it is done here. */
    close_instance(opened.value);
    return 0;
  }
  *zelto = opened.value;
  *observer = registered.value;
  return 1;
}

/* Takes the observer down before its instance, the reverse of the order in which
   open_index_observer made them. */
static void close_index_observer(Zelto_t *zelto, FfiStoreObserver_t *observer) {
  zeltoffi_store_observer_cancel(observer);
  zeltoffi_store_observer_free(observer);
  close_instance(zelto);
}

/* An observer of the store's system collection of indexes is told when an index is created,
 * as an observer of documents is told of writes. */
static void observe_indexes(char const *root) {
  Zelto_t *zelto;
  FfiStoreObserver_t *observer;
  Host host;
  if (!open_index_observer(root, &zelto, &observer, &host)) return;
  CHECK(wait_events(&host, 1));
  CHECK(wait_latest_count(&host, 0));
  exec_ok(zelto, "CREATE INDEX by_n ON cars (n)");
  CHECK(wait_latest_count(&host, 1));
  close_index_observer(zelto, observer);
}

/* An index created inside a host's transaction reaches the listing's observers when the
 * transaction commits. */
static void observe_indexes_made_in_a_transaction(char const *root) {
  Zelto_t *zelto;
  FfiStoreObserver_t *observer;
  FfiTransaction_t *t;
  Host host;
  if (!open_index_observer(root, &zelto, &observer, &host)) return;
  CHECK(wait_events(&host, 1));
  /* The one index is by_n, left in this root by observe_indexes, so this function depends on
     running after it. */
  CHECK(wait_latest_count(&host, 1));
  t = begin(zelto, false, "index");
  if (t != NULL) {
    FfiQueryResult_t *r = execute_ok(t, "CREATE INDEX by_color ON cars (color)", NULL, 0);
    /* Only the result is released here; the index stays pending until the commit below. */
    if (r != NULL) zeltoffi_query_result_free(r);
    CHECK(complete(t, TRANSACTION_COMPLETION_ACTION_COMMIT, NULL) == TRANSACTION_COMPLETION_ACTION_COMMIT);
    zeltoffi_transaction_free(t);
  }
  /* by_n and by_color make 2, and the second is expected only once the commit has gone through. */
  CHECK(wait_latest_count(&host, 2));
  close_index_observer(zelto, observer);
}

/* The three tests share one root and must run in this order: the second expects no index yet, the
   third expects the one the second created. Failed checks only add up, and the exit status reports
   them at the end. */
int main(void) {
  TempRoot root;
  if (!temp_root_make(&root, "c_observer")) return 1;
  observe(root.path);
  observe_indexes(root.path);
  observe_indexes_made_in_a_transaction(root.path);
  temp_root_remove(&root);
  return checks_exit_status();
}
