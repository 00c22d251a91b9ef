/* A C host of the logging functions: the switches and the level read back, the custom callback
 * (levels in the host's numbering, a callback that logs from inside itself, NULL stopping it),
 * the plain log file (appended, refused paths with their message), and the export's completion. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

#define MAX_LINES 64

static pthread_mutex_t lines_mutex = PTHREAD_MUTEX_INITIALIZER;
static int n_lines = 0;
static int levels[MAX_LINES];
static char lines[MAX_LINES][256];
static int log_from_callback = 0;

static void record(ZeltoLogLevel_t level, char const *message) {
  pthread_mutex_lock(&lines_mutex);
  if (n_lines < MAX_LINES) {
    levels[n_lines] = level;
    snprintf(lines[n_lines], sizeof lines[n_lines], "%s", message);
    n_lines++;
  }
  pthread_mutex_unlock(&lines_mutex);
  if (log_from_callback) zelto_log(ZELTO_LOG_LEVEL_ERROR, "from inside the callback");
}

static int find_line(char const *text) {
  int i;
  for (i = 0; i < n_lines; i++)
    if (strcmp(lines[i], text) == 0) return i;
  return -1;
}

static int count_in_file(char const *path, char const *text) {
  char buf[8192];
  size_t n;
  int count = 0;
  char const *at;
  FILE *f = fopen(path, "r");
  if (f == NULL) return -1;
  n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  for (at = strstr(buf, text); at != NULL; at = strstr(at + 1, text)) count++;
  return count;
}

/* ---- the export's completion ---- */

typedef struct Completion {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int called, freed;
  FfiErrorCode_t code;
  uint64_t count;
} Completion;

static void completion_call(void *env, FfiError_t *error, uint64_t count) {
  Completion *c = env;
  pthread_mutex_lock(&c->mutex);
  c->called++;
  c->code = error == NULL ? 0 : zeltoffi_error_code(error);
  c->count = count;
  pthread_mutex_unlock(&c->mutex);
  zeltoffi_error_free(error);
}

static void completion_free(void *env) {
  Completion *c = env;
  pthread_mutex_lock(&c->mutex);
  c->freed++;
  pthread_cond_broadcast(&c->cond);
  pthread_mutex_unlock(&c->mutex);
}

int main(void) {
  TempRoot dir;
  char path[256], missing[300];
  char *message;
  struct stat st;

  CHECK(temp_root_make(&dir, "c_logger"));
  snprintf(path, sizeof path, "%s/host.log", dir.path);
  snprintf(missing, sizeof missing, "%s/no/such/dir/host.log", dir.path);

  /* Switches and level, before and after a change; a level outside 1..5 changes nothing. */
  CHECK(zelto_logger_minimum_log_level_get() == ZELTO_LOG_LEVEL_INFO);
  CHECK(zelto_logger_enabled_get());
  CHECK(!zelto_logger_emoji_headings_enabled_get());
  zelto_logger_minimum_log_level(ZELTO_LOG_LEVEL_WARNING);
  CHECK(zelto_logger_minimum_log_level_get() == ZELTO_LOG_LEVEL_WARNING);
  zelto_logger_minimum_log_level(9);
  CHECK(zelto_logger_minimum_log_level_get() == ZELTO_LOG_LEVEL_WARNING);
  zelto_logger_emoji_headings_enabled(true);
  CHECK(zelto_logger_emoji_headings_enabled_get());

  /* The callback sees what passes the host's level, in the host's numbering. */
  zelto_logger_set_custom_log_cb(record);
  zelto_log(ZELTO_LOG_LEVEL_INFO, "below the level");
  zelto_log(ZELTO_LOG_LEVEL_WARNING, "a warning");
  zelto_log(ZELTO_LOG_LEVEL_ERROR, "an error");
  CHECK(find_line("below the level") < 0);
  CHECK(find_line("a warning") >= 0 && levels[find_line("a warning")] == ZELTO_LOG_LEVEL_WARNING);
  CHECK(find_line("an error") >= 0 && levels[find_line("an error")] == ZELTO_LOG_LEVEL_ERROR);
  zelto_logger_minimum_log_level(ZELTO_LOG_LEVEL_VERBOSE);
  zelto_log(ZELTO_LOG_LEVEL_DEBUG, "a debug line");
  CHECK(find_line("a debug line") >= 0 && levels[find_line("a debug line")] == ZELTO_LOG_LEVEL_DEBUG);
  zelto_logger_enabled(false);
  CHECK(!zelto_logger_enabled_get());
  zelto_log(ZELTO_LOG_LEVEL_ERROR, "while disabled");
  CHECK(find_line("while disabled") < 0);
  zelto_logger_enabled(true);

  /* The plain log file: appended; a callback that logs loses its inner line, and the error about
   * it reaches the file once per such call. */
  CHECK(zelto_logger_set_log_file(path) == 0);
  CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0600);
  log_from_callback = 1;
  zelto_log(ZELTO_LOG_LEVEL_WARNING, "outer line");
  zelto_log(ZELTO_LOG_LEVEL_WARNING, "second outer line");
  log_from_callback = 0;
  CHECK(find_line("outer line") >= 0);
  CHECK(find_line("from inside the callback") < 0);
  CHECK(count_in_file(path, "re-entrancy detected within custom logging callback") == 2);
  CHECK(count_in_file(path, "from inside the callback") == 2);
  CHECK(count_in_file(path, "zeltoffi: outer line\n") == 1);

  /* NULL stops the deliveries; the log file still receives the lines. */
  zelto_logger_set_custom_log_cb(NULL);
  zelto_log(ZELTO_LOG_LEVEL_WARNING, "after clearing");
  CHECK(find_line("after clearing") < 0);
  CHECK(count_in_file(path, "after clearing") == 1);

  /* Refused paths: -1 and the message; the previous file is closed all the same. */
  CHECK(zelto_logger_set_log_file(missing) == -1);
  message = zelto_error_message();
  CHECK(message != NULL && strstr(message, "Failed to open `") == message && strstr(message, "No such file") != NULL);
  zelto_c_string_free(message);
  zelto_log(ZELTO_LOG_LEVEL_WARNING, "after the refusal");
  CHECK(count_in_file(path, "after the refusal") == 0);
  CHECK(zelto_logger_set_log_file("") == -1);
  message = zelto_error_message();
  CHECK(message != NULL);
  zelto_c_string_free(message);
  CHECK(zelto_logger_set_log_file(NULL) == 0);

  /* Without on-disk logs the export completes, from its own thread, with an error and no bytes. */
  {
    Completion c;
    BoxDynFnMut2_void_FfiError_ptr_uint64_t closure;
    struct timespec deadline;
    memset(&c, 0, sizeof c);
    pthread_mutex_init(&c.mutex, NULL);
    pthread_cond_init(&c.cond, NULL);
    c.code = -1;
    c.count = 99;
    closure.env_ptr = &c;
    closure.call = completion_call;
    closure.free = completion_free;
    snprintf(path, sizeof path, "%s/export.gz", dir.path);
    zeltoffi_logger_try_export_to_file_async(path, closure);
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&c.mutex);
    while (c.freed == 0) {
      if (pthread_cond_timedwait(&c.cond, &c.mutex, &deadline) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&c.mutex);
    CHECK(c.called == 1 && c.freed == 1);
    CHECK(c.code == FFI_ERROR_CODE_UNKNOWN);
    CHECK(c.count == 0);
  }

  temp_root_remove(&dir);
  return checks_exit_status();
}
