/*
 * Decides whether a dynamic Value may be stored under a parameter, and marks the accepted ones
 * with the type they were checked for. Control starts in AbstractValueValidator::validate, which
 * first compares the value's kind with the declared type and then walks a tree of validators,
 * descending into arrays and maps. A check gets the value by move and hands it back unchanged, or
 * stops at the first failure with an Error naming the parameter. The debug texts of predicates and
 * ranges become part of those messages. The stamp left on a ValidatedValue is what coerce_check
 * later compares with a requested type.
 */
#include "configuration/validation.h"

#include <fmt/format.h>

#include "shutdown/shutdown.h"
#include "shutdown/values.h"
#include "types/debug_text.h"
#include "types/value/value_ord.h"

namespace zelto::configuration {

std::string ValidatedValue::debug_string() const {
  // Doubled braces are fmt's escape for literal ones; the single pairs take the arguments.
  return fmt::format("ValidatedValue {{ dynamic_value: {}, valid_for_type_id: {}, valid_for_type_name: {} }}",
                     dynamic_value.debug_string(), type_id_string(valid_for_type_id),
                     types::debug_quote(valid_for_type_name));
}

// Looks only at the type stamped on the value, not at the value itself, so a number too large for
// the requested type is not noticed here.
std::expected<void, Error> coerce_check(TypeId requested, const ValidatedValue& v) {
  if (types_are_compatible(requested, v.valid_for_type_id)) return {};
  return std::unexpected(Error::type_mismatch(
      fmt::format("Attempting to coerce a validated system parameter, which is safely coercible into {}, into a {} "
                  "instead. This is likely a bug in Zelto. Please report it!",
                  v.valid_for_type_name, type_name(requested))));
}

// Carries the conversion kind of error, distinct from the mismatch that coerce_check reports, and
// names just the requested type because the value is not at hand.
Error coerce_conversion_error(TypeId requested) {
  return Error::type_conversion(
      fmt::format("Unable to coerce a system parameter into a concrete value of type {}. This is likely a bug in "
                  "Zelto. Please report it!",
                  type_name(requested)));
}

// ------------------------------------------------------------------ string predicates

StringPredicate StringPredicate::and_(StringPredicate a, StringPredicate b) {
  // validate and debug_string read operands_ by index, so And and Or must hold exactly two entries
  // and Not one. Operand a is tested first and printed first.
  StringPredicate p(Kind::And, {});
  p.operands_.push_back(std::move(a));
  p.operands_.push_back(std::move(b));
  return p;
}
StringPredicate StringPredicate::or_(StringPredicate a, StringPredicate b) {
  StringPredicate p(Kind::Or, {});
  p.operands_.push_back(std::move(a));
  p.operands_.push_back(std::move(b));
  return p;
}
StringPredicate StringPredicate::not_(StringPredicate a) {
  StringPredicate p(Kind::Not, {});
  p.operands_.push_back(std::move(a));
  return p;
}
// Needs at least one word, since the first is dereferenced before the loop. The rest fold to the
// left: three words a, b, c give Or(Or(Equals(a), Equals(b)), Equals(c)), and that nesting shows
// in error messages. Recursion in validate therefore grows one level deeper with each added word.
StringPredicate StringPredicate::one_of(std::initializer_list<std::string_view> words) {
  auto it = words.begin();
  StringPredicate p = equals(*it);
  for (++it; it != words.end(); ++it) p = or_(std::move(p), equals(*it));
  return p;
}
// Same fold and same need for a first word as one_of, but case counts: "ON" passes one_of({"on"})
// and fails one_of_exact({"on"}).
StringPredicate StringPredicate::one_of_exact(std::initializer_list<std::string_view> words) {
  auto it = words.begin();
  StringPredicate p = equals_exact(*it);
  for (++it; it != words.end(); ++it) p = or_(std::move(p), equals_exact(*it));
  return p;
}

namespace {
// Shifts only A to Z, for example 'A' (65) to 'a' (97), whatever the locale. Bytes of non-ASCII
// characters stay as they are, so accented letters match only in the same case.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool eq_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
}  // namespace

// Equals ignores ASCII case, while StartsWith and EqualsExact compare bytes. An empty text_ makes
// StartsWith accept every string. And and Or skip the second operand once the first has settled
// the answer.
bool StringPredicate::validate(std::string_view s) const {
  switch (kind_) {
    case Kind::StartsWith: return s.starts_with(text_);
    case Kind::Equals: return eq_ascii_ci(s, text_);
    case Kind::EqualsExact: return s == text_;
    case Kind::And: return operands_[0].validate(s) && operands_[1].validate(s);
    case Kind::Or: return operands_[0].validate(s) || operands_[1].validate(s);
    case Kind::Not: return !operands_[0].validate(s);
    case Kind::True: return true;
    case Kind::False: return false;
    case Kind::IsUrl: return is_absolute_url(s);
  }
  return false;
}

// Prints the whole tree recursively, in the shape in which the factories built it. check_predicate
// and its siblings quote this text, so a change here changes the errors users see.
std::string StringPredicate::debug_string() const {
  switch (kind_) {
    case Kind::StartsWith: return "StartsWith(" + types::debug_quote(text_) + ")";
    case Kind::Equals: return "Equals(" + types::debug_quote(text_) + ")";
    case Kind::EqualsExact: return "EqualsExact(" + types::debug_quote(text_) + ")";
    case Kind::And: return "And(" + operands_[0].debug_string() + ", " + operands_[1].debug_string() + ")";
    case Kind::Or: return "Or(" + operands_[0].debug_string() + ", " + operands_[1].debug_string() + ")";
    case Kind::Not: return "Not(" + operands_[0].debug_string() + ")";
    case Kind::True: return "True";
    case Kind::False: return "False";
    case Kind::IsUrl: return "IsUrl";
  }
  return "?";
}

// ------------------------------------------------------------------ validators

namespace {
std::string bound_debug(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: return "Included(" + b.value.debug_string() + ")";
    case Bound::Kind::Excluded: return "Excluded(" + b.value.debug_string() + ")";
    case Bound::Kind::Unbounded: return "Unbounded";
  }
  return "?";
}
}  // namespace

std::string RangeValidator::debug_string() const {
  return "RangeValidator { start_bound: " + bound_debug(start_bound) + ", end_bound: " + bound_debug(end_bound) + " }";
}

// The inner validator sits behind a pointer because an AbstractValueValidator can itself hold a
// WithMessage; stored by value, the two types would contain each other without end.
WithMessage::WithMessage(AbstractValueValidator inner, std::string_view msg)
    : message(msg), inner_(std::make_unique<AbstractValueValidator>(std::move(inner))) {}
// Copies deeply, so the two objects share nothing. The source must still own its inner validator,
// because a moved-from one has a null inner_ that would be dereferenced here.
WithMessage::WithMessage(const WithMessage& other)
    : message(other.message), inner_(std::make_unique<AbstractValueValidator>(*other.inner_)) {}
WithMessage::WithMessage(WithMessage&&) noexcept = default;
WithMessage& WithMessage::operator=(const WithMessage& other) {
  if (this != &other) {
    message = other.message;
    inner_ = std::make_unique<AbstractValueValidator>(*other.inner_);
  }
  return *this;
}
WithMessage& WithMessage::operator=(WithMessage&&) noexcept = default;
// Deleting through unique_ptr needs the complete AbstractValueValidator, which is available at
// this point.
WithMessage::~WithMessage() = default;
bool operator==(const WithMessage& a, const WithMessage& b) { return a.message == b.message; }

// An absent argument leaves its list empty, and check_map then puts no condition on that side:
// with neither given, every object passes.
MapValidator MapValidator::new_flexible(std::optional<StringPredicate> key, std::optional<MapValueValidator> value) {
  FlexibleMapValidator f;
  if (key) f.key_predicates.push_back(std::move(*key));
  if (value) f.value_validators.push_back(std::move(*value));
  return MapValidator{std::move(f)};
}

MapValidator MapValidator::new_fixed_impl(std::vector<MapPair> pairs, bool allow_unknown_keys) {
  FixedMapValidator f;
  f.allow_unknown_keys = allow_unknown_keys;
  for (auto& p : pairs) {
    // The key is copied out first, because the pair that also holds it is moved into the map by
    // the next call.
    std::string key = p.key;
    // When two pairs share a key, the later one replaces the earlier.
    f.pairs.insert_or_assign(std::move(key), std::move(p));
  }
  return MapValidator{std::move(f)};
}

namespace {

using Result = std::expected<Value, Error>;

Error validation(std::string_view name, std::string reason) {
  return Error::validation(std::string(name), std::move(reason));
}

// Does not test the value's kind; the collation alone orders it against the bounds. Type checking
// has happened before for a top-level value, but not for array elements or map values, which
// arrive here with whatever kind they have.
Result check_range(const RangeValidator& r, Value value, std::string_view name) {
  auto cmp = [&](const Value& a, const Value& b) { return types::old_builder_query_collate(a, b); };
  bool bad = false;
  // Both switches place the smaller side first, so a positive result means out of order. With
  // Included(1) and Excluded(10), 1 compares as 0 and passes the > test, while 10 compares as 0
  // and fails the >= test.
  switch (r.start_bound.kind) {
    case Bound::Kind::Included: bad = cmp(r.start_bound.value, value) > 0; break;
    case Bound::Kind::Excluded: bad = cmp(r.start_bound.value, value) >= 0; break;
    case Bound::Kind::Unbounded: break;
  }
  if (!bad) {
    switch (r.end_bound.kind) {
      case Bound::Kind::Included: bad = cmp(value, r.end_bound.value) > 0; break;
      case Bound::Kind::Excluded: bad = cmp(value, r.end_bound.value) >= 0; break;
      case Bound::Kind::Unbounded: break;
    }
  }
  if (bad) {
    return std::unexpected(validation(
        name, fmt::format("value {} is outside of acceptable range {}", value.debug_string(), r.debug_string())));
  }
  return value;
}

// The kind test comes first because predicates work on text only; a number or Null is refused
// without consulting the predicate, even a True one.
Result check_predicate(const PredicateValidator& p, Value value, std::string_view name) {
  const std::string* s = value.if_string();
  if (!s) return std::unexpected(validation(name, fmt::format("Value {} is not a String", value.debug_string())));
  if (!p.predicate.validate(*s)) {
    return std::unexpected(validation(name, fmt::format("Value {} failed validation with predicate {}",
                                                        types::debug_quote(*s), p.predicate.debug_string())));
  }
  return value;
}

Result check_string_or_array(const StringOrArrayValidator& p, Value value, std::string_view name) {
  if (const std::string* s = value.if_string()) {
    if (!p.predicate.validate(*s)) {
      return std::unexpected(validation(name, fmt::format("value {} failed validation with predicate {}",
                                                          types::debug_quote(*s), p.predicate.debug_string())));
    }
    return value;
  }
  if (const auto* a = value.if_array()) {
    // Each element must be a string that satisfies the predicate, and the first that does not ends
    // the check. An empty array passes.
    for (const Value& e : *a) {
      const std::string* s = e.if_string();
      if (!s) return std::unexpected(validation(name, fmt::format("value {} is not a String", e.debug_string())));
      if (!p.predicate.validate(*s)) {
        return std::unexpected(validation(name, fmt::format("value {} failed validation with predicate {}",
                                                            types::debug_quote(*s), p.predicate.debug_string())));
      }
    }
    return value;
  }
  return std::unexpected(
      validation(name, fmt::format("value {} is neither a String nor an Array of Strings", value.debug_string())));
}

// Null has no natural type, so it fails here for every type_id.
Result check_value_type(const ValueTypeValidator& v, Value value, std::string_view name) {
  auto natural = natural_type(value);
  if (natural && *natural == v.type_id) return value;
  return std::unexpected(validation(name, fmt::format("value {} is not a {}", value.debug_string(), v.type_name)));
}

// Runs the full inner check, which may nest further, and replaces any failure with the fixed
// message. The inner reason and the offending value are lost from the text, and the error becomes
// a validation error whatever it was.
Result check_with_message(const WithMessage& w, Value value, std::string_view name) {
  auto r = w.inner().check_value_restrictions(std::move(value), name);
  if (!r) return std::unexpected(validation(name, std::string(w.message)));
  return r;
}

// Applies the restriction of one map entry. No map or array validator is among the branches, so
// nested containers get no checks of their own below this level, apart from
// StringOrArrayValidator's strings.
Result check_map_value(const MapValueValidator& v, Value value, std::string_view name) {
  return std::visit(
      [&](const auto& inner) -> Result {
        using T = std::decay_t<decltype(inner)>;
        if constexpr (std::is_same_v<T, AnyValidator>) {
          // The lambda captures value by reference, so a plain return would copy it; the explicit
          // move avoids that.
          return std::move(value);
        } else if constexpr (std::is_same_v<T, RangeValidator>) {
          return check_range(inner, std::move(value), name);
        } else if constexpr (std::is_same_v<T, PredicateValidator>) {
          return check_predicate(inner, std::move(value), name);
        } else if constexpr (std::is_same_v<T, StringOrArrayValidator>) {
          return check_string_or_array(inner, std::move(value), name);
        } else if constexpr (std::is_same_v<T, WithMessage>) {
          return check_with_message(inner, std::move(value), name);
        } else {
          return check_value_type(inner, std::move(value), name);
        }
      },
      v);
}

// A fixed map is checked in two passes: first the entries present, then the required keys that are
// absent. A bad or unknown entry is thus reported ahead of a missing key.
Result check_map(const MapValidator& m, Value value, std::string_view name) {
  const auto* obj = value.if_object();
  if (!obj) return std::unexpected(validation(name, fmt::format("value {} is not a ValueObject", value.debug_string())));
  if (const auto* fixed = std::get_if<FixedMapValidator>(&m.kind)) {
    for (const auto& [key, v] : *obj) {
      auto it = fixed->pairs.find(key);
      if (it != fixed->pairs.end()) {
        // Null under an optional key counts as not given and skips its validator. Null under a
        // required key goes to the validator, since the later pass only asks whether the key is
        // present.
        if (v.is_null() && !it->second.required) continue;
        // The entry is copied into the check and only the error is used; the original object is
        // what gets returned.
        auto r = check_map_value(it->second.validator, v, name);
        if (!r) return std::unexpected(std::move(r.error()));
      } else if (!fixed->allow_unknown_keys) {
        return std::unexpected(validation(name, fmt::format("Key {} is not allowed", types::debug_quote(key))));
      }
    }
    for (const auto& [key, pair] : fixed->pairs) {
      // With a required and b optional, the object {b: null} gets through the first pass and fails
      // here because a is missing.
      if (pair.required && !obj->contains(key)) {
        return std::unexpected(validation(name, fmt::format("Required key {} is missing", types::debug_quote(key))));
      }
    }
    return value;
  }
  const auto& flex = std::get<FlexibleMapValidator>(m.kind);
  // All keys are tested before any value, so a bad key is reported even when an earlier entry has
  // a bad value. Every predicate in the list must hold.
  for (const auto& [key, v] : *obj) {
    for (const auto& p : flex.key_predicates) {
      if (!p.validate(key)) {
        return std::unexpected(validation(name, fmt::format("Key {} failed validation with predicate {}",
                                                            types::debug_quote(key), p.debug_string())));
      }
    }
  }
  for (const auto& [key, v] : *obj) {
    for (const auto& vv : flex.value_validators) {
      auto r = check_map_value(vv, v, name);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  return value;
}

// Elements are checked in order and the first failure ends the walk; an empty array passes with
// any element validator.
Result check_array(const ArrayValidator& a, Value value, std::string_view name) {
  const auto* arr = value.if_array();
  if (!arr) return std::unexpected(validation(name, fmt::format("value {} is not a ValueArray", value.debug_string())));
  for (const Value& e : *arr) {
    Result r = std::visit(
        [&](const auto& inner) -> Result {
          using T = std::decay_t<decltype(inner)>;
          if constexpr (std::is_same_v<T, AnyValidator>) {
            // Only success or failure of r is read, so an empty Value stands for success and
            // spares a copy of the element.
            return Value();
          } else if constexpr (std::is_same_v<T, MapValidator>) {
            return check_map(inner, e, name);
          } else if constexpr (std::is_same_v<T, RangeValidator>) {
            return check_range(inner, e, name);
          } else {
            return check_predicate(inner, e, name);
          }
        },
        a.element);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return value;
}

// Compares kinds only, without looking inside: a number's width and the contents of a list or map
// are not examined. A U64 of 300 suits U8 here; a range restriction or the conversion back in
// ValueType has to refuse it.
bool suits(types::ValueKind kind, TypeId declared) {
  switch (kind) {
    // Relies on the order of TypeId: U8 (0) through AtCapacityAction (12) are exactly the types
    // carried as U64. A new type carried as U64 must be declared within that span, and any other
    // type after it, or this test gives the wrong answer.
    case types::ValueKind::U64: return static_cast<std::uint8_t>(declared) <= static_cast<std::uint8_t>(TypeId::AtCapacityAction);
    // Kinds are not converted into each other, so the integer 1 does not suit an F64 parameter.
    case types::ValueKind::F64: return declared == TypeId::F64;
    case types::ValueKind::Bool: return declared == TypeId::Bool;
    case types::ValueKind::String: return declared == TypeId::String;
    case types::ValueKind::Array:
      return declared == TypeId::ValueList || declared == TypeId::StringList || declared == TypeId::DiscoveredPeerList;
    case types::ValueKind::Object: return declared == TypeId::ValueMap || declared == TypeId::SyncScopeMap;
    case types::ValueKind::I64: return declared == TypeId::I64;
    case types::ValueKind::Binary: return declared == TypeId::Binary;
    // Null suits no declared type, so a top-level Null is refused before any restriction runs.
    case types::ValueKind::Null: return false;
  }
  return false;
}

}  // namespace

// Reports a type mismatch, not a validation error, so callers can tell a wrong kind from a refused
// value. The parameter type_name hides the free function of the same name in this body.
std::expected<Value, Error> check_type_restrictions(Value value, std::string_view name, TypeId type_id,
                                                    std::string_view type_name) {
  if (suits(value.kind(), type_id)) return value;
  return std::unexpected(Error::type_mismatch(fmt::format("value {} doesn't match system parameter {} type of {}",
                                                          value.debug_string(), name, type_name)));
}

// Picks the check by the alternative held in v_. WithMessage leads back into this method through
// its inner validator, so the depth of recursion follows the nesting of the validators.
std::expected<Value, Error> AbstractValueValidator::check_value_restrictions(Value value,
                                                                             std::string_view name) const {
  return std::visit(
      [&](const auto& inner) -> Result {
        using T = std::decay_t<decltype(inner)>;
        if constexpr (std::is_same_v<T, AnyValidator>) {
          return std::move(value);
        } else if constexpr (std::is_same_v<T, ArrayValidator>) {
          return check_array(inner, std::move(value), name);
        } else if constexpr (std::is_same_v<T, RangeValidator>) {
          return check_range(inner, std::move(value), name);
        } else if constexpr (std::is_same_v<T, MapValidator>) {
          return check_map(inner, std::move(value), name);
        } else if constexpr (std::is_same_v<T, PredicateValidator>) {
          return check_predicate(inner, std::move(value), name);
        } else if constexpr (std::is_same_v<T, StringOrArrayValidator>) {
          return check_string_or_array(inner, std::move(value), name);
        } else if constexpr (std::is_same_v<T, WithMessage>) {
          return check_with_message(inner, std::move(value), name);
        } else {
          // Takes the one alternative left, ValueTypeValidator. A new alternative needs its own
          // branch above, or it ends up here.
          return check_value_type(inner, std::move(value), name);
        }
      },
      v_);
}

// The type check must come first: it yields a mismatch error for a wrong kind, where the range
// check would merely order that value against its bounds.
std::expected<ValidatedValue, Error> AbstractValueValidator::validate(Value value, std::string_view name,
                                                                      TypeId type_id,
                                                                      std::string_view type_name) const {
  auto typed = check_type_restrictions(std::move(value), name, type_id, type_name);
  if (!typed) return std::unexpected(std::move(typed.error()));
  auto checked = check_value_restrictions(std::move(*typed), name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Stamps the declared type, not the value's natural one: a U64 accepted for a Seconds parameter
  // is marked Seconds.
  return ValidatedValue{std::move(*checked), type_id, type_name};
}

// ------------------------------------------------------------------ shutdown

// Plain data throughout: each kind walks its fields in declaration order and completes at once.
using shutdown::shutdown_fields;
using ShutdownOp = runtime::Task<shutdown::Residue>;

// The field lists below are written by hand, so a field added to one of these types takes part in
// shutdown only once it is listed here.
ShutdownOp ValidatedValue::shutdown() const {
  return shutdown_fields(dynamic_value, valid_for_type_id, valid_for_type_name);
}
ShutdownOp StringPredicate::shutdown() const { return shutdown_fields(kind_, text_, operands_); }
ShutdownOp AnyValidator::shutdown() const { return shutdown_fields(); }
ShutdownOp Bound::shutdown() const { return shutdown_fields(kind, value); }
ShutdownOp RangeValidator::shutdown() const { return shutdown_fields(start_bound, end_bound); }
ShutdownOp PredicateValidator::shutdown() const { return shutdown_fields(predicate); }
ShutdownOp StringOrArrayValidator::shutdown() const { return shutdown_fields(predicate); }
ShutdownOp ValueTypeValidator::shutdown() const { return shutdown_fields(type_name, type_id); }
ShutdownOp WithMessage::shutdown() const { return shutdown_fields(message, inner_); }
ShutdownOp MapPair::shutdown() const { return shutdown_fields(key, required, validator); }
ShutdownOp FixedMapValidator::shutdown() const { return shutdown_fields(pairs, allow_unknown_keys); }
ShutdownOp FlexibleMapValidator::shutdown() const { return shutdown_fields(key_predicates, value_validators); }
ShutdownOp MapValidator::shutdown() const { return shutdown_fields(kind); }
ShutdownOp ArrayValidator::shutdown() const { return shutdown_fields(element); }
ShutdownOp AbstractValueValidator::shutdown() const { return shutdown_fields(v_); }

}  // namespace zelto::configuration
