/* A small ZQL host: runs the statements given as arguments (or, with none, one
 * statement per line of standard input) against an instance opened on a
 * directory, and prints each result as one line of JSON:
 *
 *   {"items":[...],"mutated_documents":N,"commit_id":C}
 *
 * where "commit_id" is null for a statement that committed nothing. A failed
 * statement prints {"error":"..."} on standard error (where the library's own
 * log lines go too) and the exit status is 1.
 *
 *   zelto_shell [-d DIRECTORY] [STATEMENT...]
 *
 * Written against include/zelto.h alone, as any host would be. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelto.h"

/* Prints `text` as a JSON string. */
static void print_json_string(FILE *out, char const *text) {
  unsigned char const *p;
  fputc('"', out);
  for (p = (unsigned char const *)text; *p != '\0'; p++) {
    if (*p == '"' || *p == '\\') {
      fputc('\\', out);
      fputc(*p, out);
    } else if (*p < 0x20) {
      fprintf(out, "\\u%04x", *p);
    } else {
      fputc(*p, out);
    }
  }
  fputc('"', out);
}

static void print_error(FfiError_t *error) {
  char_p_boxed_t description = zeltoffi_error_description(error);
  fputs("{\"error\":", stderr);
  print_json_string(stderr, description);
  fputs("}\n", stderr);
  zelto_c_string_free(description);
  zeltoffi_error_free(error);
}

/* Runs one statement and prints its result; 0 on success. */
static int run(Zelto_t *zelto, char const *statement) {
  slice_ref_uint8_t no_args = {NULL, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, no_args);
  size_t count;
  size_t i;
  if (r.error != NULL) {
    print_error(r.error);
    return 1;
  }
  count = zeltoffi_query_result_item_count(r.value);
  fputs("{\"items\":[", stdout);
  for (i = 0; i < count; i++) {
    FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(r.value, i);
    char_p_boxed_t json = zeltoffi_query_result_item_json(item);
    fputs(i == 0 ? "" : ",", stdout);
    fputs(json, stdout);
    zelto_c_string_free(json);
    zeltoffi_query_result_item_free(item);
  }
  printf("],\"mutated_documents\":%zu,\"commit_id\":", zeltoffi_query_result_mutated_document_id_count(r.value));
  if (zeltoffi_query_result_has_commit_id(r.value)) {
    printf("%llu}\n", (unsigned long long)zeltoffi_query_result_commit_id(r.value));
  } else {
    fputs("null}\n", stdout);
  }
  fflush(stdout);
  zeltoffi_query_result_free(r.value);
  return 0;
}

/* A line without its end and surrounding blanks; NULL when nothing is left. */
static char *trimmed(char *line) {
  size_t n;
  while (*line == ' ' || *line == '\t') line++;
  n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t')) {
    line[--n] = '\0';
  }
  if (n > 0 && line[n - 1] == ';') line[--n] = '\0';
  return n == 0 || strncmp(line, "--", 2) == 0 ? NULL : line;
}

int main(int argc, char **argv) {
  char const *directory = "./zelto-demo";
  int first = 1;
  int failed = 0;
  slice_boxed_uint8_t config;
  slice_ref_uint8_t config_ref;
  FfiResult_Zelto_ptr_t opened;
  Zelto_t *zelto;

  if (argc > 2 && strcmp(argv[1], "-d") == 0) {
    directory = argv[2];
    first = 3;
  } else if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fprintf(stderr, "usage: %s [-d DIRECTORY] [STATEMENT...]\n", argv[0]);
    return 2;
  }

  config = zeltoffi_zelto_config_default();
  config_ref.ptr = config.ptr;
  config_ref.len = config.len;
  opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, directory);
  zelto_c_bytes_free(config);
  if (opened.error != NULL) {
    print_error(opened.error);
    return 1;
  }
  zelto = opened.value;

  if (first < argc) {
    int i;
    for (i = first; i < argc; i++) failed |= run(zelto, argv[i]);
  } else {
    char *line = NULL;
    size_t capacity = 0;
    while (getline(&line, &capacity, stdin) != -1) {
      char *statement = trimmed(line);
      if (statement != NULL) failed |= run(zelto, statement);
    }
    free(line);
  }

  zelto_shutdown(zelto);
  zelto_free(zelto);
  return failed;
}
