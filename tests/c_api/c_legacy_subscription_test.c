/* A C host with older subscriptions: added from query components and removed by giving them
 * again, seen by the sync-subscription listing when they carry a ZQL statement, the handle
 * variant, the ZQL shortcuts, refused input and the calls after the instance is closed. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelto.h"

#include "c_check.h"

/* {"color": "red"} */
static uint8_t const kArgs[] = {0xa1, 0x65, 'c', 'o', 'l', 'o', 'r', 0x63, 'r', 'e', 'd'};
/* {"color": "blue"} */
static uint8_t const kOtherArgs[] = {0xa1, 0x65, 'c', 'o', 'l', 'o', 'r', 0x64, 'b', 'l', 'u', 'e'};
static uint8_t const kNotAMap[] = {0x81, 0x01};
static uint8_t const kNotCbor[] = {0xff};
static COrderByParam_t const kOrder[] = {{"make", 1}, {"year", 2}};

static size_t listed(Zelto_t *zelto, char const *text) {
  Vec_FfiSyncSubscription_ptr_t all = zeltoffi_sync_subscriptions(zelto);
  size_t i, n = 0;
  for (i = 0; i < all.len; i++) {
    char_p_boxed_t q = zeltoffi_sync_subscription_query_string(all.ptr[i]);
    if (text == NULL || strcmp(q, text) == 0) n++;
    zelto_c_string_free(q);
    zeltoffi_sync_subscription_free(all.ptr[i]);
  }
  zeltoffi_sync_subscriptions_free_sparse(all);
  return n;
}

/* The older status, and the message it left when `message` is given. */
static void status_is(int32_t got, int32_t want, char const *message, int line) {
  if (got != want) {
    fprintf(stderr, "line %d: status %d, want %d\n", line, got, want);
    failures++;
  }
  if (message != NULL) {
    char_p_boxed_t text = zelto_error_message();
    if (text == NULL || strstr(text, message) == NULL) {
      fprintf(stderr, "line %d: message \"%s\", want \"%s\"\n", line, text ? text : "(null)", message);
      failures++;
    }
    zelto_c_string_free(text);
  }
}
#define STATUS(got, want, message) status_is((got), (want), (message), __LINE__)

static void code_is(FfiError_t *error, FfiErrorCode_t want, int line) {
  if (want == (FfiErrorCode_t)-1) {
    if (error != NULL) {
      char_p_boxed_t d = zeltoffi_error_description(error);
      fprintf(stderr, "line %d: unexpected error %s\n", line, d);
      zelto_c_string_free(d);
      failures++;
    }
  } else if (error == NULL) {
    fprintf(stderr, "line %d: no error, want code %d\n", line, (int)want);
    failures++;
  } else if (zeltoffi_error_code(error) != want) {
    fprintf(stderr, "line %d: code %d, want %d\n", line, (int)zeltoffi_error_code(error), (int)want);
    failures++;
  }
  if (error != NULL) zeltoffi_error_free(error);
}
#define CODE(error, want) code_is((error), (want), __LINE__)
#define NO_ERROR ((FfiErrorCode_t)-1)

/* The error lines the library logged, whatever thread logged them. */
static pthread_mutex_t errors_mutex = PTHREAD_MUTEX_INITIALIZER;
static char errors[8][512];
static size_t error_count;

static void record_error(ZeltoLogLevel_t level, char const *message) {
  if (level != ZELTO_LOG_LEVEL_ERROR) return;
  pthread_mutex_lock(&errors_mutex);
  if (error_count < sizeof errors / sizeof errors[0]) {
    snprintf(errors[error_count], sizeof errors[0], "%s", message);
    error_count++;
  }
  pthread_mutex_unlock(&errors_mutex);
}

/* How many of the recorded error lines hold `text`; they are forgotten afterwards. */
static size_t errors_holding(char const *text) {
  size_t i, n = 0;
  pthread_mutex_lock(&errors_mutex);
  for (i = 0; i < error_count; i++) n += strstr(errors[i], text) != NULL;
  error_count = 0;
  pthread_mutex_unlock(&errors_mutex);
  return n;
}

/* A refused addition logs that its query will not sync, naming the query without its values;
 * a refused removal logs nothing. */
static void refusals_logged(Zelto_t *zelto) {
  static char const kInvalid[] = "The subscription query provided is invalid and will be ignored.";
  size_t i;
  zelto_logger_set_custom_log_cb(record_error);
  (void)errors_holding("");
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "plate == 'XK-secret' &&", NULL, 0, kOrder, 0, -1, 0),
       FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "plate == 'XK-secret' && color == $args.paint", kArgs,
                                     sizeof kArgs, kOrder, 0, -1, 0),
       FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "plate == 'XK-secret'", kNotAMap, sizeof kNotAMap, kOrder, 0, -1,
                                     0),
       FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS);
  pthread_mutex_lock(&errors_mutex);
  CHECK(error_count == 3);
  for (i = 0; i < error_count; i++) {
    CHECK(strstr(errors[i], kInvalid) != NULL);
    CHECK(strstr(errors[i], "plate") != NULL);
    CHECK(strstr(errors[i], "XK-secret") == NULL);
  }
  pthread_mutex_unlock(&errors_mutex);
  (void)errors_holding("");
  CODE(zeltoffi_try_remove_subscription(zelto, "cars", "plate == 'XK-secret'", kNotAMap, sizeof kNotAMap, kOrder, 0,
                                        -1, 0),
       FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS);
  CHECK(errors_holding(kInvalid) == 0);
  zelto_logger_set_custom_log_cb(NULL);
}

static void subscribe(char const *root) {
  Zelto_t *zelto = open_default_instance(root);
  char const *zql_cars = "zql('SELECT * FROM cars')";
  LegacySubscriptionHandleResult_t h;

  if (zelto == NULL) return;

  /* Built from every component: arguments substituted, two terms, limit and offset. Older
   * queries without a ZQL form are not listed. */
  STATUS(zelto_add_subscription(zelto, "cars", "color == $args.color", kArgs, sizeof kArgs, kOrder, 2, 10, 5), 0,
         NULL);
  STATUS(zelto_add_subscription(zelto, "cars", "color == $args.color", kArgs, sizeof kArgs, kOrder, 2, 10, 5), 0,
         NULL);
  CHECK(listed(zelto, NULL) == 0);
  STATUS(zelto_remove_subscription(zelto, "cars", "color == $args.color", kArgs, sizeof kArgs, kOrder, 2, 10, 5), 0,
         NULL);
  STATUS(zelto_remove_subscription(zelto, "cars", "color == $args.color", kArgs, sizeof kArgs, kOrder, 2, 10, 5), 0,
         NULL);
  /* Nothing left to remove: still success. An empty order-by list may be NULL. */
  STATUS(zelto_remove_subscription(zelto, "cars", "color == 'red'", NULL, 0, kOrder, 0, -1, 0), 0, NULL);
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "year > 2000", NULL, 0, NULL, 0, -1, 0), NO_ERROR);
  CODE(zeltoffi_try_remove_subscription(zelto, "cars", "year > 2000", NULL, 0, NULL, 0, -1, 0), NO_ERROR);

  /* A zql(...) query is the ZQL statement it carries: the listing shows it, once per addition,
   * and removing it once leaves the other. */
  STATUS(zelto_add_subscription(zelto, "cars", zql_cars, NULL, 0, kOrder, 0, -1, 0), 0, NULL);
  STATUS(zelto_add_subscription(zelto, "cars", zql_cars, NULL, 0, kOrder, 0, -1, 0), 0, NULL);
  CHECK(listed(zelto, "SELECT * FROM cars") == 2);
  STATUS(zelto_remove_subscription(zelto, "cars", zql_cars, NULL, 0, kOrder, 0, -1, 0), 0, NULL);
  CHECK(listed(zelto, "SELECT * FROM cars") == 1);
  /* The newer removal finds the same registration. */
  CODE(zeltoffi_try_remove_sync_subscription(zelto, "SELECT * FROM cars", NULL, 0), NO_ERROR);
  CHECK(listed(zelto, NULL) == 0);

  /* The ZQL shortcuts: added without a handle, listed, removed by the same statement and
   * arguments; other arguments remove nothing. */
  CODE(zeltoffi_try_add_sync_subscription(zelto, "SELECT * FROM boats WHERE color = :color", kArgs, sizeof kArgs),
       NO_ERROR);
  CHECK(listed(zelto, "SELECT * FROM boats WHERE color = :color") == 1);
  CODE(zeltoffi_try_remove_sync_subscription(zelto, "SELECT * FROM boats WHERE color = :color", kOtherArgs,
                                             sizeof kOtherArgs),
       NO_ERROR);
  CHECK(listed(zelto, NULL) == 1);
  CODE(zeltoffi_try_remove_sync_subscription(zelto, "SELECT * FROM boats WHERE color = :color", kArgs, sizeof kArgs),
       NO_ERROR);
  CHECK(listed(zelto, NULL) == 0);
  /* What the older removal built from zql(...) with no arguments matches a ZQL registration. */
  CODE(zeltoffi_try_add_sync_subscription(zelto, "SELECT * FROM planes", NULL, 0), NO_ERROR);
  STATUS(zelto_remove_subscription(zelto, "planes", "zql('SELECT * FROM planes')", NULL, 0, kOrder, 0, -1, 0), 0,
         NULL);
  CHECK(listed(zelto, NULL) == 0);

  /* The handle variant keeps the components; a failed addition still hands a handle back, whose
   * removal finds nothing and succeeds. */
  h = zelto_add_subscription_with_easier_unregistering(zelto, "cars", zql_cars, NULL, 0, kOrder, 0, -1, 0);
  STATUS(h.status_code, 0, NULL);
  CHECK(h.handle != NULL);
  CHECK(listed(zelto, "SELECT * FROM cars") == 1);
  STATUS(zelto_unregister_and_free_legacy_subscription(zelto, h.handle), 0, NULL);
  CHECK(listed(zelto, NULL) == 0);
  h = zelto_add_subscription_with_easier_unregistering(zelto, "cars", "color ==", NULL, 0, kOrder, 1, 3, 0);
  STATUS(h.status_code, 50331650, NULL);
  CHECK(h.handle != NULL);
  STATUS(zelto_unregister_and_free_legacy_subscription(zelto, h.handle), 0, NULL);
  STATUS(zelto_unregister_and_free_legacy_subscription(zelto, NULL), -1, NULL);

  /* Refused input: the query does not compile, a placeholder has no argument, arguments that
   * are not CBOR or not a map, NULL and non-UTF-8 text, an order-by list that cannot be read. */
  STATUS(zelto_add_subscription(zelto, "cars", "color ==", NULL, 0, kOrder, 0, -1, 0), 50331650, NULL);
  STATUS(zelto_add_subscription(zelto, "cars", "color == $args.paint", kArgs, sizeof kArgs, kOrder, 0, -1, 0),
         50331650, NULL);
  STATUS(zelto_add_subscription(zelto, "cars", "color == $args.color", kNotCbor, sizeof kNotCbor, kOrder, 0, -1, 0),
         1, NULL);
  STATUS(zelto_add_subscription(zelto, "cars", "color == $args.color", kNotAMap, sizeof kNotAMap, kOrder, 0, -1, 0),
         2, NULL);
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "color ==", NULL, 0, kOrder, 0, -1, 0),
       FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "color == $args.color", kNotAMap, sizeof kNotAMap, kOrder, 0, -1,
                                     0),
       FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS);
  CODE(zeltoffi_try_remove_subscription(zelto, "cars", "color == $args.color", kNotCbor, sizeof kNotCbor, kOrder, 0,
                                        -1, 0),
       FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS);
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "color == 'r\xff'", NULL, 0, kOrder, 0, -1, 0),
       FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  CODE(zeltoffi_try_add_subscription(zelto, "cars", NULL, NULL, 0, kOrder, 0, -1, 0),
       FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "year > 1", NULL, 0, NULL, 2, -1, 0),
       FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  {
    COrderByParam_t bad[] = {{NULL, 1}, {"\xc3", 1}};
    CODE(zeltoffi_try_add_subscription(zelto, "cars", "year > 1", NULL, 0, bad, 1, -1, 0),
         FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
    CODE(zeltoffi_try_add_subscription(zelto, "cars", "year > 1", NULL, 0, bad + 1, 1, -1, 0),
         FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
    /* Misaligned: refused before any element is read. */
    CODE(zeltoffi_try_add_subscription(zelto, "cars", "year > 1", NULL, 0,
                                       (COrderByParam_t const *)((char const *)kOrder + 1), 1, -1, 0),
         FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  }
  STATUS(zelto_add_subscription(zelto, NULL, "year > 1", NULL, 0, kOrder, 0, -1, 0), -1, NULL);
  STATUS(zelto_add_subscription(zelto, "c\xff", "year > 1", NULL, 0, kOrder, 0, -1, 0), -1, NULL);
  STATUS(zelto_add_subscription(NULL, "cars", "year > 1", NULL, 0, kOrder, 0, -1, 0), -1, NULL);
  STATUS(zelto_remove_subscription(NULL, "cars", "year > 1", NULL, 0, kOrder, 0, -1, 0), -1, NULL);
  h = zelto_add_subscription_with_easier_unregistering(NULL, "cars", "year > 1", NULL, 0, kOrder, 0, -1, 0);
  CHECK(h.status_code == -1 && h.handle == NULL);
  h = zelto_add_subscription_with_easier_unregistering(zelto, NULL, "year > 1", NULL, 0, kOrder, 0, -1, 0);
  CHECK(h.status_code == -1 && h.handle == NULL);
  /* Limits at the ends of their ranges compute without overflow. */
  STATUS(zelto_add_subscription(zelto, "cars", "year > 1", NULL, 0, kOrder, 0, INT32_MAX, UINT32_MAX), 0, NULL);
  STATUS(zelto_remove_subscription(zelto, "cars", "year > 1", NULL, 0, kOrder, 0, INT32_MAX, UINT32_MAX), 0, NULL);
  CODE(zeltoffi_try_remove_sync_subscription(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 1})", NULL, 0),
       FFI_ERROR_CODE_ZQL_UNSUPPORTED);
  CODE(zeltoffi_try_remove_sync_subscription(zelto, "SELECT * FROM \xff", NULL, 0),
       FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
  CODE(zeltoffi_try_remove_sync_subscription(zelto, NULL, NULL, 0), FFI_ERROR_CODE_UNKNOWN);
  CODE(zeltoffi_try_remove_sync_subscription(NULL, "SELECT * FROM cars", NULL, 0), FFI_ERROR_CODE_UNKNOWN);
  CODE(zeltoffi_try_add_sync_subscription(zelto, "DELETE FROM cars", NULL, 0), FFI_ERROR_CODE_ZQL_UNSUPPORTED);
  CODE(zeltoffi_try_add_sync_subscription(NULL, "SELECT * FROM cars", NULL, 0), FFI_ERROR_CODE_UNKNOWN);
  CHECK(listed(zelto, NULL) == 0);
  refusals_logged(zelto);

  /* After close: the older form names the action, the newer one is Unknown; a handle is still
   * freed. */
  h = zelto_add_subscription_with_easier_unregistering(zelto, "cars", zql_cars, NULL, 0, kOrder, 0, -1, 0);
  STATUS(h.status_code, 0, NULL);
  zelto_shutdown(zelto);
  STATUS(zelto_add_subscription(zelto, "cars", "year > 1", NULL, 0, kOrder, 0, -1, 0), -1,
         "Attempted to add a subscription after the Zelto instance was closed");
  STATUS(zelto_remove_subscription(zelto, "cars", "year > 1", NULL, 0, kOrder, 0, -1, 0), -1,
         "Attempted to remove a subscription after the Zelto instance was closed");
  STATUS(zelto_unregister_and_free_legacy_subscription(zelto, h.handle), -1, "after the Zelto instance was closed");
  CODE(zeltoffi_try_add_subscription(zelto, "cars", "year > 1", NULL, 0, kOrder, 0, -1, 0), FFI_ERROR_CODE_UNKNOWN);
  CODE(zeltoffi_try_add_sync_subscription(zelto, "SELECT * FROM cars", NULL, 0), FFI_ERROR_CODE_UNKNOWN);
  CODE(zeltoffi_try_remove_sync_subscription(zelto, "SELECT * FROM cars", NULL, 0), FFI_ERROR_CODE_UNKNOWN);
  zelto_free(zelto);
}

int main(void) {
  TempRoot root;
  if (!temp_root_make(&root, "c_legacy_subscription")) return 1;
  subscribe(root.path);
  temp_root_remove(&root);
  return checks_exit_status();
}
