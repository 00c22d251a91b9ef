/* A C host that reads the presence graph (jq checks its keys), sets and reads the local peer
 * metadata at the size bound, registers and replaces the older callback (its context retained
 * and released as often as promised), and keeps observer handles past the instance's end. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

/* Runs jq with `filter` on `json` and compares its compact output with `want`. */
static int jq_says(char const *filter, char const *json, char const *want) {
  char path[] = "/tmp/zelto_c_presence_json_XXXXXX";
  char command[1024];
  char out[4096];
  size_t n;
  FILE *f;
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  f = fdopen(fd, "w");
  if (f == NULL) return 0;
  fputs(json, f);
  fclose(f);
  snprintf(command, sizeof command, "jq -c '%s' '%s'", filter, path);
  f = popen(command, "r");
  if (f == NULL) return 0;
  n = fread(out, 1, sizeof out - 1, f);
  out[n] = '\0';
  pclose(f);
  unlink(path);
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = '\0';
  if (strcmp(out, want) != 0) {
    fprintf(stderr, "jq %s: %s, want %s\n", filter, out, want);
    return 0;
  }
  return 1;
}

static int error_code_is(FfiError_t *error, FfiErrorCode_t code, char const *text) {
  int ok;
  char_p_boxed_t description;
  if (error == NULL) {
    fprintf(stderr, "no error, want %d\n", (int)code);
    return 0;
  }
  description = zeltoffi_error_description(error);
  ok = zeltoffi_error_code(error) == code && (text == NULL || strcmp(description, text) == 0);
  if (!ok) fprintf(stderr, "error %d \"%s\", want %d \"%s\"\n", (int)zeltoffi_error_code(error), description, (int)code,
                   text ? text : "");
  zelto_c_string_free(description);
  zeltoffi_error_free(error);
  return ok;
}

typedef struct Context {
  int retained;
  int released;
} Context;

static void retain(void *c) { ((Context *)c)->retained++; }
static void release(void *c) { ((Context *)c)->released++; }
static void on_graph(void *c, char const *json) {
  (void)c;
  (void)json;
}

static int observer_frees = 0;
static void observer_call(void *env, slice_boxed_uint8_t json) {
  (void)env;
  zelto_c_bytes_free(json);
}
static void observer_free(void *env) {
  (void)env;
  observer_frees++;
}

/* The release thread gives contexts back on its own time: waits up to five seconds. */
static void wait_released(Context const *c, int want) {
  int i;
  for (i = 0; i < 500 && c->released < want; i++) sleep_ms(10);
}

static void graph_and_metadata(Zelto_t *zelto) {
  static char big[4098];
  char_p_boxed_t text = zelto_presence_v3(zelto);
  slice_boxed_uint8_t bytes = zeltoffi_presence_graph(zelto);
  slice_boxed_uint8_t metadata;
  char expected_keys[] =
      "[\"address\",\"peerKey\",\"peerKeyString\",\"deviceName\",\"os\",\"isConnectedToZeltoCloud\","
      "\"isCompatible\",\"zeltoSdkVersion\",\"connections\",\"peerMetadata\",\"peerInfo\","
      "\"identityServiceMetadata\",\"identityServiceInfo\"]";
  size_t i;

  /* The same JSON twice, the first with a NUL. */
  CHECK(bytes.len == strlen(text) && memcmp(bytes.ptr, text, bytes.len) == 0);
  CHECK(jq_says(".localPeer | keys_unsorted", text, expected_keys));
  CHECK(jq_says(".remotePeers", text, "[]"));
  CHECK(jq_says(".localPeer | [.isCompatible, .isConnectedToZeltoCloud, (.peerKey | length > 0)]", text,
                "[true,false,true]"));
  zelto_c_string_free(text);
  zelto_c_bytes_free(bytes);

  /* Nothing set yet: "{}". */
  metadata = zeltoffi_presence_peer_metadata_json(zelto);
  CHECK(metadata.len == 2 && memcmp(metadata.ptr, "{}", 2) == 0);
  zelto_c_bytes_free(metadata);

  CHECK(error_code_is(zeltoffi_presence_set_peer_metadata_json_throws(zelto, (uint8_t const *)"[]", 2),
                      FFI_ERROR_CODE_VALIDATION_NOT_A_MAP, "<validation> Expected a map."));
  CHECK(error_code_is(zeltoffi_presence_try_set_peer_metadata_json(zelto, (uint8_t const *)"{\"a\":", 5),
                      FFI_ERROR_CODE_VALIDATION_INVALID_JSON, NULL));

  /* Exactly 4096 bytes of an object pass; 4097 fail naming 4097; 4097 ending in NUL pass. */
  big[0] = '{';
  big[1] = '"';
  big[2] = 'k';
  big[3] = '"';
  big[4] = ':';
  big[5] = '"';
  for (i = 6; i < 4094; i++) big[i] = 'x';
  big[4094] = '"';
  big[4095] = '}';
  CHECK(zeltoffi_presence_set_peer_metadata_json_throws(zelto, (uint8_t const *)big, 4096) == NULL);
  big[4095] = ' ';
  big[4096] = '}';
  CHECK(error_code_is(zeltoffi_presence_set_peer_metadata_json_throws(zelto, (uint8_t const *)big, 4097),
                      FFI_ERROR_CODE_VALIDATION_SIZE_LIMIT_EXCEEDED,
                      "<validation> Size limit exceeded: 4097 bytes > 4096 bytes."));
  big[4095] = '}';
  big[4096] = '\0';
  CHECK(zeltoffi_presence_set_peer_metadata_json_throws(zelto, (uint8_t const *)big, 4097) == NULL);

  CHECK(zeltoffi_presence_set_peer_metadata_json_throws(zelto, (uint8_t const *)"{\"room\":\"kitchen\"}", 18) == NULL);
  metadata = zeltoffi_presence_peer_metadata_json(zelto);
  CHECK(metadata.len == 18 && memcmp(metadata.ptr, "{\"room\":\"kitchen\"}", 18) == 0);
  zelto_c_bytes_free(metadata);

  /* The graph shows the signed metadata under both names. */
  text = zelto_presence_v3(zelto);
  CHECK(jq_says(".localPeer | [.peerMetadata, .peerInfo == .peerMetadata]", text, "[{\"room\":\"kitchen\"},true]"));
  zelto_c_string_free(text);
}

static void legacy_callback(Zelto_t *zelto) {
  Context first = {0, 0}, second = {0, 0}, cleared = {0, 0};
  zelto_register_presence_callback_v3(zelto, &first, retain, release, on_graph);
  CHECK(first.retained == 1);
  /* A new registration replaces the old one, whose context goes back once. */
  zelto_register_presence_callback_v3(zelto, &second, retain, release, on_graph);
  wait_released(&first, 1);
  CHECK(first.released == 1);
  CHECK(second.released == 0);
  /* A NULL callback clears: its own context is retained and released once, the old one too. */
  zelto_register_presence_callback_v3(zelto, &cleared, retain, release, NULL);
  wait_released(&cleared, 1);
  wait_released(&second, 1);
  CHECK(cleared.retained == 1 && cleared.released == 1);
  CHECK(second.released == 1);
  zelto_clear_presence_v3_callback(zelto);
  zelto_clear_presence_callback(zelto);
  CHECK(first.released == 1 && second.released == 1);
}

int main(void) {
  TempRoot root;
  FfiResult_PresenceObserverHandle_ptr_t observer;
  BoxDynFnMut1_void_slice_boxed_uint8_t closure;
  slice_boxed_uint8_t id1, id2;
  static int env = 0;
  Zelto_t *zelto;

  if (!temp_root_make(&root, "c_presence")) return 1;
  zelto = open_default_instance(root.path);
  if (zelto == NULL) return 1;

  graph_and_metadata(zelto);
  legacy_callback(zelto);

  closure.env_ptr = &env;
  closure.call = observer_call;
  closure.free = observer_free;
  observer = zeltoffi_presence_register_observer_throws(zelto, closure);
  CHECK(observer.error == NULL && observer.value != NULL);
  if (observer.value != NULL) {
    CHECK(!zeltoffi_presence_observer_is_cancelled(observer.value));
    id1 = zeltoffi_presence_observer_id(observer.value);
    id2 = zeltoffi_presence_observer_id(observer.value);
    CHECK(id1.len == 16 && id2.len == 16 && memcmp(id1.ptr, id2.ptr, 16) == 0);
    zelto_c_bytes_free(id1);
    zelto_c_bytes_free(id2);
    zeltoffi_presence_observer_cancel(observer.value);
    CHECK(zeltoffi_presence_observer_is_cancelled(observer.value));
    CHECK(observer_frees == 1);
    zeltoffi_presence_observer_cancel(observer.value);
    zeltoffi_presence_observer_free(observer.value);
  }

  /* A handle outlives its instance: then it reads as cancelled and cancelling does nothing. */
  observer = zeltoffi_presence_register_observer_throws(zelto, closure);
  CHECK(observer.error == NULL && observer.value != NULL);
  zelto_free(zelto);
  CHECK(observer_frees == 2);
  if (observer.value != NULL) {
    CHECK(zeltoffi_presence_observer_is_cancelled(observer.value));
    zeltoffi_presence_observer_cancel(observer.value);
    zeltoffi_presence_observer_free(observer.value);
  }

  CHECK(temp_root_remove(&root));
  return checks_exit_status();
}
