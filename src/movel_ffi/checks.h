#pragma once
// Argument checks of exported functions. Each invalid field is reported on
// standard error with one line:
//   Encountered invalid bit-pattern for field `.NAME` of type `TYPE`: got `[00, 00, ...]`
// The caller then treats the argument as absent or fails the call; nothing is
// ever read or freed through an invalid pointer.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "zelto.h"

namespace zelto::movel_ffi {

// "[0a, ff]": two lower-case hex digits per byte, comma and blank between.
std::string hex_byte_list(std::span<const std::uint8_t> raw);

void report_invalid_bit_pattern(std::string_view field, std::string_view type,
                                std::span<const std::uint8_t> raw);

template <class T>
void report_invalid_value(std::string_view field, std::string_view type, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  report_invalid_bit_pattern(field, type, raw);
}

// A required pointer: NULL is invalid.
bool check_non_null(const void* p, std::string_view field, std::string_view type);
// A required pointer to 8-byte-aligned elements: NULL or misaligned is invalid.
bool check_non_null_aligned8(const void* p, std::string_view field, std::string_view type);

// A required function pointer: NULL is invalid.
template <class Fn>
bool check_fn(Fn fn, std::string_view field, std::string_view type = "fn pointer") {
  static_assert(std::is_pointer_v<Fn>);
  if (fn != nullptr) return true;
  report_invalid_value(field, type, fn);
  return false;
}

// A non-optional buffer: a 0 `vtable` field is invalid.
bool check_bytes(const Bytes_t& b, std::string_view field);

// A borrowed byte slice: NULL data is invalid, whatever the length.
bool check_slice_ref(const slice_ref_uint8_t& s, std::string_view field);

// True when the value is the absent pattern of its optional form: a zero
// first word for pointer-like values (pointers, callbacks, interface
// objects), a zero `vtable` for `Bytes`.
template <class T>
bool is_niche(const T& value) noexcept {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) >= sizeof(void*));
  std::uintptr_t first;
  std::memcpy(&first, &value, sizeof first);
  return first == 0;
}
bool is_niche(const Bytes_t& value) noexcept;

// A host callback (`env_ptr`, `call`, `free`): every field must be set. An
// optional callback in its absent pattern is valid and absent; the caller
// asks with `is_niche` first.
template <class C>
bool check_box_dyn_fn(const C& cb, std::string_view field) {
  std::string f(field);
  bool ok = check_non_null(cb.env_ptr, f + ".env_ptr", "void *");
  ok &= check_fn(cb.call, f + ".call");
  ok &= check_fn(cb.free, f + ".free");
  return ok;
}

// An interface object: `ptr` and its inline function table. A NULL table
// entry is reported with the entry's own line and a line for `.vtable` with
// the whole table's bytes. The object is then left untouched (never released
// through a broken table) and the call must fail.
bool check_vtable_words(std::span<const std::uint8_t> table, std::span<const std::string_view> names,
                        std::string_view field);

template <class C>
bool check_virtual_ptr(const C& obj, std::string_view field,
                       std::span<const std::string_view> vtable_names) {
  static_assert(std::is_trivially_copyable_v<decltype(obj.vtable)>);
  if (!check_non_null(obj.ptr, std::string(field) + ".ptr", "void *")) return false;
  std::uint8_t raw[sizeof(obj.vtable)];
  std::memcpy(raw, &obj.vtable, sizeof raw);
  return check_vtable_words(raw, vtable_names, field);
}

}  // namespace zelto::movel_ffi
