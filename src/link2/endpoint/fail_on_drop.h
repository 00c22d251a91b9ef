#pragma once
// Values that must learn how they ended: a `FailOnDrop` destroyed with its value still inside
// fails the value first, so nothing that waits for an outcome is left unanswered.

#include <optional>
#include <utility>

#include "link2/streams/datastream.h"

namespace zelto::link2::endpoint {

// `Fail<T>::fail(value)` tells the value it will never complete.
template <class T>
struct Fail;

// A connect's continuation fails with "handshake failed".
template <>
struct Fail<streams::Continuation> {
  static void fail(streams::Continuation& continuation) { continuation.reject(streams::ConnectionError::HandshakeFailed); }
};

template <class T>
class FailOnDrop {
 public:
  FailOnDrop() = default;
  explicit FailOnDrop(T value) : value_(std::move(value)) {}
  FailOnDrop(FailOnDrop&& o) noexcept : value_(std::exchange(o.value_, std::nullopt)) {}
  FailOnDrop& operator=(FailOnDrop&& o) noexcept {
    if (this != &o) {
      fail_now();
      value_ = std::exchange(o.value_, std::nullopt);
    }
    return *this;
  }
  FailOnDrop(const FailOnDrop&) = delete;
  FailOnDrop& operator=(const FailOnDrop&) = delete;
  ~FailOnDrop() { fail_now(); }

  bool has_value() const noexcept { return value_.has_value(); }
  T* get() noexcept { return value_ ? &*value_ : nullptr; }
  // Takes the value out to complete it; the wrapper then fails nothing.
  std::optional<T> take() noexcept { return std::exchange(value_, std::nullopt); }

 private:
  void fail_now() {
    if (!value_) return;
    auto value = std::move(*value_);
    value_.reset();
    Fail<T>::fail(value);
  }
  std::optional<T> value_;
};

}  // namespace zelto::link2::endpoint
