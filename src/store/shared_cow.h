#pragma once
// A value behind an atomically counted reference, written through copy on write.
//
// Uniqueness is checked with an acquire load that pairs with the acquire-release decrement of
// every other holder, so a holder that finds itself alone sees everything the others did with the
// value (lazily decoded state included) before they let go, and may change it in place. Copies
// take another reference; a count that would overflow ends the process.
#include <atomic>
#include <cstddef>
#include <limits>
#include <utility>

#include "logging/panic.h"

namespace zelto::store {

template <class T>
class SharedCow {
 public:
  // By reference down to the box: each move of a large value on the way would cost a copy of it.
  explicit SharedCow(T&& value) : box_(new Box(std::move(value))) {}
  explicit SharedCow(const T& value) : box_(new Box(value)) {}
  SharedCow(const SharedCow& o) noexcept : box_(o.box_) {
    // Relaxed: a new reference is made from an existing one, which keeps the box alive.
    if (box_->refs.fetch_add(1, std::memory_order_relaxed) >= kMaxRefs) {
      zelto::panic("reference count of a shared value overflowed");
    }
  }
  SharedCow(SharedCow&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  SharedCow& operator=(const SharedCow& o) noexcept {
    if (this != &o) *this = SharedCow(o);
    return *this;
  }
  SharedCow& operator=(SharedCow&& o) noexcept {
    if (this != &o) {
      release();
      box_ = std::exchange(o.box_, nullptr);
    }
    return *this;
  }
  ~SharedCow() { release(); }

  const T& get() const noexcept { return box_->value; }
  bool is_unique() const noexcept { return box_->refs.load(std::memory_order_acquire) == 1; }
  // The value itself when this is its only holder; otherwise a private copy replaces this
  // holder's share first.
  T& make_mut() {
    if (!is_unique()) {
      // g++ 12 at -O3 reports members of the copied document's small vectors as uninitialised, where the
      // copy constructor reads only what the source holds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
      Box* copy = new Box(box_->value);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      release();
      box_ = copy;
    }
    return box_->value;
  }
  // The value, moved out when this is its only holder and copied otherwise.
  T take() && {
    T out = is_unique() ? std::move(box_->value) : box_->value;
    release();
    return out;
  }
  std::size_t use_count() const noexcept { return box_ ? box_->refs.load(std::memory_order_relaxed) : 0; }

 private:
  // Far below the counter's end, so that a flood of copies is stopped before it can wrap.
  static constexpr std::size_t kMaxRefs = std::numeric_limits<std::size_t>::max() / 2;

  struct Box {
    explicit Box(T&& v) : value(std::move(v)) {}
    explicit Box(const T& v) : value(v) {}
    std::atomic<std::size_t> refs{1};
    T value;
  };
  void release() noexcept {
    if (box_ == nullptr) return;
    // Acquire-release on the decrement itself rather than a separate fence, which the thread
    // sanitizer does not model.
    if (box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
    box_ = nullptr;
  }

  Box* box_;
};

}  // namespace zelto::store
