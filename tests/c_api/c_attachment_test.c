/* A C host that stores attachments through the exported functions alone:
 * from bytes and from files (copied by default, moved only when asked), their
 * status, data and path, resolving them on the attachment callback thread,
 * refused arguments and calls after close. b3sum computes the content hashes
 * on its own, and sha256sum compares stored files with their sources. */
#define _XOPEN_SOURCE 700

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

/* Filled by temp_root_make in main before any case runs. The helpers build their scratch paths
   under it, so none of them works earlier. */
static TempRoot root;

/* A failure is only counted in `failures`, so the caller carries on and the run fails at the end.
   Opening with "wb" truncates, which lets the cases reuse one path for shorter content; a length
   of 0 leaves an empty file. */
static void write_file(char const *path, uint8_t const *bytes, size_t len) {
  FILE *f = fopen(path, "wb");
  if (f == NULL) {
    perror(path);
    failures++;
    return;
  }
  if (len > 0 && fwrite(bytes, 1, len, f) != len) failures++;
  fclose(f);
}

/* Tells a copy from a move by looking at the source afterwards. A failing stat for whatever reason
   reads as absent. */
static int exists(char const *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* The first line `command` prints, in `out`. */
static int run_line(char const *command, char *out, size_t size) {
  FILE *p = popen(command, "r");
  size_t n;
  if (p == NULL) return 0;
  /* Reads at most size - 1 bytes to leave room for the terminator. A digest of 64 hex digits fits
     the smallest buffer passed here, 80 bytes. */
  n = fread(out, 1, size - 1, p);
  out[n] = '\0';
  /* A tool that is missing or exits with an error gives 0 here, so the caller's check fails
     instead of comparing an empty line. */
  if (pclose(p) != 0) return 0;
  /* Cuts at the first space as well as at the newline. sha256sum prints the digest and then the
     path, and same_content needs the digest alone because its two paths differ. */
  out[strcspn(out, "\n ")] = '\0';
  return 1;
}

/* Whether the id is a 34-byte BLAKE3 envelope around b3sum's digest of the content followed by its
 * length as 8 little-endian bytes. */
static int id_is_blake3_of(slice_boxed_uint8_t id, uint8_t const *content, size_t len) {
  char path[256];
  char command[320];
  char want[128];
  char got[80];
  uint8_t suffix[8];
  size_t i;
  FILE *f;
  snprintf(path, sizeof path, "%s/hash-input", root.path);
  f = fopen(path, "wb");
  if (f == NULL) return 0;
  if (len > 0) fwrite(content, 1, len, f);
  /* Lowest byte first: a length of 3 gives 03 and seven zero bytes, and 300 (0x12c) gives 2c 01
     and six zero bytes. Widening to 64 bits first keeps the shifts of up to 56 defined where
     size_t has 32 bits. */
  for (i = 0; i < 8; i++) suffix[i] = (uint8_t)((uint64_t)len >> (8 * i));
  fwrite(suffix, 1, 8, f);
  fclose(f);
  snprintf(command, sizeof command, "b3sum --no-names %s", path);
  if (!run_line(command, want, sizeof want)) return 0;
  /* Must precede the conversion below, which reads 32 bytes from offset 2 and would run past a
     shorter id. */
  if (id.len != 34) return 0;
  /* The two leading envelope bytes are skipped and not compared; the remaining 32 become 64 hex
     digits, the form b3sum prints. */
  to_hex(id.ptr + 2, 32, got);
  if (strcmp(got, want) != 0) {
    fprintf(stderr, "id digest %s, b3sum %s\n", got, want);
    return 0;
  }
  return 1;
}

/* Whether two files have the same sha256sum. */
static int same_content(char const *a, char const *b) {
  char command[512];
  char sa[80], sb[80];
  snprintf(command, sizeof command, "sha256sum %s", a);
  if (!run_line(command, sa, sizeof sa)) return 0;
  snprintf(command, sizeof command, "sha256sum %s", b);
  if (!run_line(command, sb, sizeof sb)) return 0;
  return strcmp(sa, sb) == 0;
}

/* Having no message counts as a mismatch. The string belongs to the caller, so it is released on
   both outcomes, and only after it has been printed. */
static int last_message_is(char const *want) {
  char_p_boxed_t message = zelto_error_message();
  int same = message != NULL && strcmp(message, want) == 0;
  if (!same) fprintf(stderr, "last message \"%s\", want \"%s\"\n", message ? message : "(none)", want);
  if (message != NULL) zelto_c_string_free(message);
  return same;
}

/* Compares just the length of the prefix, for messages whose tail carries detail that the test
   does not pin down. */
static int last_message_starts(char const *prefix) {
  char_p_boxed_t message = zelto_error_message();
  int same = message != NULL && strncmp(message, prefix, strlen(prefix)) == 0;
  if (!same) fprintf(stderr, "last message \"%s\", want \"%s...\"\n", message ? message : "(none)", prefix);
  if (message != NULL) zelto_c_string_free(message);
  return same;
}

/* The id bytes and the handle are two separate allocations of the library, while the struct stays
   the caller's. The fields are not cleared, so call this once for each attachment that was filled
   with status 0. */
static void free_attachment(Attachment_t *a) {
  zelto_c_bytes_free(a->id);
  zelto_free_attachment_handle(a->handle);
}

/* ---- resolve callbacks that count */

typedef struct Counts {
  /* Guards the fields the callbacks change, since they run on another thread than the checks. */
  pthread_mutex_t mu;
  int retains, releases, completes, progresses, deletes;
  /* Completions that ran on `main_thread`; the test wants 0, which shows that the callback does
     not run inside the resolve call. */
  int on_main_thread;
  pthread_t main_thread;
  /* The handle from the latest completion. count_complete stores it without freeing it, so the
     test must free it before another completion overwrites it. */
  AttachmentHandle_t *handle;
} Counts;

/* `c` is the Counts given to zelto_resolve_attachment as context. Nothing is really kept alive
   here: the count only has to match that of count_release in the end. */
static void count_retain(void *c) {
  Counts *n = c;
  pthread_mutex_lock(&n->mu);
  n->retains++;
  pthread_mutex_unlock(&n->mu);
}
static void count_release(void *c) {
  Counts *n = c;
  pthread_mutex_lock(&n->mu);
  n->releases++;
  pthread_mutex_unlock(&n->mu);
}
static void count_complete(void *c, AttachmentHandle_t *handle) {
  Counts *n = c;
  pthread_mutex_lock(&n->mu);
  n->completes++;
  if (pthread_equal(pthread_self(), n->main_thread)) n->on_main_thread++;
  n->handle = handle;
  pthread_mutex_unlock(&n->mu);
}
static void count_progress(void *c, uint64_t downloaded, uint64_t total) {
  Counts *n = c;
  (void)downloaded;
  (void)total;
  pthread_mutex_lock(&n->mu);
  n->progresses++;
  pthread_mutex_unlock(&n->mu);
}
static void count_deleted(void *c) {
  Counts *n = c;
  pthread_mutex_lock(&n->mu);
  n->deletes++;
  pthread_mutex_unlock(&n->mu);
}

/* Waits until every reference taken was given back and `completes` callbacks ran. */
static int settles(Counts *n, int completes) {
  /* Up to 500 polls of 10 ms, so about five seconds before giving up. */
  int i, done = 0;
  for (i = 0; i < 500 && !done; i++) {
    pthread_mutex_lock(&n->mu);
    /* The completions must match exactly, so one too many fails like one too few. With `completes`
       0 this holds as soon as the references balance, possibly on the first poll. */
    done = n->retains == n->releases && n->completes == completes;
    pthread_mutex_unlock(&n->mu);
    /* Sleeps with the mutex released; holding it would block the very callbacks being waited for. */
    if (!done) sleep_ms(10);
  }
  return done;
}

/* ---- the cases */

static void from_bytes(Zelto_t *zelto, Attachment_t *kept) {
  static uint8_t const abc[] = {'a', 'b', 'c'};
  /* `a` is handed to the caller through `kept` and is not freed here; `again` and `empty` are
     released in this function. */
  Attachment_t a, again, empty;
  AttachmentDataResult_t data;
  char_p_boxed_t path;
  char prefix[4200];
  char copy[256];
  char resolved[4096];

  CHECK(zelto_new_attachment_from_bytes(zelto, abc, sizeof abc, &a) == 0);
  CHECK(a.len == 3);
  CHECK(id_is_blake3_of(a.id, abc, sizeof abc));
  data = zelto_get_complete_attachment_data(zelto, a.handle);
  CHECK(data.status == 0 && data.data.len == 3 && memcmp(data.data.ptr, abc, 3) == 0);
  zelto_c_bytes_free(data.data);

  /* The file lies in the attachments directory of the persistence directory. */
  path = zelto_get_complete_attachment_path(zelto, a.handle);
  CHECK(path != NULL);
  /* The root is resolved first because the comparison is textual: a symbolic link in the temporary
     path would otherwise make the prefix differ for the same directory. */
  if (path != NULL && realpath(root.path, resolved) != NULL) {
    /* <root>/<the instance's directory>/zelto_attachments/<shard>/<id text> */
    snprintf(prefix, sizeof prefix, "%s/", resolved);
    CHECK(strncmp(path, prefix, strlen(prefix)) == 0);
    CHECK(strstr(path + strlen(prefix), "/zelto_attachments/") != NULL);
    snprintf(copy, sizeof copy, "%s/abc", root.path);
    write_file(copy, abc, sizeof abc);
    /* The stored file must hold the plain content byte for byte, so it is compared with a file
       written outside the store. */
    CHECK(same_content(path, copy));
  }
  zelto_c_string_free(path);

  /* The same content again: the same id. */
  CHECK(zelto_new_attachment_from_bytes(zelto, abc, sizeof abc, &again) == 0);
  CHECK(again.id.len == a.id.len && memcmp(again.id.ptr, a.id.ptr, a.id.len) == 0);
  /* Only the second result is released. The first one has its own id and handle and is used by all
     the later cases. */
  free_attachment(&again);

  /* Empty content. */
  CHECK(zelto_new_attachment_from_bytes(zelto, abc, 0, &empty) == 0);
  CHECK(empty.len == 0);
  /* With no content, the hashed input is just the eight zero bytes of the length. */
  CHECK(id_is_blake3_of(empty.id, abc, 0));
  data = zelto_get_complete_attachment_data(zelto, empty.handle);
  CHECK(data.status == 0 && data.data.len == 0);
  zelto_c_bytes_free(data.data);
  free_attachment(&empty);

  *kept = a;
}

static void from_files(Zelto_t *zelto, Attachment_t const *abc) {
  static uint8_t const content[] = "a file's content, large enough to matter little";
  char source[256];
  Attachment_t a, b;
  AttachmentDataResult_t data;

  snprintf(source, sizeof source, "%s/source", root.path);
  /* sizeof counts the terminating zero of the string, so 48 bytes are written; the length, hash
     and data checks below use the same size. */
  write_file(source, content, sizeof content);

  /* 1 copies: the source stays. */
  CHECK(zelto_new_attachment_from_file(zelto, source, ATTACHMENT_FILE_OPERATION_COPY, &a) == 0);
  CHECK(exists(source));
  CHECK(a.len == sizeof content);
  CHECK(id_is_blake3_of(a.id, content, sizeof content));
  data = zelto_get_complete_attachment_data(zelto, a.handle);
  CHECK(data.status == 0 && data.data.len == sizeof content && memcmp(data.data.ptr, content, sizeof content) == 0);
  zelto_c_bytes_free(data.data);
  CHECK(zelto_new_attachment_from_file(zelto, source, ATTACHMENT_FILE_OPERATION_COPY, &b) == 0);
  CHECK(exists(source));
  CHECK(b.id.len == a.id.len && memcmp(b.id.ptr, a.id.ptr, a.id.len) == 0);
  free_attachment(&b);

  /* A move of content the store already holds leaves the source in place. */
  CHECK(zelto_new_attachment_from_file(zelto, source, ATTACHMENT_FILE_OPERATION_MOVE, &b) == 0);
  CHECK(exists(source));
  free_attachment(&b);
  free_attachment(&a);

  /* Every operation but 1 moves new content: the default, 2 and any other value. */
  {
    static AttachmentFileOperation_t const moves[] = {ATTACHMENT_FILE_OPERATION_DEFAULT,
                                                      ATTACHMENT_FILE_OPERATION_MOVE, 5};
    size_t i;
    for (i = 0; i < sizeof moves / sizeof moves[0]; i++) {
      /* The last byte gives each round new content: "moved0", "moved1", "moved2". Repeated content
         would already be in the store, its source would stay, and the check for a vanished source
         would fail. */
      uint8_t moved[6] = {'m', 'o', 'v', 'e', 'd', (uint8_t)('0' + i)};
      write_file(source, moved, sizeof moved);
      CHECK(zelto_new_attachment_from_file(zelto, source, moves[i], &a) == 0);
      CHECK(!exists(source));
      CHECK(id_is_blake3_of(a.id, moved, sizeof moved));
      data = zelto_get_complete_attachment_data(zelto, a.handle);
      CHECK(data.status == 0 && data.data.len == sizeof moved && memcmp(data.data.ptr, moved, sizeof moved) == 0);
      zelto_c_bytes_free(data.data);
      free_attachment(&a);
    }
  }

  /* The same bytes from a file and from memory share the id. */
  write_file(source, (uint8_t const *)"abc", 3);
  CHECK(zelto_new_attachment_from_file(zelto, source, ATTACHMENT_FILE_OPERATION_COPY, &a) == 0);
  CHECK(a.id.len == abc->id.len && memcmp(a.id.ptr, abc->id.ptr, a.id.len) == 0);
  free_attachment(&a);

  CHECK(zelto_new_attachment_from_file(zelto, "/nonexistent/zelto/file", ATTACHMENT_FILE_OPERATION_COPY, &a) == 2);
  CHECK(last_message_starts("BlobStore error: "));
  /* The superuser can open a file whatever its mode, so the permission case would not be refused
     there and is left out. */
  if (geteuid() != 0) {
    chmod(source, 0);
    CHECK(zelto_new_attachment_from_file(zelto, source, ATTACHMENT_FILE_OPERATION_COPY, &a) == 3);
    CHECK(last_message_starts("BlobStore error: "));
    chmod(source, 0600);
  }
}

static void status_and_resolve(Zelto_t *zelto, Attachment_t const *abc) {
  static uint8_t const garbage[10] = {0xff, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t unknown[34];
  AttachmentHandleResult_t status;
  CancelTokenResult_t resolved;
  Counts n;
  AttachmentDataResult_t data;

  memcpy(unknown, abc->id.ptr, 34);
  /* Byte 33 is the last of the digest, so the id stays well formed but names other content. The
     XOR with a nonzero value is sure to change it. */
  unknown[33] ^= 0x5a;

  status = zelto_get_attachment_status(zelto, abc->id.ptr, abc->id.len);
  CHECK(status.status == 0 && status.handle != NULL);
  zelto_free_attachment_handle(status.handle);
  /* The negative statuses are kept apart: -3 for a well-formed id that is unknown, -2 for bytes
     that are no id, and further down -4 for an id that a document links but whose content is not
     here. None of them comes with a handle. */
  status = zelto_get_attachment_status(zelto, unknown, sizeof unknown);
  CHECK(status.status == -3 && status.handle == NULL);
  status = zelto_get_attachment_status(zelto, garbage, sizeof garbage);
  CHECK(status.status == -2 && status.handle == NULL);
  status = zelto_get_attachment_status(zelto, NULL, 0);
  CHECK(status.status == -2 && status.handle == NULL);

  /* A complete attachment: token 0, one completion on the callback thread, every reference
   * given back. */
  memset(&n, 0, sizeof n);
  /* Comes after the memset, which would wipe an initialised mutex. Both it and `main_thread` must
     be set before the resolve, as the callback may run at once. */
  pthread_mutex_init(&n.mu, NULL);
  n.main_thread = pthread_self();
  resolved = zelto_resolve_attachment(zelto, abc->id.ptr, abc->id.len, &n, count_retain, count_release,
                                      count_complete, count_progress, count_deleted);
  CHECK(resolved.status == 0 && resolved.cancel_token == 0);
  /* Must come before the next check, which reads the counters without the lock and relies on the
     callbacks having finished. */
  CHECK(settles(&n, 1));
  CHECK(n.on_main_thread == 0 && n.progresses == 0 && n.deletes == 0 && n.retains >= 1);
  if (n.handle != NULL) {
    data = zelto_get_complete_attachment_data(zelto, n.handle);
    CHECK(data.status == 0 && data.data.len == 3 && memcmp(data.data.ptr, "abc", 3) == 0);
    zelto_c_bytes_free(data.data);
    zelto_free_attachment_handle(n.handle);
    n.handle = NULL;
  }

  /* Garbage: status 2 and not even a retain. */
  n.retains = n.releases = n.completes = 0;
  resolved = zelto_resolve_attachment(zelto, garbage, sizeof garbage, &n, count_retain, count_release,
                                      count_complete, count_progress, count_deleted);
  CHECK(resolved.status == 2);
  CHECK(last_message_starts("Error in attachment ID conversion: "));
  /* Checked straight away, without settling: the id has to be refused before the context is
     retained. */
  CHECK(n.retains == 0);

  /* A well-formed id the store never held. */
  resolved = zelto_resolve_attachment(zelto, unknown, sizeof unknown, &n, count_retain, count_release,
                                      count_complete, count_progress, count_deleted);
  CHECK(resolved.status == 3);
  CHECK(last_message_is("Attachment not found"));
  CHECK(settles(&n, 0));

  /* A document that links an attachment the store has not recorded yet, as one arriving from a
   * peer does; the host asks at once, before the links of the commit can have been recorded, and
   * is still registered for it (one wait for the links, then the id is known and wanted). */
  {
    uint8_t linked[34];
    char text[64], statement[256];
    FfiResult_FfiQueryResult_ptr_t inserted;
    slice_ref_uint8_t no_args = {NULL, 0};
    memcpy(linked, unknown, sizeof linked);
    /* Changes byte 32, also within the digest, so this id differs both from `unknown` and from the
       stored attachment. */
    linked[32] ^= 0x33;
    /* 34 bytes make 46 base64url characters, or 48 with padding, so `text` has room for them and
       the terminator. */
    to_b64url(linked, sizeof linked, text);
    snprintf(statement, sizeof statement,
             "INSERT INTO COLLECTION linked (file ATTACHMENT) DOCUMENTS ({'_id': 'far', 'file': "
             "{'id': '%s', 'len': 10, 'metadata': {}}})",
             text);
    inserted = zeltoffi_try_exec_statement(zelto, statement, no_args);
    CHECK(inserted.error == NULL);
    if (inserted.error != NULL) zeltoffi_error_free(inserted.error);
    if (inserted.value != NULL) zeltoffi_query_result_free(inserted.value);
    n.retains = n.releases = n.completes = 0;
    resolved = zelto_resolve_attachment(zelto, linked, sizeof linked, &n, count_retain, count_release,
                                        count_complete, count_progress, count_deleted);
    /* A nonzero token stands for a pending registration, unlike the 0 of a complete attachment,
       and it is what the cancel below needs. */
    CHECK(resolved.status == 0 && resolved.cancel_token != 0);
    status = zelto_get_attachment_status(zelto, linked, sizeof linked);
    CHECK(status.status == -4 && status.handle == NULL);
    CHECK(zelto_cancel_resolve_attachment(zelto, linked, sizeof linked, resolved.cancel_token) == 0);
    /* Cancelling must give the references back without a completion. `n` lives on this stack
       frame, so no registration may still hold it when the function returns. */
    CHECK(settles(&n, 0));
  }

  /* Without retain and release, and with a required callback missing. */
  resolved = zelto_resolve_attachment(zelto, abc->id.ptr, abc->id.len, &n, NULL, NULL, count_complete,
                                      count_progress, count_deleted);
  CHECK(resolved.status == 0);
  /* Both reference counts stay equal without the two callbacks, so this waits for the completion
     alone. */
  CHECK(settles(&n, 1));
  zelto_free_attachment_handle(n.handle);
  n.completes = n.retains = n.releases = 0;
  resolved = zelto_resolve_attachment(zelto, abc->id.ptr, abc->id.len, &n, count_retain, count_release, NULL,
                                      count_progress, count_deleted);
  /* A missing completion callback is refused before anything is retained, so there is nothing to
     wait for. */
  CHECK(resolved.status == 1 && n.retains == 0);
  resolved = zelto_resolve_attachment(NULL, abc->id.ptr, abc->id.len, &n, count_retain, count_release,
                                      count_complete, count_progress, count_deleted);
  CHECK(resolved.status == 1 && n.retains == 0);
  /* Every callback locks this mutex, so it may go only once the accepted resolves have settled;
     the last two calls were refused. */
  pthread_mutex_destroy(&n.mu);

  /* Token 0 is what a complete attachment yields, so a host can pass back whatever token it got
     without a special case. */
  CHECK(zelto_cancel_resolve_attachment(zelto, abc->id.ptr, abc->id.len, 0) == 0);
  CHECK(zelto_cancel_resolve_attachment(zelto, abc->id.ptr, abc->id.len, 5) == 3);
  CHECK(last_message_is("Token `5` was never issued"));
  /* The id is checked even when the token is 0, which would be accepted with a valid id. */
  CHECK(zelto_cancel_resolve_attachment(zelto, garbage, sizeof garbage, 0) == 2);
  CHECK(zelto_cancel_resolve_attachment(zelto, NULL, 0, 0) == 2);
}

static void refused_arguments(Zelto_t *zelto, Attachment_t const *abc) {
  Attachment_t a;
  AttachmentDataResult_t data;
  CHECK(zelto_new_attachment_from_bytes(NULL, (uint8_t const *)"x", 1, &a) == 1);
  CHECK(zelto_new_attachment_from_bytes(zelto, NULL, 1, &a) == 1);
  /* Empty content given as NULL is still empty content. */
  CHECK(zelto_new_attachment_from_bytes(zelto, NULL, 0, &a) == 0);
  CHECK(a.len == 0 && id_is_blake3_of(a.id, (uint8_t const *)"", 0));
  free_attachment(&a);
  CHECK(zelto_new_attachment_from_bytes(zelto, (uint8_t const *)"x", 1, NULL) == 1);
  CHECK(zelto_new_attachment_from_file(zelto, NULL, ATTACHMENT_FILE_OPERATION_COPY, &a) == 1);
  CHECK(zelto_new_attachment_from_file(NULL, "/tmp", ATTACHMENT_FILE_OPERATION_COPY, &a) == 1);
  /* A directory is not a file's content. */
  CHECK(zelto_new_attachment_from_file(zelto, root.path, ATTACHMENT_FILE_OPERATION_MOVE, &a) == 1);
  CHECK(exists(root.path));
  data = zelto_get_complete_attachment_data(zelto, NULL);
  CHECK(data.status == -1 && data.data.len == 0);
  zelto_c_bytes_free(data.data);
  data = zelto_get_complete_attachment_data(NULL, abc->handle);
  CHECK(data.status == -1);
  zelto_c_bytes_free(data.data);
  CHECK(zelto_get_complete_attachment_path(zelto, NULL) == NULL);
  CHECK(zelto_get_complete_attachment_path(NULL, abc->handle) == NULL);
  CHECK(zelto_get_attachment_status(NULL, abc->id.ptr, abc->id.len).status == -1);
  /* Has no result to check; the case passes by returning. */
  zelto_free_attachment_handle(NULL);
}

/* Runs between zelto_shutdown and zelto_free: the instance is closed but its pointer is still
   valid, and `abc` still holds the id and handle obtained while it was open. */
static void after_close(Zelto_t *zelto, Attachment_t const *abc) {
  Attachment_t a;
  AttachmentDataResult_t data;
  CHECK(zelto_new_attachment_from_bytes(zelto, (uint8_t const *)"x", 1, &a) == 1);
  CHECK(last_message_is("Attempted to create an attachment after the Zelto instance was closed"));
  CHECK(zelto_get_attachment_status(zelto, abc->id.ptr, abc->id.len).status == -1);
  data = zelto_get_complete_attachment_data(zelto, abc->handle);
  CHECK(data.status == -1);
  zelto_c_bytes_free(data.data);
  CHECK(last_message_is("Attempted to get attachment data after the Zelto instance was closed"));
  /* The context is NULL although the counting callbacks dereference it, which works only because a
     closed instance must refuse before calling any of them. */
  CHECK(zelto_resolve_attachment(zelto, abc->id.ptr, abc->id.len, NULL, NULL, NULL, count_complete, count_progress,
                                 count_deleted)
            .status == 1);
  CHECK(last_message_is("Attempted to resolve an attachment after the Zelto instance was closed"));
}

int main(void) {
  Zelto_t *zelto;
  Attachment_t abc;

  if (!temp_root_make(&root, "c_attachment")) return 2;
  zelto = open_default_instance(root.path);
  if (zelto == NULL) return 1;

  memset(&abc, 0, sizeof abc);
  from_bytes(zelto, &abc);
  if (abc.handle != NULL) {
    from_files(zelto, &abc);
    status_and_resolve(zelto, &abc);
    refused_arguments(zelto, &abc);
    zelto_shutdown(zelto);
    after_close(zelto, &abc);
    /* Released after the shutdown, since after_close still uses the id and handle, but before the
       instance itself is freed. */
    free_attachment(&abc);
  }
  zelto_free(zelto);

  /* Only after the instance is gone, because its persistence directory lies under this root. */
  temp_root_remove(&root);
  if (checks_exit_status() != 0) return 1;
  printf("all attachment checks passed\n");
  return 0;
}
