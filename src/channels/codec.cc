#include "channels/codec.h"

#include <utility>

#include "logging/panic.h"
#include "multiplexer/copies.h"
#include "tlv/envelope.h"
#include "tlv/packagers/errors.h"
#include "tlv/packaging.h"

namespace zelto::channels {

namespace {
// Room left in front of the CBOR for the header, which is written once the CBOR's length is
// known: a header is a few bytes (the tag and the length).
constexpr std::size_t kHeaderRoom = 16;

// `out` from `body_at` on is the CBOR, with at least kHeaderRoom bytes free in front of it: the
// header goes there, and the message is the header and the CBOR.
SharedBytes with_header(std::vector<std::uint8_t> out, std::size_t body_at) {
  const std::size_t body = out.size() - body_at;
  tlv::Header header(std::nullopt, {tlv::TypeTag::CBOR}, body);
  std::vector<std::uint8_t> head;
  tlv::encode_to_writer(header, head);
  if (head.size() > kHeaderRoom || head.size() > body_at) zelto::panic("a channel message header should fit its room");
  const std::size_t start = body_at - head.size();
  std::copy(head.begin(), head.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
  return SharedBytes(std::move(buffer), start, head.size() + body);
}
}  // namespace

SharedBytes encode_channel_message(ChannelMessage message) {
  std::size_t payload = 0;
  if (const auto* p = std::get_if<ChannelPayload>(&message)) payload = p->data.size();
  wire::CompatMessage compat = wire::into_versioned(std::move(message));
  // The header goes in front of the CBOR in one buffer, as the multiplexer takes it; the CBOR is
  // written once, straight after the room for the header, so a payload is copied once here.
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderRoom + payload + 64);
  out.resize(kHeaderRoom);
  wire::write_cbor(compat, out);
  multiplexer::count_copied(multiplexer::CopyDirection::Send, payload);
  return with_header(std::move(out), kHeaderRoom);
}

std::expected<SharedBytes, CompressionError> encode_compressed_payload(StatefulCompressor& compressor,
                                                                       std::span<const std::uint8_t> data,
                                                                       std::uint64_t receiver_conn_id,
                                                                       std::uint64_t sequence) {
  // The compressed data goes after room for the header and the CBOR in front of it, whose
  // length depends on the compressed size; both are then written back to back before it.
  constexpr std::size_t kRoom = kHeaderRoom + wire::kMaxPayloadHead;
  std::vector<std::uint8_t> out(kRoom);
  if (auto ok = compressor.compress_append(data, out); !ok) return std::unexpected(std::move(ok.error()));
  // Compressing reads every byte of the payload into the message: its one copy here.
  multiplexer::count_copied(multiplexer::CopyDirection::Send, data.size());
  const std::size_t compressed = out.size() - kRoom;
  std::vector<std::uint8_t> cbor;
  wire::write_payload_head(receiver_conn_id, sequence, compressed, cbor);
  if (cbor.size() > wire::kMaxPayloadHead) zelto::panic("a payload message's CBOR head should fit its room");
  const std::size_t at = kRoom - cbor.size();
  std::copy(cbor.begin(), cbor.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return with_header(std::move(out), at);
}

namespace {
Received failure(Received::Failure::Stage stage, std::string error) {
  return Received{Received::Failure{stage, std::move(error)}};
}

std::string unsupported(tlv::packagers::errors::SerializationError e) {
  return tlv::packagers::errors::to_tlv_error(std::move(e)).message();
}
}  // namespace

Received receive_channel_message(const SharedBytes& message) {
  using Stage = Received::Failure::Stage;
  using tlv::packagers::errors::SerializationError;
  using tlv::packagers::errors::SerializationFormat;

  auto envelope = tlv::decode_strict(message.span());
  if (!envelope) return failure(Stage::Envelope, envelope.error().message());
  // Without packaging layers the value still borrows from `message`, so a payload stays a view.
  if (auto u = tlv::unpackage(*envelope); !u) {
    return failure(Stage::Value, tlv::packagers::errors::to_tlv_error(std::move(u.error())).message());
  }
  SharedBytes unpacked;
  std::span<const std::uint8_t> value = envelope->value.bytes();
  if (envelope->value.is_owned()) {
    unpacked = SharedBytes(envelope->value.take());
    value = unpacked.span();
  } else {
    unpacked = message;
  }

  std::expected<wire::CompatMessage, wire::ReadError> compat;
  switch (envelope->primary()) {
    case tlv::TypeTag::JSON: compat = wire::read_json(value); break;
    case tlv::TypeTag::CBOR:
    case tlv::TypeTag::ZeltoDocumentIdCBORV1: compat = wire::read_cbor(value, unpacked); break;
    case tlv::TypeTag::ARKV:
      return failure(Stage::Value, unsupported(SerializationError::unsupported(SerializationFormat::ARKV)));
    default: return failure(Stage::Value, unsupported(SerializationError::not_a_serialization_format()));
  }
  if (!compat) return failure(Stage::Value, std::move(compat.error().message));

  // The lossy refusal needs the sender's connection id, which only the wire form still has.
  std::optional<Received::LossyOpen> lossy;
  if (auto* r = std::get_if<wire::V1ChannelOpenRequest>(&compat->v1)) {
    lossy = Received::LossyOpen{false, r->sender_conn_id};
  } else if (auto* c = std::get_if<wire::V1ChannelOpenConcurrent>(&compat->v1)) {
    lossy = Received::LossyOpen{true, c->sender_conn_id};
  }
  auto latest = wire::try_into_latest(std::move(*compat));
  if (!latest) {
    if (latest.error().lossy_open_refusal && lossy) return Received{*lossy};
    return failure(Stage::Conversion, latest.error().message());
  }
  return Received{std::move(*latest)};
}

}  // namespace zelto::channels
