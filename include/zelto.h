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
 * wrong or extraneous passphrase), FFI_ERROR_CODE_IO_OPERATION_FAILED. */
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
 * the instance's release thread. */
typedef uint32_t ConditionSource_t;
typedef uint32_t TransportCondition_t;
ZELTO_EXPORT void zelto_register_transport_condition_changed_callback(
    Zelto_t *zelto, void *context, void (*retain)(void *context), void (*release)(void *context),
    void (*callback)(void *context, ConditionSource_t source, TransportCondition_t condition));

/* ---- end of instances ---- */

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

/* ---- end of explicit transactions ---- */

/* ---- Store observers ---- */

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

/* ---- end of older live queries ---- */

/* ---- Older transactions ---- */

/* ---- end of older transactions ---- */

/* ---- Documents ---- */

/* ---- end of documents ---- */

/* ---- Older collections ---- */

/* ---- end of older collections ---- */

/* ---- Sync subscriptions ---- */

/* ---- end of sync subscriptions ---- */

/* ---- Older subscriptions ---- */

/* ---- end of older subscriptions ---- */

/* ---- Attachments ---- */

/* ---- end of attachments ---- */

/* ---- Document ids, hashes, encryption and timeseries ---- */

/* ---- end of document ids, hashes, encryption and timeseries ---- */

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_H */
