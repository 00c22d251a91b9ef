/*
 * Turns values into JSON text, JSON text into values, and converts both ways between values and
 * the Boost.JSON tree. Writing runs a recursive walk over a Sink, which places characters directly
 * in the target string and trims it when destroyed, so the text is complete only after the Sink is
 * gone. Reading drives a Boost push parser whose events go to ValueBuilder; from_json_str takes
 * the finished root from it or turns the parser's error into a JsonError. The tree conversions are
 * plain recursions that use neither.
 */
#include "types/value/value_json.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace zelto::types {

// ---------------------------------------------------------------------------------------------
// Writing: straight into the string's storage, grown ahead of each piece, trimmed at the end.

namespace {

// While a Sink lives, the string's size is the space claimed so far, not the length of the text;
// the text ends at p_. Nobody else may read or change the string until the destructor has run.
class Sink {
 public:
  // Appends to `s`, with room for `hint` characters made up front.
  Sink(std::string& s, std::size_t hint) : s_(s) {
    // Text already in the string is kept, and writing starts right after it. The minimum of 64
    // spares short outputs an early regrowth.
    const std::size_t used = s.size();
    extend(used + std::max<std::size_t>(hint, 64));
    p_ = s_.data() + used;
  }
  // A copy would be a second cursor on the same string, and both destructors would trim it.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // p_ lies within the claimed space, so this resize can only shorten the string.
  ~Sink() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }

  // Room for n more characters at p().
  char* room(std::size_t n) {
    // Growing may move the buffer, so a pointer from an earlier room() or p_ is stale after this
    // call. Characters written through the result count only once advance() moves p_ past them.
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* to) { p_ = to; }
  void put(char c) { *room(1) = c, ++p_; }
  void put(std::string_view t) {
    char* d = room(t.size());
    std::memcpy(d, t.data(), t.size());
    p_ = d + t.size();
  }

 private:
  void grow(std::size_t n) {
    // The position is saved as an offset because extend() may reallocate. Doubling keeps the
    // number of regrowths low, and at + n covers one large piece: with size 64, at 60 and n 200
    // the new size is 260, not 128.
    const auto at = static_cast<std::size_t>(p_ - s_.data());
    extend(std::max(2 * s_.size(), at + n));
    p_ = s_.data() + at;
  }
  // Grows the string to `size` without filling the new part: everything past p_ is written
  // before it is kept, and cut off at the end.
  void extend(std::size_t size) {
    s_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* p_;
  char* end_;
};

// About the length of the compact text, so that the output is allocated once: large
// containers are judged by their first members (a generous guess costs only address space; a
// short one a regrowth).
std::size_t size_hint(const Value& v) {
  constexpr std::size_t kSample = 8;
  // With 8 of 1000 members sampled at 80 characters in total, the guess is 80 / 8 * 1000 + 80 =
  // 10080. When every member was seen, the sum is used as it is.
  auto scaled = [](std::size_t sampled, std::size_t seen, std::size_t n) {
    return seen == n ? sampled : sampled / seen * n + sampled;
  };
  switch (v.kind()) {
    case ValueKind::Object: {
      const auto& o = v.object_ref();
      std::size_t n = 2, seen = 0;
      for (auto it = o.begin(); it != o.end() && seen < kSample; ++it, ++seen) {
        // The 4 stands for two quotes, the colon and the comma. Escapes are not counted, so a text
        // full of them makes the Sink regrow.
        n += it->first.size() + 4 + size_hint(it->second);
      }
      return seen == 0 ? n : scaled(n, seen, o.size());
    }
    case ValueKind::Array: {
      const auto& a = v.array_ref();
      std::size_t n = 2, seen = 0;
      for (; seen < a.size() && seen < kSample; ++seen) n += 1 + size_hint(a[seen]);
      return seen == 0 ? n : scaled(n, seen, a.size());
    }
    case ValueKind::U64:
    // 20 characters hold both the largest U64 and the smallest I64 with its sign.
    case ValueKind::I64: return 20;
    case ValueKind::F64: return 24;
    case ValueKind::Bool: return 5;
    case ValueKind::String: return v.string_ref().size() + 2;
    // A byte takes at most three digits and a comma.
    case ValueKind::Binary: return 2 + 4 * v.binary_ref().size();
    case ValueKind::Null: return 4;
  }
  return 0;
}

// Longest text of one double: sign, "0.", 5 zeros, 17 digits; or 17 digits, ".0" and 15 zeros;
// or d.dddde-308.
constexpr std::size_t kMaxDoubleText = 48;

// Writes at out without a terminating NUL and returns the end of the text. The caller must provide
// kMaxDoubleText characters.
char* write_double(char* out, double x) {
  if (!std::isfinite(x)) return std::copy_n("null", 4, out);
  // Zero must leave here, because the loop that strips trailing zeros below would not end on a
  // significand of 0. signbit is needed since -0.0 < 0 is false.
  if (x == 0) return std::signbit(x) ? std::copy_n("-0.0", 4, out) : std::copy_n("0.0", 3, out);
  // Shortest round-trip digits and the decimal exponent of the first digit.
  auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(x));
  // Without trailing zeros, nd counts just the significant digits, on which the choice of form
  // below depends.
  while (dec.significand % 10 == 0) {
    dec.significand /= 10;
    ++dec.exponent;
  }
  char digits[20];
  const int nd = static_cast<int>(std::to_chars(digits, digits + sizeof digits, dec.significand).ptr - digits);
  // For 0.0015 the digits are "15" with exponent -4, so nd is 2 and e is -4 + 2 - 1 = -3.
  const int e = dec.exponent + nd - 1;
  if (x < 0) *out++ = '-';
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      out = std::copy_n("0.", 2, out);
      // With e = -3 two zeros follow "0.", and the digits 15 complete 0.0015.
      out = std::fill_n(out, -e - 1, '0');
      return std::copy_n(digits, nd, out);
    }
    // All digits stand before the point: 100.0 has the digit "1" and e = 2, so two zeros and ".0"
    // are added. The ".0" makes the text read back as F64 rather than as an integer.
    if (nd <= e + 1) {
      out = std::copy_n(digits, nd, out);
      out = std::fill_n(out, e + 1 - nd, '0');
      return std::copy_n(".0", 2, out);
    }
    // The point falls inside the digits: 12.5 has "125" and e = 1, giving "12", the point and "5".
    out = std::copy_n(digits, e + 1, out);
    *out++ = '.';
    return std::copy_n(digits + e + 1, nd - e - 1, out);
  }
  *out++ = digits[0];
  // A single digit gets no point, as in 1e+16.
  if (nd > 1) {
    *out++ = '.';
    out = std::copy_n(digits + 1, nd - 1, out);
  }
  *out++ = 'e';
  *out++ = e < 0 ? '-' : '+';
  // The sign is already written and a double's decimal exponent has at most three digits, so four
  // characters are enough.
  return std::to_chars(out, out + 4, e < 0 ? -e : e).ptr;
}

// 0: written as is; otherwise the letter of its short escape, or 'u' for \u00xx.
constexpr auto kEscape = [] {
  // Entries start at zero, so bytes from 0x80 up, and with them multi-byte UTF-8, are written raw.
  std::array<char, 256> t{};
  // This fill must come first; the assignments below replace 'u' for the five control characters
  // that have a short escape.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// Whether any of the 8 bytes in w needs an escape: below 0x20, '"' or '\\'.
inline bool needs_escape(std::uint64_t w) {
  // Subtracting sets a byte's high bit when it was below the limit, and & ~v drops bytes that had
  // the bit before. For 0x20: 0x0A gives 0xEA and is flagged, 'a' gives 0x41 and is not, and 0xC3
  // is masked out. A borrow can flag a wrong neighbour, but only beside a byte that really
  // matched, so the yes-or-no answer is exact.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return (((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

// run marks the first byte not yet written and i the scan position; plain bytes are copied in one
// piece when an escape or the end is reached. s must not point into the string behind out, which
// may be reallocated during the call.
void write_string(Sink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  const char* i = run;
  // Plain stretches eight bytes at a time.
  for (;;) {
    while (end - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, i, 8);
      // i stays at the start of this word, and the bytewise loop below handles its 8 bytes before
      // the fast loop resumes. The same loop finishes a tail shorter than 8.
      if (needs_escape(w)) break;
      i += 8;
    }
    const char* const stop = std::min(end, i + 8);
    for (; i != stop; ++i) {
      const char esc = kEscape[static_cast<unsigned char>(*i)];
      if (esc == 0) continue;
      out.put(std::string_view(run, static_cast<std::size_t>(i - run)));
      // The escaped byte itself is left out of the next plain run.
      run = i + 1;
      char* d = out.room(6);
      *d++ = '\\';
      *d++ = esc;
      if (esc == 'u') {
        const auto c = static_cast<unsigned char>(*i);
        *d++ = '0';
        *d++ = '0';
        *d++ = kHex[c >> 4];
        *d++ = kHex[c & 15];
      }
      out.advance(d);
    }
    if (i == end) break;
  }
  out.put(std::string_view(run, static_cast<std::size_t>(end - run)));
  out.put('"');
}

// Also used for the bytes of a Binary, which std::to_chars writes as decimal numbers rather than
// as characters. 24 characters exceed the longest 64-bit integer.
template <class N>
void write_integer(Sink& out, N n) {
  char* d = out.room(24);
  out.advance(std::to_chars(d, d + 24, n).ptr);
}

void newline(Sink& out, int level) {
  char* d = out.room(1 + 2 * static_cast<std::size_t>(level));
  *d++ = '\n';
  out.advance(std::fill_n(d, 2 * level, ' '));
}

// indent < 0: compact; otherwise the pretty form at that level.
void write_value(Sink& out, const Value& v, int indent) {
  // Compact mode is handed down as -1, so one negative indent covers the whole subtree.
  const bool pretty = indent >= 0;
  switch (v.kind()) {
    case ValueKind::Object: {
      const auto& o = v.object_ref();
      out.put('{');
      bool first = true;
      for (const auto& [k, m] : o) {
        if (!first) out.put(',');
        first = false;
        if (pretty) newline(out, indent + 1);
        write_string(out, k);
        out.put(pretty ? std::string_view(": ") : std::string_view(":"));
        write_value(out, m, pretty ? indent + 1 : -1);
      }
      // The closing bracket returns to the container's own level. Empty containers skip this and
      // stay {} or [] in the pretty form too.
      if (pretty && !o.empty()) newline(out, indent);
      out.put('}');
      return;
    }
    case ValueKind::Array: {
      const auto& a = v.array_ref();
      out.put('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.put(',');
        first = false;
        if (pretty) newline(out, indent + 1);
        write_value(out, e, pretty ? indent + 1 : -1);
      }
      if (pretty && !a.empty()) newline(out, indent);
      out.put(']');
      return;
    }
    case ValueKind::U64: write_integer(out, *v.if_u64()); return;
    case ValueKind::I64: write_integer(out, *v.if_i64()); return;
    // room() runs first, write_double fills that space, and advance() then keeps just the
    // characters written.
    case ValueKind::F64: out.advance(write_double(out.room(kMaxDoubleText), *v.if_f64())); return;
    case ValueKind::Bool: out.put(*v.if_bool() ? std::string_view("true") : std::string_view("false")); return;
    case ValueKind::String: write_string(out, v.string_ref()); return;
    // The text does not tell a Binary from an Array of numbers, so reading it back yields an
    // Array.
    case ValueKind::Binary: {
      const auto& b = v.binary_ref();
      out.put('[');
      bool first = true;
      for (auto byte : b) {
        if (!first) out.put(',');
        first = false;
        if (pretty) newline(out, indent + 1);
        write_integer(out, byte);
      }
      if (pretty && !b.empty()) newline(out, indent);
      out.put(']');
      return;
    }
    case ValueKind::Null: out.put("null"); return;
  }
}

}  // namespace

void append_json_double(std::string& out, double x) {
  char buf[kMaxDoubleText];
  // write_double returns the end of its text, so buf and the result form the range to append.
  out.append(buf, write_double(buf, x));
}

void append_json_string(std::string& out, std::string_view s) {
  // s must not view out: making the Sink resizes out and may move its buffer. The 2 is for the
  // quotes.
  Sink sink(out, s.size() + 2);
  write_string(sink, s);
}

void append_json(std::string& out, const Value& v) {
  Sink sink(out, size_hint(v));
  write_value(sink, v, -1);
}

std::string to_json_string(const Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

std::string to_json_pretty(const Value& v) {
  std::string out;
  {
    // The inner block destroys the Sink, and so trims the string, before out is returned. The hint
    // is for the compact form, so indentation may cause regrowth.
    Sink sink(out, size_hint(v));
    write_value(sink, v, 0);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading: a push parser whose handler builds the Value directly. Finished values wait on one
// stack (keys on another) until their container closes; the container then takes them in one
// move, so each array and object is allocated once at its final size.

namespace {

// Passed to the parser as max_depth, so the recursive walks over a parsed value go no deeper than
// this many containers.
constexpr std::size_t kMaxJsonDepth = 127;

// The n passed to an end event tells how many entries on top of the stack belong to the closing
// container. For [1,{"a":2}], values 1 and 2 and key "a" are pushed; the object's end with n = 1
// takes 2 and "a" and pushes the object; the array's end with n = 2 takes 1 and the object,
// leaving one root value.
class ValueBuilder {
 public:
  // basic_parser requires these four limits from its handler; the largest size_t in effect sets
  // none.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    Value::Array a(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    // The elements have been moved into a by now; their emptied slots must go before the array
    // takes their place on the stack.
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(a));
    return true;
  }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    // Inner objects have removed their own keys, so the top n keys match the top n values in
    // order. For {"a":{"b":1}} the inner end takes "b" and leaves "a" for the outer one.
    const auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(n);
    ValueMembers members;
    members.reserve(n);
    auto k = first_key;
    for (auto v = first; v != values_.end(); ++k, ++v) members.emplace_back(std::move(*k), std::move(*v));
    values_.erase(first, values_.end());
    keys_.erase(first_key, keys_.end());
    values_.emplace_back(object_from_members(std::move(members)));
    return true;
  }
  // The parser may deliver a string in pieces, for instance around an escape. They gather in text_
  // until on_string or on_key brings the last one; a key and a string are never open at once, so
  // both can share the buffer.
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    values_.emplace_back(take_text(s));
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    keys_.push_back(take_text(s));
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    num_.append(s);
    return true;
  }
  bool on_int64(std::int64_t v, std::string_view s, boost::system::error_code&) {
    // Just the first character matters here, so the last piece need not be appended to num_.
    const std::string_view text = num_.empty() ? s : std::string_view(num_);
    // The parser reports -0 as integer 0, and the sign survives in the text alone. It is stored as
    // a double because no integer variant can hold it.
    const bool minus_zero = v == 0 && !text.empty() && text.front() == '-';
    num_.clear();
    if (minus_zero) {
      values_.emplace_back(-0.0);
    } else {
      values_.emplace_back(v);
    }
    return true;
  }
  bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code&) {
    // Pieces of this number must not become the start of the next one's text.
    num_.clear();
    values_.push_back(Value::u64(v));
    return true;
  }
  bool on_double(double, std::string_view s, boost::system::error_code& ec) {
    // Correctly rounded, whatever the parser's own conversion does.
    if (!num_.empty()) {
      // s then views num_, which therefore may not be cleared until the conversion is done.
      num_.append(s);
      s = num_;
    }
    double x = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), x);
    // from_chars leaves x unchanged for overflow and underflow alike. strtod tells them apart:
    // 1e400 becomes infinity and is refused below, while a value too small becomes zero or a tiny
    // double and is kept. The copy supplies the terminating NUL.
    if (r.ec == std::errc::result_out_of_range) x = std::strtod(std::string(s).c_str(), nullptr);
    num_.clear();
    if (!std::isfinite(x)) {
      error_ = "Non finite float value";
      // This code is just a generic stop signal; from_json_str looks at error_ first to get the
      // real message.
      ec = boost::json::error::exception;
      return false;
    }
    values_.emplace_back(x);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    values_.emplace_back();
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  // Valid once, after a successful parse, when the root is the one value left on the stack.
  Value take() { return std::move(values_.back()); }
  const std::optional<std::string>& custom_error() const { return error_; }

 private:
  std::string take_text(std::string_view last) {
    if (text_.empty()) return std::string(last);
    text_.append(last);
    std::string out = std::move(text_);
    // A moved-from string has unspecified content, and the next call relies on text_ being empty
    // to know that no pieces came.
    text_.clear();
    return out;
  }

  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::string text_;
  std::string num_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<Value, JsonError> Value::from_json_str(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<ValueBuilder> p(opt);
  boost::system::error_code ec;
  // false says that no more input follows, so a text cut short is an error. Parsing stops after
  // one value, and anything but whitespace behind it shows up below as n < text.size().
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (p.handler().custom_error()) return std::unexpected(JsonError{*p.handler().custom_error(), n});
    if (ec == boost::json::error::too_deep) {
      return std::unexpected(JsonError{fmt::format("recursion limit exceeded at offset {}", n), n});
    }
    return std::unexpected(JsonError{fmt::format("{} at offset {}", ec.message(), n), n});
  }
  if (n != text.size()) return std::unexpected(JsonError{fmt::format("trailing characters at offset {}", n), n});
  return p.handler().take();
}

// ---------------------------------------------------------------------------------------------
// JSON tree.

boost::json::value to_json_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object: {
      boost::json::object o;
      o.reserve(v.object_ref().size());
      for (const auto& [k, m] : v.object_ref()) o.emplace(k, to_json_value(m));
      return o;
    }
    case ValueKind::Array: {
      boost::json::array a;
      a.reserve(v.array_ref().size());
      for (const auto& e : v.array_ref()) a.push_back(to_json_value(e));
      return a;
    }
    case ValueKind::U64: return boost::json::value(*v.if_u64());
    case ValueKind::I64: {
      const auto n = *v.if_i64();
      // I64(5) and U64(5) thus give the same tree, and both come back as U64.
      if (n >= 0) return boost::json::value(static_cast<std::uint64_t>(n));
      return boost::json::value(n);
    }
    case ValueKind::F64: {
      const double x = *v.if_f64();
      if (!std::isfinite(x)) return nullptr;
      return boost::json::value(x);
    }
    case ValueKind::Bool: return boost::json::value(*v.if_bool());
    case ValueKind::String: return boost::json::value(v.string_ref());
    case ValueKind::Binary: {
      boost::json::array a;
      a.reserve(v.binary_ref().size());
      for (auto b : v.binary_ref()) a.push_back(std::uint64_t{b});
      return a;
    }
    case ValueKind::Null: return nullptr;
  }
  return nullptr;
}

// Not an exact inverse of to_json_value: a Binary comes back as an Array of U64, and a NaN or
// infinity as Null.
Value from_json_value(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(j.get_bool());
    case boost::json::kind::int64: return Value(j.get_int64());
    case boost::json::kind::uint64: return Value::u64(j.get_uint64());
    case boost::json::kind::double_: return Value(j.get_double());
    case boost::json::kind::string: return Value(std::string_view(j.get_string()));
    case boost::json::kind::array: {
      const auto& a = j.get_array();
      Value::Array out;
      out.reserve(a.size());
      for (const auto& e : a) out.push_back(from_json_value(e));
      return Value(std::move(out));
    }
    case boost::json::kind::object: {
      ValueMembers out;
      out.reserve(j.get_object().size());
      // Members are collected first so that object_from_members builds the object in one go, as in
      // ValueBuilder.
      for (const auto& kv : j.get_object()) out.emplace_back(std::string(kv.key()), from_json_value(kv.value()));
      return Value(object_from_members(std::move(out)));
    }
  }
  return Value();
}

}  // namespace zelto::types
