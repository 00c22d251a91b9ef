/* A C host that fills the Bluetooth LE callback tables: the tables and the write outcome have the
 * sizes a C host lays out, a table with a missing entry is refused and named on standard error,
 * a second transport replaces the first, and each context is released exactly once, on the
 * instance's release thread, however the host reports events around the handle's end. Wi-Fi Aware's
 * tables, which this platform takes and lets go at once, likewise. */
#define _GNU_SOURCE

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

typedef struct Context {
  int retained;
  int released;
  int released_elsewhere;
} Context;

static void retain(void *c) { __atomic_add_fetch(&((Context *)c)->retained, 1, __ATOMIC_SEQ_CST); }
static void release(void *c) {
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  /* The system keeps the first 15 bytes of "release callback". */
  if (strcmp(name, "release callbac") != 0) __atomic_add_fetch(&((Context *)c)->released_elsewhere, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&((Context *)c)->released, 1, __ATOMIC_SEQ_CST);
}
static int released(Context *c) { return __atomic_load_n(&c->released, __ATOMIC_SEQ_CST); }

/* The release thread gives contexts back on its own time: waits up to five seconds. */
static void wait_released(Context *c, int want) {
  int i;
  for (i = 0; i < 500 && released(c) < want; i++) sleep_ms(10);
}

static void start_scanning(void *ctx, uint8_t const *service, uint8_t const *announce, size_t len) {
  (void)ctx; (void)service; (void)announce; (void)len;
}
static void nothing(void *ctx) { (void)ctx; }
static OnlineState_t offline(void *ctx) {
  (void)ctx;
  return 0;
}
static void on_peripheral(void *ctx, uint8_t const *uuid) { (void)ctx; (void)uuid; }
static BleWriteOutcome_t write_gatt(void *ctx, BleSendType_t type, uint8_t const *uuid, uint8_t const *bytes,
                                    size_t len) {
  BleWriteOutcome_t out = {1, 0};
  (void)ctx; (void)type; (void)uuid; (void)bytes; (void)len;
  return out;
}
static int32_t read_l2cap(void *ctx, uint8_t const *uuid, uint8_t *buffer, size_t len) {
  (void)ctx; (void)uuid; (void)buffer; (void)len;
  return -2;
}
static int32_t send_l2cap(void *ctx, uint8_t const *uuid, uint8_t const *bytes, size_t len) {
  (void)ctx; (void)uuid; (void)bytes;
  return (int32_t)len;
}

static BleClientCallbacks_t client_table(void) {
  BleClientCallbacks_t t;
  t.start_scanning = start_scanning;
  t.stop_scanning = nothing;
  t.scanning_state = offline;
  t.connect_peripheral = on_peripheral;
  t.disconnect_peripheral = on_peripheral;
  t.write_to_peripheral = write_gatt;
  t.read_l2cap_from_peripheral = read_l2cap;
  t.send_l2cap_to_peripheral = send_l2cap;
  return t;
}

static BleServerCallbacks_t server_table(void) {
  BleServerCallbacks_t t;
  t.start_advertising = start_scanning;
  t.stop_advertising = nothing;
  t.advertising_state = offline;
  t.notify_to_central = write_gatt;
  t.read_l2cap_from_central = read_l2cap;
  t.send_l2cap_to_central = send_l2cap;
  return t;
}

static void sizes(void) {
  CHECK(sizeof(BleClientCallbacks_t) == 8 * sizeof(void (*)(void)));
  CHECK(sizeof(BleServerCallbacks_t) == 6 * sizeof(void (*)(void)));
  CHECK(sizeof(BleWriteOutcome_t) == 2);
  CHECK(sizeof(OnlineState_t) == 4 && sizeof(ConnectState_t) == 4 && sizeof(BleSendType_t) == 4);
}

/* Standard error of `run` as text, in a buffer the caller frees. */
static char *stderr_of(void (*run)(Zelto_t *), Zelto_t *zelto) {
  char path[] = "/tmp/zelto_c_ble_stderr_XXXXXX";
  int fd = mkstemp(path), saved;
  char *out = calloc(1, 8192);
  FILE *f;
  if (fd < 0 || out == NULL) return out;
  fflush(stderr);
  saved = dup(2);
  dup2(fd, 2);
  run(zelto);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  f = fopen(path, "r");
  if (f != NULL) {
    size_t n = fread(out, 1, 8191, f);
    out[n] = '\0';
    fclose(f);
  }
  unlink(path);
  return out;
}

static Context refused_ctx;
static void add_refused(Zelto_t *zelto) {
  BleClientCallbacks_t client = client_table();
  BleServerCallbacks_t server = server_table();
  client.connect_peripheral = NULL;
  server.send_l2cap_to_central = NULL;
  CHECK(zelto_add_ble_transport(zelto, &client, &refused_ctx, &server, &refused_ctx, retain, release) == NULL);
}

static void refused(Zelto_t *zelto) {
  char *text = stderr_of(add_refused, zelto);
  CHECK(text != NULL && strstr(text, "Encountered invalid bit-pattern for field `.connect_peripheral` of type "
                                     "`HandlePeripheralCb`") != NULL);
  CHECK(text != NULL && strstr(text, "`.send_l2cap_to_central`") != NULL);
  /* Only the two missing entries are named. */
  CHECK(text != NULL && strstr(text, "`.start_scanning`") == NULL);
  free(text);
  CHECK(refused_ctx.retained == 0 && refused_ctx.released == 0);
}

/* Every event function, with the shapes a host may hand over, while a transport runs. */
static void report_all(BleTransportHandle_t *h) {
  uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t data[3] = {7, 8, 9};
  uint8_t name[] = "announce";
  ble_scanning_state_changed(h, 1, 9);
  zelto_transports_ble_advertisement_heard(h, uuid, NULL, 0, 1, name, sizeof name - 1, NAN);
  zelto_transports_ble_advertisement_heard(h, uuid, data, sizeof data, 1, NULL, 0, -60.0f);
  ble_connection_state_changed(h, uuid, 1, 1, 185, -1);
  ble_received_from_peripheral(h, uuid, 1, data, sizeof data);
  ble_received_from_peripheral(h, uuid, 2, NULL, 0);
  ble_peripheral_mtu_updated(h, uuid, 247);
  ble_peripheral_ready_to_send(h, uuid);
  ble_peripheral_l2cap_ready_to_send(h, uuid);
  ble_peripheral_l2cap_data_available(h, uuid);
  ble_advertising_state_changed(h, 1, 1);
  ble_central_unsubscribed(h, uuid);
  ble_central_finished_connecting(h, uuid, name, sizeof name - 1, 0, 20);
  ble_received_from_central(h, uuid, 1, data, sizeof data);
  ble_central_mtu_updated(h, uuid, 512);
  ble_central_ready_to_send(h, uuid);
  ble_central_l2cap_ready_to_send(h, uuid);
  ble_central_l2cap_data_available(h, uuid);
}

static void wa_search(void *ctx, char const *service, char const *announce) {
  (void)ctx; (void)service; (void)announce;
}
static void wa_network(void *ctx, char const *remote, uint64_t token) {
  (void)ctx; (void)remote; (void)token;
}
static void wa_client_peer(void *ctx, char const *remote, uint64_t a, uint64_t b) {
  (void)ctx; (void)remote; (void)a; (void)b;
}
static void wa_advertise(void *ctx, char const *announce, char const *service, uint16_t port) {
  (void)ctx; (void)announce; (void)service; (void)port;
}
static void wa_server_peer(void *ctx, char const *remote, uint64_t v) {
  (void)ctx; (void)remote; (void)v;
}
static void wa_parameter(void *ctx, uint64_t p, uint64_t v) {
  (void)ctx; (void)p; (void)v;
}

static void wifi_aware(Zelto_t *zelto) {
  static Context ctx;
  WifiAwareClientCallbacks_t client;
  WifiAwareServerCallbacks_t server;
  WifiAwareTransportHandle_t *handle;
  CHECK(sizeof(WifiAwareClientCallbacks_t) == 5 * sizeof(void (*)(void)));
  CHECK(sizeof(WifiAwareServerCallbacks_t) == 4 * sizeof(void (*)(void)));
  client.start_searching = wa_search;
  client.stop_searching = nothing;
  client.create_network = wa_network;
  client.cancel_network = wa_network;
  client.update_peer = wa_client_peer;
  server.start_advertising = wa_advertise;
  server.stop_advertising = nothing;
  server.update_peer = NULL;
  server.update_parameter_u64 = wa_parameter;
  CHECK(zelto_add_wifi_aware_transport(zelto, &client, &server, &ctx, retain, release) == NULL);
  CHECK(ctx.retained == 0);
  server.update_peer = wa_server_peer;
  handle = zelto_add_wifi_aware_transport(zelto, &client, &server, &ctx, retain, release);
  CHECK(handle != NULL);
  /* One context, taken once per role and given back once per role, shortly after. */
  wait_released(&ctx, 2);
  CHECK(ctx.retained == 2 && ctx.released == 2 && ctx.released_elsewhere == 0);
  zelto_wifi_aware_client_peer_appeared(handle, "Q2CGAQIDBA");
  zelto_wifi_aware_client_network_did_create(handle, "Q2CGAQIDBA", 1, 2, "fe80::1", 70000, 262);
  zelto_wifi_aware_client_peer_appeared(handle, "not an announce (");
  zelto_wifi_aware_server_network_scope_id_added(handle, 3);
  zelto_wifi_aware_transport_free_handle(handle);
  CHECK(ctx.released == 2);
}

int main(void) {
  TempRoot root;
  BleClientCallbacks_t client = client_table();
  BleServerCallbacks_t server = server_table();
  static Context first_client, first_server, second_client, second_server;
  BleTransportHandle_t *first, *second;
  Zelto_t *zelto;

  sizes();
  if (!temp_root_make(&root, "c_ble_seam")) return 1;
  zelto = open_default_instance(root.path);
  if (zelto == NULL) return 1;

  refused(zelto);
  wifi_aware(zelto);

  first = zelto_add_ble_transport(zelto, &client, &first_client, &server, &first_server, retain, release);
  CHECK(first != NULL);
  CHECK(first_client.retained == 1 && first_server.retained == 1);
  report_all(first);
  /* A second transport replaces the first, whose contexts go back. */
  second = zelto_add_ble_transport(zelto, &client, &second_client, &server, &second_server, retain, release);
  CHECK(second != NULL);
  wait_released(&first_client, 1);
  wait_released(&first_server, 1);
  CHECK(first_client.released == 1 && first_server.released == 1);
  /* The replaced transport's handle still takes events, which go nowhere. */
  report_all(first);
  zelto_ble_transport_free_handle(first);
  report_all(second);
  zelto_ble_transport_free_handle(second);
  /* The handle's end ends the transport's roles, whose contexts then go back on the release thread's
   * own time: before or after the instance's end, each once. */
  CHECK(released(&second_client) <= 1 && released(&second_server) <= 1);

  zelto_free(zelto);
  wait_released(&second_client, 1);
  wait_released(&second_server, 1);
  sleep_ms(50);
  CHECK(second_client.retained == 1 && second_client.released == 1);
  CHECK(second_server.retained == 1 && second_server.released == 1);
  CHECK(first_client.released == 1 && first_server.released == 1);
  CHECK(first_client.released_elsewhere == 0 && first_server.released_elsewhere == 0);
  CHECK(second_client.released_elsewhere == 0 && second_server.released_elsewhere == 0);

  CHECK(temp_root_remove(&root));
  return checks_exit_status();
}
