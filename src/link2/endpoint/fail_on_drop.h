#pragma once
// Values that must learn how they ended: a `FailOnDrop` destroyed with its value still inside
// fails the value first, so a connect callback or a send handle is never left unanswered.

#include <optional>
#include <utility>

#include "link2/endpoint/datastream_types.h"

namespace zelto::link2::endpoint {

// `fail(value)` tells the value it will never complete; found by argument-dependent lookup or
// by the specialisations below.
template <class T>
struct Fail;

// A connect's continuation fails with "handshake failed".
template <>
struct Fail<datastreams::ResultCallback> {
  static void fail(datastreams::ResultCallback& callback) {
    if (callback) callback(std::unexpected(datastreams::ConnectionError::HandshakeFailed));
  }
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

// Completes a wrapped connect callback with `result`; a callback already taken gets nothing.
inline void complete(FailOnDrop<datastreams::ResultCallback>& callback, datastreams::ConnectionResult result) {
  if (auto cb = callback.take(); cb && *cb) (*cb)(std::move(result));
}

}  // namespace zelto::link2::endpoint
