/*
 * Turns the messages of a connection into framed bytes and back. On the way out a message is
 * written as CBOR with one-letter keys and put in a TLV envelope, while a chunk has a path of its
 * own that builds the frame around its data. On the way in, decode_slice reads the header,
 * unpackages the envelope and picks the CBOR or JSON form by its type tag; JSON is first
 * transcoded to CBOR, so one set of readers serves both. Those readers share one forward-only
 * cbor::Reader, so each must consume exactly its own value, container end included, before the
 * next one runs. The chunk layout is spelled out in write_chunk_prefix, append_chunk_frame_head
 * and read_canonical_chunk, which have to change together.
 */
#include "multiplexer/message.h"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <bitset>
#include <charconv>

#include <fmt/core.h>

#include "cbor/error.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "logging/panic.h"
#include "multiplexer/copies.h"
#include "text_utils/json_keys.h"
#include "tlv/envelope.h"
#include "tlv/packaging.h"

namespace zelto::multiplexer {

// No pieces give an empty result and a single piece is handed back as it is, so neither counts as
// a copy. From two pieces on, the bytes are gathered into one new buffer and the total is counted
// as copied on the receive side.
SharedBytes joined(std::span<const SharedBytes> pieces) {
  if (pieces.empty()) return {};
  if (pieces.size() == 1) return pieces.front();
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  Bytes out;
  out.reserve(total);
  for (const auto& p : pieces) {
    auto d = p.span();
    out.insert(out.end(), d.begin(), d.end());
  }
  count_copied(CopyDirection::Receive, total);
  return SharedBytes(std::move(out));
}

namespace {
// Whether two runs of views hold the same bytes, wherever either is cut.
bool same_bytes(std::span<const SharedBytes> a, std::span<const SharedBytes> b) {
  // i and j pick the current piece of each run, at_a and at_b the offset inside it. Each round
  // compares the longest stretch that stays within both current pieces. For "ab","c" against
  // "a","bc" the stretches are 1, 1 and 1 byte long, and both runs end together.
  std::size_t i = 0, j = 0, at_a = 0, at_b = 0;
  // The two while loops step past finished pieces and also past empty ones. Without that n could
  // be 0 and the loop would make no progress. After them the runs are equal only if both are used
  // up at once.
  for (;;) {
    while (i < a.size() && at_a == a[i].size()) ++i, at_a = 0;
    while (j < b.size() && at_b == b[j].size()) ++j, at_b = 0;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    const std::size_t n = std::min(a[i].size() - at_a, b[j].size() - at_b);
    if (!std::equal(a[i].data() + at_a, a[i].data() + at_a + n, b[j].data() + at_b)) return false;
    at_a += n;
    at_b += n;
  }
}
}  // namespace

// Cuts [off, off + len) out of the pieces as views: the first view goes to `first`, the others are
// appended to `rest`, which is not cleared here. With pieces of 10 and 20 bytes, off 5 and len 10
// give 5 bytes from the first piece and 5 from the second. A len of 0 leaves `first` empty and
// adds nothing.
void GatherBytes::slice_into(std::size_t off, std::size_t len, SharedBytes& first, std::vector<SharedBytes>& rest,
                             Cursor* cursor) const {
  // Written as a subtraction so that a large off plus len cannot wrap around and pass; off is
  // checked first, which keeps size_ - off from underflowing.
  if (off > size_ || len > size_ - off) zelto::panic("a slice of a gathered message should lie within it");
  // The piece holding `off`, and where it starts: from the cursor unless the slice lies before it
  // (a part sent again).
  std::size_t i = 0, start = 0;
  if (cursor != nullptr && cursor->piece < pieces_.size() && cursor->start <= off) {
    i = cursor->piece;
    start = cursor->start;
  }
  while (i < pieces_.size() && start + pieces_[i].size() <= off) start += pieces_[i++].size();
  // The cursor is left at the piece that holds `off`, not at the end of the slice, so the next
  // slice may start in the same piece. Slices taken in rising order thus walk the piece list once
  // instead of from the front each time.
  if (cursor != nullptr) *cursor = Cursor{i, start};
  first = {};
  bool have_first = false;
  // Only the first piece is entered in its middle; `at` goes back to 0 for the following ones.
  // With pieces of 10 and 20 bytes and off 15, start is 10 and at is 5.
  for (std::size_t at = off - start; len > 0 && i < pieces_.size(); ++i, at = 0) {
    const std::size_t n = std::min(len, pieces_[i].size() - at);
    SharedBytes view = pieces_[i].slice(at, n);
    if (!have_first) {
      first = std::move(view);
      have_first = true;
    } else {
      rest.push_back(std::move(view));
    }
    len -= n;
  }
}

// The sizes are compared first, so messages of different length are told apart without touching
// their bytes. How each one is cut into pieces has no influence.
bool operator==(const GatherBytes& a, const GatherBytes& b) { return a.size_ == b.size_ && same_bytes(a.pieces_, b.pieces_); }

bool operator==(const Chunk& a, const Chunk& b) {
  if (a.message_index != b.message_index || a.mode != b.mode || a.data_offset != b.data_offset ||
      a.is_end_of_message != b.is_end_of_message || a.data_size() != b.data_size()) {
    return false;
  }
  // The data of a chunk is `data` followed by `data_rest`. Both are lined up as one run on each
  // side, so a chunk held in one piece equals the same chunk held in several.
  std::vector<SharedBytes> x{a.data}, y{b.data};
  x.insert(x.end(), a.data_rest.begin(), a.data_rest.end());
  y.insert(y.end(), b.data_rest.begin(), b.data_rest.end());
  return same_bytes(x, y);
}

namespace {

using cbor::Item;
using cbor::Type;
using R = std::expected<void, std::string>;

// The position of a letter is its variant number: letter_index returns it and the switch in
// read_message relies on it (h is 0, r 1, c 2, s 3, k 4, l 5). Reordering this array without that
// switch would read one variant as another.
constexpr std::array<std::string_view, 6> kVariantLetters = {"h", "r", "c", "s", "k", "l"};

std::string unknown_variant(std::string_view v) {
  return cbor::unknown_variant(v, kVariantLetters).message;
}

// ---- Writing ----------------------------------------------------------------

void key(cbor::Writer& w, std::string_view k) { w.text(k); }

void write_attestation(cbor::Writer& w, const TransportKeyAttestation& a) {
  w.map(2);
  key(w, "t");
  w.bytes(a.transport_key);
  key(w, "s");
  w.bytes(a.signature);
}

void write_handshake_data(cbor::Writer& w, const HandshakeData& d) {
  // The head announces the number of entries up front, so it has to match the keys written below.
  // Six are written in any case; "s" and "c" are left out when absent, so the count runs from 6 to
  // 8.
  w.map(6 + (d.signed_info ? 1 : 0) + (d.in_band_certificate ? 1 : 0));
  key(w, "i");
  w.bytes(d.identity_data);
  if (d.signed_info) {
    key(w, "s");
    w.bytes(*d.signed_info);
  }
  // Unlike "s" and "c", an absent attestation keeps its key and gets a null, and so do the two
  // optional generations "l" and "r". The reader takes a null and a missing key alike as absent.
  key(w, "p");
  if (d.transport_key_attestation)
    write_attestation(w, *d.transport_key_attestation);
  else
    w.null();
  if (d.in_band_certificate) {
    key(w, "c");
    // The certificate is held as already encoded CBOR and is spliced in unchanged. Writing it with
    // bytes() would wrap it in a byte string, which read_handshake_data refuses, since it expects
    // a map here.
    w.raw(*d.in_band_certificate);
  }
  key(w, "k");
  w.u64(d.keepalive_ms);
  key(w, "l");
  if (d.local_vc_gen)
    w.u64(*d.local_vc_gen);
  else
    w.null();
  key(w, "r");
  if (d.remote_vc_gen)
    w.u64(*d.remote_vc_gen);
  else
    w.null();
  key(w, "n");
  w.u64(d.new_vc_gen);
}

// Everything of a chunk's CBOR but its data bytes, which come last: frames of chunks are built
// around the data with one copy of it.
void write_chunk_prefix(cbor::Writer& w, const Chunk& c) {
  w.map(5);
  key(w, "i");
  w.u64(c.message_index);
  key(w, "m");
  // This text is part of the wire form: read_mode and read_canonical_chunk compare against the
  // same two words, so message_mode_text cannot be reworded for display alone.
  w.text(message_mode_text(c.mode));
  key(w, "o");
  w.u64(c.data_offset);
  key(w, "e");
  w.boolean(c.is_end_of_message);
  key(w, "d");
  // Only the head of the byte string is written, announcing data_size() bytes. The caller must
  // append exactly that many right after it, or the rest of the input is read out of step.
  w.head(cbor::Major::Bytes, c.data_size());
}

void write_chunk(cbor::Writer& w, const Chunk& c) {
  write_chunk_prefix(w, c);
  w.raw(c.data.span());
  for (const auto& r : c.data_rest) w.raw(r.span());
}

// A status with next_index 4 and the range (0, 5) for message 3 becomes {"n": 4, "r": {3: [[0,
// 5]]}}. The ranges sit in a std::map, so the indices come out in rising order and equal statuses
// give equal bytes.
void write_status(cbor::Writer& w, const Status& s) {
  w.map(2);
  key(w, "n");
  w.u64(s.next_index);
  key(w, "r");
  w.map(s.ranges.size());
  for (const auto& [index, ranges] : s.ranges) {
    w.u64(index);
    w.array(ranges.size());
    for (const auto& [a, b] : ranges) {
      w.array(2);
      w.u64(a);
      w.u64(b);
    }
  }
}

void write_message(cbor::Writer& w, const PhysicalConnMessage& m) {
  // A keepalive has no content and is written as the bare text "k", not as a one-entry map. It has
  // to return before the map head is written; the visitor below has no branch for it.
  if (std::holds_alternative<KeepAlive>(m)) {
    w.text("k");
    return;
  }
  w.map(1);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, HandshakePayload>) {
          key(w, "h");
          w.map(3);
          key(w, "m");
          w.u64(v.min_version);
          key(w, "x");
          w.u64(v.max_version);
          key(w, "d");
          w.bytes(v.data);
        } else if constexpr (std::is_same_v<T, RejectionReason>) {
          key(w, "r");
          w.text(rejection_reason_wire(v));
        } else if constexpr (std::is_same_v<T, Chunk>) {
          key(w, "c");
          write_chunk(w, v);
        } else if constexpr (std::is_same_v<T, Status>) {
          key(w, "s");
          write_status(w, v);
        } else if constexpr (std::is_same_v<T, Link>) {
          key(w, "l");
          w.bytes(v.bytes);
        }
      },
      m);
}

// ---- Reading ----------------------------------------------------------------

// One reader session. `json` marks input transcoded from the JSON form, whose records may also
// be arrays of the values in key order and whose byte strings are arrays of numbers.
struct In {
  cbor::Reader& r;
  bool json;

  // For places where a value must follow: the end of a container is an error here. Loops over a
  // container call r.next() directly instead, because there the end is the normal way out.
  std::expected<Item, std::string> next() {
    auto h = r.next();
    if (!h) return std::unexpected(h.error().message);
    if (h->type == Type::End) return std::unexpected(std::string("unexpected end of a container"));
    return *h;
  }
  // Skips what remains of an item whose head has already been read, such as the entries of a map.
  // Reader::skip, by contrast, is used where the head of the unwanted value has not been read yet.
  R skip_rest(const Item& h) {
    auto s = r.skip_rest(h);
    if (!s) return std::unexpected(s.error().message);
    return {};
  }
};

std::string what(const Item& h) { return cbor::describe(h); }

// `max` is the largest value accepted, and `name` only serves the error text. Callers that store
// into a narrower type depend on this bound, since the conversion afterwards would otherwise drop
// high bits silently.
std::expected<std::uint64_t, std::string> as_uint(const Item& h, std::uint64_t max, std::string_view name) {
  if (h.type != Type::Unsigned)
    return std::unexpected(cbor::invalid_type(what(h), name).message);
  if (h.arg > max) return std::unexpected(cbor::invalid_value(what(h), name).message);
  return h.arg;
}

std::expected<bool, std::string> as_bool(const Item& h) {
  if (h.type != Type::Bool) return std::unexpected(cbor::invalid_type(what(h), "a boolean").message);
  return h.boolean();
}

std::expected<std::string, std::string> as_text(const Item& h) {
  if (h.type != Type::Text) return std::unexpected(cbor::invalid_type(what(h), "a string").message);
  return h.text();
}

// In JSON mode [1, 255] gives two bytes, while [256] is refused by the bound of 255. In CBOR mode
// an array is refused and only a real byte string is taken. The array loop reads through the end
// marker, so the reader stands right after the value on return.
std::expected<Bytes, std::string> as_bytes(In& in, const Item& h) {
  if (h.type == Type::Bytes) return h.bytes();
  if (in.json && h.type == Type::Array) {
    Bytes out;
    for (;;) {
      auto e = in.r.next();
      if (!e) return std::unexpected(e.error().message);
      if (e->type == Type::End) return out;
      auto v = as_uint(*e, 255, "u8");
      if (!v) return std::unexpected(v.error());
      out.push_back(static_cast<std::uint8_t>(*v));
    }
  }
  return std::unexpected(cbor::invalid_type(what(h), "a byte string").message);
}

// Reads the record whose head is `h`: `field(i, value_head)` reads the value of field i (its key
// is keys[i]); unknown keys are skipped, a repeated key is refused, and `required` names the
// fields that must be present.
template <std::size_t N, class F>
R read_record(In& in, const Item& h, std::string_view name, const std::array<std::string_view, N>& keys,
              std::bitset<N> required, F&& field) {
  // One bit per known key. It serves both to refuse repeats and to check the required fields at
  // the end, and it is kept by field number, so map and array input share that final check.
  std::bitset<N> seen;
  if (h.type == Type::Map) {
    for (;;) {
      auto k = in.r.next();
      if (!k) return std::unexpected(k.error().message);
      if (k->type == Type::End) break;
      std::size_t idx = N;
      if (k->type == Type::Text) {
        auto t = k->text();
        for (std::size_t i = 0; i < N; ++i)
          if (t == keys[i]) idx = i;
      } else if (auto s = in.skip_rest(*k); !s) {
        return s;
      }
      // idx is still N for an unknown text key and for a key that is not a text, whose remainder
      // was skipped above. The value is passed over whole and `seen` is left alone, so a repeated
      // unknown key is not noticed here.
      if (idx == N) {
        if (auto s = in.r.skip(); !s) return std::unexpected(s.error().message);
        continue;
      }
      // Checked before the value is read, so a repeated field cannot overwrite the one already
      // stored.
      if (seen.test(idx)) return std::unexpected(cbor::duplicate_field(keys[idx]).message);
      seen.set(idx);
      auto v = in.next();
      if (!v) return std::unexpected(v.error());
      // The callback gets only the head of the value and must consume the rest itself. If it left
      // part of a container unread, the next round would take that part for a key.
      if (auto f = field(idx, *v); !f) return f;
    }
  } else if (h.type == Type::Array && in.json) {
    // In the array form the position is the field number, so ["a", "b"] fills keys[0] and keys[1].
    // Elements beyond the known fields are skipped, and a shorter array simply leaves the later
    // fields unseen.
    std::size_t i = 0;
    for (;; ++i) {
      auto e = in.r.next();
      if (!e) return std::unexpected(e.error().message);
      if (e->type == Type::End) break;
      if (i >= N) {
        if (auto s = in.skip_rest(*e); !s) return s;
        continue;
      }
      seen.set(i);
      if (auto f = field(i, *e); !f) return f;
    }
  } else {
    return std::unexpected(cbor::invalid_type(what(h), "struct " + std::string(name)).message);
  }
  for (std::size_t i = 0; i < N; ++i)
    if (required.test(i) && !seen.test(i)) return std::unexpected(cbor::missing_field(keys[i]).message);
  return {};
}

// Passes an error on, or moves the value into the slot. It may narrow, as when a uint64 goes into
// a 32-bit field, so the reader that produced the value must have bounded it already.
template <class T>
R assign(std::expected<T, std::string> v, auto& slot) {
  if (!v) return std::unexpected(v.error());
  slot = std::move(*v);
  return {};
}

// The name of a unit variant: a text, or the one-entry map of the name and null.
std::expected<std::string, std::string> read_unit_variant(In& in, const Item& h, std::string_view enum_name) {
  if (h.type == Type::Text) return std::string(h.text());
  // An indefinite map is refused because its head does not tell the number of entries; with
  // exactly one announced, the name, the null and the end can be read without a loop.
  if (h.type != Type::Map || h.arg != 1 || h.indefinite) {
    return std::unexpected(cbor::invalid_type(what(h), "enum " + std::string(enum_name)).message);
  }
  auto k = in.next();
  if (!k) return std::unexpected(k.error());
  auto kt = as_text(*k);
  if (!kt) return std::unexpected(kt.error());
  auto v = in.next();
  if (!v) return std::unexpected(v.error());
  if (v->type != Type::Null) return std::unexpected(cbor::invalid_type(what(*v), "unit variant").message);
  // Consumes the end marker of the one-entry map. Left unread, it would reach the enclosing record
  // as if that record had ended.
  auto end = in.r.next();
  if (!end) return std::unexpected(end.error().message);
  return std::string(*kt);
}

std::expected<MessageMode, std::string> read_mode(In& in, const Item& h) {
  static constexpr std::array<std::string_view, 2> names = {"Reliable", "Lossy"};
  auto t = read_unit_variant(in, h, "MessageMode");
  if (!t) return std::unexpected(t.error());
  if (*t == "Reliable") return MessageMode::Reliable;
  if (*t == "Lossy") return MessageMode::Lossy;
  // A mode that is not known is an error, unlike a rejection reason, which falls back to
  // Unspecified.
  return std::unexpected(cbor::unknown_variant(*t, names).message);
}

// Fails only when the shape is wrong. Any name is accepted, and one that is not known turns into
// Unspecified, so a peer may send newer reasons without breaking the decoding.
std::expected<RejectionReason, std::string> read_reason(In& in, const Item& h) {
  auto t = read_unit_variant(in, h, "RejectionReason");
  if (!t) return std::unexpected(t.error());
  return rejection_reason_from_wire(*t);
}

std::expected<std::optional<std::uint64_t>, std::string> read_opt_u64(const Item& h) {
  if (h.type == Type::Null || h.type == Type::Undefined) return std::nullopt;
  auto v = as_uint(h, UINT64_MAX, "u64");
  if (!v) return std::unexpected(v.error());
  return *v;
}

std::expected<TransportKeyAttestation, std::string> read_attestation(In& in, const Item& h) {
  TransportKeyAttestation a;
  // Both bits are set in the required mask, so an attestation without its key or its signature is
  // refused. The other records read in this namespace pass an empty mask, and their absent fields
  // keep what the default-constructed object holds.
  auto r = read_record<2>(in, h, "TransportKeyAttestation", {"t", "s"}, std::bitset<2>(0b11),
                          [&](std::size_t i, const Item& v) -> R {
                            return assign(as_bytes(in, v), i == 0 ? a.transport_key : a.signature);
                          });
  if (!r) return std::unexpected(r.error());
  return a;
}

std::expected<HandshakeData, std::string> read_handshake_data(In& in, const Item& h) {
  HandshakeData d;
  auto r = read_record<8>(
      in, h, "HandshakeData", {"i", "s", "p", "c", "k", "l", "r", "n"}, {}, [&](std::size_t i, const Item& v) -> R {
        switch (i) {
          case 0: return assign(as_bytes(in, v), d.identity_data);
          case 1:
            // Null counts as absent and clears the optional. It has to be tested before emplace(),
            // which would otherwise leave a present but empty value behind.
            if (v.type == Type::Null || v.type == Type::Undefined) return d.signed_info.reset(), R{};
            return assign(as_bytes(in, v), d.signed_info.emplace());
          case 2:
            if (v.type == Type::Null || v.type == Type::Undefined) return d.transport_key_attestation.reset(), R{};
            // The optional is filled with an empty value first and then assigned. If reading fails
            // it stays that way, which does no harm because the whole record is dropped with the
            // error.
            return assign(read_attestation(in, v), d.transport_key_attestation.emplace());
          case 3: {
            if (v.type == Type::Null || v.type == Type::Undefined) return d.in_band_certificate.reset(), R{};
            if (v.type != Type::Map)
              return std::unexpected(cbor::invalid_type(what(v), "struct InBandCertificate").message);
            // JSON input has been transcoded by now, so the bytes cut out below would be ones
            // produced here, not the sender's. A null is still accepted in JSON, as it was handled
            // above.
            if (in.json) return std::unexpected(std::string("an in-band certificate is only read from CBOR"));
            // The certificate is kept as its raw encoding, not parsed. v.start is the offset of
            // the map's head and the reader's position after skip_rest is the offset just past its
            // end: a map from 10 up to 40 yields 30 bytes. The position must be taken after the
            // skip.
            std::size_t start = v.start;
            if (auto s = in.skip_rest(v); !s) return s;
            auto all = in.r.input();
            d.in_band_certificate = Bytes(all.begin() + static_cast<std::ptrdiff_t>(start),
                                          all.begin() + static_cast<std::ptrdiff_t>(in.r.position()));
            return {};
          }
          case 4: return assign(as_uint(v, UINT32_MAX, "u32"), d.keepalive_ms);
          case 5: return assign(read_opt_u64(v), d.local_vc_gen);
          case 6: return assign(read_opt_u64(v), d.remote_vc_gen);
          default: return assign(as_uint(v, UINT64_MAX, "u64"), d.new_vc_gen);
        }
      });
  if (!r) return std::unexpected(r.error());
  return d;
}

std::expected<HandshakePayload, std::string> read_handshake(In& in, const Item& h) {
  HandshakePayload p;
  auto r = read_record<3>(in, h, "HandshakePayload", {"m", "x", "d"}, {}, [&](std::size_t i, const Item& v) -> R {
    if (i == 0) return assign(as_uint(v, UINT32_MAX, "u32"), p.min_version);
    if (i == 1) return assign(as_uint(v, UINT32_MAX, "u32"), p.max_version);
    return assign(as_bytes(in, v), p.data);
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

std::expected<Chunk, std::string> read_chunk(In& in, const Item& h) {
  Chunk c;
  auto r = read_record<5>(in, h, "Chunk", {"i", "m", "o", "e", "d"}, {}, [&](std::size_t i, const Item& v) -> R {
    switch (i) {
      case 0: return assign(as_uint(v, UINT64_MAX, "u64"), c.message_index);
      case 1: return assign(read_mode(in, v), c.mode);
      case 2: return assign(as_uint(v, UINT32_MAX, "u32"), c.data_offset);
      case 3: return assign(as_bool(v), c.is_end_of_message);
      default: {
        auto b = as_bytes(in, v);
        if (!b) return std::unexpected(b.error());
        // The data has been copied out of the input into a buffer of its own, and this counts that
        // copy. The buffer is then moved into the SharedBytes without another one.
        count_copied(CopyDirection::Receive, b->size());
        c.data = SharedBytes(std::move(*b));
        return {};
      }
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

std::expected<ByteRange, std::string> read_pair(In& in, const Item& h) {
  if (h.type != Type::Array) return std::unexpected(cbor::invalid_type(what(h), "a tuple of size 2").message);
  ByteRange out{};
  std::uint32_t* slots[2] = {&out.first, &out.second};
  // i is the number of elements read so far, and the pair is complete only when the end comes at i
  // == 2. [5] ends at i == 1 and is reported as length 1; [1, 2, 3] fails on its third element and
  // is reported as length 3.
  for (std::size_t i = 0;; ++i) {
    auto e = in.r.next();
    if (!e) return std::unexpected(e.error().message);
    if (e->type == Type::End) {
      if (i != 2) return std::unexpected(cbor::invalid_length(i, "a tuple of size 2").message);
      return out;
    }
    if (i >= 2) return std::unexpected(cbor::invalid_length(i + 1, "a tuple of size 2").message);
    auto v = as_uint(*e, UINT32_MAX, "u32");
    if (!v) return std::unexpected(v.error());
    *slots[i] = static_cast<std::uint32_t>(*v);
  }
}

std::expected<std::map<std::uint64_t, std::vector<ByteRange>>, std::string> read_ranges(In& in, const Item& h) {
  std::map<std::uint64_t, std::vector<ByteRange>> out;
  if (h.type != Type::Map) return std::unexpected(cbor::invalid_type(what(h), "a map").message);
  for (;;) {
    auto k = in.r.next();
    if (!k) return std::unexpected(k.error().message);
    if (k->type == Type::End) return out;
    std::uint64_t index = 0;
    if (in.json && k->type == Type::Text) {
      // JSON keys are texts: the index in decimal.
      auto t = k->text();
      // The whole text must be a number: "12" is taken, while "12x", an empty key and a number too
      // large for 64 bits are refused. from_chars skips no spaces and takes no sign for an
      // unsigned type.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), index);
      if (ec != std::errc() || p != t.data() + t.size() || t.empty())
        return std::unexpected(cbor::invalid_type(what(*k), "u64").message);
    } else {
      auto v = as_uint(*k, UINT64_MAX, "u64");
      if (!v) return std::unexpected(v.error());
      index = *v;
    }
    // Without this check the ranges of a second entry would be appended to those of the first. It
    // also catches what a comparison of key texts cannot: in JSON "1" and "01" are different keys
    // but the same index.
    if (out.contains(index)) return std::unexpected("duplicate message index " + std::to_string(index));
    auto a = in.next();
    if (!a) return std::unexpected(a.error());
    if (a->type != Type::Array) return std::unexpected(cbor::invalid_type(what(*a), "a sequence").message);
    auto& list = out[index];
    for (;;) {
      auto e = in.r.next();
      if (!e) return std::unexpected(e.error().message);
      if (e->type == Type::End) break;
      auto p = read_pair(in, *e);
      if (!p) return std::unexpected(p.error());
      list.push_back(*p);
    }
  }
}

std::expected<Status, std::string> read_status(In& in, const Item& h) {
  Status s;
  auto r = read_record<2>(in, h, "Status", {"n", "r"}, {}, [&](std::size_t i, const Item& v) -> R {
    if (i == 0) return assign(as_uint(v, UINT64_MAX, "u64"), s.next_index);
    return assign(read_ranges(in, v), s.ranges);
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

// Gives the position in kVariantLetters, or -1 for a letter that is not there. Callers test the
// sign before using the number.
int letter_index(std::string_view t) {
  for (std::size_t i = 0; i < kVariantLetters.size(); ++i)
    if (t == kVariantLetters[i]) return static_cast<int>(i);
  return -1;
}

std::expected<PhysicalConnMessage, std::string> read_message(In& in) {
  auto h = in.next();
  if (!h) return std::unexpected(h.error());
  if (h->type == Type::Array) return std::unexpected(cbor::invalid_type(what(*h), "enum PhysicalConnMessage").message);
  // The bare text form is accepted for "k" alone. Any other known letter needs content, so it gets
  // an error saying so, while an unknown text gets the one listing the accepted letters.
  if (h->type == Type::Text) {
    auto t = h->text();
    int i = letter_index(t);
    if (i == 4) return KeepAlive{};
    if (i >= 0) return std::unexpected(cbor::invalid_type("unit variant", "newtype variant").message);
    return std::unexpected(unknown_variant(t));
  }
  if (h->type != Type::Map || h->indefinite || h->arg != 1)
    return std::unexpected(cbor::invalid_type(what(*h), "enum PhysicalConnMessage").message);
  auto k = in.next();
  if (!k) return std::unexpected(k.error());
  if (k->type != Type::Text) return std::unexpected(cbor::invalid_type(what(*k), "variant identifier").message);
  auto t = k->text();
  int i = letter_index(t);
  if (i < 0) return std::unexpected(unknown_variant(t));
  auto v = in.next();
  if (!v) return std::unexpected(v.error());
  // Starts as an error only to have a value; each case below either overwrites it or returns.
  std::expected<PhysicalConnMessage, std::string> out = std::unexpected(std::string());
  switch (i) {
    case 0: {
      auto p = read_handshake(in, *v);
      out = p ? std::expected<PhysicalConnMessage, std::string>(std::move(*p)) : std::unexpected(p.error());
      break;
    }
    case 1: {
      auto p = read_reason(in, *v);
      out = p ? std::expected<PhysicalConnMessage, std::string>(*p) : std::unexpected(p.error());
      break;
    }
    case 2: {
      auto p = read_chunk(in, *v);
      out = p ? std::expected<PhysicalConnMessage, std::string>(std::move(*p)) : std::unexpected(p.error());
      break;
    }
    case 3: {
      auto p = read_status(in, *v);
      out = p ? std::expected<PhysicalConnMessage, std::string>(std::move(*p)) : std::unexpected(p.error());
      break;
    }
    case 4:
      if (v->type != Type::Null && v->type != Type::Undefined)
        return std::unexpected(cbor::invalid_type(what(*v), "unit variant").message);
      out = KeepAlive{};
      break;
    default: {
      auto p = as_bytes(in, *v);
      out = p ? std::expected<PhysicalConnMessage, std::string>(Link{std::move(*p)}) : std::unexpected(p.error());
      break;
    }
  }
  if (!out) return out;
  // On success the variant's value has been consumed in full, so the next item is the end of the
  // one-entry map. It has to be read before read_whole calls finish().
  auto end = in.r.next();
  if (!end) return std::unexpected(end.error().message);
  return out;
}

cbor::ReadOptions read_options() {
  cbor::ReadOptions o;
  o.max_depth = 127;  // a budget of 128 levels
  return o;
}

// Runs `f` over one complete input. finish() is asked only after `f` succeeded, so an error inside
// the value is reported in preference to one about how the input ends. `bytes` must outlive the
// call, but the results are objects that own their data.
template <class T, class F>
std::expected<T, std::string> read_whole(std::span<const std::uint8_t> bytes, bool json, F&& f) {
  cbor::Reader r(bytes, read_options());
  In in{r, json};
  auto v = f(in);
  if (!v) return v;
  if (auto fin = r.finish(); !fin) return std::unexpected(fin.error().message);
  return v;
}

// The JSON form is read by turning the JSON value into the equivalent CBOR and reading that.
R json_to_cbor(const boost::json::value& v, cbor::Writer& w, std::size_t depth) {
  // The root has depth 0, so depths 0 to 127 pass, which makes 128 levels. The check comes before
  // anything is written for the value and also bounds the recursion of this function.
  if (depth > 127) return std::unexpected(std::string("recursion limit exceeded"));
  switch (v.kind()) {
    case boost::json::kind::null: w.null(); return {};
    case boost::json::kind::bool_: w.boolean(v.get_bool()); return {};
    // Boost.JSON gives an integer that fits as int64 and uses uint64 only above that range, so a 7
    // arrives here. as_uint accepts nothing but unsigned items, so such a field can be read only
    // if the writer emits non-negative numbers as unsigned.
    case boost::json::kind::int64: w.i64(v.get_int64()); return {};
    case boost::json::kind::uint64: w.u64(v.get_uint64()); return {};
    case boost::json::kind::double_: w.f64(v.get_double()); return {};
    case boost::json::kind::string: w.text(v.get_string()); return {};
    case boost::json::kind::array:
      w.array(v.get_array().size());
      for (const auto& e : v.get_array())
        if (auto r = json_to_cbor(e, w, depth + 1); !r) return r;
      return {};
    case boost::json::kind::object:
      w.map(v.get_object().size());
      for (const auto& kv : v.get_object()) {
        w.text(kv.key());
        if (auto r = json_to_cbor(kv.value(), w, depth + 1); !r) return r;
      }
      return {};
  }
  return {};
}

// The JSON value type keeps one of two equal keys without a word: the text is looked at first, so
// that the JSON form refuses a repeated key as the CBOR form does.
std::expected<Bytes, std::string> json_bytes_to_cbor(std::span<const std::uint8_t> in) {
  boost::json::parse_options opt;
  // The same limit goes to the search for repeated keys and to the parser, so both passes accept
  // the same nesting.
  opt.max_depth = 128;
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (auto repeated = text_utils::first_repeated_json_key(text, opt.max_depth)) {
    return std::unexpected(cbor::duplicate_field(*repeated).message);
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec,
                              boost::json::storage_ptr(), opt);
  if (ec) return std::unexpected(ec.message());
  cbor::Writer w;
  if (auto r = json_to_cbor(v, w, 0); !r) return std::unexpected(r.error());
  return w.take();
}

// An envelope's value read by its primary type tag, as the frames and the handshake data carry it.
template <class T, class Cbor, class Json>
std::expected<T, std::string> read_by_tag(const tlv::TLV& env, Cbor&& from_cbor, Json&& from_json) {
  // Callers unpackage the envelope first, since the tag looked at here has to describe the value
  // as it stands after that step. Any tag that is neither a CBOR one nor JSON is an error.
  switch (env.primary()) {
    case tlv::TypeTag::CBOR:
    case tlv::TypeTag::ZeltoDocumentIdCBORV1: return from_cbor(env.value.bytes());
    case tlv::TypeTag::JSON: return from_json(env.value.bytes());
    default: return std::unexpected("not a serialization format: " + tlv::detail::tag_debug(env.primary()));
  }
}

}  // namespace

// ---- Enumerations -----------------------------------------------------------

std::string_view message_mode_text(MessageMode m) noexcept { return m == MessageMode::Lossy ? "Lossy" : "Reliable"; }

// These short texts go over the wire and must stay in step with rejection_reason_from_wire.
// "Unspecified" is not listed there, but it lands on the fallback and so still reads back as the
// same value.
std::string_view rejection_reason_wire(RejectionReason r) noexcept {
  switch (r) {
    case RejectionReason::CredentialsExpired: return "e";
    case RejectionReason::CredentialsPremature: return "p";
    case RejectionReason::PeerAuthenticationRevoked: return "r";
    case RejectionReason::Unspecified: break;
  }
  return "Unspecified";
}

std::string_view rejection_reason_display(RejectionReason r) noexcept {
  switch (r) {
    case RejectionReason::CredentialsExpired: return "Certificate was expired";
    case RejectionReason::CredentialsPremature: return "Certificate was premature";
    case RejectionReason::PeerAuthenticationRevoked: return "Peer authentication has been revoked";
    case RejectionReason::Unspecified: break;
  }
  return "Unspecified rejection (typically opaque for security reasons)";
}

RejectionReason rejection_reason_from_wire(std::string_view text) noexcept {
  if (text == "e") return RejectionReason::CredentialsExpired;
  if (text == "p") return RejectionReason::CredentialsPremature;
  if (text == "r") return RejectionReason::PeerAuthenticationRevoked;
  return RejectionReason::Unspecified;
}

std::string Chunk::debug() const {
  return fmt::format("Chunk {{ message_index: {}, mode: {}, data_offset: {}, is_end_of_message: {}, data: {} bytes }}",
                     message_index, message_mode_text(mode), data_offset, is_end_of_message, data_size());
}

std::string Status::debug() const {
  std::string out = fmt::format("Status {{ next_index: {}, ranges: {{", next_index);
  bool first = true;
  for (const auto& [i, rs] : ranges) {
    out += first ? " " : ", ";
    first = false;
    out += std::to_string(i) + ": [";
    for (std::size_t k = 0; k < rs.size(); ++k)
      out += fmt::format("{}({}, {})", k ? ", " : "", rs[k].first, rs[k].second);
    out += "]";
  }
  // `first` is still true when there were no ranges, which closes the braces without a space:
  // "ranges: {} }" against "ranges: { 3: [(0, 5)] } }".
  return out + (first ? "} }" : " } }");
}

// ---- Forms ------------------------------------------------------------------

Bytes encode_cbor(const PhysicalConnMessage& m) {
  cbor::Writer w;
  write_message(w, m);
  return w.take();
}
Bytes encode_cbor(const HandshakeData& d) {
  cbor::Writer w;
  write_handshake_data(w, d);
  return w.take();
}
Bytes encode_cbor(const Status& s) {
  cbor::Writer w;
  write_status(w, s);
  return w.take();
}
Bytes encode_cbor(const Chunk& c) {
  cbor::Writer w;
  write_chunk(w, c);
  return w.take();
}

namespace {

// The chunk as our writer lays it out (every field in order, definite lengths), read without the
// general reader: chunks are nearly all the traffic. Anything else is left to the general reader,
// which gives the same result for this layout.
// With an owner that `in` lies within, data of at least kViewedChunkData bytes is a view into the
// owner instead of a copy.
std::optional<Chunk> read_canonical_chunk(std::span<const std::uint8_t> in, const SharedBytes* owner = nullptr) {
  // pos is the next unread byte and never passes in.size(), so in.size() - pos cannot underflow.
  // Every mismatch returns nullopt, not an error, because the input may still be valid in another
  // layout; wording the error is left to the general reader.
  std::size_t pos = 0;
  auto byte = [&](std::uint8_t want) {
    if (pos >= in.size() || in[pos] != want) return false;
    ++pos;
    return true;
  };
  // Reads a CBOR head: the top three bits are the major type, the low five either the number
  // itself (below 24) or the size of the number that follows.
  auto head = [&](std::uint8_t major, std::uint64_t& out) {
    if (pos >= in.size() || (in[pos] >> 5) != major) return false;
    std::uint8_t info = in[pos++] & 0x1f;
    if (info < 24) {
      out = info;
      return true;
    }
    if (info > 27) return false;
    // Info 24, 25, 26 and 27 stand for 1, 2, 4 and 8 bytes, highest first. For 0x19 0x01 0x00 the
    // info is 25, n is 2 and the result is 256.
    std::size_t n = std::size_t{1} << (info - 24);
    if (in.size() - pos < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out = (out << 8) | in[pos++];
    return true;
  };
  auto key = [&](char k) { return byte(0x61) && byte(static_cast<std::uint8_t>(k)); };
  Chunk c;
  std::uint64_t v = 0;
  // 0xA1 is a map of one entry, 0xA5 a map of five, and 0x61 in the key lambda the head of a
  // one-byte text. The keys are then expected in exactly the order in which write_chunk_prefix
  // writes them.
  if (!byte(0xA1) || !key('c') || !byte(0xA5)) return std::nullopt;
  if (!key('i') || !head(0, v)) return std::nullopt;
  c.message_index = v;
  if (!key('m') || !head(3, v)) return std::nullopt;
  // Checked before the view is made, as the length comes from the input and could point past its
  // end.
  if (in.size() - pos < v) return std::nullopt;
  std::string_view mode(reinterpret_cast<const char*>(in.data() + pos), static_cast<std::size_t>(v));
  if (mode == "Reliable") {
    c.mode = MessageMode::Reliable;
  } else if (mode == "Lossy") {
    c.mode = MessageMode::Lossy;
  } else {
    return std::nullopt;
  }
  pos += static_cast<std::size_t>(v);
  if (!key('o') || !head(0, v) || v > UINT32_MAX) return std::nullopt;
  c.data_offset = static_cast<std::uint32_t>(v);
  if (!key('e') || pos >= in.size() || (in[pos] != 0xF4 && in[pos] != 0xF5)) return std::nullopt;
  c.is_end_of_message = in[pos++] == 0xF5;
  // The data must reach exactly to the end of the input. Too few bytes, or extra ones after the
  // data, send the input to the general reader.
  if (!key('d') || !head(2, v) || in.size() - pos != v) return std::nullopt;
  const auto data = in.subspan(pos);
  const auto whole = owner ? owner->span() : std::span<const std::uint8_t>();
  // The pointer comparison confirms that the data really lies in the owner; if it does not, it is
  // copied below. The slice offset is counted from the start of the owner, not of `in`, which may
  // begin behind a frame header. A view is not counted as a copy.
  if (owner && data.size() >= kViewedChunkData && data.data() >= whole.data() &&
      data.data() + data.size() <= whole.data() + whole.size()) {
    c.data = owner->slice(static_cast<std::size_t>(data.data() - whole.data()), data.size());
    return c;
  }
  c.data = SharedBytes(Bytes(data.begin(), data.end()));
  count_copied(CopyDirection::Receive, c.data.size());
  return c;
}

}  // namespace

std::expected<PhysicalConnMessage, std::string> decode_cbor(std::span<const std::uint8_t> in) {
  // A quick look before trying the short path: a one-entry map whose key, after its one-byte head,
  // is "c" (0x63). The size test keeps in[2] within bounds. If the layout then differs anywhere,
  // reading starts over from the first byte.
  if (in.size() > 4 && in[0] == 0xA1 && in[2] == 0x63) {
    if (auto c = read_canonical_chunk(in)) return std::move(*c);
  }
  return read_whole<PhysicalConnMessage>(in, false, [](In& i) { return read_message(i); });
}

std::expected<HandshakeData, std::string> decode_handshake_data_cbor(std::span<const std::uint8_t> in) {
  return read_whole<HandshakeData>(in, false, [](In& i) -> std::expected<HandshakeData, std::string> {
    auto h = i.next();
    if (!h) return std::unexpected(h.error());
    return read_handshake_data(i, *h);
  });
}

std::expected<PhysicalConnMessage, std::string> decode_json(std::span<const std::uint8_t> in) {
  // The transcoded buffer is a local that the reader only looks into. It lives until read_whole
  // returns, and the decoded message keeps no view of it.
  auto c = json_bytes_to_cbor(in);
  if (!c) return std::unexpected(c.error());
  return read_whole<PhysicalConnMessage>(*c, true, [](In& i) { return read_message(i); });
}

std::expected<HandshakeData, std::string> decode_handshake_data_json(std::span<const std::uint8_t> in) {
  auto c = json_bytes_to_cbor(in);
  if (!c) return std::unexpected(c.error());
  return read_whole<HandshakeData>(*c, true, [](In& i) -> std::expected<HandshakeData, std::string> {
    auto h = i.next();
    if (!h) return std::unexpected(h.error());
    return read_handshake_data(i, *h);
  });
}

// ---- Handshake packaging ------------------------------------------------------

HandshakePayload HandshakePayload::new_from_parts(std::span<const std::uint8_t> identity_data,
                                                  std::optional<Bytes> signed_info, std::uint32_t min_version,
                                                  std::uint32_t max_version,
                                                  std::optional<std::pair<std::uint64_t, std::uint64_t>> vc_gens,
                                                  std::uint64_t new_vc_gen, std::uint32_t keepalive_ms,
                                                  std::optional<TransportKeyAttestation> attestation,
                                                  std::optional<Bytes> in_band_certificate) {
  HandshakeData d;
  d.identity_data.assign(identity_data.begin(), identity_data.end());
  d.signed_info = std::move(signed_info);
  d.transport_key_attestation = std::move(attestation);
  d.in_band_certificate = std::move(in_band_certificate);
  d.keepalive_ms = keepalive_ms;
  // The pair is (local, remote), so the two generations are either both known or both absent in
  // the data.
  if (vc_gens) {
    d.local_vc_gen = vc_gens->first;
    d.remote_vc_gen = vc_gens->second;
  }
  d.new_vc_gen = new_vc_gen;
  // The inner data is an envelope of its own, carried as opaque bytes in the payload. The versions
  // stay outside it, so a receiver can compare them before it calls decode_data.
  tlv::TLV env(std::nullopt, {tlv::TypeTag::CBOR}, tlv::Value(encode_cbor(d)));
  auto packaged = tlv::package(std::move(env));
  if (!packaged) zelto::panic("message packaging should succeed");
  HandshakePayload p;
  p.min_version = min_version;
  p.max_version = max_version;
  p.data = tlv::encode_to_vec(*packaged);
  return p;
}

// Undoes new_from_parts: open the inner envelope, unpackage it, then read the value in the form
// its tag names. unpackage works on `env` itself, so it must come before the tag is looked at.
std::expected<HandshakeData, std::string> HandshakePayload::decode_data() const {
  auto env = tlv::decode_strict(std::span<const std::uint8_t>(data));
  if (!env) return std::unexpected(env.error().message());
  if (auto u = tlv::unpackage(*env); !u) return std::unexpected(u.error().message());
  return read_by_tag<HandshakeData>(
      *env, [](std::span<const std::uint8_t> b) { return decode_handshake_data_cbor(b); },
      [](std::span<const std::uint8_t> b) { return decode_handshake_data_json(b); });
}

// ---- Codec ------------------------------------------------------------------

std::string Error::message() const {
  // The texts are fixed for each kind, so the detail given to Error::decoding does not appear in
  // them. Only an I/O error passes on the message of the error it holds.
  switch (kind_) {
    case Kind::IncompleteData: return "The provided replication message data was incomplete";
    case Kind::DecodingError: return "Failed to decode a replication message";
    case Kind::EncodingError: return "Failed to encode a replication message";
    case Kind::IoError: return io_.message();
  }
  return {};
}

// A chunk's frame: header, the small CBOR prefix, then the data.
void append_chunk_frame_head(const Chunk& c, Bytes& out) {
  // The prefix is built apart because the header in front of it has to state its length. It opens
  // the one-entry map "c" just as write_message does, so both ways give a chunk the same layout.
  Bytes prefix;
  // Room for the longest prefix, which takes 47 bytes: 4 for the two map heads and "c", 11 for the
  // index, 11 for the mode "Reliable", 7 for a 32-bit offset, 3 for the end flag and 11 for the
  // head of the data.
  prefix.reserve(48);
  cbor::Writer w(prefix);
  w.map(1);
  key(w, "c");
  write_chunk_prefix(w, c);
  // The announced length includes the data, although this function does not append it: a 40-byte
  // prefix with 1000 bytes of data is announced as 1040. The caller has to send exactly
  // c.data_size() bytes next.
  tlv::Header h(std::nullopt, {tlv::TypeTag::CBOR}, prefix.size() + c.data_size());
  out.reserve(out.size() + h.encoded_len() + prefix.size());
  tlv::encode_to_writer(h, out);
  out.insert(out.end(), prefix.begin(), prefix.end());
}

namespace {

// A chunk's whole frame in one buffer, the data copied once.
void append_chunk_frame(const Chunk& c, Bytes& out) {
  append_chunk_frame_head(c, out);
  auto data = c.data.span();
  out.insert(out.end(), data.begin(), data.end());
  for (const auto& r : c.data_rest) out.insert(out.end(), r.span().begin(), r.span().end());
  count_copied(CopyDirection::Send, c.data_size());
}

}  // namespace

// Appends to `out` and keeps what is already there, so several frames can be gathered in one
// buffer. Chunks skip the TLV value, which would need their data in a buffer of its own first.
std::expected<void, Error> encode_to_writer(const PhysicalConnMessage& m, Bytes& out) {
  if (const auto* c = std::get_if<Chunk>(&m)) {
    append_chunk_frame(*c, out);
    return {};
  }
  cbor::Writer w;
  write_message(w, m);
  tlv::TLV env(std::nullopt, {tlv::TypeTag::CBOR}, tlv::Value(w.take()));
  tlv::encode_to_writer(env, out);
  return {};
}

Bytes encode_frame(const PhysicalConnMessage& m) {
  if (const auto* c = std::get_if<Chunk>(&m)) {
    Bytes out;
    append_chunk_frame(*c, out);
    return out;
  }
  cbor::Writer w;
  write_message(w, m);
  return tlv::into_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::CBOR}, tlv::Value(w.take())));
}

// Reads one frame from the front of `in` and returns the message with the number of bytes used;
// later bytes are ignored. With a header of 5, a value of 100 and 130 bytes of input, it returns
// 105. IncompleteData means that more bytes may complete the frame, a decoding error that they
// will not.
std::expected<std::pair<PhysicalConnMessage, std::size_t>, Error> decode_slice(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::unexpected(Error::incomplete_data());
  auto h = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(in);
  if (!h) {
    if (h.error().kind() == tlv::Error::Kind::IncompleteData) return std::unexpected(Error::incomplete_data());
    return std::unexpected(Error::decoding(h.error().message()));
  }
  auto& [hdr, hlen] = *h;
  // Must come before the check for missing bytes: an oversized frame would otherwise be reported
  // as incomplete, and the caller would go on collecting bytes for it. It also bounds the length
  // before it is converted to size_t.
  if (hdr.value_length > kMaxFrameValue)
    return std::unexpected(Error::decoding(fmt::format("a frame announcing {} bytes exceeds the limit of {} bytes",
                                                       hdr.value_length, kMaxFrameValue)));
  std::size_t vlen = static_cast<std::size_t>(hdr.value_length);
  if (in.size() - hlen < vlen) return std::unexpected(Error::incomplete_data());
  tlv::TLV env;
  env.semantic_tag = hdr.semantic_tag;
  env.type_tags = hdr.type_tags;
  // The value is borrowed from `in` without a copy, so `env` must not outlive it. The message
  // returned below owns its bytes, as no owner is passed to the chunk reader on this path.
  env.value = tlv::Value::borrowed(in.subspan(hlen, vlen));
  if (auto u = tlv::unpackage(env); !u) return std::unexpected(Error::decoding(u.error().message()));
  auto m = read_by_tag<PhysicalConnMessage>(
      env, [](std::span<const std::uint8_t> b) { return decode_cbor(b); },
      [](std::span<const std::uint8_t> b) { return decode_json(b); });
  if (!m) return std::unexpected(Error::decoding(m.error()));
  return std::pair{std::move(*m), hlen + vlen};
}

std::expected<std::pair<PhysicalConnMessage, std::size_t>, Error> decode_slice(std::span<const std::uint8_t> in,
                                                                              const SharedBytes& owner) {
  // A chunk as our writer lays it out, in a plain CBOR frame, is read here with its data left in
  // place; everything else (and every error) is the general reader's.
  auto h = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(in);
  if (h) {
    const auto& [hdr, hlen] = *h;
    // No semantic tag and CBOR as the only type tag: such a value can be read directly, so this
    // path leaves out tlv::unpackage.
    const bool plain = !hdr.semantic_tag && hdr.type_tags.size() == 1 && hdr.type_tags[0] == tlv::TypeTag::CBOR;
    if (plain && hdr.value_length <= kMaxFrameValue && in.size() - hlen >= hdr.value_length) {
      const auto value = in.subspan(hlen, static_cast<std::size_t>(hdr.value_length));
      if (value.size() > 4 && value[0] == 0xA1 && value[2] == 0x63) {
        if (auto c = read_canonical_chunk(value, &owner)) return std::pair{PhysicalConnMessage{std::move(*c)}, hlen + value.size()};
      }
    }
  }
  return decode_slice(in);
}

// Computes the full length of the first frame from its header alone, so the result may be larger
// than in.size(). A header of 5 bytes announcing 100 gives 105 even when only the header has
// arrived. IncompleteData here means that the header itself is not all there yet.
std::expected<std::size_t, Error> frame_length(std::span<const std::uint8_t> in) {
  auto h = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(in);
  if (!h) {
    if (h.error().kind() == tlv::Error::Kind::IncompleteData) return std::unexpected(Error::incomplete_data());
    return std::unexpected(Error::decoding(h.error().message()));
  }
  if (h->first.value_length > kMaxFrameValue) return std::unexpected(Error::decoding("frame too large"));
  return h->second + static_cast<std::size_t>(h->first.value_length);
}

// Takes one message off the front of the buffer. On an error the buffer is left as it was, so
// after IncompleteData the caller can append more bytes and try again. Erasing needs the overload
// without an owner, whose messages hold no view into the buffer.
std::expected<PhysicalConnMessage, Error> decode(Bytes& buf) {
  auto r = decode_slice(buf);
  if (!r) return std::unexpected(r.error());
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->second));
  return std::move(r->first);
}

}  // namespace zelto::multiplexer
