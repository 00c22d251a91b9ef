/* The quick start: opens an instance on a directory (default ./zelto-demo),
 * creates an index, inserts documents, runs a query, registers a live query
 * that prints each change of its result, inserts one more document to see the
 * change arrive, and closes the instance.
 *
 *   zelto_quickstart [--verbose] [DIRECTORY]
 *
 * The library's log lines go to the rotating files in the instance's
 * zelto_logs (DIRECTORY/zelto-<app id>/zelto_logs), its warnings and errors
 * to standard error as well; --verbose prints them there from INFO up.
 *
 * Written against include/zelto.h alone, as any host would be. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelto.h"

static int fail(char const *what, FfiError_t *error) {
  char_p_boxed_t description = zeltoffi_error_description(error);
  fprintf(stderr, "%s failed: %s\n", what, description);
  zelto_c_string_free(description);
  zeltoffi_error_free(error);
  return 1;
}

/* Prints every item of a result as JSON, one per line, indented. */
static void print_items(FfiQueryResult_t const *result) {
  size_t count = zeltoffi_query_result_item_count(result);
  size_t i;
  for (i = 0; i < count; i++) {
    FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(result, i);
    char_p_boxed_t json = zeltoffi_query_result_item_json(item);
    printf("    %s\n", json);
    zelto_c_string_free(json);
    zeltoffi_query_result_item_free(item);
  }
}

/* Runs one statement without arguments; prints its rows when `show` is set. */
static int exec(Zelto_t *zelto, char const *statement, int show) {
  slice_ref_uint8_t no_args = {NULL, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, no_args);
  if (r.error != NULL) return fail(statement, r.error);
  printf("%s\n", statement);
  if (show) print_items(r.value);
  zeltoffi_query_result_free(r.value);
  return 0;
}

/* What the live query's change handler shares with main (its environment):
 * how many results have arrived, so main can wait for the one its insert
 * causes. */
typedef struct {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int count;
} Deliveries;

/* Runs on one of the library's callback threads, never twice at once. */
static void on_change(void *env, FfiQueryResult_t *result, ArcDynFn0_void_t signal_next) {
  Deliveries *deliveries = env;
  pthread_mutex_lock(&deliveries->lock);
  printf("live query: %zu blue car(s)\n", zeltoffi_query_result_item_count(result));
  print_items(result);
  fflush(stdout);
  pthread_mutex_unlock(&deliveries->lock);
  zeltoffi_query_result_free(result);
  /* Ready for the next result; the library holds back changes until then.
   * Signalled before main hears of this result, so that main cannot be
   * closing the instance while the signal is still on its way (the library
   * warns of a signal that meets an instance shutting down). */
  signal_next.call(signal_next.env_ptr);
  signal_next.release(signal_next.env_ptr);
  pthread_mutex_lock(&deliveries->lock);
  deliveries->count++;
  pthread_cond_broadcast(&deliveries->changed);
  pthread_mutex_unlock(&deliveries->lock);
}

/* Called once when the library lets the handler go; `env` belongs to main. */
static void on_free(void *env) { (void)env; }

/* Waits up to 10 seconds until `want` results have arrived. */
static int wait_for(Deliveries *deliveries, int want) {
  struct timespec deadline;
  int ok;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&deliveries->lock);
  while (deliveries->count < want &&
         pthread_cond_timedwait(&deliveries->changed, &deliveries->lock, &deadline) == 0) {
  }
  ok = deliveries->count >= want;
  pthread_mutex_unlock(&deliveries->lock);
  return ok;
}

int main(int argc, char **argv) {
  char const *directory = "./zelto-demo";
  int verbose = 0, given = 0, i;
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened;
  FfiResult_FfiStoreObserver_ptr_t observed;
  static Deliveries deliveries = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
  BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t handler = {&deliveries, on_change, on_free};
  slice_ref_uint8_t no_args = {NULL, 0};
  Zelto_t *zelto;
  int status = 0;

  for (i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--verbose") == 0) {
      verbose = 1;
    } else if (argv[i][0] == '-' || given++) {
      fprintf(stderr, "usage: %s [--verbose] [DIRECTORY]\n", argv[0]);
      return 2;
    } else {
      directory = argv[i];
    }
  }
  if (!verbose) {
    /* Warnings and errors only, such as a ZELTO_ setting that cannot be used:
     * the level is kept for when logging starts. */
    zelto_logger_minimum_log_level(ZELTO_LOG_LEVEL_WARNING);
  }

  opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, directory);
  zelto_c_bytes_free(config);
  if (opened.error != NULL) return fail("opening the instance", opened.error);
  zelto = opened.value;
  printf("opened an instance in %s\n", directory);

  /* Documents are JSON-like; re-running the demo replaces its documents. */
  if (exec(zelto, "CREATE INDEX IF NOT EXISTS cars_by_color ON cars (color)", 0) ||
      exec(zelto,
           "INSERT INTO cars DOCUMENTS ({'_id': 'a', 'make': 'Volta', 'color': 'blue'}), "
           "({'_id': 'b', 'make': 'Korra', 'color': 'red'}), ({'_id': 'c', 'make': 'Ondin', 'color': 'blue'}) "
           "ON ID CONFLICT DO UPDATE",
           0) ||
      exec(zelto, "DELETE FROM cars WHERE _id = 'd'", 0) ||
      exec(zelto, "SELECT make, color FROM cars WHERE color = 'blue' ORDER BY make", 1)) {
    status = 1;
    goto close;
  }

  observed = zeltoffi_store_register_observer_throws(zelto, "SELECT * FROM cars WHERE color = 'blue' ORDER BY _id",
                                                     no_args, handler);
  if (observed.error != NULL) {
    status = fail("registering the live query", observed.error);
    goto close;
  }
  if (!wait_for(&deliveries, 1)) {
    fprintf(stderr, "the live query's first result did not arrive\n");
    status = 1;
  } else if (exec(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 'd', 'make': 'Sarel', 'color': 'blue'})", 0) ||
             !wait_for(&deliveries, 2)) {
    fprintf(stderr, "the live query did not see the new blue car\n");
    status = 1;
  }
  zeltoffi_store_observer_cancel(observed.value);
  zeltoffi_store_observer_free(observed.value);

close:
  zelto_shutdown(zelto);
  zelto_free(zelto);
  printf(status == 0 ? "closed the instance\n" : "closed the instance after a failure\n");
  return status;
}
