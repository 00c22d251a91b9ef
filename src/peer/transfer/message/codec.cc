/*
 * Turns blob messages into TLV frames and back. Encoding writes a CBOR prefix and leaves the chunk
 * or filter bytes as a separate tail, so that large bytes are joined late or sent from where they
 * lie. Decoding goes in stages: size and TLV checks, JSON turned into CBOR where needed, the
 * envelope, the payload fields as raw slices, a WireMessage, and last the conversion of ids. The
 * outcome is an error, an empty optional for a message to ignore, or a message. A decoded chunk
 * may still point into the frame.
 */
#include "peer/transfer/message/codec.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "sync_docs/message/wire_map.h"
#include "tlv/packagers/errors.h"
#include "types/overloaded.h"

namespace zelto::peer::transfer::message {

namespace {

namespace wire = sync_docs::message::wire;

// Returns the error from the enclosing function, or declares a variable with the moved value. It
// expands to several statements and two names, so it cannot be the body of an if without braces,
// and a name can be used once per scope.
#define BLOB_TRY(name, expr)                                                    \
  auto name##_result = (expr);                                                  \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto name = std::move(*name##_result)

// The position is the kind number used throughout: the rows of kKeys and kKeyCount and the cases
// of read_payload and into_native follow this order, as does the variant of BlobMessage.
constexpr std::string_view kTags[] = {"g", "c", "e", "F", "f"};
// The position is cast to AttachmentErrorKind, so the order must match the enumerators.
constexpr std::string_view kLetters[] = {"i", "f", "a", "b"};
constexpr std::string_view kCompatKeys[] = {"n", "1"};

// The payload keys of each kind, in the order of the array form.
constexpr std::array<std::array<std::string_view, 3>, 5> kKeys = {{
    {"id", "r", ""},
    {"id", "o", "c"},
    {"id", "e", ""},
    {"d", "", ""},
    {"i", "", ""},
}};
// The number of keys in use in each row of kKeys. It keeps the empty filler names from being
// looked up as fields, and no count may pass 3, the size of Fields.
constexpr std::size_t kKeyCount[] = {2, 3, 2, 1, 1};

// One encoded item per payload key, whichever form the message came in.
using Fields = std::array<std::span<const std::uint8_t>, 3>;

// The wire record of one message before its ids are checked: shape errors come first, then
// the conversion of the ids.
struct WireMessage {
  // Decides which of the fields below are filled; the others keep their defaults.
  std::size_t kind = 0;
  // Raw bytes, not yet known to form a valid id; to_id checks them.
  MessageBytes id;
  std::vector<ByteRange> ranges;
  std::uint64_t offset = 0;
  MessageBytes bytes;  // "c" or "d"
  AttachmentErrorKind err = AttachmentErrorKind::Incomplete;
  std::vector<MessageBytes> ids;
};

// A borrowed view stays a view into the input, which must then outlive the result. Other bytes
// belong to the parameter, which ends with this call, so they are copied.
MessageBytes from_chunk(sync_docs::message::ChunkBytes c) {
  if (c.is_borrowed()) return MessageBytes::borrowed(c.view());
  auto v = c.view();
  return MessageBytes(std::vector<std::uint8_t>(v.begin(), v.end()));
}

std::expected<MessageBytes, cbor::Error> byte_field(std::span<const std::uint8_t> raw, const cbor::ReadOptions& o) {
  BLOB_TRY(c, wire::chunk(raw, o));
  return from_chunk(std::move(c));
}

// The variant a tag selects; none for a kind this build does not know.
std::expected<std::optional<std::size_t>, cbor::Error> kind_of(std::span<const std::uint8_t> raw,
                                                              const cbor::ReadOptions& o) {
  cbor::Reader r(raw, o);
  BLOB_TRY(item, r.next());
  if (item.type == cbor::Type::Unsigned) {
    // The index form of a tag: 0 means the same as "g" and 4 the same as "f". From 5 on the kind
    // is unknown, which is not an error here.
    if (item.arg < std::size(kTags)) return static_cast<std::size_t>(item.arg);
    return std::nullopt;
  }
  if (item.type == cbor::Type::Text) {
    const std::string tag = item.text();
    for (std::size_t i = 0; i < std::size(kTags); ++i)
      if (tag == kTags[i]) return i;
    return std::nullopt;
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(item), "variant identifier"));
}

// Accepts an index or a letter, as kind_of does, but an unknown value is an error: the kind of the
// message is known, so its payload has to be readable. Index 1 and "f" both give NotFound, while
// index 4 is refused.
std::expected<AttachmentErrorKind, cbor::Error> error_kind(std::span<const std::uint8_t> raw,
                                                          const cbor::ReadOptions& o) {
  cbor::Reader r(raw, o);
  BLOB_TRY(item, r.next());
  if (item.type == cbor::Type::Unsigned) {
    if (item.arg < kAttachmentErrorKinds) return static_cast<AttachmentErrorKind>(item.arg);
    return std::unexpected(
        cbor::invalid_value(fmt::format("integer `{}`", item.arg), "variant index 0 <= i < 4"));
  }
  if (item.type == cbor::Type::Text) {
    const std::string text = item.text();
    for (std::size_t i = 0; i < std::size(kLetters); ++i)
      if (text == kLetters[i]) return static_cast<AttachmentErrorKind>(i);
    return std::unexpected(cbor::unknown_variant(text, kLetters));
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(item), "variant identifier"));
}

// The head of an array, checked to be one: its element count when definite.
std::expected<cbor::Item, cbor::Error> array_head(cbor::Reader& r) {
  BLOB_TRY(head, r.next());
  if (head.type != cbor::Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a sequence"));
  return head;
}

}  // namespace

// Reads the ranges in the order sent, as [start, length] pairs. The limit is tested twice: on the
// declared count before memory is reserved, and again while reading, since an indefinite array
// declares no count.
std::expected<std::vector<ByteRange>, cbor::Error> read_range_list(std::span<const std::uint8_t> raw,
                                                                  const cbor::ReadOptions& o) {
  cbor::Reader r(raw, o);
  BLOB_TRY(head, array_head(r));
  if (!head.indefinite && head.arg > kMaxRanges)
    return std::unexpected(cbor::invalid_length(head.arg, "at most 65536 ranges"));
  std::vector<ByteRange> out;
  // A range takes at least three bytes: the reservation never passes what the input can hold.
  out.reserve(std::min<std::uint64_t>(head.indefinite ? 0 : head.arg, raw.size() / 3));
  // Every range consumes input, which bounds the walk.
  for (std::size_t n = 0; n <= raw.size(); ++n) {
    BLOB_TRY(pair, r.next());
    // The reader reports the end of definite and indefinite arrays alike, so one loop serves both.
    if (pair.type == cbor::Type::End) return out;
    if (out.size() == kMaxRanges) return std::unexpected(cbor::invalid_length(out.size() + 1, "at most 65536 ranges"));
    if (pair.type != cbor::Type::Array)
      return std::unexpected(cbor::invalid_type(cbor::describe(pair), "a range [start, length]"));
    std::uint64_t v[2];
    std::size_t got = 0;
    for (;;) {
      BLOB_TRY(item, r.next());
      if (item.type == cbor::Type::End) break;
      // Tested before the store, which keeps v within its two slots: for [1, 2, 3] the third item
      // stops here. A short pair such as [1] leaves the loop and fails the count check after it.
      if (got == 2) return std::unexpected(cbor::invalid_length(3, "a range [start, length]"));
      if (item.type != cbor::Type::Unsigned) return std::unexpected(cbor::invalid_type(cbor::describe(item), "u64"));
      v[got++] = item.arg;
    }
    if (got != 2) return std::unexpected(cbor::invalid_length(got, "a range [start, length]"));
    out.push_back(ByteRange{v[0], v[1]});
  }
  return std::unexpected(cbor::invalid_length(raw.size(), "a sequence of ranges"));
}

// Returns the ids as bytes, borrowed where possible, and leaves their validity to into_native.
// Thus a malformed list is reported as such before a bad id in it is.
std::expected<std::vector<MessageBytes>, cbor::Error> read_id_list(std::span<const std::uint8_t> raw,
                                                                  const cbor::ReadOptions& o) {
  cbor::Reader r(raw, o);
  BLOB_TRY(head, array_head(r));
  if (!head.indefinite && head.arg > kMaxAvailabilityIds)
    return std::unexpected(cbor::invalid_length(head.arg, "at most 262144 ids"));
  std::vector<MessageBytes> out;
  // An element takes at least one byte, so a large declared count in a short input cannot cause a
  // large reservation.
  out.reserve(std::min<std::uint64_t>(head.indefinite ? 0 : head.arg, raw.size()));
  for (std::size_t n = 0; n <= raw.size(); ++n) {
    BLOB_TRY(element, r.next());
    if (element.type == cbor::Type::End) return out;
    if (out.size() == kMaxAvailabilityIds)
      return std::unexpected(cbor::invalid_length(out.size() + 1, "at most 262144 ids"));
    // An element may have content beyond its head item. Skipping to its end first makes the slice
    // below cover the whole encoding: an element from offset 5 with the reader now at 38 gives 33
    // bytes.
    if (auto s = r.skip_rest(element); !s) return std::unexpected(std::move(s.error()));
    auto encoded = r.input().subspan(element.start, r.position() - element.start);
    BLOB_TRY(bytes, byte_field(encoded, o));
    out.push_back(std::move(bytes));
  }
  return std::unexpected(cbor::invalid_length(raw.size(), "a sequence of ids"));
}

namespace {

// Expects the slices in the order of kKeys, with as many filled as kKeyCount says; both forms of a
// message are brought to that layout before the call. The kind comes from kind_of and is below 5,
// so the default case is the list of ids.
std::expected<WireMessage, cbor::Error> read_payload(std::size_t kind, const Fields& f, const cbor::ReadOptions& o) {
  WireMessage m;
  m.kind = kind;
  switch (kind) {
    case 0: {
      BLOB_TRY(id, byte_field(f[0], o));
      BLOB_TRY(ranges, read_range_list(f[1], o));
      m.id = std::move(id);
      m.ranges = std::move(ranges);
      break;
    }
    case 1: {
      BLOB_TRY(id, byte_field(f[0], o));
      BLOB_TRY(offset, wire::u64(f[1], o));
      BLOB_TRY(chunk, byte_field(f[2], o));
      m.id = std::move(id);
      m.offset = offset;
      m.bytes = std::move(chunk);
      break;
    }
    case 2: {
      BLOB_TRY(id, byte_field(f[0], o));
      BLOB_TRY(err, error_kind(f[1], o));
      m.id = std::move(id);
      m.err = err;
      break;
    }
    case 3: {
      BLOB_TRY(data, byte_field(f[0], o));
      m.bytes = std::move(data);
      break;
    }
    default: {
      BLOB_TRY(ids, read_id_list(f[0], o));
      m.ids = std::move(ids);
      break;
    }
  }
  return m;
}

// The keys any V1 payload defines, with "m" first: only their values are kept while a map is
// read, so a map of many unknown keys costs no memory.
constexpr std::string_view kKnownKeys[] = {"m", "id", "r", "o", "c", "e", "d", "i"};

// Gives the slot of a key, or the table's size for an unknown one; callers compare with that size
// before using the slot as an index.
std::size_t known_key(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kKnownKeys); ++i)
    if (key == kKnownKeys[i]) return i;
  return std::size(kKnownKeys);
}

// A V1 message in its map or array form; none for a kind this build does not know.
std::expected<std::optional<WireMessage>, cbor::Error> read_v1(cbor::Reader& r, const cbor::Item& head) {
  const cbor::ReadOptions& o = r.options();
  if (head.type == cbor::Type::Array) {
    // The array form puts the tag first and the payload values after it without keys, as in ["e",
    // id, "b"].
    BLOB_TRY(first, r.read_raw());
    BLOB_TRY(kind, kind_of(first, o));
    if (!kind) {
      // A newer peer's kind: whatever else the array holds is not ours to read.
      if (auto s = r.skip_rest(head); !s) return std::unexpected(std::move(s.error()));
      return std::nullopt;
    }
    Fields f{};
    std::size_t got = 0;
    // The bound is taken once, before the loop, because the remaining length shrinks as elements
    // are read.
    for (std::size_t n = 0, bound = r.remaining(); n <= bound; ++n) {
      BLOB_TRY(element, r.next());
      if (element.type == cbor::Type::End) break;
      if (auto s = r.skip_rest(element); !s) return std::unexpected(std::move(s.error()));
      // Tested before the store, so f is not written past its end. A third value after "g", which
      // takes two, is reported as length 3.
      if (got == kKeyCount[*kind])
        return std::unexpected(cbor::invalid_length(got + 1, fmt::format("{} payload values", kKeyCount[*kind])));
      // A slice of the input, not a copy; it is parsed once the number of values is known to be
      // right.
      f[got++] = r.input().subspan(element.start, r.position() - element.start);
    }
    if (got != kKeyCount[*kind])
      return std::unexpected(cbor::invalid_length(got, fmt::format("{} payload values", kKeyCount[*kind])));
    BLOB_TRY(m, read_payload(*kind, f, o));
    return std::optional<WireMessage>(std::move(m));
  }
  std::array<std::span<const std::uint8_t>, std::size(kKnownKeys)> values{};
  std::array<std::size_t, std::size(kKnownKeys)> counts{};
  // Every entry consumes input, which bounds the walk.
  for (std::size_t n = 0, bound = r.remaining(); n <= bound; ++n) {
    BLOB_TRY(key, r.next());
    if (key.type == cbor::Type::End) break;
    std::size_t slot = std::size(kKnownKeys);
    if (key.type == cbor::Type::Text) {
      // Only text keys can be known ones. A key of another type is skipped whole, and its value is
      // then read and dropped like that of an unknown name.
      slot = known_key(key.text());
    } else if (auto s = r.skip_rest(key); !s) {
      return std::unexpected(std::move(s.error()));
    }
    BLOB_TRY(value, r.read_raw());
    if (slot == std::size(kKnownKeys)) continue;
    // A repeated key overwrites the earlier slice, and the count records the repetition. The error
    // has to wait, because which keys matter depends on the tag, and "m" may stand anywhere in the
    // map.
    values[slot] = value;
    ++counts[slot];
  }
  if (counts[0] == 0) return std::unexpected(cbor::missing_field("m"));
  if (counts[0] > 1) return std::unexpected(cbor::duplicate_field("m"));
  BLOB_TRY(kind, kind_of(values[0], o));
  // The map has been read to its end by now, so the reader stands behind the message, as it does
  // after the skip in the array form.
  if (!kind) return std::nullopt;
  Fields f{};
  for (std::size_t i = 0; i < kKeyCount[*kind]; ++i) {
    const std::string_view name = kKeys[*kind][i];
    const std::size_t slot = known_key(name);
    // Only the keys this kind uses are checked. A chunk without "o" is refused here, while a stray
    // "r" in it is ignored.
    if (counts[slot] == 0) return std::unexpected(cbor::missing_field(name));
    if (counts[slot] > 1) return std::unexpected(cbor::duplicate_field(name));
    f[i] = values[slot];
  }
  BLOB_TRY(m, read_payload(*kind, f, o));
  return std::optional<WireMessage>(std::move(m));
}

// The versioned envelope: "n", {"n": null} or {"1": message}.
std::expected<std::optional<WireMessage>, cbor::Error> read_compat(cbor::Reader& r, const cbor::Item& head) {
  if (head.type == cbor::Type::Text) {
    const std::string name = head.text();
    // Gives the same empty result as an unknown kind, so callers do not tell the two apart.
    if (name == "n") return std::nullopt;
    if (name == "1") return std::unexpected(cbor::invalid_type("unit variant", "newtype variant"));
    return std::unexpected(cbor::unknown_variant(name, kCompatKeys));
  }
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum CompatMessage"));
  // A definite map is refused by its count at once. An indefinite one has no count, so the End
  // checks below find zero entries, a key without a value, or a second entry.
  if (!head.indefinite && head.arg != 1) return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
  BLOB_TRY(key, r.next());
  if (key.type == cbor::Type::End) return std::unexpected(cbor::invalid_length(0, "map with a single key"));
  if (key.type != cbor::Type::Text) {
    if (auto s = r.skip_rest(key); !s) return std::unexpected(std::move(s.error()));
    return std::unexpected(cbor::invalid_type(cbor::describe(key), "variant identifier"));
  }
  const std::string name = key.text();
  BLOB_TRY(value, r.next());
  if (value.type == cbor::Type::End) return std::unexpected(cbor::invalid_length(1, "map with a single key"));
  // Stays empty for "n" and for a kind that read_v1 does not know.
  std::optional<WireMessage> out;
  if (name == "n") {
    if (value.type != cbor::Type::Null) return std::unexpected(cbor::invalid_type(cbor::describe(value), "unit variant"));
  } else if (name == "1") {
    if (value.type != cbor::Type::Map && value.type != cbor::Type::Array)
      return std::unexpected(cbor::invalid_type(cbor::describe(value), "internally tagged enum V1Message"));
    BLOB_TRY(m, read_v1(r, value));
    out = std::move(m);
  } else {
    return std::unexpected(cbor::unknown_variant(name, kCompatKeys));
  }
  // An indefinite map must end after its one entry.
  BLOB_TRY(end, r.next());
  if (end.type != cbor::Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return out;
}

// Moves from the codec's error type to CompatError, which the decoder reports as a failed
// conversion rather than as an unreadable message.
std::expected<AttachmentId, CompatError> to_id(const MessageBytes& b) {
  auto id = AttachmentId::from_bytes(b.view());
  if (!id) return std::unexpected(CompatError::invalid_attachment_id(std::move(id.error())));
  return std::move(*id);
}

// Takes the message by value to move its parts out. A chunk keeps its form, so a borrowed one
// remains borrowed, while filter bytes become a vector, copied if they were a view.
std::expected<BlobMessage, CompatError> into_native(WireMessage m) {
  switch (m.kind) {
    case 0: {
      BLOB_TRY(id, to_id(m.id));
      return BlobMessage(AttachmentGetPayload{std::move(id), std::move(m.ranges)});
    }
    case 1: {
      BLOB_TRY(id, to_id(m.id));
      return BlobMessage(AttachmentChunkPayload{std::move(id), m.offset, std::move(m.bytes)});
    }
    case 2: {
      BLOB_TRY(id, to_id(m.id));
      return BlobMessage(AttachmentErrPayload{std::move(id), m.err});
    }
    case 3: return BlobMessage(AttachmentAvailabilityDataPayload(std::move(m.bytes).into_vec()));
    default: {
      AttachmentAvailabilityIdsPayload p;
      p.ids.reserve(m.ids.size());
      for (const auto& b : m.ids) {
        // One invalid id fails the whole message; no partial list is returned.
        BLOB_TRY(id, to_id(b));
        p.ids.push_back(std::move(id));
      }
      return BlobMessage(std::move(p));
    }
  }
}

// The CBOR of the envelope up to the bytes of a chunk or a filter, which `tail` then names.
std::vector<std::uint8_t> write_prefix(const BlobMessage& m, std::span<const std::uint8_t>& tail) {
  // The map sizes below are written ahead of their entries, so they must equal the number of key
  // and value pairs that follow, counting "m".
  cbor::Writer w;
  w.map(1);
  w.text("1");
  std::visit(types::Overloaded{
                 [&](const AttachmentGetPayload& p) {
                   w.map(3);
                   w.text("m");
                   w.text("g");
                   w.text("id");
                   w.bytes(p.id.bytes());
                   w.text("r");
                   w.array(p.ranges.size());
                   for (const auto& [start, len] : p.ranges) {
                     w.array(2);
                     w.u64(start);
                     w.u64(len);
                   }
                 },
                 [&](const AttachmentChunkPayload& p) {
                   w.map(4);
                   w.text("m");
                   w.text("c");
                   w.text("id");
                   w.bytes(p.id.bytes());
                   w.text("o");
                   w.u64(p.offset);
                   w.text("c");
                   // Writes just the byte string's head with its length. The prefix must end here,
                   // because the tail is placed directly behind it: a chunk of 4 bytes ends the
                   // prefix with 0x44, and the 4 bytes follow.
                   w.head(cbor::Major::Bytes, p.chunk.size());
                   // A view into the message, which must outlive its use. Kinds without large
                   // bytes leave the tail untouched, so callers pass in an empty one.
                   tail = p.chunk.view();
                 },
                 [&](const AttachmentErrPayload& p) {
                   w.map(3);
                   w.text("m");
                   w.text("e");
                   w.text("id");
                   w.bytes(p.id.bytes());
                   w.text("e");
                   // The frame uses the letter; the full name would not be found in kLetters on
                   // decoding.
                   w.text(letter(p.err));
                 },
                 [&](const AttachmentAvailabilityDataPayload& p) {
                   w.map(2);
                   w.text("m");
                   w.text("F");
                   w.text("d");
                   w.head(cbor::Major::Bytes, p.data().size());
                   tail = p.data();
                 },
                 [&](const AttachmentAvailabilityIdsPayload& p) {
                   w.map(2);
                   w.text("m");
                   w.text("f");
                   w.text("i");
                   w.array(p.ids.size());
                   for (const auto& id : p.ids) w.bytes(id.bytes());
                 },
             },
             m.variant());
  return w.take();
}

}  // namespace

std::string CompatError::message() const {
  return std::visit(types::Overloaded{
                        [](const types::AttachmentIdConversionError& e) { return e.message(); },
                        [](const tlv::Error& e) { return e.message(); },
                        [](const std::error_code& ec) { return "I/O error while encoding TLV: " + ec.message(); },
                    },
                    v_);
}

std::string CompatError::debug() const {
  return std::visit(types::Overloaded{
                        [](const types::AttachmentIdConversionError& e) { return "InvalidAttachmentId(" + e.debug() + ")"; },
                        [](const tlv::Error& e) { return "Serialization(" + e.debug() + ")"; },
                        [](const std::error_code& ec) { return "Io(" + ec.message() + ")"; },
                    },
                    v_);
}

std::string DecoderError::message() const {
  switch (kind_) {
    case Kind::InvalidTlv: return "not a valid TLV: " + detail_;
    case Kind::Undeserializable: return "Undeserializable session message: " + detail_;
    case Kind::Conversion: return "could not convert message to native format: " + detail_;
  }
  return detail_;
}

std::ostream& operator<<(std::ostream& os, const CompatError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const DecoderError& e) { return os << e.message(); }

// Gives the bare CBOR envelope, without the TLV header that Encoder puts in front.
std::vector<std::uint8_t> encode_versioned(const BlobMessage& m) {
  std::span<const std::uint8_t> tail;
  auto out = write_prefix(m, tail);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The returned tail points into the message, so the message must stay alive and unchanged while
// the parts are in use.
Encoder::Parts Encoder::split(const BlobMessage& m) {
  Parts parts;
  auto prefix = write_prefix(m, parts.tail);
  // The header's length counts the tail although head does not contain it: a prefix of 50 bytes
  // and a tail of 1000 declare 1050. The receiver sees one value, however the parts are sent.
  tlv::Header header(std::nullopt, {tlv::TypeTag::CBOR}, prefix.size() + parts.tail.size());
  parts.head.reserve(header.encoded_len() + prefix.size());
  tlv::encode_to_writer(header, parts.head);
  parts.head.insert(parts.head.end(), prefix.begin(), prefix.end());
  return parts;
}

std::vector<std::uint8_t> Encoder::encode(const BlobMessage& m) {
  Parts parts = split(m);
  // The tail views the message's bytes and not head, so growing head cannot invalidate it.
  parts.head.insert(parts.head.end(), parts.tail.begin(), parts.tail.end());
  return std::move(parts.head);
}

channels::SharedBytes Encoder::encode_shared(BlobMessage m) {
  if (auto* chunk = m.get_if<AttachmentChunkPayload>()) {
    if (base::HeadroomBytes* framable = chunk->chunk.framable()) {
      // The head is built in its own buffer while the chunk is still inside the message; the chunk
      // is moved out on the next line, after its size has been counted.
      Parts parts = split(m);
      // If the head does not fit into the free room, nothing has been moved yet, and the message
      // is encoded below by copying. A head of 70 bytes with room for 64 takes that path.
      if (parts.head.size() <= framable->room()) return std::move(*framable).with_head(parts.head);
    }
  }
  return channels::SharedBytes(encode(m));
}

// Decodes as decode_bytes does, then exchanges a borrowed chunk for a share of the frame's buffer.
// The message may then outlive the caller's handle to the frame without a copy of the chunk.
std::expected<std::optional<BlobMessage>, DecoderError> Decoder::decode_shared(const channels::SharedBytes& frame) {
  auto decoded = decode_bytes(frame.span());
  // An error and an ignored message both pass through unchanged; there is no chunk to look at.
  if (!decoded || !*decoded) return decoded;
  if (auto* chunk = std::get_if<AttachmentChunkPayload>(&(*decoded)->variant());
      chunk && chunk->chunk.is_borrowed() && channels::lies_within(frame, chunk->chunk.view())) {
    chunk->chunk = MessageBytes::shared(channels::view_of(frame, chunk->chunk.view()));
  }
  return decoded;
}

// The frame must outlive the result unless to_owned is called on it, since a chunk from a CBOR
// frame may be a view into it. Errors keep the stages apart: a bad TLV, an unreadable message, and
// a failed id conversion.
std::expected<std::optional<BlobMessage>, DecoderError> Decoder::decode_bytes(std::span<const std::uint8_t> frame) {
  using tlv::packagers::errors::SerializationError;
  using tlv::packagers::errors::SerializationFormat;
  const auto refused = [](SerializationError e) {
    return std::unexpected(DecoderError::undeserializable(tlv::packagers::errors::to_tlv_error(std::move(e)).message()));
  };
  // Tested before parsing, so an oversized frame costs no further work.
  if (frame.size() > kMaxFrameLen) {
    return std::unexpected(DecoderError::undeserializable(
        fmt::format("a frame of {} bytes is larger than the limit of {}", frame.size(), kMaxFrameLen)));
  }
  auto envelope = tlv::decode_strict(frame);
  if (!envelope) return std::unexpected(DecoderError::invalid_tlv(std::move(envelope.error())));
  // A packaged value would first have to be unpacked (decompressed): no frame a peer writes.
  if (envelope->type_tags.size() != 1) {
    return std::unexpected(DecoderError::undeserializable(
        fmt::format("a value under {} type tags, expected exactly one", envelope->type_tags.size())));
  }
  std::span<const std::uint8_t> value = envelope->value.bytes();
  std::vector<std::uint8_t> scratch;
  switch (envelope->primary()) {
    case tlv::TypeTag::JSON: {
      auto cbor = wire::json_to_cbor(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
      if (!cbor) return refused(SerializationError::cbor(std::move(cbor.error())));
      scratch = std::move(*cbor);
      // From here on value points into scratch, which is declared outside the switch so that it
      // lives until the message has been converted.
      value = scratch;
      break;
    }
    case tlv::TypeTag::CBOR:
    case tlv::TypeTag::ZeltoDocumentIdCBORV1: break;
    case tlv::TypeTag::ARKV: return refused(SerializationError::unsupported(SerializationFormat::ARKV));
    default: return refused(SerializationError::not_a_serialization_format());
  }

  cbor::Reader reader(value);
  auto head = reader.next();
  if (!head) return std::unexpected(DecoderError::undeserializable(head.error()));
  auto wire_message = read_compat(reader, *head);
  if (!wire_message) return std::unexpected(DecoderError::undeserializable(wire_message.error()));
  // Comes before the ignored case, so an error found here is reported even when the kind of
  // message is unknown.
  if (auto f = reader.finish(); !f) return std::unexpected(DecoderError::undeserializable(f.error()));
  if (!*wire_message) return std::optional<BlobMessage>();

  // JSON leaves no byte string to borrow; anything borrowed from the scratch buffer is copied.
  if (!scratch.empty()) {
    // Views into scratch would dangle once this function returns. The ranges, the offset and the
    // error kind are held by value and need nothing.
    auto& m = **wire_message;
    m.id = m.id.to_owned();
    m.bytes = m.bytes.to_owned();
    for (auto& id : m.ids) id = id.to_owned();
  }
  // Runs last, so a frame with both a malformed field and an invalid id reports the malformed
  // field.
  auto native = into_native(std::move(**wire_message));
  if (!native) return std::unexpected(DecoderError::conversion(std::move(native.error())));
  return std::optional<BlobMessage>(std::move(*native));
}

#undef BLOB_TRY

}  // namespace zelto::peer::transfer::message
