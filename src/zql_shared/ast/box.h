// An owned child of a syntax-tree node: a heap value with value semantics (copying copies the
// pointee, comparing compares the pointees), so that nodes can own nodes of their own type.
#pragma once

#include <utility>

namespace zelto::zql_shared::ast {

template <class T>
class Box {
 public:
  // Holds a default-constructed T; a Box is empty only after it was moved from.
  Box() : p_(new T()) {}
  Box(T value) : p_(new T(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      T* fresh = o.p_ ? new T(*o.p_) : nullptr;
      delete p_;
      p_ = fresh;
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Box() { delete p_; }

  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_; }
  const T* operator->() const noexcept { return p_; }
  T* get() noexcept { return p_; }
  const T* get() const noexcept { return p_; }

  friend bool operator==(const Box& a, const Box& b) {
    if (a.p_ == nullptr || b.p_ == nullptr) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  T* p_;
};

}  // namespace zelto::zql_shared::ast
