/*
 * Reads JSON through Boost.JSON's event parser into a JsonItem tree, and turns such trees into
 * integers, error texts or CBOR. ItemBuilder receives the events: open containers wait on a stack
 * of frames, each finished value goes through emit into the innermost one, and a value that
 * finishes with no frame open becomes the root. read_json_item runs the parser and maps its
 * errors, and parse_json_item adds the rule that nothing but whitespace may follow the item.
 */
#include "types/value/json_item.h"
#include "types/value/json_item_cbor.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "types/value/value_json.h"

namespace zelto::types {

namespace {

// As deep as Value's own reader goes.
constexpr std::size_t kMaxDepth = 127;

// The system's one JSON float style (1.0, 1.5e-7, 1e+16).
std::string format_double(double x) {
  std::string s;
  append_json_double(s, x);
  return s;
}

// Handler for boost::json::basic_parser; returning true from an event lets parsing go on. Keys and
// strings share text_, which works because a key is complete before its value begins.
class ItemBuilder {
 public:
  // The parser requires these four limits; the largest size_t means no limit is set here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    // The container starts empty on its own frame and joins its parent only when it closes.
    frames_.push_back(Frame{JsonItem{JsonItem::Array{}}, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back(Frame{JsonItem{JsonItem::Object{}}, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  // A long string may come as several parts before this last piece, so the pieces are joined in
  // text_ and the item is made only here.
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    JsonItem j{std::move(text_)};
    // A moved-from string has unspecified content, so it is cleared before the next key or string
    // appends to it.
    text_.clear();
    return emit(std::move(j));
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    // The key waits in its object's frame until the value is emitted. Containers nested in that
    // value push frames of their own, so they cannot overwrite it.
    frames_.back().key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    num_.append(s);
    return true;
  }
  bool on_int64(std::int64_t v, std::string_view, boost::system::error_code&) {
    num_.clear();
    // Non-negative integers are stored as uint64 whichever event reports them, so 5 has one
    // representation and the int64 alternative means negative. json_u64 relies on this.
    if (v >= 0) return emit(JsonItem{static_cast<std::uint64_t>(v)});
    return emit(JsonItem{v});
  }
  bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code&) {
    num_.clear();
    return emit(JsonItem{v});
  }
  bool on_double(double, std::string_view s, boost::system::error_code&) {
    num_.append(s);
    // Correctly rounded, whatever the parser's own conversion does.
    double x = 0;
    auto r = std::from_chars(num_.data(), num_.data() + num_.size(), x);
    // from_chars leaves x at 0 when the number is out of range; strtod tells the cases apart,
    // giving infinity for 1e400.
    if (r.ec == std::errc::result_out_of_range) x = std::strtod(num_.c_str(), nullptr);
    num_.clear();
    return emit(JsonItem{x});
  }
  bool on_bool(bool b, boost::system::error_code&) { return emit(JsonItem{b}); }
  bool on_null(boost::system::error_code&) { return emit(JsonItem{}); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  JsonItem take() { return std::move(root_); }

 private:
  struct Frame {
    JsonItem item;
    std::string key;
  };

  // Puts a finished value where it belongs: the root, the end of the open array, or a new member
  // under the waiting key. Members are appended without a lookup, which is what keeps repeated
  // keys.
  bool emit(JsonItem j) {
    if (frames_.empty()) {
      root_ = std::move(j);
      return true;
    }
    Frame& f = frames_.back();
    if (auto* a = std::get_if<JsonItem::Array>(&f.item.v)) {
      a->push_back(std::move(j));
    } else {
      std::get<JsonItem::Object>(f.item.v).push_back(JsonMember{std::move(f.key), std::move(j)});
      f.key.clear();
    }
    return true;
  }

  // The frame must be popped before emit, or the container would be added to itself. For {"a":[1]}
  // the closing array goes under "a" in the object's frame, then the closing object finds the
  // stack empty and becomes the root.
  bool close() {
    JsonItem j = std::move(frames_.back().item);
    frames_.pop_back();
    return emit(std::move(j));
  }

  std::vector<Frame> frames_;
  std::string text_;
  std::string num_;
  JsonItem root_;
};

}  // namespace

std::string JsonItem::describe() const {
  // The case numbers are positions in JsonItem's variant, so reordering its alternatives means
  // changing these, is_null and the index test in json_u64.
  switch (v.index()) {
    case 0: return "null";
    case 1: return fmt::format("boolean `{}`", std::get<bool>(v));
    case 2: return fmt::format("integer `{}`", std::get<std::uint64_t>(v));
    case 3: return fmt::format("integer `{}`", std::get<std::int64_t>(v));
    case 4: return fmt::format("floating point `{}`", format_double(std::get<double>(v)));
    case 5: return fmt::format("string \"{}\"", std::get<std::string>(v));
    case 6: return "sequence";
    default: return "map";
  }
}

std::expected<std::pair<JsonItem, std::size_t>, cbor::Error> read_json_item(std::string_view input) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<ItemBuilder> p(opt);
  boost::system::error_code ec;
  // Passing false says no more input will come, so an item cut short is reported as incomplete
  // instead of waiting for the rest.
  const std::size_t n = p.write_some(false, input.data(), input.size(), ec);
  if (ec) {
    if (ec == boost::json::error::too_deep) return std::unexpected(cbor::syntax_error(cbor::ErrorKind::RecursionLimitExceeded, n));
    if (ec == boost::json::error::incomplete) return std::unexpected(cbor::syntax_error(cbor::ErrorKind::EndOfInput, n));
    return std::unexpected(cbor::Error{cbor::ErrorKind::UnexpectedByte, fmt::format("{} at offset {}", ec.message(), n), n});
  }
  return std::pair{p.handler().take(), n};
}

std::expected<JsonItem, cbor::Error> parse_json_item(std::string_view text) {
  auto r = read_json_item(text);
  if (!r) return std::unexpected(r.error());
  // The count includes whitespace after the item, so "1 " passes while "1 2" fails with offset 2.
  if (r->second != text.size()) return std::unexpected(cbor::syntax_error(cbor::ErrorKind::TrailingData, r->second));
  return std::move(r->first);
}

std::expected<std::uint64_t, cbor::Error> json_u64(const JsonItem& j, std::string_view expected) {
  if (auto* u = std::get_if<std::uint64_t>(&j.v)) return *u;
  // A negative integer has the right type but a wrong value; other kinds, 5.0 among them, are a
  // wrong type.
  if (j.v.index() == 3) return std::unexpected(cbor::invalid_value(j.describe(), expected));
  return std::unexpected(cbor::invalid_type(j.describe(), expected));
}

std::expected<std::uint8_t, cbor::Error> json_u8(const JsonItem& j) {
  auto u = json_u64(j, "u8");
  if (!u) return std::unexpected(u.error());
  // 255 passes and 256 is refused as a value, with the same wording as a negative number.
  if (*u > 0xFF) return std::unexpected(cbor::invalid_value(j.describe(), "u8"));
  return static_cast<std::uint8_t>(*u);
}

void write_cbor(cbor::Writer& w, const JsonItem& j) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<V, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          w.u64(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          w.i64(v);
        } else if constexpr (std::is_same_v<V, double>) {
          w.f64(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          w.text(v);
        } else if constexpr (std::is_same_v<V, JsonItem::Array>) {
          w.array(v.size());
          for (const auto& e : v) write_cbor(w, e);
        } else {
          // The count covers repeated keys too: {"a":1,"a":2} is written as a map of two pairs.
          w.map(v.size());
          for (const auto& m : v) {
            w.text(m.key);
            write_cbor(w, m.value);
          }
        }
      },
      j.v);
}

}  // namespace zelto::types
