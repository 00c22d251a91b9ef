// The string functions and the concatenation operator. Lengths and positions count characters
// (Unicode scalar values); a character starts at every byte that is not a UTF-8 continuation
// byte, so counting, positions and cutting agree even on ill-formed text.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "types/value/value_json.h"
#include "zql_shared/scalar_expr/functions/families.h"
#include "zql_shared/scalar_expr/functions/text/string_regex.h"

namespace zelto::zql_shared::functions {

using types::Value;

namespace {

// The largest text lpad, rpad, repeat and joinstr build: a count from a query must not be able
// to ask for more memory than the process has.
constexpr std::size_t kMaxResultBytes = std::size_t{64} << 20;

EvalValue owned(Value v) { return EvalValue(std::move(v)); }
EvalValue null_value() { return owned(Value::null()); }

// The whole argument list is rendered into the error, so args must still hold its values when this
// is called.
EvalError wrong(std::string_view name, const std::vector<EvalValue>& args) {
  return EvalError::wrong_arguments(std::string(name), debug_string(args));
}

EvalError too_large(std::string_view name, const std::vector<EvalValue>& args) {
  return EvalError::overflow(std::string(name), debug_string(args));
}

// The answer for an argument that is not of the expected kind: MISSING, NULL or WrongArguments.
EvalResult reject(const std::vector<EvalValue>& args, std::size_t i, std::string_view name) {
  // Callers check their arguments from the left and stop at the first unsuitable one, so that one
  // alone decides: lpad(NULL, MISSING) is NULL, lpad(MISSING, NULL) is MISSING.
  if (args[i].is_missing()) return EvalValue::missing();
  if (args[i].is_null()) return null_value();
  return std::unexpected(wrong(name, args));
}

// Null stands both for MISSING and for a value of another kind; callers hand the index to reject,
// which tells them apart. The pointer refers to the argument's value, so args must stay unchanged
// while it is in use.
const std::string* string_arg(const std::vector<EvalValue>& args, std::size_t i) {
  const Value* v = args[i].get();
  return v ? v->if_string() : nullptr;
}

// Only an unsigned integer qualifies. A count of -1 is an I64 and 2.0 a double, so both end in
// WrongArguments and the callers never see a negative count.
const std::uint64_t* u64_arg(const std::vector<EvalValue>& args, std::size_t i) {
  const Value* v = args[i].get();
  return v ? v->if_u64() : nullptr;
}

// Continuation bytes have the top bits 10. For é, stored as C3 A9, C3 masks to C0 and starts a
// character, while A9 masks to 80 and continues it.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

// The byte offset of character `n`, or s.size() when s has no more than n characters.
std::size_t char_offset(std::string_view s, std::uint64_t n) {
  // n counts down at each starting byte. In "aéb" with n = 2, byte 0 leaves 1, byte 1 leaves 0,
  // byte 2 is a continuation, and byte 3 is returned. Stray continuation bytes at the very front
  // belong to no character, so even n = 0 skips them.
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      if (n == 0) return i;
      --n;
    }
  }
  return s.size();
}

// The bytes of the first character of s.
std::string_view first_char(std::string_view s) {
  if (s.empty()) return s;
  // The first byte is taken whatever it is, so non-empty text never yields an empty character.
  std::size_t n = 1;
  while (n < s.size() && is_continuation(s[n])) ++n;
  return s.substr(0, n);
}

// One character decoded at s[i]: the code point (negative when ill-formed) and its length.
struct Decoded {
  UChar32 c;
  std::size_t len;
};

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + i);
  // No UTF-8 sequence is longer than 4 bytes, and the smaller bound keeps the macro inside s near
  // its end. The caller must pass i < s.size(), because one byte is read unconditionally.
  const std::int32_t len = static_cast<std::int32_t>(std::min<std::size_t>(4, s.size() - i));
  std::int32_t j = 0;
  UChar32 c;
  // U8_NEXT moves j past at least one byte even when the sequence is ill-formed, so loops that
  // advance by len always make progress.
  U8_NEXT(p, j, len, c);
  return {c, static_cast<std::size_t>(j)};
}

// The character that ends at s[end - 1].
Decoded decode_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes to the presumed start of the character. Needs
  // end > 0.
  std::size_t k = end - 1;
  while (k > 0 && end - k < 4 && is_continuation(s[k])) --k;
  Decoded d = decode_at(s, k);
  // When the sequence found at k does not finish exactly at end, the last byte is a stray one. In
  // "a\x80" the walk reaches a, whose length 1 stops short of 2, so the stray byte is reported
  // alone as ill-formed.
  if (k + d.len != end) return {-1, 1};
  return d;
}

// ---- pad, repeat ----

class Pad final : public ScalarFunction {
 public:
  constexpr Pad(bool left, std::string_view name) : left_(left), name_(name) {}
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* s = string_arg(args, 0);
    if (!s) return reject(args, 0, name_);
    const std::uint64_t* n = u64_arg(args, 1);
    if (!n) return reject(args, 1, name_);
    const std::string* pad = nullptr;
    if (args.size() > 2) {
      pad = string_arg(args, 2);
      if (!pad) return reject(args, 2, name_);
    }
    const std::size_t c = char_count(*s);
    // Text that is already long enough comes back whole, never cut to n. This also keeps the
    // subtraction below from wrapping.
    if (c >= *n) return owned(Value(*s));
    // Only the first character of the pad text is used: lpad("7", 3, "0x") gives "007". An empty
    // pad text falls back to a space, which also keeps the divisor below from being zero.
    std::string_view fill = pad ? first_char(*pad) : std::string_view();
    if (fill.empty()) fill = " ";
    const std::uint64_t count = *n - c;
    // Dividing the remaining room avoids a product that could overflow. With 10 bytes of text and
    // a 2-byte fill, up to (67108864 - 10) / 2 = 33554427 characters may be added. The min stops
    // the subtraction from wrapping when the text alone exceeds the limit; the room is then 0 and
    // any padding fails.
    if (count > (kMaxResultBytes - std::min(s->size(), kMaxResultBytes)) / fill.size()) {
      return std::unexpected(too_large(name_, args));
    }
    std::string out;
    out.reserve(s->size() + count * fill.size());
    if (!left_) out += *s;
    for (std::uint64_t i = 0; i < count; ++i) out += fill;
    if (left_) out += *s;
    return owned(Value(std::move(out)));
  }
  // eval reads args[0] and args[1] without looking at the size, so it must not be called with
  // fewer arguments than this. The other functions here rely on their minimum in the same way.
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 3; }

 private:
  bool left_;
  std::string_view name_;
};

class Repeat final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* s = string_arg(args, 0);
    if (!s) return reject(args, 0, "repeat");
    const std::uint64_t* n = u64_arg(args, 1);
    if (!n) return reject(args, 1, "repeat");
    // Has to come before the limit check, which divides by the text's size. It also answers a huge
    // count of an empty text without looping.
    if (s->empty() || *n == 0) return owned(Value(std::string()));
    // A 3-byte text may be repeated 67108864 / 3 = 22369621 times; past this check the product in
    // reserve cannot overflow.
    if (*n > kMaxResultBytes / s->size()) return std::unexpected(too_large("repeat", args));
    std::string out;
    out.reserve(s->size() * *n);
    for (std::uint64_t i = 0; i < *n; ++i) out += *s;
    return owned(Value(std::move(out)));
  }
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 2; }
};

// ---- trim ----

class Trim final : public ScalarFunction {
 public:
  constexpr Trim(bool start, bool end, std::string_view name) : start_(start), end_(end), name_(name) {}
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* s = string_arg(args, 0);
    if (!s) return reject(args, 0, name_);
    const std::string* chars = nullptr;
    if (args.size() > 1) {
      chars = string_arg(args, 1);
      if (!chars) return reject(args, 1, name_);
    }
    // Holds code points rather than bytes, so a multi-byte character in the second argument is
    // matched as a whole. It is consulted only when that argument is given.
    std::vector<UChar32> set;
    if (chars) {
      for (std::size_t i = 0; i < chars->size();) {
        const Decoded d = decode_at(*chars, i);
        if (d.c >= 0) set.push_back(d.c);
        i += d.len;
      }
      // An explicit empty text trims plain spaces only, whereas leaving the argument out trims all
      // Unicode white space, the no-break space included.
      if (chars->empty()) set.push_back(' ');
      // binary_search below requires sorted input; repeated characters do no harm.
      std::sort(set.begin(), set.end());
    }
    // Ill-formed bytes are never removable, so trimming stops in front of them.
    auto removed = [&](UChar32 c) {
      if (c < 0) return false;
      if (!chars) return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
      return std::binary_search(set.begin(), set.end(), c);
    };
    std::string_view view = *s;
    std::size_t begin = 0;
    std::size_t end = view.size();
    if (start_) {
      while (begin < end) {
        const Decoded d = decode_at(view, begin);
        if (!removed(d.c)) break;
        begin += d.len;
      }
    }
    if (end_) {
      // begin has already moved, so text made only of removable characters is used up from the
      // front and this loop does not run. The condition also gives decode_before the non-zero end
      // it needs.
      while (end > begin) {
        const Decoded d = decode_before(view, end);
        if (!removed(d.c)) break;
        end -= d.len;
      }
    }
    return owned(Value(view.substr(begin, end - begin)));
  }
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 2; }

 private:
  bool start_;
  bool end_;
  std::string_view name_;
};

// ---- case ----

class CaseMap final : public ScalarFunction {
 public:
  constexpr CaseMap(bool upper, std::string_view name) : upper_(upper), name_(name) {}
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* s = string_arg(args, 0);
    if (!s) return reject(args, 0, name_);
    std::string out;
    // Pure ASCII text, the empty text included, is mapped byte by byte without ICU: upper and
    // lower case letters lie 32 apart, and other bytes stay as they are.
    if (std::all_of(s->begin(), s->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      out = *s;
      for (char& c : out) {
        if (upper_ && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper_ && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return owned(Value(std::move(out)));
    }
    // The library counts in 32 bits.
    if (s->size() > static_cast<std::size_t>(INT32_MAX) / 2) return std::unexpected(too_large(name_, args));
    // The root locale gives the default full mappings (ß → SS, final sigma), whatever the
    // device's locale is.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s->data(), static_cast<std::int32_t>(s->size())));
    // The conversion to UTF-16 has replaced ill-formed bytes with U+FFFD, so on this path they do
    // not survive into the result.
    if (upper_) {
      text.toUpper(icu::Locale::getRoot());
    } else {
      text.toLower(icu::Locale::getRoot());
    }
    // toUTF8String appends, which is right only because out is still empty here.
    text.toUTF8String(out);
    return owned(Value(std::move(out)));
  }
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 1; }

 private:
  bool upper_;
  std::string_view name_;
};

// ---- split, concat, substr ----

class Split final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* s = string_arg(args, 0);
    if (!s) return reject(args, 0, "split");
    const std::string* sep = string_arg(args, 1);
    if (!sep) return reject(args, 1, "split");
    Value::Array pieces;
    // Leading empty pieces vanish, later ones stay: splitting ",,a,,b," at "," gives "a", "", "b",
    // "". Text consisting only of separators gives an empty array.
    auto add = [&](std::string_view piece) {
      // Empty pieces count only once something has been found.
      if (!piece.empty() || !pieces.empty()) pieces.emplace_back(piece);
    };
    const std::string_view text = *s;
    if (text.empty()) return owned(Value::array());
    // An empty separator needs its own branch: find would match it at begin every time and the
    // loop below would never advance.
    if (sep->empty()) {
      // A separator at every character boundary: an empty piece first (dropped), each
      // character, and an empty piece at the end.
      std::size_t begin = 0;
      for (std::size_t i = 1; i <= text.size(); ++i) {
        // The end test must come first, so that text[i] is not read at i == size. "aé" is cut at 1
        // and at 3, since byte 2 is a continuation, and with the closing empty piece the result is
        // "a", "é", "".
        if (i == text.size() || !is_continuation(text[i])) {
          add(text.substr(begin, i - begin));
          begin = i;
        }
      }
      add({});
      return owned(Value::array(std::move(pieces)));
    }
    std::size_t begin = 0;
    // Each search resumes behind the separator just found, so matches do not overlap: "aaa" split
    // at "aa" drops the empty piece at the front and leaves "a".
    for (std::size_t at = text.find(*sep); at != std::string_view::npos; at = text.find(*sep, begin)) {
      add(text.substr(begin, at - begin));
      begin = at + sep->size();
    }
    add(text.substr(begin));
    return owned(Value::array(std::move(pieces)));
  }
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 2; }
};

class Concat final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    // The first pass checks every argument and adds up the sizes, which allows a single
    // reservation and lets the second pass dereference string_arg without a test.
    std::size_t size = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string* s = string_arg(args, i);
      // Numbers and other kinds are not converted, they fail. The same object serves "||", so
      // errors from the operator are reported under "concat" too.
      if (!s) return reject(args, i, "concat");
      size += s->size();
    }
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < args.size(); ++i) out += *string_arg(args, i);
    return owned(Value(std::move(out)));
  }
  std::int32_t min_args() const override { return 2; }
};

class SubStr final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* s = string_arg(args, 0);
    if (!s) return reject(args, 0, "substr");
    const Value* start = args[1].get();
    if (!start || (!start->is_u64() && !start->is_i64())) return reject(args, 1, "substr");
    const std::uint64_t* length = nullptr;
    if (args.size() > 2) {
      length = u64_arg(args, 2);
      if (!length) return reject(args, 2, "substr");
    }
    // Start and length count characters from zero, so both are measured against the character
    // count and turned into byte offsets only at the end.
    const std::uint64_t n = char_count(*s);
    std::uint64_t p;
    if (const std::uint64_t* u = start->if_u64()) {
      p = *u;
    } else {
      const std::int64_t i = *start->if_i64();
      // Negative starts count back from the end; the magnitude is taken unsigned so that the
      // least I64 has one.
      const std::uint64_t magnitude = i < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(i) : 0;
      if (i >= 0) {
        p = n + static_cast<std::uint64_t>(i);
      } else {
        // For "abc", -2 gives 3 - 2 = 1 and so "bc". A start before the beginning, such as -5,
        // becomes n and ends as NULL below rather than being moved to the first character.
        p = magnitude > n ? n : n - magnitude;
      }
    }
    // A start just behind the last character already counts as outside: substr("abc", 3) and
    // substr("", 0) are NULL, not an empty text.
    if (p >= n) return null_value();
    const std::string_view rest = std::string_view(*s).substr(char_offset(*s, p));
    if (!length) return owned(Value(rest));
    // rest begins at a character start, so a length of 0 gives an empty text; a length beyond the
    // end gives all of rest.
    return owned(Value(rest.substr(0, char_offset(rest, *length))));
  }
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 3; }
};

// ---- joinstr ----

class JoinStr final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* sep = string_arg(args, 0);
    if (!sep) return reject(args, 0, "join");
    std::string out;
    // joinstr("-", 1, [2, 3]) writes "1", then "-" for the second argument, then "2" and "-3" from
    // inside the array: "1-2-3". An empty array still receives its separator, so "a", [], "b"
    // gives "a--b".
    for (std::size_t i = 1; i < args.size(); ++i) {
      const Value* v = args[i].get();
      // Arguments are taken in order, so a NULL before the MISSING one has already returned NULL.
      if (!v) return EvalValue::missing();
      switch (process(out, *sep, i > 1, *v)) {
        case Outcome::Null: return null_value();
        case Outcome::TooLarge: return std::unexpected(too_large("join", args));
        case Outcome::Go: break;
      }
    }
    return owned(Value(std::move(out)));
  }
  std::int32_t min_args() const override { return 2; }

 private:
  // Null and TooLarge end the join and are passed up unchanged through nested arrays. The size is
  // tested after each appended value, so the text can pass the limit by a separator and one value
  // before the join gives up.
  enum class Outcome { Go, Null, TooLarge };

  // Appends one value; arrays are joined element by element with the same separator at every
  // depth.
  static Outcome process(std::string& out, const std::string& sep, bool prepend, const Value& v) {
    // A NULL at any depth makes the whole result NULL, so joinstr("-", "a", [NULL]) is NULL and
    // the text built so far is dropped.
    if (v.is_null()) return Outcome::Null;
    if (prepend) out += sep;
    if (const std::string* s = v.if_string()) {
      out += *s;
    } else if (const std::uint64_t* u = v.if_u64()) {
      out += fmt::format("{}", *u);
    } else if (const std::int64_t* i = v.if_i64()) {
      out += fmt::format("{}", *i);
    } else if (const double* d = v.if_f64()) {
      append_plain_double(out, *d);
    } else if (const bool* b = v.if_bool()) {
      out += *b ? "true" : "false";
    } else if (const Value::Array* a = v.if_array()) {
      for (std::size_t k = 0; k < a->size(); ++k) {
        const Outcome o = process(out, sep, k > 0, (*a)[k]);
        if (o != Outcome::Go) return o;
      }
    } else {
      // Objects as compact JSON, binaries as arrays of byte values.
      types::append_json(out, v);
    }
    // A long separator between many elements multiplies: bound the text as it grows.
    return out.size() > kMaxResultBytes ? Outcome::TooLarge : Outcome::Go;
  }
};

// ---- tests and searches ----

enum class Test { Contains, StartsWith, EndsWith };

class StringTest final : public ScalarFunction {
 public:
  constexpr StringTest(Test test, std::string_view name, std::int32_t max_args)
      : test_(test), name_(name), max_args_(max_args) {}
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    // Unlike the functions that go through reject, MISSING on either side is looked for before
    // NULL: contains(NULL, MISSING) is MISSING.
    if (args[0].is_missing() || args[1].is_missing()) return EvalValue::missing();
    if (args[0].is_null()) return null_value();
    const std::string* s = string_arg(args, 0);
    const std::string* x = string_arg(args, 1);
    if (s && x) {
      switch (test_) {
        // An empty x is found in every text, the empty one included; the prefix and suffix tests
        // behave alike.
        case Test::Contains: return owned(Value(s->find(*x) != std::string::npos));
        case Test::StartsWith: return owned(Value(s->starts_with(*x)));
        case Test::EndsWith: return owned(Value(s->ends_with(*x)));
      }
    }
    // Reached when the two are not both texts. A NULL second argument wins over a first one of the
    // wrong kind, so contains(1, NULL) is NULL while contains(1, "a") fails.
    if (args[1].is_null()) return null_value();
    return std::unexpected(wrong(name_, args));
  }
  std::int32_t min_args() const override { return 2; }
  // contains is registered without a practical upper limit; eval ignores whatever follows the
  // second argument.
  std::int32_t max_args() const override { return max_args_; }

 private:
  Test test_;
  std::string_view name_;
  std::int32_t max_args_;
};

class Position final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* s = string_arg(args, 0);
    if (!s) return reject(args, 0, "position");
    const std::string* sub = string_arg(args, 1);
    if (!sub) return reject(args, 1, "position");
    // Empty text contains nothing for this function, not even an empty sub, for which find would
    // have answered 0.
    const std::size_t at = s->empty() ? std::string::npos : s->find(*sub);
    if (at == std::string::npos) return owned(Value::i64(-1));
    // The byte offset becomes a zero-based character position by counting what precedes it: in
    // "héllo" the first l is at byte 3, and "hé" holds 2 characters.
    return owned(Value::u64(char_count(std::string_view(*s).substr(0, at))));
  }
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 2; }
};

class Length final : public ScalarFunction {
 public:
  constexpr Length(bool bytes, std::string_view name) : bytes_(bytes), name_(name) {}
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    const std::string* s = string_arg(args, 0);
    if (!s) return reject(args, 0, name_);
    // "é" has a byte length of 2 and a character length of 1. Only the byte count is independent
    // of the text's content.
    return owned(Value::u64(bytes_ ? s->size() : char_count(*s)));
  }
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 1; }

 private:
  bool bytes_;
  std::string_view name_;
};

const Pad kLpad(true, "lpad");
const Pad kRpad(false, "rpad");
const Trim kTrim(true, true, "trim");
const Trim kLtrim(true, false, "ltrim");
const Trim kRtrim(false, true, "rtrim");
const CaseMap kLower(false, "lower");
const CaseMap kUpper(true, "upper");
const Split kSplit;
const Concat kConcat;
const Repeat kRepeat;
const SubStr kSubStr;
const JoinStr kJoinStr;
const StringTest kContains(Test::Contains, "contains", INT32_MAX);
const StringTest kStartsWith(Test::StartsWith, "starts_with", 2);
const StringTest kEndsWith(Test::EndsWith, "ends_with", 2);
const Position kPosition;
const Length kByteLength(true, "byte_length");
const Length kCharLength(false, "char_length");
const RegexpLike kRegexpLike;

// The entries point to the constants above, which hold no state that changes between calls.
// Aliases share an object and with it the name in its errors: a wrong argument to length is
// reported under "byte_length".
const auto kStringFunctions = std::to_array<FunctionEntry>({
    {"byte_length", &kByteLength},
    {"char_length", &kCharLength},
    {"character_length", &kCharLength},
    {"concat", &kConcat},
    {"contains", &kContains},
    {"ends_with", &kEndsWith},
    {"joinstr", &kJoinStr},
    {"length", &kByteLength},
    {"lower", &kLower},
    {"lpad", &kLpad},
    {"ltrim", &kLtrim},
    {"pos", &kPosition},
    {"regexp_like", &kRegexpLike},
    {"repeat", &kRepeat},
    {"rpad", &kRpad},
    {"rtrim", &kRtrim},
    {"split", &kSplit},
    {"starts_with", &kStartsWith},
    {"substr", &kSubStr},
    {"trim", &kTrim},
    {"upper", &kUpper},
});

const auto kStringOperators = std::to_array<FunctionEntry>({{"||", &kConcat}});

}  // namespace

namespace families {

// The span only refers to the table; the table lives as long as the program, so callers may keep
// it.
std::span<const FunctionEntry> string() { return kStringFunctions; }

std::span<const FunctionEntry> string_operators() { return kStringOperators; }

}  // namespace families

}  // namespace zelto::zql_shared::functions
