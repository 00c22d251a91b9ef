/*
 * Turns Value trees into JSON text and back, and into and out of Boost.JSON trees. One recursive
 * function writes both the compact and the indented text. For reading, Boost's push parser calls
 * ValueBuilder, which keeps a stack of open containers and moves each finished value into the top
 * one, or to the root when none is open. Value::from_json_str feeds it the whole text in one call
 * and reports failures with an offset. Binary goes out as an array of numbers and non finite
 * floats as null, so neither comes back as the kind it was.
 */
#include "types/value_json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace zelto::types {

// ---------------------------------------------------------------------------------------------
// Writing.

void append_json_double(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0) {
    // -0.0 compares equal to 0, so its sign has to be read with signbit.
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits and the decimal exponent of the first digit.
  char buf[64];
  // This form puts exactly one digit before the point, so digits and exponent split cleanly:
  // 2500.0 gives `2.5e+03`, hence digits `25` and e = 3. A double needs at most 17 digits, so 64
  // bytes are ample.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int e = 0;
  // from_chars accepts a minus but not a plus, so a `+` is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(digits.size());
  // Plain notation covers magnitudes from 0.00001 up to just under 1e16; the rest get an exponent.
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      // 0.00025 has digits `25` and e = -4: three zeros after the point, then the digits.
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    } else if (nd <= e + 1) {
      // All digits lie before the point. For 2500.0, nd = 2 and e = 3, so two zeros fill up and
      // `.0` marks the number as a float.
      out += digits;
      out.append(static_cast<std::size_t>(e + 1 - nd), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 123.5 has digits `1235` and e = 2, so the cut comes
      // after three of them.
      out.append(digits, 0, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(e + 1));
    }
    return;
  }
  // A single digit gets no point, as in `1e+16`. The exponent is written anew without the leading
  // zero to_chars gives: `1e-6`, not `1e-06`.
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out += e < 0 ? "e-" : "e+";
  out += std::to_string(e < 0 ? -e : e);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied. Plain bytes are appended in runs, and a run is flushed only
  // when an escape interrupts it or the text ends.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because bytes from 0x80 up could otherwise be negative and pass for control
    // characters. UTF-8 is copied as it stands, without a check.
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // This continues the for loop and leaves the byte in the pending run. A control character
        // without a short escape goes on with esc still null.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

// `indent` is the nesting level at two spaces each, or -1 for compact text. Compact calls must
// pass -1 on unchanged, as -1 + 1 would be level 0 and make the children pretty.
void append_json_impl(std::string& out, const Value& v, int indent) {
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(2 * level), ' ');
  };
  switch (v.kind()) {
    case ValueKind::Object: {
      const auto& o = v.object_ref();
      out.push_back('{');
      bool first = true;
      for (const auto& [k, m] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(indent + 1);
        append_json_string(out, k);
        out += pretty ? ": " : ":";
        append_json_impl(out, m, pretty ? indent + 1 : -1);
      }
      // An empty container stays on one line as `{}`; otherwise the closing bracket gets its own
      // line at the container's level.
      if (pretty && !o.empty()) newline(indent);
      out.push_back('}');
      return;
    }
    case ValueKind::Array: {
      const auto& a = v.array_ref();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(indent + 1);
        append_json_impl(out, e, pretty ? indent + 1 : -1);
      }
      if (pretty && !a.empty()) newline(indent);
      out.push_back(']');
      return;
    }
    case ValueKind::U64: {
      // The longest texts of 64-bit integers, 18446744073709551615 and -9223372036854775808, have
      // 20 characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.if_u64());
      out.append(buf, r.ptr);
      return;
    }
    case ValueKind::I64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.if_i64());
      out.append(buf, r.ptr);
      return;
    }
    case ValueKind::F64: append_json_double(out, *v.if_f64()); return;
    case ValueKind::Bool: out += *v.if_bool() ? "true" : "false"; return;
    case ValueKind::String: append_json_string(out, v.string_ref()); return;
    case ValueKind::Binary: {
      const auto& b = v.binary_ref();
      out.push_back('[');
      bool first = true;
      for (auto byte : b) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(indent + 1);
        // to_chars writes the byte as a number, at most three digits: bytes 1 and 255 give
        // `[1,255]` in compact form.
        char buf[4];
        auto r = std::to_chars(buf, buf + sizeof buf, byte);
        out.append(buf, r.ptr);
      }
      if (pretty && !b.empty()) newline(indent);
      out.push_back(']');
      return;
    }
    case ValueKind::Null: out += "null"; return;
  }
}

}  // namespace

void append_json(std::string& out, const Value& v) { append_json_impl(out, v, -1); }

std::string to_json_string(const Value& v) {
  std::string out;
  append_json_impl(out, v, -1);
  return out;
}

std::string to_json_pretty(const Value& v) {
  std::string out;
  append_json_impl(out, v, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading: a push parser whose handler builds the Value directly.

namespace {

// Used as the parser's max_depth: 127 containers may be open at once and one more is an error.
// Boost's default is 32.
constexpr std::size_t kMaxJsonDepth = 127;

// Strings, keys and numbers may arrive in parts, gathered in text_ or num_ until the final
// callback brings the last piece. That callback must leave the buffer empty, or the next token
// would start with leftovers. A callback returns true to let the parser go on.
class ValueBuilder {
 public:
  // The parser requires these limits of its handler; the largest size_t amounts to no limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    frames_.push_back(Frame{Value::array(), {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back(Frame{Value::object(), {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    Value v(std::move(text_));
    // A moved-from string has unspecified content, so it is cleared before its next use.
    text_.clear();
    return emit(std::move(v));
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    // The key waits in the object's frame, which frees text_ for the value, itself perhaps an
    // object with keys of its own.
    frames_.back().key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    num_.append(s);
    return true;
  }
  bool on_int64(std::int64_t v, std::string_view s, boost::system::error_code& ec) {
    num_.append(s);
    // An integer cannot hold the sign of `-0`, so that literal becomes the float -0.0. The sign
    // shows only in the text, which is why the parts are gathered although v is already parsed.
    const bool minus_zero = v == 0 && !num_.empty() && num_.front() == '-';
    num_.clear();
    return emit(minus_zero ? Value(-0.0) : Value(v));
  }
  bool on_uint64(std::uint64_t v, std::string_view s, boost::system::error_code&) {
    // v is exact here, so the gathered text is dropped unused.
    num_.clear();
    return emit(Value::u64(v));
  }
  bool on_double(double, std::string_view s, boost::system::error_code& ec) {
    num_.append(s);
    // Correctly rounded, whatever the parser's own conversion does.
    double x = 0;
    auto r = std::from_chars(num_.data(), num_.data() + num_.size(), x);
    // from_chars leaves x untouched when out of range and does not tell overflow from underflow.
    // strtod does: 1e400 gives infinity, refused below, while 1e-400 gives zero or a tiny number
    // and is kept.
    if (r.ec == std::errc::result_out_of_range) x = std::strtod(num_.c_str(), nullptr);
    num_.clear();
    if (!std::isfinite(x)) {
      error_ = "Non finite float value";
      // A callback that returns false must also set an error code. This one is just a signal:
      // from_json_str looks at error_ first and reports its text.
      ec = boost::json::error::exception;
      return false;
    }
    return emit(Value(x));
  }
  bool on_bool(bool b, boost::system::error_code&) { return emit(Value(b)); }
  bool on_null(boost::system::error_code&) { return emit(Value()); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  Value take() { return std::move(root_); }
  const std::optional<std::string>& custom_error() const { return error_; }

 private:
  // An open container and, for an object, the key whose value is still to come.
  struct Frame {
    Value v;
    std::string key;
  };

  bool emit(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    // Frames are created as arrays or objects only, so one that is not an array must be an object
    // and if_object() can be dereferenced.
    if (auto* a = f.v.if_array()) {
      a->push_back(std::move(v));
    } else {
      insert_member(*f.v.if_object(), std::move(f.key), std::move(v));
      f.key.clear();
    }
    return true;
  }

  bool close() {
    // The value is moved out and its frame popped before emit, which must find the parent on top.
    // In `[[1]]` the inner array goes into the outer one; when the outer closes, no frame is left
    // and it becomes the root.
    Value v = std::move(frames_.back().v);
    frames_.pop_back();
    return emit(std::move(v));
  }

  std::vector<Frame> frames_;
  std::string text_;
  std::string num_;
  Value root_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<Value, JsonError> Value::from_json_str(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<ValueBuilder> p(opt);
  boost::system::error_code ec;
  // `false` says that no more input follows, so a text that breaks off, such as `[1`, is an error
  // and not a pause.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (p.handler().custom_error()) return std::unexpected(JsonError{*p.handler().custom_error(), n});
    if (ec == boost::json::error::too_deep) {
      return std::unexpected(JsonError{fmt::format("recursion limit exceeded at offset {}", n), n});
    }
    return std::unexpected(JsonError{fmt::format("{} at offset {}", ec.message(), n), n});
  }
  // The parser stops after one complete value. For `1 x` it consumes 2 of 3 bytes, and the error
  // names offset 2.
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
      // U64 values become uint64 as well, so 40 gives the same kind of tree node whether it was
      // held as U64 or I64.
      if (n >= 0) return boost::json::value(static_cast<std::uint64_t>(n));
      return boost::json::value(n);
    }
    case ValueKind::F64: {
      const double x = *v.if_f64();
      // The same choice as in append_json_double, so tree and text agree on null.
      if (!std::isfinite(x)) return nullptr;
      return boost::json::value(x);
    }
    case ValueKind::Bool: return boost::json::value(*v.if_bool());
    case ValueKind::String: return boost::json::value(v.string_ref());
    case ValueKind::Binary: {
      boost::json::array a;
      a.reserve(v.binary_ref().size());
      // Widened so that bytes become uint64 numbers, like other non-negative integers here.
      for (auto b : v.binary_ref()) a.push_back(std::uint64_t{b});
      return a;
    }
    case ValueKind::Null: return nullptr;
  }
  return nullptr;
}

Value from_json_value(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(j.get_bool());
    case boost::json::kind::int64: return Value(j.get_int64());
    case boost::json::kind::uint64: return Value::u64(j.get_uint64());
    // Taken as it stands; unlike on_double, this road makes no check for finite values.
    case boost::json::kind::double_: return Value(j.get_double());
    case boost::json::kind::string: return Value(std::string_view(j.get_string()));
    // Arrays of byte numbers made from Binary come back as plain arrays, since nothing in the tree
    // marks them.
    case boost::json::kind::array: {
      const auto& a = j.get_array();
      Value::Array out;
      out.reserve(a.size());
      for (const auto& e : a) out.push_back(from_json_value(e));
      return Value(std::move(out));
    }
    case boost::json::kind::object: {
      Value::Object out;
      // Keys are unique within a Boost object, so no member overwrites another.
      for (const auto& kv : j.get_object()) out.insert_or_assign(std::string(kv.key()), from_json_value(kv.value()));
      return Value(std::move(out));
    }
  }
  // Each case above returns, so this is reached only for a kind outside the enum.
  return Value();
}

}  // namespace zelto::types
