/* The C interface of the Zelto core library. */
#ifndef ZELTO_H
#define ZELTO_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#if defined(__GNUC__)
#define ZELTO_EXPORT __attribute__((visibility("default")))
#else
#define ZELTO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Value types that cross the boundary.
 *
 * Layouts are plain C on a 64-bit machine: pointers and lengths are 64 bits,
 * fields in the order written, nothing else. Whoever receives an owned value
 * frees it exactly once with the free function of its type.
 * ------------------------------------------------------------------------ */

/* A NUL-terminated UTF-8 string owned by the caller; never NULL unless the
 * argument is documented as optional, where NULL means "absent". */
typedef char const *char_p_ref_t;

/* A NUL-terminated UTF-8 string owned by the receiver. The empty string is one
 * shared static byte that is never freed; the free function knows it. */
typedef char *char_p_boxed_t;

/* Borrowed bytes: the elements belong to the caller. */
typedef struct slice_ref_uint8 {
  uint8_t const *ptr;
  size_t len;
} slice_ref_uint8_t;

/* Owned bytes: `ptr` is never NULL; an empty slice carries a placeholder
 * pointer and owns no block. */
typedef struct slice_boxed_uint8 {
  uint8_t *ptr;
  size_t len;
} slice_boxed_uint8_t;

/* A structured value (record or list of records) as its CBOR encoding. */
typedef slice_boxed_uint8_t FfiCborData_t;

/* Owned vectors: `ptr` is never NULL and aligned for the element type. */
typedef struct Vec_uint8 {
  uint8_t *ptr;
  size_t len;
  size_t cap;
} Vec_uint8_t;

typedef struct Vec_char_ptr {
  char_p_boxed_t *ptr;
  size_t len;
  size_t cap;
} Vec_char_ptr_t;

typedef struct Vec_slice_boxed_uint8 {
  slice_boxed_uint8_t *ptr;
  size_t len;
  size_t cap;
} Vec_slice_boxed_uint8_t;

/* Reference management of a byte buffer; either function may be NULL. */
typedef struct BytesTable {
  void (*retain)(void const *owner, uintptr_t owner_info);
  void (*release)(void const *owner, uintptr_t owner_info);
} BytesTable_t;

/* A byte buffer of 40 bytes. When the lowest bit of `vtable` is set the buffer
 * is inline: bytes 0..31 of the record hold the content and byte 32 holds
 * (len * 2) + 1. An optional buffer is absent when `vtable` is 0. */
typedef struct Bytes {
  uint8_t const *start;
  size_t len;
  void const *owner;
  uintptr_t owner_info;
  BytesTable_t const *vtable;
} Bytes_t;

/* A host callback owned by the library once passed in: `call` may run many
 * times, one call at a time; `free` runs exactly once after the last call.
 * An optional callback is absent when `env_ptr` is NULL. */
#define ZELTO_DECLARE_BOX_DYN_FN_MUT1(Name, Ret, A1) \
  typedef struct Name {                              \
    void *env_ptr;                                   \
    Ret (*call)(void *env_ptr, A1 arg);              \
    void (*free)(void *env_ptr);                     \
  } Name##_t

/* A reference-counted callback made by the library: call it any number of
 * times from any thread; `retain` makes one more reference and `release`
 * gives one back (the last release frees the closure). */
#define ZELTO_DECLARE_ARC_DYN_FN0(Name, Ret) \
  typedef struct Name {                      \
    void *env_ptr;                           \
    Ret (*call)(void *env_ptr);              \
    void (*release)(void *env_ptr);          \
    void (*retain)(void *env_ptr);           \
  } Name##_t

#define ZELTO_DECLARE_ARC_DYN_FN1(Name, Ret, A1) \
  typedef struct Name {                          \
    void *env_ptr;                               \
    Ret (*call)(void *env_ptr, A1 arg);          \
    void (*release)(void *env_ptr);              \
    void (*retain)(void *env_ptr);               \
  } Name##_t

/* ---- end of value types ---- */

/* ------------------------------------------------------------------------
 * Panic capture.
 *
 * A broken invariant inside the library (a panic) never returns to the host:
 * the library reports it and aborts the process. A host may register one
 * panic handler to persist or upload the report first; it receives an owned
 * FfiPanic record (free it with zeltoffi_panic_free).
 * ------------------------------------------------------------------------ */

/* The panic record: a message and a stack trace. Opaque. */
typedef struct FfiPanic FfiPanic_t;

ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_FfiPanic_ptr, void, FfiPanic_t *);

/* Installs the handler, replacing (and freeing) the previous one; a NULL
 * `env_ptr` removes it. By default the handler runs on a helper thread and
 * the process aborts 2 seconds after it returns, or 5 seconds after the
 * panic when it has not returned by then. */
ZELTO_EXPORT void zeltoffi_zelto_set_panic_handler(BoxDynFnMut1_void_FfiPanic_ptr_t handler);

/* true (default): call the handler on a helper thread with a time-out;
 * false: call it on the panicking thread. */
ZELTO_EXPORT void zeltoffi_zelto_use_helper_thread_for_panic_handler_internal(bool use_helper_thread);

/* Copies of the record's texts; free them with the string free function. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_panic_message(FfiPanic_t const *panic);
ZELTO_EXPORT char_p_boxed_t zeltoffi_panic_stack_trace_string(FfiPanic_t const *panic);

/* Frees a panic record; NULL is ignored. */
ZELTO_EXPORT void zeltoffi_panic_free(FfiPanic_t *panic);

/* The calling thread's stack trace, formatted like a panic's. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_zelto_capture_stack_trace_string_internal(void);

/* Panics on the calling thread, or on a new thread after 1 second. */
ZELTO_EXPORT void zeltoffi_zelto_trigger_test_panic(void);
ZELTO_EXPORT void zeltoffi_zelto_trigger_test_panic_in_background(void);

/* ---- end of panic capture ---- */


/* ------------------------------------------------------------------------
 * Older error status.
 *
 * Older functions (names beginning `zelto_`) return 0 on success and leave a
 * message for failures in a per-thread slot.
 * ------------------------------------------------------------------------ */

/* The calling thread's last error message, or NULL when there is none. Each
 * message is handed out once; free it with the string free function. */
ZELTO_EXPORT char_p_boxed_t zelto_error_message(void);

/* ------------------------------------------------------------------------
 * Error records of the newer functions.
 *
 * Newer functions (names ending `_throws`, or beginning `zeltoffi_try_`)
 * return a result record: the error pointer, NULL on success, then the value.
 * When the error is set every byte of the value is zero. The receiver owns
 * both: free the error with zeltoffi_error_free and the value with the free
 * function of its type. A function without a value returns the error
 * pointer alone.
 * ------------------------------------------------------------------------ */

/* An error record. Opaque. */
typedef struct FfiError FfiError_t;

/* What kind of failure an error record is; the numbers never change. */
typedef int32_t FfiErrorCode_t;
enum {
  FFI_ERROR_CODE_AUTHENTICATION_EXPIRATION_HANDLER_MISSING = 5,
  FFI_ERROR_CODE_BASE64_INVALID = 6,
  FFI_ERROR_CODE_CBOR_INVALID = 7,
  FFI_ERROR_CODE_CBOR_UNSUPPORTED = 8,
  FFI_ERROR_CODE_CRDT = 9,
  FFI_ERROR_CODE_DIFFER_IDENTITY_KEY_PATH_INVALID = 10,
  FFI_ERROR_CODE_ZQL_EVALUATION_ERROR = 11,
  FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS = 12,
  FFI_ERROR_CODE_ZQL_QUERY_COMPILATION = 13,
  FFI_ERROR_CODE_ZQL_UNSUPPORTED = 14,
  FFI_ERROR_CODE_ZQL_EMBEDDED_STORE_ERROR = 15,
  FFI_ERROR_CODE_ENCRYPTION_EXTRANEOUS_PASSPHRASE_GIVEN = 16,
  FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID = 17,
  FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_NOT_GIVEN = 18,
  FFI_ERROR_CODE_JS_FLOATING_STORE_OPERATION = 19,
  FFI_ERROR_CODE_IO_ALREADY_EXISTS = 20,
  FFI_ERROR_CODE_IO_NOT_FOUND = 21,
  FFI_ERROR_CODE_IO_OPERATION_FAILED = 22,
  FFI_ERROR_CODE_IO_PERMISSION_DENIED = 23,
  FFI_ERROR_CODE_LOCKED_ZELTO_WORKING_DIRECTORY = 24,
  FFI_ERROR_CODE_PARAMETER_QUERY = 25,
  FFI_ERROR_CODE_STORE_DATABASE = 26,
  FFI_ERROR_CODE_STORE_DOCUMENT_ID = 27,
  FFI_ERROR_CODE_STORE_DOCUMENT_NOT_FOUND = 28,
  FFI_ERROR_CODE_STORE_QUERY = 29,
  FFI_ERROR_CODE_STORE_TRANSACTION_READ_ONLY = 30,
  FFI_ERROR_CODE_STORE_NO_TRANSACTION = 31,
  FFI_ERROR_CODE_TRANSPORT = 32,
  FFI_ERROR_CODE_UNSUPPORTED = 33,
  FFI_ERROR_CODE_VALIDATION_DEPTH_LIMIT_EXCEEDED = 34,
  FFI_ERROR_CODE_VALIDATION_INVALID_CBOR = 35,
  FFI_ERROR_CODE_VALIDATION_INVALID_JSON = 36,
  FFI_ERROR_CODE_VALIDATION_INVALID_TRANSPORT_CONFIG = 37,
  FFI_ERROR_CODE_VALIDATION_INVALID_ZELTO_CONFIG = 38,
  FFI_ERROR_CODE_VALIDATION_NOT_A_MAP = 39,
  FFI_ERROR_CODE_VALIDATION_SIZE_LIMIT_EXCEEDED = 40,
  FFI_ERROR_CODE_UNKNOWN = 41,
  FFI_ERROR_CODE_INTERNAL = 42,
  FFI_ERROR_CODE_NON_EXHAUSTIVE = 43
};

/* A result record with a value of type T. */
#define ZELTO_DECLARE_FFI_RESULT(Name, T) \
  typedef struct Name {                   \
    FfiError_t *error;                    \
    T value;                              \
  } Name##_t

ZELTO_DECLARE_FFI_RESULT(FfiResult_slice_boxed_uint8, slice_boxed_uint8_t);

/* The record's code. */
ZELTO_EXPORT FfiErrorCode_t zeltoffi_error_code(FfiError_t const *error);

/* The record's description; free it with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_error_description(FfiError_t const *error);

/* Frees a record; NULL is ignored. */
ZELTO_EXPORT void zeltoffi_error_free(FfiError_t *error);

/* The older status code carried by an FFI_ERROR_CODE_INTERNAL record; 1
 * (unknown) for a record of any other kind. */
ZELTO_EXPORT int32_t zeltoffi_error_internal_get_legacy_error_code(FfiError_t const *error);

/* ---- end of error records ---- */

/* ------------------------------------------------------------------------
 * Logging.
 *
 * Process-wide: every function first sets logging up (once per process), so
 * any of them may be called before an instance exists. Levels: 1 error,
 * 2 warning, 3 info, 4 debug, 5 verbose.
 * ------------------------------------------------------------------------ */

typedef int32_t ZeltoLogLevel_t;
enum {
  ZELTO_LOG_LEVEL_ERROR = 1,
  ZELTO_LOG_LEVEL_WARNING = 2,
  ZELTO_LOG_LEVEL_INFO = 3,
  ZELTO_LOG_LEVEL_DEBUG = 4,
  ZELTO_LOG_LEVEL_VERBOSE = 5
};

ZELTO_EXPORT void zelto_logger_init(void);
/* Switches the host's outputs (standard error, the log file, the custom
 * callback) on or off; the on-disk logs keep recording. */
ZELTO_EXPORT void zelto_logger_enabled(bool enabled);
ZELTO_EXPORT bool zelto_logger_enabled_get(void);
/* The least severe level the host's outputs receive (3 until changed). */
ZELTO_EXPORT void zelto_logger_minimum_log_level(ZeltoLogLevel_t level);
ZELTO_EXPORT ZeltoLogLevel_t zelto_logger_minimum_log_level_get(void);
ZELTO_EXPORT void zelto_logger_emoji_headings_enabled(bool enabled);
ZELTO_EXPORT bool zelto_logger_emoji_headings_enabled_get(void);

/* Receives every line the host's outputs receive, on the thread that logged
 * (several threads at once): its level and its text, borrowed for the call
 * (an inner NUL and what follows it arrive as "\0<truncated>"). The callback
 * must not log through the library: such lines are dropped. NULL stops the
 * deliveries. */
typedef void (*ZeltoCustomLogCb_t)(ZeltoLogLevel_t level, char const *message);
ZELTO_EXPORT void zelto_logger_set_custom_log_cb(ZeltoCustomLogCb_t callback);

/* Closes the current log file, then appends the log to `path` (created
 * readable by its owner only); NULL only closes. 0 on success, -1 on failure
 * (message in zelto_error_message). */
ZELTO_EXPORT int32_t zelto_logger_set_log_file(char_p_ref_t path);

/* Writes `message` into the library's log at `level`. */
ZELTO_EXPORT void zelto_log(ZeltoLogLevel_t level, char_p_ref_t message);

/* Called once with an error record (NULL on success; free it with
 * zeltoffi_error_free) and the bytes written, then freed. */
typedef struct BoxDynFnMut2_void_FfiError_ptr_uint64 {
  void *env_ptr;
  void (*call)(void *env_ptr, FfiError_t *error, uint64_t count);
  void (*free)(void *env_ptr);
} BoxDynFnMut2_void_FfiError_ptr_uint64_t;

/* Writes every on-disk log file, compressed, into one gzip file at `path`
 * on a thread of its own, then calls `completion` from there. */
ZELTO_EXPORT void zeltoffi_logger_try_export_to_file_async(char_p_ref_t path,
                                                           BoxDynFnMut2_void_FfiError_ptr_uint64_t completion);

/* ---- end of logging ---- */

/* ------------------------------------------------------------------------
 * Version of the hosting SDK and of this build.
 * ------------------------------------------------------------------------ */

typedef uint32_t ZeltoPlatform_t;
enum {
  ZELTO_PLATFORM_WINDOWS = 0,
  ZELTO_PLATFORM_MACOS = 1,
  ZELTO_PLATFORM_IOS = 2,
  ZELTO_PLATFORM_TVOS = 3,
  ZELTO_PLATFORM_ANDROID = 4,
  ZELTO_PLATFORM_LINUX = 5,
  ZELTO_PLATFORM_WEB = 6,
  ZELTO_PLATFORM_UNKNOWN = 7
};

typedef uint32_t ZeltoLanguage_t;
enum {
  ZELTO_LANGUAGE_SWIFT = 0,
  ZELTO_LANGUAGE_OBJECTIVE_C = 1,
  ZELTO_LANGUAGE_CPP = 2,
  ZELTO_LANGUAGE_CSHARP = 3,
  ZELTO_LANGUAGE_JAVASCRIPT = 4,
  ZELTO_LANGUAGE_UNKNOWN = 5,
  ZELTO_LANGUAGE_RUST = 6,
  ZELTO_LANGUAGE_KOTLIN = 7,
  ZELTO_LANGUAGE_JAVA = 8,
  ZELTO_LANGUAGE_FLUTTER = 9,
  ZELTO_LANGUAGE_GO = 10,
  ZELTO_LANGUAGE_PYTHON = 11
};

/* Tells the library which SDK hosts it. Only the first call that finds the
 * platform still unknown takes effect. */
ZELTO_EXPORT void zelto_init_sdk_version(ZeltoPlatform_t platform, ZeltoLanguage_t language,
                                         char_p_ref_t semantic_version);

/* Platform code, language code, version, "_" and the library's 10-character
 * source revision, e.g. "MacS4.8.0_0123456789". Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zelto_get_sdk_version(void);

/* The SDK's semantic version as given. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_get_sdk_semver(void);

/* How this library was built; fixed at build time, never freed. */
ZELTO_EXPORT extern char const zelto_build_host[];
ZELTO_EXPORT extern char const zelto_build_target[];
ZELTO_EXPORT extern char const zelto_build_opt_level[];
ZELTO_EXPORT extern char const zelto_build_profile[];
ZELTO_EXPORT extern char const zelto_build_compiler[];
ZELTO_EXPORT extern char const zelto_build_compiler_version[];
ZELTO_EXPORT extern char const zelto_build_doc_tool[];
ZELTO_EXPORT extern char const zelto_build_doc_tool_version[];
ZELTO_EXPORT extern char const zelto_build_language_edition[];
ZELTO_EXPORT extern char const zelto_pkg_name[];
ZELTO_EXPORT extern char const zelto_pkg_version[];
ZELTO_EXPORT extern char const zelto_pkg_version_major[];
ZELTO_EXPORT extern char const zelto_pkg_version_minor[];
ZELTO_EXPORT extern char const zelto_pkg_version_patch[];
ZELTO_EXPORT extern char const zelto_pkg_version_pre[];
ZELTO_EXPORT extern char const zelto_pkg_license[];
ZELTO_EXPORT extern char const zelto_pkg_authors[];
ZELTO_EXPORT extern char const zelto_pkg_description[];
ZELTO_EXPORT extern char const zelto_pkg_homepage[];
ZELTO_EXPORT extern char const zelto_pkg_repository[];

/* ---- end of versions ---- */

/* ------------------------------------------------------------------------
 * Freeing values, byte buffers, base64 and small utilities.
 * ------------------------------------------------------------------------ */

/* Frees a string the library returned (the shared empty string is kept). */
ZELTO_EXPORT void zelto_c_string_free(char_p_boxed_t string);

/* Frees a byte slice the library returned; a zero length owns no block. */
ZELTO_EXPORT void zelto_c_bytes_free(slice_boxed_uint8_t bytes);

/* Frees every string of the vector, then the vector. */
ZELTO_EXPORT void zelto_vec_char_ptr_free(Vec_char_ptr_t strings);

/* Moves a byte slice into a heap cell (for hosts that can pass only one
 * pointer); free the cell and its bytes with the next function. */
ZELTO_EXPORT slice_boxed_uint8_t *zeltoffi_bytes_double_box_byte_slice(slice_boxed_uint8_t bytes);
ZELTO_EXPORT void zeltoffi_bytes_double_boxed_byte_slice_free(slice_boxed_uint8_t *cell);

/* The content of a buffer. For an inline buffer the pointer points into
 * `*bytes`, so it is valid only while that record is. */
ZELTO_EXPORT slice_ref_uint8_t zeltoffi_bytes_as_slice(Bytes_t const *bytes);

/* A second buffer with the same content (shared where the buffer can be
 * retained, otherwise a copy); never a view of `*bytes`. */
ZELTO_EXPORT Bytes_t zeltoffi_bytes_clone(Bytes_t const *bytes);

/* A new buffer owning a copy of the bytes. */
ZELTO_EXPORT Bytes_t zeltoffi_bytes_copied_from_slice(slice_ref_uint8_t bytes);

/* Releases an optional buffer; the absent one (vtable 0) is ignored. */
ZELTO_EXPORT void zeltoffi_bytes_drop(Bytes_t bytes);

/* The absent optional buffer, and a present one from a buffer. */
ZELTO_EXPORT Bytes_t zeltoffi_bytes_option_none(void);
ZELTO_EXPORT Bytes_t zeltoffi_bytes_option_some(Bytes_t bytes);

/* Base64 with the URL-safe alphabet ("-" and "_"). */
typedef int32_t Base64PaddingMode_t;
enum {
  BASE64_PADDING_MODE_PADDED = 1,   /* "=" padding written and required */
  BASE64_PADDING_MODE_UNPADDED = 2  /* no padding written or accepted */
  /* any other value: decoding accepts correct padding or none; encoding
   * writes none */
};

/* Free the text with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_base64_encode(slice_ref_uint8_t bytes, Base64PaddingMode_t padding);

/* The decoded bytes, or an FFI_ERROR_CODE_BASE64_INVALID record. */
ZELTO_EXPORT FfiResult_slice_boxed_uint8_t zeltoffi_try_base64_decode(char_p_ref_t text,
                                                                      Base64PaddingMode_t padding);

/* 32 random bytes from a cryptographically secure generator as padded
 * base64 (44 characters). Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_crypto_generate_secure_random_token(void);

/* Reads a configuration record ("zelto_config" or "transport_config") from
 * CBOR and writes it again: a debugging aid. */
ZELTO_EXPORT FfiResult_slice_boxed_uint8_t zeltoffi_cbor_round_trip(char_p_ref_t type_name, slice_ref_uint8_t cbor);

/* Allocation tracking is not available: both do nothing. */
ZELTO_EXPORT void zeltoffi_alloc_tracking_start(void);
ZELTO_EXPORT uint64_t zeltoffi_alloc_tracking_stop(void);

/* A function that takes a pointer and does nothing (for hosts that need a
 * release function that releases nothing). */
ZELTO_EXPORT void zeltoffi_noop_void_ptr_fn(void *ptr);
ZELTO_EXPORT void (*zeltoffi_get_noop_void_ptr_fn(void))(void *);

/* ---- end of values and utilities ---- */

/* ------------------------------------------------------------------------
 * Opening, closing and freeing an instance.
 *
 * An instance lives in one persistence directory, which it locks for as
 * long as it is open. Every opening makes one instance handle; give it back
 * with zelto_free.
 * ------------------------------------------------------------------------ */

/* An instance handle. Opaque. */
typedef struct Zelto Zelto_t;

/* An identity configuration of the older constructors. Opaque; the
 * constructor that receives one takes ownership of it. */
typedef struct IdentityConfig IdentityConfig_t;

ZELTO_DECLARE_FFI_RESULT(FfiResult_Zelto_ptr, Zelto_t *);
ZELTO_DECLARE_FFI_RESULT(FfiResult_uint64, uint64_t);
ZELTO_DECLARE_FFI_RESULT(FfiResult_bool, bool);

/* The continuation of the asynchronous opening: called once, on a thread of
 * the new instance, with the result; then freed. */
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_FfiResult_Zelto_ptr, void, FfiResult_Zelto_ptr_t);

/* Transport-configuration mode: 1 switches Wi-Fi Aware on in the instance's
 * default transport configuration; any other value leaves it off. */
typedef int32_t TransportConfigMode_t;
enum { TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT = 0, TRANSPORT_CONFIG_MODE_ALL_PEER_TO_PEER = 1 };

/* Opens an instance with a configuration record in CBOR (see
 * zeltoffi_zelto_config_default for its form). A relative persistence
 * directory, and the default directory "zelto-<database id>", are taken
 * inside `default_root_directory`. Blocks until the instance is open.
 * Failures: FFI_ERROR_CODE_VALIDATION_INVALID_ZELTO_CONFIG (the record, or a
 * persistence directory containing NUL), FFI_ERROR_CODE_LOCKED_ZELTO_WORKING_DIRECTORY
 * (another instance holds the directory), the encryption codes (a missing,
 * wrong or extraneous passphrase), FFI_ERROR_CODE_STORE_DATABASE (the store's
 * database file is damaged, or is no file), FFI_ERROR_CODE_IO_OPERATION_FAILED. */
ZELTO_EXPORT FfiResult_Zelto_ptr_t zeltoffi_zelto_open_throws(slice_ref_uint8_t config_cbor,
                                                              TransportConfigMode_t transport_config_mode,
                                                              char_p_ref_t default_root_directory);

/* The same, returning at once; `continuation` receives the result. */
ZELTO_EXPORT void zeltoffi_zelto_open_async_throws(slice_ref_uint8_t config_cbor,
                                                   TransportConfigMode_t transport_config_mode,
                                                   char_p_ref_t default_root_directory,
                                                   BoxDynFnMut1_void_FfiResult_Zelto_ptr_t continuation);

/* Older form: opens the instance in `working_directory` with an identity
 * configuration (ownership passes) and an optional storage passphrase
 * (NULL for none). */
ZELTO_EXPORT FfiResult_Zelto_ptr_t zeltoffi_zelto_try_new_blocking(char_p_ref_t working_directory,
                                                                   IdentityConfig_t *identity_config,
                                                                   char_p_ref_t passphrase,
                                                                   TransportConfigMode_t transport_config_mode);

/* Oldest forms (zelto_make uses mode 1). On failure they return NULL and
 * leave "Failed to instantiate zelto: " and the error's description as the
 * calling thread's last error message. */
ZELTO_EXPORT Zelto_t *zelto_make(char_p_ref_t working_directory, IdentityConfig_t *identity_config);
ZELTO_EXPORT Zelto_t *zeltoffi_make_with_transport_config_mode(char_p_ref_t working_directory,
                                                               IdentityConfig_t *identity_config,
                                                               TransportConfigMode_t transport_config_mode);

/* The quick-start configuration record in CBOR: a map of "database_id"
 * "00000000-0000-0000-0000-000000000000", "connect" {"type":
 * "lume_peers_only"} and "experimental" {}. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_zelto_config_default(void);

/* The configuration the instance was opened with, in CBOR; secrets are
 * written as "[REDACTED]". An instance opened with an older identity
 * configuration that has no CBOR form gives an empty slice and leaves the
 * reason as the calling thread's last error message. Free with
 * zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_zelto_config(Zelto_t const *zelto);

/* Closes the instance: its components stop and the persistence directory is
 * unlocked. The handle stays valid (calls that need a closed component then
 * fail); a second close does nothing more. */
ZELTO_EXPORT void zelto_shutdown(Zelto_t *zelto);

/* Closes the instance (when still open) and gives the handle back; NULL is
 * ignored (with an error logged). The handle must not be used afterwards. */
ZELTO_EXPORT void zelto_free(Zelto_t *zelto);

/* Activates the protocol flag that refuses sync with v3 peers. 0 on
 * success, 1 on failure (message in zelto_error_message). */
ZELTO_EXPORT int32_t zelto_disable_sync_with_v3(Zelto_t *zelto);

/* Runs a garbage collection of replication state now. 0 on success, 1 on
 * failure with "Garbage collection failed" (e.g. after zelto_shutdown). */
ZELTO_EXPORT int32_t zelto_run_garbage_collection(Zelto_t *zelto);

/* The current value of a system parameter by its exact name. Failure:
 * FFI_ERROR_CODE_PARAMETER_QUERY (unknown name, or a parameter of another
 * type). */
ZELTO_EXPORT FfiResult_uint64_t zeltoffi_zelto_get_system_parameter_u64(Zelto_t const *zelto, char_p_ref_t name);
ZELTO_EXPORT FfiResult_bool_t zeltoffi_zelto_get_system_parameter_bool(Zelto_t const *zelto, char_p_ref_t name);

/* The absolute path of the instance's persistence directory (invalid UTF-8
 * replaced by U+FFFD). Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_zelto_absolute_persistence_directory(Zelto_t const *zelto);

/* Installs the callback told of each change of a transport condition,
 * replacing the previous one (whose context is then released); a NULL
 * `callback` removes it. `retain` (when given) is called once now; `release`
 * (when given) is called once when the library lets the context go, always on
 * the instance's release thread. Reports made while no callback is installed
 * are lost: install it before starting sync.
 *
 * Conditions: 0 Unknown, 1 Ok, 2 GenericFailure, 3 AppInBackground,
 * 4 MdnsFailure, 5 TcpListenFailure (a listener cannot bind), 6
 * NoBleCentralPermission, 7 NoBlePeripheralPermission, 8
 * CannotEstablishConnection (a peer was refused because its certificate does
 * not verify: told once for each such peer, not at each retry), 9 BleDisabled,
 * 10 NoBleHardware, 11 WifiDisabled, 12 TemporarilyUnavailable.
 *
 * Sources: 0 Bluetooth LE, 1 the WebSocket client, 2 AWDL (and DNS-SD over
 * it), 3 DNS-SD on the local network, 4 TCP (the listener and TCP
 * connections), 5 the HTTP listener, 6 the overlay's UDP transport, 7 the
 * metrics exporter's listener. The TCP, HTTP and UDP listeners report 1 each
 * time they bind and 5 when they cannot: TCP and HTTP once until they bind
 * (they are tried again every second), UDP at each start (it is not tried
 * again). The metrics exporter binds while the instance opens and is not tried
 * again: a callback installed after it failed is told 5 at once. */
typedef uint32_t ConditionSource_t;
typedef uint32_t TransportCondition_t;
ZELTO_EXPORT void zelto_register_transport_condition_changed_callback(
    Zelto_t *zelto, void *context, void (*retain)(void *context), void (*release)(void *context),
    void (*callback)(void *context, ConditionSource_t source, TransportCondition_t condition));

/* ---- end of instances ---- */

/* ------------------------------------------------------------------------
 * Host radio layers.
 *
 * A host that owns a Bluetooth LE stack runs the instance's Bluetooth LE
 * transport over it: it fills two callback tables (the central role's and
 * the peripheral role's), hands them over with zelto_add_ble_transport, and
 * reports what its radio did with the event functions below, from any
 * thread; an event function never blocks. Every pointer the library passes
 * to a callback is valid only during that call. A UUID is a pointer to its
 * 16 raw bytes. Wi-Fi Aware has a seam of the same shape.
 * ------------------------------------------------------------------------ */

/* 0 off, 1 on. */
typedef uint32_t OnlineState_t;
/* 0 Disconnected, 1 Connected, 2 Connecting, 3 Disconnecting. */
typedef uint32_t ConnectState_t;
/* 1 the data characteristic, 2 the control characteristic. */
typedef uint32_t BleSendType_t;

/* What a GATT write or notification did: `accepted`, the bytes went out now;
 * `retry_pending`, the host cannot take more now and will report the matching
 * ready-to-send event (or is tearing the link down). Only bit 0 of each byte
 * is read. */
typedef struct BleWriteOutcome {
  uint8_t accepted;
  uint8_t retry_pending;
} BleWriteOutcome_t;

typedef void (*StartScanningCb_t)(void *ctx, uint8_t const *service_uuid, uint8_t const *announce, size_t announce_len);
typedef void (*HandlePeripheralCb_t)(void *ctx, uint8_t const *uuid);
typedef BleWriteOutcome_t (*WriteToPeripheralCb_t)(void *ctx, BleSendType_t send_type, uint8_t const *uuid,
                                                   uint8_t const *bytes, size_t len);
/* L2CAP reads return the count placed in `buffer` (0: the stream ended), -2
 * when nothing is there now (report the data-available event later), any
 * other negative value on failure; never more than `len`. Sends return the
 * count taken, 0 when full (report the ready-to-send event later), negative
 * on failure. */
typedef int32_t (*ReadL2capFromPeripheralCb_t)(void *ctx, uint8_t const *uuid, uint8_t *buffer, size_t len);
typedef int32_t (*SendL2capToPeripheralCb_t)(void *ctx, uint8_t const *uuid, uint8_t const *bytes, size_t len);

/* The central role. `start_scanning` hands over the local announce, which the
 * host writes to the announce characteristic of each peripheral it connects
 * to. Every entry is required. */
typedef struct BleClientCallbacks {
  StartScanningCb_t start_scanning;
  void (*stop_scanning)(void *ctx);
  OnlineState_t (*scanning_state)(void *ctx);
  HandlePeripheralCb_t connect_peripheral;
  HandlePeripheralCb_t disconnect_peripheral;
  WriteToPeripheralCb_t write_to_peripheral;
  ReadL2capFromPeripheralCb_t read_l2cap_from_peripheral;
  SendL2capToPeripheralCb_t send_l2cap_to_peripheral;
} BleClientCallbacks_t;

typedef void (*StartAdvertisingCb_t)(void *ctx, uint8_t const *service_uuid, uint8_t const *announce,
                                     size_t announce_len);
typedef BleWriteOutcome_t (*NotifyToCentralCb_t)(void *ctx, BleSendType_t send_type, uint8_t const *uuid,
                                                 uint8_t const *bytes, size_t len);
typedef int32_t (*ReadL2capFromCentralCb_t)(void *ctx, uint8_t const *uuid, uint8_t *buffer, size_t len);
typedef int32_t (*SendL2capToCentralCb_t)(void *ctx, uint8_t const *uuid, uint8_t const *bytes, size_t len);

/* The peripheral role; the announce of `start_advertising` is advertised as
 * the local name. Every entry is required. */
typedef struct BleServerCallbacks {
  StartAdvertisingCb_t start_advertising;
  void (*stop_advertising)(void *ctx);
  OnlineState_t (*advertising_state)(void *ctx);
  NotifyToCentralCb_t notify_to_central;
  ReadL2capFromCentralCb_t read_l2cap_from_central;
  SendL2capToCentralCb_t send_l2cap_to_central;
} BleServerCallbacks_t;

typedef struct BleTransportHandle BleTransportHandle_t;

/* Starts the instance's Bluetooth LE transport over the two tables (read
 * during the call). `retain` (when given) is called once for each context
 * now; `release` (when given) once for each when the transport lets it go,
 * on the instance's release thread. A table with a NULL entry is refused:
 * each NULL entry is named on standard error and NULL is returned, nothing
 * retained. A transport added again replaces the previous one. Free the
 * handle with zelto_ble_transport_free_handle; events reported after the
 * transport ended are dropped. */
ZELTO_EXPORT BleTransportHandle_t *zelto_add_ble_transport(Zelto_t const *zelto,
                                                           BleClientCallbacks_t const *client_callbacks,
                                                           void *client_ctx,
                                                           BleServerCallbacks_t const *server_callbacks,
                                                           void *server_ctx, void (*retain)(void *ctx),
                                                           void (*release)(void *ctx));

/* Ends the stream of events: the transport's roles see it end. The handle
 * must not be used afterwards. */
ZELTO_EXPORT void zelto_ble_transport_free_handle(BleTransportHandle_t *handle);

/* Central-role events. A TransportCondition_t of a state change: 1 powered
 * on, 9 powered off, 6 not authorised, 2 anything else. */
ZELTO_EXPORT void ble_scanning_state_changed(BleTransportHandle_t const *handle, OnlineState_t state,
                                             TransportCondition_t condition);
/* For every advertisement of the service heard while scanning. The
 * manufacturer data and the local name may be NULL; `has_company_id` (bit 0)
 * says the manufacturer data begins with a 2-byte company identifier. An RSSI
 * above 20 or NaN means unknown. */
ZELTO_EXPORT void zelto_transports_ble_advertisement_heard(BleTransportHandle_t const *handle, uint8_t const *uuid,
                                                           uint8_t const *manufacturer_data,
                                                           size_t manufacturer_data_len, uint8_t has_company_id,
                                                           uint8_t const *local_name, size_t local_name_len,
                                                           float rssi);
/* `l2cap` non-zero: an L2CAP channel to the peripheral is open. `mtu`: the
 * largest write it takes (20 in states other than Connected). A negative
 * `gatt_status` means none. */
ZELTO_EXPORT void ble_connection_state_changed(BleTransportHandle_t const *handle, uint8_t const *uuid,
                                               ConnectState_t state, uint8_t l2cap, uint32_t mtu,
                                               int32_t gatt_status);
ZELTO_EXPORT void ble_received_from_peripheral(BleTransportHandle_t const *handle, uint8_t const *uuid,
                                               BleSendType_t send_type, uint8_t const *data, size_t len);
ZELTO_EXPORT void ble_peripheral_mtu_updated(BleTransportHandle_t const *handle, uint8_t const *uuid, uint32_t mtu);
ZELTO_EXPORT void ble_peripheral_ready_to_send(BleTransportHandle_t const *handle, uint8_t const *uuid);
ZELTO_EXPORT void ble_peripheral_l2cap_ready_to_send(BleTransportHandle_t const *handle, uint8_t const *uuid);
ZELTO_EXPORT void ble_peripheral_l2cap_data_available(BleTransportHandle_t const *handle, uint8_t const *uuid);

/* Peripheral-role events. */
ZELTO_EXPORT void ble_advertising_state_changed(BleTransportHandle_t const *handle, OnlineState_t state,
                                                TransportCondition_t condition);
ZELTO_EXPORT void ble_central_unsubscribed(BleTransportHandle_t const *handle, uint8_t const *uuid);
/* A central wrote its announce; `l2cap` non-zero: it already has an L2CAP
 * channel; `mtu`: the largest notification to it. */
ZELTO_EXPORT void ble_central_finished_connecting(BleTransportHandle_t const *handle, uint8_t const *uuid,
                                                  uint8_t const *announce, size_t announce_len, uint8_t l2cap,
                                                  uint32_t mtu);
ZELTO_EXPORT void ble_received_from_central(BleTransportHandle_t const *handle, uint8_t const *uuid,
                                            BleSendType_t send_type, uint8_t const *data, size_t len);
ZELTO_EXPORT void ble_central_mtu_updated(BleTransportHandle_t const *handle, uint8_t const *uuid, uint32_t mtu);
ZELTO_EXPORT void ble_central_ready_to_send(BleTransportHandle_t const *handle, uint8_t const *uuid);
ZELTO_EXPORT void ble_central_l2cap_ready_to_send(BleTransportHandle_t const *handle, uint8_t const *uuid);
ZELTO_EXPORT void ble_central_l2cap_data_available(BleTransportHandle_t const *handle, uint8_t const *uuid);

/* Wi-Fi Aware, driven entirely by the host. Texts are NUL-terminated UTF-8;
 * those the library passes are valid only during the call, those the host
 * passes are read during the call only. One context serves both roles. */
typedef void (*StartSearchingCb_t)(void *ctx, char const *service_name, char const *announce);
typedef void (*CreateNetworkCb_t)(void *ctx, char const *remote_announce, uint64_t network_token);
typedef void (*CancelNetworkCb_t)(void *ctx, char const *remote_announce, uint64_t network_token);
typedef void (*ClientUpdatePeerCb_t)(void *ctx, char const *remote_announce, uint64_t first, uint64_t second);

typedef struct WifiAwareClientCallbacks {
  StartSearchingCb_t start_searching;
  void (*stop_searching)(void *ctx);
  CreateNetworkCb_t create_network;
  CancelNetworkCb_t cancel_network;
  ClientUpdatePeerCb_t update_peer;
} WifiAwareClientCallbacks_t;

/* The announce comes before the service name here, unlike start_searching. */
typedef void (*WifiAwareStartAdvertisingCb_t)(void *ctx, char const *announce, char const *service_name, uint16_t port);
/* The remote text is for display only, never to be parsed back. */
typedef void (*UpdatePeerCb_t)(void *ctx, char const *remote_hello_announce, uint64_t value);
typedef void (*UpdateParameterU64Cb_t)(void *ctx, uint64_t parameter, uint64_t value);

typedef struct WifiAwareServerCallbacks {
  WifiAwareStartAdvertisingCb_t start_advertising;
  void (*stop_advertising)(void *ctx);
  UpdatePeerCb_t update_peer;
  UpdateParameterU64Cb_t update_parameter_u64;
} WifiAwareServerCallbacks_t;

typedef struct WifiAwareTransportHandle WifiAwareTransportHandle_t;

/* Hands the tables (read during the call) to the instance's transports.
 * `retain` (when given) is called twice with `ctx`, once per role, and
 * `release` as often when the library lets them go, on the release thread.
 * A table with a NULL entry is refused as zelto_add_ble_transport refuses it.
 * This platform has no Wi-Fi Aware transport: the tables are let go at once
 * and every event reported through the handle is dropped. */
ZELTO_EXPORT WifiAwareTransportHandle_t *zelto_add_wifi_aware_transport(Zelto_t const *zelto,
                                                                        WifiAwareClientCallbacks_t const *client_callbacks,
                                                                        WifiAwareServerCallbacks_t const *server_callbacks,
                                                                        void *ctx, void (*retain)(void *ctx),
                                                                        void (*release)(void *ctx));
/* Posts nothing; the handle must not be used afterwards. */
ZELTO_EXPORT void zelto_wifi_aware_transport_free_handle(WifiAwareTransportHandle_t *handle);

/* Events naming a peer by an announce text that does not parse are dropped. */
ZELTO_EXPORT void zelto_wifi_aware_client_peer_appeared(WifiAwareTransportHandle_t const *handle, char const *announce);
ZELTO_EXPORT void zelto_wifi_aware_client_peer_disappeared(WifiAwareTransportHandle_t const *handle,
                                                           char const *announce);
ZELTO_EXPORT void zelto_wifi_aware_client_scanning_state_changed(WifiAwareTransportHandle_t const *handle,
                                                                 OnlineState_t state, TransportCondition_t condition);
/* `port` keeps its low 16 bits; `protocol` -1 means none, any other value
 * keeps its low 8 bits. */
ZELTO_EXPORT void zelto_wifi_aware_client_network_did_create(WifiAwareTransportHandle_t const *handle,
                                                             char const *announce, uint64_t network_token,
                                                             uint32_t scope_id, char const *address, int port,
                                                             int protocol);
ZELTO_EXPORT void zelto_wifi_aware_client_peer_did_not_connect(WifiAwareTransportHandle_t const *handle,
                                                               char const *announce, uint64_t network_token);
ZELTO_EXPORT void zelto_wifi_aware_client_go_offline_request(WifiAwareTransportHandle_t const *handle);
ZELTO_EXPORT void zelto_wifi_aware_client_go_online_request(WifiAwareTransportHandle_t const *handle);
ZELTO_EXPORT void zelto_wifi_aware_server_advertising_state_changed(WifiAwareTransportHandle_t const *handle,
                                                                    OnlineState_t state, TransportCondition_t condition);
ZELTO_EXPORT void zelto_wifi_aware_server_network_scope_id_added(WifiAwareTransportHandle_t const *handle,
                                                                 uint32_t scope_id);
ZELTO_EXPORT void zelto_wifi_aware_server_network_scope_id_removed(WifiAwareTransportHandle_t const *handle,
                                                                   uint32_t scope_id);
ZELTO_EXPORT void zelto_wifi_aware_server_go_offline_request(WifiAwareTransportHandle_t const *handle);
ZELTO_EXPORT void zelto_wifi_aware_server_go_online_request(WifiAwareTransportHandle_t const *handle);

/* ---- end of host radio layers ---- */

/* ------------------------------------------------------------------------
 * Device information and disk usage.
 *
 * What the instance tells its peers about itself: the publishing switch, the
 * host's metadata (a JSON object of at most 131072 bytes nested at most 64
 * levels deep), the sync scope of the device-information collection and the
 * device name in the announce; and how much disk the persistence directory's
 * parts use, as CBOR trees of maps {"fs_type", "path", "size_in_bytes",
 * "children"}.
 * ------------------------------------------------------------------------ */

typedef enum ZeltoLumePeerInfoSyncScope {
  ZELTO_LUME_PEER_INFO_SYNC_SCOPE_GROM_PEER_ONLY = 0,
  ZELTO_LUME_PEER_INFO_SYNC_SCOPE_LOCAL_PEER_ONLY = 1,
} ZeltoLumePeerInfoSyncScope_t;

ZELTO_EXPORT bool zelto_lume_peer_info_get_is_enabled(Zelto_t const *zelto);
/* Only bit 0 of `enabled` is read. */
ZELTO_EXPORT void zelto_lume_peer_info_set_enabled(Zelto_t const *zelto, uint8_t enabled);
/* The host metadata as JSON ("{}" when none). Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zelto_lume_peer_info_get_metadata(Zelto_t const *zelto);
/* 0 set; 1 too large; 2 refused by the depth check (too deep, unbalanced,
 * malformed); 3 not a JSON object. On 1 to 3 the thread's error message is
 * set and the metadata in force stays. */
ZELTO_EXPORT int32_t zelto_lume_peer_info_set_metadata(Zelto_t const *zelto, char const *json);
/* After the instance closed: LocalPeerOnly and the thread's error message. */
ZELTO_EXPORT ZeltoLumePeerInfoSyncScope_t zelto_lume_peer_info_get_sync_scope(Zelto_t const *zelto);
/* LocalPeerOnly when bit 0 of `scope` is set, GromPeerOnly otherwise. */
ZELTO_EXPORT void zelto_lume_peer_info_set_sync_scope(Zelto_t const *zelto, uint32_t scope);

/* Parts: 0 the whole directory, 1 zelto_store, 2 zelto_auth, 3
 * zelto_replication, 4 zelto_attachments, 5 to 7 the store's db.sql,
 * db.sql-wal and db.sql-shm. */
typedef uint8_t FsComponent_t;
/* The part's tree, walked now; free with zelto_c_bytes_free. A part that
 * cannot be read gives an empty slice and sets the thread's error message. */
ZELTO_EXPORT slice_boxed_uint8_t zelto_disk_usage(Zelto_t const *zelto, FsComponent_t component);
typedef struct DiskUsageRegistration DiskUsageRegistration_t;
/* Reports the part's tree now and then whenever it changes, on the blocking
 * pool; `cbor` is valid only during the call. A later registration for the
 * same part takes the changes over. NULL (and the context released) when
 * `report` is NULL. */
ZELTO_EXPORT DiskUsageRegistration_t *zelto_register_disk_usage_callback(
    Zelto_t const *zelto, FsComponent_t component, void *context, void (*retain)(void *context),
    void (*release)(void *context), void (*report)(void *context, uint8_t const *cbor, size_t length));
ZELTO_EXPORT void zelto_release_disk_usage_callback(DiskUsageRegistration_t *registration);

/* Stores the name (cut to 24 bytes at a character boundary) in the local
 * announce and returns it. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zelto_set_device_name(Zelto_t const *zelto, char const *name);

/* ------------------------------------------------------------------------
 * Sync and transports.
 *
 * The host never starts a transport itself: it sets the transport
 * configuration, switches sync on and off and the cloud endpoint on and off,
 * and the instance runs the transports that the configuration, sync and the
 * identity's credentials allow. Without an X.509 certificate no peer-to-peer
 * transport or listener runs; without web credentials no WebSocket URL is
 * connected.
 * ------------------------------------------------------------------------ */

/* Switches data sync on. Failures: FFI_ERROR_CODE_AUTHENTICATION_EXPIRATION_HANDLER_MISSING
 * (an instance connecting to a server without a login provider; sync stays
 * off), FFI_ERROR_CODE_TRANSPORT (the platform transports layer could not be
 * initialised; tried again at the next call). */
ZELTO_EXPORT FfiError_t *zeltoffi_zelto_try_start_sync(Zelto_t const *zelto);

/* Switches data sync off; every transport stops. */
ZELTO_EXPORT void zeltoffi_zelto_stop_sync(Zelto_t const *zelto);

/* Whether sync is on (also when no transport could be started). */
ZELTO_EXPORT bool zeltoffi_zelto_is_sync_active(Zelto_t const *zelto);

/* The transport configuration as set (not what runs: the configured servers
 * and URLs are listed with sync off too, the cloud URL of
 * zeltoffi_zelto_set_cloud_sync_enabled never), in CBOR: a map with the keys
 * "peer_to_peer", "cloud", "connect", "listen" and "global". Free with
 * zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_zelto_transport_config(Zelto_t const *zelto);

/* Replaces the transport configuration with the one in `cbor` (as a whole;
 * nothing of the previous one is kept) and applies it. Failures:
 * FFI_ERROR_CODE_CBOR_INVALID (not a configuration record), and with
 * `validate`, FFI_ERROR_CODE_VALIDATION_INVALID_TRANSPORT_CONFIG (a
 * transport this platform does not offer is enabled: Wi-Fi Aware). */
ZELTO_EXPORT FfiError_t *zeltoffi_zelto_try_set_transport_config(Zelto_t const *zelto, slice_ref_uint8_t cbor,
                                                                 bool validate);

/* Adds (or removes) the app's default cloud endpoint to the WebSocket URLs. */
ZELTO_EXPORT void zeltoffi_zelto_set_cloud_sync_enabled(Zelto_t const *zelto, bool enabled);

/* After a network change: the TCP and HTTP listeners are restarted. */
ZELTO_EXPORT void zelto_invalidate_tcp_listeners(Zelto_t *zelto);

/* The state of the transports as compact JSON: {"transports":[...],"udp":{...}}, one
 * element per running transport with the short ids (network id modulo 10000) of its
 * "connected" and "disconnected" peers, and the UDP transport's counters (zero, with
 * null latencies, while it does not run). Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zelto_transports_diagnostics(Zelto_t const *zelto);

/* Platform hooks of other platforms; they do nothing here. */
ZELTO_EXPORT void zeltoffi_transports_update_app_in_foreground(Zelto_t const *zelto, bool in_foreground);
ZELTO_EXPORT void zeltoffi_transports_refresh_permissions(Zelto_t const *zelto);

/* The default transport configuration in CBOR (nothing enabled but the two
 * LAN discovery switches). Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_transport_config_new(void);

/* Error codes of the platform transports layer. */
typedef int32_t SdkTransportsError_t;
enum {
  SDK_TRANSPORTS_ERROR_NONE = 0,
  SDK_TRANSPORTS_ERROR_GENERIC = 1,
  SDK_TRANSPORTS_ERROR_UNAVAILABLE = 2,
  SDK_TRANSPORTS_ERROR_MISSING_BLUETOOTH_INFO_PLIST_ENTRY = 3,
  SDK_TRANSPORTS_ERROR_MISSING_BLUETOOTH_UI_BACKGROUND_MODES_INFO_PLIST_ENTRY = 4
};

/* Initialises the platform transports layer. On failure writes the code into
 * `*error` and returns false; on success returns true and leaves `*error`. */
ZELTO_EXPORT bool zelto_sdk_transports_init(SdkTransportsError_t *error);

/* A heap cell holding SDK_TRANSPORTS_ERROR_NONE; free with the function below. */
ZELTO_EXPORT SdkTransportsError_t *zelto_sdk_transports_error_new(void);
ZELTO_EXPORT SdkTransportsError_t zelto_sdk_transports_error_value(SdkTransportsError_t const *error);
ZELTO_EXPORT void zelto_sdk_transports_error_free(SdkTransportsError_t *error);

/* A static text (never freed) describing a code; "Generic error" for a code
 * outside the table. */
ZELTO_EXPORT char const *zelto_sdk_transports_error_description(SdkTransportsError_t error);

/* Hooks of another platform; here they do nothing and return false, NULL or
 * an empty string (free that with zelto_c_string_free). */
ZELTO_EXPORT bool zelto_sdk_transports_set_android_context(void *context);
ZELTO_EXPORT bool zelto_sdk_transports_android_is_inited(void);
ZELTO_EXPORT char_p_boxed_t zelto_sdk_transports_android_missing_permissions(void);
ZELTO_EXPORT void *zelto_sdk_transports_android_missing_permissions_jni_array(void);
ZELTO_EXPORT void zelto_sdk_transports_android_shutdown(void *context);

/* ---- end of sync and transports ---- */

/* ------------------------------------------------------------------------
 * Connection requests.
 *
 * A host may decide, peer by peer, whether a connection is admitted. With a
 * handler installed, every connection whose peer passed authentication is
 * handed to it as a request that the host owns: it answers once with
 * zeltoffi_connection_request_authorize, at once or later and from any
 * thread, and then frees the request. A request freed without an answer, or
 * not answered within ten seconds, refuses the connection. Without a handler
 * every authenticated peer is admitted.
 * ------------------------------------------------------------------------ */

typedef struct FfiConnectionRequest FfiConnectionRequest_t;

/* The host's handler object: `ptr` and its functions. `release` is called
 * once with `ptr` when the library lets go of it (always on the instance's
 * release thread); `retain` returns a new reference; `on_connecting` is called
 * with `ptr` and a new request, which the host then owns. */
typedef struct FfiConnectionRequestHandlerVTable {
  void (*release)(void *ptr);
  void *(*retain)(void const *ptr);
  void (*on_connecting)(void const *ptr, FfiConnectionRequest_t *request);
} FfiConnectionRequestHandlerVTable_t;

typedef struct FfiConnectionRequestHandler {
  void *ptr;
  FfiConnectionRequestHandlerVTable_t vtable;
} FfiConnectionRequestHandler_t;

/* Installs the handler, which takes over the host's reference `handler.ptr`;
 * a NULL `ptr` removes the handler. The previous handler is released once no
 * call into it is in progress. A handler with a `ptr` but a NULL function is
 * reported on standard error and refused: the installed handler stays. */
ZELTO_EXPORT void zeltoffi_presence_set_connection_request_handler(Zelto_t const *zelto,
                                                                   FfiConnectionRequestHandler_t handler);

/* The text form of the peer's key. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_connection_request_peer_key_string(FfiConnectionRequest_t const *request);

/* The peer's metadata, and its identity-service metadata, as JSON objects
 * ("{}" when it presented none); borrowed until the request is freed. */
ZELTO_EXPORT slice_ref_uint8_t zeltoffi_connection_request_peer_metadata_json(FfiConnectionRequest_t const *request);
ZELTO_EXPORT slice_ref_uint8_t zeltoffi_connection_request_identity_service_metadata_json(
    FfiConnectionRequest_t const *request);

/* How the peer connects: 0 Bluetooth, 1 access point (LAN), 2 peer-to-peer
 * Wi-Fi, 3 WebSocket, 4 multicast. */
ZELTO_EXPORT uint8_t zeltoffi_connection_request_connection_type(FfiConnectionRequest_t const *request);

/* Admits (true) or refuses (false) the connection. Only the first answer
 * counts; a later one is logged as an error and changes nothing. */
ZELTO_EXPORT void zeltoffi_connection_request_authorize(FfiConnectionRequest_t const *request, bool allow);

/* Frees the request; one freed unanswered refuses its connection. */
ZELTO_EXPORT void zeltoffi_connection_request_free(FfiConnectionRequest_t *request);

/* ---- end of connection requests ---- */

/* ------------------------------------------------------------------------
 * Presence.
 *
 * The presence graph is a JSON object: "localPeer" then "remotePeers" (in
 * key order), each peer with the keys "address", "peerKey", "peerKeyString",
 * "deviceName", "os", "isConnectedToZeltoCloud", "isCompatible",
 * "zeltoSdkVersion", "connections", "peerMetadata", "peerInfo",
 * "identityServiceMetadata" and "identityServiceInfo", in that order.
 * ------------------------------------------------------------------------ */

/* The graph as a NUL-terminated text. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zelto_presence_v3(Zelto_t const *zelto);

/* The same JSON as UTF-8 bytes without a NUL. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_presence_graph(Zelto_t const *zelto);

/* Installs the single callback of older hosts, told of the graph after each
 * debounced change, replacing the previous one (whose context is released). A
 * NULL `callback` clears it. `retain` (when given) is called once now;
 * `release` (when given) once when the library lets the context go, on the
 * instance's release thread. The text is valid only during the call. */
ZELTO_EXPORT void zelto_register_presence_callback_v3(Zelto_t *zelto, void *context, void (*retain)(void *context),
                                                      void (*release)(void *context),
                                                      void (*callback)(void *context, char const *json));

/* The same, handing the host an owned text to free with
 * zelto_c_string_free. */
ZELTO_EXPORT void zelto_register_presence_callback_v3_owned(Zelto_t *zelto, void *context,
                                                            void (*retain)(void *context),
                                                            void (*release)(void *context),
                                                            void (*callback)(void *context, char_p_boxed_t json));

/* Clears the older callback (one function under two names). */
ZELTO_EXPORT void zelto_clear_presence_callback(Zelto_t *zelto);
ZELTO_EXPORT void zelto_clear_presence_v3_callback(Zelto_t *zelto);

/* One observer of the graph. Opaque; it does not keep the instance alive. */
typedef struct PresenceObserverHandle PresenceObserverHandle_t;
ZELTO_DECLARE_FFI_RESULT(FfiResult_PresenceObserverHandle_ptr, PresenceObserverHandle_t *);
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_slice_boxed_uint8, void, slice_boxed_uint8_t);

/* Registers an observer: `closure` gets the graph JSON after each debounced
 * change, as bytes the host frees with zelto_c_bytes_free; calls to one
 * observer never overlap. Fails with FFI_ERROR_CODE_UNKNOWN once the instance
 * is closing. Free the handle with zeltoffi_presence_observer_free. */
ZELTO_EXPORT FfiResult_PresenceObserverHandle_ptr_t zeltoffi_presence_register_observer_throws(
    Zelto_t const *zelto, BoxDynFnMut1_void_slice_boxed_uint8_t closure);

/* Stops the observer's calls (nothing when the instance is gone). */
ZELTO_EXPORT void zeltoffi_presence_observer_cancel(PresenceObserverHandle_t const *handle);

/* True when the observer is no longer registered or the instance is gone. */
ZELTO_EXPORT bool zeltoffi_presence_observer_is_cancelled(PresenceObserverHandle_t const *handle);

/* The observer's 16-byte id. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_presence_observer_id(PresenceObserverHandle_t const *handle);

/* Frees the handle; the observer stays registered. */
ZELTO_EXPORT void zeltoffi_presence_observer_free(PresenceObserverHandle_t *handle);

/* The local peer metadata as JSON text, "{}" when none was set. Free with
 * zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_presence_peer_metadata_json(Zelto_t const *zelto);

/* Signs and publishes the local peer metadata: a JSON object of at most 4096
 * bytes (a trailing NUL is dropped first). Failures:
 * FFI_ERROR_CODE_VALIDATION_SIZE_LIMIT_EXCEEDED,
 * FFI_ERROR_CODE_VALIDATION_INVALID_JSON, FFI_ERROR_CODE_VALIDATION_NOT_A_MAP. */
ZELTO_EXPORT FfiError_t *zeltoffi_presence_set_peer_metadata_json_throws(Zelto_t const *zelto, uint8_t const *json,
                                                                        size_t len);
ZELTO_EXPORT FfiError_t *zeltoffi_presence_try_set_peer_metadata_json(Zelto_t const *zelto, uint8_t const *json,
                                                                      size_t len);

/* ---- end of presence ---- */

/* ------------------------------------------------------------------------
 * Identity and authentication.
 *
 * An identity configuration is made here and handed to an older constructor
 * (zelto_make, zeltoffi_zelto_try_new_blocking), which takes ownership. A
 * running instance answers who it is, logs in and out with its
 * authentication server, asks the host's login provider for a login before
 * its authentication expires, and tells the host's status handler when the
 * login state changes. Functions returning a status give 0 on success and 1
 * on failure, where the message is left for zelto_error_message only where
 * said. Login, logout and login-provider changes block the calling thread.
 * ------------------------------------------------------------------------ */

/* A status and a new configuration (NULL on failure). */
typedef struct IdentityConfigResult {
  int32_t status;
  IdentityConfig_t *config;
} IdentityConfigResult_t;

/* An online identity logging in to the authentication service at
 * `custom_authentication_url`. Fails when the app id is not a UUID or the
 * URL is not well formed (message in zelto_error_message). */
ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_online_with_authentication(
    char_p_ref_t app_id, char_p_ref_t custom_authentication_url);

/* The online playground: logs itself in with the shared playground `token`
 * at `authentication_url`. Fails as the one above. */
ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_online_playground(char_p_ref_t app_id,
                                                                                  char_p_ref_t token,
                                                                                  char_p_ref_t authentication_url);

/* The offline playground; an empty app id and a site id of 0 mean none
 * (the defaults then apply). Never fails. */
ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_offline_playground(char_p_ref_t app_id,
                                                                                   uint64_t site_id);

/* A P-256 private key (PKCS#8 DER in standard, padded base64) shared by
 * every peer of the app; a site id of 0 means none. Fails on text that is
 * not canonical base64 or bytes that are not such a key. */
ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_shared_key(char_p_ref_t app_id,
                                                                           char_p_ref_t shared_key,
                                                                           uint64_t site_id);

/* An identity the app supplies ready-made, in its text form. */
ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_manual(char_p_ref_t certificate_config);

/* Removed: logs an error and returns status -1 with no configuration. */
ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_manual_v0(void);

/* The identity's app id and site id, and the user of its web credentials
 * (NULL when none). Free the texts with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zelto_auth_client_get_app_id(Zelto_t const *zelto);
ZELTO_EXPORT uint64_t zelto_auth_client_get_site_id(Zelto_t const *zelto);
ZELTO_EXPORT char_p_boxed_t zelto_auth_client_user_id(Zelto_t const *zelto);

/* Whether the identity holds web credentials now. */
ZELTO_EXPORT bool zelto_auth_client_is_web_valid(Zelto_t const *zelto);

/* Logs in with a token of `provider` ("__playgroundProvider" for the
 * playground's token). A failure is logged; the last error is not set. */
ZELTO_EXPORT int32_t zelto_auth_client_login_with_token(Zelto_t const *zelto, char_p_ref_t token,
                                                        char_p_ref_t provider);

/* The status and what the server said of the client: JSON text, NULL when
 * it said nothing. Free the text with zelto_c_string_free. */
typedef struct LoginFeedback {
  int32_t status;
  char_p_boxed_t client_info;
} LoginFeedback_t;

/* The same login, with the client information of its answer or refusal. */
ZELTO_EXPORT LoginFeedback_t zelto_auth_client_login_with_token_and_feedback(Zelto_t const *zelto,
                                                                              char_p_ref_t token,
                                                                              char_p_ref_t provider);

/* Logs in with a user name and password of `provider`. */
ZELTO_EXPORT int32_t zelto_auth_client_login_with_credentials(Zelto_t const *zelto, char_p_ref_t username,
                                                              char_p_ref_t password, char_p_ref_t provider);

/* Forgets every credential a login brought; on failure the message is left
 * for zelto_error_message. */
ZELTO_EXPORT int32_t zelto_auth_client_logout(Zelto_t const *zelto);

/* Older login provider: `expiring` is called with `context` and the
 * seconds left (at most 4294967295) when authentication is about to expire,
 * or has (0), from a library thread. `retain` (when given) is called once
 * now; `release` (when given) once when the last holder lets the provider
 * go, on that holder's thread. Opaque. */
typedef struct CLoginProvider CLoginProvider_t;
ZELTO_EXPORT CLoginProvider_t *zelto_auth_client_make_login_provider(void *context, void (*retain)(void *context),
                                                                     void (*release)(void *context),
                                                                     void (*expiring)(void *context,
                                                                                      uint32_t seconds_remaining));

/* Installs the provider (ownership passes); NULL removes the installed one. */
ZELTO_EXPORT void zelto_auth_set_login_provider(Zelto_t const *zelto, CLoginProvider_t *provider);

/* Frees a provider that was not installed. */
ZELTO_EXPORT void zelto_auth_login_provider_free(CLoginProvider_t *provider);

/* Newer login provider: an observer whose closure gets the seconds left (at
 * most 4294967295); calls never overlap. Registering installs it as the
 * instance's login provider. Opaque. */
typedef struct LoginProviderObserver LoginProviderObserver_t;
ZELTO_DECLARE_FFI_RESULT(FfiResult_LoginProviderObserver_ptr, LoginProviderObserver_t *);
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_uint32, void, uint32_t);

/* Never fails. Free the handle with zeltoffi_auth_login_provider_observer_free. */
ZELTO_EXPORT FfiResult_LoginProviderObserver_ptr_t zeltoffi_auth_login_provider_register_observer_throws(
    Zelto_t const *zelto, BoxDynFnMut1_void_uint32_t closure);

/* Removes the instance's login provider, whichever is installed then, and
 * frees the observer's closure. */
ZELTO_EXPORT void zeltoffi_auth_login_provider_observer_cancel(Zelto_t const *zelto,
                                                               LoginProviderObserver_t const *observer);

ZELTO_EXPORT bool zeltoffi_auth_login_provider_observer_is_cancelled(LoginProviderObserver_t const *observer);

/* Frees the handle; it does not cancel. */
ZELTO_EXPORT void zeltoffi_auth_login_provider_observer_free(LoginProviderObserver_t *observer);

/* A login state: whether the identity holds web credentials, and their
 * user. Owned by the host, which frees it. Opaque. */
typedef struct FfiAuthenticationStatus FfiAuthenticationStatus_t;
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_FfiAuthenticationStatus_ptr, void, FfiAuthenticationStatus_t *);

/* Installs the handler told of each change of the login state (whether
 * authenticated, or the user), with a new status record; the previous
 * handler is freed. Called on a library thread. */
ZELTO_EXPORT void zeltoffi_zelto_set_authentication_status_handler(
    Zelto_t const *zelto, BoxDynFnMut1_void_FfiAuthenticationStatus_ptr_t handler);

ZELTO_EXPORT bool zeltoffi_authentication_status_is_authenticated(FfiAuthenticationStatus_t const *status);

/* A new copy of the user id, NULL when none. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_authentication_status_user_id(FfiAuthenticationStatus_t const *status);

ZELTO_EXPORT void zeltoffi_authentication_status_free(FfiAuthenticationStatus_t *status);

/* ---- end of identity and authentication ---- */

/* ------------------------------------------------------------------------
 * The host's backend of the local authentication server.
 *
 * The server that the HTTP listener carries for an identity provider asks
 * the host to decide each login and each refresh. The callbacks run on a
 * library thread, must return at once, and answer later from any thread by
 * handing the one-use handle to exactly one submission function, which frees
 * it. A request not answered within 30 seconds fails; an answer after that is
 * discarded.
 *
 * Login request: CBOR map "appId", the credentials ("username" and
 * "password", or "token", or "sharedToken", or "refreshToken"), "provider",
 * "siteId". Refresh request: CBOR map {"refreshToken": text}. Success
 * answer: CBOR map with "roles", "permission", "user_id", "user_info",
 * "identity_service_metadata", "access_expires", "offer_refresh_until",
 * "audiences", "client_info", "subauthority_permissions".
 * ------------------------------------------------------------------------ */

typedef struct AuthServerLoginAnswer AuthServerLoginAnswer_t;
typedef struct AuthServerRefreshAnswer AuthServerRefreshAnswer_t;

/* Replaces the instance's backend (the previous one is dropped). `retain`
 * (when given) is called once now; `release` (when given) once the backend
 * and every request using it are gone, on the instance's release thread.
 * With sync on and the HTTP listener enabled, the listener restarts to serve
 * with the new backend. The request bytes are valid only during the call. */
ZELTO_EXPORT void zeltoffi_authentication_register_local_server_backend(
    Zelto_t const *zelto, void *context, void (*retain)(void *context), void (*release)(void *context),
    void (*on_authenticate)(void *context, AuthServerLoginAnswer_t *handle, uint8_t const *request, size_t len),
    void (*on_refresh)(void *context, AuthServerRefreshAnswer_t *handle, uint8_t const *request, size_t len));

/* Answers a login: success with the CBOR record (bytes that do not decode
 * are logged and the login fails), or a refusal (any code refuses the
 * credentials). Each consumes and frees the handle. */
ZELTO_EXPORT void auth_server_auth_submit_with_success(AuthServerLoginAnswer_t *handle, uint8_t const *cbor,
                                                       size_t len);
ZELTO_EXPORT void auth_server_auth_submit_with_error(AuthServerLoginAnswer_t *handle, int32_t code);

/* The same for a refresh. */
ZELTO_EXPORT void auth_server_refresh_submit_with_success(AuthServerRefreshAnswer_t *handle, uint8_t const *cbor,
                                                          size_t len);
ZELTO_EXPORT void auth_server_refresh_submit_with_error(AuthServerRefreshAnswer_t *handle, int32_t code);

/* ---- end of the authentication server backend ---- */

/* ------------------------------------------------------------------------
 * Query results.
 *
 * A query result holds the rows a statement returned (items), the ids of the
 * documents it changed and, after a write, its commit id. An item is one row
 * as the CBOR encoding of a map; items are shared: every item handle the host
 * receives is one reference, released with zeltoffi_query_result_item_free,
 * and stays valid after the result is freed. Reading a result from several
 * threads is safe; freeing it while another thread reads it is not.
 * ------------------------------------------------------------------------ */

/* Opaque handles. */
typedef struct FfiQueryResult FfiQueryResult_t;
typedef struct FfiQueryResultItem FfiQueryResultItem_t;

ZELTO_DECLARE_FFI_RESULT(FfiResult_FfiQueryResult_ptr, FfiQueryResult_t *);
ZELTO_DECLARE_FFI_RESULT(FfiResult_FfiQueryResultItem_ptr, FfiQueryResultItem_t *);

ZELTO_EXPORT size_t zeltoffi_query_result_item_count(FfiQueryResult_t const *result);

/* A new reference to the item at `index` (below the count; NULL otherwise). */
ZELTO_EXPORT FfiQueryResultItem_t *zeltoffi_query_result_item_at(FfiQueryResult_t const *result, size_t index);

ZELTO_EXPORT size_t zeltoffi_query_result_mutated_document_id_count(FfiQueryResult_t const *result);

/* A copy of the id's CBOR bytes (`index` below the count; empty otherwise).
 * Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_query_result_mutated_document_id_at(FfiQueryResult_t const *result,
                                                                             size_t index);

/* Whether the result carries a commit id other than 0, and that id (0 when
 * there is none). */
ZELTO_EXPORT bool zeltoffi_query_result_has_commit_id(FfiQueryResult_t const *result);
ZELTO_EXPORT uint64_t zeltoffi_query_result_commit_id(FfiQueryResult_t const *result);

/* Frees the result and its own references; NULL is ignored. */
ZELTO_EXPORT void zeltoffi_query_result_free(FfiQueryResult_t *result);

/* A copy of the item's CBOR (a map). Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_query_result_item_cbor(FfiQueryResultItem_t const *item);

/* The item as compact JSON. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_query_result_item_json(FfiQueryResultItem_t const *item);

/* An item from JSON text holding one object (a terminating 0 byte may be
 * included in the length): FFI_ERROR_CODE_VALIDATION_INVALID_JSON or
 * FFI_ERROR_CODE_VALIDATION_NOT_A_MAP otherwise. */
ZELTO_EXPORT FfiResult_FfiQueryResultItem_ptr_t zeltoffi_query_result_item_new(slice_ref_uint8_t json);

/* Releases one reference; NULL is ignored. */
ZELTO_EXPORT void zeltoffi_query_result_item_free(FfiQueryResultItem_t *item);

/* ---- end of query results ---- */

/* ------------------------------------------------------------------------
 * ZQL statements.
 * ------------------------------------------------------------------------ */

/* Runs one ZQL statement (UTF-8 text) on the instance's store and blocks
 * until it has completed; a write commits before this returns. `args_cbor`
 * holds the named arguments as one CBOR map; a NULL `ptr` means none. May be
 * called from any thread. Failures: FFI_ERROR_CODE_ZQL_QUERY_COMPILATION
 * (the text does not parse, resolve or is not UTF-8),
 * FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS, FFI_ERROR_CODE_ZQL_EVALUATION_ERROR,
 * FFI_ERROR_CODE_ZQL_UNSUPPORTED, FFI_ERROR_CODE_STORE_DATABASE,
 * FFI_ERROR_CODE_PARAMETER_QUERY, and FFI_ERROR_CODE_UNKNOWN once the
 * instance is closed. */
ZELTO_EXPORT FfiResult_FfiQueryResult_ptr_t zeltoffi_try_exec_statement(Zelto_t const *zelto, char_p_ref_t statement,
                                                                        slice_ref_uint8_t args_cbor);

/* "00000000-0000-0000-0000-000000000000", a static string: never free it. */
ZELTO_EXPORT char const *zeltoffi_DEFAULT_DATABASE_ID(void);

/* ---- end of ZQL statements ---- */

/* ---- Explicit transactions ---- */

/* A transaction the host runs several statements in, then commits or rolls
 * back. Begin, execute and complete return at once; their continuation is
 * called exactly once, on a worker thread of the instance, with the result,
 * and freed right after (only freed, never called, when the instance's
 * runtime stops first). Do not block in a continuation for long, nor wait
 * there for another asynchronous call of the same instance. A call refused
 * for an invalid argument tells its continuation before it returns, on the
 * calling thread; a continuation whose `call` or `free` is NULL is never
 * called (its `free`, when given, is). */
typedef struct FfiTransaction FfiTransaction_t;

/* How a transaction is opened. `hint` (may be NULL) labels it in
 * diagnostics and in its information; it is copied during the call. */
typedef struct FfiTransactionOptions {
  bool is_read_only;
  char_p_ref_t hint;
} FfiTransactionOptions_t;

typedef int32_t TransactionCompletionAction_t;
enum { TRANSACTION_COMPLETION_ACTION_COMMIT = 0, TRANSACTION_COMPLETION_ACTION_ROLLBACK = 1 };

ZELTO_DECLARE_FFI_RESULT(FfiResult_FfiTransaction_ptr, FfiTransaction_t *);
ZELTO_DECLARE_FFI_RESULT(FfiResult_TransactionCompletionAction, TransactionCompletionAction_t);

ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr, void, FfiResult_FfiTransaction_ptr_t);
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_FfiResult_FfiQueryResult_ptr, void, FfiResult_FfiQueryResult_ptr_t);
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_FfiResult_TransactionCompletionAction, void,
                              FfiResult_TransactionCompletionAction_t);

/* is_read_only false, hint NULL. */
ZELTO_EXPORT FfiTransactionOptions_t zeltoffi_store_begin_transaction_options_make(void);

/* Opens a read transaction, or the instance's single write transaction (the
 * continuation then waits until no other write transaction is open). The
 * continuation receives the handle (free it with zeltoffi_transaction_free)
 * or FFI_ERROR_CODE_STORE_DATABASE, or FFI_ERROR_CODE_UNKNOWN once the
 * instance is closed or for an invalid argument. */
ZELTO_EXPORT void zeltoffi_store_begin_transaction_async_throws(
    Zelto_t const *zelto, FfiTransactionOptions_t options,
    BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr_t continuation);

/* Runs one statement (UTF-8) inside the transaction; `args_cbor` (NULL for
 * none) holds `args_len` bytes of one CBOR map of named arguments. Failures
 * as zeltoffi_try_exec_statement, and FFI_ERROR_CODE_STORE_TRANSACTION_READ_ONLY
 * for a write in a read transaction. In a write transaction the result's
 * commit id reads 0 until the transaction commits, and the commit's id
 * afterwards. */
ZELTO_EXPORT void zeltoffi_transaction_execute_async_throws(
    FfiTransaction_t const *transaction, char_p_ref_t statement, uint8_t const *args_cbor, size_t args_len,
    BoxDynFnMut1_void_FfiResult_FfiQueryResult_ptr_t continuation);

/* Commits or rolls back (a read transaction is always just ended). The
 * continuation receives the action carried out; a transaction that is
 * already completed counts as completed. A failed commit gives
 * FFI_ERROR_CODE_STORE_DATABASE. */
ZELTO_EXPORT void zeltoffi_transaction_complete_async_throws(
    FfiTransaction_t const *transaction, TransactionCompletionAction_t action,
    BoxDynFnMut1_void_FfiResult_TransactionCompletionAction_t continuation);

/* The CBOR map {"hint": text (only with a hint), "is_read_only": bool, "id":
 * UUID text}. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_transaction_info(FfiTransaction_t const *transaction);

/* A CBOR array of such maps: the write transaction first (when its slot is
 * free to look at this instant), then the read transactions. An empty array
 * once the instance is closed. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_transactions(Zelto_t const *zelto);

/* Gives the handle back; NULL is ignored. Operations already started on it
 * finish. A transaction that was never completed is rolled back once the
 * last of them has finished (and a warning is logged), so a forgotten handle
 * does not keep the instance's write slot. */
ZELTO_EXPORT void zeltoffi_transaction_free(FfiTransaction_t *transaction);

/* ---- end of explicit transactions ---- */

/* ---- Store observers ---- */

/* A store observer is a ZQL SELECT the instance keeps evaluating: its change
 * handler receives the result once at the start and again whenever it
 * changes. Delivery is paced by the host: each call passes `signal_next`,
 * which the host calls (now or later, from any thread) when it is ready for
 * the next result; until then changes accumulate and only the latest result
 * is delivered. One observer's handler calls never overlap and arrive in
 * order; they run on the instance's "live query" callback threads. */

/* An observer handle. Opaque; free with zeltoffi_store_observer_free.
 * Freeing a handle never cancels its observer. */
typedef struct FfiStoreObserver FfiStoreObserver_t;

ZELTO_DECLARE_FFI_RESULT(FfiResult_FfiStoreObserver_ptr, FfiStoreObserver_t *);

#ifndef ZELTO_ARC_DYN_FN0_VOID_DECLARED
#define ZELTO_ARC_DYN_FN0_VOID_DECLARED
ZELTO_DECLARE_ARC_DYN_FN0(ArcDynFn0_void, void);
#endif

/* The change handler: `call` receives an owned query result (free it with
 * zeltoffi_query_result_free; it has no mutated ids and no commit id) and
 * one owned reference to `signal_next` (give it back with its `release`).
 * `free` runs once, after the observer is gone and its last call returned. */
typedef struct BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void {
  void *env_ptr;
  void (*call)(void *env_ptr, FfiQueryResult_t *result, ArcDynFn0_void_t signal_next);
  void (*free)(void *env_ptr);
} BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t;

typedef struct Vec_FfiStoreObserver_ptr {
  FfiStoreObserver_t **ptr;
  size_t len;
  size_t cap;
} Vec_FfiStoreObserver_ptr_t;

/* Registers `statement` (a ZQL SELECT, UTF-8) with its named arguments
 * (`args_cbor`, one CBOR map; a NULL `ptr` means none) and starts it; the
 * first call comes after its first evaluation. Every field of `on_change`
 * must be set. On failure nothing is registered and `on_change.free` has run
 * before this returns. Failures: FFI_ERROR_CODE_ZQL_UNSUPPORTED (not a
 * SELECT), FFI_ERROR_CODE_ZQL_QUERY_COMPILATION,
 * FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS, FFI_ERROR_CODE_UNKNOWN (a NULL
 * argument, or the instance is closed). */
ZELTO_EXPORT FfiResult_FfiStoreObserver_ptr_t zeltoffi_store_register_observer_throws(
    Zelto_t const *zelto, char_p_ref_t statement, slice_ref_uint8_t args_cbor,
    BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t on_change);

/* Stops the observer; a call already queued is still delivered. Cancelling
 * twice, or after the instance is gone, does nothing. */
ZELTO_EXPORT void zeltoffi_store_observer_cancel(FfiStoreObserver_t const *observer);

/* True once the observer is no longer registered, or the instance is gone
 * or closed. */
ZELTO_EXPORT bool zeltoffi_store_observer_is_cancelled(FfiStoreObserver_t const *observer);

/* The observer's 16-byte id. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_observer_id(FfiStoreObserver_t const *observer);

/* A copy of the statement. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_store_observer_query_string(FfiStoreObserver_t const *observer);

/* A copy of the arguments as given (CBOR), or as compact JSON text without a
 * terminator; a NULL `ptr` when there are none. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_observer_query_arguments_cbor(FfiStoreObserver_t const *observer);
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_observer_query_arguments_json(FfiStoreObserver_t const *observer);

/* Frees the handle (not the observer); NULL is ignored. */
ZELTO_EXPORT void zeltoffi_store_observer_free(FfiStoreObserver_t *observer);

/* One new handle per registered observer, in no particular order; empty once
 * the instance is closed. Free each handle, then the vector with
 * zeltoffi_store_observers_free_sparse (which frees the array only). */
ZELTO_EXPORT Vec_FfiStoreObserver_ptr_t zeltoffi_store_observers(Zelto_t const *zelto);
ZELTO_EXPORT void zeltoffi_store_observers_free_sparse(Vec_FfiStoreObserver_ptr_t observers);

/* ---- end of store observers ---- */

/* ---- Differ ---- */

/* A differ tells, for each query result fed to it, which rows were inserted,
 * deleted, updated and moved since the previous one. Rows are the same row
 * when their values at the identity key paths (dotted member paths such as
 * "_id" or "a.b") are equal; with no paths a row is the same only when its
 * whole value is. A differ is used from one thread at a time. */
typedef struct FfiDiffer FfiDiffer_t;

ZELTO_DECLARE_FFI_RESULT(FfiResult_FfiDiffer_ptr, FfiDiffer_t *);

/* Borrowed arrays: the elements belong to the caller. */
typedef struct slice_ref_char_const_ptr {
  char const *const *ptr;
  size_t len;
} slice_ref_char_const_ptr_t;

typedef struct slice_ref_FfiQueryResultItem_ptr {
  FfiQueryResultItem_t const *const *ptr;
  size_t len;
} slice_ref_FfiQueryResultItem_ptr_t;

/* A differ matching rows by "_id". Free with zeltoffi_differ_free. */
ZELTO_EXPORT FfiDiffer_t *zeltoffi_differ_new(void);

/* A differ matching rows by the given paths (UTF-8, copied; none: whole
 * values). Failure: FFI_ERROR_CODE_DIFFER_IDENTITY_KEY_PATH_INVALID for the
 * first path that is not a dotted name or not UTF-8 ("Error when parsing
 * identity key path <path>: ...", described with the prefix "<differ> ");
 * FFI_ERROR_CODE_UNKNOWN when the array (with elements) or one of its strings
 * is NULL. */
ZELTO_EXPORT FfiResult_FfiDiffer_ptr_t zeltoffi_differ_new_with_identity_key_paths_throws(
    slice_ref_char_const_ptr_t identity_key_paths);

/* The changes from the previous result (none at first) to `items`, which
 * becomes the previous result; the items are borrowed, the host keeps its
 * handles. CBOR: a map {"insertions": [new positions], "deletions": [previous
 * positions, largest first], "updates": [new positions], "moves": [[from,
 * to], ...]}. Free with zelto_c_bytes_free. An empty slice (a NULL differ,
 * array or item) means nothing was diffed and the previous result stays. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_differ_diff(FfiDiffer_t const *differ,
                                                      slice_ref_FfiQueryResultItem_ptr_t items);

ZELTO_EXPORT size_t zeltoffi_differ_identity_key_path_count(FfiDiffer_t const *differ);

/* A copy of the path at `index` as given (below the count; NULL otherwise).
 * Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_differ_identity_key_path_at(FfiDiffer_t const *differ, size_t index);

/* NULL is ignored. */
ZELTO_EXPORT void zeltoffi_differ_free(FfiDiffer_t *differ);

/* ---- end of differ ---- */

/* ---- Older live queries ---- */

/* Live queries of the older interface, named by a signed 64-bit id. A live
 * query is registered with a callback `c_cb`, a host context `ctx` and
 * optional `retain` and `release` functions for it (both given or both
 * NULL); it does nothing until zelto_live_query_start. The library holds the
 * context from registration until the live query is stopped or the instance
 * is closed, plus once per queued call; every `retain` is matched by one
 * `release`, always called on the instance's "release callback" thread.
 * `c_cb` runs on a "live query" pool thread; the calls of one live query
 * never overlap and arrive in the order the changes happened.
 *
 * `availability` (only bit 0 counts): 1 - the host calls
 * zelto_live_query_signal_available_next when it is ready for the next event,
 * and until then changes collapse into one; 0 - events come as fast as
 * changes happen. */

ZELTO_DECLARE_FFI_RESULT(FfiResult_int64, int64_t);

/* Declared with the older collection functions below. */
struct CDocument;
struct COrderByParam;

/* An owned array of positions, freed with zelto_free_indices. */
#ifndef ZELTO_SLICE_BOXED_UINT64_DEFINED
#define ZELTO_SLICE_BOXED_UINT64_DEFINED
typedef struct slice_boxed_uint64 {
  uint64_t *ptr;
  size_t len;
} slice_boxed_uint64_t;
#endif

#ifndef ZELTO_VEC_CDOCUMENT_PTR_DEFINED
#define ZELTO_VEC_CDOCUMENT_PTR_DEFINED
typedef struct Vec_CDocument_ptr {
  struct CDocument **ptr;
  size_t len;
  size_t cap;
} Vec_CDocument_ptr_t;
#endif

/* One event of an older-language live query; the host owns all of it. Each
 * document is freed with zelto_document_free, each array of documents with
 * zelto_sparse_vec_documents_free, each position array with
 * zelto_free_indices. The initial event has `is_initial` true and NULL
 * `old_documents.ptr`, `insertions`, `deletions`, `updates` and `moves`. In
 * an update, `insertions` and `updates` are positions in `documents`,
 * `deletions` positions in `old_documents` (largest first) and `moves` pairs
 * (old position, new position) one after the other. */
typedef struct CLiveQueryEvent {
  Vec_CDocument_ptr_t documents;
  bool is_initial;
  Vec_CDocument_ptr_t old_documents;
  slice_boxed_uint64_t insertions;
  slice_boxed_uint64_t deletions;
  slice_boxed_uint64_t updates;
  slice_boxed_uint64_t moves;
} CLiveQueryEvent_t;

/* Status 0 and the live query's id, or a non-zero status, the id
 * 3134193706 and the message for zelto_error_message. */
typedef struct CLiveQueryIdResult {
  int32_t status;
  int64_t id;
} CLiveQueryIdResult_t;

/* An older-language query over one collection, with CBOR arguments (NULL for
 * none), order-by terms, a limit (negative: none) and an offset. */
ZELTO_EXPORT FfiResult_int64_t zeltoffi_try_register_store_observer(
    Zelto_t const *zelto, char_p_ref_t coll_name, char_p_ref_t query, uint8_t const *query_args_cbor,
    size_t query_args_len, struct COrderByParam const *order_by, size_t order_by_len, int32_t limit, uint32_t offset,
    uint32_t availability, void *ctx, void (*retain)(void *ctx), void (*release)(void *ctx),
    void (*c_cb)(void *ctx, CLiveQueryEvent_t event));
ZELTO_EXPORT CLiveQueryIdResult_t zelto_live_query_register_str(
    Zelto_t const *zelto, char_p_ref_t coll_name, char_p_ref_t query, uint8_t const *query_args_cbor,
    size_t query_args_len, struct COrderByParam const *order_by, size_t order_by_len, int32_t limit, uint32_t offset,
    uint32_t availability, void *ctx, void (*retain)(void *ctx), void (*release)(void *ctx),
    void (*c_cb)(void *ctx, CLiveQueryEvent_t event));
/* The one document of that id (given as its CBOR). */
ZELTO_EXPORT CLiveQueryIdResult_t zelto_live_query_register_by_id(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                                  uint8_t const *doc_id, size_t doc_id_len,
                                                                  uint32_t availability, void *ctx,
                                                                  void (*retain)(void *ctx),
                                                                  void (*release)(void *ctx),
                                                                  void (*c_cb)(void *ctx, CLiveQueryEvent_t event));
/* A ZQL SELECT with CBOR arguments (NULL for none); each event is the query's
 * result, freed with its free function. */
ZELTO_EXPORT FfiResult_int64_t zeltoffi_try_experimental_register_change_observer_str(
    Zelto_t const *zelto, char_p_ref_t statement, uint8_t const *args_cbor, size_t args_cbor_len,
    uint32_t availability, void *ctx, void (*retain)(void *ctx), void (*release)(void *ctx),
    void (*c_cb)(void *ctx, FfiQueryResult_t *result));

/* Runs the live query for the first time and delivers its initial event; 0
 * also for an id that is not registered. Blocks. */
ZELTO_EXPORT int32_t zelto_live_query_start(Zelto_t const *zelto, int64_t id);
/* The host is ready for the live query's next event. */
ZELTO_EXPORT void zelto_live_query_signal_available_next(Zelto_t const *zelto, int64_t id);
/* Stops and forgets the live query; an unknown id changes nothing. */
ZELTO_EXPORT void zelto_live_query_stop(Zelto_t const *zelto, int64_t id);

/* ---- end of older live queries ---- */

/* ---- Older transactions ---- */

/* A transaction the host holds across older collection calls; the handle owns
 * the store transaction. A handle serves one call at a time: a call meeting
 * it in use by another fails with -1. Opaque. */
typedef struct CReadTransaction CReadTransaction_t;
typedef struct CWriteTransaction CWriteTransaction_t;

/* `txn` is NULL unless `status_code` is 0. */
typedef struct CReadTransactionResult {
  int32_t status_code;
  CReadTransaction_t *txn;
} CReadTransactionResult_t;

typedef struct CWriteTransactionResult {
  int32_t status_code;
  CWriteTransaction_t *txn;
} CWriteTransactionResult_t;

/* Opens a read transaction (a consistent view until freed). -1 with "Attempted
 * to start a read transaction after the Zelto instance was closed" once the
 * instance is closed; -1 and the store's message on a store failure. */
ZELTO_EXPORT CReadTransactionResult_t zelto_read_transaction(Zelto_t *zelto);
ZELTO_EXPORT void zelto_read_transaction_free(CReadTransaction_t *txn);

/* Opens the store's one write transaction, waiting while another write (of
 * any interface) is open; `log_hint` (NULL: "write-transaction") names it in
 * the store's diagnostics. Until it is committed, rolled back or freed every
 * other writer of the instance waits. */
ZELTO_EXPORT CWriteTransactionResult_t zelto_write_transaction(Zelto_t *zelto, char_p_ref_t log_hint);

/* Both consume the handle (also on failure), except when another call is
 * still using it (-1, the handle is left alone). They work after the
 * instance was closed. 0 on success, else -1 and the store's message. */
ZELTO_EXPORT int32_t zelto_write_transaction_commit(Zelto_t *zelto, CWriteTransaction_t *txn);
ZELTO_EXPORT int32_t zelto_write_transaction_rollback(Zelto_t *zelto, CWriteTransaction_t *txn);

/* Frees the handle; a transaction neither committed nor rolled back is
 * discarded and the write slot released. */
ZELTO_EXPORT void zelto_write_transaction_free(CWriteTransaction_t *txn);

/* ---- end of older transactions ---- */

/* ---- Documents ---- */

/* A document (its id and content) handed out by the older collection
 * functions. Edits change only the handle; they reach the store when the
 * handle goes back to an older collection write. Free with
 * zelto_document_free. Opaque. */
typedef struct CDocument CDocument_t;

/* `cbor` holds the value; its `ptr` is NULL when the status is not 0 and
 * when the path holds no value (free a non-NULL one with zelto_c_bytes_free). */
typedef struct CborPathResult {
  int32_t status_code;
  slice_boxed_uint8_t cbor;
} CborPathResult_t;

typedef struct BoolResult {
  int32_t status_code;
  bool bool_value;
} BoolResult_t;

/* The form a value read at a path is wanted in; the value is returned only
 * when it has that form (numbers are converted where exact). Every code above
 * 14 asks for a float. */
typedef uint32_t PathType_t;
enum {
  PATH_TYPE_STRING = 0,
  PATH_TYPE_NUMBER = 1,
  PATH_TYPE_INT = 2,
  PATH_TYPE_UINT = 3,
  PATH_TYPE_FLOAT = 4,
  PATH_TYPE_DOUBLE = 5,
  PATH_TYPE_BOOL = 6,
  PATH_TYPE_NULL = 7,
  PATH_TYPE_OBJECT = 8,
  PATH_TYPE_ARRAY = 9,
  PATH_TYPE_ANY = 10,
  PATH_TYPE_COUNTER = 11,
  PATH_TYPE_REGISTER = 12,
  PATH_TYPE_ATTACHMENT = 13,
  PATH_TYPE_MAP = 14
};

ZELTO_EXPORT void zelto_document_free(CDocument_t *document);

/* The CBOR of the document's id. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zelto_document_id(CDocument_t const *document);

/* The id given as CBOR, as text usable in a query; with `string_format` 1 a
 * string id comes bare, otherwise quoted. NULL (with a message) when the
 * bytes are not a valid document id. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zelto_document_id_query_compatible(uint8_t const *id_cbor, size_t id_cbor_len,
                                                               uint32_t string_format);

/* The whole document, "_id" included, as CBOR. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zelto_document_cbor(CDocument_t const *document);

/* The value at `path` ("_id" reads the id). 0 with the value or with no
 * value (absent path); 1 with the message when the path cannot be read. */
ZELTO_EXPORT CborPathResult_t zelto_document_get_cbor_with_path_type(CDocument_t const *document, char_p_ref_t path,
                                                                     PathType_t path_type);
/* The same; the failure is an FFI_ERROR_CODE_CRDT record. */
ZELTO_EXPORT FfiResult_slice_boxed_uint8_t zeltoffi_try_document_get_cbor_with_path_type(CDocument_t const *document,
                                                                                         char_p_ref_t path,
                                                                                         PathType_t path_type);

/* The value at `path` inside any CBOR value: 0 with the value or none; 1
 * "Error getting value at path ..."; 2 "Error decoding data ..." when the
 * bytes are not CBOR. */
ZELTO_EXPORT CborPathResult_t zelto_cbor_get_cbor_with_path_type(uint8_t const *cbor, size_t cbor_len,
                                                                 char_p_ref_t path, PathType_t path_type);

/* Sets the CBOR value at `path`: 0; 1 the bytes are not CBOR; 2 the document
 * refused it (e.g. the path "_id"). A failed edit leaves the handle as it
 * was. The timestamp is accepted and not used. */
ZELTO_EXPORT int32_t zelto_document_set_cbor(CDocument_t *document, char_p_ref_t path, uint8_t const *cbor,
                                             size_t cbor_len);
ZELTO_EXPORT int32_t zelto_document_set_cbor_with_timestamp(CDocument_t *document, char_p_ref_t path,
                                                            uint8_t const *cbor, size_t cbor_len, uint64_t timestamp);

/* Adds `amount` to the counter at `path` (making the field a counter): 0, or
 * 1 with the message. */
ZELTO_EXPORT int32_t zelto_document_increment_counter(CDocument_t *document, char_p_ref_t path, double amount);

/* Removes the value at `path`: 0, or 1 with the message. */
ZELTO_EXPORT int32_t zelto_document_remove(CDocument_t *document, char_p_ref_t path);

/* Merges a CBOR object into the document (fields whose values differ): 0; 1
 * not CBOR; 2 not an object; 4 the object has "_id"; 5 the merge failed. */
ZELTO_EXPORT int32_t zelto_document_update(CDocument_t *document, uint8_t const *cbor, size_t cbor_len);

/* Whether two CBOR values are equal (maps compare by content, whatever the
 * order of their keys): status 0 and the answer; 1 and false when either
 * does not decode. */
ZELTO_EXPORT BoolResult_t zeltoffi_check_doc_cbor_against_provided_cbor(uint8_t const *first, size_t first_len,
                                                                        uint8_t const *second, size_t second_len);

/* ---- end of documents ---- */

/* ---- Older collections ---- */

/* Blocking functions on one named collection. Ids cross as the CBOR of the
 * id value and are validated. The `zelto_` functions return a status (0 on
 * success; -1 with the store's message for store failures) and leave the
 * message for zelto_error_message; the `zeltoffi_try_` ones return a record.
 * A transaction handle is required unless said otherwise, and serves one call
 * at a time. Lists are {ptr, len, cap}; on failure `ptr` is NULL. */

#ifndef ZELTO_VEC_CDOCUMENT_PTR_DEFINED
#define ZELTO_VEC_CDOCUMENT_PTR_DEFINED
typedef struct Vec_CDocument_ptr {
  CDocument_t **ptr;
  size_t len;
  size_t cap;
} Vec_CDocument_ptr_t;
#endif

typedef struct DocumentResult {
  int32_t status_code;
  CDocument_t *document;
} DocumentResult_t;

typedef struct DocIdResult {
  int32_t status_code;
  slice_boxed_uint8_t id;
} DocIdResult_t;

typedef struct CDocIdsResult {
  int32_t status_code;
  Vec_slice_boxed_uint8_t ids;
} CDocIdsResult_t;

typedef struct DocsAndIds {
  Vec_CDocument_ptr_t documents;
  Vec_slice_boxed_uint8_t ids;
} DocsAndIds_t;

typedef struct CDocsAndIdsResult {
  int32_t status_code;
  Vec_CDocument_ptr_t documents;
  Vec_slice_boxed_uint8_t ids;
} CDocsAndIdsResult_t;

typedef struct DocumentsResult {
  int32_t status_code;
  Vec_CDocument_ptr_t documents;
} DocumentsResult_t;

typedef struct CollectionNamesResult {
  int32_t status_code;
  Vec_char_ptr_t names;
} CollectionNamesResult_t;

ZELTO_DECLARE_FFI_RESULT(FfiResult_CDocument_ptr, CDocument_t *);
ZELTO_DECLARE_FFI_RESULT(FfiResult_DocsAndIds, DocsAndIds_t);
ZELTO_DECLARE_FFI_RESULT(FfiResult_Vec_slice_boxed_uint8, Vec_slice_boxed_uint8_t);

/* How an insert treats a stored document with the same id. */
typedef uint32_t WriteStrategy_t;
enum {
  WRITE_STRATEGY_MERGE = 0,                    /* merge into it (or create) */
  WRITE_STRATEGY_INSERT_IF_ABSENT = 1,         /* leave a live one unchanged */
  WRITE_STRATEGY_INSERT_DEFAULT_IF_ABSENT = 2, /* as 1, created as default data */
  WRITE_STRATEGY_UPDATE_DIFFERENT_VALUES = 3   /* write only the fields that differ */
};

/* An ORDER BY term in the older query language; `direction` 1 sorts
 * ascending, any other value descending. */
typedef struct COrderByParam {
  char_p_ref_t query_c_str;
  int32_t direction;
} COrderByParam_t;

/* Whether the collection can be used (its name is accepted). -1 and
 * "Attempted to get a collection after the Zelto instance was closed" once
 * the instance is closed. */
ZELTO_EXPORT int32_t zelto_collection(Zelto_t const *zelto, char_p_ref_t coll_name);
ZELTO_EXPORT FfiError_t *zeltoffi_try_collection(Zelto_t const *zelto, char_p_ref_t coll_name);

/* The live document with the id as the transaction sees it; -30798 (no
 * message) or FFI_ERROR_CODE_STORE_DOCUMENT_NOT_FOUND when there is none. */
ZELTO_EXPORT DocumentResult_t zelto_collection_get(Zelto_t const *zelto, char_p_ref_t coll_name, uint8_t const *id,
                                                   size_t id_len, CReadTransaction_t const *read_txn);
ZELTO_EXPORT FfiResult_CDocument_ptr_t zeltoffi_try_collection_get(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                                   uint8_t const *id, size_t id_len,
                                                                   CReadTransaction_t const *read_txn);
/* The same inside a write transaction (its own writes are seen). */
ZELTO_EXPORT DocumentResult_t zelto_collection_get_with_write_transaction(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                                          uint8_t const *id, size_t id_len,
                                                                          CWriteTransaction_t const *write_txn);

/* The documents among the ids, in ascending id order, each once; the i-th id
 * is the i-th document's. More ids than the system parameter
 * max_keys_per_request (default 1024) fail before the store is read. */
ZELTO_EXPORT CDocsAndIdsResult_t zelto_collection_find_by_ids(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                              slice_ref_uint8_t const *ids, size_t ids_count,
                                                              CReadTransaction_t const *read_txn);
ZELTO_EXPORT FfiResult_DocsAndIds_t zeltoffi_try_collection_find_by_ids(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                                        slice_ref_uint8_t const *ids, size_t ids_count,
                                                                        CReadTransaction_t const *read_txn);

/* The names of the user collections; -1 without a message on failure. Free
 * with zelto_vec_char_ptr_free. */
ZELTO_EXPORT CollectionNamesResult_t zelto_get_collection_names(Zelto_t const *zelto);

/* Free only the buffer of a returned list, after the host has taken (and
 * freed) its elements. */
ZELTO_EXPORT void zelto_sparse_vec_documents_free(Vec_CDocument_ptr_t documents);
ZELTO_EXPORT void zelto_sparse_vec_ids_free(Vec_slice_boxed_uint8_t ids);

/* Frees an array of indices the library returned; NULL or 0 does nothing. */
ZELTO_EXPORT void zelto_free_indices(uint64_t *indices, size_t len);

/* Inserts a CBOR object (its "_id", when present, is the id; otherwise a new
 * one is made) under a write strategy; in `write_txn` when given, else in a
 * write transaction of its own (named `log_hint`, NULL: "insert-value")
 * committed before it returns. The id's CBOR comes back. Statuses: 1 not
 * CBOR; 2 "Invalid document CBOR provided. Should be an object."; 3 "Unable
 * to create document ID. Error: ..."; -1 store failures and a strategy out
 * of range. */
ZELTO_EXPORT DocIdResult_t zelto_collection_insert_value(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                         uint8_t const *doc_cbor, size_t doc_cbor_len,
                                                         WriteStrategy_t write_strategy, char_p_ref_t log_hint,
                                                         CWriteTransaction_t const *write_txn);
ZELTO_EXPORT FfiResult_slice_boxed_uint8_t zeltoffi_try_collection_insert_value(
    Zelto_t const *zelto, char_p_ref_t coll_name, uint8_t const *doc_cbor, size_t doc_cbor_len,
    WriteStrategy_t write_strategy, char_p_ref_t log_hint, CWriteTransaction_t const *write_txn);

/* Write document handles back in the transaction. The handles (and the
 * list) are consumed in every outcome. update_multiple stops at the first
 * failure; what it wrote before stays in the transaction. */
ZELTO_EXPORT int32_t zelto_collection_update(Zelto_t const *zelto, char_p_ref_t coll_name,
                                             CWriteTransaction_t const *write_txn, CDocument_t *document);
ZELTO_EXPORT int32_t zelto_collection_update_multiple(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                      CWriteTransaction_t const *write_txn,
                                                      Vec_CDocument_ptr_t documents);

/* Removal writes a tombstone; eviction drops the local copy without one. The
 * value says whether a document was there. */
ZELTO_EXPORT BoolResult_t zelto_collection_remove(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                  CWriteTransaction_t const *write_txn, uint8_t const *id,
                                                  size_t id_len);
ZELTO_EXPORT FfiResult_bool_t zeltoffi_try_collection_remove(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                             CWriteTransaction_t const *write_txn, uint8_t const *id,
                                                             size_t id_len);
ZELTO_EXPORT BoolResult_t zelto_collection_evict(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                 CWriteTransaction_t const *write_txn, uint8_t const *id,
                                                 size_t id_len);
ZELTO_EXPORT FfiResult_bool_t zeltoffi_try_collection_evict(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                            CWriteTransaction_t const *write_txn, uint8_t const *id,
                                                            size_t id_len);

/* By a list of ids (duplicates count once): the ids taken out. Free each id
 * with zelto_c_bytes_free, then the list with zelto_sparse_vec_ids_free. */
ZELTO_EXPORT CDocIdsResult_t zelto_collection_remove_by_ids(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                            CWriteTransaction_t const *write_txn,
                                                            slice_ref_uint8_t const *ids, size_t ids_count);
ZELTO_EXPORT CDocIdsResult_t zelto_collection_evict_by_ids(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                           CWriteTransaction_t const *write_txn,
                                                           slice_ref_uint8_t const *ids, size_t ids_count);
ZELTO_EXPORT FfiResult_Vec_slice_boxed_uint8_t zeltoffi_try_collection_evict_by_ids(
    Zelto_t const *zelto, char_p_ref_t coll_name, CWriteTransaction_t const *write_txn, slice_ref_uint8_t const *ids,
    size_t ids_count);

/* Selects with a query in the older language ("$args.<name>" placeholders
 * take the CBOR map `query_args_cbor`, NULL for none), ordered by the terms
 * (first most significant), skipping `offset` and keeping at most `limit`
 * (negative: no limit). exec reads in `write_txn` when given (its own writes
 * are seen), else in a read transaction of its own. Statuses: 50331650 the
 * query does not compile; 1 or 2 the arguments are not a CBOR map; 50331649
 * "Failed to sort query"; 2989 the instance is closed; -1 store failures. */
ZELTO_EXPORT DocumentsResult_t zelto_collection_exec_query_str(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                               CWriteTransaction_t const *write_txn, char_p_ref_t query,
                                                               uint8_t const *query_args_cbor, size_t query_args_len,
                                                               COrderByParam_t const *order_by, size_t order_by_len,
                                                               int32_t limit, uint32_t offset);
/* Remove or evict what the query selects (in sorted order) in `write_txn`. */
ZELTO_EXPORT CDocIdsResult_t zelto_collection_remove_query_str(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                               CWriteTransaction_t const *write_txn, char_p_ref_t query,
                                                               uint8_t const *query_args_cbor, size_t query_args_len,
                                                               COrderByParam_t const *order_by, size_t order_by_len,
                                                               int32_t limit, uint32_t offset);
ZELTO_EXPORT CDocIdsResult_t zelto_collection_evict_query_str(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                              CWriteTransaction_t const *write_txn, char_p_ref_t query,
                                                              uint8_t const *query_args_cbor, size_t query_args_len,
                                                              COrderByParam_t const *order_by, size_t order_by_len,
                                                              int32_t limit, uint32_t offset);
ZELTO_EXPORT FfiResult_Vec_slice_boxed_uint8_t zeltoffi_try_collection_evict_query_str(
    Zelto_t const *zelto, char_p_ref_t coll_name, CWriteTransaction_t const *write_txn, char_p_ref_t query,
    uint8_t const *query_args_cbor, size_t query_args_len, COrderByParam_t const *order_by, size_t order_by_len,
    int32_t limit, uint32_t offset);

/* ---- end of older collections ---- */

/* ---- Sync subscriptions ---- */

/* A sync subscription tells the instance which documents it wants from other
 * peers: a ZQL SELECT over one collection. Registering an equal statement
 * twice keeps one subscription with two handles; it goes with its last
 * handle. Freeing a handle never cancels its subscription. */

/* A subscription handle. Opaque; free with zeltoffi_sync_subscription_free.
 * It keeps the instance's state alive while it lives. */
typedef struct FfiSyncSubscription FfiSyncSubscription_t;

ZELTO_DECLARE_FFI_RESULT(FfiResult_FfiSyncSubscription_ptr, FfiSyncSubscription_t *);

/* Priorities a host may choose; any other value is refused. */
typedef int32_t FfiSyncPriority_t;
enum {
  FFI_SYNC_PRIORITY_HIGH = 0,
  FFI_SYNC_PRIORITY_NORMAL = 1,
  FFI_SYNC_PRIORITY_LOW = 2,
  FFI_SYNC_PRIORITY_BACKGROUND = 3
};

/* Registration options; `unused` is not read. */
typedef struct FfiSyncSubscriptionOptions {
  FfiSyncPriority_t priority;
  uint8_t unused;
} FfiSyncSubscriptionOptions_t;

typedef struct Vec_FfiSyncSubscription_ptr {
  FfiSyncSubscription_t **ptr;
  size_t len;
  size_t cap;
} Vec_FfiSyncSubscription_ptr_t;

/* The default options: priority Normal. */
ZELTO_EXPORT FfiSyncSubscriptionOptions_t zeltoffi_sync_subscription_options_make(void);

/* Registers `query` (a ZQL SELECT over one collection, UTF-8) with its named
 * arguments (`args_cbor`, one CBOR map; a NULL `ptr` means none), with
 * priority Normal or the options' priority. Failures:
 * FFI_ERROR_CODE_ZQL_UNSUPPORTED (not a SELECT, or a restricted form),
 * FFI_ERROR_CODE_ZQL_QUERY_COMPILATION, FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS,
 * FFI_ERROR_CODE_UNKNOWN (a NULL argument, a priority out of range, or the
 * instance is closed). */
ZELTO_EXPORT FfiResult_FfiSyncSubscription_ptr_t zeltoffi_sync_register_subscription_throws(
    Zelto_t const *zelto, char_p_ref_t query, slice_ref_uint8_t args_cbor);
ZELTO_EXPORT FfiResult_FfiSyncSubscription_ptr_t zeltoffi_sync_register_subscription_with_options_throws(
    Zelto_t const *zelto, char_p_ref_t query, slice_ref_uint8_t args_cbor, FfiSyncSubscriptionOptions_t options);

/* Removes this handle's registration; twice, or after close, does nothing. */
ZELTO_EXPORT void zeltoffi_sync_subscription_cancel(FfiSyncSubscription_t const *subscription);

/* True once the handle's registration is gone (or the instance is closed). */
ZELTO_EXPORT bool zeltoffi_sync_subscription_is_cancelled(FfiSyncSubscription_t const *subscription);

/* The handle's 16-byte id. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_sync_subscription_id(FfiSyncSubscription_t const *subscription);

/* The priority the handle registered with. */
ZELTO_EXPORT FfiSyncPriority_t zeltoffi_sync_subscription_priority(FfiSyncSubscription_t const *subscription);

/* A copy of the query. Free with zelto_c_string_free. */
ZELTO_EXPORT char_p_boxed_t zeltoffi_sync_subscription_query_string(FfiSyncSubscription_t const *subscription);

/* A copy of the arguments as given (CBOR), or as compact JSON text without a
 * terminator; a NULL `ptr` when there are none. Free with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_sync_subscription_query_arguments_cbor(
    FfiSyncSubscription_t const *subscription);
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_sync_subscription_query_arguments_json(
    FfiSyncSubscription_t const *subscription);

/* Frees the handle (not the subscription); NULL is ignored. */
ZELTO_EXPORT void zeltoffi_sync_subscription_free(FfiSyncSubscription_t *subscription);

/* One new handle per live user registration; empty once the instance is
 * closed. Free each handle, then the vector with
 * zeltoffi_sync_subscriptions_free_sparse (which frees the array only). */
ZELTO_EXPORT Vec_FfiSyncSubscription_ptr_t zeltoffi_sync_subscriptions(Zelto_t const *zelto);
ZELTO_EXPORT void zeltoffi_sync_subscriptions_free_sparse(Vec_FfiSyncSubscription_ptr_t subscriptions);

/* ---- end of sync subscriptions ---- */

/* ---- Older subscriptions ---- */

/* Older subscriptions have no handle: one is added, and removed again, by
 * describing it with the same components - collection name, query in the
 * older language ("$args.<name>" placeholders take the CBOR map
 * `query_args_cbor`, NULL for none), ORDER BY terms (`order_by` must not be
 * NULL), limit (negative: none) and offset. The subscription keeps limit +
 * offset documents and no offset; with no limit it keeps every match. A
 * query written zql(...) is the ZQL SELECT it carries and is listed by
 * zeltoffi_sync_subscriptions; other older queries are not listed. Adding
 * twice needs two removals; removing what is not subscribed succeeds.
 * Statuses: 0; 50331650 the query does not compile; 1 or 2 the arguments are
 * not a CBOR map; -1 a NULL instance or collection name, or a closed
 * instance ("Attempted to ... after the Zelto instance was closed"). */
ZELTO_EXPORT FfiError_t *zeltoffi_try_add_subscription(Zelto_t const *zelto, char_p_ref_t coll_name, char_p_ref_t query,
                                                       uint8_t const *query_args_cbor, size_t query_args_len,
                                                       COrderByParam_t const *order_by, size_t order_by_len,
                                                       int32_t limit, uint32_t offset);
ZELTO_EXPORT int32_t zelto_add_subscription(Zelto_t const *zelto, char_p_ref_t coll_name, char_p_ref_t query,
                                            uint8_t const *query_args_cbor, size_t query_args_len,
                                            COrderByParam_t const *order_by, size_t order_by_len, int32_t limit,
                                            uint32_t offset);
ZELTO_EXPORT FfiError_t *zeltoffi_try_remove_subscription(Zelto_t const *zelto, char_p_ref_t coll_name,
                                                          char_p_ref_t query, uint8_t const *query_args_cbor,
                                                          size_t query_args_len, COrderByParam_t const *order_by,
                                                          size_t order_by_len, int32_t limit, uint32_t offset);
ZELTO_EXPORT int32_t zelto_remove_subscription(Zelto_t const *zelto, char_p_ref_t coll_name, char_p_ref_t query,
                                               uint8_t const *query_args_cbor, size_t query_args_len,
                                               COrderByParam_t const *order_by, size_t order_by_len, int32_t limit,
                                               uint32_t offset);

/* A copy of an older subscription's components, to remove it later. Opaque. */
typedef struct LegacySubscriptionHandle LegacySubscriptionHandle_t;

typedef struct LegacySubscriptionHandleResult {
  int32_t status_code;
  LegacySubscriptionHandle_t *handle; /* NULL only when the input was refused */
} LegacySubscriptionHandleResult_t;

/* Adds as zelto_add_subscription; the handle comes back whatever the status. */
ZELTO_EXPORT LegacySubscriptionHandleResult_t zelto_add_subscription_with_easier_unregistering(
    Zelto_t const *zelto, char_p_ref_t coll_name, char_p_ref_t query, uint8_t const *query_args_cbor,
    size_t query_args_len, COrderByParam_t const *order_by, size_t order_by_len, int32_t limit, uint32_t offset);
/* Removes the handle's subscription (the status of the removal) and frees
 * the handle in every case; a NULL handle is refused with -1. */
ZELTO_EXPORT int32_t zelto_unregister_and_free_legacy_subscription(Zelto_t const *zelto,
                                                                   LegacySubscriptionHandle_t *handle);

/* A ZQL SELECT subscribed as zeltoffi_sync_register_subscription_throws does,
 * without a handle; removal takes one registration of an equal statement
 * (same text and argument bytes) of its collection. */
ZELTO_EXPORT FfiError_t *zeltoffi_try_add_sync_subscription(Zelto_t const *zelto, char_p_ref_t query,
                                                            uint8_t const *query_args_cbor, size_t query_args_len);
ZELTO_EXPORT FfiError_t *zeltoffi_try_remove_sync_subscription(Zelto_t const *zelto, char_p_ref_t query,
                                                               uint8_t const *query_args_cbor, size_t query_args_len);

/* ---- end of older subscriptions ---- */

/* ---- Attachments ---- */

/* Attachments are byte contents stored by content hash: their id is a
 * BLAKE3 hash of the content. The files live in the sub-directory
 * "zelto_attachments" of the persistence directory. These functions use the
 * older status style: 0 is success, and most failures leave a message for
 * zelto_error_message. Once the instance is closed they fail with the
 * message "Attempted to <action> after the Zelto instance was closed". */

/* One stored, complete attachment. Opaque; free with
 * zelto_free_attachment_handle. */
typedef struct AttachmentHandle AttachmentHandle_t;

/* Filled by the creating functions: the id's bytes (free with
 * zelto_c_bytes_free), the content length and a handle. */
typedef struct Attachment {
  slice_boxed_uint8_t id;
  uint64_t len;
  AttachmentHandle_t *handle;
} Attachment_t;

typedef struct CancelTokenResult {
  int32_t status;
  uint64_t cancel_token;
} CancelTokenResult_t;

typedef struct AttachmentHandleResult {
  int32_t status;
  AttachmentHandle_t *handle;
} AttachmentHandleResult_t;

typedef struct AttachmentDataResult {
  int8_t status;
  slice_boxed_uint8_t data;
} AttachmentDataResult_t;

/* What happens to the host's file: it is copied (1) and left in place, or
 * moved into the store (0, the default, 2 or any other value). */
typedef uint32_t AttachmentFileOperation_t;
enum {
  ATTACHMENT_FILE_OPERATION_DEFAULT = 0,
  ATTACHMENT_FILE_OPERATION_COPY = 1,
  ATTACHMENT_FILE_OPERATION_MOVE = 2
};

/* Stores `len` bytes. 0 success (`*attachment` filled), 1 failure. */
ZELTO_EXPORT int32_t zelto_new_attachment_from_bytes(Zelto_t const *zelto, uint8_t const *bytes, size_t len,
                                                     Attachment_t *attachment);

/* Stores the content of the file at `path`. 0 success, 2 the file does not
 * exist, 3 permission denied, 1 any other failure. Content the store already holds is not written again, and a
 * move then leaves the source in place. */
ZELTO_EXPORT int32_t zelto_new_attachment_from_file(Zelto_t const *zelto, char_p_ref_t path,
                                                    AttachmentFileOperation_t file_operation,
                                                    Attachment_t *attachment);

/* Delivers the attachment to the callbacks once it is complete, on the
 * instance's "attachment" callback thread: on_complete receives a handle the
 * host owns. `retain` and `release` may be NULL; every reference the library
 * takes with `retain` it gives back with `release`. Status 0 (the token
 * cancels the delivery; 0 means nothing is pending), 1 failure (a required
 * callback missing among them), 2 invalid id (no callback is called), 3
 * attachment not found. */
ZELTO_EXPORT CancelTokenResult_t zelto_resolve_attachment(
    Zelto_t const *zelto, uint8_t const *id, size_t id_len, void *context, void (*retain)(void *context),
    void (*release)(void *context), void (*on_complete)(void *context, AttachmentHandle_t *handle),
    void (*on_progress)(void *context, uint64_t downloaded, uint64_t total), void (*on_deleted)(void *context));

/* 0 success, 1 failure, 2 invalid id, 3 the token was never issued. */
ZELTO_EXPORT int32_t zelto_cancel_resolve_attachment(Zelto_t const *zelto, uint8_t const *id, size_t id_len,
                                                     uint64_t cancel_token);

/* 0 complete (handle set), -1 failure, -2 invalid id, -3 not found, -4
 * known but incomplete. Leaves no message. */
ZELTO_EXPORT AttachmentHandleResult_t zelto_get_attachment_status(Zelto_t const *zelto, uint8_t const *id,
                                                                  size_t id_len);

/* The content: status 0, or -1 and an empty slice. Free with
 * zelto_c_bytes_free. */
ZELTO_EXPORT AttachmentDataResult_t zelto_get_complete_attachment_data(Zelto_t const *zelto,
                                                                       AttachmentHandle_t const *handle);

/* The absolute path of the attachment's file (read it, never change it).
 * Free with zelto_c_string_free; NULL for an invalid argument. A store
 * opened with a passphrase keeps its attachments encrypted under names of
 * its own, so no file lies at that path: read the content with
 * zelto_get_complete_attachment_data. */
ZELTO_EXPORT char_p_boxed_t zelto_get_complete_attachment_path(Zelto_t const *zelto,
                                                               AttachmentHandle_t const *handle);

/* NULL is ignored. */
ZELTO_EXPORT void zelto_free_attachment_handle(AttachmentHandle_t *handle);

/* ---- end of attachments ---- */

/* ---- Document ids, hashes, encryption and timeseries ---- */

typedef struct HashResult {
  int32_t status_code;
  uint64_t hash;
} HashResult_t;

/* `mnemonic` is NULL unless the status is 0; free it with zelto_c_string_free. */
typedef struct MnemonicResult {
  int32_t status_code;
  char_p_boxed_t mnemonic;
} MnemonicResult_t;

ZELTO_DECLARE_FFI_RESULT(FfiResult_char_p_boxed, char_p_boxed_t);

/* Validates a document id given as CBOR: 0 valid, 1 invalid (message "Error
 * reading document ID." or "Invalid value in document ID. ..."), 2 over the
 * size limit. On 0 `*canonical_out` gets a NULL `ptr` when the input is
 * already canonical, else the canonical CBOR (free with zelto_c_bytes_free). */
ZELTO_EXPORT int32_t zelto_validate_document_id(uint8_t const *id_cbor, size_t id_cbor_len,
                                                slice_boxed_uint8_t *canonical_out);

/* XXH3-64 (seed 0) over the 64-bit summary hash of each document (8 bytes,
 * little-endian), in the given order; the mnemonic writes the 8 bytes of that
 * hash (little-endian) as six words "w-w-w--w-w-w". */
ZELTO_EXPORT HashResult_t zelto_documents_hash(CDocument_t const *const *documents, size_t documents_len);
ZELTO_EXPORT MnemonicResult_t zelto_documents_hash_mnemonic(CDocument_t const *const *documents,
                                                            size_t documents_len);

/* The hash of what older-language queries select, query i running on
 * collection i (pairs up to the shorter list), read in one read transaction.
 * Failures: FFI_ERROR_CODE_ZQL_QUERY_COMPILATION, FFI_ERROR_CODE_STORE_DATABASE,
 * FFI_ERROR_CODE_UNKNOWN once the instance is closed; the `zelto_` forms
 * return the older status. */
ZELTO_EXPORT FfiResult_uint64_t zeltoffi_try_queries_hash(Zelto_t const *zelto, char_p_ref_t const *coll_names,
                                                          size_t coll_names_len, char_p_ref_t const *queries,
                                                          size_t queries_len);
ZELTO_EXPORT FfiResult_char_p_boxed_t zeltoffi_try_queries_hash_mnemonic(Zelto_t const *zelto,
                                                                         char_p_ref_t const *coll_names,
                                                                         size_t coll_names_len,
                                                                         char_p_ref_t const *queries,
                                                                         size_t queries_len);
ZELTO_EXPORT HashResult_t zelto_queries_hash(Zelto_t const *zelto, char_p_ref_t const *coll_names,
                                             size_t coll_names_len, char_p_ref_t const *queries, size_t queries_len);
ZELTO_EXPORT MnemonicResult_t zelto_queries_hash_mnemonic(Zelto_t const *zelto, char_p_ref_t const *coll_names,
                                                          size_t coll_names_len, char_p_ref_t const *queries,
                                                          size_t queries_len);

/* Whether the store's database file is encrypted; false once the instance
 * is closed. */
ZELTO_EXPORT bool zelto_is_encrypted(Zelto_t const *zelto);

/* Older constructor with a storage passphrase (NULL for none); takes the
 * identity configuration. NULL on failure with `*status` set: 0x2000001 wrong
 * passphrase, 0x2000002 passphrase given for an unencrypted store, 0x2000003
 * passphrase missing, 0x1000001 directory locked, else 1 (or the older status
 * an internal error carries); the message is left for zelto_error_message. */
ZELTO_EXPORT Zelto_t *zelto_experimental_make_with_passphrase(char_p_ref_t working_directory,
                                                              IdentityConfig_t *identity_config,
                                                              char_p_ref_t passphrase, int32_t *status);

/* Inserts an event into the timeseries named `coll_name` (collection "$TS_"
 * + name): its id is the 8 label bytes (big-endian) and `nanos` (at most
 * 999999999), its value a CBOR object. In `write_txn` when given, else in a
 * write transaction of its own, committed. 0, or the older status (-1, -202
 * for timeseries errors) with the message. */
ZELTO_EXPORT int32_t zelto_insert_timeseries_event(Zelto_t const *zelto, uint8_t const *label, uint32_t nanos,
                                                   char_p_ref_t coll_name, uint8_t const *value_cbor,
                                                   size_t value_cbor_len, CWriteTransaction_t const *write_txn);

/* ---- end of document ids, hashes, encryption and timeseries ---- */

/* ------------------------------------------------------------------------
 * Data streams (preview).
 *
 * A host exchanges its own byte messages with other peers over the overlay's
 * QUIC links, on named topics: one side binds a topic and receives stream
 * candidates, the other connects to it; both then hold a stream on which they
 * send messages and receive them through a callback.
 *
 * Every interface value below is a reference-counted object: a data pointer
 * `ptr` followed inline by its function table, which begins with
 * `release_vptr` (give one reference back) and `retain_vptr` (take one more and
 * return the data pointer of the copy). Every copy is released exactly once.
 * Callbacks run on library threads unless said otherwise; a callback given
 * with a NULL `env_ptr` or `call` is reported on standard error and never
 * called.
 * ------------------------------------------------------------------------ */

/* A topic: byte 0 the length (1 to 15), bytes 1 to 15 the text (ASCII letters,
 * digits, spaces and underscores). */
typedef struct Topic {
  uint8_t bytes[16];
} Topic_t;

/* A peer's public key, owned by whoever received it: free it with
 * zeltoffi_peer_pubkey_delete. */
typedef struct FfiPeerPubkey FfiPeerPubkey_t;

/* A received message, owned by the receive callback's host. */
typedef struct FfiInbound FfiInbound_t;

/* 0 unreliable (each message one datagram), 1 reliable (an ordered stream);
 * only bit 0 is read. */
typedef uint8_t Reliability_t;
enum { ZELTO_RELIABILITY_UNRELIABLE = 0, ZELTO_RELIABILITY_RELIABLE = 1 };

/* 0 open, 1 closed by the remote, 2 closed locally. */
typedef uint8_t StreamStatus_t;
enum { ZELTO_STREAM_STATUS_OPEN = 0, ZELTO_STREAM_STATUS_CLOSED_BY_REMOTE = 1, ZELTO_STREAM_STATUS_CLOSED_BY_LOCAL = 2 };

/* 1 pending; then exactly one of 2 sent, 3 failed, 4 cancelled. */
typedef uint8_t SendStatus_t;
enum { ZELTO_SEND_STATUS_PENDING = 1, ZELTO_SEND_STATUS_SENT = 2, ZELTO_SEND_STATUS_FAILED = 3,
       ZELTO_SEND_STATUS_CANCELLED = 4 };

/* 0 topic already bound, 1 invalid topic, 2 internal error. */
typedef uint8_t BindError_t;

/* Why a connect was rejected: 0 invalid target, 1 peer not found, 2 connection
 * rejected, 3 invalid topic, 4 handshake timed out, 5 handshake failed, 6
 * internal error, 7 connection cancelled. */
typedef uint8_t ConnectionError_t;

ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_SendStatus, void, SendStatus_t);
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_StreamStatus, void, StreamStatus_t);
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_FfiInbound_ptr, void, FfiInbound_t *);

typedef struct SendHandleVTable {
  void (*release_vptr)(void *ptr);
  void *(*retain_vptr)(void const *ptr);
  bool (*cancel)(void const *ptr);
  SendStatus_t (*poll)(void const *ptr);
  void (*set_on_change)(void const *ptr, BoxDynFnMut1_void_SendStatus_t callback, bool append);
} SendHandleVTable_t;

/* The fate of one sent message. */
typedef struct SendHandle {
  void *ptr;
  SendHandleVTable_t vtable;
} SendHandle_t;

typedef struct StreamVTable {
  void (*release_vptr)(void *ptr);
  void *(*retain_vptr)(void const *ptr);
  FfiPeerPubkey_t *(*peer_pubkey)(void const *ptr);
  Topic_t (*topic)(void const *ptr);
  SendHandle_t (*send)(void const *ptr, Bytes_t const *payload);
  StreamStatus_t (*current_status)(void const *ptr);
  void (*add_on_close)(void const *ptr, BoxDynFnMut1_void_StreamStatus_t callback);
  uint64_t (*max_send_size)(void const *ptr);
  uint64_t (*type_id)(void const *ptr);
} StreamVTable_t;

/* An open stream. Absent when `ptr` is NULL. */
typedef struct Stream {
  void *ptr;
  StreamVTable_t vtable;
} Stream_t;

/* What an open gives: `opened` is false when the candidate had been opened
 * before, and `stream` is then absent. */
typedef struct StreamOpenResult {
  bool opened;
  Stream_t stream;
} StreamOpenResult_t;

typedef struct StreamCandidateVTable {
  void (*release_vptr)(void *ptr);
  void *(*retain_vptr)(void const *ptr);
  FfiPeerPubkey_t *(*peer_pubkey)(void const *ptr);
  Topic_t (*topic)(void const *ptr);
  Bytes_t (*arguments)(void const *ptr);
  StreamOpenResult_t (*open)(void const *ptr, BoxDynFnMut1_void_FfiInbound_ptr_t on_receive, Bytes_t reply_arguments);
  uint64_t (*type_id)(void const *ptr);
} StreamCandidateVTable_t;

typedef struct StreamCandidateInner {
  void *ptr;
  StreamCandidateVTable_t vtable;
} StreamCandidateInner_t;

/* A stream offered to the host: an incoming one on a bound topic, or the
 * answer to a connect. It opens at most once. */
typedef struct StreamCandidate {
  StreamCandidateInner_t stream;
} StreamCandidate_t;

/* A connect's outcome: when `ok`, `accepted` holds the candidate; otherwise the
 * first byte of the payload area is the ConnectionError_t code. */
typedef struct ConnectionResult {
  bool ok;
  union {
    StreamCandidate_t accepted;
    ConnectionError_t error;
  };
} ConnectionResult_t;

ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_StreamCandidate, void, StreamCandidate_t);
ZELTO_DECLARE_BOX_DYN_FN_MUT1(BoxDynFnMut1_void_ConnectionResult, void, ConnectionResult_t);

typedef struct AcceptorVTable {
  void (*release_vptr)(void *ptr);
  void *(*retain_vptr)(void const *ptr);
  Topic_t (*topic)(void const *ptr);
  Reliability_t (*reliability)(void const *ptr);
} AcceptorVTable_t;

typedef struct AcceptorInner {
  void *ptr;
  AcceptorVTable_t vtable;
} AcceptorInner_t;

/* A bound topic; the last release unbinds it. */
typedef struct Acceptor {
  AcceptorInner_t inner;
} Acceptor_t;

/* A bind's outcome: when `ok`, `acceptor`; otherwise the first byte of the
 * payload area is the BindError_t code. */
typedef struct BindResult {
  bool ok;
  union {
    Acceptor_t acceptor;
    BindError_t error;
  };
} BindResult_t;

typedef struct ConnectionHandleVTable {
  void (*release_vptr)(void *ptr);
  void *(*retain_vptr)(void const *ptr);
  void (*cancel)(void const *ptr);
} ConnectionHandleVTable_t;

/* The handle of a connect attempt. */
typedef struct ConnectionHandle {
  void *ptr;
  ConnectionHandleVTable_t vtable;
} ConnectionHandle_t;

typedef struct EndpointVTable {
  void (*release_vptr)(void *ptr);
  void *(*retain_vptr)(void const *ptr);
  BindResult_t (*bind_topic)(void const *ptr, uint8_t const *topic, size_t topic_len, Reliability_t reliability,
                             BoxDynFnMut1_void_StreamCandidate_t on_candidate);
  ConnectionHandle_t (*connect)(void const *ptr, uint8_t const *peer_key, size_t peer_key_len, uint8_t const *topic,
                                size_t topic_len, Reliability_t reliability, bool flag, uint32_t value,
                                Bytes_t arguments, BoxDynFnMut1_void_ConnectionResult_t on_result);
  uint64_t (*type_id)(void const *ptr);
} EndpointVTable_t;

/* The instance's data-stream endpoint. */
typedef struct Endpoint {
  void *ptr;
  EndpointVTable_t vtable;
} Endpoint_t;

ZELTO_DECLARE_FFI_RESULT(FfiResult_Endpoint, Endpoint_t);

/* A new reference to the instance's data-stream endpoint. Fails with
 * FFI_ERROR_CODE_TRANSPORT while the overlay does not run: the system
 * parameter network_enable_ovl must be true before sync starts. */
ZELTO_EXPORT FfiResult_Endpoint_t zeltoffi_get_preview_datastreams(Zelto_t const *zelto);
ZELTO_EXPORT Endpoint_t zeltoffi_endpoint_retain(Endpoint_t const *endpoint);
ZELTO_EXPORT void zeltoffi_endpoint_release(Endpoint_t endpoint);

/* Binds a topic; `on_candidate` receives every incoming stream on it, a
 * candidate the host owns (it opens or releases it). */
ZELTO_EXPORT BindResult_t zeltoffi_endpoint_bind_topic(Endpoint_t const *endpoint, uint8_t const *topic,
                                                       size_t topic_len, Reliability_t reliability,
                                                       BoxDynFnMut1_void_StreamCandidate_t on_candidate);
ZELTO_EXPORT bool zeltoffi_bind_result_is_ok(BindResult_t const *result);
/* The acceptor of an ok result; an error result ends the process. */
ZELTO_EXPORT Acceptor_t zeltoffi_bind_result_unwrap(BindResult_t result);
/* The debug text (not NUL-terminated); free it with zelto_c_bytes_free. */
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_bind_result_to_cstr(BindResult_t const *result);
ZELTO_EXPORT Topic_t zeltoffi_acceptor_topic(Acceptor_t const *acceptor);
ZELTO_EXPORT Reliability_t zeltoffi_acceptor_reliability(Acceptor_t const *acceptor);
ZELTO_EXPORT Acceptor_t zeltoffi_acceptor_retain(Acceptor_t const *acceptor);
ZELTO_EXPORT void zeltoffi_acceptor_release(Acceptor_t acceptor);

/* Connects to the peer whose key text is given, on a topic. `flag` and
 * `value` go to the link unchanged; `arguments` (optional) reach the accepting
 * side with the candidate. `on_result` is called exactly once with a result
 * the host owns: at once on this thread for a key that does not parse (peer
 * not found) or an invalid topic, else later. Releasing the handle cancels an
 * attempt still running. */
ZELTO_EXPORT ConnectionHandle_t zeltoffi_endpoint_connect(Endpoint_t const *endpoint, uint8_t const *peer_key,
                                                          size_t peer_key_len, uint8_t const *topic,
                                                          size_t topic_len, Reliability_t reliability, bool flag,
                                                          uint32_t value, Bytes_t arguments,
                                                          BoxDynFnMut1_void_ConnectionResult_t on_result);
ZELTO_EXPORT bool zeltoffi_connection_result_is_ok(ConnectionResult_t const *result);
/* The candidate of an ok result; an error result ends the process. */
ZELTO_EXPORT StreamCandidate_t zeltoffi_connection_result_unwrap(ConnectionResult_t result);
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_connection_result_to_cstr(ConnectionResult_t const *result);
ZELTO_EXPORT void zeltoffi_connection_handle_cancel(ConnectionHandle_t const *handle);
ZELTO_EXPORT ConnectionHandle_t zeltoffi_connection_handle_retain(ConnectionHandle_t const *handle);
/* Cancels an attempt still running, then releases the handle. */
ZELTO_EXPORT void zeltoffi_connection_handle_release(ConnectionHandle_t handle);

ZELTO_EXPORT FfiPeerPubkey_t *zeltoffi_stream_candidate_peer_pubkey(StreamCandidate_t const *candidate);
ZELTO_EXPORT Topic_t zeltoffi_stream_candidate_topic(StreamCandidate_t const *candidate);
/* A new reference to the connect's arguments, or the absent buffer. */
ZELTO_EXPORT Bytes_t zeltoffi_stream_candidate_arguments(StreamCandidate_t const *candidate);
/* Opens the candidate; `on_receive` gets each message as an FfiInbound_t the
 * host owns. A second open releases its arguments and gives `opened` false. */
ZELTO_EXPORT StreamOpenResult_t zeltoffi_stream_candidate_open(StreamCandidate_t const *candidate,
                                                               BoxDynFnMut1_void_FfiInbound_ptr_t on_receive,
                                                               Bytes_t reply_arguments);
ZELTO_EXPORT StreamOpenResult_t zeltoffi_stream_candidate_open_write_only(StreamCandidate_t const *candidate,
                                                                          Bytes_t reply_arguments);
ZELTO_EXPORT StreamCandidate_t zeltoffi_stream_candidate_retain(StreamCandidate_t const *candidate);
ZELTO_EXPORT void zeltoffi_stream_candidate_release(StreamCandidate_t candidate);

ZELTO_EXPORT FfiPeerPubkey_t *zeltoffi_stream_peer_pubkey(Stream_t const *stream);
ZELTO_EXPORT Topic_t zeltoffi_stream_topic(Stream_t const *stream);
/* Sends the buffer (the library takes its own copy; the host keeps its
 * buffer). */
ZELTO_EXPORT SendHandle_t zeltoffi_stream_send(Stream_t const *stream, Bytes_t const *payload);
ZELTO_EXPORT SendHandle_t zeltoffi_stream_send_slice(Stream_t const *stream, slice_ref_uint8_t payload);
ZELTO_EXPORT StreamStatus_t zeltoffi_stream_current_status(Stream_t const *stream);
/* The largest payload one send may carry now; 0 once the stream has closed. */
ZELTO_EXPORT uint64_t zeltoffi_stream_max_send_size(Stream_t const *stream);
/* `callback` receives the close status once; on a closed stream it is called
 * at once, on this thread, with 1, and released. */
ZELTO_EXPORT void zeltoffi_stream_add_on_close(Stream_t const *stream, BoxDynFnMut1_void_StreamStatus_t callback);
ZELTO_EXPORT Stream_t zeltoffi_stream_retain(Stream_t const *stream);
ZELTO_EXPORT void zeltoffi_stream_release(Stream_t stream);

/* A new reference to the message's payload. */
ZELTO_EXPORT Bytes_t zeltoffi_inbound_payload(FfiInbound_t const *inbound);
ZELTO_EXPORT Bytes_t zeltoffi_inbound_retain(FfiInbound_t const *inbound);
ZELTO_EXPORT void zeltoffi_inbound_release(FfiInbound_t *inbound);

ZELTO_EXPORT SendStatus_t zeltoffi_send_handle_poll(SendHandle_t const *handle);
/* True when the send was pending and is now cancelled. */
ZELTO_EXPORT bool zeltoffi_send_handle_cancel(SendHandle_t const *handle);
/* Installs `callback`; when the status is already final it is first called at
 * once with it. With `append` both the installed and the new callback stay
 * (called in installation order); otherwise the old one is released.
 * Callbacks are called without any lock of the handle held. */
ZELTO_EXPORT void zeltoffi_send_handle_set_on_change(SendHandle_t const *handle,
                                                     BoxDynFnMut1_void_SendStatus_t callback, bool append);
ZELTO_EXPORT SendHandle_t zeltoffi_send_handle_retain(SendHandle_t const *handle);
ZELTO_EXPORT void zeltoffi_send_handle_release(SendHandle_t handle);

/* A peer key from its text ("pk" then base64); `present` is false for any
 * other text. */
typedef struct FfiPeerPubkeyOption {
  bool present;
  FfiPeerPubkey_t *key;
} FfiPeerPubkeyOption_t;
ZELTO_EXPORT FfiPeerPubkeyOption_t zeltoffi_peer_pubkey_from_str(uint8_t const *text, size_t len);
ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_peer_pubkey_to_cstr(FfiPeerPubkey_t const *key);
ZELTO_EXPORT FfiPeerPubkey_t *zeltoffi_peer_pubkey_clone(FfiPeerPubkey_t const *key);
ZELTO_EXPORT void zeltoffi_peer_pubkey_delete(FfiPeerPubkey_t *key);

/* The topic's text inside the topic value. */
ZELTO_EXPORT slice_ref_uint8_t zeltoffi_topic_as_str(Topic_t const *topic);

/* "__playgroundProvider": the name of the development identity provider. */
ZELTO_EXPORT char const *zeltoffi_ZELTO_DEVELOPMENT_PROVIDER(void);

/* ---- end of data streams ---- */

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_H */
