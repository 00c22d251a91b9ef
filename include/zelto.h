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

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_H */
