/* A C host that reads the sixteen system collections through ZQL, is refused a name outside them,
 * and runs statements through the debug socket (socat the client) on the instance it opened. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

static char const *const names[] = {
    "dual",        "vitals",         "active_requests", "request_history",       "transports_info", "collections",
    "all_collections", "system_info", "shared_statements", "metrics",            "network_routes",  "network_quic",
    "peers",       "transport_connections", "indexes",   "data_sync_info",
};

/* The statement's error text, or NULL on success; *rows gets the row count. */
static char *run(Zelto_t *zelto, char const *statement, size_t *rows) {
  slice_ref_uint8_t none = {NULL, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, none);
  if (r.error != NULL) {
    char_p_boxed_t description = zeltoffi_error_description(r.error);
    char *copy = malloc(strlen(description) + 1);
    strcpy(copy, description);
    zelto_c_string_free(description);
    zeltoffi_error_free(r.error);
    return copy;
  }
  if (rows != NULL) *rows = zeltoffi_query_result_item_count(r.value);
  zeltoffi_query_result_free(r.value);
  return NULL;
}

/* Whether what socat reads back after writing `input` to the socket starts with `want` and holds
 * `lines` lines. */
static int socket_answers(char const *socket, char const *input, char const *want, int lines) {
  char command[1024];
  char got[4096];
  size_t n, k;
  int seen = 0;
  FILE *p;
  snprintf(command, sizeof command, "printf '%s' | timeout 10 socat -t5 - UNIX-CONNECT:%s", input, socket);
  p = popen(command, "r");
  if (p == NULL) return 0;
  n = fread(got, 1, sizeof got - 1, p);
  got[n] = '\0';
  pclose(p);
  for (k = 0; k < n; k++) seen += got[k] == '\n';
  if (strncmp(got, want, strlen(want)) != 0 || seen != lines) {
    fprintf(stderr, "the socket answered \"%s\", want \"%s...\" in %d lines\n", got, want, lines);
    return 0;
  }
  return 1;
}

int main(void) {
  TempRoot root;
  char statement[700];
  char socket[600];
  Zelto_t *zelto;
  size_t i, rows = 0;
  char *error;
  struct stat st;
  int waited;

  if (!temp_root_make(&root, "c_system_collections")) return 1;
  zelto = open_default_instance(root.path);
  if (zelto == NULL) return 1;

  for (i = 0; i < sizeof names / sizeof names[0]; i++) {
    snprintf(statement, sizeof statement, "SELECT * FROM system:%s", names[i]);
    error = run(zelto, statement, &rows);
    if (error != NULL) fprintf(stderr, "%s: %s\n", statement, error);
    CHECK(error == NULL);
    free(error);
  }
  error = run(zelto, "SELECT * FROM system:dual", &rows);
  CHECK(error == NULL && rows == 1);
  free(error);
  error = run(zelto, "SELECT * FROM system:peer", NULL);
  CHECK(error != NULL && strstr(error, "unsupported system collection: system:peer") != NULL);
  if (error != NULL && strstr(error, "unsupported system collection: system:peer") == NULL) fprintf(stderr, "%s\n", error);
  free(error);

  /* The debug socket, switched on by a statement; its file only for this user. */
  snprintf(socket, sizeof socket, "%s/debug.sock", root.path);
  snprintf(statement, sizeof statement, "ALTER SYSTEM SET debug_socket = '%s'", socket);
  error = run(zelto, statement, NULL);
  CHECK(error == NULL);
  free(error);
  for (waited = 0; waited < 500 && stat(socket, &st) != 0; waited++) sleep_ms(10);
  CHECK(stat(socket, &st) == 0 && (st.st_mode & 0777) == 0600);
  error = run(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 'a', 'make': 'x'})", NULL);
  CHECK(error == NULL);
  free(error);
  CHECK(socket_answers(socket, "SELECT make FROM cars\\r\\n\\nSELECT * FROM nowhere WHERE\\n",
                       "[{\"make\":\"x\"}]\n"
                       "ERROR: ",
                       2));
  zelto_shutdown(zelto);
  CHECK(stat(socket, &st) != 0);
  zelto_free(zelto);

  CHECK(temp_root_remove(&root));
  return checks_exit_status();
}
