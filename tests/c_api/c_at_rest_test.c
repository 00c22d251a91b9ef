/* A C host that looks for its own data on disk: two instances in this process share one
 * application key and a passphrase; on the first, a collection with an index, documents inserted
 * and updated, queries with literals and with arguments, an attachment whose document gives it
 * metadata, the on-file metrics written every second; the second syncs the documents over
 * loopback and fetches the attachment. Then every regular file under both instances' directories
 * (gzip'd ones decompressed by gzip) is searched for the marker texts, case-insensitively, while
 * the instances are open and after they are closed: none of them may be there. The same run
 * without a passphrase finds every marker, which shows that the search sees what it looks for.
 * Each find is named with its file. */
#define _XOPEN_SOURCE 700

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"
#include "c_net_util.h"

static char const *const kMarkers[] = {"zqxmarkercoll", "zqxmarkeridx", "ZQXMARKERKEY", "ZQXMARKERVALUE"};
#define MARKER_COUNT (sizeof kMarkers / sizeof kMarkers[0])
static char const kPassphrase[] = "a passphrase of the at-rest test";

/* ---- the search */

typedef struct {
  int found[MARKER_COUNT]; /* how many files held each marker */
  int files;               /* regular files searched */
  int report;              /* name each find on standard error */
} Finds;

static Finds *current_finds;
static size_t current_root_len;

static int contains_ci(uint8_t const *bytes, size_t len, char const *needle) {
  size_t n = strlen(needle), i, j;
  if (len < n) return 0;
  for (i = 0; i + n <= len; i++) {
    if (tolower(bytes[i]) != tolower((unsigned char)needle[0])) continue;
    for (j = 1; j < n && tolower(bytes[i + j]) == tolower((unsigned char)needle[j]); j++) {
    }
    if (j == n) return 1;
  }
  return 0;
}

/* Everything left to read from `f`, in a buffer the caller frees; NULL when memory ran out. */
static uint8_t *read_all(FILE *f, size_t *len) {
  size_t cap = 1 << 16, n = 0, got;
  uint8_t *buf = malloc(cap), *grown;
  if (buf == NULL) return NULL;
  while ((got = fread(buf + n, 1, cap - n, f)) > 0) {
    n += got;
    if (n == cap) {
      cap *= 2;
      grown = realloc(buf, cap);
      if (grown == NULL) {
        free(buf);
        return NULL;
      }
      buf = grown;
    }
  }
  *len = n;
  return buf;
}

static void search_bytes(char const *name, char const *what, uint8_t const *bytes, size_t len) {
  size_t m;
  for (m = 0; m < MARKER_COUNT; m++) {
    if (!contains_ci(bytes, len, kMarkers[m])) continue;
    current_finds->found[m]++;
    if (current_finds->report) fprintf(stderr, "  %s holds %s%s\n", name, kMarkers[m], what);
  }
}

static int search_file(char const *path, struct stat const *st, int type, struct FTW *ftw) {
  char const *name = path + current_root_len;
  FILE *f;
  uint8_t *bytes;
  size_t len = 0;
  (void)st;
  (void)ftw;
  /* A name is data on disk too. */
  search_bytes(name, " in its name", (uint8_t const *)name, strlen(name));
  if (type != FTW_F) return 0;
  f = fopen(path, "rb");
  if (f == NULL) {
    /* Lock and temporary files may go between the listing and the read. */
    return 0;
  }
  bytes = read_all(f, &len);
  fclose(f);
  if (bytes == NULL) {
    fprintf(stderr, "could not read %s\n", path);
    failures++;
    return 0;
  }
  current_finds->files++;
  search_bytes(name, "", bytes, len);
  if (len >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
    char command[4200];
    FILE *p;
    uint8_t *plain;
    size_t plain_len = 0;
    snprintf(command, sizeof command, "gzip -dc < '%s' 2>/dev/null", path);
    p = popen(command, "r");
    if (p != NULL) {
      plain = read_all(p, &plain_len);
      /* A member still being written reads as truncated: what came out is searched anyway. */
      pclose(p);
      if (plain != NULL) search_bytes(name, " (decompressed)", plain, plain_len);
      free(plain);
    }
  }
  free(bytes);
  return 0;
}

static void search_tree(char const *dir, Finds *finds) {
  current_finds = finds;
  current_root_len = strlen(dir);
  if (nftw(dir, search_file, 16, FTW_PHYS) != 0) {
    fprintf(stderr, "could not walk %s\n", dir);
    failures++;
  }
}

/* ---- the instances */

static Zelto_t *open_instance(char const *root, char const *name, char const *key, int encrypted) {
  char literal[4096];
  size_t len = 0;
  uint8_t *cbor;
  slice_ref_uint8_t ref;
  FfiResult_Zelto_ptr_t r;
  snprintf(literal, sizeof literal,
           "{'database_id': 'atrest', 'persistence_directory': '%s/%s', 'experimental': {%s%s%s}, "
           "'connect': {'type': 'lume_peers_only', 'private_key': '%s'}, "
           "'system_parameters': {'metrics_exporter_onfile_enabled': True, 'metrics_exporter_onfile_level': 'debug', "
           "'metrics_exporter_onfile_interval_secs': 1}}",
           root, name, encrypted ? "'passphrase': '" : "", encrypted ? kPassphrase : "", encrypted ? "'" : "", key);
  cbor = py_cbor_new(literal, &len);
  if (cbor == NULL) return NULL;
  ref.ptr = cbor;
  ref.len = len;
  r = zeltoffi_zelto_open_throws(ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, root);
  free(cbor);
  if (r.error != NULL) {
    char_p_boxed_t d = zeltoffi_error_description(r.error);
    fprintf(stderr, "open %s: %s\n", name, d);
    zelto_c_string_free(d);
    zeltoffi_error_free(r.error);
    failures++;
    return NULL;
  }
  return r.value;
}

static int start_sync(Zelto_t *z, int listen_port, int dial_port) {
  char literal[1024];
  char dial[64] = "";
  size_t len = 0;
  uint8_t *cbor;
  slice_ref_uint8_t ref;
  FfiError_t *e;
  if (dial_port > 0) snprintf(dial, sizeof dial, "'127.0.0.1:%d'", dial_port);
  snprintf(literal, sizeof literal,
           "{'peer_to_peer': {'lan': {'enabled': False, 'mdns_enabled': False, 'multicast_enabled': False}}, "
           "'listen': {'tcp': {'enabled': True, 'interface_ip': '127.0.0.1', 'port': %d}}, "
           "'connect': {'tcp_servers': [%s], 'retry_interval': 200}}",
           listen_port, dial);
  cbor = py_cbor_new(literal, &len);
  if (cbor == NULL) return 0;
  ref.ptr = cbor;
  ref.len = len;
  e = zeltoffi_zelto_try_set_transport_config(z, ref, true);
  free(cbor);
  if (e == NULL) e = zeltoffi_zelto_try_start_sync(z);
  if (e != NULL) {
    char_p_boxed_t d = zeltoffi_error_description(e);
    fprintf(stderr, "sync: %s\n", d);
    zelto_c_string_free(d);
    zeltoffi_error_free(e);
    return 0;
  }
  return 1;
}

/* The number of rows, or -1 (named on standard error) when the statement failed. */
static long exec_rows(Zelto_t *z, char const *statement, uint8_t const *args, size_t args_len) {
  slice_ref_uint8_t a = {args, args_len};
  long n;
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(z, statement, a);
  if (r.error != NULL) {
    char_p_boxed_t d = zeltoffi_error_description(r.error);
    fprintf(stderr, "statement %s: %s\n", statement, d);
    zelto_c_string_free(d);
    zeltoffi_error_free(r.error);
    return -1;
  }
  n = (long)zeltoffi_query_result_item_count(r.value);
  zeltoffi_query_result_free(r.value);
  return n;
}

/* Whether a directory holds a regular file with more than a header line. */
static int holds_a_file(char const *dir) {
  DIR *d = opendir(dir);
  struct dirent *e;
  struct stat st;
  char path[512];
  int found = 0;
  if (d == NULL) return 0;
  while (!found && (e = readdir(d)) != NULL) {
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    found = stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 100;
  }
  closedir(d);
  return found;
}

/* ---- the fetch of the attachment on the second instance */

typedef struct {
  pthread_mutex_t mu;
  int completes;
} Fetch;

static void fetch_complete(void *c, AttachmentHandle_t *handle) {
  Fetch *f = c;
  zelto_free_attachment_handle(handle);
  pthread_mutex_lock(&f->mu);
  f->completes++;
  pthread_mutex_unlock(&f->mu);
}
static void fetch_progress(void *c, uint64_t downloaded, uint64_t total) {
  (void)c;
  (void)downloaded;
  (void)total;
}
static void fetch_deleted(void *c) { (void)c; }

static int fetched(Fetch *f) {
  int n;
  pthread_mutex_lock(&f->mu);
  n = f->completes;
  pthread_mutex_unlock(&f->mu);
  return n;
}

/* ---- one run */

static char const kContent[] = "ZQXMARKERVALUE is the content of this attachment, and more of it follows";

static void write_and_sync(char const *root, int first_of_process, Zelto_t *a, Zelto_t *b, Fetch *fetch) {
  /* {"v": "ZQXMARKERVALUE"} */
  static uint8_t const kArgs[] = {0xa1, 0x61, 'v', 0x6e, 'Z', 'Q', 'X', 'M', 'A', 'R', 'K',
                                  'E',  'R',  'V', 'A',  'L', 'U', 'E'};
  Attachment_t attachment;
  char id_text[64], statement[1024], metrics[300];
  int port, i;
  CancelTokenResult_t resolved;

  CHECK(zeltoffi_try_add_sync_subscription(a, "SELECT * FROM zqxmarkercoll", NULL, 0) == NULL);
  CHECK(zeltoffi_try_add_sync_subscription(b, "SELECT * FROM zqxmarkercoll", NULL, 0) == NULL);

  CHECK(exec_rows(a, "CREATE INDEX zqxmarkeridx ON zqxmarkercoll (ZQXMARKERKEY)", NULL, 0) == 0);
  CHECK(exec_rows(a,
                  "INSERT INTO zqxmarkercoll DOCUMENTS ({'_id': 'd1', 'ZQXMARKERKEY': 'ZQXMARKERVALUE', 'n': 1}), "
                  "({'_id': 'd2', 'ZQXMARKERKEY': 'other', 'note': 'ZQXMARKERVALUE in a note'})",
                  NULL, 0) == 0);
  CHECK(exec_rows(a, "UPDATE zqxmarkercoll SET note = 'ZQXMARKERVALUE updated', n = 2 WHERE _id = 'd1'", NULL, 0) ==
        0);
  CHECK(exec_rows(a, "SELECT * FROM zqxmarkercoll WHERE ZQXMARKERKEY = 'ZQXMARKERVALUE'", NULL, 0) == 1);
  CHECK(exec_rows(a, "SELECT * FROM zqxmarkercoll WHERE ZQXMARKERKEY = :v", kArgs, sizeof kArgs) == 1);

  /* An attachment whose document gives it metadata. */
  CHECK(zelto_new_attachment_from_bytes(a, (uint8_t const *)kContent, sizeof kContent - 1, &attachment) == 0);
  to_b64url(attachment.id.ptr, attachment.id.len, id_text);
  snprintf(statement, sizeof statement,
           "INSERT INTO COLLECTION zqxmarkercoll (file ATTACHMENT) DOCUMENTS ({'_id': 'd3', 'file': "
           "{'id': '%s', 'len': %lu, 'metadata': {'ZQXMARKERKEY': 'ZQXMARKERVALUE'}}})",
           id_text, (unsigned long)(sizeof kContent - 1));
  CHECK(exec_rows(a, statement, NULL, 0) == 0);

  /* B dials A; the documents arrive, then B fetches the attachment. */
  port = free_port();
  CHECK(port > 0);
  CHECK(start_sync(a, port, 0));
  CHECK(start_sync(b, 0, port));
  for (i = 0; i < 600 && exec_rows(b, "SELECT * FROM zqxmarkercoll", NULL, 0) < 3; i++) sleep_ms(100);
  CHECK(exec_rows(b, "SELECT * FROM zqxmarkercoll WHERE ZQXMARKERKEY = :v", kArgs, sizeof kArgs) == 1);
  CHECK(exec_rows(b, "SELECT * FROM zqxmarkercoll", NULL, 0) == 3);
  resolved = zelto_resolve_attachment(b, attachment.id.ptr, attachment.id.len, fetch, NULL, NULL, fetch_complete,
                                      fetch_progress, fetch_deleted);
  /* The link of the arriving document may not be recorded yet: asked again until it is. */
  for (i = 0; i < 100 && resolved.status == 3; i++) {
    sleep_ms(100);
    resolved = zelto_resolve_attachment(b, attachment.id.ptr, attachment.id.len, fetch, NULL, NULL, fetch_complete,
                                        fetch_progress, fetch_deleted);
  }
  CHECK(resolved.status == 0);
  for (i = 0; i < 600 && fetched(fetch) == 0; i++) sleep_ms(100);
  CHECK(fetched(fetch) == 1);
  /* The metrics of what was done are written out, every second, by the process's one on-file
   * exporter, which its first instance installed in its own directory. */
  if (first_of_process) {
    snprintf(metrics, sizeof metrics, "%s/a/zelto_metrics", root);
    for (i = 0; i < 100 && !holds_a_file(metrics); i++) sleep_ms(100);
    CHECK(holds_a_file(metrics));
  }
  zelto_c_bytes_free(attachment.id);
  zelto_free_attachment_handle(attachment.handle);
}

static void print_counts(char const *what, Finds const *f) {
  size_t m;
  fprintf(stderr, "%s: %d files;", what, f->files);
  for (m = 0; m < MARKER_COUNT; m++) fprintf(stderr, " %s in %d", kMarkers[m], f->found[m]);
  fprintf(stderr, "\n");
}

/* Searches both instances' directories into `finds`. */
static void search_both(char const *root, Finds *finds) {
  char dir[256];
  snprintf(dir, sizeof dir, "%s/a", root);
  search_tree(dir, finds);
  snprintf(dir, sizeof dir, "%s/b", root);
  search_tree(dir, finds);
}

static void run(char const *root, char const *key, int encrypted) {
  Zelto_t *a, *b;
  Fetch fetch = {PTHREAD_MUTEX_INITIALIZER, 0};
  Finds open_finds, closed_finds;
  size_t m;

  memset(&open_finds, 0, sizeof open_finds);
  memset(&closed_finds, 0, sizeof closed_finds);
  open_finds.report = closed_finds.report = encrypted;

  a = open_instance(root, "a", key, encrypted);
  b = open_instance(root, "b", key, encrypted);
  if (a == NULL || b == NULL) {
    if (a != NULL) close_instance(a);
    if (b != NULL) close_instance(b);
    return;
  }
  write_and_sync(root, encrypted, a, b, &fetch);

  if (encrypted) fprintf(stderr, "the encrypted instances, open:\n");
  search_both(root, &open_finds);
  close_instance(b);
  close_instance(a);
  if (encrypted) fprintf(stderr, "the encrypted instances, closed:\n");
  search_both(root, &closed_finds);
  print_counts(encrypted ? "encrypted, open" : "plain, open", &open_finds);
  print_counts(encrypted ? "encrypted, closed" : "plain, closed", &closed_finds);

  CHECK(open_finds.files > 0 && closed_finds.files > 0);
  for (m = 0; m < MARKER_COUNT; m++) {
    if (encrypted) {
      CHECK(open_finds.found[m] == 0);
      CHECK(closed_finds.found[m] == 0);
    } else {
      /* Each marker is somewhere in the clear, open and closed. */
      CHECK(open_finds.found[m] > 0);
      CHECK(closed_finds.found[m] > 0);
    }
  }
}

int main(void) {
  TempRoot root;
  char dir[256];
  char *key;

  if (!temp_root_make(&root, "c_at_rest")) return 1;
  key = make_key();
  CHECK(key != NULL);
  if (key == NULL) return 1;

  /* The encrypted run first: the process's on-file metrics exporter lives in its first instance. */
  snprintf(dir, sizeof dir, "%s/encrypted", root.path);
  run(dir, key, 1);
  snprintf(dir, sizeof dir, "%s/plain", root.path);
  run(dir, key, 0);

  CHECK(temp_root_remove(&root));
  return checks_exit_status();
}
