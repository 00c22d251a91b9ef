/* A C host that controls the device information: the publishing switch, the host metadata at its
 * size and depth bounds and refused, the collection's sync scope (also after close), the device
 * name cut to 24 bytes, and the disk-usage trees that python3-cbor2 reads, one-shot and through a
 * registration whose context is given back once. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

static int error_message_contains(char const *part) {
  char_p_boxed_t message = zelto_error_message();
  int ok = message != NULL && strstr(message, part) != NULL;
  if (!ok) fprintf(stderr, "error message \"%s\" lacks \"%s\"\n", message ? message : "(null)", part);
  zelto_c_string_free(message);
  return ok;
}

static int metadata_is(Zelto_t *zelto, char const *want) {
  char_p_boxed_t got = zelto_lume_peer_info_get_metadata(zelto);
  int ok = strcmp(got, want) == 0;
  if (!ok) fprintf(stderr, "metadata %s, want %s\n", got, want);
  zelto_c_string_free(got);
  return ok;
}

/* An object nested `depth` levels deep: {"a":{"a":...{}}}. */
static char *nested(int depth) {
  char *text = malloc((size_t)depth * 6 + 1);
  int i, o = 0;
  for (i = 0; i < depth - 1; i++) {
    memcpy(text + o, "{\"a\":", 5);
    o += 5;
  }
  text[o++] = '{';
  for (i = 0; i < depth; i++) text[o++] = '}';
  text[o] = '\0';
  return text;
}

static void metadata(Zelto_t *zelto) {
  static struct {
    char const *text;
    int status;
  } const refused[] = {
      {"{\"a\":[}", 2}, {"{", 2}, {"[1]", 3}, {"5", 3}, {"", 3}, {"{\"a\" 1}", 3},
  };
  size_t i, n = 131072;
  char *big = malloc(n + 2);
  char *deep;

  CHECK(metadata_is(zelto, "{}"));
  CHECK(zelto_lume_peer_info_set_metadata(zelto, "{}") == 0);
  CHECK(metadata_is(zelto, "{}"));
  CHECK(zelto_lume_peer_info_set_metadata(zelto, "{\"room\":\"kitchen\",\"floor\":2}") == 0);
  CHECK(metadata_is(zelto, "{\"floor\":2,\"room\":\"kitchen\"}"));

  for (i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    int status = zelto_lume_peer_info_set_metadata(zelto, refused[i].text);
    if (status != refused[i].status) fprintf(stderr, "'%s' gave %d\n", refused[i].text, status);
    CHECK(status == refused[i].status);
    CHECK(error_message_contains(refused[i].status == 2 ? "failed metadata validation: " : "invalid JSON object: "));
  }
  /* What was refused left the metadata in force. */
  CHECK(metadata_is(zelto, "{\"floor\":2,\"room\":\"kitchen\"}"));

  /* Exactly 131072 bytes pass; one more is too large and the message names both sizes. */
  memset(big, 'x', n + 1);
  memcpy(big, "{\"k\":\"", 6);
  big[n - 2] = '"';
  big[n - 1] = '}';
  big[n] = '\0';
  CHECK(zelto_lume_peer_info_set_metadata(zelto, big) == 0);
  big[n - 1] = ' ';
  big[n] = '}';
  big[n + 1] = '\0';
  CHECK(zelto_lume_peer_info_set_metadata(zelto, big) == 1);
  CHECK(error_message_contains("metadata size 131073 exceeds max of 131072 bytes"));
  free(big);

  deep = nested(64);
  CHECK(zelto_lume_peer_info_set_metadata(zelto, deep) == 0);
  free(deep);
  deep = nested(65);
  CHECK(zelto_lume_peer_info_set_metadata(zelto, deep) == 2);
  free(deep);
}

static void switch_scope_and_name(Zelto_t *zelto) {
  char_p_boxed_t name;
  zelto_lume_peer_info_set_enabled(zelto, 0);
  CHECK(!zelto_lume_peer_info_get_is_enabled(zelto));
  zelto_lume_peer_info_set_enabled(zelto, 3);
  CHECK(zelto_lume_peer_info_get_is_enabled(zelto));
  zelto_lume_peer_info_set_enabled(zelto, 2);
  CHECK(!zelto_lume_peer_info_get_is_enabled(zelto));

  zelto_lume_peer_info_set_sync_scope(zelto, 1);
  CHECK(zelto_lume_peer_info_get_sync_scope(zelto) == ZELTO_LUME_PEER_INFO_SYNC_SCOPE_LOCAL_PEER_ONLY);
  zelto_lume_peer_info_set_sync_scope(zelto, 0);
  CHECK(zelto_lume_peer_info_get_sync_scope(zelto) == ZELTO_LUME_PEER_INFO_SYNC_SCOPE_GROM_PEER_ONLY);
  zelto_lume_peer_info_set_sync_scope(zelto, 3);
  CHECK(zelto_lume_peer_info_get_sync_scope(zelto) == ZELTO_LUME_PEER_INFO_SYNC_SCOPE_LOCAL_PEER_ONLY);
  zelto_lume_peer_info_set_sync_scope(zelto, 2);
  CHECK(zelto_lume_peer_info_get_sync_scope(zelto) == ZELTO_LUME_PEER_INFO_SYNC_SCOPE_GROM_PEER_ONLY);

  name = zelto_set_device_name(zelto, "abcdefghijklmnopqrstuvwxyz0123");
  CHECK(strcmp(name, "abcdefghijklmnopqrstuvwx") == 0);
  zelto_c_string_free(name);
  /* The 24th byte falls inside the two bytes of U+00E9: the character goes whole. */
  name = zelto_set_device_name(zelto, "abcdefghijklmnopqrstuvw\xc3\xa9-and-more");
  CHECK(strcmp(name, "abcdefghijklmnopqrstuvw") == 0);
  zelto_c_string_free(name);
}

/* Whether python3-cbor2 finds the tree well formed: every node a map of exactly the four keys in
 * order, directories with a list of children, files with null; `check` is a Python expression
 * over the root `t` that must hold too. */
static int tree_holds(uint8_t const *bytes, size_t len, char const *check) {
  static char const program[] =
      "/usr/bin/python3 -c 'import sys, cbor2\n"
      "t = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "def ok(n):\n"
      "  if list(n) != [\"fs_type\", \"path\", \"size_in_bytes\", \"children\"]: return False\n"
      "  if n[\"fs_type\"] == \"Directory\": return isinstance(n[\"children\"], list) and all(ok(c) for c in n[\"children\"])\n"
      "  return n[\"children\"] is None\n"
      "sys.exit(0 if ok(t) and (%s) else 1)' ";
  char *command;
  size_t head;
  int status;
  if (bytes == NULL || len == 0) return 0;
  command = malloc(sizeof program + strlen(check) + 2 * len + 1);
  if (command == NULL) return 0;
  head = (size_t)sprintf(command, program, check);
  to_hex(bytes, len, command + head);
  status = system(command);
  free(command);
  if (status != 0) fprintf(stderr, "the tree does not hold %s\n", check);
  return status == 0;
}

typedef struct Reports {
  int retained;
  int released;
  int reports;
  int well_formed;
} Reports;

static void retain(void *c) { ((Reports *)c)->retained++; }
static void release(void *c) { ((Reports *)c)->released++; }
static void report(void *c, uint8_t const *cbor, size_t length) {
  Reports *r = c;
  if (tree_holds(cbor, length, "t[\"fs_type\"] == \"Directory\"")) r->well_formed++;
  r->reports++;
}

static void disk_usage(Zelto_t *zelto) {
  slice_boxed_uint8_t tree = zelto_disk_usage(zelto, 0);
  Reports first = {0, 0, 0, 0}, none = {0, 0, 0, 0};
  DiskUsageRegistration_t *registration;
  int i;

  CHECK(tree_holds(tree.ptr, tree.len,
                   "t[\"fs_type\"] == \"Directory\" and len(t[\"children\"]) > 0 and "
                   "any(c[\"path\"].endswith(\"zelto_store\") for c in t[\"children\"])"));
  zelto_c_bytes_free(tree);
  tree = zelto_disk_usage(zelto, 5);
  CHECK(tree_holds(tree.ptr, tree.len, "t[\"fs_type\"] == \"File\" and t[\"size_in_bytes\"] > 0"));
  zelto_c_bytes_free(tree);
  tree = zelto_disk_usage(zelto, 8);
  CHECK(tree.len == 0);
  CHECK(error_message_contains("unknown disk usage component 8"));
  zelto_c_bytes_free(tree);

  /* Without a report function nothing is registered and the context goes back. */
  CHECK(zelto_register_disk_usage_callback(zelto, 0, &none, retain, release, NULL) == NULL);
  for (i = 0; i < 500 && none.released < 1; i++) sleep_ms(10);
  CHECK(none.retained == 1 && none.released == 1);

  /* The first report comes at once, before any walk of the monitor. */
  registration = zelto_register_disk_usage_callback(zelto, 1, &first, retain, release, report);
  CHECK(registration != NULL);
  for (i = 0; i < 500 && first.reports < 1; i++) sleep_ms(10);
  CHECK(first.reports >= 1 && first.well_formed == first.reports);
  zelto_release_disk_usage_callback(registration);
  for (i = 0; i < 500 && first.released < 1; i++) sleep_ms(10);
  CHECK(first.retained == 1 && first.released == 1);
}

int main(void) {
  TempRoot root;
  Zelto_t *zelto;

  if (!temp_root_make(&root, "c_device_info")) return 1;
  zelto = open_default_instance(root.path);
  if (zelto == NULL) return 1;

  metadata(zelto);
  switch_scope_and_name(zelto);
  disk_usage(zelto);

  zelto_shutdown(zelto);
  CHECK(zelto_lume_peer_info_get_sync_scope(zelto) == ZELTO_LUME_PEER_INFO_SYNC_SCOPE_LOCAL_PEER_ONLY);
  CHECK(error_message_contains("Attempted to get lume peer info sync scope after the Zelto instance was closed"));
  zelto_lume_peer_info_set_sync_scope(zelto, 1);
  CHECK(error_message_contains("Attempted to set lume peer info sync scope after the Zelto instance was closed"));
  zelto_free(zelto);

  CHECK(temp_root_remove(&root));
  return checks_exit_status();
}
