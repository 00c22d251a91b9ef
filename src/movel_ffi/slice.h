#pragma once
// Owned slices and vectors at the C boundary. Blocks come from malloc, so the
// host-side free functions and the library agree on the allocator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "movel_ffi/char_p.h"
#include "zelto.h"

namespace zelto::movel_ffi {

// A non-NULL, aligned pointer that owns nothing: what an empty slice carries.
template <class T>
T* dangling() noexcept {
  return reinterpret_cast<T*>(alignof(T));
}

namespace detail {
template <class T>
T* alloc_array(std::size_t n) {
  if (n == 0) return dangling<T>();
  void* p = std::malloc(n * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}
template <class T>
void free_array(T* p, std::size_t cap) noexcept {
  if (cap != 0 && p != nullptr) std::free(p);
}
}  // namespace detail

// What dropping an element of a C vector does. Plain values need nothing;
// owned strings and owned byte slices free their blocks.
template <class T>
void drop_element(T&) noexcept {}
inline void drop_element(char_p_boxed_t& s) noexcept { free_char_p_boxed(s); }
inline void drop_element(slice_boxed_uint8_t& s) noexcept { detail::free_array(s.ptr, s.len); }

// An owned slice `{ptr, len}` of trivially copyable elements.
template <class T>
class SliceBoxed {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SliceBoxed() noexcept : ptr_(dangling<T>()), len_(0) {}
  SliceBoxed(SliceBoxed&& o) noexcept
      : ptr_(std::exchange(o.ptr_, dangling<T>())), len_(std::exchange(o.len_, 0)) {}
  SliceBoxed& operator=(SliceBoxed&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = std::exchange(o.ptr_, dangling<T>());
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  ~SliceBoxed() { reset(); }

  static SliceBoxed copy_of(std::span<const T> items) {
    SliceBoxed s;
    s.ptr_ = detail::alloc_array<T>(items.size());
    s.len_ = items.size();
    if (!items.empty()) std::memcpy(s.ptr_, items.data(), items.size_bytes());
    return s;
  }
  // Takes over a block received from the boundary.
  static SliceBoxed adopt(T* ptr, std::size_t len) noexcept { return SliceBoxed(ptr, len); }

  std::span<T> span() noexcept { return {ptr_, len_}; }
  std::span<const T> span() const noexcept { return {ptr_, len_}; }
  T* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }

  // Gives up ownership: the receiver frees the block.
  [[nodiscard]] std::pair<T*, std::size_t> release() && noexcept {
    return {std::exchange(ptr_, dangling<T>()), std::exchange(len_, 0)};
  }

 private:
  SliceBoxed(T* p, std::size_t n) noexcept : ptr_(p), len_(n) {}
  void reset() noexcept {
    detail::free_array(ptr_, len_);
    ptr_ = dangling<T>();
    len_ = 0;
  }
  T* ptr_;
  std::size_t len_;
};

using ByteSlice = SliceBoxed<std::uint8_t>;

inline slice_boxed_uint8_t into_c(ByteSlice&& s) noexcept {
  auto [p, n] = std::move(s).release();
  return {p, n};
}
inline ByteSlice from_c(slice_boxed_uint8_t s) noexcept { return ByteSlice::adopt(s.ptr, s.len); }

// Frees an owned byte slice received back from the host; a zero length owns
// no block.
inline void free_slice_boxed(slice_boxed_uint8_t s) noexcept { detail::free_array(s.ptr, s.len); }

// An owned vector `{ptr, len, cap}`; dropping it drops every element, then
// frees the block.
template <class T>
class CVec {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  CVec() noexcept : ptr_(dangling<T>()), len_(0), cap_(0) {}
  CVec(CVec&& o) noexcept
      : ptr_(std::exchange(o.ptr_, dangling<T>())),
        len_(std::exchange(o.len_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  CVec& operator=(CVec&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = std::exchange(o.ptr_, dangling<T>());
      len_ = std::exchange(o.len_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~CVec() { reset(); }

  // Takes ownership of the elements (they are moved bitwise into the block).
  static CVec from_elements(std::vector<T>&& items) {
    CVec v;
    v.ptr_ = detail::alloc_array<T>(items.size());
    v.len_ = v.cap_ = items.size();
    if (!items.empty()) std::memcpy(v.ptr_, items.data(), items.size() * sizeof(T));
    items.clear();
    return v;
  }
  static CVec adopt(T* ptr, std::size_t len, std::size_t cap) noexcept { return CVec(ptr, len, cap); }

  std::span<T> span() noexcept { return {ptr_, len_}; }
  std::span<const T> span() const noexcept { return {ptr_, len_}; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return cap_; }

  struct Raw {
    T* ptr;
    std::size_t len;
    std::size_t cap;
  };
  [[nodiscard]] Raw release() && noexcept {
    return {std::exchange(ptr_, dangling<T>()), std::exchange(len_, 0), std::exchange(cap_, 0)};
  }

 private:
  CVec(T* p, std::size_t n, std::size_t c) noexcept : ptr_(p), len_(n), cap_(c) {}
  void reset() noexcept {
    for (std::size_t i = 0; i < len_; ++i) drop_element(ptr_[i]);
    detail::free_array(ptr_, cap_);
    ptr_ = dangling<T>();
    len_ = cap_ = 0;
  }
  T* ptr_;
  std::size_t len_;
  std::size_t cap_;
};

// A list of texts as a vector of owned C strings; an inner NUL in one of the
// library's own texts is a broken invariant.
template <class Range>
CVec<char_p_boxed_t> to_c_string_vec(const Range& texts) {
  std::vector<char_p_boxed_t> out;
  struct Guard {
    std::vector<char_p_boxed_t>& v;
    ~Guard() {
      for (auto p : v) free_char_p_boxed(p);
    }
  } guard{out};
  for (const auto& t : texts) out.push_back(CharPBoxed::from_text(std::string_view(t)).release());
  auto v = CVec<char_p_boxed_t>::from_elements(std::move(out));
  return v;
}

// A borrowed list of borrowed byte slices, copied into owned slices, one
// block per element.
CVec<slice_boxed_uint8_t> copy_byte_slices(std::span<const slice_ref_uint8_t> slices);

inline Vec_char_ptr_t into_c(CVec<char_p_boxed_t>&& v) noexcept {
  auto r = std::move(v).release();
  return {r.ptr, r.len, r.cap};
}
inline Vec_slice_boxed_uint8_t into_c(CVec<slice_boxed_uint8_t>&& v) noexcept {
  auto r = std::move(v).release();
  return {r.ptr, r.len, r.cap};
}

}  // namespace zelto::movel_ffi
