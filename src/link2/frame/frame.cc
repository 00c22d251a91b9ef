/*
 * Turns frames into bytes and back. Decoding looks at up to six bytes, lets decode_header work out
 * the type and length, and removes header and payload from the input once the whole frame is
 * there, so an error or NeedMore leaves the input as it was. The encoders that carry a payload
 * pass its bound and a writer to encode_frame, which calls begin_frame, the writer and end_frame
 * in that order; end_frame corrects the length when the writer appended less than the bound.
 */
#include "link2/frame/frame.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "bev64/bev64.h"
#include "link2/frame/defrag_read.h"
#include "logging/panic.h"

namespace zelto::link2::frame {

// Printable ASCII stays as it is, while quote and backslash are escaped so that the closing quote
// stays unambiguous. Bytes without a short escape become two hex digits: 0x01 gives \x01.
std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "b\"";
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out += static_cast<char>(b);
        } else {
          out += fmt::format("\\x{:02x}", b);
        }
    }
  }
  out += '"';
  return out;
}

// A number outside this list, 0x80 included, is shown in decimal: 0x80 gives 128.
std::string TlvType::display() const {
  switch (value) {
    case 0x00: return "Datagram";
    case 0x01: return "OpenStream";
    case 0x03: return "AcceptStream";
    case 0x04: return "AcceptUnreliableStream";
    case 0x06: return "RefuseUnreliableStream";
    case 0x07: return "CloseUnreliableStream";
    case 0x08: return "Hello";
    case 0x09: return "Ihu";
    case 0x0A: return "Arguments";
    case 0x81: return "FieldUpdate";
    default: return std::to_string(value);
  }
}

namespace {

// The header as far as the copied bytes tell it.
std::expected<TlvDecoded, DecodeError> decode_header(std::span<const std::uint8_t> head, std::size_t buffered,
                                                     TlvType* ty, std::uint64_t* payload_len, std::size_t* header_len) {
  if (head.size() < 2) return NeedMore{2, 2};
  std::uint8_t first = head[1];
  // The count of low zero bits is the number of length bytes that follow this one: 0x0b has none
  // and holds the length 5 by itself, 0x02 has one.
  std::size_t t = first == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(first));
  if (t > 4) {
    // The length would take six bytes or more: no payload below 2^32 needs that, and the header
    // could never fit the six bytes a decoder looks at.
    return std::unexpected(DecodeError::protocol_violation(
        fmt::format("Frame length prefix of {} bytes is longer than the 5 bytes a length below 2^32 needs.", t + 1)));
  }
  if (head.size() < t + 2) {
    // The bits above the marker bit are the top bits of the length. For first = 0x06, t is 1 and
    // known is 1 << 8 = 256, so the whole frame has at least 3 + 256 = 259 bytes.
    std::uint64_t known = std::uint64_t{first} >> (t + 1) << (8 * t);
    std::uint64_t lower = t + 2 + known;
    return NeedMore{lower, lower};
  }
  // head holds the t + 1 bytes that the prefix announces, so the result is read without a check.
  auto v = bev64::decode_slice(head.subspan(1, t + 1));
  std::uint64_t len = v->first;
  // Five length bytes carry 35 bits, so a length can still reach 2^32 here.
  if (len >= kPayloadLenLimit) return NeedMore{len, t + 2 + len};
  std::uint64_t whole = t + 2 + len;
  if (buffered < whole) return NeedMore{whole - buffered, whole};
  *ty = TlvType{head[0]};
  *payload_len = len;
  *header_len = t + 2;
  // Only says that a whole frame is there; the callers build the real one from the output values.
  return Frame{};
}

}  // namespace

std::expected<TlvDecoded, DecodeError> tlv_decode(DefragRead& queue) {
  std::uint8_t head[kMaxHeaderLen];
  std::size_t n = queue.peek(head);
  TlvType ty;
  std::uint64_t len = 0;
  std::size_t header_len = 0;
  auto h = decode_header(std::span<const std::uint8_t>(head, n), queue.size(), &ty, &len, &header_len);
  if (!h || std::holds_alternative<NeedMore>(*h)) return h;
  // The queue is known to hold the whole frame from here on, so take returns exactly len bytes.
  queue.advance(header_len);
  return Frame{ty, queue.take(static_cast<std::size_t>(len))};
}

std::expected<TlvDecoded, DecodeError> tlv_decode(SharedBytes& buffer) {
  auto s = buffer.span();
  TlvType ty;
  std::uint64_t len = 0;
  std::size_t header_len = 0;
  auto h = decode_header(s.first(std::min(s.size(), kMaxHeaderLen)), s.size(), &ty, &len, &header_len);
  if (!h || std::holds_alternative<NeedMore>(*h)) return h;
  // The slice comes before the advance because header_len counts from the buffer's present start.
  SharedBytes payload = buffer.slice(header_len, static_cast<std::size_t>(len));
  buffer.advance(header_len + static_cast<std::size_t>(len));
  return Frame{ty, std::move(payload)};
}

namespace detail {

std::size_t begin_frame(Bytes& out, TlvType ty, std::uint64_t bound) {
  out.reserve(out.size() + static_cast<std::size_t>(bound) + kMaxHeaderLen);
  out.push_back(ty.value);
  return bev64::encode_append(bound, out);
}

void end_frame(Bytes& out, std::size_t at, std::size_t width, std::uint64_t bound) {
  std::size_t payload_start = at + 1 + width;
  std::uint64_t real = out.size() - payload_start;
  if (real == bound) return;
  if (real > bound) zelto::panic("Upper bound was inaccurate: payload longer than its bound.");
  // The payload stays where it is because the width is kept: a bound of 300 took two length bytes,
  // and a real length of 1 is written into them as 02 01.
  auto r = bev64::encode_padded(std::span<std::uint8_t>(out.data() + at + 1, width), real);
  if (!r) zelto::panic("Upper bound was inaccurate: not enough space for true length in buffer.");
}

}  // namespace detail

namespace {
void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

std::expected<void, DecodeError> encode_id_frame(TlvType ty, std::uint64_t id, Bytes& out) {
  return encode_frame(out, ty, bev64::encode_len(id), [&](Bytes& o) { bev64::encode_append(id, o); });
}
}  // namespace

std::expected<void, DecodeError> encode_datagram(std::span<const std::uint8_t> message, Bytes& out) {
  return encode_frame(out, TlvType::Datagram, message.size(), [&](Bytes& o) { append(o, message); });
}

// The compressed size is known only after writing, so the bound decides on MessageTooBig before
// write_and_flush runs, and end_frame puts in the real length.
std::expected<void, DecodeError> encode_compressed_datagram(compression::Compressor& compressor,
                                                            std::span<const std::uint8_t> message, Bytes& out) {
  return encode_frame(out, TlvType::Datagram, compressor.max_compressed_len(message.size()),
                      [&](Bytes& o) { compressor.write_and_flush(message, o); });
}

std::expected<void, DecodeError> encode_open_stream(const Topic& topic, Bytes& out) {
  return encode_frame(out, TlvType::OpenStream, topic.size(), [&](Bytes& o) { append(o, topic.bytes()); });
}

// The topic has no length of its own: it is whatever follows the id up to the end of the frame.
std::expected<void, DecodeError> encode_open_unreliable_stream(std::uint64_t stream_id, const Topic& topic,
                                                               Bytes& out) {
  return encode_frame(out, TlvType::OpenStream, bev64::encode_len(stream_id) + topic.size(), [&](Bytes& o) {
    bev64::encode_append(stream_id, o);
    append(o, topic.bytes());
  });
}

void encode_accept_stream(Bytes& out) {
  out.push_back(TlvType::AcceptStream.value);
  // 0x01 is the BEV64 form of length 0.
  out.push_back(0x01);
}

std::expected<void, DecodeError> encode_accept_unreliable_stream(std::uint64_t stream_id, Bytes& out) {
  return encode_id_frame(TlvType::AcceptUnreliableStream, stream_id, out);
}
std::expected<void, DecodeError> encode_refuse_unreliable_stream(std::uint64_t stream_id, Bytes& out) {
  return encode_id_frame(TlvType::RefuseUnreliableStream, stream_id, out);
}
std::expected<void, DecodeError> encode_close_unreliable_stream(std::uint64_t stream_id, Bytes& out) {
  return encode_id_frame(TlvType::CloseUnreliableStream, stream_id, out);
}

std::expected<void, DecodeError> encode_arguments(std::span<const std::uint8_t> arguments, Bytes& out) {
  return encode_frame(out, TlvType::Arguments, arguments.size(), [&](Bytes& o) { append(o, arguments); });
}

std::expected<void, DecodeError> encode_compression_scheme(const compression::CompressionScheme& scheme, Bytes& out) {
  if (scheme.scheme_id.size() > 255) {
    zelto::panic("A compression scheme id is at most 255 bytes long.");
  }
  std::uint64_t bound = scheme.scheme_id.size() + scheme.arguments.size() + 1;
  return encode_frame(out, TlvType::CompressionScheme, bound, [&](Bytes& o) {
    // Leaves the payload empty although bound is 1; end_frame then rewrites the length as 0, which
    // is still one byte wide.
    if (scheme.scheme_id.empty() && scheme.arguments.empty()) return;
    o.push_back(static_cast<std::uint8_t>(scheme.scheme_id.size()));
    append(o, scheme.scheme_id);
    append(o, scheme.arguments);
  });
}

}  // namespace zelto::link2::frame
