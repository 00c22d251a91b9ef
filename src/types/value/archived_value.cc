/*
 * Writes dynamic values into an archive, validates them there and reads them back. A node is a tag
 * byte and eight payload bytes; texts, binaries and the contents of arrays and objects lie
 * elsewhere and are reached by position. Writing therefore takes two steps: write_children puts
 * out what lies elsewhere and returns a resolver, then write_record puts out the node from it.
 * Owned values, CBOR nodes and archived nodes share write_node, so their records have one layout.
 * The readers at the end walk the archive in place, and to_value rebuilds an owned value.
 */
#include "types/value/archived_value.h"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "types/value/value_cbor_archive.h"
#include "types/value/value_json.h"

namespace zelto::archive {

namespace {

// Counts are stored in 32 bits. A larger size has to be refused before the cast, or 2^32 elements
// would be recorded as 0.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// An object entry: key text (8 bytes) then the member's node (9 bytes).
struct ValueEntryRecord {};

}  // namespace

template <>
struct Archive<ValueEntryRecord> {
  // Also the stride between entries: entry 2 starts 34 bytes after the first, its node 8 bytes
  // later.
  static constexpr std::uint32_t kSize = 17;
  using Resolver = NoResolver;
  using View = types::ArchivedEntry;
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    if (auto r = validate_text(v, pos); !r) return r;
    return v.check<types::Value>(pos + 8);
  }
};

// Writes depth first whatever `v` keeps outside its own node and returns where it went. Scalars
// keep nothing outside, so they get the default resolver. The caller must pass that resolver to
// write_record for the same value.
Archive<types::Value>::Resolver Archive<types::Value>::write_children(Writer& w, const types::Value& v) {
  Resolver r;
  switch (v.kind()) {
    case types::ValueKind::String: r.text = write_text_bytes(w, v.string_ref()); break;
    case types::ValueKind::Binary: {
      const auto& b = v.binary_ref();
      if (b.size() > kMaxCount) {
        w.fail(Error::kTooLong);
        break;
      }
      // An empty binary appends nothing and takes the current position, with a count of 0.
      r.pos = b.empty() ? w.pos() : w.append(Bytes(b));
      r.count = static_cast<std::uint32_t>(b.size());
      break;
    }
    case types::ValueKind::Array: {
      const auto& a = v.array_ref();
      if (a.size() > kMaxCount) {
        w.fail(Error::kTooLong);
        break;
      }
      std::vector<Resolver> rs;
      rs.reserve(a.size());
      // All the elements' children go out before the first element record. Writing them in between
      // would break up the run of records, which readers index by a fixed stride.
      for (const auto& e : a) rs.push_back(write_children(w, e));
      // Taken after the children and before the records, so it is the position of element 0.
      r.pos = w.pos();
      r.count = static_cast<std::uint32_t>(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) write_record(w, a[i], rs[i]);
      break;
    }
    case types::ValueKind::Object: {
      const auto& o = v.object_ref();
      if (o.size() > kMaxCount) {
        w.fail(Error::kTooLong);
        break;
      }
      std::vector<std::pair<TextResolver, Resolver>> rs;
      rs.reserve(o.size());
      for (const auto& [k, m] : o) {
        // A member's key text goes out before its value's children, and the archived-value
        // overload below has to keep the same order.
        TextResolver kr = write_text_bytes(w, k, TextRole::kKey);
        rs.emplace_back(kr, write_children(w, m));
      }
      r.pos = w.pos();
      r.count = static_cast<std::uint32_t>(o.size());
      std::size_t i = 0;
      for (const auto& [k, m] : o) {
        write_text_record(w, k, rs[i].first);
        write_record(w, m, rs[i].second);
        ++i;
      }
      break;
    }
    default: break;
  }
  return r;
}

namespace {

// The scalars of an owned value under the names of the archived node's readers.
struct OwnedScalars {
  const types::Value& v;
  // Each reader dereferences without a test, so it may be called only for the matching kind.
  // write_node ensures that by switching on the kind first.
  std::uint64_t u64() const { return *v.if_u64(); }
  std::int64_t i64() const { return *v.if_i64(); }
  double f64() const { return *v.if_f64(); }
  bool boolean() const { return *v.if_bool(); }
  std::string_view string() const { return v.string_ref(); }
};

// A node of `kind`, its payload read from `v` (an owned value's scalars or an archived node).
template <class Source>
void write_node(Writer& w, types::ValueKind kind, const Source& v, const ValueResolver& r) {
  w.put_u8(static_cast<std::uint8_t>(kind));
  switch (kind) {
    case types::ValueKind::Object:
    case types::ValueKind::Array:
    case types::ValueKind::Binary:
      w.put_offset(r.pos);
      w.put<std::uint32_t>(r.count);
      return;
    case types::ValueKind::U64: w.put<std::uint64_t>(v.u64()); return;
    case types::ValueKind::I64: w.put<std::int64_t>(v.i64()); return;
    case types::ValueKind::F64: w.put<double>(v.f64()); return;
    case types::ValueKind::Bool:
      w.put_bool(v.boolean());
      w.put_zeros(7);
      return;
    case types::ValueKind::String: write_text_record(w, v.string(), r.text); return;
    case types::ValueKind::Null: w.put_zeros(8); return;
  }
}

}  // namespace

void Archive<types::Value>::write_record(Writer& w, const types::Value& v, const Resolver& r) {
  write_node(w, v.kind(), OwnedScalars{v}, r);
}

namespace {

// The scalars of a value met in CBOR, as write_cbor_value_children kept them.
struct CborScalars {
  const CborValueNode& n;
  std::uint64_t u64() const { return n.bits; }
  // `bits` holds the raw 64-bit pattern, so a cast of its value would not do for doubles: 1.0 is
  // kept as 0x3FF0000000000000, which bit_cast turns back into 1.0.
  std::int64_t i64() const { return std::bit_cast<std::int64_t>(n.bits); }
  double f64() const { return std::bit_cast<double>(n.bits); }
  bool boolean() const { return n.bits != 0; }
  std::string_view string() const { return n.text; }
};

}  // namespace

void write_cbor_value_record(Writer& w, const CborValueNode& node) {
  write_node(w, node.kind, CborScalars{node}, node.r);
}

namespace {

// What to_value() makes of a node's tag: an unknown one (only in a damaged trusted archive)
// reads as Null.
types::ValueKind copied_kind(types::ArchivedValue v) noexcept {
  return v.kind() <= types::ValueKind::Null ? v.kind() : types::ValueKind::Null;
}

// A child's resolver on the copy stack in two words: the target and count of out-of-line
// kinds, or a String's text position.
void push_resolver(CopyStack& stack, const ValueResolver& r) {
  // The OR picks whichever position is set. It works because a kind uses only one of the two, and
  // the other has to be zero.
  stack.push_back(r.pos | r.text.pos);
  stack.push_back(r.count);
}
ValueResolver resolver_at(const CopyStack& stack, std::size_t i) {
  ValueResolver r;
  // Both fields get the stored position, since the kind is not known here; write_node reads only
  // the one that fits the kind.
  r.pos = r.text.pos = stack[i];
  r.count = stack[i + 1];
  return r;
}

}  // namespace

// Mirrors the writer of owned values above step by step: interning depends on the order in
// which keys are written, so any other order would change the bytes.
Archive<types::Value>::Resolver Archive<types::Value>::write_children(Writer& w, types::ArchivedValue v,
                                                                      CopyStack& stack) {
  Resolver r;
  switch (copied_kind(v)) {
    case types::ValueKind::String: r.text = write_text_bytes(w, v.string()); break;
    case types::ValueKind::Binary: {
      const auto b = v.binary();
      // No size check is needed as for owned values, because the count comes from an archive that
      // already holds it in 32 bits.
      r.pos = b.empty() ? w.pos() : w.append(b);
      r.count = static_cast<std::uint32_t>(b.size());
      break;
    }
    case types::ValueKind::Array: {
      const std::uint32_t n = v.size();
      const std::size_t base = stack.size();
      // The recursive call finishes before its result is pushed, and it cuts the stack back to the
      // size it found. So the two words of element i land at base + 2 * i however deep the element
      // nests; with base 10, element 3 has words 16 and 17.
      for (std::uint32_t i = 0; i < n; ++i) push_resolver(stack, write_children(w, v.element(i), stack));
      r.pos = w.pos();
      r.count = n;
      for (std::uint32_t i = 0; i < n; ++i) write_record(w, v.element(i), resolver_at(stack, base + 2 * std::size_t{i}));
      // Gives the caller back the stack as it was, which its own index arithmetic relies on.
      stack.resize(base);
      break;
    }
    case types::ValueKind::Object: {
      const std::uint32_t n = v.size();
      const std::size_t base = stack.size();
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto e = v.entry(i);
        const TextResolver kr = write_text_bytes(w, e.key(), TextRole::kKey);
        // The key's position is pushed before the recursion, so nested values build above it. An
        // entry ends up with three words in a row: with base 4, entry 2 has its key at word 10 and
        // its resolver at 11 and 12.
        stack.push_back(kr.pos);
        push_resolver(stack, write_children(w, e.value(), stack));
      }
      r.pos = w.pos();
      r.count = n;
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto e = v.entry(i);
        const std::size_t at = base + 3 * std::size_t{i};
        write_text_record(w, e.key(), TextResolver{stack[at]});
        write_record(w, e.value(), resolver_at(stack, at + 1));
      }
      stack.resize(base);
      break;
    }
    default: break;
  }
  return r;
}

void Archive<types::Value>::write_record(Writer& w, types::ArchivedValue v, const Resolver& r) {
  // Uses the same mapped kind as write_children, so the resolver and the record agree on an
  // unknown tag too.
  write_node(w, copied_kind(v), v, r);
}

// Checks a node by its tag and, for arrays and objects, the elements it points to. Tags outside 0
// to 8 are refused.
std::expected<void, Error> Archive<types::Value>::validate(Validator& v, std::uint32_t pos) {
  const std::uint8_t tag = *v.at(pos);
  const std::uint32_t payload = pos + 1;
  switch (tag) {
    case 0: {  // Object
      auto count = v.load<std::uint32_t>(payload + 4);
      if (!count) return std::unexpected(count.error());
      // Has to come before the key loop, which reads key texts through TextView and relies on them
      // having been validated.
      auto first = v.check_elements<ValueEntryRecord>(payload, payload, *count);
      if (!first) return std::unexpected(first.error());
      // Keys strictly ascend, so lookups may search and rebuilt objects keep every entry.
      for (std::uint32_t i = 1; i < *count; ++i) {
        const auto prev = TextView(v.at(*first + (i - 1) * 17)).str();
        const auto cur = TextView(v.at(*first + i * 17)).str();
        // Comparing neighbours is enough to prove the whole order. The test is strict, so a
        // repeated key fails as well.
        if (!(prev < cur)) return std::unexpected(Error::kInvalidValue);
      }
      return {};
    }
    case 1: {  // Array
      auto count = v.load<std::uint32_t>(payload + 4);
      if (!count) return std::unexpected(count.error());
      auto first = v.check_elements<types::Value>(payload, payload, *count);
      if (!first) return std::unexpected(first.error());
      return {};
    }
    // These payloads are accepted whatever bits they hold.
    case 2:
    case 3:
    case 4:
    case 8: return {};
    case 5:
      // Only the first payload byte is tested; the seven padding bytes are not looked at.
      if (*v.at(payload) > 1) return std::unexpected(Error::kInvalidValue);
      return {};
    case 6: return validate_text(v, payload);
    case 7: {
      auto len = v.load<std::uint32_t>(payload + 4);
      if (!len) return std::unexpected(len.error());
      // An empty binary has no bytes to reach, so its stored position is not followed.
      if (*len == 0) return {};
      auto t = v.follow(payload, payload, *len);
      if (!t) return std::unexpected(t.error());
      return {};
    }
    default: return std::unexpected(Error::kInvalidValue);
  }
}

}  // namespace zelto::archive

namespace zelto::types {

// Binary search over the half-open range [lo, hi), which depends on the ascending keys that
// validate enforces. With five entries it tries entry 2 first; for a larger key lo becomes 3 and
// entry 4 is next. An empty object skips the loop, and a value that is not an object has no
// fields.
std::optional<ArchivedValue> ArchivedValue::get_field(std::string_view key) const noexcept {
  if (kind() != ValueKind::Object) return std::nullopt;
  std::uint32_t lo = 0, hi = count();
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const auto e = entry(mid);
    const auto k = e.key();
    if (k == key) return e.value();
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

bool ArchivedValue::old_builder_is_truthy() const noexcept {
  switch (kind()) {
    case ValueKind::U64: return u64() != 0;
    case ValueKind::I64: return i64() != 0;
    // Both 0.0 and -0.0 equal zero and are false; NaN equals nothing and so is true.
    case ValueKind::F64: return !(f64() == 0.0);
    case ValueKind::Bool: return boolean();
    case ValueKind::String: return !string().empty();
    case ValueKind::Array:
    case ValueKind::Object:
    case ValueKind::Binary: return count() != 0;
    case ValueKind::Null: return false;
  }
  return false;
}

// Copies the whole subtree into owned storage, so the result no longer depends on the archive's
// bytes. A tag that matches no case falls through to Null.
Value ArchivedValue::to_value() const {
  switch (kind()) {
    case ValueKind::Object: {
      Value::Object o;
      const std::uint32_t n = count();
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto e = entry(i);
        types::insert_member(o, std::string(e.key()), e.value().to_value());
      }
      return Value(std::move(o));
    }
    case ValueKind::Array: {
      Value::Array a;
      const std::uint32_t n = count();
      a.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) a.push_back(element(i).to_value());
      return Value(std::move(a));
    }
    case ValueKind::U64: return Value::u64(u64());
    case ValueKind::I64: return Value::i64(i64());
    case ValueKind::F64: return Value(f64());
    case ValueKind::Bool: return Value(boolean());
    case ValueKind::String: return Value(string());
    case ValueKind::Binary: return Value::binary(binary());
    case ValueKind::Null: return Value();
  }
  return Value();
}

void write_cbor(cbor::Writer& w, ArchivedValue v) {
  switch (v.kind()) {
    case ValueKind::Object: {
      const std::uint32_t n = v.size();
      // The count goes out ahead of the members, so exactly n key and value pairs have to follow,
      // in archive order.
      w.map(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto e = v.entry(i);
        w.text(e.key());
        write_cbor(w, e.value());
      }
      return;
    }
    case ValueKind::Array: {
      const std::uint32_t n = v.size();
      w.array(n);
      for (std::uint32_t i = 0; i < n; ++i) write_cbor(w, v.element(i));
      return;
    }
    case ValueKind::U64: w.u64(v.u64()); return;
    case ValueKind::I64: w.i64(v.i64()); return;
    case ValueKind::F64: w.f64(v.f64()); return;
    case ValueKind::Bool: w.boolean(v.boolean()); return;
    case ValueKind::String: w.text(v.string()); return;
    case ValueKind::Binary: w.bytes(v.binary()); return;
    case ValueKind::Null: w.null(); return;
  }
}

// Appends compact JSON to `out` and leaves what is already there; nested values recurse into the
// same string.
void append_json(std::string& out, ArchivedValue v) {
  switch (v.kind()) {
    case ValueKind::Object: {
      out.push_back('{');
      const std::uint32_t n = v.size();
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        const auto e = v.entry(i);
        append_json_string(out, e.key());
        out.push_back(':');
        append_json(out, e.value());
      }
      out.push_back('}');
      return;
    }
    case ValueKind::Array: {
      out.push_back('[');
      const std::uint32_t n = v.size();
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        append_json(out, v.element(i));
      }
      out.push_back(']');
      return;
    }
    case ValueKind::U64: out += std::to_string(v.u64()); return;
    case ValueKind::I64: out += std::to_string(v.i64()); return;
    case ValueKind::F64: append_json_double(out, v.f64()); return;
    case ValueKind::Bool: out += v.boolean() ? "true" : "false"; return;
    case ValueKind::String: append_json_string(out, v.string()); return;
    // JSON has no byte string, so the bytes become an array of decimal numbers: 0x01 0xFF gives
    // [1,255]. In the text this looks the same as an array of integers.
    case ValueKind::Binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(b);
      }
      out.push_back(']');
      return;
    }
    case ValueKind::Null: out += "null"; return;
  }
}

}  // namespace zelto::types
