/*
 * Converts between the native message and its version-4 CBOR map, in two stages each way.
 * Outbound, try_from builds a wire variant from a native message, refusing what version 4 cannot
 * express, and write_cbor emits that variant as a map. Inbound, read_cbor gathers the map's
 * entries and picks a reader by the text under "m"; try_into_latest then validates doc payloads
 * and attachment ids. A map can therefore read well and still fail to become native.
 */
#include "peer/service/message/v4.h"

#include <string>

#include "peer/transfer/message/codec.h"
#include "sync_docs/message/wire_map.h"
#include "types/overloaded.h"

namespace zelto::peer::service::message {

namespace {

using sync_docs::message::MapEntries;
namespace wire = sync_docs::message::wire;

// Returns the error from the enclosing function, or moves the value into a new local called name.
// It expands to several statements and also declares name_result, so it cannot be the body of an
// unbraced if, and each name must be unique in its scope.
#define PEER_MSG_TRY(name, expr)                                                  \
  auto name##_result = (expr);                                                    \
  if (!name##_result) return std::unexpected(std::move(name##_result.error()));   \
  auto name = std::move(*name##_result)

// The order must follow the enumerators of V4AttachmentError, because read_err casts the matching
// index straight to that type.
constexpr std::string_view kErrKinds[] = {"Incomplete", "NotFound", "NotAllowed", "Busy"};

std::vector<std::uint8_t> to_vec(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// A byte field: a byte string, or the forms a JSON writer leaves (an array of byte values).
std::expected<std::vector<std::uint8_t>, cbor::Error> byte_field(const MapEntries& m, std::string_view key) {
  PEER_MSG_TRY(raw, m.require(key));
  PEER_MSG_TRY(bytes, wire::chunk(raw, m.options()));
  // Copied because the chunk may be only a view into the reader's input; ids and filters read this
  // way outlive that input.
  return to_vec(bytes.view());
}

// Bounded as the blob frames bound them: a peer's list is never taken at its word.
std::expected<std::vector<std::vector<std::uint8_t>>, cbor::Error> read_ids(std::span<const std::uint8_t> raw,
                                                                           const cbor::ReadOptions& o) {
  PEER_MSG_TRY(ids, transfer::message::read_id_list(raw, o));
  std::vector<std::vector<std::uint8_t>> out;
  // Sized by the ids already decoded, not by a count the peer declared.
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back(std::move(id).into_vec());
  return out;
}

std::expected<V4UnifiedMessage, cbor::Error> read_get(const MapEntries& m) {
  PEER_MSG_TRY(id, byte_field(m, "id"));
  PEER_MSG_TRY(r, m.require("r"));
  PEER_MSG_TRY(ranges, transfer::message::read_range_list(r, m.options()));
  return V4UnifiedMessage(V4AttachmentGet{std::move(id), std::move(ranges)});
}

std::expected<V4UnifiedMessage, cbor::Error> read_chunk(const MapEntries& m) {
  PEER_MSG_TRY(id, byte_field(m, "id"));
  PEER_MSG_TRY(o, m.require("o"));
  PEER_MSG_TRY(offset, wire::u64(o, m.options()));
  PEER_MSG_TRY(c, m.require("c"));
  // Kept as read, unlike the id: the chunk may still view the reader's input, so that input must
  // stay alive until try_into_latest copies the bytes.
  PEER_MSG_TRY(chunk, wire::chunk(c, m.options()));
  return V4UnifiedMessage(V4AttachmentChunk{std::move(id), offset, std::move(chunk)});
}

std::expected<V4UnifiedMessage, cbor::Error> read_err(const MapEntries& m) {
  PEER_MSG_TRY(id, byte_field(m, "id"));
  PEER_MSG_TRY(e, m.require("e"));
  PEER_MSG_TRY(text, wire::text(e, m.options()));
  // The match is exact and case-sensitive: "NotFound" stops at i = 1 and becomes the enumerator of
  // value 1, while "notfound" runs off the end and fails as an unknown variant.
  for (std::size_t i = 0; i < std::size(kErrKinds); ++i) {
    if (text == kErrKinds[i])
      return V4UnifiedMessage(V4AttachmentErr{std::move(id), static_cast<V4AttachmentError>(i)});
  }
  return std::unexpected(cbor::unknown_variant(text, kErrKinds));
}

std::expected<V4UnifiedMessage, cbor::Error> read_filter(const MapEntries& m) {
  PEER_MSG_TRY(data, byte_field(m, "d"));
  return V4UnifiedMessage(V4AttachmentAvailabilityData{AttachmentAvailabilityDataPayload(std::move(data))});
}

std::expected<V4UnifiedMessage, cbor::Error> read_availability(const MapEntries& m) {
  PEER_MSG_TRY(i, m.require("i"));
  PEER_MSG_TRY(ids, read_ids(i, m.options()));
  return V4UnifiedMessage(V4AttachmentAvailabilityIds{std::move(ids)});
}

// P is one of the four doc-sync payloads. Its from_entries reads the fields, and its type alone
// decides which alternative, and so which tag, the message gets.
template <class P>
std::expected<V4UnifiedMessage, cbor::Error> read_doc(const MapEntries& m) {
  PEER_MSG_TRY(p, P::from_entries(m));
  return V4UnifiedMessage(std::move(p));
}

Error invalid_payload(sync_docs::message::InvalidPayload p) { return Error::decoding(DecodingError::invalid_payload(p)); }
Error invalid_id(types::AttachmentIdConversionError e) {
  // g++ 12 at -O3 takes the moved conversion error for uninitialised inside std::variant's move.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  return Error::decoding(DecodingError::invalid_attachment_payload(std::move(e)));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace

V4AttachmentAvailabilityData V4AttachmentAvailabilityData::from_native(AttachmentAvailabilityDataPayload p) {
  return V4AttachmentAvailabilityData{std::move(p)};
}

// Needs an rvalue because it moves the payload out; try_into_latest casts with std::move to call
// it.
AttachmentAvailabilityDataPayload V4AttachmentAvailabilityData::into_native() && {
  return std::move(data);
}

V4AttachmentAvailabilityIds V4AttachmentAvailabilityIds::from_native(const AttachmentAvailabilityIdsPayload& p) {
  V4AttachmentAvailabilityIds out;
  out.ids.reserve(p.ids.size());
  for (const auto& id : p.ids) out.ids.push_back(to_vec(id.bytes()));
  return out;
}

std::expected<AttachmentAvailabilityIdsPayload, types::AttachmentIdConversionError>
V4AttachmentAvailabilityIds::try_into_native() const {
  AttachmentAvailabilityIdsPayload out;
  out.ids.reserve(ids.size());
  // All or nothing: a bad third id discards the two already converted. An empty list gives an
  // empty payload, not an error.
  for (const auto& bytes : ids) {
    auto id = AttachmentId::from_bytes(bytes);
    if (!id) return std::unexpected(std::move(id.error()));
    out.ids.push_back(std::move(*id));
  }
  return out;
}

std::expected<V4UnifiedMessage, Error> V4UnifiedMessage::try_from(UnifiedMessage m) {
  using sync_docs::message::DisablePayload;
  using sync_docs::message::ProgressPayload;
  using sync_docs::message::ResetPayload;
  using sync_docs::message::UpdateCanceledPayload;
  using sync_docs::message::UpdatePayload;
  const auto unsupported = [](Feature f) {
    return std::unexpected(Error::encoding(EncodingError::unsupported_feature(DocSyncMessageVersion::V4, f)));
  };
  if (auto* d = m.doc()) {
    // Refers into m, which this function owns by value, so it stays valid through the tests below.
    const auto& v = d->variant();
    if (const auto* p = std::get_if<ProgressPayload>(&v)) {
      auto converted = V4ProgressPayload::try_from_native(*p);
      // Whatever made the conversion fail, the caller is told ProgressDirective; the conversion's
      // own error is not passed on.
      if (!converted) return unsupported(Feature::ProgressDirective);
      return V4UnifiedMessage(std::move(*converted));
    }
    if (const auto* u = std::get_if<UpdatePayload>(&v)) return V4UnifiedMessage(V4UpdatePayload::from_native(*u));
    if (std::holds_alternative<UpdateCanceledPayload>(v)) return unsupported(Feature::UpdateCanceled);
    if (const auto* r = std::get_if<ResetPayload>(&v)) return V4UnifiedMessage(V4ResetPayload::from_native(*r));
    // The last kind is assumed, not tested: std::get throws if the variant holds anything else, so
    // a new doc-sync kind needs its own branch above this line.
    return V4UnifiedMessage(V4DisablePayload::from_native(std::get<DisablePayload>(v)));
  }
  if (auto* b = m.blob()) {
    // The handlers take non-const references so that ranges, chunk bytes and the filter payload
    // can be moved out of m instead of copied.
    return std::visit(
        types::Overloaded{
            [](AttachmentGetPayload& p) { return V4UnifiedMessage(V4AttachmentGet{to_vec(p.id.bytes()), std::move(p.ranges)}); },
            [](AttachmentChunkPayload& p) {
              return V4UnifiedMessage(V4AttachmentChunk{to_vec(p.id.bytes()), p.offset, ChunkBytes(std::move(p.chunk).into_vec())});
            },
            [](AttachmentErrPayload& p) { return V4UnifiedMessage(V4AttachmentErr{to_vec(p.id.bytes()), p.err}); },
            [](AttachmentAvailabilityDataPayload& p) {
              return V4UnifiedMessage(V4AttachmentAvailabilityData::from_native(std::move(p)));
            },
            [](AttachmentAvailabilityIdsPayload& p) {
              return V4UnifiedMessage(V4AttachmentAvailabilityIds::from_native(p));
            },
        },
        b->variant());
  }
  // A native Other is not refused: it goes out as a message with the tag "Other".
  return V4UnifiedMessage(V4Other{});
}

// Consumes the message: the handlers move out of v_, so its contents must not be relied on
// afterwards. Each handler spells out R because std::visit needs one common return type, and they
// return both errors and messages.
std::expected<UnifiedMessage, Error> V4UnifiedMessage::try_into_latest() && {
  using R = std::expected<UnifiedMessage, Error>;
  return std::visit(
      types::Overloaded{
          [](V4ProgressPayload& p) -> R {
            auto n = p.try_into_native();
            if (!n) return std::unexpected(invalid_payload(n.error()));
            return UnifiedMessage(DocMessage(std::move(*n)));
          },
          [](V4UpdatePayload& p) -> R {
            auto n = std::move(p).try_into_native();
            if (!n) return std::unexpected(invalid_payload(n.error()));
            return UnifiedMessage(DocMessage(std::move(*n)));
          },
          [](V4ResetPayload& p) -> R { return UnifiedMessage(DocMessage(p.into_native())); },
          [](V4DisablePayload& p) -> R { return UnifiedMessage(DocMessage(p.into_native())); },
          [](V4AttachmentGet& p) -> R {
            auto id = AttachmentId::from_bytes(p.id);
            if (!id) return std::unexpected(invalid_id(std::move(id.error())));
            return UnifiedMessage(BlobMessage(AttachmentGetPayload{std::move(*id), std::move(p.ranges)}));
          },
          [](V4AttachmentChunk& p) -> R {
            auto id = AttachmentId::from_bytes(p.id);
            if (!id) return std::unexpected(invalid_id(std::move(id.error())));
            // Owned: the unified channel lets go of its frame before the attachment half reads it.
            auto view = p.chunk.view();
            return UnifiedMessage(BlobMessage(AttachmentChunkPayload{
                std::move(*id), p.offset, MessageBytes(std::vector<std::uint8_t>(view.begin(), view.end()))}));
          },
          [](V4AttachmentErr& p) -> R {
            auto id = AttachmentId::from_bytes(p.id);
            if (!id) return std::unexpected(invalid_id(std::move(id.error())));
            return UnifiedMessage(BlobMessage(AttachmentErrPayload{std::move(*id), p.error}));
          },
          [](V4AttachmentAvailabilityData& p) -> R { return UnifiedMessage(BlobMessage(std::move(p).into_native())); },
          [](V4AttachmentAvailabilityIds& p) -> R {
            auto n = p.try_into_native();
            if (!n) return std::unexpected(invalid_id(std::move(n.error())));
            return UnifiedMessage(BlobMessage(std::move(*n)));
          },
          [](V4Other&) -> R { return UnifiedMessage::other(); },
      },
      v_);
}

std::string_view V4UnifiedMessage::tag() const {
  // Indexed by position in Variant, so the two lists must change together.
  // V4AttachmentAvailabilityData is alternative 7 and gives "F"; swapping two entries would send
  // one kind under another's tag.
  static constexpr std::string_view kTags[] = {"p", "u", "r", "d", "g", "c", "e", "F", "f", "Other"};
  return kTags[v_.index()];
}

void V4UnifiedMessage::write_cbor(cbor::Writer& w) const {
  std::visit(
      types::Overloaded{
          [&](const V4AttachmentGet& p) {
            // The entry count is written before the entries, so here and in each handler below it
            // must equal the number of key and value pairs that follow: "m", "id" and "r" make 3.
            w.map(3);
            w.text("m");
            w.text(tag());
            w.text("id");
            w.bytes(p.id);
            w.text("r");
            // Ranges {0, 5} and {9, 12} are written as [[0, 5], [9, 12]]; no ranges gives an empty
            // array, with the "r" entry still present.
            w.array(p.ranges.size());
            for (const auto& [a, b] : p.ranges) {
              w.array(2);
              w.u64(a);
              w.u64(b);
            }
          },
          [&](const V4AttachmentChunk& p) {
            w.map(4);
            w.text("m");
            w.text(tag());
            w.text("id");
            w.bytes(p.id);
            w.text("o");
            w.u64(p.offset);
            w.text("c");
            w.bytes(p.chunk.view());
          },
          [&](const V4AttachmentErr& p) {
            w.map(3);
            w.text("m");
            w.text(tag());
            w.text("id");
            w.bytes(p.id);
            w.text("e");
            // This text must be one of kErrKinds, or read_err on the other side rejects the
            // message.
            w.text(to_string(p.error));
          },
          [&](const V4AttachmentAvailabilityData& p) {
            w.map(2);
            w.text("m");
            w.text(tag());
            w.text("d");
            w.bytes(p.data.data());
          },
          [&](const V4AttachmentAvailabilityIds& p) {
            w.map(2);
            w.text("m");
            w.text(tag());
            w.text("i");
            w.array(p.ids.size());
            for (const auto& id : p.ids) w.bytes(id);
          },
          [&](const V4Other&) {
            // Reads back as Other because read_cbor has no test for this tag and falls through to
            // its last return.
            w.map(1);
            w.text("m");
            w.text(tag());
          },
          [&](const auto& doc_payload) {
            // The generic handler takes the four doc-sync payloads, since the exact overloads
            // above win for the rest. One is added for "m", so a payload with 3 fields opens a map
            // of 4. field_count must agree with what write_fields emits.
            w.map(doc_payload.field_count() + 1);
            w.text("m");
            w.text(tag());
            doc_payload.write_fields(w);
          },
      },
      v_);
}

std::expected<V4UnifiedMessage, cbor::Error> V4UnifiedMessage::read_cbor(cbor::Reader& r, const cbor::Item& head) {
  // The whole map is gathered before the kind is known, which is why "m" need not come first.
  PEER_MSG_TRY(m, MapEntries::read(r, head, "internally tagged enum V4UnifiedMessage"));
  // A missing "m" is an error, whereas an unknown text under it is not.
  PEER_MSG_TRY(tag_raw, m.require("m"));
  PEER_MSG_TRY(tag, wire::text(tag_raw, m.options()));
  if (tag == "p") return read_doc<V4ProgressPayload>(m);
  if (tag == "u") return read_doc<V4UpdatePayload>(m);
  if (tag == "r") return read_doc<V4ResetPayload>(m);
  if (tag == "d") return read_doc<V4DisablePayload>(m);
  if (tag == "g") return read_get(m);
  if (tag == "c") return read_chunk(m);
  if (tag == "e") return read_err(m);
  // Case matters here: "F" carries one filter under "d", "f" a list of ids under "i".
  if (tag == "F") return read_filter(m);
  if (tag == "f") return read_availability(m);
  // A newer peer's kind: whatever else the map holds is not ours to read.
  return V4UnifiedMessage(V4Other{});
}

#undef PEER_MSG_TRY

}  // namespace zelto::peer::service::message
