/*
 * Encodes index key values into byte strings that compare in collation order, and decodes them
 * again. Writing is one recursive visit that appends to a single output vector. Reading is a
 * recursive descent over a span that shrinks from the front as bytes are consumed, so whatever is
 * left at the end is the unread rest. The two halves must stay mirror images: a change to a
 * marker, the zero escape or the end byte on one side needs the same change on the other, and
 * alters the bytes that stored keys are compared by.
 */
#include "backend_sqlite3/schema/index_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "ordkey/number.h"
#include "ordkey/se.h"
#include "text_utils/utf8.h"

namespace zelto::backend_sqlite3 {

namespace {

using types::Value;
using ByteSpan = std::span<const std::uint8_t>;

// Writes the bytes with every 0x00 as 0x00 0xFF, then the 0x00 terminator.
void put_escaped(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>& out) {
  const std::uint8_t* end = p + n;
  while (p != end) {
    // Copies whole runs between zeros instead of testing byte by byte. For 01 00 02 the first pass
    // appends 01 00 FF, the second finds no zero and appends 02, and the terminator makes it 01 00
    // FF 02 00.
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (zero == nullptr) {
      out.insert(out.end(), p, end);
      break;
    }
    out.insert(out.end(), p, zero);
    out.push_back(0x00);
    out.push_back(0xFF);
    p = zero + 1;
  }
  // The byte after a terminator is another end byte, a member start or a marker, none above 0x80,
  // so it can't be mistaken for the 0xFF of an escaped zero. That also sorts a string before its
  // extensions: "a" followed by Null is 61 00 70, below 61 00 FF for "a" with a zero appended.
  out.push_back(EncodedIndexValue::kEnd);
}

// All three numeric visitors end here, so U64 1, I64 1 and F64 1.0 become the same key and match
// each other in an index lookup.
void put_number(const std::array<std::uint8_t, ordkey::number::kEncodedSize>& form, std::vector<std::uint8_t>& out) {
  out.push_back(EncodedIndexValue::kNumber);
  out.push_back(ordkey::se::kNumber);
  out.insert(out.end(), form.begin(), form.end());
}

void encode_value(const Value& v, std::vector<std::uint8_t>& out) {
  struct Visitor {
    std::vector<std::uint8_t>& out;
    void operator()(const Value::Object& o) const {
      out.push_back(EncodedIndexValue::kObject);
      for (const auto& [key, member] : o) {
        out.push_back(EncodedIndexValue::kMember);
        put_escaped(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), out);
        encode_value(member, out);
      }
      out.push_back(EncodedIndexValue::kEnd);
    }
    void operator()(const Value::Array& a) const {
      out.push_back(EncodedIndexValue::kArray);
      for (const auto& e : a) encode_value(e, out);
      // The end byte is lower than every value marker, so an array sorts before any longer array
      // that begins with the same elements: [1] comes before [1, 2].
      out.push_back(EncodedIndexValue::kEnd);
    }
    void operator()(std::uint64_t n) const { put_number(ordkey::number::encode_u64(n), out); }
    void operator()(std::int64_t n) const { put_number(ordkey::number::encode_i64(n), out); }
    void operator()(double x) const { put_number(ordkey::number::encode_f64(x), out); }
    void operator()(bool b) const {
      out.push_back(EncodedIndexValue::kBool);
      out.push_back(b ? 0x01 : 0x00);
    }
    void operator()(const std::string& s) const {
      out.push_back(EncodedIndexValue::kString);
      put_escaped(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), out);
    }
    void operator()(const Value::Binary& b) const {
      out.push_back(EncodedIndexValue::kBinary);
      put_escaped(b.data(), b.size(), out);
    }
    void operator()(std::monostate) const { out.push_back(EncodedIndexValue::kNull); }
  };
  std::visit(Visitor{out}, v.storage());
}

// ------------------------------------------------------------------------------- reading

std::unexpected<IndexValueError> fail(std::string_view what) {
  return std::unexpected(IndexValueError{fmt::format("EncodedIndexValue::from_vec: {}", what)});
}

// Reads an escaped body up to its terminator; nothing when the input ends first.
std::optional<std::vector<std::uint8_t>> pop_escaped(ByteSpan& in) {
  // The caller's span is advanced only when a terminator is found; on failure it is left as it
  // was.
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  for (;;) {
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(in.data() + i, 0, in.size() - i));
    if (zero == nullptr) return std::nullopt;
    const auto z = static_cast<std::size_t>(zero - in.data());
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(z));
    // A zero that is the last input byte counts as the terminator. With 61 00 FF 00, the zero at
    // index 1 is followed by 0xFF, so one 0x00 is kept and the scan resumes at index 3, where the
    // zero ends the body.
    if (z + 1 < in.size() && in[z + 1] == 0xFF) {
      out.push_back(0x00);
      i = z + 2;
      continue;
    }
    in = in.subspan(z + 1);
    return out;
  }
}

bool valid_utf8(const std::vector<std::uint8_t>& b) { return text_utils::is_utf8(std::span(b)); }

std::string to_string(std::vector<std::uint8_t>&& b) { return std::string(b.begin(), b.end()); }

Value number_value(const ordkey::number::Number& n) {
  // Unsigned is tried first, so 2^63 becomes U64. A number that fits neither integer kind, such as
  // 0.25 or 2^64, stays F64.
  if (auto u = n.to_u64()) return Value::u64(*u);
  if (auto i = n.to_i64()) return *i < 0 ? Value::i64(*i) : Value::u64(static_cast<std::uint64_t>(*i));
  return Value::f64(n.to_f64());
}

// Single-use cursor over bytes it does not own. Call top() once; rest() is the unread tail only if
// top() succeeded, since a failed read can stop partway through a value.
class Reader {
 public:
  explicit Reader(ByteSpan in) : in_(in) {}

  std::expected<IndexKeyValue, IndexValueError> top() {
    if (in_.empty()) return fail("unexpected end of input");
    // MISSING is accepted here alone. value() has no case for it, and the container loops test for
    // it first to give a more specific error than an unknown marker.
    if (in_[0] == EncodedIndexValue::kMissing) {
      in_ = in_.subspan(1);
      return IndexKeyValue::missing();
    }
    auto v = value(0);
    if (!v) return std::unexpected(std::move(v.error()));
    return IndexKeyValue(std::move(*v));
  }
  ByteSpan rest() const { return in_; }

 private:
  // One present value; the input is not empty.
  std::expected<Value, IndexValueError> value(std::size_t depth) {
    const std::uint8_t marker = in_[0];
    in_ = in_.subspan(1);
    switch (marker) {
      case EncodedIndexValue::kBool:
        if (in_.empty()) return fail("truncated Bool");
        // Other nonzero bytes are refused rather than read as true, which keeps one encoding per
        // value.
        if (in_[0] > 1) return fail("invalid Bool");
        {
          const bool b = in_[0] == 1;
          in_ = in_.subspan(1);
          return Value(b);
        }
      case EncodedIndexValue::kNumber: {
        constexpr std::size_t n = 1 + ordkey::number::kEncodedSize;
        // The length test comes first because the tag read and the fixed-size slice below both
        // rely on it.
        if (in_.size() < n || in_[0] != ordkey::se::kNumber) return fail("invalid Number encoding");
        auto num = ordkey::number::Number::from_canonical_bytes(in_.subspan(1).first<ordkey::number::kEncodedSize>());
        if (!num) return fail("invalid Number encoding");
        in_ = in_.subspan(n);
        return number_value(*num);
      }
      case EncodedIndexValue::kBinary: {
        auto b = pop_escaped(in_);
        if (!b) return fail("unterminated Binary");
        return Value(std::move(*b));
      }
      case EncodedIndexValue::kString: {
        auto b = pop_escaped(in_);
        if (!b) return fail("unterminated String");
        if (!valid_utf8(*b)) return fail("invalid UTF-8 in String");
        return Value(to_string(std::move(*b)));
      }
      case EncodedIndexValue::kArray: {
        // `depth` counts the containers already open around this one. With a limit of 512, nested
        // arrays run at depths 0 to 511 and the 513th is refused; a scalar inside the innermost
        // array is still read.
        if (depth >= EncodedIndexValue::kMaxDepth) return fail("nesting too deep");
        Value::Array a;
        for (;;) {
          if (in_.empty()) return fail("truncated Array");
          // The end byte must be tested before calling value(), which would report 0x00 as an
          // unknown marker.
          if (in_[0] == EncodedIndexValue::kEnd) {
            in_ = in_.subspan(1);
            return Value(std::move(a));
          }
          if (in_[0] == EncodedIndexValue::kMissing) return fail("Missing value inside Array");
          auto e = value(depth + 1);
          if (!e) return e;
          a.push_back(std::move(*e));
        }
      }
      case EncodedIndexValue::kObject: {
        if (depth >= EncodedIndexValue::kMaxDepth) return fail("nesting too deep");
        Value::Object o;
        for (;;) {
          if (in_.empty()) return fail("truncated Object");
          if (in_[0] == EncodedIndexValue::kEnd) {
            in_ = in_.subspan(1);
            return Value(std::move(o));
          }
          if (in_[0] != EncodedIndexValue::kMember) return unknown(in_[0]);
          in_ = in_.subspan(1);
          auto key = pop_escaped(in_);
          if (!key) return fail("unterminated Object key");
          if (!valid_utf8(*key)) return fail("invalid UTF-8 in Object key");
          // The key may have used up the input, and value() reads its marker without checking.
          if (in_.empty()) return fail("truncated Object");
          if (in_[0] == EncodedIndexValue::kMissing) return fail("Missing value inside Object");
          auto member = value(depth + 1);
          if (!member) return member;
          types::insert_member(o, to_string(std::move(*key)), std::move(*member));
        }
      }
      case EncodedIndexValue::kNull:
        return Value();
      default:
        return unknown(marker);
    }
  }

  static std::unexpected<IndexValueError> unknown(std::uint8_t marker) {
    return fail(fmt::format("unknown marker byte 0x{:02x}", marker));
  }

  ByteSpan in_;
};

}  // namespace

void EncodedIndexValue::encode_into(const types::Value& value, std::vector<std::uint8_t>& out) {
  encode_value(value, out);
}

void EncodedIndexValue::encode_into(const IndexKeyValue& value, std::vector<std::uint8_t>& out) {
  // A null pointer from get() is how MISSING shows itself here. The overload for a plain Value has
  // no such case.
  if (const auto* v = value.get()) {
    encode_value(*v, out);
  } else {
    out.push_back(kMissing);
  }
}

std::vector<std::uint8_t> EncodedIndexValue::to_vec(const IndexKeyValue& value) {
  std::vector<std::uint8_t> out;
  encode_into(value, out);
  return out;
}

std::vector<std::uint8_t> EncodedIndexValue::to_vec(const types::Value& value) {
  std::vector<std::uint8_t> out;
  encode_value(value, out);
  return out;
}

std::expected<std::pair<IndexKeyValue, std::span<const std::uint8_t>>, IndexValueError> EncodedIndexValue::from_vec(
    std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto v = r.top();
  if (!v) return std::unexpected(std::move(v.error()));
  // The rest is a view into the caller's bytes, so it is valid only as long as they are. Leftover
  // bytes are not an error; a caller expecting exactly one value must check that the rest is
  // empty.
  return std::pair{std::move(*v), r.rest()};
}

}  // namespace zelto::backend_sqlite3
