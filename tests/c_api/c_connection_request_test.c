/* A C host that decides which peers may connect: two instances in this process share one
 * application key, B dials A over loopback, and A's connection-request handler is asked about B.
 * A handler that frees each request unanswered keeps B out (nothing replicates); one that answers
 * admits B, only its first answer counting, and B's document arrives. Replacing and removing the
 * handler releases the host's objects once each; refused handler tables change nothing. A request
 * kept by the host stays answerable after its handler is removed: a third instance C, dialling A
 * while that kept request waits and a refusing handler has since been installed, is admitted by the
 * kept request's answer alone. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"
#include "c_net_util.h"

/* KEEP holds on to the first request, unanswered, and frees every later one unanswered. */
enum Mode { FREE_UNANSWERED, ANSWER, KEEP };

typedef struct {
  enum Mode mode;
  pthread_mutex_t mutex;
  int requests;
  int releases;
  int key_ok, metadata_ok, type;
  FfiConnectionRequest_t *kept;
} Host;

static void host_release(void *ptr) {
  Host *h = ptr;
  pthread_mutex_lock(&h->mutex);
  h->releases++;
  pthread_mutex_unlock(&h->mutex);
}

static void *host_retain(void const *ptr) { return (void *)ptr; }

static void host_on_connecting(void const *ptr, FfiConnectionRequest_t *request) {
  Host *h = (Host *)ptr;
  char_p_boxed_t key = zeltoffi_connection_request_peer_key_string(request);
  slice_ref_uint8_t peer = zeltoffi_connection_request_peer_metadata_json(request);
  slice_ref_uint8_t identity = zeltoffi_connection_request_identity_service_metadata_json(request);
  pthread_mutex_lock(&h->mutex);
  h->requests++;
  h->key_ok = strlen(key) > 20;
  h->metadata_ok = peer.len >= 2 && peer.ptr[0] == '{' && peer.ptr[peer.len - 1] == '}' && identity.len >= 2 &&
                   identity.ptr[0] == '{';
  h->type = zeltoffi_connection_request_connection_type(request);
  pthread_mutex_unlock(&h->mutex);
  zelto_c_string_free(key);
  if (h->mode == KEEP) {
    pthread_mutex_lock(&h->mutex);
    if (h->kept == NULL) {
      h->kept = request;
      request = NULL;
    }
    pthread_mutex_unlock(&h->mutex);
    if (request == NULL) return;
  }
  if (h->mode == ANSWER) {
    zeltoffi_connection_request_authorize(request, true);
    /* Only the first answer counts: this one is logged and changes nothing. */
    zeltoffi_connection_request_authorize(request, false);
  }
  zeltoffi_connection_request_free(request);
}

static int read_int(Host *h, int *field) {
  int v;
  pthread_mutex_lock(&h->mutex);
  v = *field;
  pthread_mutex_unlock(&h->mutex);
  return v;
}

static FfiConnectionRequest_t *read_kept(Host *h) {
  FfiConnectionRequest_t *r;
  pthread_mutex_lock(&h->mutex);
  r = h->kept;
  pthread_mutex_unlock(&h->mutex);
  return r;
}

static FfiConnectionRequestHandler_t handler_of(Host *h) {
  FfiConnectionRequestHandler_t handler;
  handler.ptr = h;
  handler.vtable.release = host_release;
  handler.vtable.retain = host_retain;
  handler.vtable.on_connecting = host_on_connecting;
  return handler;
}

static Zelto_t *open_instance(char const *root, char const *name, char const *key) {
  char literal[4096];
  size_t len = 0;
  uint8_t *cbor;
  slice_ref_uint8_t ref;
  FfiResult_Zelto_ptr_t r;
  snprintf(literal, sizeof literal,
           "{'database_id': 'connreq', 'persistence_directory': '%s/%s', 'experimental': {}, "
           "'connect': {'type': 'lume_peers_only', 'private_key': '%s'}}",
           root, name, key);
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
    return NULL;
  }
  return r.value;
}

static int configure(Zelto_t *z, int listen_port, int dial_port) {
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

static int exec_ok(Zelto_t *z, char const *statement) {
  slice_ref_uint8_t none = {NULL, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(z, statement, none);
  if (r.error != NULL) {
    zeltoffi_error_free(r.error);
    return 0;
  }
  zeltoffi_query_result_free(r.value);
  return 1;
}

static size_t count_docs(Zelto_t *z) {
  slice_ref_uint8_t none = {NULL, 0};
  size_t n;
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(z, "SELECT * FROM docs", none);
  if (r.error != NULL) {
    zeltoffi_error_free(r.error);
    return 0;
  }
  n = zeltoffi_query_result_item_count(r.value);
  zeltoffi_query_result_free(r.value);
  return n;
}

int main(void) {
  TempRoot root;
  Host refusing = {FREE_UNANSWERED, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, -1, NULL};
  Host admitting = {ANSWER, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, -1, NULL};
  Host keeping = {KEEP, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, -1, NULL};
  Host refusing_again = {FREE_UNANSWERED, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, -1, NULL};
  FfiConnectionRequestHandler_t broken, none;
  FfiConnectionRequest_t *kept;
  Zelto_t *a, *b, *c;
  char *key;
  int port, i;

  if (!temp_root_make(&root, "c_connection_request")) return 1;
  key = make_key();
  CHECK(key != NULL);
  if (key == NULL) return 1;
  a = open_instance(root.path, "a", key);
  b = open_instance(root.path, "b", key);
  CHECK(a != NULL && b != NULL);
  if (a == NULL || b == NULL) return 1;
  CHECK(zeltoffi_try_add_sync_subscription(a, "SELECT * FROM docs", NULL, 0) == NULL);
  CHECK(zeltoffi_try_add_sync_subscription(b, "SELECT * FROM docs", NULL, 0) == NULL);

  /* A table with a NULL entry is refused and releases nothing. */
  broken = handler_of(&refusing);
  broken.vtable.on_connecting = NULL;
  zeltoffi_presence_set_connection_request_handler(a, broken);
  CHECK(read_int(&refusing, &refusing.releases) == 0);

  /* Requests freed unanswered: B is refused every time it dials. */
  zeltoffi_presence_set_connection_request_handler(a, handler_of(&refusing));
  port = free_port();
  CHECK(port > 0);
  CHECK(configure(a, port, 0));
  CHECK(configure(b, 0, port));
  CHECK(exec_ok(b, "INSERT INTO docs DOCUMENTS ({'_id': 'from-b', 'v': 1})"));
  for (i = 0; i < 300 && read_int(&refusing, &refusing.requests) < 2; i++) sleep_ms(100);
  CHECK(read_int(&refusing, &refusing.requests) >= 2);
  CHECK(read_int(&refusing, &refusing.key_ok));
  CHECK(read_int(&refusing, &refusing.metadata_ok));
  CHECK(read_int(&refusing, &refusing.type) == 1);
  CHECK(count_docs(a) == 0);

  /* The answering handler replaces it (the first is released) and admits B at its next dial. */
  zeltoffi_presence_set_connection_request_handler(a, handler_of(&admitting));
  for (i = 0; i < 100 && read_int(&refusing, &refusing.releases) == 0; i++) sleep_ms(50);
  CHECK(read_int(&refusing, &refusing.releases) == 1);
  for (i = 0; i < 300 && count_docs(a) == 0; i++) sleep_ms(100);
  CHECK(count_docs(a) == 1);
  CHECK(read_int(&admitting, &admitting.requests) >= 1);

  /* A NULL object removes the handler. */
  none.ptr = NULL;
  memset(&none.vtable, 0, sizeof none.vtable);
  zeltoffi_presence_set_connection_request_handler(a, none);
  for (i = 0; i < 100 && read_int(&admitting, &admitting.releases) == 0; i++) sleep_ms(50);
  CHECK(read_int(&admitting, &admitting.releases) == 1);

  /* C dials A; the keeping handler holds C's first request. */
  zeltoffi_presence_set_connection_request_handler(a, handler_of(&keeping));
  c = open_instance(root.path, "c", key);
  CHECK(c != NULL);
  if (c == NULL) return 1;
  CHECK(zeltoffi_try_add_sync_subscription(c, "SELECT * FROM docs", NULL, 0) == NULL);
  CHECK(configure(c, 0, port));
  CHECK(exec_ok(c, "INSERT INTO docs DOCUMENTS ({'_id': 'from-c', 'v': 1})"));
  for (i = 0; i < 300 && read_kept(&keeping) == NULL; i++) sleep_ms(100);
  kept = read_kept(&keeping);
  CHECK(kept != NULL);
  if (kept == NULL) return 1;
  /* Removed with that request outstanding: the handler is released, the request stays with the host.
   * A refusing handler follows at once, so that C's document can only come in through the kept
   * request. */
  zeltoffi_presence_set_connection_request_handler(a, none);
  zeltoffi_presence_set_connection_request_handler(a, handler_of(&refusing_again));
  for (i = 0; i < 100 && read_int(&keeping, &keeping.releases) == 0; i++) sleep_ms(50);
  CHECK(read_int(&keeping, &keeping.releases) == 1);
  CHECK(count_docs(a) == 1);
  zeltoffi_connection_request_authorize(kept, true);
  zeltoffi_connection_request_authorize(kept, false);
  zeltoffi_connection_request_free(kept);
  for (i = 0; i < 300 && count_docs(a) < 2; i++) sleep_ms(100);
  CHECK(count_docs(a) == 2);
  zeltoffi_presence_set_connection_request_handler(a, none);
  for (i = 0; i < 100 && read_int(&refusing_again, &refusing_again.releases) == 0; i++) sleep_ms(50);
  CHECK(read_int(&refusing_again, &refusing_again.releases) == 1);

  close_instance(c);
  close_instance(b);
  close_instance(a);
  CHECK(read_int(&refusing, &refusing.releases) == 1);
  CHECK(read_int(&keeping, &keeping.releases) == 1);
  CHECK(temp_root_remove(&root));
  return checks_exit_status();
}
