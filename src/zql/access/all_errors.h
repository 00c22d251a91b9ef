// The errors a request can end with: the engine's own, or the store access's. Store accesses are
// chosen at run time, so the store's error travels type-erased: the engine carries and renders it
// without looking into it, and the store access that made it can take its own type back out.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zql/errors.h"

namespace zelto::zql::access {

// A store access's own error. Any type with a `message()` text can be held.
class StoreError {
 public:
  template <class E>
    requires(!std::same_as<std::remove_cvref_t<E>, StoreError>) &&
            requires(const E& e) { { e.message() } -> std::convertible_to<std::string>; }
  explicit StoreError(E&& e)
      : held_(std::make_shared<const Held<std::remove_cvref_t<E>>>(std::forward<E>(e))) {}

  // The held error's text, nothing added.
  std::string message() const { return held_->message(); }

  // The held error when it is of type E.
  template <class E>
  const E* get_if() const noexcept {
    const auto* held = dynamic_cast<const Held<E>*>(held_.get());
    return held == nullptr ? nullptr : &held->error;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::string message() const = 0;
  };
  template <class E>
  struct Held final : Base {
    template <class A>
    explicit Held(A&& a) : error(std::forward<A>(a)) {}
    std::string message() const override { return error.message(); }
    E error;
  };

  std::shared_ptr<const Base> held_;
};

class AllErrors {
 public:
  AllErrors(errors::Error e) : node_(std::in_place_index<0>, std::move(e)) {}
  AllErrors(StoreError e) : node_(std::in_place_index<1>, std::move(e)) {}

  const errors::Error* engine_error() const noexcept { return std::get_if<0>(&node_); }
  const StoreError* store_error() const noexcept { return std::get_if<1>(&node_); }

  // Exactly the held error's text.
  std::string message() const {
    return node_.index() == 0 ? std::get<0>(node_).message() : std::get<1>(node_).message();
  }

 private:
  std::variant<errors::Error, StoreError> node_;
};

}  // namespace zelto::zql::access
