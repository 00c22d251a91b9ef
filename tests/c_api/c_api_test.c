/* A C host of libzelto.so: the frame functions as a host calls them. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

/* Compares and frees a string the library returned. */
static int take_equals(char_p_boxed_t got, char const *want) {
  int same = got != NULL && strcmp(got, want) == 0;
  if (!same) fprintf(stderr, "got \"%s\", want \"%s\"\n", got ? got : "(null)", want);
  if (got != NULL) zelto_c_string_free(got);
  return same;
}

static int starts_with(char const *text, char const *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

static void errors_and_base64(void) {
  static uint8_t const bytes[] = {0xFB, 0xFF};
  slice_ref_uint8_t in = {bytes, sizeof bytes};
  FfiResult_slice_boxed_uint8_t decoded;
  FfiResult_slice_boxed_uint8_t bad;
  char_p_boxed_t description;

  CHECK(take_equals(zeltoffi_base64_encode(in, BASE64_PADDING_MODE_PADDED), "-_8="));
  CHECK(take_equals(zeltoffi_base64_encode(in, BASE64_PADDING_MODE_UNPADDED), "-_8"));

  decoded = zeltoffi_try_base64_decode("-_8", 0);
  CHECK(decoded.error == NULL);
  CHECK(decoded.value.len == 2 && decoded.value.ptr[0] == 0xFB && decoded.value.ptr[1] == 0xFF);
  zelto_c_bytes_free(decoded.value);

  bad = zeltoffi_try_base64_decode("-_8", BASE64_PADDING_MODE_PADDED);
  CHECK(bad.error != NULL);
  CHECK(bad.value.ptr == NULL && bad.value.len == 0);
  CHECK(zeltoffi_error_code(bad.error) == FFI_ERROR_CODE_BASE64_INVALID);
  description = zeltoffi_error_description(bad.error);
  CHECK(starts_with(description, "<base64> Invalid base64-encoded string: "));
  zelto_c_string_free(description);
  /* Not an internal error: the generic code, and the process goes on. */
  CHECK(zeltoffi_error_internal_get_legacy_error_code(bad.error) == 1);
  zeltoffi_error_free(bad.error);
  zeltoffi_error_free(NULL);

  bad = zeltoffi_try_base64_decode("ab+c", 0);
  CHECK(bad.error != NULL && zeltoffi_error_code(bad.error) == FFI_ERROR_CODE_BASE64_INVALID);
  zeltoffi_error_free(bad.error);
}

static void versions(void) {
  char_p_boxed_t before = zelto_get_sdk_version();
  char_p_boxed_t after;
  CHECK(starts_with(before, "0.0.0_") && strlen(before) == 16);
  CHECK(take_equals(zeltoffi_get_sdk_semver(), "0.0.0"));
  zelto_init_sdk_version(ZELTO_PLATFORM_MACOS, ZELTO_LANGUAGE_SWIFT, "4.8.0");
  zelto_init_sdk_version(ZELTO_PLATFORM_LINUX, ZELTO_LANGUAGE_OBJECTIVE_C, "0.1");
  after = zelto_get_sdk_version();
  CHECK(starts_with(after, "MacS4.8.0_"));
  CHECK(strcmp(after + strlen("MacS4.8.0_"), before + strlen("0.0.0_")) == 0); /* same commit */
  zelto_c_string_free(after);
  zelto_c_string_free(before);
  CHECK(take_equals(zeltoffi_get_sdk_semver(), "4.8.0"));
  CHECK(strcmp(zelto_pkg_name, "zelto") == 0);
  CHECK(strcmp(zelto_build_language_edition, "C++23") == 0);
  CHECK(zelto_pkg_repository[0] == '\0');
}

static void values(void) {
  static uint8_t const five[] = {1, 2, 3, 4, 5};
  slice_ref_uint8_t in = {five, sizeof five};
  Bytes_t buffer = zeltoffi_bytes_copied_from_slice(in);
  Bytes_t copy = zeltoffi_bytes_clone(&buffer);
  slice_ref_uint8_t view = zeltoffi_bytes_as_slice(&buffer);
  char_p_boxed_t token = zeltoffi_crypto_generate_secure_random_token();
  char_p_boxed_t token2 = zeltoffi_crypto_generate_secure_random_token();
  static uint8_t const not_cbor[] = {0xA1};
  slice_ref_uint8_t cbor = {not_cbor, sizeof not_cbor};
  FfiResult_slice_boxed_uint8_t round;
  slice_boxed_uint8_t *cell;

  CHECK(view.len == 5 && memcmp(view.ptr, five, 5) == 0);
  CHECK((void const *)view.ptr == (void const *)&buffer);
  zeltoffi_bytes_drop(buffer);
  view = zeltoffi_bytes_as_slice(&copy);
  CHECK(view.len == 5 && memcmp(view.ptr, five, 5) == 0);
  zeltoffi_bytes_drop(zeltoffi_bytes_option_some(copy));
  CHECK(zeltoffi_bytes_option_none().vtable == NULL);

  CHECK(strlen(token) == 44 && token[43] == '=' && strcmp(token, token2) != 0);
  zelto_c_string_free(token);
  zelto_c_string_free(token2);

  round = zeltoffi_cbor_round_trip("transport_config", cbor);
  CHECK(round.error != NULL && zeltoffi_error_code(round.error) == FFI_ERROR_CODE_VALIDATION_INVALID_CBOR);
  zeltoffi_error_free(round.error);
  round = zeltoffi_cbor_round_trip("TRANSPORT_CONFIG", cbor);
  CHECK(round.error != NULL && zeltoffi_error_code(round.error) == FFI_ERROR_CODE_UNKNOWN);
  zeltoffi_error_free(round.error);

  round = zeltoffi_try_base64_decode("AAEC", BASE64_PADDING_MODE_PADDED);
  CHECK(round.error == NULL);
  cell = zeltoffi_bytes_double_box_byte_slice(round.value);
  CHECK(cell->len == 3 && cell->ptr[2] == 2);
  zeltoffi_bytes_double_boxed_byte_slice_free(cell);

  CHECK(zelto_error_message() == NULL);
  zeltoffi_alloc_tracking_start();
  CHECK(zeltoffi_alloc_tracking_stop() == 0);
  zeltoffi_get_noop_void_ptr_fn()(NULL);
}

/* ---- instances ------------------------------------------------------- */

/* python3 with the cbor2 module is the outside oracle: it writes the
 * configuration records given to the library and reads those it returns. */
#define PYTHON "/usr/bin/python3"

typedef struct {
  uint8_t data[4096];
  size_t len;
} Buf;

static void buf_byte(Buf *b, uint8_t x) {
  if (b->len < sizeof b->data) b->data[b->len++] = x;
}

/* A CBOR text string shorter than 24 bytes. */
static void buf_text(Buf *b, char const *text) {
  size_t n = strlen(text);
  buf_byte(b, (uint8_t)(0x60 + n));
  while (*text) buf_byte(b, (uint8_t)*text++);
}

static slice_ref_uint8_t ref_of(Buf const *b) {
  slice_ref_uint8_t s = {b->data, b->len};
  return s;
}

/* The exit status of a command run by the shell. */
static int run(char const *command) {
  int status = system(command);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A Python literal as CBOR, written by cbor2. */
static int py_cbor(char const *literal, Buf *out) {
  char command[2048];
  char hex[8192];
  FILE *p;
  size_t i;
  snprintf(command, sizeof command,
           PYTHON " -c \"import cbor2,sys; sys.stdout.write(cbor2.dumps(%s).hex())\"", literal);
  p = popen(command, "r");
  if (p == NULL || fgets(hex, sizeof hex, p) == NULL) {
    if (p != NULL) pclose(p);
    return 0;
  }
  pclose(p);
  out->len = 0;
  for (i = 0; hex[i] && hex[i + 1]; i += 2) {
    unsigned v;
    sscanf(hex + i, "%2x", &v);
    buf_byte(out, (uint8_t)v);
  }
  return 1;
}

/* Whether cbor2 reads `bytes` as a value equal to the Python literal `want`,
 * with the map keys in the order written. */
static int py_decodes_to(uint8_t const *bytes, size_t len, char const *want) {
  char hex[8192];
  char command[12288];
  if (len * 2 + 1 > sizeof hex) return 0;
  to_hex(bytes, len, hex);
  snprintf(command, sizeof command,
           PYTHON " -c \"import cbor2,sys\nd=cbor2.loads(bytes.fromhex('%s'))\nw=%s\n"
                  "ok=d==w and list(d)==list(w)\nsys.stderr.write('' if ok else 'decoded %%r\\\\n' %% (d,))\n"
                  "sys.exit(0 if ok else 1)\"",
           hex, want);
  return run(command) == 0;
}

/* Whether another process can take the lock file's exclusive lock without
 * waiting (python's fcntl.flock with LOCK_NB); it lets go at once. */
static int lock_free_for_another_process(char const *lock_file) {
  char command[1024];
  snprintf(command, sizeof command,
           PYTHON " -c \"import fcntl,sys\nf=open(sys.argv[1],'a')\ntry:\n fcntl.flock(f,fcntl.LOCK_EX|fcntl.LOCK_NB)\n"
                  "except BlockingIOError:\n sys.exit(1)\nsys.exit(0)\" '%s'",
           lock_file);
  return run(command) == 0;
}

static TempRoot root;

/* Opens with a configuration; returns the handle, or NULL with the error's
 * code in *code (and its description in `description` when given). */
static Zelto_t *open_bytes(uint8_t const *config, size_t len, int32_t *code, char *description, size_t size) {
  slice_ref_uint8_t ref = {config, len};
  FfiResult_Zelto_ptr_t r = zeltoffi_zelto_open_throws(ref, 0, root.path);
  *code = 0;
  if (r.error != NULL) {
    char_p_boxed_t text = zeltoffi_error_description(r.error);
    CHECK(r.value == NULL);
    *code = zeltoffi_error_code(r.error);
    if (description != NULL) snprintf(description, size, "%s", text);
    zelto_c_string_free(text);
    zeltoffi_error_free(r.error);
    return NULL;
  }
  return r.value;
}

static Zelto_t *open_with(Buf const *config, int32_t *code, char *description, size_t size) {
  return open_bytes(config->data, config->len, code, description, size);
}

/* A configuration in directory `dir` whose lock gives up at once. */
static int config_in(char const *dir, char const *passphrase, Buf *out) {
  char literal[1024];
  snprintf(literal, sizeof literal,
           "{'database_id': 'db', 'connect': {'type': 'lume_peers_only'}, 'persistence_directory': '%s', "
           "'experimental': {%s%s%s}, 'system_parameters': {'filelock_retry_delay': 1, 'filelock_retry_maximum': 1}}",
           dir, passphrase ? "'passphrase': '" : "", passphrase ? passphrase : "", passphrase ? "'" : "");
  return py_cbor(literal, out);
}

static void open_close_and_the_lock(void) {
  slice_boxed_uint8_t def = zeltoffi_zelto_config_default();
  Buf config;
  int32_t code;
  Zelto_t *zelto;
  char_p_boxed_t dir;
  char lock_file[512];

  CHECK(py_decodes_to(def.ptr, def.len,
                      "{'database_id': '00000000-0000-0000-0000-000000000000', "
                      "'connect': {'type': 'lume_peers_only'}, 'experimental': {}}"));
  memcpy(config.data, def.ptr, def.len);
  config.len = def.len;
  zelto_c_bytes_free(def);

  zelto = open_with(&config, &code, NULL, 0);
  CHECK(zelto != NULL);
  if (zelto == NULL) return;
  dir = zeltoffi_zelto_absolute_persistence_directory(zelto);
  snprintf(lock_file, sizeof lock_file, "%s/zelto-00000000-0000-0000-0000-000000000000", root.path);
  CHECK(strcmp(dir, lock_file) == 0);
  zelto_c_string_free(dir);
  strcat(lock_file, "/__zelto_lock_file");

  /* The open instance holds the lock against other processes ... */
  CHECK(!lock_free_for_another_process(lock_file));
  /* ... until it is closed; a second close and the free are harmless. */
  zelto_shutdown(zelto);
  CHECK(lock_free_for_another_process(lock_file));
  close_instance(zelto);
  zelto_free(NULL);
}

static void directory_locked_by_another_process(void) {
  char path[512];
  char sentinel[512];
  char command[2048];
  char line[64] = "";
  char description[1024] = "";
  Buf config;
  int32_t code;
  Zelto_t *zelto;
  FILE *holder;

  snprintf(path, sizeof path, "%s/held", root.path);
  snprintf(sentinel, sizeof sentinel, "%s/holding", root.path);
  mkdir(path, 0700);
  fclose(fopen(sentinel, "w"));
  /* Another process takes the lock and keeps it while the sentinel exists. */
  snprintf(command, sizeof command,
           PYTHON " -c \"import fcntl,os,sys,time\nf=open(sys.argv[1]+'/__zelto_lock_file','a')\n"
                  "fcntl.flock(f,fcntl.LOCK_EX)\nprint('locked',flush=True)\n"
                  "while os.path.exists(sys.argv[2]): time.sleep(0.01)\" '%s' '%s'",
           path, sentinel);
  holder = popen(command, "r");
  CHECK(holder != NULL && fgets(line, sizeof line, holder) != NULL && strcmp(line, "locked\n") == 0);

  CHECK(config_in("held", NULL, &config));
  zelto = open_with(&config, &code, description, sizeof description);
  CHECK(zelto == NULL);
  CHECK(code == FFI_ERROR_CODE_LOCKED_ZELTO_WORKING_DIRECTORY);
  CHECK(starts_with(description, "File already locked, working dir = "));

  unlink(sentinel);
  if (holder != NULL) CHECK(pclose(holder) == 0);
  zelto = open_with(&config, &code, NULL, 0);
  CHECK(zelto != NULL);
  zelto_free(zelto);
}

/* The oracle of the passphrase checks, in python3 with cbor2 and the
 * cryptography module, which read the encrypted identity cache on their own
 * (the salt's HMAC-SHA256 as the key, AES-GCM for the name registry and the
 * blocks):
 *   key DIR PASSPHRASE   prints the site id and the private key of the
 *                        instance's identity cache, the key in hex
 *   scan DIR KEYHEX      names every file under DIR that holds the key in the
 *                        clear (its bytes, the CBOR array the record writes,
 *                        its hex) or an identity record's field names; exit 1
 *                        when there is one. */
static char const oracle_script[] =
    "import sys, os, json, hmac, hashlib, struct, cbor2\n"
    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
    "def read_encrypted(wd, passphrase, plain):\n"
    "    salt = open(wd + '/__zelto_blob_store_salt', 'rb').read()[:16]\n"
    "    aes = AESGCM(hmac.new(salt, passphrase.encode(), hashlib.sha256).digest())\n"
    "    reg = open(wd + '/__zelto_filename_registry_V1', 'rb').read()\n"
    "    names = json.loads(aes.decrypt(reg[:12], reg[12:], b'__zelto_filename_registry_V1'))\n"
    "    data = open(wd + '/' + names['filename_translation'][plain], 'rb').read()\n"
    "    b = struct.unpack('<I', data[3:7])[0]\n"
    "    out, i, off = b'', 0, 7\n"
    "    while off < len(data):\n"
    "        blk = data[off:off + b + 32]\n"
    "        n = struct.unpack('<I', blk[:4])[0]\n"
    "        ad = struct.pack('<QII', i, b, n) + b'\\x00' + plain.encode()\n"
    "        out += aes.decrypt(blk[4:16], blk[16:], ad)[:n]\n"
    "        i, off = i + 1, off + b + 32\n"
    "    return out\n"
    "if sys.argv[1] == 'key':\n"
    "    site = cbor2.loads(read_encrypted(sys.argv[2] + '/zelto_auth', sys.argv[3], 'site.cbor'))\n"
    "    print(site['random_site_id_u64'], bytes(site['peer_privkey']).hex())\n"
    "else:\n"
    "    key = bytes.fromhex(sys.argv[3])\n"
    "    forms = [key, cbor2.dumps(list(key)), key.hex().encode(), b'peer_privkey', b'random_site_id_u64']\n"
    "    found = []\n"
    "    for root, dirs, files in os.walk(sys.argv[2]):\n"
    "        for f in files:\n"
    "            data = open(os.path.join(root, f), 'rb').read()\n"
    "            if any(form in data for form in forms): found.append(os.path.join(root, f))\n"
    "    for f in found: sys.stderr.write('the private key in the clear: %s\\n' % f)\n"
    "    sys.exit(1 if found else 0)\n";

static char oracle_path[512];

static void write_oracle(void) {
  FILE *f;
  snprintf(oracle_path, sizeof oracle_path, "%s/oracle.py", root.path);
  f = fopen(oracle_path, "w");
  CHECK(f != NULL);
  if (f == NULL) return;
  fputs(oracle_script, f);
  fclose(f);
}

/* The output of a shell command, or "" when it fails; freed by the caller. */
static char *output_of(char const *command) {
  size_t size = 4096, len = 0, n;
  char *out = malloc(size);
  FILE *p = popen(command, "r");
  if (out == NULL) exit(1);
  out[0] = '\0';
  if (p == NULL) return out;
  while ((n = fread(out + len, 1, size - len - 1, p)) > 0) {
    len += n;
    if (len + 1 == size) {
      size *= 2;
      out = realloc(out, size);
      if (out == NULL) exit(1);
    }
  }
  out[len] = '\0';
  if (pclose(p) != 0) out[0] = '\0';
  return out;
}

/* Every name under the instance's directory (or that it is missing), then
 * the size and modification time of every file in it, then its sha256sum:
 * the log files included, which a closed instance no longer writes. */
static char *snapshot(char const *dir) {
  char command[1024];
  snprintf(command, sizeof command,
           "cd '%s/%s' 2>/dev/null || { echo missing; exit 0; }; "
           "find . -print | LC_ALL=C sort && "
           "find . -type f -printf '%%p %%s %%T@\\n' | LC_ALL=C sort && "
           "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum",
           root.path, dir);
  return output_of(command);
}

/* Compares a snapshot taken before with the directory as it is now; diff
 * shows what changed. Frees `before`. */
static int unchanged_since(char *before, char const *dir, char const *what) {
  char *after = snapshot(dir);
  int same = strcmp(before, after) == 0;
  if (!same) {
    char paths[2][512];
    char command[4 * sizeof paths[0] + 64];
    char *const texts[2] = {before, after};
    int i;
    fprintf(stderr, "%s: the directory changed\n", what);
    for (i = 0; i < 2; i++) {
      FILE *f;
      snprintf(paths[i], sizeof paths[i], "%s/snapshot.%d", root.path, i);
      if ((f = fopen(paths[i], "w")) != NULL) {
        fputs(texts[i], f);
        fclose(f);
      }
    }
    snprintf(command, sizeof command, "diff '%s' '%s' >&2; rm -f '%s' '%s'", paths[0], paths[1], paths[0], paths[1]);
    (void)run(command);
  }
  free(before);
  free(after);
  return same;
}

/* A configuration in directory `dir` with the passphrase that the Python
 * expression `passphrase` makes (none when NULL), written by cbor2 into a
 * file and read back: as long as the host likes. Freed by the caller. */
static uint8_t *config_of(char const *dir, char const *passphrase, size_t *len) {
  char command[2048];
  char path[512];
  uint8_t *out = NULL;
  long n;
  FILE *f;
  snprintf(path, sizeof path, "%s/config.cbor", root.path);
  snprintf(command, sizeof command,
           PYTHON " -c \"import cbor2,sys\nopen(sys.argv[1],'wb').write(cbor2.dumps({'database_id': 'db', "
                  "'connect': {'type': 'lume_peers_only'}, 'persistence_directory': '%s', 'experimental': {%s%s}, "
                  "'system_parameters': {'filelock_retry_delay': 1, 'filelock_retry_maximum': 1}}))\" '%s'",
           dir, passphrase ? "'passphrase': " : "", passphrase ? passphrase : "", path);
  *len = 0;
  if (run(command) != 0 || (f = fopen(path, "rb")) == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0 && (out = malloc((size_t)n)) &&
      fread(out, 1, (size_t)n, f) == (size_t)n) {
    *len = (size_t)n;
  }
  fclose(f);
  unlink(path);
  return out;
}

/* An opening that must be refused with `want`; its description in
 * `description`. */
static int refused(char const *what, char const *dir, char const *passphrase, int32_t want, char *description,
                   size_t size) {
  size_t len;
  int32_t code;
  uint8_t *config = config_of(dir, passphrase, &len);
  Zelto_t *zelto;
  description[0] = '\0';
  if (config == NULL) {
    fprintf(stderr, "%s: no configuration\n", what);
    return 0;
  }
  zelto = open_bytes(config, len, &code, description, size);
  free(config);
  if (zelto != NULL || code != want) {
    fprintf(stderr, "%s: opened %d, code %d (%s), want %d\n", what, zelto != NULL, code, description, want);
    if (zelto != NULL) zelto_free(zelto);
    return 0;
  }
  return 1;
}

/* The site id and private key (hex) of the encrypted instance's identity cache. */
static char *identity_of(char const *dir, char const *passphrase) {
  char command[1024];
  snprintf(command, sizeof command, PYTHON " '%s' key '%s/%s' '%s'", oracle_path, root.path, dir, passphrase);
  return output_of(command);
}

static int key_in_the_clear(char const *dir, char const *identity) {
  char command[1024];
  char const *key = strchr(identity, ' ');
  if (key == NULL) return 1;
  snprintf(command, sizeof command, PYTHON " '%s' scan '%s/%s' %.*s", oracle_path, root.path, dir,
           (int)strcspn(key + 1, "\n"), key + 1);
  return run(command) != 0;
}

/* Runs a statement that must succeed; returns the number of items. */
static size_t exec_ok(Zelto_t *zelto, char const *statement) {
  slice_ref_uint8_t no_args = {NULL, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, no_args);
  size_t n = 0;
  CHECK(r.error == NULL);
  if (r.error != NULL) {
    zeltoffi_error_free(r.error);
    return 0;
  }
  n = zeltoffi_query_result_item_count(r.value);
  zeltoffi_query_result_free(r.value);
  return n;
}

/* An instance opened, written and closed. */
static void make_instance(char const *dir, char const *passphrase) {
  Buf config;
  int32_t code;
  Zelto_t *zelto;
  CHECK(config_in(dir, passphrase, &config));
  zelto = open_with(&config, &code, NULL, 0);
  CHECK(zelto != NULL);
  if (zelto == NULL) return;
  exec_ok(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 'a', 'make': 'Volvo'})");
  close_instance(zelto);
}

/* The last lines of the instance's log files hold `text`. */
static int logs_end_with(char const *dir, char const *text) {
  char command[1024];
  snprintf(command, sizeof command, "cat '%s/%s'/zelto_logs/zelto-logs-* | tail -n 3 | grep -qF '%s'", root.path, dir,
           text);
  return run(command) == 0;
}

/* An opening the passphrase refuses changes nothing in the directory: no
 * file written, changed, made or removed (the closed instance's log files
 * neither), and never the private key in the clear. The error codes and
 * descriptions are those of the store. */
static void refused_openings_leave_the_directory_alone(void) {
  struct {
    char const *what;
    char const *dir;
    char const *passphrase; /* a Python expression; NULL: none */
    int32_t code;
    char const *description;
  } const cases[] = {
      {"wrong", "enc", "'wrong'", FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID, NULL},
      {"missing", "enc", NULL, FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_NOT_GIVEN,
       "No passphrase was provided while required."},
      {"empty", "enc", "''", FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID, NULL},
      {"100 KB", "enc", "'right' * 20480", FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID, NULL},
      {"extraneous", "plain", "'right'", FFI_ERROR_CODE_ENCRYPTION_EXTRANEOUS_PASSPHRASE_GIVEN, NULL},
      /* Without a store the identity cache's salt settles it. */
      {"missing, no store", "salted", NULL, FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_NOT_GIVEN,
       "No passphrase was provided while required."},
      {"wrong, no store", "salted", "'wrong'", FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID, NULL},
      {"extraneous, no store", "plain_no_store", "'right'", FFI_ERROR_CODE_ENCRYPTION_EXTRANEOUS_PASSPHRASE_GIVEN,
       NULL},
      /* A new directory, and an empty one, are not made or filled. */
      {"empty, new directory", "fresh", "''", FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID, NULL},
      {"empty, empty directory", "bare", "''", FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID, NULL},
  };
  char command[1024];
  char *identity, *salted_identity, *again, *enc_closed;
  size_t i;

  write_oracle();
  make_instance("enc", "right");
  /* The close is logged to its end; then the log files stay as they are
   * while other instances open, write and close. */
  CHECK(logs_end_with("enc", "Zelto shutdown complete"));
  enc_closed = snapshot("enc");
  make_instance("salted", "right");
  make_instance("plain", NULL);
  make_instance("plain_no_store", NULL);
  CHECK(unchanged_since(enc_closed, "enc", "other instances"));
  /* Instances whose store is gone, and without their lock file. */
  snprintf(command, sizeof command,
           "cd '%s' && rm -r salted/zelto_store plain_no_store/zelto_store salted/__zelto_lock_file && mkdir bare",
           root.path);
  CHECK(run(command) == 0);
  identity = identity_of("enc", "right");
  salted_identity = identity_of("salted", "right");
  CHECK(identity[0] != '\0' && salted_identity[0] != '\0');
  CHECK(!key_in_the_clear("enc", identity));

  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char description[1024];
    char *before = snapshot(cases[i].dir);
    CHECK(refused(cases[i].what, cases[i].dir, cases[i].passphrase, cases[i].code, description, sizeof description));
    if (cases[i].description != NULL) CHECK(strstr(description, cases[i].description) != NULL);
    CHECK(unchanged_since(before, cases[i].dir, cases[i].what));
    if (strcmp(cases[i].dir, "enc") == 0) CHECK(!key_in_the_clear("enc", identity));
    if (strcmp(cases[i].dir, "salted") == 0) CHECK(!key_in_the_clear("salted", salted_identity));
  }

  /* The right passphrase opens the instance again as the same peer, with what
   * was written. */
  {
    Buf config;
    int32_t code;
    Zelto_t *zelto;
    CHECK(config_in("enc", "right", &config));
    zelto = open_with(&config, &code, NULL, 0);
    CHECK(zelto != NULL);
    if (zelto != NULL) {
      CHECK(exec_ok(zelto, "SELECT * FROM cars WHERE _id = 'a'") == 1);
      close_instance(zelto);
    }
    again = identity_of("enc", "right");
    CHECK(strcmp(again, identity) == 0);
    CHECK(!key_in_the_clear("enc", identity));
    free(again);
    CHECK(config_in("salted", "right", &config));
    zelto = open_with(&config, &code, NULL, 0);
    CHECK(zelto != NULL);
    if (zelto != NULL) zelto_free(zelto);
    again = identity_of("salted", "right");
    CHECK(strcmp(again, salted_identity) == 0);
    free(again);
    CHECK(config_in("plain", NULL, &config));
    zelto = open_with(&config, &code, NULL, 0);
    CHECK(zelto != NULL);
    if (zelto != NULL) {
      CHECK(exec_ok(zelto, "SELECT * FROM cars WHERE _id = 'a'") == 1);
      zelto_free(zelto);
    }
  }
  free(identity);
  free(salted_identity);
}

/* A store's database that is damaged, or no file at all, is refused as such
 * and with its path, before anything in the directory changes. Where nothing
 * else in the directory tells, bytes that are no database may be one under a
 * passphrase: that stays a missing passphrase. */
static void damaged_store_databases(void) {
  static char const random_bytes[] = "head -c 8192 /dev/urandom > db.sql && rm -f db.sql-wal db.sql-shm";
  static char const a_directory[] = "rm -f db.sql db.sql-wal db.sql-shm && mkdir db.sql && touch db.sql/x";
  struct {
    char const *what;
    char const *dir;
    char const *passphrase; /* a Python expression; NULL: none */
    int32_t code;
    char const *description; /* after the path of the database file; NULL: not checked */
  } const cases[] = {
      {"random bytes", "noise", NULL, FFI_ERROR_CODE_STORE_DATABASE,
       " is damaged: it is not a database, and the instance's other stores are not encrypted"},
      {"random bytes, encrypted", "noise_enc", "'right'", FFI_ERROR_CODE_STORE_DATABASE,
       " is damaged: it is not a database under the passphrase that opens the instance's other stores"},
      {"random bytes, encrypted, wrong passphrase", "noise_enc", "'wrong'",
       FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID, NULL},
      {"random bytes, encrypted, no passphrase", "noise_enc", NULL, FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_NOT_GIVEN,
       NULL},
      {"random bytes, nothing else", "lone", NULL, FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_NOT_GIVEN, NULL},
      {"a directory", "dir_db", NULL, FFI_ERROR_CODE_STORE_DATABASE, " is a directory, not a database file"},
      {"a directory, encrypted", "dir_db_enc", "'right'", FFI_ERROR_CODE_STORE_DATABASE,
       " is a directory, not a database file"},
  };
  struct {
    char const *dir;
    char const *passphrase; /* NULL: none; "": no instance, only the store's directory */
    char const *damage;
  } const made[] = {
      {"noise", NULL, random_bytes},   {"noise_enc", "right", random_bytes}, {"lone", "", random_bytes},
      {"dir_db", NULL, a_directory}, {"dir_db_enc", "right", a_directory},
  };
  char command[1024];
  size_t i;

  for (i = 0; i < sizeof made / sizeof made[0]; ++i) {
    if (made[i].passphrase == NULL || made[i].passphrase[0] != '\0') make_instance(made[i].dir, made[i].passphrase);
    snprintf(command, sizeof command, "mkdir -p '%s/%s/zelto_store' && cd '%s/%s/zelto_store' && %s", root.path,
             made[i].dir, root.path, made[i].dir, made[i].damage);
    CHECK(run(command) == 0);
  }
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char description[1024];
    char want[1024];
    char *before = snapshot(cases[i].dir);
    CHECK(refused(cases[i].what, cases[i].dir, cases[i].passphrase, cases[i].code, description, sizeof description));
    if (cases[i].description != NULL) {
      snprintf(want, sizeof want, "<store> Database error: %s/%s/zelto_store/db.sql%s", root.path, cases[i].dir,
               cases[i].description);
      if (strcmp(description, want) != 0) {
        fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", cases[i].what, description, want);
        CHECK(0);
      }
    }
    CHECK(unchanged_since(before, cases[i].dir, cases[i].what));
  }
}

static void passphrases(void) {
  Buf right, wrong;
  int32_t code;
  Zelto_t *zelto;

  CHECK(config_in("enc", "right", &right));
  CHECK(config_in("enc", "wrong", &wrong));
  zelto = open_with(&right, &code, NULL, 0);
  CHECK(zelto != NULL);
  zelto_free(zelto);

  zelto = open_with(&wrong, &code, NULL, 0);
  CHECK(zelto == NULL && code == FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID);
  zelto = open_with(&right, &code, NULL, 0);
  CHECK(zelto != NULL);
  zelto_free(zelto);
}

static void configuration_records(void) {
  Buf config, in;
  int32_t code;
  Zelto_t *zelto;
  slice_boxed_uint8_t out;
  FfiResult_slice_boxed_uint8_t round;
  char description[1024];

  /* The instance's configuration comes back with its secret redacted. */
  CHECK(config_in("cfg", "secret words", &config));
  zelto = open_with(&config, &code, NULL, 0);
  CHECK(zelto != NULL);
  if (zelto != NULL) {
    out = zeltoffi_zelto_config(zelto);
    CHECK(py_decodes_to(out.ptr, out.len,
                        "{'database_id': 'db', 'connect': {'type': 'lume_peers_only'}, 'persistence_directory': 'cfg', "
                        "'experimental': {'passphrase': '[REDACTED]'}, "
                        "'system_parameters': {'filelock_retry_delay': 1, 'filelock_retry_maximum': 1}}"));
    /* ... and cannot be used again as it stands. */
    round = zeltoffi_cbor_round_trip("zelto_config", (slice_ref_uint8_t){out.ptr, out.len});
    CHECK(round.error != NULL && zeltoffi_error_code(round.error) == FFI_ERROR_CODE_VALIDATION_INVALID_CBOR);
    zeltoffi_error_free(round.error);
    zelto_c_bytes_free(out);
    zelto_free(zelto);
  }

  /* An indefinite-length map with a key the record does not know: read, and
   * written again as a definite map without that key. */
  in.len = 0;
  buf_byte(&in, 0xBF);
  buf_text(&in, "database_id");
  buf_text(&in, "db");
  buf_text(&in, "future_key");
  buf_byte(&in, 0x9F); /* an indefinite array [1, 2] */
  buf_byte(&in, 0x01);
  buf_byte(&in, 0x02);
  buf_byte(&in, 0xFF);
  buf_text(&in, "connect");
  buf_byte(&in, 0xA2);
  buf_text(&in, "type");
  buf_text(&in, "lume_peers_only");
  buf_text(&in, "unknown");
  buf_byte(&in, 0xF5);
  buf_text(&in, "experimental");
  buf_byte(&in, 0xA0);
  buf_byte(&in, 0xFF);
  round = zeltoffi_cbor_round_trip("zelto_config", ref_of(&in));
  CHECK(round.error == NULL);
  if (round.error == NULL) {
    CHECK(round.value.len > 0 && round.value.ptr[0] == 0xA3);
    CHECK(py_decodes_to(round.value.ptr, round.value.len,
                        "{'database_id': 'db', 'connect': {'type': 'lume_peers_only'}, 'experimental': {}}"));
    zelto_c_bytes_free(round.value);
  }

  /* A key given twice. */
  in.len = 0;
  buf_byte(&in, 0xA4);
  buf_text(&in, "database_id");
  buf_text(&in, "a");
  buf_text(&in, "connect");
  buf_byte(&in, 0xA1);
  buf_text(&in, "type");
  buf_text(&in, "lume_peers_only");
  buf_text(&in, "experimental");
  buf_byte(&in, 0xA0);
  buf_text(&in, "database_id");
  buf_text(&in, "b");
  round = zeltoffi_cbor_round_trip("zelto_config", ref_of(&in));
  CHECK(round.error != NULL && zeltoffi_error_code(round.error) == FFI_ERROR_CODE_VALIDATION_INVALID_CBOR);
  if (round.error != NULL) {
    CHECK(take_equals(zeltoffi_error_description(round.error),
                      "<validation> Expected valid CBOR. duplicate field `database_id`"));
    zeltoffi_error_free(round.error);
  }
  zelto = open_with(&in, &code, NULL, 0);
  CHECK(zelto == NULL && code == FFI_ERROR_CODE_VALIDATION_INVALID_ZELTO_CONFIG);

  /* The placeholder where a secret belongs is refused, by the round trip and
   * by the opening. */
  CHECK(py_cbor("{'database_id': 'db', 'connect': {'type': 'lume_peers_only'}, "
                "'experimental': {'passphrase': '[REDACTED]'}}",
                &in));
  round = zeltoffi_cbor_round_trip("zelto_config", ref_of(&in));
  CHECK(round.error != NULL && zeltoffi_error_code(round.error) == FFI_ERROR_CODE_VALIDATION_INVALID_CBOR);
  zeltoffi_error_free(round.error);
  zelto = open_with(&in, &code, description, sizeof description);
  CHECK(zelto == NULL && code == FFI_ERROR_CODE_VALIDATION_INVALID_ZELTO_CONFIG);
  CHECK(strstr(description, "Attempting to use the literal string '[REDACTED]' as an input") != NULL);
}

static void system_parameters(void) {
  Buf config;
  int32_t code;
  Zelto_t *zelto;
  FfiResult_uint64_t u;
  FfiResult_bool_t b;

  CHECK(config_in("params", NULL, &config));
  zelto = open_with(&config, &code, NULL, 0);
  CHECK(zelto != NULL);
  if (zelto == NULL) return;
  u = zeltoffi_zelto_get_system_parameter_u64(zelto, "filelock_retry_maximum");
  CHECK(u.error == NULL && u.value == 1);
  b = zeltoffi_zelto_get_system_parameter_bool(zelto, "device_disk_observer_is_enabled");
  CHECK(b.error == NULL && b.value);
  b = zeltoffi_zelto_get_system_parameter_bool(zelto, "filelock_retry_maximum");
  CHECK(b.error != NULL && !b.value && zeltoffi_error_code(b.error) == FFI_ERROR_CODE_PARAMETER_QUERY);
  if (b.error != NULL) {
    CHECK(take_equals(zeltoffi_error_description(b.error),
                      "<configuration> query error: type error: Value is not bool"));
    zeltoffi_error_free(b.error);
  }
  u = zeltoffi_zelto_get_system_parameter_u64(zelto, "no_such_parameter");
  CHECK(u.error != NULL && u.value == 0);
  if (u.error != NULL) {
    CHECK(take_equals(zeltoffi_error_description(u.error),
                      "<configuration> query error: unknown parameter 'no_such_parameter'"));
    zeltoffi_error_free(u.error);
  }
  CHECK(zelto_run_garbage_collection(zelto) == 0);
  zelto_shutdown(zelto);
  CHECK(zelto_run_garbage_collection(zelto) == 1);
  CHECK(take_equals(zelto_error_message(), "Garbage collection failed"));
  zelto_free(zelto);
}

static void instances(void) {
  if (!temp_root_make(&root, "c_api")) exit(1);
  open_close_and_the_lock();
  directory_locked_by_another_process();
  passphrases();
  refused_openings_leave_the_directory_alone();
  damaged_store_databases();
  configuration_records();
  system_parameters();
  temp_root_remove(&root);
}

int main(void) {
  errors_and_base64();
  versions();
  values();
  instances();
  return checks_exit_status();
}
