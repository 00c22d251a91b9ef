/*
 * Turns one received payload into a native message, stopping at the first failure and tagging it
 * with the step reached. JSON is transcoded into the caller's buffer first, so a single CBOR path
 * reads every accepted frame. The message's kind then supplies the label for the byte histograms.
 */
#include "peer/service/replication/frame.h"

#include <utility>

#include "cbor/reader.h"
#include "peer/service/message/compat.h"
#include "sync_docs/message/wire_map.h"
#include "tlv/envelope.h"
#include "tlv/packagers/errors.h"
#include "tlv/packaging.h"

namespace zelto::peer::service::replication {

namespace {

using tlv::packagers::errors::SerializationError;
using tlv::packagers::errors::SerializationFormat;

// Goes through the TLV error type, as a failed unpackage does below, so all these texts are worded
// by one conversion.
FrameError envelope_failure(SerializationError e) {
  return FrameError{FrameStep::Envelope, tlv::packagers::errors::to_tlv_error(std::move(e)).message()};
}

}  // namespace

std::expected<message::UnifiedMessage, FrameError> read_frame(std::span<const std::uint8_t> frame,
                                                              std::vector<std::uint8_t>& scratch) {
  auto envelope = tlv::decode_strict(frame);
  if (!envelope) return std::unexpected(FrameError{FrameStep::Tlv, envelope.error().message()});

  // What the envelope's value is read as: in place, so a value that would first have to be
  // unpacked is not a frame a peer writes.
  if (auto u = tlv::unpackage(*envelope); !u) {
    return std::unexpected(
        FrameError{FrameStep::Envelope, tlv::packagers::errors::to_tlv_error(std::move(u.error())).message()});
  }
  // Owned bytes would belong to the local envelope and die on return, while the message may still
  // borrow from them.
  if (envelope->value.is_owned()) {
    return std::unexpected(
        FrameError{FrameStep::Envelope, tlv::Error::deserialization_message("TLV data is owned, not referenced").message()});
  }
  std::span<const std::uint8_t> value = envelope->value.bytes();
  switch (envelope->primary()) {
    case tlv::TypeTag::JSON: {
      auto cbor = sync_docs::message::wire::json_to_cbor(
          std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
      if (!cbor) return std::unexpected(envelope_failure(SerializationError::cbor(std::move(cbor.error()))));
      // The bytes must move to the caller's buffer before value points at them; the local result
      // ends with this case.
      scratch = std::move(*cbor);
      value = scratch;
      break;
    }
    case tlv::TypeTag::CBOR:
    case tlv::TypeTag::ZeltoDocumentIdCBORV1: break;
    case tlv::TypeTag::ARKV: return std::unexpected(envelope_failure(SerializationError::unsupported(SerializationFormat::ARKV)));
    default: return std::unexpected(envelope_failure(SerializationError::not_a_serialization_format()));
  }

  cbor::Reader reader(value);
  auto head = reader.next();
  if (!head) return std::unexpected(envelope_failure(SerializationError::cbor(std::move(head.error()))));
  auto compat = message::CompatMessage::read_cbor(reader, *head);
  if (!compat) return std::unexpected(envelope_failure(SerializationError::cbor(std::move(compat.error()))));
  // Leftovers inside the value are refused, unlike bytes after the envelope: 61 6E reads, 61 6E 00
  // does not.
  if (auto f = reader.finish(); !f) return std::unexpected(envelope_failure(SerializationError::cbor(std::move(f.error()))));

  // Runs only after the whole value was read, so a legacy version with trailing bytes reports
  // Envelope, not Conversion.
  auto native = std::move(*compat).try_into_latest();
  if (!native) return std::unexpected(FrameError{FrameStep::Conversion, native.error().message()});
  return std::move(*native);
}

// Ask before moving the message into the session or encoder. The labels are literals, so they
// outlive it.
std::optional<std::string_view> sync_type(const message::UnifiedMessage& m) noexcept {
  if (m.doc() != nullptr) return "doc";
  if (m.blob() != nullptr) return "blob";
  return std::nullopt;
}

}  // namespace zelto::peer::service::replication
