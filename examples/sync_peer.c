/* A sync peer: opens an instance, listens for other peers on a loopback
 * port, connects to the peers it is given, subscribes to one collection,
 * prints every change of that collection's documents and inserts each line
 * read from standard input as a document of its own.
 *
 *   zelto_sync_peer DIRECTORY NAME [options]
 *     --app-id ID        the application both peers belong to
 *                        (default "sync-peer.example")
 *     --key-file PATH    the file holding the application's shared key: a
 *                        P-256 private key in PKCS#8, as PEM or base64 of the
 *                        DER; peers with the same key trust each other.
 *                        Without it the peer runs in the offline playground.
 *                        (A file, not the key itself: arguments are visible
 *                        to every user of the machine.)
 *     --listen PORT      listens on 127.0.0.1:PORT
 *     --connect H:P      connects to a peer listening there (repeatable)
 *     --collection NAME  the collection to subscribe to (default "lines")
 *     --count-only       prints only the "changed: N documents" lines
 *     --observe-count    observes the number of documents (a live COUNT(*))
 *                        instead of the documents themselves, printing only
 *                        the "changed: N documents" lines: the live query
 *                        then holds no document, so the process's memory is
 *                        the sync's and not the observer's
 *
 * Each input line becomes {"_id": "<NAME>-<n>", "from": NAME, "text": line};
 * a line "!delete ID" deletes a document, "!exec STATEMENT" runs a ZQL
 * statement (an update, a counter increment, ...), "!attach PATH" stores a
 * copy of the file at PATH as an attachment and inserts a document
 * {"_id": "<NAME>-<n>", "from": NAME, "file": <the attachment>} that links it,
 * and "!stop" / "!start" stop and start sync. Each change prints
 * "changed: N documents" followed by the documents as JSON, one per line.
 * Every attachment a document links is fetched: its progress prints as
 * "attachment <id>: D/T bytes" and its completion as
 * "attachment <id>: complete at <path>". End of input closes the instance.
 *
 * Written against include/zelto.h alone, as any host would be. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelto.h"

/* ---- a small CBOR writer: just what the configuration records need ---- */

typedef struct {
  uint8_t *bytes;
  size_t len, cap;
} Cbor;

static void cbor_put(Cbor *c, void const *p, size_t n) {
  if (c->len + n > c->cap) {
    size_t cap = c->cap ? c->cap * 2 : 256;
    while (cap < c->len + n) cap *= 2;
    c->bytes = realloc(c->bytes, cap);
    if (c->bytes == NULL) abort();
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
static void cbor_array(Cbor *c, uint64_t items) { cbor_head(c, 4, items); }
static void cbor_uint(Cbor *c, uint64_t v) { cbor_head(c, 0, v); }
static void cbor_bytes(Cbor *c, uint8_t const *p, size_t n) {
  cbor_head(c, 2, n);
  cbor_put(c, p, n);
}
static void cbor_bool(Cbor *c, int v) {
  uint8_t b = v ? 0xf5 : 0xf4;
  cbor_put(c, &b, 1);
}

/* ---- the peer ---- */

#define MAX_CONNECT 16

typedef struct {
  char const *directory, *name, *app_id, *key_file, *collection;
  char *key; /* read from key_file */
  long listen_port; /* -1: no listener */
  int count_only, observe_count;
  char const *connect[MAX_CONNECT];
  size_t connects;
} Options;

static int usage(void) {
  fprintf(stderr,
          "usage: zelto_sync_peer DIRECTORY NAME [--app-id ID] [--key-file PATH] [--listen PORT] "
          "[--connect HOST:PORT]... [--collection NAME] [--count-only] [--observe-count]\n");
  return 2;
}

static int parse(int argc, char **argv, Options *o) {
  int i;
  memset(o, 0, sizeof *o);
  o->app_id = "sync-peer.example";
  o->collection = "lines";
  o->listen_port = -1;
  if (argc < 3) return 0;
  o->directory = argv[1];
  o->name = argv[2];
  for (i = 3; i < argc; i++) {
    char const *flag = argv[i];
    if (strcmp(flag, "--count-only") == 0) {
      o->count_only = 1;
      continue;
    }
    if (strcmp(flag, "--observe-count") == 0) {
      o->observe_count = o->count_only = 1;
      continue;
    }
    if (i + 1 >= argc) return 0;
    if (strcmp(flag, "--app-id") == 0) {
      o->app_id = argv[++i];
    } else if (strcmp(flag, "--key-file") == 0) {
      o->key_file = argv[++i];
    } else if (strcmp(flag, "--listen") == 0) {
      char *end;
      o->listen_port = strtol(argv[++i], &end, 10);
      if (*end != '\0' || o->listen_port < 0 || o->listen_port > 65535) return 0;
    } else if (strcmp(flag, "--connect") == 0) {
      if (o->connects == MAX_CONNECT) return 0;
      o->connect[o->connects++] = argv[++i];
    } else if (strcmp(flag, "--collection") == 0) {
      o->collection = argv[++i];
    } else {
      return 0;
    }
  }
  return 1;
}

/* The key file's text, NUL-terminated, or NULL when it cannot be read. */
static char *read_key(char const *path) {
  FILE *f = fopen(path, "rb");
  char *text = NULL;
  size_t len = 0;
  if (f == NULL) return NULL;
  text = malloc(16384);
  if (text != NULL) {
    len = fread(text, 1, 16383, f);
    text[len] = '\0';
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
  }
  fclose(f);
  return text;
}

/* Overwrites the key before its memory is given back. */
static void wipe_key(char *key) {
  volatile char *p = key;
  if (key == NULL) return;
  while (*p != '\0') *p++ = '\0';
  free(key);
}

static int fail(char const *what, FfiError_t *error) {
  char_p_boxed_t description = zeltoffi_error_description(error);
  fprintf(stderr, "%s failed: %s\n", what, description);
  zelto_c_string_free(description);
  zeltoffi_error_free(error);
  return 1;
}

/* The instance's configuration record: the application, its key and the
 * instance's own directory. */
static Cbor instance_config(Options const *o) {
  Cbor c = {0};
  cbor_map(&c, 4);
  cbor_text(&c, "experimental");
  cbor_map(&c, 0);
  cbor_text(&c, "database_id");
  cbor_text(&c, o->app_id);
  cbor_text(&c, "persistence_directory");
  cbor_text(&c, o->directory);
  cbor_text(&c, "connect");
  cbor_map(&c, o->key ? 2 : 1);
  cbor_text(&c, "type");
  cbor_text(&c, "lume_peers_only");
  if (o->key) {
    cbor_text(&c, "private_key");
    cbor_text(&c, o->key);
  }
  return c;
}

/* The transport configuration: no LAN discovery (peers are named), a TCP
 * listener on loopback when asked, and the peers to connect to. Fields left
 * out keep their defaults. */
static Cbor transport_config(Options const *o) {
  Cbor c = {0};
  size_t i;
  cbor_map(&c, o->listen_port >= 0 ? 3 : 2);
  cbor_text(&c, "peer_to_peer");
  cbor_map(&c, 1);
  cbor_text(&c, "lan");
  cbor_map(&c, 3);
  cbor_text(&c, "enabled");
  cbor_bool(&c, 0);
  cbor_text(&c, "mdns_enabled");
  cbor_bool(&c, 0);
  cbor_text(&c, "multicast_enabled");
  cbor_bool(&c, 0);
  cbor_text(&c, "connect");
  cbor_map(&c, 1);
  cbor_text(&c, "tcp_servers");
  cbor_array(&c, o->connects);
  for (i = 0; i < o->connects; i++) cbor_text(&c, o->connect[i]);
  if (o->listen_port >= 0) {
    cbor_text(&c, "listen");
    cbor_map(&c, 1);
    cbor_text(&c, "tcp");
    cbor_map(&c, 3);
    cbor_text(&c, "enabled");
    cbor_bool(&c, 1);
    cbor_text(&c, "interface_ip");
    cbor_text(&c, "127.0.0.1");
    cbor_text(&c, "port");
    cbor_uint(&c, (uint64_t)o->listen_port);
  }
  return c;
}

/* ---- attachments ---- */

/* The instance, for the callbacks; set once it is open. */
static Zelto_t *g_zelto;

/* The key that marks an attachment in a document written by a host, and its
 * value. */
#define ATTACHMENT_TYPE_KEY "_zelto_internal_type_jkb12973t4b"
#define ATTACHMENT_TYPE 2

/* The ids already asked for, as hex text, so that each is fetched once. Only
 * the change callback touches it. */
#define MAX_FETCHES 1024
static char *g_fetched[MAX_FETCHES];
static size_t g_fetches;

typedef struct {
  char hex[2 * 64 + 1];
} Fetch;

static void hex_of(uint8_t const *p, size_t n, char *out) {
  static char const digits[] = "0123456789abcdef";
  size_t i;
  for (i = 0; i < n; i++) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  out[2 * n] = '\0';
}

static void on_attachment_progress(void *context, uint64_t downloaded, uint64_t total) {
  Fetch const *f = context;
  printf("attachment %s: %llu/%llu bytes\n", f->hex, (unsigned long long)downloaded, (unsigned long long)total);
  fflush(stdout);
}

static void on_attachment_complete(void *context, AttachmentHandle_t *handle) {
  Fetch *f = context;
  char_p_boxed_t path = zelto_get_complete_attachment_path(g_zelto, handle);
  printf("attachment %s: complete at %s\n", f->hex, path != NULL ? path : "(unknown)");
  fflush(stdout);
  if (path != NULL) zelto_c_string_free(path);
  zelto_free_attachment_handle(handle);
}

static void on_attachment_deleted(void *context) {
  Fetch const *f = context;
  printf("attachment %s: deleted\n", f->hex);
  fflush(stdout);
}

/* Asks for the attachment of `id` unless it was asked for already. The
 * context lives as long as the process: a delivery may come at any time. */
static void fetch_attachment(uint8_t const *id, size_t len) {
  Fetch *f;
  CancelTokenResult_t r;
  size_t i;
  if (len == 0 || len > 64 || g_fetches == MAX_FETCHES) return;
  f = malloc(sizeof *f);
  if (f == NULL) return;
  hex_of(id, len, f->hex);
  for (i = 0; i < g_fetches; i++) {
    if (strcmp(g_fetched[i], f->hex) == 0) {
      free(f);
      return;
    }
  }
  g_fetched[g_fetches++] = f->hex;
  printf("attachment %s: fetching\n", f->hex);
  r = zelto_resolve_attachment(g_zelto, id, len, f, NULL, NULL, on_attachment_complete, on_attachment_progress,
                               on_attachment_deleted);
  if (r.status != 0) {
    char_p_boxed_t message = zelto_error_message();
    printf("attachment %s: cannot be fetched (status %d%s%s)\n", f->hex, (int)r.status, message ? ": " : "",
           message ? message : "");
    if (message != NULL) zelto_c_string_free(message);
  }
}

/* The value of one unpadded URL-safe base64 character, or -1. */
static int b64url(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '-') return 62;
  if (ch == '_') return 63;
  return -1;
}

/* Every attachment of one document's JSON: a document shows an attachment
 * as {"id":"<id text>","len":N,"metadata":{...}}, the id text being the
 * unpadded URL-safe base64 of the id's bytes. */
static void fetch_linked(char const *json) {
  char const *at = json;
  while ((at = strstr(at, "{\"id\":\"")) != NULL) {
    uint8_t id[64];
    size_t n = 0;
    unsigned bits = 0, acc = 0;
    char const *p = at + 7;
    int v;
    while ((v = b64url(*p)) >= 0 && n < sizeof id) {
      acc = (acc << 6) | (unsigned)v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        id[n++] = (uint8_t)(acc >> bits);
        acc &= (1u << bits) - 1;
      }
      p++;
    }
    at = p;
    if (strncmp(p, "\",\"len\":", 8) == 0) fetch_attachment(id, n);
  }
}

/* Runs on one of the library's callback threads, never twice at once. */
static void on_change(void *env, FfiQueryResult_t *result, ArcDynFn0_void_t signal_next) {
  Options const *o = env;
  size_t count = zeltoffi_query_result_item_count(result), i;
  if (o->observe_count && count == 1) {
    /* The one row of the count: {"n":N}. */
    FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(result, 0);
    char_p_boxed_t json = zeltoffi_query_result_item_json(item);
    char const *colon = strchr(json, ':');
    count = colon != NULL ? (size_t)strtoull(colon + 1, NULL, 10) : 0;
    zelto_c_string_free(json);
    zeltoffi_query_result_item_free(item);
  }
  printf("changed: %zu documents\n", count);
  for (i = 0; i < count && !o->count_only; i++) {
    FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(result, i);
    char_p_boxed_t json = zeltoffi_query_result_item_json(item);
    printf("  %s\n", json);
    if (g_zelto != NULL) fetch_linked(json);
    zelto_c_string_free(json);
    zeltoffi_query_result_item_free(item);
  }
  fflush(stdout);
  zeltoffi_query_result_free(result);
  signal_next.call(signal_next.env_ptr);
  signal_next.release(signal_next.env_ptr);
}

static void on_free(void *env) { (void)env; }

/* Runs one statement with CBOR arguments, discarding its rows. */
static int exec(Zelto_t *zelto, char const *statement, Cbor const *args) {
  slice_ref_uint8_t a = {args ? args->bytes : NULL, args ? args->len : 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, a);
  if (r.error != NULL) return fail(statement, r.error);
  zeltoffi_query_result_free(r.value);
  return 0;
}

static int insert_line(Zelto_t *zelto, Options const *o, unsigned long n, char const *line) {
  char statement[512], id[256];
  Cbor args = {0};
  int status;
  snprintf(id, sizeof id, "%s-%lu", o->name, n);
  snprintf(statement, sizeof statement,
           "INSERT INTO %s DOCUMENTS ({'_id': :id, 'from': :from, 'text': :text}) ON ID CONFLICT DO UPDATE",
           o->collection);
  cbor_map(&args, 3);
  cbor_text(&args, "id");
  cbor_text(&args, id);
  cbor_text(&args, "from");
  cbor_text(&args, o->name);
  cbor_text(&args, "text");
  cbor_text(&args, line);
  status = exec(zelto, statement, &args);
  free(args.bytes);
  return status;
}

/* Stores a copy of the file at `path` and inserts a document that links it. */
static int attach_file(Zelto_t *zelto, Options const *o, unsigned long n, char const *path) {
  char statement[512], id[256];
  Attachment_t attachment;
  Cbor args = {0};
  int status = zelto_new_attachment_from_file(zelto, path, ATTACHMENT_FILE_OPERATION_COPY, &attachment);
  if (status != 0) {
    char_p_boxed_t message = zelto_error_message();
    fprintf(stderr, "attaching %s failed (status %d)%s%s\n", path, status, message ? ": " : "", message ? message : "");
    if (message != NULL) zelto_c_string_free(message);
    return 0; /* the peer goes on */
  }
  snprintf(id, sizeof id, "%s-%lu", o->name, n);
  snprintf(statement, sizeof statement,
           "INSERT INTO %s DOCUMENTS ({'_id': :id, 'from': :from, 'file': :file}) ON ID CONFLICT DO UPDATE",
           o->collection);
  cbor_map(&args, 3);
  cbor_text(&args, "id");
  cbor_text(&args, id);
  cbor_text(&args, "from");
  cbor_text(&args, o->name);
  cbor_text(&args, "file");
  cbor_map(&args, 3);
  cbor_text(&args, "_id");
  cbor_bytes(&args, attachment.id.ptr, attachment.id.len);
  cbor_text(&args, "_len");
  cbor_uint(&args, attachment.len);
  cbor_text(&args, ATTACHMENT_TYPE_KEY);
  cbor_uint(&args, ATTACHMENT_TYPE);
  status = exec(zelto, statement, &args);
  if (status == 0) {
    char hex[2 * 64 + 1] = "";
    if (attachment.id.len <= 64) hex_of(attachment.id.ptr, attachment.id.len, hex);
    printf("attached %s as %s (%llu bytes) in %s\n", path, hex, (unsigned long long)attachment.len, id);
  }
  free(args.bytes);
  zelto_c_bytes_free(attachment.id);
  zelto_free_attachment_handle(attachment.handle);
  return status;
}

static int delete_doc(Zelto_t *zelto, Options const *o, char const *id) {
  char statement[512];
  Cbor args = {0};
  int status;
  snprintf(statement, sizeof statement, "DELETE FROM %s WHERE _id = :id", o->collection);
  cbor_map(&args, 1);
  cbor_text(&args, "id");
  cbor_text(&args, id);
  status = exec(zelto, statement, &args);
  free(args.bytes);
  return status;
}

int main(int argc, char **argv) {
  Options o;
  Cbor config, transports;
  slice_ref_uint8_t ref;
  FfiResult_Zelto_ptr_t opened;
  FfiResult_FfiStoreObserver_ptr_t observed;
  FfiError_t *error;
  BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t handler = {&o, on_change, on_free};
  slice_ref_uint8_t no_args = {NULL, 0};
  char query[256];
  /* Long enough for a statement inserting many documents at once. */
  static char line[1 << 20];
  unsigned long n = 0;
  Zelto_t *zelto;
  int status = 0;
  size_t i;

  if (!parse(argc, argv, &o)) return usage();
  for (i = 0; o.collection[i] != '\0'; i++) {
    char ch = o.collection[i];
    /* The name goes into statement texts: letters, digits and '_' only. */
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) {
      fprintf(stderr, "a collection name is letters, digits and '_'\n");
      return 2;
    }
  }

  if (o.key_file != NULL && (o.key = read_key(o.key_file)) == NULL) {
    fprintf(stderr, "cannot read the key file %s\n", o.key_file);
    return 2;
  }
  config = instance_config(&o);
  wipe_key(o.key);
  o.key = NULL;
  ref.ptr = config.bytes;
  ref.len = config.len;
  /* The record names the directory; a relative one is taken inside the root
   * handed here, so the root is the working directory (not DIRECTORY, which
   * would put a relative DIRECTORY inside itself). */
  opened = zeltoffi_zelto_open_throws(ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, ".");
  memset(config.bytes, 0, config.len);
  free(config.bytes);
  if (opened.error != NULL) return fail("opening the instance", opened.error);
  zelto = opened.value;
  g_zelto = zelto;

  snprintf(query, sizeof query, "SELECT * FROM %s", o.collection);
  error = zeltoffi_try_add_sync_subscription(zelto, query, NULL, 0);
  if (error != NULL) {
    status = fail("subscribing", error);
    goto close;
  }
  snprintf(query, sizeof query, o.observe_count ? "SELECT COUNT(*) AS n FROM %s" : "SELECT * FROM %s ORDER BY _id",
           o.collection);
  observed = zeltoffi_store_register_observer_throws(zelto, query, no_args, handler);
  if (observed.error != NULL) {
    status = fail("registering the live query", observed.error);
    goto close;
  }

  transports = transport_config(&o);
  ref.ptr = transports.bytes;
  ref.len = transports.len;
  error = zeltoffi_zelto_try_set_transport_config(zelto, ref, true);
  free(transports.bytes);
  if (error == NULL) error = zeltoffi_zelto_try_start_sync(zelto);
  if (error != NULL) {
    status = fail("starting sync", error);
  } else {
    if (o.listen_port >= 0) printf("listening on %ld\n", o.listen_port);
    printf("sync started as %s\n", o.name);
    fflush(stdout);
    while (status == 0 && fgets(line, sizeof line, stdin) != NULL) {
      line[strcspn(line, "\r\n")] = '\0';
      if (strcmp(line, "!stop") == 0) {
        zeltoffi_zelto_stop_sync(zelto);
        printf("sync %s\n", zeltoffi_zelto_is_sync_active(zelto) ? "active" : "stopped");
      } else if (strcmp(line, "!start") == 0) {
        error = zeltoffi_zelto_try_start_sync(zelto);
        if (error != NULL) status = fail("starting sync", error);
        printf("sync %s\n", zeltoffi_zelto_is_sync_active(zelto) ? "active" : "stopped");
      } else if (strncmp(line, "!exec ", 6) == 0) {
        status = exec(zelto, line + 6, NULL);
        if (status == 0) printf("done: %s\n", line + 6);
      } else if (strncmp(line, "!attach ", 8) == 0) {
        status = attach_file(zelto, &o, ++n, line + 8);
      } else if (strncmp(line, "!delete ", 8) == 0) {
        status = delete_doc(zelto, &o, line + 8);
      } else if (line[0] != '\0') {
        status = insert_line(zelto, &o, ++n, line);
      }
      fflush(stdout);
    }
  }
  zeltoffi_store_observer_cancel(observed.value);
  zeltoffi_store_observer_free(observed.value);

close:
  zelto_shutdown(zelto);
  zelto_free(zelto);
  printf("closed\n");
  return status;
}
