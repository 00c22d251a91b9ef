/*
 * Compares values in three ways and hashes them for in-memory use. The two collations are total
 * orders from one template and differ in where Null sorts; old_builder_query_partial_cmp leaves
 * unlike values unordered; zql_partial_cmp applies an operator and can also answer Null or
 * Incomparable. All of them compare numbers through numeric_cmp, which works on exact values
 * across U64, I64 and F64. The query comparison recurses through the array and object walks, whose
 * results carry an equal flag telling whether to go on to the next member. value_ord_hash feeds
 * equal bytes for values that collate equal.
 */
#include "types/value/value_ord.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "xxh3/xxh3.h"

namespace zelto::types {

namespace {

// 2^64, exact as a double. Converting a double this large or larger to uint64_t would be
// undefined, so magnitudes are checked against it first.
constexpr double kTwo64 = 18446744073709551616.0;

// Magnitude and sign of an integer variant.
struct IntParts {
  std::uint64_t mag;
  // Set just for values below zero, so zero has a single form.
  bool neg;
};

IntParts int_parts(const Value& v) noexcept {
  if (const auto* u = v.if_u64()) return {*u, false};
  // v must be an integer variant here; an F64 has no I64 to point to.
  const std::int64_t n = *v.if_i64();
  // Negating in unsigned arithmetic avoids overflow for the smallest I64, whose magnitude 2^63
  // does not fit in int64_t.
  if (n < 0) return {std::uint64_t{0} - static_cast<std::uint64_t>(n), true};
  return {static_cast<std::uint64_t>(n), false};
}

std::strong_ordering cmp_ints(IntParts a, IntParts b) noexcept {
  if (a.neg != b.neg) return a.neg ? std::strong_ordering::less : std::strong_ordering::greater;
  // Among negatives the larger magnitude is the smaller number: for -7 and -5 this compares 5 with
  // 7 and gives less.
  if (a.neg) return b.mag <=> a.mag;
  return a.mag <=> b.mag;
}

std::partial_ordering reverse(std::partial_ordering o) noexcept {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  // Equivalent and unordered read the same from both sides.
  return o;
}

std::strong_ordering to_strong(std::partial_ordering o) noexcept {
  if (o == std::partial_ordering::less) return std::strong_ordering::less;
  if (o == std::partial_ordering::greater) return std::strong_ordering::greater;
  // Unordered also ends up here as equal, so callers must deal with NaN beforehand, as
  // numeric_collate does.
  return std::strong_ordering::equal;
}

// Numeric order of two numbers; unordered when a NaN is involved.
std::partial_ordering numeric_cmp(const Value& a, const Value& b) noexcept {
  const bool af = a.is_f64(), bf = b.is_f64();
  if (af && bf) return *a.if_f64() <=> *b.if_f64();
  if (af) {
    // partial_cmp_float_int_impl takes the integer first but answers how the double stands to it,
    // which is the wanted direction when a is the double.
    auto p = int_parts(b);
    return partial_cmp_float_int_impl(p.mag, p.neg, *a.if_f64());
  }
  if (bf) {
    auto p = int_parts(a);
    // Here the double is on the right, so the answer is turned round: for 3 against 3.5 the helper
    // says greater and the result is less.
    return reverse(partial_cmp_float_int_impl(p.mag, p.neg, *b.if_f64()));
  }
  return cmp_ints(int_parts(a), int_parts(b));
}

bool is_nan_value(const Value& v) noexcept { return v.is_f64() && std::isnan(*v.if_f64()); }

// Collation of two numbers: NaN above every number, equal to NaN.
std::strong_ordering numeric_collate(const Value& a, const Value& b) noexcept {
  const bool an = is_nan_value(a), bn = is_nan_value(b);
  // NaN must be settled before numeric_cmp. Its unordered result would become equal in to_strong,
  // making NaN equal to 1 and to 2 and breaking the total order.
  if (an || bn) {
    if (an && bn) return std::strong_ordering::equal;
    return an ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return to_strong(numeric_cmp(a, b));
}

std::strong_ordering bytes_cmp(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  // memcmp must not get a null pointer even for length 0, and an empty span may hold one.
  if (n != 0) {
    // memcmp compares unsigned bytes, so 0x80 sorts above 0x7F.
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // With a common prefix the shorter one is less: "ab" before "abc".
  return a.size() <=> b.size();
}

// For UTF-8 text, byte order is the same as code point order; no locale is involved.
std::strong_ordering text_cmp(std::string_view a, std::string_view b) noexcept {
  return bytes_cmp({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                   {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

// Rank shared by both collations (Null is placed by the caller).
int rank(const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Bool: return 1;
    // The three number variants share a rank so that they reach numeric_collate and are ordered by
    // value, not by variant.
    case ValueKind::U64:
    case ValueKind::I64:
    case ValueKind::F64: return 2;
    case ValueKind::Binary: return 3;
    case ValueKind::String: return 4;
    case ValueKind::Array: return 5;
    case ValueKind::Object: return 6;
    case ValueKind::Null: return 0;
  }
  return 0;
}

template <bool kNullLast>
std::strong_ordering collate_impl(const Value& a, const Value& b) noexcept;

template <bool kNullLast>
std::strong_ordering collate_objects_impl(const ValueObject& a, const ValueObject& b) noexcept {
  // Both objects iterate in key order, and at each position the key counts before the value. {a:2}
  // is greater than {a:1,z:0} because the values at a decide before the sizes matter.
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (auto c = text_cmp(i->first, j->first); c != 0) return c;
    if (auto c = collate_impl<kNullLast>(i->second, j->second); c != 0) return c;
  }
  // One object is a prefix of the other here, and the one with members left is greater.
  if (i != a.end()) return std::strong_ordering::greater;
  if (j != b.end()) return std::strong_ordering::less;
  return std::strong_ordering::equal;
}

template <bool kNullLast>
std::strong_ordering collate_impl(const Value& a, const Value& b) noexcept {
  const bool an = a.is_null(), bn = b.is_null();
  if (an || bn) {
    if (an && bn) return std::strong_ordering::equal;
    // With Null last, a null a gives true == true, so greater; a null b gives false == true, so
    // less. With Null first both answers flip. The flag is passed down the recursion, so nulls
    // inside containers follow the same rule.
    return (an == kNullLast) ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra <=> rb;
  switch (a.kind()) {
    case ValueKind::U64:
    case ValueKind::I64:
    case ValueKind::F64: return numeric_collate(a, b);
    case ValueKind::Bool: return *a.if_bool() <=> *b.if_bool();
    case ValueKind::String: return text_cmp(a.string_ref(), b.string_ref());
    case ValueKind::Binary: return bytes_cmp(a.binary_ref(), b.binary_ref());
    case ValueKind::Array: {
      const auto& x = a.array_ref();
      const auto& y = b.array_ref();
      const std::size_t n = std::min(x.size(), y.size());
      // The first differing element decides, and the length counts after an equal common part:
      // [1,2] is less than [1,2,3], but [2] is greater than both.
      for (std::size_t i = 0; i < n; ++i) {
        if (auto c = collate_impl<kNullLast>(x[i], y[i]); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueKind::Object: return collate_objects_impl<kNullLast>(a.object_ref(), b.object_ref());
    case ValueKind::Null: break;
  }
  return std::strong_ordering::equal;
}

}  // namespace

// Tells how x stands to the integer with magnitude m, without rounding the integer to a double.
// For m = 2^53 + 1 and x = 2^53, a conversion could make them equal; here f < m gives less.
std::partial_ordering partial_cmp_float_int_impl(std::uint64_t m, bool negative, double x) noexcept {
  if (std::isnan(x)) return std::partial_ordering::unordered;
  // A zero magnitude counts as non-negative and -0.0 < 0.0 is false, so all zeros compare equal.
  const bool int_neg = negative && m != 0;
  const bool x_neg = x < 0.0;
  if (int_neg != x_neg) return x_neg ? std::partial_ordering::less : std::partial_ordering::greater;
  const double ax = std::fabs(x);
  // Beyond any integer magnitude, infinities included. Past this line ax is below 2^64 and the
  // cast of its floor is defined.
  if (ax >= kTwo64) return x_neg ? std::partial_ordering::less : std::partial_ordering::greater;
  const double fl = std::floor(ax);
  const auto f = static_cast<std::uint64_t>(fl);
  // From here magnitudes are compared, and for negative numbers a larger magnitude means a smaller
  // value. For x = -3.5 and the integer -3, f and m are both 3, ax is not whole, and bigger yields
  // less.
  const auto bigger = x_neg ? std::partial_ordering::less : std::partial_ordering::greater;
  const auto smaller = x_neg ? std::partial_ordering::greater : std::partial_ordering::less;
  if (f == m) return ax == fl ? std::partial_ordering::equivalent : bigger;
  return f > m ? bigger : smaller;
}

std::strong_ordering zql_collate(const Value& a, const Value& b) noexcept { return collate_impl<true>(a, b); }

// Null sorts below everything else here and above everything else in zql_collate; the two agree on
// all values that hold no Null.
std::strong_ordering old_builder_query_collate(const Value& a, const Value& b) noexcept {
  return collate_impl<false>(a, b);
}

std::strong_ordering collate_value_objects(const ValueObject& a, const ValueObject& b) noexcept {
  return collate_objects_impl<true>(a, b);
}

std::strong_ordering old_builder_query_collate_value_objects(const ValueObject& a, const ValueObject& b) noexcept {
  return collate_objects_impl<false>(a, b);
}

std::strong_ordering collate(const Value& a, const Value& b, QlKind kind) noexcept {
  return kind == QlKind::Zql ? zql_collate(a, b) : old_builder_query_collate(a, b);
}

namespace {

// An array element compared with a byte: only non-negative integral numbers are comparable.
std::partial_ordering element_vs_byte(const Value& e, std::uint8_t byte) noexcept {
  std::optional<std::uint64_t> n;
  if (const auto* u = e.if_u64()) {
    n = *u;
  } else if (const auto* i = e.if_i64()) {
    if (*i >= 0) n = static_cast<std::uint64_t>(*i);
  } else if (const auto* f = e.if_f64()) {
    // 2.0 compares with byte 2 as equivalent, and -0.0 with byte 0. For 2.5, -1.0 or NaN, n stays
    // empty and the result is unordered. The helper already answers for the double, so nothing is
    // reversed.
    if (*f >= 0 && std::trunc(*f) == *f) return partial_cmp_float_int_impl(byte, false, *f);
  }
  if (!n) return std::partial_ordering::unordered;
  return *n <=> std::uint64_t{byte};
}

std::partial_ordering array_vs_binary(const ValueArray& a, const ValueBinary& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto c = element_vs_byte(a[i], b[i]);
    // Unordered is also != 0, so an element that cannot be compared ends the walk with that
    // answer.
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

// Unlike the collations this does not rank different kinds: apart from numbers among themselves
// and an array against a binary, they are unordered, and so is NaN against any number.
std::partial_ordering old_builder_query_partial_cmp(const Value& a, const Value& b) noexcept {
  if (a.is_number() && b.is_number()) return numeric_cmp(a, b);
  if (a.is_array() && b.is_binary()) return array_vs_binary(a.array_ref(), b.binary_ref());
  if (a.is_binary() && b.is_array()) return reverse(array_vs_binary(b.array_ref(), a.binary_ref()));
  if (a.kind() != b.kind()) return std::partial_ordering::unordered;
  switch (a.kind()) {
    case ValueKind::Null: return std::partial_ordering::equivalent;
    case ValueKind::Bool: return *a.if_bool() <=> *b.if_bool();
    case ValueKind::String: return text_cmp(a.string_ref(), b.string_ref());
    case ValueKind::Binary: return bytes_cmp(a.binary_ref(), b.binary_ref());
    case ValueKind::Array: {
      const auto& x = a.array_ref();
      const auto& y = b.array_ref();
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto c = old_builder_query_partial_cmp(x[i], y[i]);
        if (c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueKind::Object: {
      const auto& x = a.object_ref();
      const auto& y = b.object_ref();
      // Objects are either equivalent or unordered, never less or greater: {a:1} against {a:2} is
      // unordered. Equal sizes also let the loop below test just one iterator for its end.
      if (x.size() != y.size()) return std::partial_ordering::unordered;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first) return std::partial_ordering::unordered;
        if (old_builder_query_partial_cmp(i->second, j->second) != 0) return std::partial_ordering::unordered;
      }
      return std::partial_ordering::equivalent;
    }
    default: break;
  }
  return std::partial_ordering::unordered;
}

// ---------------------------------------------------------------------------------------------
// Query comparison.

ComparisonOp converse(ComparisonOp op) noexcept {
  // For swapped operands, not for negation: a < b holds when b > a, so Lt becomes Gt and not Ge.
  // Eq and Ne are symmetric and stay.
  switch (op) {
    case ComparisonOp::Lt: return ComparisonOp::Gt;
    case ComparisonOp::Gt: return ComparisonOp::Lt;
    case ComparisonOp::Le: return ComparisonOp::Ge;
    case ComparisonOp::Ge: return ComparisonOp::Le;
    default: return op;
  }
}

// Merges two objects in key order. Each step carries the member from both sides when the keys
// match, or from one side with the other pointer null when the key is missing there. For keys
// {a,c} and {b,c} the steps are a on the left, b on the right, then c on both.
bool CompareValueObjects::next(Step& step) noexcept {
  step = {};
  const bool a = ai_ != ae_, b = bi_ != be_;
  if (!a && !b) return false;
  if (a && b) {
    auto c = text_cmp(ai_->first, bi_->first);
    // Both iterators advance on a match; otherwise just the side with the smaller key does, so
    // that the other key can still find its partner.
    if (c == 0) {
      step.left = &*ai_++;
      step.right = &*bi_++;
    } else if (c < 0) {
      step.left = &*ai_++;
    } else {
      step.right = &*bi_++;
    }
    return true;
  }
  if (a) {
    step.left = &*ai_++;
  } else {
    step.right = &*bi_++;
  }
  return true;
}

namespace {

CmpOutcome truth(bool b) noexcept { return b ? CmpOutcome::True : CmpOutcome::False; }

// The equal flag depends on the order alone and not on op: 5 < 5 gives outcome False with equal
// true, which tells a container walk to go on to the next element.
CmpResult apply_op(ComparisonOp op, std::partial_ordering o) noexcept {
  bool r = false;
  switch (op) {
    case ComparisonOp::Eq: r = o == 0; break;
    case ComparisonOp::Ne: r = o != 0; break;
    case ComparisonOp::Lt: r = o < 0; break;
    case ComparisonOp::Gt: r = o > 0; break;
    case ComparisonOp::Le: r = o <= 0; break;
    case ComparisonOp::Ge: r = o >= 0; break;
  }
  return {o == 0, truth(r)};
}

// Both constants have equal false, so the ordering walks return them at once.
constexpr CmpResult kNull{false, CmpOutcome::Null};
constexpr CmpResult kIncomparable{false, CmpOutcome::Incomparable};

bool is_eq_op(ComparisonOp op) noexcept { return op == ComparisonOp::Eq || op == ComparisonOp::Ne; }

// Eq/Ne outcome of an equality walk: `eq` true, false or null (remembered).
CmpResult eq_walk_result(ComparisonOp op, bool found_difference, bool saw_null) noexcept {
  // A difference outweighs a null remembered from a nested value. [[null],1] = [[null],2] is
  // False, since the second elements differ whatever the null stands for.
  if (found_difference) return {false, truth(op == ComparisonOp::Ne)};
  if (saw_null) return kNull;
  return {true, truth(op == ComparisonOp::Eq)};
}

CmpResult compare_arrays(ComparisonOp op, const ValueArray& a, const ValueArray& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (is_eq_op(op)) {
    bool saw_null = false;
    for (std::size_t i = 0; i < n; ++i) {
      // A null directly in the array ends the walk, unlike one nested deeper, which is remembered
      // in saw_null. [null,1] = [null,2] is therefore Null.
      if (a[i].is_null() || b[i].is_null()) return kNull;
      // Elements are tested with Eq even when op is Ne, because False is read as a difference
      // below; eq_walk_result applies op once at the end.
      const CmpResult r = zql_partial_cmp(ComparisonOp::Eq, a[i], b[i]);
      if (r.outcome == CmpOutcome::False) return eq_walk_result(op, true, false);
      if (r.outcome == CmpOutcome::Incomparable) return kIncomparable;
      if (r.outcome == CmpOutcome::Null) saw_null = true;
    }
    // Lengths are checked after the common part, so a null there wins: [null] = [null,1] is Null,
    // while [1] = [1,2] is False.
    if (a.size() != b.size()) return eq_walk_result(op, true, false);
    return eq_walk_result(op, false, saw_null);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i].is_null() || b[i].is_null()) return kNull;
    const CmpResult r = zql_partial_cmp(op, a[i], b[i]);
    // The first element that is not equal decides, be it by order, Null or Incomparable. For [1,5]
    // < [1,7] the ones are equal and 5 < 7 gives True.
    if (!r.equal) return r;
  }
  return apply_op(op, a.size() <=> b.size());
}

}  // namespace

// op must be Eq or Ne, the two operators that eq_walk_result tells apart. Members are visited in
// key order, so the first deciding key settles the result: {a:1,b:null} = {a:2,b:null} is False at
// a and never reaches b.
CmpResult pairwise_cmp(ComparisonOp op, const ValueObject& a, const ValueObject& b) noexcept {
  CompareValueObjects walk(a, b);
  CompareValueObjects::Step s;
  bool saw_null = false;
  while (walk.next(s)) {
    // A missing key is a difference and not a null: {a:null} = {} is False, but {a:null} = {a:1}
    // is Null. The test must precede the dereferences below.
    if (!s.left || !s.right) return eq_walk_result(op, true, false);
    if (s.left->second.is_null() || s.right->second.is_null()) return kNull;
    const CmpResult r = zql_partial_cmp(ComparisonOp::Eq, s.left->second, s.right->second);
    if (r.outcome == CmpOutcome::False) return eq_walk_result(op, true, false);
    if (r.outcome == CmpOutcome::Incomparable) return kIncomparable;
    if (r.outcome == CmpOutcome::Null) saw_null = true;
  }
  return eq_walk_result(op, false, saw_null);
}

namespace {

CmpResult compare_objects(ComparisonOp op, const ValueObject& a, const ValueObject& b) noexcept {
  if (is_eq_op(op)) return pairwise_cmp(op, a, b);
  CompareValueObjects walk(a, b);
  CompareValueObjects::Step s;
  while (walk.next(s)) {
    // Having a key that the other side lacks makes an object greater at that point. {a:1} is thus
    // greater than {b:1} here, whereas the collations compare the keys and call it less.
    if (!s.right) return apply_op(op, std::partial_ordering::greater);
    if (!s.left) return apply_op(op, std::partial_ordering::less);
    if (s.left->second.is_null() || s.right->second.is_null()) return kNull;
    const CmpResult r = zql_partial_cmp(op, s.left->second, s.right->second);
    if (!r.equal) return r;
  }
  return apply_op(op, std::partial_ordering::equivalent);
}

}  // namespace

CmpResult zql_partial_cmp(ComparisonOp op, const Value& l, const Value& r) noexcept {
  // Comes before all kind checks, so a null operand gives Null for every operator, even Null =
  // Null.
  if (l.is_null() || r.is_null()) return kNull;
  if (l.is_number() && r.is_number()) {
    const auto o = numeric_cmp(l, r);
    // Passing unordered on to apply_op would make Ne True and the other operators False; a NaN is
    // Incomparable under all six instead.
    if (o == std::partial_ordering::unordered) return kIncomparable;
    return apply_op(op, o);
  }
  // Numbers of different variants were handled above. An array against a binary is Incomparable
  // here, unlike in old_builder_query_partial_cmp.
  if (l.kind() != r.kind()) return kIncomparable;
  switch (l.kind()) {
    case ValueKind::Bool: return apply_op(op, *l.if_bool() <=> *r.if_bool());
    case ValueKind::String: return apply_op(op, text_cmp(l.string_ref(), r.string_ref()));
    case ValueKind::Binary: return apply_op(op, bytes_cmp(l.binary_ref(), r.binary_ref()));
    case ValueKind::Array: return compare_arrays(op, l.array_ref(), r.array_ref());
    case ValueKind::Object: return compare_objects(op, l.object_ref(), r.object_ref());
    default: break;
  }
  return kIncomparable;
}

// ---------------------------------------------------------------------------------------------
// Hash agreeing with the older collation's equality.

namespace {

void feed(xxh3::Hasher64& h, const void* p, std::size_t n) {
  h.update({static_cast<const std::uint8_t*>(p), n});
}
// The bytes go in as they lie in memory, so the hash depends on the machine's byte order. It must
// not be stored or sent, unlike the stable hash.
void feed_u64(xxh3::Hasher64& h, std::uint64_t v) { feed(h, &v, sizeof v); }
void feed_tag(xxh3::Hasher64& h, std::uint8_t t) { feed(h, &t, 1); }

// Numbers: an integral value in [-2^64, 2^64) as (sign, magnitude), any other double by its
// bits, NaN as one marker. Equal numbers of any variant therefore feed the same bytes.
void feed_number(xxh3::Hasher64& h, const Value& v) {
  IntParts p{};
  if (const double* x = v.if_f64()) {
    // All NaN bit patterns collate equal, so they have to feed the same byte.
    if (std::isnan(*x)) {
      feed_tag(h, 'N');
      return;
    }
    const double ax = std::fabs(*x);
    // No integer variant can equal such a double, so its raw bits cannot separate it from an equal
    // value of another variant.
    if (ax >= kTwo64 || std::trunc(ax) != ax) {
      feed_tag(h, 'F');
      feed_u64(h, std::bit_cast<std::uint64_t>(*x));
      return;
    }
    // The zero test gives -0.0 the same form as 0. U64(5), I64(5) and 5.0 all feed 'P' and 5;
    // I64(-5) and -5.0 feed 'M' and 5.
    p = {static_cast<std::uint64_t>(ax), *x < 0 && ax != 0};
  } else {
    p = int_parts(v);
  }
  feed_tag(h, p.neg ? 'M' : 'P');
  feed_u64(h, p.mag);
}

void feed_ord(xxh3::Hasher64& h, const Value& v) {
  // Numbers skip the kind tag below, which would make U64(5) and 5.0 hash apart although they
  // collate equal. Their letter tags are distinct from the small kind numbers.
  if (v.is_number()) {
    feed_number(h, v);
    return;
  }
  feed_tag(h, static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Object:
      for (const auto& [k, m] : v.object_ref()) {
        feed(h, k.data(), k.size());
        // 0xFF does not occur in UTF-8, so it marks the end of the key before the member's bytes
        // begin.
        feed_tag(h, 0xFF);
        feed_ord(h, m);
      }
      feed_u64(h, v.object_ref().size());
      return;
    case ValueKind::Array:
      for (const auto& e : v.array_ref()) feed_ord(h, e);
      feed_u64(h, v.array_ref().size());
      return;
    case ValueKind::Bool: feed_tag(h, *v.if_bool() ? 1 : 0); return;
    case ValueKind::String:
      feed(h, v.string_ref().data(), v.string_ref().size());
      feed_tag(h, 0xFF);
      return;
    case ValueKind::Binary:
      feed(h, v.binary_ref().data(), v.binary_ref().size());
      feed_u64(h, v.binary_ref().size());
      return;
    // For Null the kind tag fed above is all there is.
    default: return;
  }
}

}  // namespace

// Hashes are comparable just under the same seed. Do not pair this hash with
// old_builder_query_partial_cmp: there [1] is equivalent to the binary 01, yet the two feed
// different kind tags.
std::size_t value_ord_hash(const Value& v, std::uint64_t seed) noexcept {
  xxh3::Hasher64 h(seed);
  feed_ord(h, v);
  return static_cast<std::size_t>(h.digest());
}

}  // namespace zelto::types
