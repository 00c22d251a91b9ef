// Validation of parameter values: the validated value, the string predicates and the
// validator tree.
//
// Every check is a type check (does the value's kind suit the declared type?) followed by the
// validator's own value check. Failures are Errors: TypeMismatch for the type check,
// Validation (parameter name, reason) for value checks; only the first failure is reported.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "configuration/error.h"
#include "configuration/types.h"
#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::configuration {

// A Value that passed a parameter's validator, tagged with the type it was validated for.
struct ValidatedValue {
  Value dynamic_value;
  TypeId valid_for_type_id;
  std::string_view valid_for_type_name;

  friend bool operator==(const ValidatedValue&, const ValidatedValue&) = default;

  // ValidatedValue { dynamic_value: U64(5), valid_for_type_id: TypeId(u64), valid_for_type_name: "u64" }
  std::string debug_string() const;
  // The three fields in order; none holds anything to stop.
  runtime::Task<shutdown::Residue> shutdown() const;

  // The concrete value. A u64 may be taken from any of the integer-like types, a list of
  // values from any list type, a map of values from either map type; otherwise T must be
  // the type the value was validated for (TypeMismatch), and the value must convert
  // (TypeConversion).
  template <ParameterValueType T>
  std::expected<T, Error> coerce() &&;
};

std::expected<void, Error> coerce_check(TypeId requested, const ValidatedValue& v);
Error coerce_conversion_error(TypeId requested);

template <ParameterValueType T>
std::expected<T, Error> ValidatedValue::coerce() && {
  if (auto ok = coerce_check(ValueType<T>::id, *this); !ok) return std::unexpected(std::move(ok.error()));
  auto r = ValueType<T>::from_value(std::move(dynamic_value));
  if (!r) return std::unexpected(coerce_conversion_error(ValueType<T>::id));
  return std::move(*r);
}

// ------------------------------------------------------------------ string predicates

class StringPredicate {
 public:
  enum class Kind : std::uint8_t { StartsWith, Equals, EqualsExact, And, Not, Or, True, False, IsUrl };

  static StringPredicate starts_with(std::string_view text) { return StringPredicate(Kind::StartsWith, text); }
  // ASCII case-insensitive.
  static StringPredicate equals(std::string_view text) { return StringPredicate(Kind::Equals, text); }
  static StringPredicate equals_exact(std::string_view text) { return StringPredicate(Kind::EqualsExact, text); }
  static StringPredicate and_(StringPredicate a, StringPredicate b);
  static StringPredicate or_(StringPredicate a, StringPredicate b);
  static StringPredicate not_(StringPredicate a);
  static StringPredicate always() { return StringPredicate(Kind::True, {}); }
  static StringPredicate never() { return StringPredicate(Kind::False, {}); }
  static StringPredicate is_url() { return StringPredicate(Kind::IsUrl, {}); }
  // Or(Or(Equals(a), Equals(b)), Equals(c)) ...: the left-nested chain over the words.
  static StringPredicate one_of(std::initializer_list<std::string_view> words);
  static StringPredicate one_of_exact(std::initializer_list<std::string_view> words);

  Kind kind() const noexcept { return kind_; }
  bool validate(std::string_view s) const;
  // Or(Equals("a"), Equals("b")), Not(StartsWith("__")), IsUrl.
  std::string debug_string() const;

  friend bool operator==(const StringPredicate&, const StringPredicate&) = default;
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  StringPredicate(Kind kind, std::string_view text) : kind_(kind), text_(text) {}
  Kind kind_;
  std::string_view text_;                 // static text of the leaf predicates
  std::vector<StringPredicate> operands_;  // owned operands of And, Or, Not
};

// ------------------------------------------------------------------ validators

struct AnyValidator {
  friend bool operator==(const AnyValidator&, const AnyValidator&) = default;
  runtime::Task<shutdown::Residue> shutdown() const;
};

struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  Value value;
  static Bound included(Value v) { return Bound{Kind::Included, std::move(v)}; }
  static Bound excluded(Value v) { return Bound{Kind::Excluded, std::move(v)}; }
  static Bound unbounded() { return Bound{}; }
  friend bool operator==(const Bound&, const Bound&) = default;
  runtime::Task<shutdown::Residue> shutdown() const;
};

struct RangeValidator {
  Bound start_bound;
  Bound end_bound;
  // RangeValidator { start_bound: Included(U64(10)), end_bound: Excluded(U64(30000)) }
  std::string debug_string() const;
  friend bool operator==(const RangeValidator&, const RangeValidator&) = default;
  runtime::Task<shutdown::Residue> shutdown() const;
};

struct PredicateValidator {
  StringPredicate predicate;
  friend bool operator==(const PredicateValidator&, const PredicateValidator&) = default;
  runtime::Task<shutdown::Residue> shutdown() const;
};

struct StringOrArrayValidator {
  StringPredicate predicate;
  friend bool operator==(const StringOrArrayValidator&, const StringOrArrayValidator&) = default;
  runtime::Task<shutdown::Residue> shutdown() const;
};

struct ValueTypeValidator {
  std::string_view type_name;
  TypeId type_id;
  friend bool operator==(const ValueTypeValidator&, const ValueTypeValidator&) = default;
  runtime::Task<shutdown::Residue> shutdown() const;
};

class AbstractValueValidator;

// A validator whose failure carries a fixed message instead of the inner one.
struct WithMessage {
  WithMessage(AbstractValueValidator inner, std::string_view message);
  WithMessage(const WithMessage& other);
  WithMessage(WithMessage&&) noexcept;
  WithMessage& operator=(const WithMessage& other);
  WithMessage& operator=(WithMessage&&) noexcept;
  ~WithMessage();
  const AbstractValueValidator& inner() const { return *inner_; }
  std::string_view message;
  friend bool operator==(const WithMessage& a, const WithMessage& b);
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  std::unique_ptr<AbstractValueValidator> inner_;
};

using MapValueValidator =
    std::variant<AnyValidator, RangeValidator, PredicateValidator, StringOrArrayValidator, WithMessage,
                 ValueTypeValidator>;

struct MapPair {
  std::string key;
  bool required = false;
  MapValueValidator validator;
  runtime::Task<shutdown::Residue> shutdown() const;
};

struct FixedMapValidator {
  std::map<std::string, MapPair, std::less<>> pairs;
  bool allow_unknown_keys = false;
  runtime::Task<shutdown::Residue> shutdown() const;
};

struct FlexibleMapValidator {
  std::vector<StringPredicate> key_predicates;
  std::vector<MapValueValidator> value_validators;
  runtime::Task<shutdown::Residue> shutdown() const;
};

struct MapValidator {
  std::variant<FixedMapValidator, FlexibleMapValidator> kind;
  static MapValidator new_flexible(std::optional<StringPredicate> key, std::optional<MapValueValidator> value);
  static MapValidator new_fixed_impl(std::vector<MapPair> pairs, bool allow_unknown_keys);
  runtime::Task<shutdown::Residue> shutdown() const;
};

using ArrayValueValidator = std::variant<AnyValidator, MapValidator, RangeValidator, PredicateValidator>;

struct ArrayValidator {
  ArrayValueValidator element;
  runtime::Task<shutdown::Residue> shutdown() const;
};

class AbstractValueValidator {
 public:
  using Variant = std::variant<AnyValidator, ArrayValidator, RangeValidator, MapValidator, PredicateValidator,
                               StringOrArrayValidator, WithMessage, ValueTypeValidator>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  AbstractValueValidator(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& variant() const noexcept { return v_; }

  // Type check, then the value check; on success the value tagged with the declared type.
  std::expected<ValidatedValue, Error> validate(Value value, std::string_view name, TypeId type_id,
                                                std::string_view type_name) const;
  // The value check alone.
  std::expected<Value, Error> check_value_restrictions(Value value, std::string_view name) const;

  // Every validator shuts its fields down in declaration order (through its kind); none holds
  // anything to stop, so this only completes.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  Variant v_;
};

// The type check shared by every validator.
std::expected<Value, Error> check_type_restrictions(Value value, std::string_view name, TypeId type_id,
                                                    std::string_view type_name);

// The WHATWG URL Standard's check of an absolute URL without a base.
bool is_absolute_url(std::string_view input);
// The input after the standard's pre-processing and percent-encoding, as the RFC 3986 text that
// the check parsed; none when the check fails.
std::optional<std::string> absolute_url_text(std::string_view input);

}  // namespace zelto::configuration
