#pragma once
// Static-or-shared pointers for metric data. Statically declared metrics point
// at data that lives for the whole process and cost no allocation or count;
// run-time metrics share reference-counted allocations. Comparisons look at
// the contents, never the addresses.
#include <compare>
#include <cstddef>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelto::metrics {

// Tag of the constructors that refer to process-lifetime data.
struct static_tag_t {
  explicit constexpr static_tag_t() = default;
};
inline constexpr static_tag_t kStatic{};

// A pointer to a `T` that is either static (never freed, copying is free) or
// shared (reference-counted). A default-constructed ArcPtr is empty; it
// stands for an absent optional pointer.
template <class T>
class ArcPtr {
 public:
  constexpr ArcPtr() noexcept = default;
  constexpr ArcPtr(static_tag_t, const T& value) noexcept : ptr_(&value) {}
  explicit ArcPtr(std::shared_ptr<const T> shared) noexcept : ptr_(shared.get()), owner_(std::move(shared)) {}

  template <class... Args>
  static ArcPtr make_shared(Args&&... args) {
    return ArcPtr(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  const T& operator*() const noexcept { return *ptr_; }
  const T* operator->() const noexcept { return ptr_; }
  const T* get() const noexcept { return ptr_; }
  bool is_static() const noexcept { return ptr_ != nullptr && !owner_; }

  friend bool operator==(const ArcPtr& a, const ArcPtr& b) {
    if (a.ptr_ == nullptr || b.ptr_ == nullptr) return a.ptr_ == b.ptr_;
    return a.ptr_ == b.ptr_ || *a.ptr_ == *b.ptr_;
  }

 private:
  const T* ptr_ = nullptr;
  std::shared_ptr<const T> owner_;
};

// A static or shared immutable text.
class ArcStr {
 public:
  // The static empty text.
  constexpr ArcStr() noexcept = default;
  // Refers to process-lifetime text (a literal).
  constexpr ArcStr(static_tag_t, std::string_view text) noexcept : data_(text.data()), size_(text.size()) {}
  // Copies the text into a new shared allocation.
  static ArcStr shared(std::string text);
  static ArcStr shared(std::string_view text) { return shared(std::string(text)); }
  static ArcStr shared(const char* text) { return shared(std::string(text)); }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  bool is_static() const noexcept { return !owner_; }
  // The number of references to a shared text (0 for a static one).
  long use_count() const noexcept { return owner_.use_count(); }

  friend bool operator==(const ArcStr& a, const ArcStr& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const ArcStr& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const ArcStr& s) { return os << s.view(); }

 private:
  const char* data_ = "";
  std::size_t size_ = 0;
  std::shared_ptr<const std::string> owner_;
};

// Turns a value with a text form into a new shared text: owned texts are
// moved, anything else is formatted first (protocol versions, kinds).
template <class T>
ArcStr into_arcstr(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, ArcStr>) {
    return ArcStr::shared(value.view());
  } else if constexpr (std::is_same_v<V, std::string>) {
    return ArcStr::shared(std::string(std::forward<T>(value)));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return ArcStr::shared(std::string_view(value));
  } else {
    return ArcStr::shared(fmt::format("{}", std::forward<T>(value)));
  }
}

}  // namespace zelto::metrics

template <>
struct fmt::formatter<zelto::metrics::ArcStr> : fmt::formatter<std::string_view> {
  auto format(const zelto::metrics::ArcStr& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
