/* What the C hosts share. The check: a failed check names itself and is counted; the host's main
 * reports the count and fails at the end, so one run shows every check that does not hold. The
 * run's own directory, an instance opened in it with the default configuration and closed, and the
 * count's exit status. And the small helpers every host needs: hex for outside tools' command
 * lines, short sleeps, and python3-cbor2 (the system interpreter's) as the outside reader of the
 * CBOR the library hands out. Hosts define _POSIX_C_SOURCE 200809L before their first include
 * (popen, nanosleep, mkdtemp). */
#ifndef ZELTO_TESTS_C_CHECK_H
#define ZELTO_TESTS_C_CHECK_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelto.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

/* The directory of one run: made fresh under $TMPDIR (or /tmp), only its owner's, and removed with
 * everything in it once the run is over. */
typedef struct {
  char path[128];
} TempRoot;

/* 0 (and the reason on standard error) when the directory could not be made. */
static inline int temp_root_make(TempRoot *root, char const *name) {
  char const *tmp = getenv("TMPDIR");
  int n = snprintf(root->path, sizeof root->path, "%s/zelto_%s_XXXXXX", tmp != NULL && tmp[0] ? tmp : "/tmp", name);
  if (n < 0 || (size_t)n >= sizeof root->path) {
    fprintf(stderr, "the temporary directory's name is too long for %s\n", name);
    return 0;
  }
  if (mkdtemp(root->path) == NULL) {
    perror("mkdtemp");
    return 0;
  }
  return 1;
}

/* 0 (and the reason on standard error) when something of it stayed. */
static inline int temp_root_remove(TempRoot const *root) {
  char command[512];
  snprintf(command, sizeof command, "rm -rf '%s'", root->path);
  if (system(command) != 0) {
    fprintf(stderr, "could not remove %s\n", root->path);
    return 0;
  }
  return 1;
}

/* An instance in `dir` with the default configuration, as a host opens one; NULL when it did not
 * open, which is named on standard error and counted as a failed check. */
static inline Zelto_t *open_default_instance(char const *dir) {
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir);
  zelto_c_bytes_free(config);
  if (opened.error != NULL) {
    char_p_boxed_t description = zeltoffi_error_description(opened.error);
    fprintf(stderr, "could not open an instance in %s: %s\n", dir, description);
    zelto_c_string_free(description);
    zeltoffi_error_free(opened.error);
    failures++;
    return NULL;
  }
  return opened.value;
}

static inline void close_instance(Zelto_t *zelto) {
  zelto_shutdown(zelto);
  zelto_free(zelto);
}

/* The host's exit status: 1, with the count on standard error, when any check failed. */
static inline int checks_exit_status(void) {
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}

/* Lower-case hex of the bytes into `out`, which holds 2 * len + 1 characters. */
static inline void to_hex(uint8_t const *bytes, size_t len, char *out) {
  static char const digits[] = "0123456789abcdef";
  size_t i;
  for (i = 0; i < len; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * len] = '\0';
}

/* Unpadded base64url of the bytes into `out`, which holds (4 * len + 2) / 3 + 1 characters: the
 * text form of an attachment id in a statement. */
static inline void to_b64url(uint8_t const *bytes, size_t len, char *out) {
  static char const digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t i, o = 0;
  for (i = 0; i + 2 < len; i += 3) {
    uint32_t v = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2];
    out[o++] = digits[v >> 18];
    out[o++] = digits[(v >> 12) & 63];
    out[o++] = digits[(v >> 6) & 63];
    out[o++] = digits[v & 63];
  }
  if (len - i == 1) {
    out[o++] = digits[bytes[i] >> 2];
    out[o++] = digits[(bytes[i] & 3) << 4];
  } else if (len - i == 2) {
    uint32_t v = (uint32_t)bytes[i] << 8 | bytes[i + 1];
    out[o++] = digits[v >> 10];
    out[o++] = digits[(v >> 4) & 63];
    out[o++] = digits[(v & 15) << 2];
  }
  out[o] = '\0';
}

/* The CBOR python3-cbor2 writes for a Python literal, in a buffer the caller frees; *len its
 * length. NULL when the interpreter failed. */
static inline uint8_t *py_cbor_new(char const *literal, size_t *len) {
  size_t cap = strlen(literal) + 128, n = 0, i;
  char *command = malloc(cap);
  char *hex;
  uint8_t *out;
  FILE *p;
  if (command == NULL) return NULL;
  snprintf(command, cap, "/usr/bin/python3 -c \"import cbor2,sys; sys.stdout.write(cbor2.dumps(%s).hex())\"", literal);
  p = popen(command, "r");
  free(command);
  if (p == NULL) return NULL;
  hex = malloc(65536);
  if (hex == NULL) {
    pclose(p);
    return NULL;
  }
  n = fread(hex, 1, 65535, p);
  hex[n] = '\0';
  if (pclose(p) != 0 || n % 2 != 0) {
    free(hex);
    return NULL;
  }
  out = malloc(n / 2 + 1);
  for (i = 0; out != NULL && i < n / 2; i++) {
    unsigned v = 0;
    sscanf(hex + 2 * i, "%2x", &v);
    out[i] = (uint8_t)v;
  }
  free(hex);
  *len = n / 2;
  return out;
}

static inline void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

/* Whether python3-cbor2 reads the bytes as the JSON text `want` (compact; map keys sorted, or in
 * their encoded order); a difference is named on standard error. */
static inline int cbor_reads_as_json(uint8_t const *bytes, size_t len, int sort_keys, char const *want) {
  static char const sorted[] =
      "/usr/bin/python3 -c 'import sys, json, cbor2; "
      "print(json.dumps(cbor2.loads(bytes.fromhex(sys.argv[1])), sort_keys=True, separators=(\",\", \":\")), "
      "end=\"\")' ";
  static char const in_order[] =
      "/usr/bin/python3 -c 'import sys, json, cbor2; "
      "print(json.dumps(cbor2.loads(bytes.fromhex(sys.argv[1])), separators=(\",\", \":\")), "
      "end=\"\")' ";
  char const *program = sort_keys ? sorted : in_order;
  size_t program_len = strlen(program);
  char got[4096] = {0};
  char *command;
  FILE *p;
  size_t n;
  int ok = 0;
  if (bytes == NULL) return 0;
  command = malloc(program_len + 2 * len + 1);
  if (command == NULL) return 0;
  memcpy(command, program, program_len);
  to_hex(bytes, len, command + program_len);
  p = popen(command, "r");
  free(command);
  if (p == NULL) return 0;
  n = fread(got, 1, sizeof got - 1, p);
  got[n] = '\0';
  if (pclose(p) != 0) return 0;
  ok = strcmp(got, want) == 0;
  if (!ok) fprintf(stderr, "CBOR reads as %s, want %s\n", got, want);
  return ok;
}

static inline int cbor_reads_as(uint8_t const *bytes, size_t len, char const *want) {
  return cbor_reads_as_json(bytes, len, 1, want);
}
static inline int cbor_reads_in_order_as(uint8_t const *bytes, size_t len, char const *want) {
  return cbor_reads_as_json(bytes, len, 0, want);
}

#endif
