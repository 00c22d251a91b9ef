/* A small ZQL host: runs the statements given as arguments (or, with none, one
 * statement per line of standard input) against an instance opened on a
 * directory, and prints each result as one line of JSON:
 *
 *   {"items":[...],"mutated_documents":N,"commit_id":C}
 *
 * where "commit_id" is null for a statement that committed nothing. A failed
 * statement prints {"error":"..."} on standard error and the exit status is 1.
 *
 *   zelto_shell [-d DIRECTORY] [options] [STATEMENT...]
 *     -d DIRECTORY           default ./zelto-demo
 *     --app-id ID            the application the instance belongs to
 *     --key-file PATH        the application's shared key, as the sync peer
 *                            takes it (examples/sync_peer.c)
 *     --passphrase-file PATH the passphrase of an encrypted store: the file's
 *                            text without its final line end
 *     --passphrase           asks for it on the terminal, without echo; when
 *                            standard input is no terminal, its first line is
 *                            the passphrase (statements may follow)
 *     --create               makes a new instance when DIRECTORY holds none
 *     --verbose              prints the library's log lines from INFO up on
 *                            standard error, not only its warnings and
 *                            errors; they all go to the rotating files in
 *                            the instance's zelto_logs
 *
 * Which instance DIRECTORY means, so that the shell opens what a host made:
 *   - an instance's own directory (one holding __zelto_version.txt, as the
 *     sync peer and any host naming its persistence directory make) is opened
 *     as it is;
 *   - otherwise DIRECTORY is the root the library puts an application's
 *     default directory "zelto-<app id>" in (the quick start's, the shell's):
 *     with --app-id that application's, else the one such directory there
 *     (several: name one with --app-id or -d).
 * The shell opens instances that exist: where DIRECTORY holds none, it says
 * "no instance at DIRECTORY" and exits with status 2, so that a mistyped path
 * makes no empty store. With --create, and in the quick start's directory
 * ./zelto-demo, it makes a new one instead (of the quick start's application
 * unless --app-id names another).
 * The store does not depend on the app id or the key, so reading a store needs
 * neither; give them to open an instance as its host does. The shell does not
 * start sync. The passphrase and the key are wiped once the instance is open.
 *
 * Written against include/zelto.h alone, as any host would be. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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

/* ---- a small CBOR writer: just what the configuration record needs ---- */

typedef struct {
  uint8_t *bytes;
  size_t len, cap;
} Cbor;

/* Overwrites memory that held a secret; volatile, so that the stores are not
 * dropped as dead before the memory is given back. */
static void wipe(void *p, size_t n) {
  volatile unsigned char *v = p;
  while (n-- > 0) *v++ = 0;
}

static void cbor_put(Cbor *c, void const *p, size_t n) {
  if (c->len + n > c->cap) {
    size_t cap = c->cap ? c->cap * 2 : 256;
    uint8_t *bytes;
    while (cap < c->len + n) cap *= 2;
    /* Not realloc: the record holds secrets, and the old block must be wiped. */
    bytes = malloc(cap);
    if (bytes == NULL) abort();
    if (c->len > 0) memcpy(bytes, c->bytes, c->len);
    if (c->bytes != NULL) {
      wipe(c->bytes, c->len);
      free(c->bytes);
    }
    c->bytes = bytes;
    c->cap = cap;
  }
  memcpy(c->bytes + c->len, p, n);
  c->len += n;
}

static void cbor_head(Cbor *c, unsigned major, uint64_t v) {
  uint8_t h[9];
  size_t n = 1, i;
  if (v < 24) {
    h[0] = (uint8_t)(major << 5 | v);
  } else {
    unsigned extra = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffu ? 4 : 8;
    h[0] = (uint8_t)(major << 5 | (extra == 1 ? 24 : extra == 2 ? 25 : extra == 4 ? 26 : 27));
    for (i = 0; i < extra; i++) h[1 + i] = (uint8_t)(v >> (8 * (extra - 1 - i)));
    n += extra;
  }
  cbor_put(c, h, n);
}

static void cbor_text(Cbor *c, char const *s) {
  cbor_head(c, 3, strlen(s));
  cbor_put(c, s, strlen(s));
}
static void cbor_map(Cbor *c, uint64_t entries) { cbor_head(c, 5, entries); }

/* ---- options, secrets and the directory ---- */

/* The quick start's application (zeltoffi_zelto_config_default) and its
 * directory (examples/quickstart.c). */
#define DEFAULT_APP_ID "00000000-0000-0000-0000-000000000000"
#define QUICK_START_DIRECTORY "zelto-demo"
/* What the library writes into every instance's directory when it opens. */
#define INSTANCE_MARKER "__zelto_version.txt"

typedef struct {
  char const *directory, *app_id, *key_file, *passphrase_file;
  int ask_passphrase, verbose, create;
  int first_statement;
} Options;

static int usage(char const *program) {
  fprintf(stderr,
          "usage: %s [-d DIRECTORY] [--create] [--app-id ID] [--key-file PATH] [--passphrase-file PATH | --passphrase] "
          "[--verbose] [STATEMENT...]\n",
          program);
  return 2;
}

/* 1 when the options are sound; statements start at o->first_statement,
 * the first argument that is no option (none begins with '-'). */
static int parse(int argc, char **argv, Options *o) {
  int i;
  memset(o, 0, sizeof *o);
  o->directory = "./zelto-demo";
  for (i = 1; i < argc && argv[i][0] == '-'; i++) {
    char const *flag = argv[i];
    char const **value;
    if (strcmp(flag, "--passphrase") == 0) {
      o->ask_passphrase = 1;
      continue;
    }
    if (strcmp(flag, "--verbose") == 0) {
      o->verbose = 1;
      continue;
    }
    if (strcmp(flag, "--create") == 0) {
      o->create = 1;
      continue;
    }
    if (strcmp(flag, "-d") == 0) value = &o->directory;
    else if (strcmp(flag, "--app-id") == 0) value = &o->app_id;
    else if (strcmp(flag, "--key-file") == 0) value = &o->key_file;
    else if (strcmp(flag, "--passphrase-file") == 0) value = &o->passphrase_file;
    else return 0; /* -h, --help and anything unknown */
    if (i + 1 >= argc) return 0;
    *value = argv[++i];
  }
  o->first_statement = i;
  return !(o->ask_passphrase && o->passphrase_file != NULL);
}

/* Reads a file's text into `buf` (NUL-terminated) without its final line
 * ends, through no stdio buffer that would keep a copy. 0 on success, else
 * -1 with errno (EFBIG: longer than the buffer). */
static int read_secret_file(char const *path, char *buf, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  size_t len = 0;
  if (fd < 0) return -1;
  for (;;) {
    ssize_t n = read(fd, buf + len, cap - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      wipe(buf, len);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    len += (size_t)n;
    if (len == cap - 1) {
      char extra;
      if (read(fd, &extra, 1) > 0) {
        close(fd);
        wipe(buf, cap);
        errno = EFBIG;
        return -1;
      }
      break;
    }
  }
  close(fd);
  buf[len] = '\0';
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
  return 0;
}

/* Reads one line of `fd` into `buf` (NUL-terminated, without its end) a byte
 * at a time, so that standard input is left at the statement after it and no
 * stdio buffer holds the secret. 0 on success; -1 at an end of input before
 * any byte, on a read error or for a line longer than the buffer. */
static int read_secret_line(int fd, char *buf, size_t cap) {
  size_t len = 0;
  int any = 0, too_long = 0;
  for (;;) {
    char ch;
    ssize_t n = read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(buf, len);
      return -1;
    }
    if (n == 0) break;
    any = 1;
    if (ch == '\n') break;
    if (len + 1 < cap) buf[len++] = ch;
    else too_long = 1;
    wipe(&ch, 1);
  }
  buf[len] = '\0';
  if (len > 0 && buf[len - 1] == '\r') buf[--len] = '\0';
  if (!any || too_long) {
    wipe(buf, cap);
    return -1;
  }
  return 0;
}

/* The passphrase from the terminal without echo, or standard input's first
 * line when it is no terminal. 0 on success. */
static int ask_passphrase(char *buf, size_t cap) {
  struct termios saved, quiet;
  int status;
  if (!isatty(STDIN_FILENO)) return read_secret_line(STDIN_FILENO, buf, cap);
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
  quiet = saved;
  quiet.c_lflag &= ~(tcflag_t)ECHO;
  quiet.c_lflag |= ECHONL;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return -1;
  fputs("passphrase: ", stderr);
  fflush(stderr);
  status = read_secret_line(STDIN_FILENO, buf, cap);
  (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return status;
}

/* Whether `path` holds an instance: the library has opened one there. */
static int holds_instance(char const *path) {
  char marker[4096];
  struct stat st;
  if ((size_t)snprintf(marker, sizeof marker, "%s/%s", path, INSTANCE_MARKER) >= sizeof marker) return 0;
  return stat(marker, &st) == 0 && S_ISREG(st.st_mode);
}

/* Whether `path` is the quick start's directory ./zelto-demo, written with or
 * without "./" and final slashes. */
static int is_quick_start_directory(char const *path) {
  size_t n;
  while (path[0] == '.' && path[1] == '/') {
    path += 2;
    while (*path == '/') path++;
  }
  n = strlen(path);
  while (n > 0 && path[n - 1] == '/') n--;
  return n == strlen(QUICK_START_DIRECTORY) && strncmp(path, QUICK_START_DIRECTORY, n) == 0;
}

/* Whether `root` holds the default directory the library gives the
 * application `app_id` there: "zelto-" followed by the id, each run of
 * characters other than letters, digits and '_' made one '-'. Bytes beyond
 * ASCII are taken for letters, which most of them are; an id with other
 * characters beyond ASCII is found by naming its directory with -d. */
static int holds_app_instance(char const *root, char const *app_id) {
  char path[4096];
  size_t n = (size_t)snprintf(path, sizeof path, "%s/zelto-", root);
  int last_dash = 0; /* the prefix's dash does not absorb a run at the id's start */
  unsigned char const *p;
  if (n >= sizeof path) return 0;
  for (p = (unsigned char const *)app_id; *p != '\0' && n + 1 < sizeof path; p++) {
    if (*p == '_' || *p >= 0x80 || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) {
      path[n++] = (char)*p;
      last_dash = 0;
    } else if (!last_dash) {
      path[n++] = '-';
      last_dash = 1;
    }
  }
  if (*p != '\0') return 0;
  path[n] = '\0';
  return holds_instance(path);
}

/* The one application directory "zelto-*" holding an instance under `root`,
 * as a path to free; NULL with *several set when there are more than one,
 * NULL alone when there is none. */
static char *sole_app_directory(char const *root, int *several) {
  DIR *dir = opendir(root);
  struct dirent *entry;
  char *found = NULL;
  *several = 0;
  if (dir == NULL) return NULL;
  while ((entry = readdir(dir)) != NULL) {
    size_t len = strlen(root) + strlen(entry->d_name) + 2;
    char *path;
    if (strncmp(entry->d_name, "zelto-", 6) != 0) continue;
    path = malloc(len);
    if (path == NULL) abort();
    snprintf(path, len, "%s/%s", root, entry->d_name);
    if (!holds_instance(path)) {
      free(path);
    } else if (found == NULL) {
      found = path;
    } else {
      free(path);
      *several = 1;
    }
  }
  closedir(dir);
  if (*several) {
    free(found);
    return NULL;
  }
  return found;
}

/* The configuration record: the application, its key when given, the
 * passphrase when given and the persistence directory when the instance's
 * own directory is known (else the library takes the application's default
 * directory inside the root it is handed). */
static Cbor instance_config(char const *app_id, char const *key, char const *passphrase, char const *directory) {
  Cbor c = {0};
  cbor_map(&c, directory != NULL ? 4 : 3);
  cbor_text(&c, "database_id");
  cbor_text(&c, app_id);
  cbor_text(&c, "connect");
  cbor_map(&c, key != NULL ? 2 : 1);
  cbor_text(&c, "type");
  cbor_text(&c, "lume_peers_only");
  if (key != NULL) {
    cbor_text(&c, "private_key");
    cbor_text(&c, key);
  }
  cbor_text(&c, "experimental");
  cbor_map(&c, passphrase != NULL ? 1 : 0);
  if (passphrase != NULL) {
    cbor_text(&c, "passphrase");
    cbor_text(&c, passphrase);
  }
  if (directory != NULL) {
    cbor_text(&c, "persistence_directory");
    cbor_text(&c, directory);
  }
  return c;
}

/* Secrets live in static buffers, wiped once the instance is open. */
static char key[16384];
static char passphrase[1024];

int main(int argc, char **argv) {
  Options o;
  char *app_directory = NULL;
  char const *persistence_directory = NULL;
  char const *root = ".";
  int failed = 0, may_create;
  Cbor config;
  slice_ref_uint8_t config_ref;
  FfiResult_Zelto_ptr_t opened;
  Zelto_t *zelto;

  if (!parse(argc, argv, &o)) return usage(argv[0]);
  if (!o.verbose) {
    /* Warnings and errors only, such as a ZELTO_ setting that cannot be used:
     * the level is kept for when logging starts. */
    zelto_logger_minimum_log_level(ZELTO_LOG_LEVEL_WARNING);
  }

  /* The library makes whatever directory it is pointed at, so a path that
   * holds no instance is refused here unless a new one is asked for. */
  may_create = o.create || is_quick_start_directory(o.directory);
  if (holds_instance(o.directory)) {
    persistence_directory = o.directory;
  } else if (o.app_id != NULL) {
    if (!may_create && !holds_app_instance(o.directory, o.app_id)) {
      fprintf(stderr, "no instance at %s of the application %s (--create makes one)\n", o.directory, o.app_id);
      return 2;
    }
    root = o.directory;
  } else {
    int several;
    app_directory = sole_app_directory(o.directory, &several);
    if (several) {
      fprintf(stderr, "%s holds the directories of several applications: name one with --app-id or -d\n",
              o.directory);
      return 2;
    }
    if (app_directory != NULL) {
      persistence_directory = app_directory;
    } else if (!may_create) {
      fprintf(stderr, "no instance at %s (--create makes one)\n", o.directory);
      return 2;
    } else {
      root = o.directory;
    }
  }

  if (o.key_file != NULL && read_secret_file(o.key_file, key, sizeof key) != 0) {
    fprintf(stderr, "cannot read the key file %s: %s\n", o.key_file, strerror(errno));
    free(app_directory);
    return 2;
  }
  if (o.passphrase_file != NULL && read_secret_file(o.passphrase_file, passphrase, sizeof passphrase) != 0) {
    fprintf(stderr, "cannot read the passphrase file %s: %s\n", o.passphrase_file, strerror(errno));
    wipe(key, sizeof key);
    free(app_directory);
    return 2;
  }
  if (o.ask_passphrase && ask_passphrase(passphrase, sizeof passphrase) != 0) {
    fprintf(stderr, "no passphrase read (at most %zu bytes, one line)\n", sizeof passphrase - 1);
    wipe(key, sizeof key);
    free(app_directory);
    return 2;
  }
  if ((o.passphrase_file != NULL || o.ask_passphrase) && passphrase[0] == '\0') {
    fprintf(stderr, "the passphrase is empty\n");
    wipe(key, sizeof key);
    free(app_directory);
    return 2;
  }

  config = instance_config(o.app_id != NULL ? o.app_id : DEFAULT_APP_ID, o.key_file != NULL ? key : NULL,
                           passphrase[0] != '\0' ? passphrase : NULL, persistence_directory);
  wipe(key, sizeof key);
  wipe(passphrase, sizeof passphrase);
  config_ref.ptr = config.bytes;
  config_ref.len = config.len;
  opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, root);
  wipe(config.bytes, config.len);
  free(config.bytes);
  free(app_directory);
  if (opened.error != NULL) {
    print_error(opened.error);
    return 1;
  }
  zelto = opened.value;

  if (o.first_statement < argc) {
    int i;
    for (i = o.first_statement; i < argc; i++) failed |= run(zelto, argv[i]);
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
