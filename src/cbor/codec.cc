/*
 * Turns CBOR item heads into C++ values for the non-template codecs and holds helpers that the
 * templates in the header share. A decoder gets a head that next() has already returned, checks
 * its type, and for containers goes on pulling elements from the same Reader until an End item. It
 * must use up the whole item, End included, because the caller's next read starts where it stops.
 * Failures come back as Error values, and the target may already have been changed by then.
 */
#include "cbor/codec.h"

#include <cmath>

#include <fmt/format.h>

namespace zelto::cbor {

Error unexpected_end(const Item& end) {
  return custom(fmt::format("an item was expected, the container ended at offset {}", end.offset));
}

namespace detail {

// A name wins even for an integer key; the number serves only when the name is empty. So
// field_at(7, m) is reported as "7", while field_at(7, m, "id") is reported as "id".
std::string field_label(std::string_view name, std::uint64_t key, bool int_key) {
  if (!name.empty() || !int_key) return std::string(name);
  return std::to_string(key);
}

// A text key that offers no single view, such as one sent in chunks, is compared through text()
// instead.
bool text_key_equals(const Item& key, std::string_view name) {
  if (auto v = key.text_view()) return *v == name;
  return key.type == Type::Text && key.text() == name;
}

Result skip_to_end(Reader& r) {
  for (;;) {
    auto it = r.next();
    if (!it) return std::unexpected(std::move(it.error()));
    if (it->type == Type::End) return {};
    // Nested content has to be consumed here, otherwise the End of an inner container would be
    // taken for the end of the outer one.
    if (auto s = r.skip_rest(*it); !s) return s;
  }
}

}  // namespace detail

Result Codec<bool>::decode(Reader&, const Item& head, bool& out) {
  if (head.type != Type::Bool) return std::unexpected(invalid_type(describe(head), "a boolean"));
  out = head.boolean();
  return {};
}

// The 128-bit type holds both the int64 minimum and the uint64 maximum, so one range check serves
// every integer width. With bounds 0 and 255, the integer 300 is an invalid value, while a string
// is an invalid type.
std::expected<__int128, Error> decode_integer(const Item& head, __int128 lo, __int128 hi,
                                              std::string_view expected) {
  auto v = head.as_i128();
  if (!v) return std::unexpected(invalid_type(describe(head), expected));
  if (*v < lo || *v > hi) return std::unexpected(invalid_value(describe(head), expected));
  return *v;
}

std::expected<double, Error> decode_float(const Item& head, std::string_view expected) {
  if (head.type == Type::Float) return head.f;
  // Integers of magnitude above 2^53 may be rounded to the nearest double.
  if (auto v = head.as_i128()) return static_cast<double>(*v);
  return std::unexpected(invalid_type(describe(head), expected));
}

Result Codec<float>::decode(Reader&, const Item& head, float& out) {
  auto v = decode_float(head, "f32");
  if (!v) return std::unexpected(std::move(v.error()));
  // Narrowing a finite double beyond float's range is undefined: refuse it instead.
  if (std::isfinite(*v) && (*v > FLT_MAX || *v < -FLT_MAX))
    return std::unexpected(invalid_value(describe(head), "f32"));
  // NaN and infinities skip the range check and convert as they are; other values may lose
  // precision.
  out = static_cast<float>(*v);
  return {};
}

Result Codec<std::string>::decode(Reader&, const Item& head, std::string& out) {
  if (head.type != Type::Text) return std::unexpected(invalid_type(describe(head), "a string"));
  // append_to adds to what is there, and the target may hold a default or an earlier value.
  out.clear();
  head.append_to(out);
  return {};
}

Result Codec<std::string_view>::decode(Reader&, const Item& head, std::string_view& out) {
  if (auto v = head.text_view()) {
    out = *v;
    return {};
  }
  // Text that reaches this point has no contiguous bytes to borrow, so the error names that rather
  // than a wrong type.
  if (head.type == Type::Text)
    return std::unexpected(invalid_type("indefinite-length string", "a borrowed string"));
  return std::unexpected(invalid_type(describe(head), "a borrowed string"));
}

namespace {

// An array of integers 0..255, appended to out.
Result decode_byte_array(Reader& r, std::vector<std::uint8_t>& out) {
  for (;;) {
    auto e = r.next();
    if (!e) return std::unexpected(std::move(e.error()));
    if (e->type == Type::End) return {};
    auto v = decode_integer(*e, 0, 255, "u8");
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(static_cast<std::uint8_t>(*v));
  }
}

}  // namespace

Result Codec<std::vector<std::uint8_t>>::decode(Reader& r, const Item& head, std::vector<std::uint8_t>& out) {
  // This runs before the type check, so a head of the wrong type still leaves the target empty.
  out.clear();
  if (head.type == Type::Bytes) {
    head.append_to(out);
    return {};
  }
  if (head.type == Type::Array) return decode_byte_array(r, out);
  return std::unexpected(invalid_type(describe(head), "byte array"));
}

Result Codec<std::span<const std::uint8_t>>::decode(Reader&, const Item& head, std::span<const std::uint8_t>& out) {
  if (auto v = head.bytes_view()) {
    out = *v;
    return {};
  }
  if (head.type == Type::Bytes)
    return std::unexpected(invalid_type("indefinite-length byte string", "a borrowed byte array"));
  return std::unexpected(invalid_type(describe(head), "a borrowed byte array"));
}

// Bytes are gathered in a temporary, so the target stays unchanged on any error. Three bytes for a
// four-byte target give an invalid length of 3, expected "4 bytes".
Result decode_fixed_bytes(Reader& r, const Item& head, std::span<std::uint8_t> out) {
  const std::string expected = fmt::format("{} bytes", out.size());
  std::vector<std::uint8_t> tmp;
  if (head.type == Type::Bytes) {
    head.append_to(tmp);
  } else if (head.type == Type::Array) {
    if (auto d = decode_byte_array(r, tmp); !d) return d;
  } else {
    return std::unexpected(invalid_type(describe(head), expected));
  }
  if (tmp.size() != out.size()) return std::unexpected(invalid_length(tmp.size(), expected));
  std::copy(tmp.begin(), tmp.end(), out.begin());
  return {};
}

Result Codec<Raw>::decode(Reader& r, const Item& head, Raw& out) {
  // Skipping first moves the reader to the item's end, which gives the length: a start of 10 and a
  // position of 14 yield 4 bytes. The result is a view of the input and must not outlive it.
  if (auto s = r.skip_rest(head); !s) return s;
  out.bytes = r.input().subspan(head.start, r.position() - head.start);
  return {};
}

std::expected<std::size_t, Error> read_unit_variant(Reader& r, const Item& head,
                                                    std::span<const std::string_view> names,
                                                    std::string_view enum_name) {
  auto by_name = [&](const Item& it) -> std::expected<std::size_t, Error> {
    std::string name;
    it.append_to(name);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(unknown_variant(name, names));
  };
  if (head.type == Type::Text || head.type == Type::Bytes) return by_name(head);
  if (head.type == Type::Unsigned) {
    // The comparison uses the full-width argument before the cast. Three names accept 0 to 2.
    if (head.arg < names.size()) return static_cast<std::size_t>(head.arg);
    return std::unexpected(
        invalid_value(describe(head), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  // An indefinite map doesn't announce its size, so its entry count is checked by the End read
  // after the value.
  if (head.type == Type::Map && (head.indefinite || head.arg == 1)) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    // An empty indefinite map gives End here and falls through to the general type error.
    if (key->type == Type::Text || key->type == Type::Bytes) {
      auto index = by_name(*key);
      if (!index) return index;
      auto value = r.next();
      if (!value) return std::unexpected(std::move(value.error()));
      if (value->type == Type::Map) {
        // Only an empty map stands for "no content".
        auto end = r.next();
        // This End closes the inner empty map; the outer map's End is still to be read.
        if (!end) return std::unexpected(std::move(end.error()));
        if (end->type != Type::End) return std::unexpected(invalid_type("map", "unit variant"));
      } else if (value->type != Type::Null && value->type != Type::Undefined) {
        return std::unexpected(invalid_type(describe(*value), "unit variant"));
      }
      auto end = r.next();  // the map holds this one entry only
      if (!end) return std::unexpected(std::move(end.error()));
      if (end->type != Type::End) return std::unexpected(invalid_length(2, "map with a single key"));
      return index;
    }
  }
  return std::unexpected(invalid_type(describe(head), fmt::format("enum {}", enum_name)));
}

// Checks the head only; the caller still has to read the elements and the End.
Result expect_array(const Item& head, std::string_view expected) {
  if (head.type != Type::Array) return std::unexpected(invalid_type(describe(head), expected));
  return {};
}

}  // namespace zelto::cbor
