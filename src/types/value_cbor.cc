/*
 * Turns Value trees into CBOR and back, and does the same for QlKind. Writing is a plain recursive
 * walk; reading starts from an item head already pulled from the reader and pulls the children
 * itself, so the call that holds a container's head also consumes its content. The loops count
 * nothing: they rely on the reader reporting End when a container is over, whether its length was
 * declared or open. The first error stops a read. Floats that are not finite are handed to the
 * writer but refused by read_cbor, and check_cbor_readable finds them beforehand.
 */
#include "types/value_cbor.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "archive/text.h"

namespace zelto::types {

void write_cbor(cbor::Writer& w, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object:
      // The count goes out before the members, so each pass below must write exactly one key and
      // one value.
      w.map(v.object_ref().size());
      for (const auto& [k, m] : v.object_ref()) {
        w.text(k);
        write_cbor(w, m);
      }
      return;
    case ValueKind::Array:
      w.array(v.array_ref().size());
      for (const auto& e : v.array_ref()) write_cbor(w, e);
      return;
    case ValueKind::U64: w.u64(*v.if_u64()); return;
    case ValueKind::I64: w.i64(*v.if_i64()); return;
    case ValueKind::F64: w.f64(*v.if_f64()); return;
    case ValueKind::Bool: w.boolean(*v.if_bool()); return;
    case ValueKind::String: w.text(v.string_ref()); return;
    case ValueKind::Binary: w.bytes(std::span<const std::uint8_t>(v.binary_ref())); return;
    case ValueKind::Null: w.null(); return;
  }
}

// Walks depth first and stops at the first float that read_cbor would refuse, with the same error
// text. Empty containers and other scalars pass.
std::expected<void, cbor::Error> check_cbor_readable(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object:
      for (const auto& [k, m] : v.object_ref()) {
        if (auto c = check_cbor_readable(m); !c) return c;
      }
      return {};
    case ValueKind::Array:
      for (const auto& e : v.array_ref()) {
        if (auto c = check_cbor_readable(e); !c) return c;
      }
      return {};
    case ValueKind::F64:
      if (!std::isfinite(*v.if_f64())) return std::unexpected(cbor::custom("Non finite float value"));
      return {};
    default: return {};
  }
}

std::vector<std::uint8_t> to_cbor_bytes(const Value& v) {
  cbor::Writer w;
  write_cbor(w, v);
  return w.take();
}

namespace {

// Decimal text of a 128-bit unsigned number.
std::string u128_text(unsigned __int128 n) {
  std::string s;
  // Digits come lowest first, hence the insert at the front: 120 grows as `0`, `20`, `120`. The
  // test sits at the end so that 0 still gives `0`.
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return s;
}

}  // namespace

std::expected<Value, cbor::Error> read_cbor(cbor::Reader& r, const cbor::Item& head) {
  using cbor::Type;
  switch (head.type) {
    case Type::Unsigned: return Value::u64(head.arg);
    case Type::Negative:
      // CBOR stores a negative number as n, meaning -1 - n. The largest n that fits is 2^63 - 1,
      // which gives -2^63, the lowest int64.
      if (head.arg >= (std::uint64_t{1} << 63)) {
        // Widened before adding 1, since n = 2^64 - 1 would wrap to 0 in 64 bits. For n = 2^63 the
        // text reads `-9223372036854775809`.
        const std::string n = u128_text(static_cast<unsigned __int128>(head.arg) + 1);
        return std::unexpected(cbor::invalid_type("integer `-" + n + "` as i128", kValueExpectation));
      }
      return Value::i64(-1 - static_cast<std::int64_t>(head.arg));
    case Type::Bytes: {
      Value::Binary b;
      head.append_to(b);
      return Value(std::move(b));
    }
    case Type::Text: {
      if (auto t = head.text_view()) return Value(*t);
      std::string s;
      head.append_to(s);
      return Value(std::move(s));
    }
    case Type::Array: {
      Value::Array a;
      // A declared count is a claim: each element needs at least one byte of input.
      if (!head.indefinite) a.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.arg, r.remaining())));
      for (;;) {
        auto it = r.next();
        if (!it) return std::unexpected(std::move(it.error()));
        if (it->type == Type::End) break;
        auto e = read_cbor(r, *it);
        if (!e) return e;
        a.push_back(std::move(*e));
      }
      return Value(std::move(a));
    }
    case Type::Map: {
      ValueMembers members;
      // As for arrays; a member takes at least two bytes.
      if (!head.indefinite) {
        // A map that claims 1000 members with 9 bytes left gets room for 4.
        members.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.arg, r.remaining() / 2)));
      }
      for (;;) {
        // The reader reports End in place of the next key.
        auto it = r.next();
        if (!it) return std::unexpected(std::move(it.error()));
        if (it->type == Type::End) break;
        std::string key;
        if (it->type == Type::Text) {
          if (auto t = it->text_view()) {
            key.assign(*t);
          } else {
            it->append_to(key);
          }
        } else if (it->type == Type::Bytes) {
          // A byte string may serve as a key if it is valid UTF-8, because the key becomes a
          // string. Keys of other types, numbers included, are errors.
          it->append_to(key);
          if (!archive::is_utf8(key)) return std::unexpected(cbor::invalid_value("byte array", "a string"));
        } else {
          return std::unexpected(cbor::invalid_type(cbor::describe(*it), "a string"));
        }
        // Pulls the head and the value together. An End in this place, after a key without a
        // value, lands in the End case below and becomes an error.
        auto v = read_cbor(r);
        if (!v) return v;
        members.emplace_back(std::move(key), std::move(*v));
      }
      return Value(object_from_members(std::move(members)));
    }
    case Type::Bool: return Value(head.boolean());
    case Type::Null:
    // Value has no kind for undefined, so it is read as null and the difference is lost.
    case Type::Undefined: return Value();
    case Type::Float:
      if (!std::isfinite(head.f)) return std::unexpected(cbor::custom("Non finite float value"));
      return Value(head.f);
    // The tag number is dropped. Several tags in a row are peeled off one per call until another
    // item comes.
    case Type::Tag:
      // Only when the caller's reader keeps tags: the tagged item follows.
      return read_cbor(r);
    case Type::Simple:
      return std::unexpected(cbor::syntax_error(cbor::ErrorKind::UnexpectedByte, head.offset,
                                                fmt::format("simple value {}", head.arg)));
    case Type::End: return std::unexpected(cbor::unexpected_end(head));
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(head), kValueExpectation));
}

std::expected<Value, cbor::Error> read_cbor(cbor::Reader& r) {
  auto it = r.next();
  if (!it) return std::unexpected(std::move(it.error()));
  return read_cbor(r, *it);
}

// `out` is assigned only once the whole value has been read, so it keeps its old content on an
// error.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Value& out) {
  auto v = read_cbor(r, head);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

std::expected<Value, cbor::Error> Value::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto v = read_cbor(r);
  if (!v) return v;
  // One complete value is not enough: the reader's finish() must succeed too before the value is
  // handed out.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}

// ---------------------------------------------------------------------------------------------

void cbor_encode(cbor::Writer& w, const QlKind& k) { w.text(ql_kind_name(k)); }

namespace {

// The order counts, because ql_from_name picks the enumerator by position in this table. Names
// must match exactly, case included.
constexpr std::string_view kQlNames[] = {"OldBuilderQuery", "Zql"};

cbor::Result ql_from_name(std::string_view name, QlKind& out) {
  if (name == kQlNames[0]) {
    out = QlKind::OldBuilderQuery;
  } else if (name == kQlNames[1]) {
    out = QlKind::Zql;
  } else {
    return std::unexpected(cbor::unknown_variant(name, kQlNames));
  }
  return {};
}

}  // namespace

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QlKind& out) {
  using cbor::Type;
  switch (head.type) {
    case Type::Text:
    case Type::Bytes: {
      std::string s;
      head.append_to(s);
      return ql_from_name(s, out);
    }
    case Type::Unsigned:
      // The index is cast straight to QlKind, so this check must come first, and the enumerators'
      // numeric values are part of the format.
      if (head.arg > 1) {
        return std::unexpected(cbor::invalid_value(fmt::format("integer `{}`", head.arg), "variant index 0 <= i < 2"));
      }
      out = static_cast<QlKind>(head.arg);
      return {};
    case Type::Map: {
      // A variant may also come as a map with one entry and no real content, such as {"Zql": null}
      // or {"Zql": {}}. A declared count is checked here, an open map by the End test at the
      // bottom.
      if (!head.indefinite && head.arg != 1) {
        return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
      }
      auto key = r.next();
      if (!key) return std::unexpected(std::move(key.error()));
      if (key->type != Type::Text && key->type != Type::Bytes) {
        return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
      }
      std::string s;
      key->append_to(s);
      // `out` is set before the content is checked, so an error further down can leave it changed.
      if (auto n = ql_from_name(s, out); !n) return n;
      auto val = r.next();
      if (!val) return std::unexpected(std::move(val.error()));
      // An empty map counts as no content, so its End must follow its head at once.
      if (val->type == Type::Map) {
        auto end = r.next();
        if (!end) return std::unexpected(std::move(end.error()));
        if (end->type != Type::End) return std::unexpected(cbor::invalid_type(cbor::describe(*end), "unit variant"));
      } else if (val->type != Type::Null && val->type != Type::Undefined) {
        return std::unexpected(cbor::invalid_type(cbor::describe(*val), "unit variant"));
      }
      auto end = r.next();
      if (!end) return std::unexpected(std::move(end.error()));
      // The count of an open map is unknown, so a second entry is reported as length 2 however
      // many follow.
      if (end->type != Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
      return {};
    }
    default: return std::unexpected(cbor::invalid_type(cbor::describe(head), "variant identifier"));
  }
}

}  // namespace zelto::types
