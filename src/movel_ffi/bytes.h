#pragma once
// The byte buffer `Bytes` (see zelto.h for its 40-byte layout) and an owning
// C++ wrapper. Forms: inline (at most 32 bytes inside the record), borrowed
// view, uniquely owned block, shared block with counts, shared object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelto.h"

namespace zelto::movel_ffi {

inline constexpr std::size_t kBytesInlineCapacity = 32;

// The absent optional buffer: `vtable` is 0, nothing else is read.
bool bytes_is_absent(const Bytes_t& b) noexcept;
Bytes_t bytes_absent() noexcept;

// An owning wrapper over one `Bytes_t`; dropping it gives its reference back.
// An inline buffer's content lives in the record, so `as_slice` of an inline
// buffer points into this object.
class Bytes {
 public:
  Bytes() noexcept;  // empty, inline
  Bytes(Bytes&& o) noexcept;
  Bytes& operator=(Bytes&& o) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  // Owns a copy: inline up to 32 bytes, otherwise one shared block.
  static Bytes copied_from_slice(std::span<const std::uint8_t> bytes);
  // The caller guarantees at most 32 bytes.
  static Bytes inline_unchecked(std::span<const std::uint8_t> bytes) noexcept;
  // A view of bytes owned elsewhere; valid only while they are.
  static Bytes borrowed(std::span<const std::uint8_t> bytes) noexcept;
  // Uniquely owned: one exact-size block that dropping frees.
  static Bytes from_vector(std::vector<std::uint8_t>&& bytes);
  // Shares an existing reference-counted object: `content` must stay valid
  // while `owner` lives.
  static Bytes from_shared(std::shared_ptr<const void> owner, std::span<const std::uint8_t> content);
  // Takes over a present record received from the boundary.
  static Bytes adopt(const Bytes_t& raw) noexcept { return Bytes(raw); }

  // Hands the record over; the receiver releases it.
  [[nodiscard]] Bytes_t into_raw() && noexcept;
  const Bytes_t& raw() const noexcept { return raw_; }

  std::span<const std::uint8_t> as_slice() const noexcept;
  bool is_inline() const noexcept;
  bool has_retain() const noexcept;
  bool has_release() const noexcept;

  // A second buffer over the same content: a copy of the record for inline
  // and retainable buffers, otherwise an owned copy of the content.
  Bytes clone() const;
  // Never a borrowed view: owning and shared buffers come back unchanged, a
  // view becomes an owned copy.
  Bytes upgrade() &&;

  // "[1, 2, 3]"; alternate: "Bytes { data: [..], owned: .., shared: .. }".
  std::string debug(bool alternate = false) const;

 private:
  explicit Bytes(const Bytes_t& raw) noexcept : raw_(raw) {}
  void drop() noexcept;
  Bytes_t raw_;
};

// Drops an optional buffer received by value; the absent pattern does nothing.
void drop_optional_bytes(const Bytes_t& raw) noexcept;

// Test hook: the strong count of a shared-block or shared-object buffer.
std::uint64_t bytes_strong_count_for_testing(const Bytes& b) noexcept;

}  // namespace zelto::movel_ffi
