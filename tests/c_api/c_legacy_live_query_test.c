/* A C host of the older live queries: a query of the older language paced by
 * the host, one document followed without pacing, a ZQL SELECT delivering
 * query results, the host context given back as often as it was taken, and
 * refused input. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelto.h"

#include "c_check.h"

/* What one live query's callback saw, guarded by its own lock. */
typedef struct Seen {
  pthread_mutex_t mu;
  int retains;
  int releases;
  int events;
  int in_callback;
  int overlapped;
  int last_initial;
  size_t last_documents;
  size_t last_old_documents;
  int last_old_null;
  size_t last_insertions;
  size_t last_deletions;
  int last_diff_null;
  char last_first_id[16];
} Seen;

static void seen_init(Seen *s) {
  memset(s, 0, sizeof *s);
  pthread_mutex_init(&s->mu, NULL);
}

static void retain_ctx(void *ctx) {
  Seen *s = ctx;
  pthread_mutex_lock(&s->mu);
  s->retains++;
  pthread_mutex_unlock(&s->mu);
}

static void release_ctx(void *ctx) {
  Seen *s = ctx;
  pthread_mutex_lock(&s->mu);
  s->releases++;
  pthread_mutex_unlock(&s->mu);
}

static void free_documents(Vec_CDocument_ptr_t v) {
  size_t i;
  if (v.ptr == NULL) return;
  for (i = 0; i < v.len; i++) zelto_document_free(v.ptr[i]);
  zelto_sparse_vec_documents_free(v);
}

static void on_event(void *ctx, CLiveQueryEvent_t event) {
  Seen *s = ctx;
  struct timespec pause = {0, 2000000};
  pthread_mutex_lock(&s->mu);
  if (s->in_callback) s->overlapped = 1;
  s->in_callback = 1;
  s->events++;
  s->last_initial = event.is_initial;
  s->last_documents = event.documents.len;
  s->last_old_null = event.old_documents.ptr == NULL;
  s->last_old_documents = event.old_documents.len;
  s->last_diff_null = event.insertions.ptr == NULL && event.deletions.ptr == NULL && event.updates.ptr == NULL &&
                      event.moves.ptr == NULL;
  s->last_insertions = event.insertions.len;
  s->last_deletions = event.deletions.len;
  s->last_first_id[0] = '\0';
  if (event.documents.len > 0) {
    slice_boxed_uint8_t id = zelto_document_id(event.documents.ptr[0]);
    if (id.len >= 2 && id.len < sizeof s->last_first_id) {
      memcpy(s->last_first_id, id.ptr + 1, id.len - 1); /* a short CBOR text: skip its head */
      s->last_first_id[id.len - 1] = '\0';
    }
    zelto_c_bytes_free(id);
  }
  pthread_mutex_unlock(&s->mu);
  nanosleep(&pause, NULL);
  pthread_mutex_lock(&s->mu);
  s->in_callback = 0;
  pthread_mutex_unlock(&s->mu);
  free_documents(event.documents);
  free_documents(event.old_documents);
  zelto_free_indices(event.insertions.ptr, event.insertions.len);
  zelto_free_indices(event.deletions.ptr, event.deletions.len);
  zelto_free_indices(event.updates.ptr, event.updates.len);
  zelto_free_indices(event.moves.ptr, event.moves.len);
}

static void on_result(void *ctx, FfiQueryResult_t *result) {
  Seen *s = ctx;
  pthread_mutex_lock(&s->mu);
  s->events++;
  s->last_documents = zeltoffi_query_result_item_count(result);
  pthread_mutex_unlock(&s->mu);
  zeltoffi_query_result_free(result);
}

static int events_of(Seen *s) {
  int n;
  pthread_mutex_lock(&s->mu);
  n = s->events;
  pthread_mutex_unlock(&s->mu);
  return n;
}

/* Waits up to five seconds for `n` events. */
static int wait_events(Seen *s, int n) {
  int i;
  struct timespec pause = {0, 5000000};
  for (i = 0; i < 1000; i++) {
    if (events_of(s) >= n) return 1;
    nanosleep(&pause, NULL);
  }
  fprintf(stderr, "saw %d events, want %d\n", events_of(s), n);
  return 0;
}

/* Waits until every retain was matched by a release. */
static int wait_balanced(Seen *s) {
  int i, ok = 0;
  struct timespec pause = {0, 5000000};
  for (i = 0; i < 1000 && !ok; i++) {
    pthread_mutex_lock(&s->mu);
    ok = s->retains > 0 && s->retains == s->releases;
    pthread_mutex_unlock(&s->mu);
    if (!ok) nanosleep(&pause, NULL);
  }
  if (!ok) fprintf(stderr, "retains %d, releases %d\n", s->retains, s->releases);
  return ok;
}

static void quiet(void) {
  struct timespec pause = {0, 100000000};
  nanosleep(&pause, NULL);
}

static void drop_message(void) {
  char_p_boxed_t m = zelto_error_message();
  if (m != NULL) zelto_c_string_free(m);
}

static int insert(Zelto_t *zelto, char id, uint8_t n) {
  uint8_t doc[] = {0xA2, 0x63, '_', 'i', 'd', 0x61, (uint8_t)id, 0x61, 'n', n};
  DocIdResult_t r = zelto_collection_insert_value(zelto, "cars", doc, sizeof doc, WRITE_STRATEGY_MERGE, NULL, NULL);
  if (r.status_code != 0) {
    drop_message();
    return r.status_code;
  }
  zelto_c_bytes_free(r.id);
  return 0;
}

static COrderByParam_t const kByNDescending[] = {{"n", 2}};

/* An older-language query paced by the host: nothing before start, the
 * initial event, changes held back until the signal, then one diff. */
static void paced_query(Zelto_t *zelto) {
  static Seen s; /* callbacks queued before a stop may still run after the function returns */
  CLiveQueryIdResult_t r;
  seen_init(&s);
  CHECK(insert(zelto, 'a', 1) == 0);
  CHECK(insert(zelto, 'b', 5) == 0);
  r = zelto_live_query_register_str(zelto, "cars", "n > 2", NULL, 0, kByNDescending, 1, -1, 0, 1, &s, retain_ctx,
                                    release_ctx, on_event);
  CHECK(r.status == 0);
  CHECK(r.id > 0);
  quiet();
  CHECK(events_of(&s) == 0);

  CHECK(zelto_live_query_start(zelto, r.id) == 0);
  CHECK(wait_events(&s, 1));
  pthread_mutex_lock(&s.mu);
  CHECK(s.last_initial);
  CHECK(s.last_documents == 1);
  CHECK(s.last_old_null);
  CHECK(s.last_diff_null);
  CHECK(strcmp(s.last_first_id, "b") == 0);
  pthread_mutex_unlock(&s.mu);

  /* Two changes while the host is busy: no call until it signals, then one
   * with the latest documents, the one in front first. */
  CHECK(insert(zelto, 'c', 9) == 0);
  CHECK(insert(zelto, 'd', 7) == 0);
  quiet();
  CHECK(events_of(&s) == 1);
  zelto_live_query_signal_available_next(zelto, r.id);
  CHECK(wait_events(&s, 2));
  quiet();
  pthread_mutex_lock(&s.mu);
  CHECK(s.events == 2);
  CHECK(!s.last_initial);
  CHECK(s.last_documents == 3);
  CHECK(s.last_old_documents == 1);
  CHECK(s.last_insertions == 2);
  CHECK(s.last_deletions == 0);
  CHECK(strcmp(s.last_first_id, "c") == 0);
  pthread_mutex_unlock(&s.mu);

  /* A change that leaves the result as it was delivers nothing. */
  zelto_live_query_signal_available_next(zelto, r.id);
  CHECK(insert(zelto, 'a', 0) == 0);
  quiet();
  CHECK(events_of(&s) == 2);

  zelto_live_query_stop(zelto, r.id);
  CHECK(wait_balanced(&s));
  CHECK(insert(zelto, 'e', 8) == 0);
  quiet();
  CHECK(events_of(&s) == 2);
}

/* One document that does not exist yet, without pacing; a limit and offset. */
static void single_document_and_limits(Zelto_t *zelto) {
  static Seen s, lim;
  uint8_t const id_z[] = {0x61, 'z'};
  CLiveQueryIdResult_t r;
  int i;
  seen_init(&s);
  r = zelto_live_query_register_by_id(zelto, "cars", id_z, sizeof id_z, 0, &s, retain_ctx, release_ctx, on_event);
  CHECK(r.status == 0);
  CHECK(zelto_live_query_start(zelto, r.id) == 0);
  CHECK(wait_events(&s, 1));
  pthread_mutex_lock(&s.mu);
  CHECK(s.last_initial);
  CHECK(s.last_documents == 0);
  pthread_mutex_unlock(&s.mu);
  /* Unpaced: every change is delivered, one at a time and in order. */
  for (i = 1; i <= 5; i++) CHECK(insert(zelto, 'z', (uint8_t)i) == 0);
  CHECK(wait_events(&s, 2));
  quiet();
  pthread_mutex_lock(&s.mu);
  CHECK(s.last_documents == 1);
  CHECK(!s.overlapped);
  pthread_mutex_unlock(&s.mu);
  zelto_live_query_stop(zelto, r.id);
  CHECK(wait_balanced(&s));

  /* n > 0 ordered by n descending: c(9) d(7) e(8) b(5) z(5) ...; offset 1, limit 2. */
  seen_init(&lim);
  r = zelto_live_query_register_str(zelto, "cars", "n > 0", NULL, 0, kByNDescending, 1, 2, 1, 0, &lim, NULL, NULL,
                                    on_event);
  CHECK(r.status == 0);
  CHECK(zelto_live_query_start(zelto, r.id) == 0);
  CHECK(wait_events(&lim, 1));
  pthread_mutex_lock(&lim.mu);
  CHECK(lim.last_documents == 2);
  CHECK(strcmp(lim.last_first_id, "e") == 0);
  pthread_mutex_unlock(&lim.mu);
  zelto_live_query_stop(zelto, r.id);
}

/* A ZQL SELECT delivers query results. */
static void zql_form(Zelto_t *zelto) {
  static Seen s; /* callbacks queued before a stop may still run after the function returns */
  FfiResult_int64_t r;
  seen_init(&s);
  r = zeltoffi_try_experimental_register_change_observer_str(zelto, "SELECT * FROM cars WHERE n >= 8", NULL, 0, 0,
                                                             &s, retain_ctx, release_ctx, on_result);
  CHECK(r.error == NULL);
  if (r.error != NULL) {
    zeltoffi_error_free(r.error);
    return;
  }
  CHECK(zelto_live_query_start(zelto, r.value) == 0);
  CHECK(wait_events(&s, 1));
  CHECK(s.last_documents == 2);
  CHECK(insert(zelto, 'f', 10) == 0);
  CHECK(wait_events(&s, 2));
  pthread_mutex_lock(&s.mu);
  CHECK(s.last_documents == 3);
  pthread_mutex_unlock(&s.mu);
  zelto_live_query_stop(zelto, r.value);
  CHECK(wait_balanced(&s));
}

static void refused(Zelto_t *zelto) {
  static Seen s; /* callbacks queued before a stop may still run after the function returns */
  CLiveQueryIdResult_t r;
  FfiResult_int64_t t;
  uint8_t const id_float[] = {0xF9, 0x3C, 0x00};
  char const bad_utf8[] = {'n', ' ', '>', ' ', (char)0xFF, 0};
  seen_init(&s);

  r = zelto_live_query_register_str(zelto, "cars", "n > (", NULL, 0, kByNDescending, 0, -1, 0, 1, &s, retain_ctx,
                                    release_ctx, on_event);
  CHECK(r.status != 0);
  CHECK(r.id == 3134193706);
  {
    char_p_boxed_t m = zelto_error_message();
    CHECK(m != NULL && strlen(m) > 0);
    if (m != NULL) zelto_c_string_free(m);
  }
  /* Each refusal returns the failure id; the context is never kept. */
  r = zelto_live_query_register_str(NULL, "cars", "true", NULL, 0, kByNDescending, 0, -1, 0, 1, &s, retain_ctx,
                                    release_ctx, on_event);
  CHECK(r.status != 0 && r.id == 3134193706);
  drop_message();
  r = zelto_live_query_register_str(zelto, NULL, "true", NULL, 0, kByNDescending, 0, -1, 0, 1, &s, retain_ctx,
                                    release_ctx, on_event);
  CHECK(r.status != 0 && r.id == 3134193706);
  drop_message();
  r = zelto_live_query_register_str(zelto, "cars", NULL, NULL, 0, kByNDescending, 0, -1, 0, 1, &s, retain_ctx,
                                    release_ctx, on_event);
  CHECK(r.status != 0);
  drop_message();
  r = zelto_live_query_register_str(zelto, "cars", bad_utf8, NULL, 0, kByNDescending, 0, -1, 0, 1, &s, retain_ctx,
                                    release_ctx, on_event);
  CHECK(r.status != 0);
  drop_message();
  r = zelto_live_query_register_str(zelto, "cars", "true", NULL, 0, NULL, 3, -1, 0, 1, &s, retain_ctx, release_ctx,
                                    on_event);
  CHECK(r.status != 0);
  drop_message();
  r = zelto_live_query_register_str(zelto, "cars", "true", NULL, 0, kByNDescending, 0, -1, 0, 1, &s, retain_ctx,
                                    release_ctx, NULL);
  CHECK(r.status != 0);
  drop_message();
  r = zelto_live_query_register_str(zelto, "cars", "true", NULL, 0, kByNDescending, 0, -1, 0, 1, &s, retain_ctx, NULL,
                                    on_event);
  CHECK(r.status != 0);
  drop_message();
  r = zelto_live_query_register_by_id(zelto, "cars", NULL, 0, 1, &s, retain_ctx, release_ctx, on_event);
  CHECK(r.status != 0);
  drop_message();
  r = zelto_live_query_register_by_id(zelto, "cars", id_float, sizeof id_float, 1, &s, retain_ctx, release_ctx,
                                      on_event);
  CHECK(r.status != 0);
  drop_message();
  t = zeltoffi_try_experimental_register_change_observer_str(zelto, "DELETE FROM cars", NULL, 0, 0, &s, retain_ctx,
                                                             release_ctx, on_result);
  CHECK(t.error != NULL);
  if (t.error != NULL) zeltoffi_error_free(t.error);
  CHECK(s.retains == s.releases);

  /* Ids that name nothing. */
  CHECK(zelto_live_query_start(zelto, 999999) == 0);
  CHECK(zelto_live_query_start(zelto, -5) == 0);
  CHECK(zelto_live_query_start(NULL, 1) != 0);
  drop_message();
  zelto_live_query_signal_available_next(zelto, 999999);
  zelto_live_query_signal_available_next(NULL, 1);
  zelto_live_query_stop(zelto, 999999);
  zelto_live_query_stop(NULL, 1);
}

int main(void) {
  TempRoot root;
  Zelto_t *zelto;
  if (!temp_root_make(&root, "c_legacy_live_query")) return 1;
  zelto = open_default_instance(root.path);
  if (zelto != NULL) {
    paced_query(zelto);
    single_document_and_limits(zelto);
    zql_form(zelto);
    refused(zelto);
    zelto_free(zelto);
  }
  temp_root_remove(&root);
  return checks_exit_status();
}
