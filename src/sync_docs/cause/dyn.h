// The wrapped errors inside session errors. A session error keeps the lower-level failure that
// caused it (a store, backend, blob-store, record or metadata error) as a dynamic cause: its
// display text, its debug form and its own source chain, so the session error can show the text
// and expose the cause without this folder depending on every error type behind it.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tlv/errors.h"

namespace zelto::sync_docs::error {

using Cause = tlv::errors::Cause;
using DynError = std::shared_ptr<const Cause>;

// A cause that is only a text.
DynError dyn_error(std::string message);

// The source of a cause as a shared handle that keeps the cause alive (null when it has none).
DynError source_of(const DynError& e);

namespace detail {

// A wrapped error value. Its source is resolved once, whichever form the type gives it in.
template <class E>
class WrappedCause final : public Cause {
 public:
  explicit WrappedCause(E e) : e_(std::move(e)) {
    if constexpr (requires(const E& x) {
                    { x.source() } -> std::convertible_to<DynError>;
                  }) {
      source_ = e_.source();
    } else if constexpr (requires(const E& x) {
                           { x.source() } -> std::convertible_to<const std::optional<std::string>&>;
                         }) {
      if (const std::optional<std::string>& s = e_.source()) source_ = dyn_error(*s);
    }
  }
  std::string message() const override { return std::string(e_.message()); }
  std::string debug() const override {
    if constexpr (requires(const E& x) {
                    { x.debug() } -> std::convertible_to<std::string>;
                  }) {
      return e_.debug();
    } else if constexpr (requires(const E& x) { x.variant_name(); }) {
      return std::string(e_.variant_name());
    } else {
      return '"' + std::string(e_.message()) + '"';
    }
  }
  const Cause* source() const override {
    if constexpr (requires(const E& x) {
                    { x.source() } -> std::convertible_to<const Cause*>;
                  }) {
      return e_.source();
    } else {
      return source_.get();
    }
  }
  const E& get() const noexcept { return e_; }

 private:
  E e_;
  DynError source_;
};

}  // namespace detail

// Any error with message() (and, when it has them, debug() and source()) as a cause.
template <class E>
DynError wrap(E e) {
  if constexpr (std::is_same_v<std::decay_t<E>, DynError>) {
    return e;
  } else {
    return std::make_shared<detail::WrappedCause<std::decay_t<E>>>(std::move(e));
  }
}

// The wrapped value of a cause made by wrap(), when it is of type E.
template <class E>
const E* wrapped_as(const DynError& e) noexcept {
  auto* w = dynamic_cast<const detail::WrappedCause<E>*>(e.get());
  return w ? &w->get() : nullptr;
}

// The text of a cause ("" for none), and its debug form ("None" for none).
std::string message_of(const DynError& e);
std::string debug_of(const DynError& e);

}  // namespace zelto::sync_docs::error
