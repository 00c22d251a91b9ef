// The shape of an error that is one of several kinds, each kind a type with its own fields. The
// kinds are declared in a struct of their own, with `Variant` listing them in order (the order is
// the variant index); the error class derives from ErrorVariant<ItsKinds>, so its kinds keep their
// names (`ResetRequired::SessionForgotten`), inherits the constructor from any kind and the ways of
// reading the kind, and adds only its texts and named constructors:
//
//   struct FooErrorKinds {
//     struct Gone {};
//     struct Broken { std::string why; };
//     using Variant = std::variant<Gone, Broken>;
//   };
//   class FooError : public base::ErrorVariant<FooErrorKinds> {
//    public:
//     using ErrorVariant::ErrorVariant;
//     std::string message() const;
//   };
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelto::base {

template <class Kinds>
class ErrorVariant : public Kinds {
 public:
  using Variant = typename Kinds::Variant;

  // Any kind, or anything a kind is built from implicitly.
  template <class K>
    requires(!std::is_base_of_v<ErrorVariant, std::remove_cvref_t<K>>) && std::is_constructible_v<Variant, K&&>
  ErrorVariant(K&& kind) : v_(std::forward<K>(kind)) {}  // NOLINT: each kind is an error

  // The kind, to visit.
  const Variant& get() const noexcept { return v_; }
  // The kind when it is K, else nullptr.
  template <class K>
  const K* get_if() const noexcept {
    return std::get_if<K>(&v_);
  }
  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(v_);
  }
  // The kind's position in `Variant`.
  std::size_t index() const noexcept { return v_.index(); }

  // The same kind with equal fields, where every kind can be compared.
  friend bool operator==(const ErrorVariant& a, const ErrorVariant& b)
    requires std::equality_comparable<Variant>
  {
    return a.v_ == b.v_;
  }

 private:
  Variant v_;
};

}  // namespace zelto::base
