/*
 * Turns order-preserving key bytes back into values. The pop functions each take a piece from the
 * front of the input and advance past it; read_value takes one tag byte, and read_tagged uses it
 * to choose how the rest is read. Sequences and maps call read_value again one level deeper until
 * their end marker. The first error is passed straight up, and by then the input may already be
 * partly consumed.
 */
#include "ordkey/de.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/text.h"
#include "logging/panic.h"
#include "ordkey/number.h"
#include "ordkey/se.h"
#include "types/value/value.h"

namespace zelto::ordkey::de {

namespace {

std::unexpected<Error> fail(ErrorKind k) { return std::unexpected(Error{k, {}}); }

}  // namespace

// A zero byte followed by FF stands for a zero in the content; another zero ends the string. For
// example 61 00 FF 62 00 gives the escape position 1 and the content 61 00 62. The input moves
// only on success. The caller lends the escapes buffer so that its storage can be reused between
// strings.
std::expected<CowBytes, Error> pop_until_terminator(Bytes& input, EscapePositions& escapes) {
  escapes.clear();
  std::size_t at = 0;
  const std::uint8_t* base = input.data();
  for (;;) {
    // Skipping an escape at the very end leaves nothing to search, so this is checked on each
    // round.
    if (at >= input.size()) return fail(ErrorKind::UnexpectedEof);
    const auto* z = static_cast<const std::uint8_t*>(std::memchr(base + at, 0, input.size() - at));
    if (!z) return fail(ErrorKind::UnexpectedEof);
    const std::size_t i = static_cast<std::size_t>(z - base);
    // A zero that is the last input byte has nothing after it and counts as the terminator.
    if (i + 1 < input.size() && base[i + 1] == 0xFF) {
      escapes.push_back(i);
      at = i + 2;
      continue;
    }
    // The terminator.
    const Bytes content = input.first(i);
    input = input.subspan(i + 1);
    // Without escapes the result points into the input, which must outlive it.
    if (escapes.empty()) return CowBytes(content);
    std::vector<std::uint8_t> owned;
    owned.reserve(content.size() - escapes.size());
    std::size_t from = 0;
    for (std::size_t e : escapes) {
      // Copies up to and including the escaped zero, then resumes after its FF. Each escape drops
      // one byte, which is why the reserved size is exact.
      owned.insert(owned.end(), content.begin() + static_cast<std::ptrdiff_t>(from),
                   content.begin() + static_cast<std::ptrdiff_t>(e + 1));
      from = e + 2;
    }
    owned.insert(owned.end(), content.begin() + static_cast<std::ptrdiff_t>(from), content.end());
    return CowBytes(std::move(owned));
  }
}

std::expected<Bytes, Error> Deserializer::pop_bytes(std::size_t count) {
  // A short input is left untouched, so nothing is half taken.
  if (input_.size() < count) return fail(ErrorKind::UnexpectedEof);
  Bytes b = input_.first(count);
  input_ = input_.subspan(count);
  return b;
}

std::expected<double, Error> Deserializer::pop_f32() {
  auto b = pop_bytes(4);
  if (!b) return std::unexpected(b.error());
  std::uint32_t bits = 0;
  for (auto x : *b) bits = bits << 8 | x;
  // Undoes the mapping that makes bytes sort like numbers: a set top bit marks a positive value
  // and is cleared, otherwise all bits were inverted. So BF800000 gives 1.0, and 407FFFFF gives
  // BF800000, which is -1.0.
  bits = (bits >> 31) ? (bits & 0x7FFFFFFFu) : ~bits;
  return static_cast<double>(std::bit_cast<float>(bits));
}

std::expected<double, Error> Deserializer::pop_f64() {
  auto b = pop_bytes(8);
  if (!b) return std::unexpected(b.error());
  std::uint64_t bits = 0;
  for (auto x : *b) bits = bits << 8 | x;
  bits = (bits >> 63) ? (bits & 0x7FFFFFFFFFFFFFFFull) : ~bits;
  return std::bit_cast<double>(bits);
}

namespace {

// A count outside 1 to 8 is a mistake by the caller and not bad input, so it panics where
// truncated input gives an Error.
void check_mag(std::size_t count) {
  if (count < 1 || count > 8) {
    zelto::panic("assertion failed: mag >= 1 && mag <= 8");
  }
}

}  // namespace

std::expected<std::int64_t, Error> Deserializer::pop_i64(std::size_t count) {
  check_mag(count);
  auto b = pop_bytes(count);
  if (!b) return std::unexpected(b.error());
  // Starting from all ones supplies the missing high bytes: the single byte FE gives -2 and 00
  // gives -256. Eight bytes push all of the ones out, so the result may then be non-negative.
  std::uint64_t v = ~std::uint64_t{0};
  for (auto x : *b) v = v << 8 | x;
  return static_cast<std::int64_t>(v);
}

std::expected<std::uint64_t, Error> Deserializer::pop_u64(std::size_t count) {
  check_mag(count);
  auto b = pop_bytes(count);
  if (!b) return std::unexpected(b.error());
  // Starting from zero leaves the missing high bytes clear: 01 00 gives 256.
  std::uint64_t v = 0;
  for (auto x : *b) v = v << 8 | x;
  return v;
}

std::expected<types::Value, Error> Deserializer::deserialize_any() { return read_value(0); }

std::expected<types::Value, Error> Deserializer::read_value(std::size_t depth) {
  if (input_.empty()) return fail(ErrorKind::UnexpectedEof);
  const std::uint8_t tag = input_[0];
  input_ = input_.subspan(1);
  return read_tagged(tag, depth);
}

namespace {

// Shared by the three float paths, so infinities and NaN are refused whichever form carried them.
std::expected<types::Value, Error> finite(double x) {
  if (!std::isfinite(x)) return std::unexpected(Error::custom("Non finite float value"));
  return types::Value(x);
}

}  // namespace

std::expected<types::Value, Error> Deserializer::read_tagged(std::uint8_t tag, std::size_t depth) {
  using types::Value;
  switch (tag) {
    case se::kUnit: return Value();
    case se::kFalse: return Value(false);
    case se::kTrue: return Value(true);
    case se::kZero: return Value::u64(0);
    case se::kBytes: {
      auto s = pop_until_terminator();
      if (!s) return std::unexpected(s.error());
      return Value::binary(s->bytes());
    }
    case se::kText: {
      auto s = pop_until_terminator();
      if (!s) return std::unexpected(s.error());
      // Checked after the escapes are removed, since an FF left in the text would never be valid
      // UTF-8.
      if (!archive::is_utf8(s->str())) return fail(ErrorKind::InvalidUtf8);
      return Value(s->str());
    }
    case se::kF32: {
      auto x = pop_f32();
      if (!x) return std::unexpected(x.error());
      return finite(*x);
    }
    case se::kF64: {
      auto x = pop_f64();
      if (!x) return std::unexpected(x.error());
      return finite(*x);
    }
    case se::kSeq: {
      // The outermost container has depth 0, so 128 may be open at once and one more is refused
      // before its content is read. This bounds the recursion.
      if (depth >= kMaxDepth) return fail(ErrorKind::TooDeep);
      Value::Array a;
      for (;;) {
        if (input_.empty()) return fail(ErrorKind::UnexpectedEof);
        // The end marker is not a value, so it must be recognised before read_value would take it
        // as a tag.
        if (input_[0] == se::kEnd) {
          input_ = input_.subspan(1);
          return Value(std::move(a));
        }
        auto e = read_value(depth + 1);
        if (!e) return e;
        a.push_back(std::move(*e));
      }
    }
    case se::kMap: {
      if (depth >= kMaxDepth) return fail(ErrorKind::TooDeep);
      Value::Object o;
      for (;;) {
        if (input_.empty()) return fail(ErrorKind::UnexpectedEof);
        if (input_[0] == se::kEnd) {
          input_ = input_.subspan(1);
          return Value(std::move(o));
        }
        const std::uint8_t ktag = input_[0];
        if (ktag != se::kText && ktag != se::kBytes) {
          // The unsuitable key is read in full only to name its kind in the message; if it is
          // itself malformed, that error is returned instead.
          auto k = read_value(depth + 1);
          if (!k) return k;
          return std::unexpected(
              Error::custom("invalid type: " + std::string(types::kind_name(k->kind())) + ", expected a string"));
        }
        input_ = input_.subspan(1);
        auto k = pop_until_terminator();
        if (!k) return std::unexpected(k.error());
        if (!archive::is_utf8(k->str())) {
          // The same bad bytes give different errors: a text key broke its own format, while a
          // byte string is merely unusable as a key.
          if (ktag == se::kText) return fail(ErrorKind::InvalidUtf8);
          return std::unexpected(Error::custom("invalid value: byte array, expected a string"));
        }
        std::string key(k->str());
        auto v = read_value(depth + 1);
        if (!v) return v;
        types::insert_member(o, std::move(key), std::move(*v));
      }
    }
    case se::kNumber: {
      auto b = pop_bytes(number::kEncodedSize);
      if (!b) return std::unexpected(b.error());
      // Only the form the writer gives for the value read: keys compare as bytes, so a second
      // spelling of one number would sort apart from it (and read back as a different key).
      auto n = number::Number::from_canonical_bytes(b->first<number::kEncodedSize>());
      if (!n) return fail(ErrorKind::CantDecode);
      // The order decides the resulting kind: whole numbers from zero up become U64, negative ones
      // that fit become signed, and the rest are floats. A 3.0 stored in this form therefore comes
      // back as the integer 3.
      if (auto u = n->to_u64()) return Value::u64(*u);
      if (auto i = n->to_i64()) return Value(*i);
      return finite(n->to_f64());
    }
    default: break;
  }
  // The distance from kZero is the number of bytes that follow: with kZero - 2 and the bytes FE 00
  // the value is -512. Above kZero the same rule gives unsigned values.
  if (tag >= se::kNegMin && tag < se::kZero) {
    auto v = pop_i64(se::kZero - tag);
    if (!v) return std::unexpected(v.error());
    return Value(*v);  // a non-negative result becomes U64
  }
  if (tag > se::kZero && tag <= se::kPosMax) {
    auto v = pop_u64(tag - se::kZero);
    if (!v) return std::unexpected(v.error());
    return Value::u64(*v);
  }
  return fail(ErrorKind::CantDecode);
}

std::expected<types::Value, Error> from_slice(Bytes bytes) {
  Deserializer d(bytes);
  return d.deserialize_any();
}

}  // namespace zelto::ordkey::de
