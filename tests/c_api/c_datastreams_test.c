/* A C host of the data-stream functions: the interface values have the layout the header
 * promises (checked by the C compiler), the endpoint is refused with the reason while the overlay
 * is off, and peer keys, topics and the development provider name read back as they should;
 * python3 spells the key text on its own. */
#define _POSIX_C_SOURCE 200809L

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelto.h"

#include "c_check.h"

_Static_assert(sizeof(Endpoint_t) == 6 * sizeof(void *), "endpoint: 6 words");
_Static_assert(sizeof(Acceptor_t) == 5 * sizeof(void *), "acceptor: 5 words");
_Static_assert(sizeof(StreamCandidate_t) == 8 * sizeof(void *), "candidate: 8 words");
_Static_assert(sizeof(Stream_t) == 10 * sizeof(void *), "stream: 10 words");
_Static_assert(sizeof(SendHandle_t) == 6 * sizeof(void *), "send handle: 6 words");
_Static_assert(sizeof(ConnectionHandle_t) == 4 * sizeof(void *), "connection handle: 4 words");
_Static_assert(sizeof(Topic_t) == 16, "topic: 16 bytes");
_Static_assert(offsetof(BindResult_t, acceptor) == sizeof(void *), "bind result payload after ok");
_Static_assert(offsetof(ConnectionResult_t, accepted) == sizeof(void *), "connection result payload after ok");
_Static_assert(offsetof(StreamVTable_t, type_id) == 8 * sizeof(void *), "stream table order");

/* The key text of 33 bytes of 0x07 as python3 writes it: "pk" and unpadded base64url. */
static int python_key_text(char *out, size_t cap) {
  FILE *f = popen("/usr/bin/python3 -c \"import base64;print('pk'+base64.urlsafe_b64encode(bytes([7]*33)).decode().rstrip('='))\"", "r");
  size_t n;
  if (f == NULL) return 0;
  n = fread(out, 1, cap - 1, f);
  pclose(f);
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) n--;
  out[n] = '\0';
  return n > 2;
}

static void keys_and_topics(void) {
  char text[128];
  FfiPeerPubkeyOption_t key;
  FfiPeerPubkey_t *clone;
  slice_boxed_uint8_t back;
  Topic_t topic;
  slice_ref_uint8_t view;

  CHECK(python_key_text(text, sizeof text));
  key = zeltoffi_peer_pubkey_from_str((uint8_t const *)text, strlen(text));
  CHECK(key.present && key.key != NULL);
  if (key.present) {
    clone = zeltoffi_peer_pubkey_clone(key.key);
    back = zeltoffi_peer_pubkey_to_cstr(clone);
    CHECK(back.len == strlen(text) && memcmp(back.ptr, text, back.len) == 0);
    zelto_c_bytes_free(back);
    zeltoffi_peer_pubkey_delete(clone);
    zeltoffi_peer_pubkey_delete(key.key);
  }
  key = zeltoffi_peer_pubkey_from_str((uint8_t const *)"nonsense", 8);
  CHECK(!key.present && key.key == NULL);

  memset(&topic, 0, sizeof topic);
  topic.bytes[0] = 5;
  memcpy(topic.bytes + 1, "hello", 5);
  view = zeltoffi_topic_as_str(&topic);
  CHECK(view.len == 5 && memcmp(view.ptr, "hello", 5) == 0);
  CHECK(strcmp(zeltoffi_ZELTO_DEVELOPMENT_PROVIDER(), "__playgroundProvider") == 0);
}

int main(void) {
  TempRoot root;
  FfiResult_Endpoint_t endpoint;
  Zelto_t *zelto;
  char_p_boxed_t description;

  keys_and_topics();

  if (!temp_root_make(&root, "c_datastreams")) return 1;
  zelto = open_default_instance(root.path);
  if (zelto == NULL) return 1;
  endpoint = zeltoffi_get_preview_datastreams(zelto);
  CHECK(endpoint.error != NULL && endpoint.value.ptr == NULL);
  if (endpoint.error != NULL) {
    CHECK(zeltoffi_error_code(endpoint.error) == FFI_ERROR_CODE_TRANSPORT);
    description = zeltoffi_error_description(endpoint.error);
    CHECK(strstr(description, "network_enable_ovl") != NULL);
    zelto_c_string_free(description);
    zeltoffi_error_free(endpoint.error);
  }
  close_instance(zelto);

  CHECK(temp_root_remove(&root));
  return checks_exit_status();
}
