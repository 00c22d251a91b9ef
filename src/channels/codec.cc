#include "channels/codec.h"

#include <algorithm>
#include <array>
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

// The header of a message whose CBOR is `body` bytes long, written into the `room` bytes in
// front of that CBOR; where the message begins.
std::size_t write_header(std::span<std::uint8_t> room, std::size_t body) {
  tlv::Header header(std::nullopt, {tlv::TypeTag::CBOR}, body);
  std::vector<std::uint8_t> head;
  tlv::encode_to_writer(header, head);
  // Writing the header in front of the CBOR is this encoder's wrapping of the message into its
  // TLV: a header that does not fit is that wrapping failing.
  if (head.size() > kHeaderRoom || head.size() > room.size()) {
    zelto::panic("channel message should be properly serialized to a TLV");
  }
  const std::size_t start = room.size() - head.size();
  std::copy(head.begin(), head.end(), room.begin() + static_cast<std::ptrdiff_t>(start));
  return start;
}

// `out` from `body_at` on is the CBOR, with at least kHeaderRoom bytes free in front of it: the
// header goes there, and the message is the header and the CBOR.
SharedBytes with_header(std::vector<std::uint8_t> out, std::size_t body_at) {
  const std::size_t body = out.size() - body_at;
  const std::size_t start = write_header(std::span<std::uint8_t>(out.data(), body_at), body);
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
  return SharedBytes(std::move(buffer), start, body_at - start + body);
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

std::expected<multiplexer::GatherBytes, CompressionError> encode_compressed_payload(StatefulCompressor& compressor,
                                                                                    const SharedBytes& data,
                                                                                    std::uint64_t receiver_conn_id,
                                                                                    std::uint64_t sequence) {
  // The compressed data goes after room for the header and the CBOR in front of it, whose
  // length depends on the compressed size; both are then written back to back before it.
  constexpr std::size_t kRoom = kHeaderRoom + wire::kMaxPayloadHead;
  // Never zero-filled: the encoder writes the data, the heads are written in front of it.
  base::UninitBytes out(kRoom);
  std::vector<StatefulCompressor::StoredBlock> stored;
  if (auto ok = compressor.compress_append(data.span(), out, &stored); !ok) return std::unexpected(std::move(ok.error()));
  std::size_t left_in_place = 0;
  for (const auto& s : stored) left_in_place += s.len;
  // Compressing reads every byte it does not leave in place into the message: its one copy here.
  multiplexer::count_copied(multiplexer::CopyDirection::Send, data.size() - left_in_place);
  const std::size_t compressed = out.size() - kRoom + left_in_place;
  std::vector<std::uint8_t> cbor;
  wire::write_payload_head(receiver_conn_id, sequence, compressed, cbor);
  if (cbor.size() > wire::kMaxPayloadHead) zelto::panic("a payload message's CBOR head should fit its room");
  const std::size_t at = kRoom - cbor.size();
  std::copy(cbor.begin(), cbor.end(), out.data() + at);
  const std::size_t start = write_header(std::span<std::uint8_t>(out.data(), at), cbor.size() + compressed);
  const std::size_t whole = out.size();
  const SharedBytes own(std::move(out), whole);
  // The encoder's bytes up to each stored block, the block where it lies, and what follows.
  multiplexer::GatherBytes message;
  std::size_t from = start;
  for (const auto& s : stored) {
    message.push_back(own.slice(from, s.at - from));
    message.push_back(data.slice(s.from, s.len));
    from = s.at;
  }
  message.push_back(own.slice(from, whole - from));
  return message;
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

namespace {
// The most bytes the envelope's header and a payload's CBOR head take in front of its data.
constexpr std::size_t kMaxFront = kHeaderRoom + wire::kMaxPayloadHead;

// Reads a CBOR unsigned integer's head at `at`, moving past it.
std::optional<std::uint64_t> read_uint(std::span<const std::uint8_t> in, std::size_t& at, std::uint8_t major) {
  if (at >= in.size() || (in[at] >> 5) != major) return std::nullopt;
  const std::uint8_t info = in[at++] & 0x1f;
  if (info < 24) return info;
  if (info > 27) return std::nullopt;
  const std::size_t n = std::size_t{1} << (info - 24);
  if (in.size() - at < n) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[at++];
  return v;
}

bool expect(std::span<const std::uint8_t> in, std::size_t& at, std::initializer_list<std::uint8_t> bytes) {
  if (in.size() - at < bytes.size() || !std::equal(bytes.begin(), bytes.end(), in.begin() + at)) return false;
  at += bytes.size();
  return true;
}

// The payload message whose front (the envelope's header and the CBOR up to the data) is `front`,
// of a message `total` bytes long: its ids and where its data begins, when the front is byte for
// byte what this side writes for them. Anything else is left to the general reader, so both
// readings of a message always agree.
struct PayloadFront {
  std::uint64_t receiver_conn_id = 0;
  std::uint64_t sequence = 0;
  std::size_t data_at = 0;
};
std::optional<PayloadFront> payload_front(std::span<const std::uint8_t> front, std::size_t total) {
  for (std::size_t h = 1; h <= kHeaderRoom && h < total; ++h) {
    std::vector<std::uint8_t> header;
    tlv::encode_to_writer(tlv::Header(std::nullopt, {tlv::TypeTag::CBOR}, total - h), header);
    if (header.size() != h) continue;
    if (front.size() < h || !std::equal(header.begin(), header.end(), front.begin())) continue;
    // {"q": {"m": "p", "i": receiver, "s": sequence, "d": h'...'}}
    std::size_t at = h;
    if (!expect(front, at, {0xa1, 0x61, 'q', 0xa4, 0x61, 'm', 0x61, 'p', 0x61, 'i'})) return std::nullopt;
    auto receiver = read_uint(front, at, 0);
    if (!receiver || !expect(front, at, {0x61, 's'})) return std::nullopt;
    auto sequence = read_uint(front, at, 0);
    if (!sequence || !expect(front, at, {0x61, 'd'})) return std::nullopt;
    auto size = read_uint(front, at, 2);
    if (!size || *size != total - at) return std::nullopt;
    std::vector<std::uint8_t> head;
    wire::write_payload_head(*receiver, *sequence, static_cast<std::size_t>(*size), head);
    if (head.size() != at - h || !std::equal(head.begin(), head.end(), front.begin() + static_cast<std::ptrdiff_t>(h)))
      return std::nullopt;
    return PayloadFront{*receiver, *sequence, at};
  }
  return std::nullopt;
}
}  // namespace

Received receive_channel_message(std::span<const SharedBytes> chunks) {
  if (chunks.size() == 1) return receive_channel_message(chunks.front());
  std::size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  // The front may straddle chunk ends: only it is gathered into one place.
  std::array<std::uint8_t, kMaxFront> gathered{};
  std::size_t have = 0;
  for (const auto& c : chunks) {
    if (have == gathered.size()) break;
    const std::size_t n = std::min(c.size(), gathered.size() - have);
    std::copy_n(c.span().begin(), n, gathered.begin() + static_cast<std::ptrdiff_t>(have));
    have += n;
  }
  multiplexer::count_copied(multiplexer::CopyDirection::Receive, have);
  if (auto front = payload_front(std::span<const std::uint8_t>(gathered.data(), have), total)) {
    Received::SplitPayload split{front->receiver_conn_id, front->sequence, {}};
    split.data.reserve(chunks.size());
    std::size_t skip = front->data_at;
    for (const auto& c : chunks) {
      if (skip >= c.size()) {
        skip -= c.size();
        continue;
      }
      split.data.push_back(c.slice(skip, c.size() - skip));
      skip = 0;
    }
    return Received{std::move(split)};
  }
  return receive_channel_message(multiplexer::joined(chunks));
}

}  // namespace zelto::channels
