#pragma once
// The TLV envelope: an optional semantic tag, a stack of one to seven type
// tags and a length, all BEV64, followed by the value bytes. The envelope
// frames and labels a value; it never interprets it.
#include <boost/container/static_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "bev64/bev64.h"
#include "tlv/errors.h"
#include "tlv/types.h"

namespace zelto::tlv {

inline constexpr std::size_t kMaxTypeTags = 7;
// Room for nine BEV64 numbers of nine bytes: more than any header needs (25 bytes).
inline constexpr std::size_t kHeaderScratch = 81;

template <class T>
using TypeTagStack = boost::container::static_vector<T, kMaxTypeTags>;

namespace detail {
[[noreturn]] void contract_violation(const char* msg);

std::string tag_debug(TypeTag t);
std::string tag_debug(SemanticTag t);
std::string tag_debug(const RawTag<TypeTag>& t);
std::string tag_debug(const RawTag<SemanticTag>& t);
}  // namespace detail

// The value bytes of an envelope: owned, or borrowed from the buffer the
// envelope was decoded from (a borrowing envelope must not outlive it).
class Value {
 public:
  Value() : v_(std::vector<std::uint8_t>{}) {}
  Value(std::vector<std::uint8_t> owned) : v_(std::move(owned)) {}       // NOLINT
  Value(std::span<const std::uint8_t> borrowed) : v_(borrowed) {}         // NOLINT
  static Value borrowed(std::span<const std::uint8_t> b) { return Value(b); }

  bool is_owned() const { return std::holds_alternative<std::vector<std::uint8_t>>(v_); }
  std::span<const std::uint8_t> bytes() const {
    if (auto* o = std::get_if<std::vector<std::uint8_t>>(&v_)) return *o;
    return std::get<std::span<const std::uint8_t>>(v_);
  }
  std::size_t size() const { return bytes().size(); }
  // The owned vector, or nullptr when the value is borrowed.
  std::vector<std::uint8_t>* owned() { return std::get_if<std::vector<std::uint8_t>>(&v_); }
  // Moves the bytes out (copying a borrowed view); leaves an empty owned value.
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out;
    if (auto* o = owned()) {
      out = std::move(*o);
    } else {
      auto b = bytes();
      out.assign(b.begin(), b.end());
    }
    v_ = std::vector<std::uint8_t>{};
    return out;
  }
  Value clone() const { return *this; }

 private:
  std::variant<std::vector<std::uint8_t>, std::span<const std::uint8_t>> v_;
};

template <class S, class T>
struct InnerHeader {
  std::optional<S> semantic_tag;
  TypeTagStack<T> type_tags;
  std::uint64_t value_length = 0;

  InnerHeader() = default;
  // More than seven type tags breaks the header's contract and ends the process.
  InnerHeader(std::optional<S> sem, std::span<const T> tags, std::uint64_t len) : semantic_tag(sem), value_length(len) {
    if (tags.size() > kMaxTypeTags) detail::contract_violation("A Zelto TLV contained excessively nested types");
    type_tags.assign(tags.begin(), tags.end());
  }
  InnerHeader(std::optional<S> sem, std::initializer_list<T> tags, std::uint64_t len)
      : InnerHeader(sem, std::span<const T>(tags.begin(), tags.size()), len) {}

  // Bytes the encoded header occupies.
  std::size_t encoded_len() const {
    std::size_t n = bev64::encode_len(value_length);
    std::size_t entries = type_tags.size() + (semantic_tag ? 1 : 0);
    std::size_t i = 0;
    auto entry = [&](std::uint64_t tag) { n += bev64::encode_len(tag * 2 + (++i < entries ? 1 : 0)); };
#if defined(__GNUC__) && !defined(__clang__)
    // g++ 12 loses the engaged flag of a header made with no semantic tag (DocumentId::wrap) and
    // reports the tag as read uninitialised here, behind the check that it is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    if (semantic_tag) entry(types::to_u64(*semantic_tag));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    for (const auto& t : type_tags) entry(types::to_u64(t));
    return n;
  }

  bool operator==(const InnerHeader&) const = default;
  std::string debug() const;
};

template <class S, class T>
class InnerTLV {
 public:
  std::optional<S> semantic_tag;
  TypeTagStack<T> type_tags;
  tlv::Value value;

  InnerTLV() = default;
  // More than seven type tags breaks the envelope's contract and ends the process.
  InnerTLV(std::optional<S> sem, std::span<const T> tags, tlv::Value v) : semantic_tag(sem), value(std::move(v)) {
    if (tags.size() > kMaxTypeTags) detail::contract_violation("A Zelto TLV contained excessively nested types");
    type_tags.assign(tags.begin(), tags.end());
  }
  InnerTLV(std::optional<S> sem, std::initializer_list<T> tags, tlv::Value v)
      : InnerTLV(sem, std::span<const T>(tags.begin(), tags.size()), std::move(v)) {}

  InnerHeader<S, T> to_header() const {
    InnerHeader<S, T> h;
    h.semantic_tag = semantic_tag;
    h.type_tags = type_tags;
    h.value_length = value.size();
    return h;
  }
  // The primary encoding (type tag 0). Envelopes read from bytes always have
  // one; a hand-built envelope without type tags reports number 0, which no
  // reader accepts.
  T primary() const {
    if (!type_tags.empty()) return type_tags.front();
    if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(0);
    } else {
      return T::raw(0);
    }
  }

  // A copy; a borrowed value stays borrowed.
  InnerTLV clone() const { return *this; }

  // Same tags and same value bytes (owned or borrowed alike).
  bool operator==(const InnerTLV& o) const {
    auto a = value.bytes(), b = o.value.bytes();
    return semantic_tag == o.semantic_tag && type_tags == o.type_tags && a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  std::string debug() const;
};

// The validated form: everything the system builds and encodes.
using Header = InnerHeader<SemanticTag, TypeTag>;
using TLV = InnerTLV<SemanticTag, TypeTag>;
// The lenient form: tag numbers outside the table are kept as numbers.
using RawHeader = InnerHeader<RawTag<SemanticTag>, RawTag<TypeTag>>;
using RawTLV = InnerTLV<RawTag<SemanticTag>, RawTag<TypeTag>>;
// Validated semantic tag, raw type tags.
using MixedHeader = InnerHeader<SemanticTag, RawTag<TypeTag>>;
using MixedTLV = InnerTLV<SemanticTag, RawTag<TypeTag>>;

// ---- Encoding ----------------------------------------------------------

// Writes the header at the front of buf and returns (written, remaining).
// buf must hold the whole header (callers pass kHeaderScratch bytes); a
// shorter buffer breaks the contract and ends the process.
template <class S, class T>
std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> encode_into(const InnerHeader<S, T>& h,
                                                                        std::span<std::uint8_t> buf) {
  // A buffer with room for any header is written in place; a shorter one through a scratch
  // copy, since each number may store its longest form before its length is known.
  std::uint8_t scratch[kHeaderScratch];
  std::uint8_t* out = buf.size() >= kHeaderScratch ? buf.data() : scratch;
  std::size_t pos = 0;
  std::size_t entries = h.type_tags.size() + (h.semantic_tag ? 1 : 0);
  std::size_t i = 0;
  auto entry = [&](std::uint64_t tag) {
    ++i;
    pos += bev64::encode(tag * 2 + (i < entries ? 1 : 0), std::span<std::uint8_t>(out + pos, bev64::kMaxLen));
  };
  if (h.semantic_tag) entry(types::to_u64(*h.semantic_tag));
  for (const auto& t : h.type_tags) entry(types::to_u64(t));
  pos += bev64::encode(h.value_length, std::span<std::uint8_t>(out + pos, bev64::kMaxLen));
  if (buf.size() < pos) detail::contract_violation("mid > len");
  if (out == scratch) std::memcpy(buf.data(), scratch, pos);
  return {buf.first(pos), buf.subspan(pos)};
}

// Appends the header to a growable byte buffer; returns its byte count.
template <class S, class T, class Vec>
std::size_t encode_to_writer(const InnerHeader<S, T>& h, Vec& out) {
  std::uint8_t scratch[kHeaderScratch];
  auto [written, rest] = encode_into(h, std::span<std::uint8_t>(scratch));
  out.insert(out.end(), written.begin(), written.end());
  return written.size();
}

// For headers written in front of a value whose length was known only once the value was
// written behind `room` bytes left at `at`: makes that room exactly `n` bytes, moving the value
// only when the two differ, and gives the span the headers go into.
inline std::span<std::uint8_t> fit_header_room(std::vector<std::uint8_t>& out, std::size_t at, std::size_t room,
                                               std::size_t n) {
  const auto where = out.begin() + static_cast<std::ptrdiff_t>(at);
  if (n < room) {
    out.erase(where + static_cast<std::ptrdiff_t>(n), where + static_cast<std::ptrdiff_t>(room));
  } else if (n > room) {
    out.insert(where + static_cast<std::ptrdiff_t>(room), n - room, std::uint8_t{0});
  }
  return std::span<std::uint8_t>(out.data() + at, n);
}

// Appends header and value to a growable byte buffer; returns the byte count.
template <class S, class T, class Vec>
  requires requires(Vec& v, const std::uint8_t* p) { v.insert(v.end(), p, p); }
std::size_t encode_to_writer(const InnerTLV<S, T>& tlv, Vec& out) {
  std::size_t n = encode_to_writer(tlv.to_header(), out);
  auto b = tlv.value.bytes();
  out.insert(out.end(), b.begin(), b.end());
  return n + b.size();
}

// A byte sink that can fail: write_all() writes the whole buffer or reports
// the sink's error.
template <class W>
concept ByteWriter = requires(W& w, std::span<const std::uint8_t> b) {
  { w.write_all(b) } -> std::convertible_to<std::expected<void, std::error_code>>;
};

// Writes header then value; stops at the first failed write and returns its error.
template <class S, class T, ByteWriter W>
std::expected<std::size_t, std::error_code> encode_to_writer(const InnerTLV<S, T>& tlv, W& w) {
  std::uint8_t scratch[kHeaderScratch];
  auto [written, rest] = encode_into(tlv.to_header(), std::span<std::uint8_t>(scratch));
  if (auto r = w.write_all(written); !r) return std::unexpected(r.error());
  auto b = tlv.value.bytes();
  if (auto r = w.write_all(b); !r) return std::unexpected(r.error());
  return written.size() + b.size();
}

// Header and value as one vector. An owned value whose vector has room for
// the header is shifted inside its own allocation; otherwise one exact
// allocation is made.
template <class S, class T>
std::vector<std::uint8_t> into_vec(InnerTLV<S, T>&& tlv) {
  std::uint8_t scratch[kHeaderScratch];
  auto [hdr, rest] = encode_into(tlv.to_header(), std::span<std::uint8_t>(scratch));
  if (auto* o = tlv.value.owned(); o && o->capacity() - o->size() >= hdr.size()) {
    std::vector<std::uint8_t> v = std::move(*o);
    std::size_t n = v.size();
    v.resize(n + hdr.size());
    if (n != 0) std::memmove(v.data() + hdr.size(), v.data(), n);
    std::memcpy(v.data(), hdr.data(), hdr.size());
    return v;
  }
  auto b = tlv.value.bytes();
  std::vector<std::uint8_t> v;
  v.reserve(hdr.size() + b.size());
  v.insert(v.end(), hdr.begin(), hdr.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

template <class S, class T>
std::vector<std::uint8_t> encode_to_vec(const InnerTLV<S, T>& tlv) {
  std::vector<std::uint8_t> v;
  v.reserve(tlv.to_header().encoded_len() + tlv.value.size());
  encode_to_writer(tlv, v);
  return v;
}

// ---- Decoding ----------------------------------------------------------

namespace detail {
// One header step machine shared by the slice and stream readers, writing the header's fields
// where the caller keeps them: every stored row read decodes two or three headers, and a header
// moved out of a result copies its type tags each time.
// next_number(v) reads the next BEV64 number into v, or returns the error.
static_assert((types::detail::kSemanticBits[0] & ~types::detail::kTypeBits[0]) == 0 &&
              (types::detail::kSemanticBits[1] & ~types::detail::kTypeBits[1]) == 0);

template <class S, class T, class NextNumber>
  requires(std::is_same_v<T, TypeTag> || std::is_same_v<T, RawTag<TypeTag>>)
std::optional<Error> read_header_into(NextNumber&& next_number, std::optional<S>& semantic_tag,
                                      TypeTagStack<T>& type_tags, std::uint64_t& value_length) {
  for (bool first = true;; first = false) {
    std::uint64_t v = 0;
    if (auto e = next_number(v)) return e;
    const std::uint64_t tag_number = v >> 1;
    const bool more = (v & 1) != 0;
    // Told from the number alone, since every header read takes this step for each of its tags: a
    // number of the semantic subset is always one of the table, so only a number outside it is
    // kept raw (or refused by a strict reader).
    const bool known = types::detail::in_bits(types::detail::kTypeBits, tag_number);
    if constexpr (std::is_same_v<T, TypeTag>) {
      if (!known) return Error::unrecognized_type_tag(tag_number);
    }
    if (first && types::detail::in_bits(types::detail::kSemanticBits, tag_number)) {
      semantic_tag = S(static_cast<SemanticTag>(tag_number));
    } else {
      if (type_tags.size() == kMaxTypeTags) return Error::excessively_nested_containers();
      if constexpr (std::is_same_v<T, TypeTag>) {
        type_tags.push_back(static_cast<TypeTag>(tag_number));
      } else {
        type_tags.push_back(known ? T(static_cast<TypeTag>(tag_number)) : T::raw(tag_number));
      }
    }
    if (!more) break;
  }
  if (type_tags.empty()) return Error::no_type_tags();
  return next_number(value_length);
}

template <class S, class T, class NextNumber>
std::expected<InnerHeader<S, T>, Error> read_header(NextNumber&& next_number) {
  std::expected<InnerHeader<S, T>, Error> out(std::in_place);
  if (auto e = read_header_into<S, T>(next_number, out->semantic_tag, out->type_tags, out->value_length)) {
    return std::unexpected(std::move(*e));
  }
  return out;
}

// The BEV64 number at in[pos], advancing pos past it. Tag entries and most value lengths take
// the one- or two-byte forms, read here without the general decoder.
inline bool next_number_of_slice(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& v) {
  if (pos < in.size()) {
    const std::uint8_t b0 = in[pos];
    if ((b0 & 1) != 0) {
      v = b0 >> 1;
      pos += 1;
      return true;
    }
    if ((b0 & 3) == 2 && in.size() - pos >= 2) {
      v = (std::uint64_t{b0} >> 2) << 8 | in[pos + 1];
      pos += 2;
      return true;
    }
  }
  auto d = bev64::decode_slice(in.subspan(std::min(pos, in.size())));
  if (!d) return false;
  pos += d->second;
  v = d->first;
  return true;
}

// Reads one header from the front of a slice into the given fields (the type tags empty before);
// returns the number of bytes the header occupies.
template <class S, class T>
std::expected<std::size_t, Error> decode_header_into(std::span<const std::uint8_t> in, std::optional<S>& semantic_tag,
                                                     TypeTagStack<T>& type_tags, std::uint64_t& value_length) {
  std::size_t pos = 0;
  auto next = [&](std::uint64_t& v) -> std::optional<Error> {
    if (!next_number_of_slice(in, pos, v)) return Error::incomplete_data();
    return std::nullopt;
  };
  if (auto e = read_header_into<S, T>(next, semantic_tag, type_tags, value_length)) return std::unexpected(std::move(*e));
  return pos;
}
}  // namespace detail

// Reads one header from the front of a slice into `h` (empty before); returns the number of bytes
// it occupies.
template <class S, class T>
std::expected<std::size_t, Error> decode_header_into(std::span<const std::uint8_t> in, InnerHeader<S, T>& h) {
  return detail::decode_header_into<S, T>(in, h.semantic_tag, h.type_tags, h.value_length);
}

// Reads one header from the front of a slice. Returns the header and the
// number of bytes it occupies.
template <class S, class T>
std::expected<std::pair<InnerHeader<S, T>, std::size_t>, Error> decode_header(std::span<const std::uint8_t> in) {
  std::expected<std::pair<InnerHeader<S, T>, std::size_t>, Error> out(std::in_place);
  auto n = decode_header_into(in, out->first);
  if (!n) return std::unexpected(std::move(n.error()));
  out->second = *n;
  return out;
}

// Reads one header from a cursor and advances it past the header; returns the
// header and its byte count. On failure the cursor is left where it was;
// callers discard it.
template <class S, class T>
std::expected<std::pair<InnerHeader<S, T>, std::size_t>, Error> decode_from_reader_stub(bev64::Cursor& c) {
  std::size_t start = c.position();
  auto r = decode_header<S, T>(c.remaining());
  if (!r) return std::unexpected(r.error());
  c.set_position(start + r->second);
  return r;
}

// Reads one header from the start of a byte stream (for example an update
// file) with exact BEV64 reads; returns the header and its byte count.
template <class S, class T, bev64::ByteReader R>
std::expected<std::pair<InnerHeader<S, T>, std::size_t>, Error> decode_header_from_reader(R& reader) {
  std::size_t consumed = 0;
  auto h = detail::read_header<S, T>([&](std::uint64_t& v) -> std::optional<Error> {
    auto d = bev64::decode_from_reader(reader);
    if (!d) {
      if (d.error().kind() == bev64::Error::Kind::IncompleteData) return Error::incomplete_data();
      return Error::io_error(d.error().io());
    }
    consumed += d->second;
    v = d->first;
    return std::nullopt;
  });
  if (!h) return std::unexpected(h.error());
  return std::pair{std::move(*h), consumed};
}

// Reads one envelope from the front of the input; the value borrows from the
// input. Bytes after the value are ignored.
template <class S, class T>
std::expected<InnerTLV<S, T>, Error> decode_from(std::span<const std::uint8_t> in) {
  std::expected<InnerTLV<S, T>, Error> out(std::in_place);
  std::uint64_t len = 0;
  auto hlen = detail::decode_header_into<S, T>(in, out->semantic_tag, out->type_tags, len);
  if (!hlen) return std::unexpected(std::move(hlen.error()));
  if (in.size() - *hlen < len) return std::unexpected(Error::incomplete_data());
  out->value = Value::borrowed(in.subspan(*hlen, static_cast<std::size_t>(len)));
  return out;
}

// Reads one envelope from an owned vector: the value bytes are moved to the
// front of that same vector, which becomes the envelope's value.
template <class S, class T>
std::expected<InnerTLV<S, T>, Error> decode_from(std::vector<std::uint8_t>&& in) {
  std::expected<InnerTLV<S, T>, Error> out(std::in_place);
  std::uint64_t len = 0;
  auto hlen = detail::decode_header_into<S, T>(in, out->semantic_tag, out->type_tags, len);
  if (!hlen) return std::unexpected(std::move(hlen.error()));
  if (in.size() - *hlen < len) return std::unexpected(Error::incomplete_data());
  std::size_t n = static_cast<std::size_t>(len);
  if (n != 0) std::memmove(in.data(), in.data() + *hlen, n);
  in.resize(n);
  out->value = std::move(in);
  return out;
}

inline std::expected<TLV, Error> decode_strict(std::span<const std::uint8_t> in) {
  return decode_from<SemanticTag, TypeTag>(in);
}
inline std::expected<RawTLV, Error> decode_lenient(std::span<const std::uint8_t> in) {
  return decode_from<RawTag<SemanticTag>, RawTag<TypeTag>>(in);
}
// A borrowing envelope of a temporary vector would dangle; use decode_from of an owned vector.
std::expected<TLV, Error> decode_strict(std::vector<std::uint8_t>&&) = delete;
std::expected<RawTLV, Error> decode_lenient(std::vector<std::uint8_t>&&) = delete;

// Envelopes laid back to back in a slice, read leniently one by one with the
// bytes each occupies. A failed envelope is yielded as its error and ends the
// sequence, since its length is unknown.
class MultipleWithLen {
 public:
  explicit MultipleWithLen(std::span<const std::uint8_t> in) : rest_(in) {}
  std::optional<std::expected<std::pair<RawTLV, std::size_t>, Error>> next();

 private:
  std::span<const std::uint8_t> rest_;
  bool failed_ = false;
};

inline MultipleWithLen decode_multiple_with_len(std::span<const std::uint8_t> in) { return MultipleWithLen(in); }

// ---- Validation --------------------------------------------------------

namespace detail {
template <class S2, class S>
std::expected<std::optional<S2>, Error> validate_semantic(const std::optional<S>& s) {
  if (!s) return std::optional<S2>{};
  if constexpr (std::is_same_v<S, S2>) {
    return std::optional<S2>{*s};
  } else {
    if (auto v = s->validated()) return std::optional<S2>{*v};
    return std::unexpected(Error::unrecognized_semantic_tag(s->number()));
  }
}
// The tags validated onto the end of `out`; on an error `out` holds those before the refused one.
template <class T>
std::expected<void, Error> validate_types_into(const TypeTagStack<T>& tags, TypeTagStack<TypeTag>& out) {
  for (const auto& t : tags) {
    if constexpr (std::is_same_v<T, TypeTag>) {
      out.push_back(t);
    } else {
      auto v = t.validated();
      if (!v) return std::unexpected(Error::unrecognized_type_tag(t.number()));
      out.push_back(*v);
    }
  }
  return {};
}
template <class T>
std::expected<TypeTagStack<TypeTag>, Error> validate_types(const TypeTagStack<T>& tags) {
  TypeTagStack<TypeTag> out;
  if (auto done = validate_types_into(tags, out); !done) return std::unexpected(std::move(done.error()));
  return out;
}
}  // namespace detail

// Converts a raw (or mixed) envelope into the validated form; the value stays
// as it is (owned or borrowed).
template <class S, class T>
std::expected<TLV, Error> validate(InnerTLV<S, T>&& tlv) {
  auto s = detail::validate_semantic<SemanticTag>(tlv.semantic_tag);
  if (!s) return std::unexpected(s.error());
  auto t = detail::validate_types(tlv.type_tags);
  if (!t) return std::unexpected(t.error());
  TLV out;
  out.semantic_tag = *s;
  out.type_tags = std::move(*t);
  out.value = std::move(tlv.value);
  return out;
}

template <class S, class T>
std::expected<Header, Error> validate(const InnerHeader<S, T>& h) {
  auto s = detail::validate_semantic<SemanticTag>(h.semantic_tag);
  if (!s) return std::unexpected(s.error());
  auto t = detail::validate_types(h.type_tags);
  if (!t) return std::unexpected(t.error());
  Header out;
  out.semantic_tag = *s;
  out.type_tags = std::move(*t);
  out.value_length = h.value_length;
  return out;
}

// The tags of a raw (or mixed) header validated into an envelope's, where it is kept; the same
// answers as validate. On an error the envelope's tags are left unspecified.
template <class S, class T>
std::expected<void, Error> validate_tags_into(const InnerHeader<S, T>& h, TLV& into) {
  auto s = detail::validate_semantic<SemanticTag>(h.semantic_tag);
  if (!s) return std::unexpected(s.error());
  into.semantic_tag = *s;
  into.type_tags.clear();
  return detail::validate_types_into(h.type_tags, into.type_tags);
}

// ---- Text forms --------------------------------------------------------

template <class S, class T>
std::string InnerHeader<S, T>::debug() const {
  std::string s = "InnerHeader { semantic_tag: ";
  s += semantic_tag ? "Some(" + detail::tag_debug(*semantic_tag) + ")" : std::string("None");
  s += ", type_tags: [";
  for (std::size_t i = 0; i < type_tags.size(); ++i) {
    if (i) s += ", ";
    s += detail::tag_debug(type_tags[i]);
  }
  s += "], value_length: " + std::to_string(value_length) + " }";
  return s;
}

template <class S, class T>
std::string InnerTLV<S, T>::debug() const {
  std::string s = "TLV { semantic_tag: ";
  s += semantic_tag ? "Some(" + detail::tag_debug(*semantic_tag) + ")" : std::string("None");
  s += ", type_tags: [";
  for (std::size_t i = 0; i < type_tags.size(); ++i) {
    if (i) s += ", ";
    s += detail::tag_debug(type_tags[i]);
  }
  s += "], value: <" + std::to_string(value.size()) + " bytes> }";
  return s;
}

}  // namespace zelto::tlv
