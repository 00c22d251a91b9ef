/*
 * Takes a frame through four stages: the TLV envelope is parsed and unpackaged, a JSON value is
 * turned into CBOR, the CBOR is read as a CompatMessage, and try_into_latest makes the native
 * message. The first stage that fails ends the call, so the order of the checks decides which
 * error a frame with several defects reports. Until the last step the message may point into the
 * frame or a local buffer; detach then gives it its own bytes.
 */
#include "peer/service/message/decoder.h"

#include <string_view>
#include <vector>

#include "cbor/reader.h"
#include "peer/service/message/compat.h"
#include "sync_docs/message/wire_map.h"
#include "tlv/envelope.h"
#include "tlv/packagers/errors.h"
#include "tlv/packaging.h"
#include "types/non_exhaustive.h"

namespace zelto::peer::service::message {

namespace {

using tlv::packagers::errors::SerializationError;
using tlv::packagers::errors::SerializationFormat;

Error tlv_failure(tlv::Error e) { return Error::decoding(DecodingError::tlv(std::move(e))); }
Error tlv_failure(SerializationError e) { return tlv_failure(tlv::packagers::errors::to_tlv_error(std::move(e))); }
// Wraps step by step into Kind::TLV, so broken CBOR and a broken envelope share one kind.
Error cbor_failure(cbor::Error e) { return tlv_failure(SerializationError::cbor(std::move(e))); }

// A received chunk borrows from the frame; the message must outlive it.
UnifiedMessage detach(UnifiedMessage m) {
  auto* d = m.doc();
  if (!d) return m;
  auto* u = std::get_if<sync_docs::message::UpdatePayload>(&d->variant());
  // Only a borrowed update chunk is copied here; other messages pass through unchanged.
  if (!u || !u->data().is_borrowed()) return m;
  auto owned = sync_docs::message::UpdatePayload::try_new(u->index(), u->offset(), u->total_size(), u->data().to_owned());
  // The same numbers passed the same check a moment ago.
  if (owned) *u = std::move(*owned);
  return m;
}

}  // namespace

std::expected<UnifiedMessage, Error> Decoder::decode(std::span<const std::uint8_t> frame) const {
  // Tested before the envelope is parsed, so an empty frame is IncompleteData and not a TLV error.
  if (frame.empty()) return std::unexpected(Error::incomplete_data());
  auto envelope = tlv::decode_strict(frame);
  if (!envelope) return std::unexpected(tlv_failure(std::move(envelope.error())));
  if (auto u = tlv::unpackage(*envelope); !u)
    return std::unexpected(tlv_failure(tlv::packagers::errors::to_tlv_error(std::move(u.error()))));
  // Frames are read in place; one that must first be unpacked is not a frame a peer writes.
  if (envelope->value.is_owned())
    return std::unexpected(tlv_failure(tlv::Error::deserialization_message("TLV data is owned, not referenced")));

  std::span<const std::uint8_t> value = envelope->value.bytes();
  // Declared outside the switch because `value`, and a chunk read from it, may point into this
  // buffer until detach has run.
  std::vector<std::uint8_t> transcoded;
  switch (envelope->primary()) {
    case tlv::TypeTag::JSON: {
      auto cbor = sync_docs::message::wire::json_to_cbor(
          std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
      if (!cbor) return std::unexpected(cbor_failure(std::move(cbor.error())));
      transcoded = std::move(*cbor);
      value = transcoded;
      break;
    }
    case tlv::TypeTag::CBOR:
    case tlv::TypeTag::ZeltoDocumentIdCBORV1: break;
    case tlv::TypeTag::ARKV: return std::unexpected(tlv_failure(SerializationError::unsupported(SerializationFormat::ARKV)));
    default: return std::unexpected(tlv_failure(SerializationError::not_a_serialization_format()));
  }

  cbor::Reader reader(value);
  auto envelope_value = types::read_non_exhaustive<CompatMessage>(
      reader, [](cbor::Reader& sub) -> std::expected<CompatMessage, cbor::Error> {
        auto head = sub.next();
        if (!head) return std::unexpected(std::move(head.error()));
        return CompatMessage::read_cbor(sub, *head);
      });
  if (!envelope_value) return std::unexpected(cbor_failure(std::move(envelope_value.error())));
  // Runs before the is_known test: an unknown version followed by stray bytes is a CBOR error, not
  // UnknownCompatVersion.
  if (auto f = reader.finish(); !f) return std::unexpected(cbor_failure(std::move(f.error())));
  if (!envelope_value->is_known()) return std::unexpected(Error::decoding(DecodingError::unknown_compat_version()));

  auto message = std::move(*envelope_value->get()).try_into_latest();
  if (!message) return std::unexpected(std::move(message.error()));
  return detach(std::move(*message));
}

}  // namespace zelto::peer::service::message
