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
 *     --listen PORT      listens on PORT of both loopback addresses, 127.0.0.1
 *                        and ::1, so that a neighbour dials either
 *     --connect H:P      connects to a peer listening there (repeatable; an
 *                        IPv6 address in brackets, "[::1]:4040")
 *     --overlay          meets peers over the overlay network only and
 *                        replicates over it: the UDP transport takes the
 *                        place of TCP, --listen PORT (required) is its UDP
 *                        port on every interface and each --connect H:P
 *                        names a neighbour's UDP port; documents travel
 *                        from neighbour to neighbour, so peers in a line
 *                        replicate through the middle one. Not with --lan.
 *     --lan              finds peers on the local network: listens on every
 *                        interface (on PORT with --listen, else a port the
 *                        system picks) with multicast discovery and DNS-SD
 *                        on (it registers its service and browses for the
 *                        others'), so two peers on one network need no
 *                        --connect. Prints
 *                        "peer connecting: KEY" when a peer asks to connect
 *                        (this peer admits every peer of the application) and
 *                        "peer seen: NAME (KEY)" / "peer gone: NAME (KEY)" as
 *                        the peers of its presence graph come and go.
 *     --http-listen [HOST:]PORT  runs the HTTP listener on HOST:PORT (a
 *                        literal address, "[::1]" for IPv6 loopback, "[::]"
 *                        for every interface; 127.0.0.1 without a HOST):
 *                        sync WebSockets on "/_zelto/ws" (no health
 *                        route: an instance's listener serves none)
 *     --websocket URL    connects to the sync WebSockets of a server at URL
 *                        ("ws://127.0.0.1:PORT" or "ws://[::1]:PORT" for a
 *                        peer's --http-listen; plain ws:// reaches loopback
 *                        only, "wss://" any host) (repeatable). A WebSocket
 *                        carries the login of the offline playground: both
 *                        peers run without --key-file.
 *     --ble              meets peers over Bluetooth LE only (no TCP listener,
 *                        no --connect): on a machine without a radio, with the
 *                        simulated radio the environment selects, e.g.
 *                        ZELTO_BLE_SIM_AIR=SOCKET to meet peers of other
 *                        processes through a virtual air served there (see
 *                        the README). Not with --lan, --overlay or --listen.
 *     --collection NAME  the collection to subscribe to (default "lines")
 *     --count-only       prints only the "changed: N documents" lines
 *     --observe-count    observes the number of documents (a live COUNT(*))
 *                        instead of the documents themselves, printing only
 *                        the "changed: N documents" lines: the live query
 *                        then holds no document, so the process's memory is
 *                        the sync's and not the observer's
 *
 *     --passphrase-file PATH  the passphrase of an encrypted store: the
 *                        file's first line (the store, attachments included,
 *                        is encrypted with it; without it, it is not)
 *     --verbose          prints the library's log lines from INFO up on
 *                        standard error, not only its warnings and errors;
 *                        they all go to the rotating files in
 *                        DIRECTORY/zelto_logs
 *
 * Once its listeners are bound the peer prints "listening on PORT" (TCP),
 * "listening on UDP PORT" (--overlay) or "http listening on HOST:PORT", then
 * "sync started as NAME". A listener that cannot bind (its port is taken, say)
 * is printed as "cannot listen on ..." on standard error and the peer closes
 * and exits with status 1. Later, the library's transport conditions print
 * "refused a peer: its certificate does not verify (another application
 * key?)" once for each peer refused that way, "TCP listener down: cannot bind,
 * retrying every second" (or "HTTP listener ...") when a listener is lost and
 * cannot be bound again, and "metrics: the Prometheus exporter cannot listen
 * on its address; it stays off" when the exporter the environment asked for
 * could not bind.
 *
 * Each input line becomes {"_id": "<NAME>-<n>", "from": NAME, "text": line},
 * n counting on from the highest that the collection holds, so that a peer
 * restarted on its directory writes new documents rather than over its
 * earlier ones (and an insert never replaces a document: an id that another
 * process took is refused); a line "!delete ID" deletes a document, "!exec
 * STATEMENT" runs a ZQL statement (an update, a counter increment, ...) and
 * "!stop" / "!start" stop and start sync. Each change prints "changed: N
 * documents" followed by the documents as JSON, one per line. A line that
 * fails (a mistyped statement, a file that cannot be attached) prints its
 * error on standard error and the peer goes on; it then exits with status 1
 * once the end of input has closed the instance. NAME is also the device
 * name that other peers see in their presence graphs.
 *
 * A line "!attach PATH" makes an attachment from the file's content (the file
 * is copied, never changed) and inserts a document that links it in its
 * field "file": {"_id": "<NAME>-<n>", "from": NAME, "text": the file's name,
 * "file": the attachment}, printing "attached ID LEN" with the id's text.
 * The peer fetches every attachment that a document of the collection links
 * in "file", its own and other peers', printing
 *   "attachment ID progress DOWNLOADED/TOTAL" as bytes arrive,
 *   "attachment ID complete PATH" with the path of the completed file (read
 *   it, never change it), or "attachment ID deleted" when no document links
 *   it any more.
 * With --passphrase-file the store keeps attachments encrypted, under names
 * of its own, so no file holds the content in the clear: the line is then
 *   "attachment ID complete (kept encrypted: LEN bytes read through
 *   zelto_get_complete_attachment_data)", the length read back from the
 *   store as a host reads the content.
 *
 * Written against include/zelto.h alone, as any host would be. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
static void cbor_bool(Cbor *c, int v) {
  uint8_t b = v ? 0xf5 : 0xf4;
  cbor_put(c, &b, 1);
}

/* ---- the peer ---- */

#define MAX_CONNECT 16

typedef struct {
  char const *directory, *name, *app_id, *key_file, *collection, *passphrase_file;
  char *key;        /* read from key_file */
  char *passphrase; /* read from passphrase_file */
  long listen_port; /* -1: no listener */
  int count_only, observe_count, lan, overlay, ble, verbose;
  char const *connect[MAX_CONNECT];
  size_t connects;
  char const *websocket[MAX_CONNECT];
  size_t websockets;
  char http_host[64]; /* "": no HTTP listener */
  long http_port;
} Options;

static int usage(void) {
  fprintf(stderr,
          "usage: zelto_sync_peer DIRECTORY NAME [--app-id ID] [--key-file PATH] [--listen PORT] "
          "[--connect HOST:PORT]... [--lan] [--overlay] [--ble] [--http-listen [HOST:]PORT] [--websocket URL]... [--collection NAME] [--count-only] [--observe-count] "
          "[--passphrase-file PATH] [--verbose]\n");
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
    if (strcmp(flag, "--lan") == 0) {
      o->lan = 1;
      continue;
    }
    if (strcmp(flag, "--ble") == 0) {
      o->ble = 1;
      continue;
    }
    if (strcmp(flag, "--overlay") == 0) {
      o->overlay = 1;
      continue;
    }
    if (strcmp(flag, "--verbose") == 0) {
      o->verbose = 1;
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
    } else if (strcmp(flag, "--http-listen") == 0) {
      char const *at = argv[++i];
      char const *colon = strrchr(at, ':');
      /* A port alone listens on loopback. */
      char const *host = colon ? at : "127.0.0.1";
      char const *port = colon ? colon + 1 : at;
      size_t host_len = colon ? (size_t)(colon - at) : strlen(host);
      char *end;
      if (host_len == 0 || host_len >= sizeof o->http_host || *port == '\0') return 0;
      o->http_port = strtol(port, &end, 10);
      if (*end != '\0' || o->http_port < 0 || o->http_port > 65535) return 0;
      memcpy(o->http_host, host, host_len);
      o->http_host[host_len] = '\0';
    } else if (strcmp(flag, "--websocket") == 0) {
      if (o->websockets == MAX_CONNECT) return 0;
      o->websocket[o->websockets++] = argv[++i];
    } else if (strcmp(flag, "--collection") == 0) {
      o->collection = argv[++i];
    } else if (strcmp(flag, "--passphrase-file") == 0) {
      o->passphrase_file = argv[++i];
    } else {
      return 0;
    }
  }
  /* Neighbours name each other's UDP port, so every peer needs its own. */
  if (o->overlay && (o->lan || o->listen_port <= 0)) return 0;
  if (o->ble && (o->lan || o->overlay || o->listen_port >= 0 || o->connects > 0)) return 0;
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

/* With --overlay, the system parameters: the overlay network and
 * replication over it on, the UDP transport's port and the neighbours named
 * by URL. */
static void overlay_parameters(Cbor *c, Options const *o) {
  size_t i;
  char url[300];
  cbor_text(c, "system_parameters");
  cbor_map(c, 4);
  cbor_text(c, "network_enable_ovl");
  cbor_bool(c, 1);
  cbor_text(c, "replication_over_ovl");
  cbor_bool(c, 1);
  cbor_text(c, "transports_udp_port");
  cbor_uint(c, (uint64_t)o->listen_port);
  cbor_text(c, "transports_discovered_peers");
  cbor_array(c, o->connects);
  for (i = 0; i < o->connects; i++) {
    snprintf(url, sizeof url, "udp://%s", o->connect[i]);
    cbor_map(c, 2);
    cbor_text(c, "address");
    cbor_text(c, url);
    cbor_text(c, "type");
    cbor_text(c, "Force");
  }
}

/* The instance's configuration record: the application, its key and the
 * instance's own directory; with --overlay, the overlay's parameters. */
static Cbor instance_config(Options const *o) {
  Cbor c = {0};
  cbor_map(&c, o->overlay ? 5 : 4);
  cbor_text(&c, "experimental");
  cbor_map(&c, o->passphrase ? 1 : 0);
  if (o->passphrase) {
    cbor_text(&c, "passphrase");
    cbor_text(&c, o->passphrase);
  }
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
  if (o->overlay) overlay_parameters(&c, o);
  return c;
}

/* The transport configuration: without --lan, no LAN discovery (peers are
 * named) and a TCP listener on loopback when asked; with --lan, multicast
 * discovery and DNS-SD on the LAN and a listener on every interface; with
 * --overlay, the UDP listener instead of TCP's (its port and neighbours are
 * system parameters, see overlay_parameters). The HTTP listener
 * serving sync WebSockets when asked. Then the peers and WebSocket servers
 * to connect to. Fields left out keep their defaults. */
static Cbor transport_config(Options const *o) {
  Cbor c = {0};
  size_t i;
  /* With --overlay the listener and the peers named are UDP's. */
  int listens = !o->overlay && (o->lan || o->listen_port >= 0);
  int serves_http = o->http_host[0] != '\0';
  size_t tcp_servers = o->overlay ? 0 : o->connects;
  cbor_map(&c, listens || serves_http || o->overlay ? 3 : 2);
  cbor_text(&c, "peer_to_peer");
  cbor_map(&c, o->ble ? 2 : 1);
  if (o->ble) {
    cbor_text(&c, "bluetooth_le");
    cbor_map(&c, 1);
    cbor_text(&c, "enabled");
    cbor_bool(&c, 1);
  }
  cbor_text(&c, "lan");
  cbor_map(&c, 3);
  cbor_text(&c, "enabled");
  cbor_bool(&c, o->lan);
  cbor_text(&c, "mdns_enabled");
  cbor_bool(&c, o->lan);
  cbor_text(&c, "multicast_enabled");
  cbor_bool(&c, o->lan);
  cbor_text(&c, "connect");
  cbor_map(&c, 2);
  cbor_text(&c, "tcp_servers");
  cbor_array(&c, tcp_servers);
  for (i = 0; i < tcp_servers; i++) cbor_text(&c, o->connect[i]);
  cbor_text(&c, "websocket_urls");
  cbor_array(&c, o->websockets);
  for (i = 0; i < o->websockets; i++) cbor_text(&c, o->websocket[i]);
  if (listens || serves_http || o->overlay) {
    cbor_text(&c, "listen");
    cbor_map(&c, (uint64_t)(listens + serves_http + o->overlay));
  }
  if (o->overlay) {
    cbor_text(&c, "udp");
    cbor_map(&c, 1);
    cbor_text(&c, "enabled");
    cbor_bool(&c, 1);
  }
  if (serves_http) {
    cbor_text(&c, "http");
    cbor_map(&c, 4);
    cbor_text(&c, "enabled");
    cbor_bool(&c, 1);
    cbor_text(&c, "interface_ip");
    cbor_text(&c, o->http_host);
    cbor_text(&c, "port");
    cbor_uint(&c, (uint64_t)o->http_port);
    cbor_text(&c, "websocket_sync");
    cbor_bool(&c, 1);
  }
  if (listens) {
    cbor_text(&c, "tcp");
    cbor_map(&c, 3);
    cbor_text(&c, "enabled");
    cbor_bool(&c, 1);
    cbor_text(&c, "interface_ip");
    /* "localhost": the loopback address of both families, one port. */
    cbor_text(&c, o->lan ? "[::]" : "localhost");
    cbor_text(&c, "port");
    cbor_uint(&c, (uint64_t)(o->listen_port >= 0 ? o->listen_port : 0));
  }
  return c;
}

/* ---- what the library tells of the transports ---- */

/* The condition sources and conditions of zelto.h this host acts on. */
enum {
  SOURCE_TCP = 4,
  SOURCE_HTTP = 5,
  SOURCE_UDP = 6,
  SOURCE_METRICS = 7,
  CONDITION_OK = 1,
  CONDITION_LISTEN_FAILURE = 5,
  CONDITION_CANNOT_ESTABLISH = 8
};

/* The listeners this peer runs, each pending until the library reports it
 * bound or failed; the condition callback runs on a library thread. */
typedef struct {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int wanted[SOURCE_UDP + 1]; /* indexed by source: 1 while awaited */
  int reported[SOURCE_UDP + 1];
  int failed[SOURCE_UDP + 1];
  int started; /* the start-up wait is over: later failures are printed */
} Listeners;

static Listeners listeners = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {0}, {0}, {0}, 0};

static char const *listener_name(ConditionSource_t source) {
  return source == SOURCE_TCP ? "TCP" : source == SOURCE_HTTP ? "HTTP" : "UDP";
}

static void on_condition(void *context, ConditionSource_t source, TransportCondition_t condition) {
  Listeners *l = context;
  if (condition == CONDITION_CANNOT_ESTABLISH) {
    /* The library tells each refused peer once, not each retry. */
    printf("refused a peer: its certificate does not verify (another application key?)\n");
    fflush(stdout);
    return;
  }
  if (source == SOURCE_METRICS && condition == CONDITION_LISTEN_FAILURE) {
    printf("metrics: the Prometheus exporter cannot listen on its address; it stays off\n");
    fflush(stdout);
    return;
  }
  if (source != SOURCE_TCP && source != SOURCE_HTTP && source != SOURCE_UDP) return;
  if (condition != CONDITION_OK && condition != CONDITION_LISTEN_FAILURE) return;
  pthread_mutex_lock(&l->mutex);
  if (!l->started) {
    l->reported[source] = 1;
    l->failed[source] = condition == CONDITION_LISTEN_FAILURE;
    pthread_cond_broadcast(&l->changed);
  } else if (condition == CONDITION_LISTEN_FAILURE) {
    /* Lost after start-up (the network changed, say): TCP and HTTP are tried
     * again every second, the UDP transport is not. */
    printf(source == SOURCE_UDP ? "%s listener down: cannot bind\n"
                                : "%s listener down: cannot bind, retrying every second\n",
           listener_name(source));
    fflush(stdout);
  }
  pthread_mutex_unlock(&l->mutex);
}
static void listeners_retain(void *context) { (void)context; }
static void listeners_release(void *context) { (void)context; }

/* Waits (up to a minute) until every wanted listener is reported; 0 when all
 * bound, else 1 after printing what failed. Later reports are printed as they
 * come. */
static int await_listeners(Listeners *l, Options const *o) {
  struct timespec deadline;
  int source, failures = 0;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  pthread_mutex_lock(&l->mutex);
  for (source = SOURCE_TCP; source <= SOURCE_UDP; source++) {
    while (l->wanted[source] && !l->reported[source]) {
      if (pthread_cond_timedwait(&l->changed, &l->mutex, &deadline) != 0) break;
    }
  }
  for (source = SOURCE_TCP; source <= SOURCE_UDP; source++) {
    if (!l->wanted[source]) continue;
    if (!l->reported[source]) {
      fprintf(stderr, "the %s listener did not report within a minute\n", listener_name(source));
      failures++;
    } else if (l->failed[source]) {
      if (source == SOURCE_HTTP) {
        fprintf(stderr, "cannot listen on %s:%ld (HTTP): the port is taken or the address is not this host's\n",
                o->http_host, o->http_port);
      } else {
        /* --lan without --listen lets the system pick the port. */
        fprintf(stderr, "cannot listen on %s %ld (%s): the port is taken\n", source == SOURCE_UDP ? "UDP port" : "port",
                o->listen_port < 0 ? 0 : o->listen_port, listener_name(source));
      }
      failures++;
    }
  }
  l->started = 1;
  pthread_mutex_unlock(&l->mutex);
  return failures ? 1 : 0;
}

/* ---- --lan: the peers as they come and go ---- */

/* Runs on a library thread for each peer that passed authentication: prints
 * its key and admits it (the application key already decided who may join). */
static void lan_on_connecting(void const *ptr, FfiConnectionRequest_t *request) {
  char_p_boxed_t key = zeltoffi_connection_request_peer_key_string(request);
  (void)ptr;
  printf("peer connecting: %s\n", key);
  fflush(stdout);
  zelto_c_string_free(key);
  zeltoffi_connection_request_authorize(request, true);
  zeltoffi_connection_request_free(request);
}
static void lan_release(void *ptr) { (void)ptr; }
static void *lan_retain(void const *ptr) { return (void *)ptr; }

#define MAX_SEEN 64
#define KEY_LEN 128

/* The remote peers of the presence graph the last observer call showed, by
 * key, with their device names. Calls to one observer never overlap. */
typedef struct {
  char keys[MAX_SEEN][KEY_LEN];
  char names[MAX_SEEN][KEY_LEN];
  size_t count;
} LanWatch;

/* Copies the JSON string value that starts at `p` (just after its opening
 * quote) into `out`, escapes kept as they are. */
static void copy_string(char const *p, char const *end, char *out) {
  size_t n = 0;
  while (p < end && *p != '"' && n + 2 < KEY_LEN) {
    if (*p == '\\' && p + 1 < end) out[n++] = *p++;
    out[n++] = *p++;
  }
  out[n] = '\0';
}

/* The "peerKeyString" and "deviceName" of every remote peer, in graph order. */
static size_t remote_peers(char const *json, char const *end, char keys[][KEY_LEN], char names[][KEY_LEN]) {
  static char const key_tag[] = "\"peerKeyString\":\"";
  static char const name_tag[] = "\"deviceName\":\"";
  size_t n = 0;
  char const *p = strstr(json, "\"remotePeers\":");
  while (p != NULL && n < MAX_SEEN && (p = strstr(p, key_tag)) != NULL) {
    char const *name;
    p += strlen(key_tag);
    copy_string(p, end, keys[n]);
    name = strstr(p, name_tag);
    if (name == NULL) break;
    copy_string(name + strlen(name_tag), end, names[n]);
    n++;
  }
  return n;
}

static int has_key(char keys[][KEY_LEN], size_t n, char const *key) {
  size_t i;
  for (i = 0; i < n; i++)
    if (strcmp(keys[i], key) == 0) return 1;
  return 0;
}

/* After each debounced change of the graph: prints the peers that appeared
 * and those that went. */
static void lan_on_presence(void *env, slice_boxed_uint8_t graph) {
  static char now_keys[MAX_SEEN][KEY_LEN], now_names[MAX_SEEN][KEY_LEN];
  LanWatch *w = env;
  char *json = malloc(graph.len + 1);
  size_t n, i;
  if (json != NULL) {
    memcpy(json, graph.ptr, graph.len);
    json[graph.len] = '\0';
    n = remote_peers(json, json + graph.len, now_keys, now_names);
    for (i = 0; i < n; i++)
      if (!has_key(w->keys, w->count, now_keys[i])) printf("peer seen: %s (%s)\n", now_names[i], now_keys[i]);
    for (i = 0; i < w->count; i++)
      if (!has_key(now_keys, n, w->keys[i])) printf("peer gone: %s (%s)\n", w->names[i], w->keys[i]);
    memcpy(w->keys, now_keys, n * KEY_LEN);
    memcpy(w->names, now_names, n * KEY_LEN);
    w->count = n;
    fflush(stdout);
    free(json);
  }
  zelto_c_bytes_free(graph);
}
static void lan_presence_free(void *env) { (void)env; }

static void fetch_linked(char const *json);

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
    fetch_linked(json);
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
           "INSERT INTO %s DOCUMENTS ({'_id': :id, 'from': :from, 'text': :text})",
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

/* The text of the JSON string that starts at `p` (just after its opening
 * quote) into `out` (room for `cap` bytes), its escapes undone; 0 for a string
 * that does not fit or holds an escape beyond ASCII. */
static int json_text(char const *p, char *out, size_t cap) {
  size_t n = 0;
  for (; *p != '"'; p++) {
    char ch = *p;
    if (ch == '\0' || n + 1 >= cap) return 0;
    if (ch == '\\') {
      switch (*++p) {
        case 'b': ch = '\b'; break;
        case 'f': ch = '\f'; break;
        case 'n': ch = '\n'; break;
        case 'r': ch = '\r'; break;
        case 't': ch = '\t'; break;
        case 'u': {
          char hex[5] = {0};
          unsigned long code;
          if (strlen(p + 1) < 4) return 0;
          memcpy(hex, p + 1, 4);
          code = strtoul(hex, NULL, 16);
          if (code == 0 || code >= 0x80) return 0;
          ch = (char)code;
          p += 4;
          break;
        }
        case '\0': return 0;
        default: ch = *p;
      }
    }
    out[n++] = ch;
  }
  out[n] = '\0';
  return 1;
}

/* The highest n of the documents "<NAME>-<n>" in the collection: those ids are
 * the texts from "<NAME>-" up to "<NAME>." ('.' follows '-'). 0 when there is
 * none, or when they cannot be read (said on standard error). */
static unsigned long last_line_number(Zelto_t *zelto, Options const *o) {
  char statement[256], low[256], high[256], id[256];
  Cbor args = {0};
  FfiResult_FfiQueryResult_ptr_t r;
  size_t count, i, prefix;
  unsigned long last = 0;
  snprintf(statement, sizeof statement, "SELECT _id FROM %s WHERE _id >= :low AND _id < :high", o->collection);
  snprintf(low, sizeof low, "%s-", o->name);
  snprintf(high, sizeof high, "%s.", o->name);
  prefix = strlen(low);
  cbor_map(&args, 2);
  cbor_text(&args, "low");
  cbor_text(&args, low);
  cbor_text(&args, "high");
  cbor_text(&args, high);
  {
    slice_ref_uint8_t a = {args.bytes, args.len};
    r = zeltoffi_try_exec_statement(zelto, statement, a);
  }
  free(args.bytes);
  if (r.error != NULL) {
    fail("reading the ids of the collection", r.error);
    return 0;
  }
  count = zeltoffi_query_result_item_count(r.value);
  for (i = 0; i < count; i++) {
    static char const key[] = "\"_id\":\"";
    FfiQueryResultItem_t *item = zeltoffi_query_result_item_at(r.value, i);
    char_p_boxed_t json = zeltoffi_query_result_item_json(item);
    char const *at = strstr(json, key);
    if (at != NULL && json_text(at + sizeof key - 1, id, sizeof id) && strncmp(id, low, prefix) == 0 &&
        id[prefix] >= '1' && id[prefix] <= '9' && strspn(id + prefix, "0123456789") == strlen(id + prefix)) {
      unsigned long n = strtoul(id + prefix, NULL, 10);
      if (n > last) last = n;
    }
    zelto_c_string_free(json);
    zeltoffi_query_result_item_free(item);
  }
  zeltoffi_query_result_free(r.value);
  return last;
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

/* ---- attachments ---- */

static char const B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/* The unpadded base64url text of `n` bytes into `out` (room for 4n/3 + 2). */
static void b64url_encode(uint8_t const *p, size_t n, char *out) {
  size_t i;
  for (i = 0; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
    *out++ = B64URL[v >> 18 & 63], *out++ = B64URL[v >> 12 & 63];
    *out++ = B64URL[v >> 6 & 63], *out++ = B64URL[v & 63];
  }
  if (n - i == 1) {
    *out++ = B64URL[p[i] >> 2], *out++ = B64URL[(p[i] & 3) << 4];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t)p[i] << 8 | p[i + 1];
    *out++ = B64URL[v >> 10 & 63], *out++ = B64URL[v >> 4 & 63], *out++ = B64URL[(v & 15) << 2];
  }
  *out = '\0';
}

/* Decodes unpadded base64url text into `out` (room for `cap` bytes); the
 * byte count, or 0 for text that is not base64url or does not fit. */
static size_t b64url_decode(char const *text, uint8_t *out, size_t cap) {
  uint32_t acc = 0;
  size_t bits = 0, n = 0;
  for (; *text != '\0'; text++) {
    char const *at = strchr(B64URL, *text);
    if (at == NULL) return 0;
    acc = acc << 6 | (uint32_t)(at - B64URL);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n == cap) return 0;
      out[n++] = (uint8_t)(acc >> bits);
    }
  }
  return n;
}

/* The last path segment: the name a file's document shows. */
static char const *base_name(char const *path) {
  char const *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

/* Makes the attachment and its document, numbered after *n; *n counts the
 * document once there is an attachment for it. */
static int attach_file(Zelto_t *zelto, Options const *o, unsigned long *n, char const *path) {
  char statement[512], id[256], id_text[128];
  Attachment_t a;
  Cbor args = {0};
  int status;
  if (zelto_new_attachment_from_file(zelto, path, ATTACHMENT_FILE_OPERATION_COPY, &a) != 0) {
    char_p_boxed_t message = zelto_error_message();
    fprintf(stderr, "attaching %s failed: %s\n", path, message != NULL ? message : "unknown error");
    zelto_c_string_free(message);
    return 1;
  }
  if (a.id.len * 4 / 3 + 2 > sizeof id_text) {
    fprintf(stderr, "attaching %s failed: an unexpected id\n", path);
    status = 1;
    goto done;
  }
  b64url_encode(a.id.ptr, a.id.len, id_text);
  snprintf(id, sizeof id, "%s-%lu", o->name, ++*n);
  snprintf(statement, sizeof statement,
           "INSERT INTO COLLECTION %s (file ATTACHMENT) DOCUMENTS ({'_id': :id, 'from': :from, 'text': :text, "
           "'file': :file})",
           o->collection);
  cbor_map(&args, 4);
  cbor_text(&args, "id");
  cbor_text(&args, id);
  cbor_text(&args, "from");
  cbor_text(&args, o->name);
  cbor_text(&args, "text");
  cbor_text(&args, base_name(path));
  cbor_text(&args, "file");
  cbor_map(&args, 3);
  cbor_text(&args, "id");
  cbor_text(&args, id_text);
  cbor_text(&args, "len");
  cbor_uint(&args, a.len);
  cbor_text(&args, "metadata");
  cbor_map(&args, 1);
  cbor_text(&args, "name");
  cbor_text(&args, base_name(path));
  status = exec(zelto, statement, &args);
  if (status == 0) printf("attached %s %llu\n", id_text, (unsigned long long)a.len);
  free(args.bytes);
done:
  zelto_c_bytes_free(a.id);
  zelto_free_attachment_handle(a.handle);
  return status;
}

/* One fetch: what its callbacks print, alive while the library holds it. */
typedef struct {
  atomic_int refs;
  Zelto_t *zelto;
  char id[128];
} Fetch;

static void fetch_retain(void *ctx) { atomic_fetch_add(&((Fetch *)ctx)->refs, 1); }
static void fetch_release(void *ctx) {
  if (atomic_fetch_sub(&((Fetch *)ctx)->refs, 1) == 1) free(ctx);
}
static void fetch_progress(void *ctx, uint64_t downloaded, uint64_t total) {
  printf("attachment %s progress %llu/%llu\n", ((Fetch *)ctx)->id, (unsigned long long)downloaded,
         (unsigned long long)total);
  fflush(stdout);
}
/* Whether the store is encrypted: set once before sync starts. */
static int store_encrypted;

static void fetch_complete(void *ctx, AttachmentHandle_t *handle) {
  Fetch *f = ctx;
  if (store_encrypted) {
    /* The path the library names holds no file: the encrypted store keeps
     * the content under names of its own. */
    AttachmentDataResult_t data = zelto_get_complete_attachment_data(f->zelto, handle);
    if (data.status == 0) {
      printf("attachment %s complete (kept encrypted: %zu bytes read through zelto_get_complete_attachment_data)\n",
             f->id, data.data.len);
    } else {
      char_p_boxed_t message = zelto_error_message();
      fprintf(stderr, "reading attachment %s failed: %s\n", f->id, message != NULL ? message : "unknown error");
      zelto_c_string_free(message);
    }
    zelto_c_bytes_free(data.data);
  } else {
    char_p_boxed_t path = zelto_get_complete_attachment_path(f->zelto, handle);
    printf("attachment %s complete %s\n", f->id, path != NULL ? path : "(no path)");
    zelto_c_string_free(path);
  }
  fflush(stdout);
  zelto_free_attachment_handle(handle);
}
static void fetch_deleted(void *ctx) {
  printf("attachment %s deleted\n", ((Fetch *)ctx)->id);
  fflush(stdout);
}

/* The ids already asked for; only the live query's callback touches them,
 * and it never runs twice at once. */
static char **fetched;
static size_t fetched_count, fetched_cap;
static Zelto_t *the_zelto;

/* Asks for the attachment a document links in "file", once per id. The
 * result's JSON shows a link as {"id": TEXT, "len": N, "metadata": {...}}. */
static void fetch_linked(char const *json) {
  static char const key[] = "\"file\":{\"id\":\"";
  char const *at = strstr(json, key), *end;
  uint8_t id[96];
  size_t id_len, i, n;
  Fetch *f;
  CancelTokenResult_t r;
  if (at == NULL || the_zelto == NULL) return;
  at += sizeof key - 1;
  end = strchr(at, '"');
  n = end != NULL ? (size_t)(end - at) : 0;
  if (n == 0 || n >= sizeof f->id) return;
  for (i = 0; i < fetched_count; i++) {
    if (strlen(fetched[i]) == n && strncmp(fetched[i], at, n) == 0) return;
  }
  if (fetched_count == fetched_cap) {
    size_t cap = fetched_cap ? fetched_cap * 2 : 16;
    char **grown = realloc(fetched, cap * sizeof *grown);
    if (grown == NULL) return;
    fetched = grown, fetched_cap = cap;
  }
  if ((f = calloc(1, sizeof *f)) == NULL) return;
  memcpy(f->id, at, n);
  f->id[n] = '\0';
  fetched[fetched_count++] = strdup(f->id);
  id_len = b64url_decode(f->id, id, sizeof id);
  atomic_init(&f->refs, 1);
  f->zelto = the_zelto;
  r = zelto_resolve_attachment(the_zelto, id, id_len, f, fetch_retain, fetch_release, fetch_complete,
                               fetch_progress, fetch_deleted);
  if (r.status != 0) printf("attachment %s not fetched: status %d\n", f->id, (int)r.status);
  fetch_release(f);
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
  int status = 0, lines_failed = 0;
  size_t i;
  static LanWatch lan;
  PresenceObserverHandle_t *presence_observer = NULL;

  if (!parse(argc, argv, &o)) return usage();
  if (!o.verbose) {
    /* Warnings and errors only, such as a ZELTO_ setting that cannot be used:
     * the level is kept for when logging starts. */
    zelto_logger_minimum_log_level(ZELTO_LOG_LEVEL_WARNING);
  }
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
  if (o.passphrase_file != NULL && (o.passphrase = read_key(o.passphrase_file)) == NULL) {
    fprintf(stderr, "cannot read the passphrase file %s\n", o.passphrase_file);
    wipe_key(o.key);
    return 2;
  }
  config = instance_config(&o);
  wipe_key(o.key);
  wipe_key(o.passphrase);
  o.key = o.passphrase = NULL;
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
  the_zelto = zelto;

  store_encrypted = o.passphrase_file != NULL;
  /* Before sync starts, so that the first announce carries it. */
  zelto_c_string_free(zelto_set_device_name(zelto, o.name));
  n = last_line_number(zelto, &o);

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

  /* Before sync starts, so that the listeners' first reports are heard. */
  listeners.wanted[SOURCE_TCP] = !o.overlay && (o.lan || o.listen_port >= 0);
  listeners.wanted[SOURCE_UDP] = o.overlay;
  listeners.wanted[SOURCE_HTTP] = o.http_host[0] != '\0';
  zelto_register_transport_condition_changed_callback(zelto, &listeners, listeners_retain, listeners_release,
                                                      on_condition);
  transports = transport_config(&o);
  ref.ptr = transports.bytes;
  ref.len = transports.len;
  error = zeltoffi_zelto_try_set_transport_config(zelto, ref, true);
  free(transports.bytes);
  if (error == NULL) error = zeltoffi_zelto_try_start_sync(zelto);
  if (error != NULL) {
    status = fail("starting sync", error);
  } else if ((status = await_listeners(&listeners, &o)) == 0) {
    if (o.listen_port >= 0) printf(o.overlay ? "listening on UDP %ld\n" : "listening on %ld\n", o.listen_port);
    if (o.http_host[0] != '\0') printf("http listening on %s:%ld\n", o.http_host, o.http_port);
    printf("sync started as %s\n", o.name);
    fflush(stdout);
    if (o.lan) {
      FfiConnectionRequestHandler_t admit = {NULL, {lan_release, lan_retain, lan_on_connecting}};
      BoxDynFnMut1_void_slice_boxed_uint8_t on_presence = {&lan, lan_on_presence, lan_presence_free};
      FfiResult_PresenceObserverHandle_ptr_t observing;
      admit.ptr = &lan;
      zeltoffi_presence_set_connection_request_handler(zelto, admit);
      observing = zeltoffi_presence_register_observer_throws(zelto, on_presence);
      if (observing.error == NULL) {
        presence_observer = observing.value;
      } else {
        status = fail("observing presence", observing.error);
      }
    }
    /* A line that fails is said and passed over: only the end of input ends
     * the peer. */
    while (status == 0 && fgets(line, sizeof line, stdin) != NULL) {
      int failed = 0;
      line[strcspn(line, "\r\n")] = '\0';
      if (strcmp(line, "!stop") == 0) {
        zeltoffi_zelto_stop_sync(zelto);
        printf("sync %s\n", zeltoffi_zelto_is_sync_active(zelto) ? "active" : "stopped");
      } else if (strcmp(line, "!start") == 0) {
        error = zeltoffi_zelto_try_start_sync(zelto);
        if (error != NULL) failed = fail("starting sync", error);
        printf("sync %s\n", zeltoffi_zelto_is_sync_active(zelto) ? "active" : "stopped");
      } else if (strncmp(line, "!exec ", 6) == 0) {
        failed = exec(zelto, line + 6, NULL);
        if (!failed) printf("done: %s\n", line + 6);
      } else if (strncmp(line, "!delete ", 8) == 0) {
        failed = delete_doc(zelto, &o, line + 8);
      } else if (line[0] != '\0') {
        unsigned long before = n;
        if (strncmp(line, "!attach ", 8) == 0) {
          failed = attach_file(zelto, &o, &n, line + 8);
        } else {
          failed = insert_line(zelto, &o, ++n, line);
        }
        if (failed && n != before) {
          /* The id may be one that came in from elsewhere (a store made afresh
           * while the other peers keep its documents): go on after the store's. */
          unsigned long last = last_line_number(zelto, &o);
          if (last > n) n = last;
        }
      }
      lines_failed |= failed;
      fflush(stdout);
    }
    if (lines_failed) status = 1;
  }
  zeltoffi_store_observer_cancel(observed.value);
  zeltoffi_store_observer_free(observed.value);
  if (presence_observer != NULL) {
    zeltoffi_presence_observer_cancel(presence_observer);
    zeltoffi_presence_observer_free(presence_observer);
  }

close:
  zelto_shutdown(zelto);
  the_zelto = NULL;
  for (i = 0; i < fetched_count; i++) free(fetched[i]);
  free(fetched);
  zelto_free(zelto);
  printf("closed\n");
  return status;
}
