/*
 * Evaluates the array functions of ZQL over arguments that are already evaluated. Each eval first
 * lets MISSING, NULL and arguments of the wrong kind settle the result, mostly through shared rule
 * helpers, and only then builds its array, number or boolean. Errors print the whole argument
 * list, so the checks that can fail run before take_array moves elements out of it. Membership,
 * search and sorting go by the ZQL collation, not by operator==. The table at the end pairs
 * function names with const objects and leaves through families::array().
 */
#include "zql_shared/scalar_expr/functions/collections/array.h"

#include <algorithm>
#include <array>
#include <optional>

#include "types/value/value_ord.h"
#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions::array {

using types::Value;

namespace {

// Renders every argument into the error, so call it while the arguments are still intact, before
// any take_array.
EvalError wrong(std::string_view name, const std::vector<EvalValue>& args) {
  return EvalError::wrong_arguments(std::string(name), debug_string(args));
}

// The one notion of equality for elements in these functions: two values are the same when the
// collation ranks neither before the other.
bool same(const Value& a, const Value& b) noexcept { return types::zql_collate(a, b) == 0; }

// A linear scan, so the set-like functions that call it per element take time proportional to the
// product of the lengths.
bool holds(const Value::Array& elements, const Value& x) {
  return std::ranges::any_of(elements, [&](const Value& e) { return same(e, x); });
}

// An argument that decides: MISSING gives MISSING, NULL gives NULL, anything but an array fails.
// Nothing when it is an array.
std::optional<EvalResult> unless_array(std::string_view name, const std::vector<EvalValue>& args, std::size_t i) {
  const Value* v = args[i].get();
  // A null pointer here means MISSING, while ZQL's NULL is a real Value; the order of the tests
  // keeps the two apart.
  if (!v) return EvalValue::missing();
  if (v->is_null()) return EvalValue(Value::null());
  if (!v->is_array()) return std::unexpected(wrong(name, args));
  return std::nullopt;
}

// Valid only after a rule helper has confirmed an array at this position. The reference points
// into the argument or what it borrows, so it must not be used after take_array on the same
// argument.
const Value::Array& array_at(const std::vector<EvalValue>& args, std::size_t i) { return args[i].get()->array_ref(); }

// The elements of an argument as an owned list: moved out when the argument owns them.
Value::Array take_array(EvalValue& arg) {
  // A borrowed array is copied deeply here, which leaves the literal or document it belongs to
  // unchanged. The argument must be a checked array, since the next line dereferences the result
  // without a test.
  auto owned = std::move(arg).into_eval_value();
  return std::move(owned.get()->array_ref());
}

// Whether an argument from `from` on is MISSING.
bool any_missing(const std::vector<EvalValue>& args, std::size_t from) {
  return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(from), args.end(),
                     [](const EvalValue& a) { return a.is_missing(); });
}

// A count read as the depth of array_flatten or the limit of array_replace: a U64 or a
// non-negative I64. MISSING and NULL decide the result; any other value fails.
std::expected<std::uint64_t, EvalResult> count_argument(std::string_view name, const std::vector<EvalValue>& args,
                                                        std::size_t i) {
  const Value* v = args[i].get();
  if (!v) return std::unexpected(EvalResult(EvalValue::missing()));
  if (v->is_null()) return std::unexpected(EvalResult(EvalValue(Value::null())));
  if (const auto* u = v->if_u64()) return *u;
  // The sign test comes before the cast, so -1 is refused instead of turning into a huge count.
  if (const auto* s = v->if_i64(); s && *s >= 0) return static_cast<std::uint64_t>(*s);
  return std::unexpected(EvalResult(std::unexpected(wrong(name, args))));
}

// A result over the element limit is reported with the same error as arguments of a wrong kind.
EvalResult too_large(std::string_view name, const std::vector<EvalValue>& args) {
  return std::unexpected(wrong(name, args));
}

EvalValue array_result(Value::Array elements) { return EvalValue(Value::array(std::move(elements))); }

// The many-arrays rule: the first argument that is not an array decides.
std::optional<EvalResult> unless_all_arrays(std::string_view name, const std::vector<EvalValue>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Strictly left to right: (5, NULL) fails on the 5, while (NULL, 5) gives NULL without looking
    // at the 5.
    if (auto r = unless_array(name, args, i)) return r;
  }
  return std::nullopt;
}

// The two-arrays rule: MISSING anywhere first, then a NULL first operand, then the kinds.
std::optional<EvalResult> unless_two_arrays(std::string_view name, const std::vector<EvalValue>& args) {
  if (args[0].is_missing() || args[1].is_missing()) return EvalValue::missing();
  if (args[0].is_null()) return EvalValue(Value::null());
  if (args[0].get()->is_array() && args[1].get()->is_array()) return std::nullopt;
  // Reached when at least one operand is no array. A NULL here still wins over a first operand of
  // the wrong kind, so (5, NULL) gives NULL, unlike under the many-arrays rule.
  if (args[1].is_null()) return EvalValue(Value::null());
  return std::unexpected(wrong(name, args));
}

// The array-and-value rule: MISSING in either, then NULL in either, then the array's kind.
std::optional<EvalResult> unless_array_and_value(std::string_view name, const std::vector<EvalValue>& args) {
  if (args[0].is_missing() || args[1].is_missing()) return EvalValue::missing();
  // NULL as the value decides too, so functions under this rule never get to search for NULL.
  if (args[0].is_null() || args[1].is_null()) return EvalValue(Value::null());
  if (!args[0].get()->is_array()) return std::unexpected(wrong(name, args));
  return std::nullopt;
}

}  // namespace

// Splices nested arrays into their parent, one level per unit of depth: [1, [2, [3]]] becomes [1,
// 2, [3]] at depth 1 and [1, 2, 3] at depth 2. Takes the list by value so that elements are moved,
// not copied. A very large depth costs nothing extra, because recursion happens only where an
// array is actually nested.
Value::Array flatten(Value::Array elements, std::uint64_t depth) {
  if (depth == 0) return elements;
  Value::Array out;
  // A first guess only: splicing can make the result longer, and an empty inner array makes it
  // shorter.
  out.reserve(elements.size());
  for (Value& e : elements) {
    if (Value::Array* inner = e.if_array()) {
      Value::Array spliced = flatten(std::move(*inner), depth - 1);
      std::move(spliced.begin(), spliced.end(), std::back_inserter(out));
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

EvalResult ArrayAppend::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kArrayName = "array_append";
  // The array is judged before the values, so a NULL array gives NULL even when a value to append
  // is MISSING.
  if (auto r = unless_array(kArrayName, args, 0)) return std::move(*r);
  if (any_missing(args, 1)) return EvalValue::missing();
  // The first test guards the second: with more elements than the limit, the unsigned subtraction
  // would wrap around and let the call through.
  if (array_at(args, 0).size() > kMaxResultElements || args.size() - 1 > kMaxResultElements - array_at(args, 0).size()) {
    return too_large(kArrayName, args);
  }
  Value::Array out = take_array(args[0]);
  out.reserve(out.size() + args.size() - 1);
  // Each value becomes one element, whatever its kind: appending [3] to [1, 2] gives [1, 2, [3]],
  // and NULL is appended as an element.
  for (std::size_t i = 1; i < args.size(); ++i) out.push_back(*args[i].get());
  return array_result(std::move(out));
}

EvalResult ArrayConcat::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kArrayName = "array_concat";
  if (auto r = unless_all_arrays(kArrayName, args)) return std::move(*r);
  std::size_t total = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::size_t n = array_at(args, i).size();
    // The total never exceeds the limit at this point, so the subtraction cannot wrap, and
    // comparing before adding keeps the sum from overflowing.
    if (n > kMaxResultElements - total) return too_large(kArrayName, args);
    total += n;
  }
  // The first array's storage is reused when the argument owns it; elements of the later ones are
  // copied. Needs at least one argument.
  Value::Array out = take_array(args[0]);
  out.reserve(total);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value::Array& more = array_at(args, i);
    out.insert(out.end(), more.begin(), more.end());
  }
  return array_result(std::move(out));
}

EvalResult ArrayInsert::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kArrayName = "array_insert";
  // The position is judged before the array, so a string as position fails even when the array is
  // MISSING. The pointer stays good after take_array below, which touches only the first argument.
  const Value* pos = args[1].get();
  if (!pos) return EvalValue::missing();
  if (pos->is_null()) return EvalValue(Value::null());
  if (!pos->is_u64() && !pos->is_i64()) return std::unexpected(wrong(kArrayName, args));
  if (auto r = unless_array(kArrayName, args, 0)) return std::move(*r);
  if (any_missing(args, 2)) return EvalValue::missing();
  const std::size_t n = array_at(args, 0).size();
  if (n > kMaxResultElements || args.size() - 2 > kMaxResultElements - n) return too_large(kArrayName, args);
  // A U64 position stays a position from the front however large (clamped to the end); only an
  // I64 below zero counts from the end.
  std::size_t index = n;
  if (const auto* u = pos->if_u64()) {
    index = static_cast<std::size_t>(std::min<std::uint64_t>(*u, n));
  } else if (const std::int64_t s = *pos->if_i64(); s >= 0) {
    index = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(s), n));
  } else {
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(s);  // |s|, exact for INT64_MIN too
    // With three elements, -1 gives 3 - 1 = 2, so the values go in before the last element; -5
    // reaches past the front and becomes 0. The comparison also keeps the subtraction from
    // wrapping.
    index = back >= n ? 0 : n - static_cast<std::size_t>(back);
  }
  Value::Array out = take_array(args[0]);
  std::vector<Value> inserted;
  inserted.reserve(args.size() - 2);
  for (std::size_t i = 2; i < args.size(); ++i) inserted.push_back(*args[i].get());
  // Inserting the values as one range shifts the tail once and keeps them in argument order.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(index), std::make_move_iterator(inserted.begin()),
             std::make_move_iterator(inserted.end()));
  return array_result(std::move(out));
}

EvalResult ArrayZip::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kArrayName = "array_zip";
  if (auto r = unless_two_arrays(kArrayName, args)) return std::move(*r);
  const Value::Array& a = array_at(args, 0);
  const Value::Array& b = array_at(args, 1);
  if (a.size() > kMaxResultElements || b.size() > kMaxResultElements - a.size()) return too_large(kArrayName, args);
  Value::Array out;
  out.reserve(a.size() + b.size());
  // Pairs alternate up to the shorter length and the rest of the longer array follows: [1, 2, 3]
  // and [7] give [1, 7, 2, 3].
  const std::size_t m = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < m; ++i) {
    out.push_back(a[i]);
    out.push_back(b[i]);
  }
  // With equal lengths this picks b, whose tail from m on is empty, so nothing is added.
  const Value::Array& longer = a.size() > m ? a : b;
  out.insert(out.end(), longer.begin() + static_cast<std::ptrdiff_t>(m), longer.end());
  return array_result(std::move(out));
}

EvalResult ArrayUnion::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_all_arrays("array_union", args)) return std::move(*r);
  Value::Array out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    for (const Value& x : array_at(args, i)) {
      // Checking against the output removes duplicates within one array as well as across arrays,
      // and keeps the first of equal elements: [2, 1, 2] and [1, 3] give [2, 1, 3].
      if (!holds(out, x)) out.push_back(x);
    }
  }
  return array_result(std::move(out));
}

EvalResult ArrayIntersect::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_all_arrays("array_intersect", args)) return std::move(*r);
  Value::Array out;
  for (const Value& x : array_at(args, 0)) {
    bool everywhere = true;
    // The loop stops at the first array without x. With a single argument it does not run at all,
    // and the function just drops duplicates.
    for (std::size_t i = 1; i < args.size() && everywhere; ++i) everywhere = holds(array_at(args, i), x);
    // Order and chosen elements come from the first array: [1, 2, 2, 3] and [3, 2] give [2, 3].
    if (everywhere && !holds(out, x)) out.push_back(x);
  }
  return array_result(std::move(out));
}

EvalResult ArrayExcept::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_two_arrays("array_except", args)) return std::move(*r);
  const Value::Array& b = array_at(args, 1);
  Value::Array out;
  for (const Value& x : array_at(args, 0)) {
    // The result is a set in the first array's order, so even elements absent from b appear once:
    // [1, 1, 2] without [2] gives [1].
    if (!holds(b, x) && !holds(out, x)) out.push_back(x);
  }
  return array_result(std::move(out));
}

EvalResult ArrayRemove::eval(std::vector<EvalValue> args, const EvalContext*) const {
  // Here the values come first, the reverse of array_append: a MISSING value gives MISSING even if
  // the array is NULL. It also makes the dereference in the loop below valid.
  if (any_missing(args, 1)) return EvalValue::missing();
  if (auto r = unless_array("array_remove", args, 0)) return std::move(*r);
  Value::Array out;
  for (const Value& x : array_at(args, 0)) {
    const bool removed =
        std::any_of(args.begin() + 1, args.end(), [&](const EvalValue& r) { return same(x, *r.get()); });
    if (!removed) out.push_back(x);
  }
  return array_result(std::move(out));
}

EvalResult ArrayReplace::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kArrayName = "array_replace";
  // Without a fourth argument the limit is so high that it never stops the loop.
  std::uint64_t limit = UINT64_MAX;
  if (args.size() > 3) {
    // The limit is read before anything else, so a negative one fails even when the array is
    // MISSING.
    auto l = count_argument(kArrayName, args, 3);
    if (!l) return std::move(l.error());
    limit = *l;
  }
  if (args[0].is_missing() || args[1].is_missing() || args[2].is_missing()) return EvalValue::missing();
  if (auto r = unless_array(kArrayName, args, 0)) return std::move(*r);
  // References into the second and third arguments, which taking the elements of the first leaves
  // untouched.
  const Value& old_value = *args[1].get();
  const Value& new_value = *args[2].get();
  Value::Array out = take_array(args[0]);
  for (Value& x : out) {
    // Counts replacements from the front: in [1, 1, 1], replacing 1 by 2 with limit 2 gives [2, 2,
    // 1]. Limit 0 returns the array unchanged.
    if (limit == 0) break;
    if (same(x, old_value)) {
      x = new_value;
      --limit;
    }
  }
  return array_result(std::move(out));
}

EvalResult ArrayFlatten::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kArrayName = "array_flatten";
  // The depth decides before the array: a NULL depth gives NULL even if the first argument is no
  // array.
  auto depth = count_argument(kArrayName, args, 1);
  if (!depth) return std::move(depth.error());
  if (auto r = unless_array(kArrayName, args, 0)) return std::move(*r);
  return array_result(flatten(take_array(args[0]), *depth));
}

EvalResult ArrayReverse::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_array("array_reverse", args, 0)) return std::move(*r);
  Value::Array out = take_array(args[0]);
  std::ranges::reverse(out);
  return array_result(std::move(out));
}

EvalResult ArraySort::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_array("array_sort", args, 0)) return std::move(*r);
  Value::Array out = take_array(args[0]);
  // Stable, so elements the collation ranks equal keep their input order. The comparison must stay
  // strict (below zero), as the sort requires.
  std::ranges::stable_sort(out, [](const Value& a, const Value& b) { return types::zql_collate(a, b) < 0; });
  return array_result(std::move(out));
}

EvalResult ArrayLength::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_array("array_length", args, 0)) return std::move(*r);
  return EvalValue(Value::u64(array_at(args, 0).size()));
}

EvalResult ArrayContains::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_array_and_value("array_contains", args)) return std::move(*r);
  return EvalValue(Value(holds(array_at(args, 0), *args[1].get())));
}

EvalResult ArrayContainsNull::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_array("array_contains_null", args, 0)) return std::move(*r);
  // Tests for NULL directly, which array_contains cannot do because a NULL value to look for makes
  // its result NULL.
  return EvalValue(Value(std::ranges::any_of(array_at(args, 0), [](const Value& e) { return e.is_null(); })));
}

EvalResult ArrayPosition::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_array_and_value("array_position", args)) return std::move(*r);
  const Value::Array& a = array_at(args, 0);
  const Value& v = *args[1].get();
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Positions count from zero and the first match wins: looking for 7 in [5, 7, 7] gives 1.
    if (same(a[i], v)) return EvalValue(Value::u64(i));
  }
  // Not found is an I64 of -1, while a found position is a U64, so callers can meet both kinds.
  return EvalValue(Value::i64(-1));
}

namespace {

// The table below stores the addresses of these objects, so they need static lifetime; eval is
// const, and one object of each type is enough.
const ArrayContains kArrayContains;
const ArrayContainsNull kArrayContainsNull;
const ArrayLength kArrayLength;
const ArrayAppend kArrayAppend;
const ArrayConcat kArrayConcat;
const ArrayFlatten kArrayFlatten;
const ArrayExcept kArrayExcept;
const ArrayIntersect kArrayIntersect;
const ArrayInsert kArrayInsert;
const ArrayPosition kArrayPosition;
const ArrayRemove kArrayRemove;
const ArrayReplace kArrayReplace;
const ArrayReverse kArrayReverse;
const ArraySort kArraySort;
const ArrayUnion kArrayUnion;
const ArrayZip kArrayZip;

// A new function needs both an object above and a row here, since only the rows are handed out.
const auto kEntries = std::to_array<FunctionEntry>({
    {"array_contains", &kArrayContains},
    {"array_contains_null", &kArrayContainsNull},
    {"array_length", &kArrayLength},
    {"array_append", &kArrayAppend},
    {"array_concat", &kArrayConcat},
    {"array_flatten", &kArrayFlatten},
    {"array_except", &kArrayExcept},
    {"array_intersect", &kArrayIntersect},
    {"array_insert", &kArrayInsert},
    {"array_position", &kArrayPosition},
    {"array_remove", &kArrayRemove},
    {"array_replace", &kArrayReplace},
    {"array_reverse", &kArrayReverse},
    {"array_sort", &kArraySort},
    {"array_union", &kArrayUnion},
    {"array_zip", &kArrayZip},
});

}  // namespace

}  // namespace zelto::zql_shared::functions::array

namespace zelto::zql_shared::functions::families {

// The span views the static table, so it stays valid after the call and copies nothing.
std::span<const FunctionEntry> array() { return functions::array::kEntries; }

}  // namespace zelto::zql_shared::functions::families
