/* A C host that starts and stops sync and sets transport configurations:
 * the configuration's CBOR written and read by python3-cbor2, refused CBOR and
 * refused transports, a configuration set while sync runs, the platform error
 * cells, and the process's SIGPIPE disposition in child processes that chose
 * their own (each child is this program run again, so that every disposition
 * meets a process that has not yet opened an instance). */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

/* Runs `/usr/bin/python3 -c program HEX` with the bytes as hex and reads what it prints (at most
 * cap - 1 characters) into `out`; 0 when it could not run or failed. */
static int python_with_hex(char const *program, uint8_t const *bytes, size_t len, char *out, size_t cap) {
  static char const head[] = "/usr/bin/python3 -c '";
  size_t command_len = sizeof head + strlen(program) + 3 + 2 * len + 1;
  char *command = malloc(command_len);
  FILE *p;
  size_t n;
  if (command == NULL) return 0;
  strcpy(command, head);
  strcat(command, program);
  strcat(command, "' ");
  to_hex(bytes, len, command + strlen(command));
  p = popen(command, "r");
  free(command);
  if (p == NULL) return 0;
  n = fread(out, 1, cap - 1, p);
  out[n] = '\0';
  return pclose(p) == 0;
}

/* Hex text to bytes; the number of bytes, or 0 on a malformed text. */
static size_t from_hex(char const *hex, uint8_t *out, size_t cap) {
  size_t n = 0;
  unsigned int byte;
  while (hex[0] != '\0' && hex[0] != '\n' && hex[1] != '\0') {
    if (n == cap || sscanf(hex, "%2x", &byte) != 1) return 0;
    out[n++] = (uint8_t)byte;
    hex += 2;
  }
  return n;
}

static int error_is(FfiError_t *error, FfiErrorCode_t code, char const *prefix) {
  int ok;
  char_p_boxed_t text;
  if (error == NULL) {
    fprintf(stderr, "no error, want code %d\n", (int)code);
    return 0;
  }
  text = zeltoffi_error_description(error);
  ok = zeltoffi_error_code(error) == code && strncmp(text, prefix, strlen(prefix)) == 0;
  if (!ok) fprintf(stderr, "error %d \"%s\", want %d \"%s...\"\n", (int)zeltoffi_error_code(error), text, (int)code, prefix);
  zelto_c_string_free(text);
  zeltoffi_error_free(error);
  return ok;
}

/* What python3-cbor2 writes: the default configuration (as the library hands it out) with LAN
 * on, a TCP listener on loopback, two static servers, a sync group and a routing hint. Multicast
 * discovery stays off: it would advertise on the machine's own network. */
static char const kEdit[] =
    "import sys, cbor2; c = cbor2.loads(bytes.fromhex(sys.argv[1])); "
    "c[\"peer_to_peer\"][\"lan\"][\"enabled\"] = True; "
    "c[\"peer_to_peer\"][\"lan\"][\"multicast_enabled\"] = False; "
    "c[\"listen\"][\"tcp\"].update({\"enabled\": True, \"interface_ip\": \"127.0.0.1\", \"port\": 0}); "
    "c[\"connect\"][\"tcp_servers\"] = [\"127.0.0.1:9\", \"127.0.0.2:9\"]; "
    "c[\"global\"] = {\"sync_group\": 5, \"routing_hint\": 77}; "
    "print(cbor2.dumps(c).hex())";

/* Whether the bytes read back are the edited record (sets compared as sets). */
static char const kCompare[] =
    "import sys, cbor2; c = cbor2.loads(bytes.fromhex(sys.argv[1])); "
    "ok = c[\"peer_to_peer\"][\"lan\"][\"enabled\"] is True and c[\"listen\"][\"tcp\"][\"port\"] == 0 "
    "and c[\"listen\"][\"tcp\"][\"interface_ip\"] == \"127.0.0.1\" "
    "and sorted(c[\"connect\"][\"tcp_servers\"]) == [\"127.0.0.1:9\", \"127.0.0.2:9\"] "
    "and c[\"global\"] == {\"sync_group\": 5, \"routing_hint\": 77} "
    "and c[\"connect\"][\"websocket_urls\"] == [] and c[\"peer_to_peer\"][\"wifi_aware\"][\"enabled\"] is False; "
    "print(\"ok\" if ok else repr(c))";

/* The default record's top-level keys and a few of its values. */
static char const kDefault[] =
    "import sys, cbor2; c = cbor2.loads(bytes.fromhex(sys.argv[1])); "
    "print(\"ok\" if list(c) == [\"peer_to_peer\", \"cloud\", \"connect\", \"listen\", \"global\"] "
    "and c[\"listen\"][\"tcp\"][\"port\"] == 4040 and c[\"listen\"][\"http\"][\"port\"] == 80 "
    "and c[\"peer_to_peer\"][\"lan\"] == {\"enabled\": False, \"mdns_enabled\": True, \"multicast_enabled\": True} "
    "else repr(c))";

static char const kWithWifiAware[] =
    "import sys, cbor2; c = cbor2.loads(bytes.fromhex(sys.argv[1])); "
    "c[\"peer_to_peer\"][\"wifi_aware\"][\"enabled\"] = True; print(cbor2.dumps(c).hex())";

static char const kWifiAwareOn[] =
    "import sys, cbor2; c = cbor2.loads(bytes.fromhex(sys.argv[1])); "
    "print(\"ok\" if c[\"peer_to_peer\"][\"wifi_aware\"][\"enabled\"] is True else repr(c))";

static int python_says_ok(char const *program, uint8_t const *bytes, size_t len) {
  char out[8192];
  if (!python_with_hex(program, bytes, len, out, sizeof out)) return 0;
  if (strcmp(out, "ok\n") != 0) {
    fprintf(stderr, "python3-cbor2 read: %s", out);
    return 0;
  }
  return 1;
}

static void configure_and_sync(char const *root) {
  static uint8_t edited[8192], wifi[8192];
  static uint8_t const kNotCbor[] = {0xff, 0x00};
  static uint8_t const kNotAMap[] = {0x01};
  char hex[16384];
  Zelto_t *zelto = open_default_instance(root);
  slice_boxed_uint8_t fresh, current;
  slice_ref_uint8_t in;
  size_t edited_len, wifi_len;

  if (zelto == NULL) return;
  CHECK(!zeltoffi_zelto_is_sync_active(zelto));

  /* The default record as python3-cbor2 reads it, then edited there and set. */
  fresh = zeltoffi_transport_config_new();
  CHECK(python_says_ok(kDefault, fresh.ptr, fresh.len));
  CHECK(python_with_hex(kEdit, fresh.ptr, fresh.len, hex, sizeof hex));
  edited_len = from_hex(hex, edited, sizeof edited);
  CHECK(edited_len > 0);
  CHECK(python_with_hex(kWithWifiAware, fresh.ptr, fresh.len, hex, sizeof hex));
  wifi_len = from_hex(hex, wifi, sizeof wifi);
  CHECK(wifi_len > 0);
  zelto_c_bytes_free(fresh);

  in.ptr = edited;
  in.len = edited_len;
  CHECK(zeltoffi_zelto_try_set_transport_config(zelto, in, true) == NULL);
  current = zeltoffi_zelto_transport_config(zelto);
  CHECK(python_says_ok(kCompare, current.ptr, current.len));
  zelto_c_bytes_free(current);

  /* Refused input leaves the configuration as it was. */
  in.ptr = kNotCbor;
  in.len = sizeof kNotCbor;
  CHECK(error_is(zeltoffi_zelto_try_set_transport_config(zelto, in, false), FFI_ERROR_CODE_CBOR_INVALID,
                 "<cbor> invalid CBOR: "));
  in.ptr = kNotAMap;
  in.len = sizeof kNotAMap;
  CHECK(error_is(zeltoffi_zelto_try_set_transport_config(zelto, in, true), FFI_ERROR_CODE_CBOR_INVALID,
                 "<cbor> invalid CBOR: "));
  in.ptr = wifi;
  in.len = wifi_len;
  CHECK(error_is(zeltoffi_zelto_try_set_transport_config(zelto, in, true), FFI_ERROR_CODE_VALIDATION_INVALID_TRANSPORT_CONFIG,
                 "<validation> Expected valid TransportConfig. Invalid config: The following P2P transports are "
                 "enabled in the transport config but are not supported in the current environment: WiFi Aware"));
  current = zeltoffi_zelto_transport_config(zelto);
  CHECK(python_says_ok(kCompare, current.ptr, current.len));
  zelto_c_bytes_free(current);
  /* A NULL pointer is reported and refused, never read. */
  in.ptr = NULL;
  in.len = 4;
  CHECK(error_is(zeltoffi_zelto_try_set_transport_config(zelto, in, true), FFI_ERROR_CODE_UNKNOWN, ""));

  /* Sync on; the configuration set while it runs is applied and read back as set. The cloud URL
   * never appears in the configuration handed out. */
  CHECK(zeltoffi_zelto_try_start_sync(zelto) == NULL);
  CHECK(zeltoffi_zelto_is_sync_active(zelto));
  zeltoffi_zelto_set_cloud_sync_enabled(zelto, true);
  in.ptr = wifi;
  in.len = wifi_len;
  CHECK(zeltoffi_zelto_try_set_transport_config(zelto, in, false) == NULL);
  CHECK(zeltoffi_zelto_is_sync_active(zelto));
  current = zeltoffi_zelto_transport_config(zelto);
  CHECK(python_says_ok(kWifiAwareOn, current.ptr, current.len));
  CHECK(python_says_ok("import sys, cbor2; c = cbor2.loads(bytes.fromhex(sys.argv[1])); "
                       "print(\"ok\" if c[\"connect\"][\"websocket_urls\"] == [] else repr(c))",
                       current.ptr, current.len));
  zelto_c_bytes_free(current);
  in.ptr = edited;
  in.len = edited_len;
  CHECK(zeltoffi_zelto_try_set_transport_config(zelto, in, true) == NULL);
  zelto_invalidate_tcp_listeners(zelto);
  zeltoffi_transports_update_app_in_foreground(zelto, true);
  zeltoffi_transports_refresh_permissions(zelto);
  /* Starting again changes nothing. */
  CHECK(zeltoffi_zelto_try_start_sync(zelto) == NULL);
  zeltoffi_zelto_stop_sync(zelto);
  CHECK(!zeltoffi_zelto_is_sync_active(zelto));
  zeltoffi_zelto_set_cloud_sync_enabled(zelto, false);

  /* NULL instances are reported and do nothing. */
  CHECK(error_is(zeltoffi_zelto_try_start_sync(NULL), FFI_ERROR_CODE_UNKNOWN, ""));
  CHECK(!zeltoffi_zelto_is_sync_active(NULL));
  zeltoffi_zelto_stop_sync(NULL);
  current = zeltoffi_zelto_transport_config(NULL);
  CHECK(current.len == 0);
  zelto_c_bytes_free(current);

  /* After close the state machine still answers. */
  zelto_shutdown(zelto);
  CHECK(!zeltoffi_zelto_is_sync_active(zelto));
  zelto_free(zelto);
}

static void platform_functions(void) {
  SdkTransportsError_t *cell = zelto_sdk_transports_error_new();
  char_p_boxed_t missing;
  CHECK(zelto_sdk_transports_error_value(cell) == SDK_TRANSPORTS_ERROR_NONE);
  CHECK(zelto_sdk_transports_init(cell));
  CHECK(zelto_sdk_transports_error_value(cell) == SDK_TRANSPORTS_ERROR_NONE);
  zelto_sdk_transports_error_free(cell);
  CHECK(!zelto_sdk_transports_init(NULL));
  CHECK(strcmp(zelto_sdk_transports_error_description(0), "No error") == 0);
  CHECK(strcmp(zelto_sdk_transports_error_description(2), "Unavailable") == 0);
  CHECK(strcmp(zelto_sdk_transports_error_description(3), "Zelto BLE transport requires a value to be set for "
                                                            "NSBluetoothAlwaysUsageDescription in Info.Plist") == 0);
  CHECK(strcmp(zelto_sdk_transports_error_description(-3), "Generic error") == 0);
  CHECK(strcmp(zelto_sdk_transports_error_description(9), "Generic error") == 0);
  CHECK(!zelto_sdk_transports_set_android_context(NULL));
  CHECK(!zelto_sdk_transports_android_is_inited());
  missing = zelto_sdk_transports_android_missing_permissions();
  CHECK(missing != NULL && missing[0] == '\0');
  zelto_c_string_free(missing);
  CHECK(zelto_sdk_transports_android_missing_permissions_jni_array() == NULL);
  zelto_sdk_transports_android_shutdown(NULL);
}

/* ------------------------------------------------------------------------------------ SIGPIPE */

static void host_handler(int signal) { (void)signal; }

/* In a child: sets SIGPIPE as `mode` says ("handler", "ignored" or "default"), opens an instance
 * twice (the set-up runs once per process), and exits 0 when the disposition afterwards is the
 * host's own handler, still ignored, or ignored by the library. */
static int sigpipe_child(char const *mode, char const *root) {
  struct sigaction chosen, after;
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  int round;
  memset(&chosen, 0, sizeof chosen);
  sigemptyset(&chosen.sa_mask);
  chosen.sa_handler = strcmp(mode, "handler") == 0 ? host_handler : strcmp(mode, "ignored") == 0 ? SIG_IGN : SIG_DFL;
  if (sigaction(SIGPIPE, &chosen, NULL) != 0) return 2;
  for (round = 0; round < 2; round++) {
    FfiResult_Zelto_ptr_t opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, root);
    if (opened.error != NULL) {
      zeltoffi_error_free(opened.error);
      return 3;
    }
    zelto_free(opened.value);
    if (round == 0 && strcmp(mode, "default") == 0) {
      /* The host changes its mind after the first instance: the second does not set up again. */
      chosen.sa_handler = SIG_DFL;
      if (sigaction(SIGPIPE, &chosen, NULL) != 0) return 2;
    }
  }
  zelto_c_bytes_free(config);
  if (sigaction(SIGPIPE, NULL, &after) != 0) return 4;
  if (strcmp(mode, "handler") == 0) return after.sa_handler == host_handler ? 0 : 5;
  if (strcmp(mode, "ignored") == 0) return after.sa_handler == SIG_IGN ? 0 : 6;
  /* Ignored by the first instance, then set back by the host and left so by the second. */
  return after.sa_handler == SIG_DFL ? 0 : 7;
}

static void sigpipe_in_children(char const *self, char const *root) {
  static char const *const modes[] = {"handler", "ignored", "default"};
  size_t i;
  for (i = 0; i < sizeof modes / sizeof modes[0]; i++) {
    char dir[512];
    int status = 0;
    pid_t pid;
    snprintf(dir, sizeof dir, "%s/sigpipe_%s", root, modes[i]);
    pid = fork();
    if (pid == 0) {
      execl(self, self, "sigpipe", modes[i], dir, (char *)NULL);
      _exit(127);
    }
    CHECK(pid > 0);
    if (pid <= 0) continue;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "SIGPIPE child \"%s\" ended with status %d\n", modes[i], status);
      failures++;
    }
  }
}

/* The first instance of a process with the default disposition ignores SIGPIPE. */
static int sigpipe_default_is_ignored_child(char const *root) {
  struct sigaction after;
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, root);
  zelto_c_bytes_free(config);
  if (opened.error != NULL) {
    zeltoffi_error_free(opened.error);
    return 3;
  }
  if (sigaction(SIGPIPE, NULL, &after) != 0) return 4;
  zelto_free(opened.value);
  return after.sa_handler == SIG_IGN ? 0 : 8;
}

int main(int argc, char **argv) {
  TempRoot root;
  char dir[512];
  int status = 0;
  pid_t pid;
  if (argc == 4 && strcmp(argv[1], "sigpipe") == 0) return sigpipe_child(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "sigpipe-default") == 0) return sigpipe_default_is_ignored_child(argv[2]);
  if (!temp_root_make(&root, "c_sync")) return 1;
  /* Children first, while this process has opened nothing. */
  sigpipe_in_children(argv[0], root.path);
  snprintf(dir, sizeof dir, "%s/sigpipe_plain", root.path);
  pid = fork();
  if (pid == 0) {
    execl(argv[0], argv[0], "sigpipe-default", dir, (char *)NULL);
    _exit(127);
  }
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    failures++;
  }

  snprintf(dir, sizeof dir, "%s/main", root.path);
  configure_and_sync(dir);
  platform_functions();

  temp_root_remove(&root);
  return checks_exit_status();
}
