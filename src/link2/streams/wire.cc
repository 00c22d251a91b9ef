/*
 * Turns messages into frames and back: a type byte, a bev64 length, then the payload. Received
 * chunks collect in a ChunkQueue, its `take_frame` lifts out a frame once all its bytes are there,
 * and ControlDecoder builds control messages from those frames. Across these decoders an error
 * means the input cannot be accepted, while an empty optional means more bytes are needed and the
 * partial frame stays where it is.
 */
#include "link2/streams/wire.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "bev64/bev64.h"

namespace zelto::link2::streams::wire {

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidMessage:
      return fmt::format("The message of type {} has an invalid payload: {}", type, detail);
    case Kind::UnknownType:
      return fmt::format("Message of unknown type {} with payload: {}", type, detail);
    case Kind::ProtocolViolation:
      return fmt::format("Protocol Violation: {}", detail);
    case Kind::MessageTooBig:
      return fmt::format(
          "The message exceeded the maximum size (2^32 - 6 bytes on reliable streams, MTU on unreliable ones), "
          "requesting {}B.",
          detail);
    case Kind::Decompress:
      return fmt::format("Message of type {} failed to decompress: {}", type, detail);
  }
  return detail;
}

std::expected<void, DecodeError> encode(std::uint8_t type, std::span<const std::uint8_t> payload, Bytes& out) {
  // Checked before anything is written, so a refused payload leaves `out` unchanged.
  if (payload.size() >= (1ull << 32))
    return std::unexpected(DecodeError{DecodeError::Kind::MessageTooBig, type, "4294967295"});
  out.reserve(out.size() + payload.size() + kMaxHeader);
  out.push_back(type);
  bev64::encode_append(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

// Gives the payload length and the header size, without needing the payload itself. The header
// size counts the type byte, so a 2-byte length gives 3.
std::expected<std::optional<std::pair<std::uint64_t, std::size_t>>, DecodeError> decode_header(
    std::span<const std::uint8_t> in) {
  // The second byte is needed because it tells how wide the length is.
  if (in.size() < 2) return std::nullopt;
  const std::size_t len_bytes = bev64::encoded_len_from_first(in[1]);
  // A length below 2^32 takes at most five bytes; a wider one can only announce a frame that
  // never fits, so it is refused at once instead of waited for.
  if (len_bytes > 5)
    return std::unexpected(DecodeError{DecodeError::Kind::ProtocolViolation, in[0], "frame length wider than 5 bytes"});
  if (in.size() < 1 + len_bytes) return std::nullopt;
  auto v = bev64::decode_slice(in.subspan(1, len_bytes));
  if (!v) return std::nullopt;
  // Reading hands flow-control credit back, so a frame is refused once its length is known to be
  // more than a stream may buffer, not after the bytes arrived.
  if (v->first > kMaxReceivedPayload)
    return std::unexpected(DecodeError{DecodeError::Kind::MessageTooBig, in[0], std::to_string(v->first)});
  return std::pair{v->first, 1 + len_bytes};
}

// Moves `in` past the frame only on success, so the caller can try again from the same start with
// more bytes.
std::expected<std::optional<Frame>, DecodeError> take_frame(std::span<const std::uint8_t>& in) {
  auto h = decode_header(in);
  if (!h) return std::unexpected(h.error());
  if (!*h) return std::nullopt;
  auto [len, hdr] = **h;
  // The header was decoded from `in`, so `hdr` cannot exceed its size and the subtraction cannot
  // wrap.
  if (in.size() - hdr < len) return std::nullopt;
  Frame f{in[0], Bytes(in.begin() + static_cast<std::ptrdiff_t>(hdr), in.begin() + static_cast<std::ptrdiff_t>(hdr + len))};
  in = in.subspan(hdr + len);
  return f;
}

void ChunkQueue::push(Bytes chunk) {
  // Queued chunks are never empty, so a queue with chunks in it has unread bytes.
  if (chunk.empty()) return;
  total_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

void ChunkQueue::clear() {
  chunks_.clear();
  front_offset_ = 0;
  total_ = 0;
}

// Peeks across chunk borders without consuming. The offset applies to the first chunk only, hence
// its reset to 0 after that one.
void ChunkQueue::copy_front(std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  std::size_t offset = front_offset_;
  for (const auto& c : chunks_) {
    if (done == out.size()) break;
    std::size_t n = std::min(out.size() - done, c.size() - offset);
    std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
    offset = 0;
  }
}

// The caller must not ask for more than `total_`, since the loop takes the front chunk without
// checking that there is one. With chunks of 3 and 5 bytes and an offset of 1, `take(4)` uses 2
// bytes of the first, drops it, then takes 2 of the second; the offset is then 2 and `total_` 3.
Bytes ChunkQueue::take(std::size_t n) {
  Bytes out;
  out.reserve(n);
  while (n > 0) {
    Bytes& c = chunks_.front();
    std::size_t avail = c.size() - front_offset_;
    std::size_t k = std::min(n, avail);
    out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(front_offset_),
               c.begin() + static_cast<std::ptrdiff_t>(front_offset_ + k));
    n -= k;
    total_ -= k;
    front_offset_ += k;
    if (front_offset_ == c.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  return out;
}

std::expected<std::optional<Frame>, DecodeError> ChunkQueue::take_frame() {
  std::array<std::uint8_t, kMaxHeader> head{};
  const std::size_t n = std::min(total_, kMaxHeader);
  // The header may straddle chunks, so it is copied into one small array. Nothing is consumed
  // until the whole frame has arrived.
  copy_front(std::span(head.data(), n));
  auto h = decode_header(std::span<const std::uint8_t>(head.data(), n));
  if (!h) return std::unexpected(h.error());
  if (!*h) return std::nullopt;
  auto [len, hdr] = **h;
  if (total_ - hdr < len) return std::nullopt;
  const std::uint8_t type = head[0];
  (void)take(hdr);
  return Frame{type, take(static_cast<std::size_t>(len))};
}

// The encoded id shows its own width, so the topic can fill the rest of the payload without a
// length; ControlDecoder splits it at the same place.
void encode_open_unreliable(std::uint64_t id, const Topic& topic, Bytes& out) {
  Bytes payload;
  bev64::encode_append(id, payload);
  payload.insert(payload.end(), topic.view().begin(), topic.view().end());
  (void)encode(kOpenStream, payload, out);
}

void encode_id_frame(std::uint8_t type, std::uint64_t id, Bytes& out) {
  Bytes payload;
  bev64::encode_append(id, payload);
  (void)encode(type, payload, out);
}

namespace {
DecodeError invalid(const Frame& f) {
  std::string shown;
  // Bytes are shown in hex, so 1 and 255 become \x01\xff and the message stays printable.
  for (auto b : f.payload) shown += fmt::format("\\x{:02x}", b);
  return DecodeError{DecodeError::Kind::InvalidMessage, f.type, "b\"" + shown + "\""};
}

// A payload that is exactly one stream id.
std::optional<std::uint64_t> lone_id(const Frame& f) {
  auto v = bev64::decode_slice(f.payload);
  // The id has to use up the payload: bytes left over make the message invalid.
  if (!v || v->second != f.payload.size()) return std::nullopt;
  return v->first;
}
}  // namespace

// Loops because an arguments frame yields no message of its own. A frame found invalid has already
// left the queue when the error is returned.
std::expected<std::optional<ControlMessage>, DecodeError> ControlDecoder::decode(ChunkQueue& in) {
  for (;;) {
    auto f = in.take_frame();
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::nullopt;
    Frame& frame = **f;
    switch (frame.type) {
      case kArguments:
        // Arguments come before the message they belong to. Kept as a member, they survive a
        // return for more bytes; a second arguments frame replaces the first.
        arguments_ = std::move(frame.payload);
        continue;
      case kOpenStream:
      case kOptimisticOpenStream: {
        auto v = bev64::decode_slice(frame.payload);
        if (!v) return std::unexpected(invalid(frame));
        auto topic = Topic::try_from(std::span<const std::uint8_t>(frame.payload).subspan(v->second));
        if (!topic) return std::unexpected(invalid(frame));
        // The exchange hands the arguments over and clears them, so they cannot attach to a later
        // message as well.
        return ControlMessage{OpenUnreliable{v->first, *topic, std::exchange(arguments_, std::nullopt),
                                             frame.type == kOptimisticOpenStream}};
      }
      case kAcceptUnreliable: {
        auto id = lone_id(frame);
        if (!id) return std::unexpected(invalid(frame));
        return ControlMessage{AcceptUnreliable{*id, std::exchange(arguments_, std::nullopt)}};
      }
      case kRefuseUnreliable: {
        auto id = lone_id(frame);
        if (!id) return std::unexpected(invalid(frame));
        return ControlMessage{RefuseUnreliable{*id}};
      }
      case kCloseUnreliable: {
        auto id = lone_id(frame);
        if (!id) return std::unexpected(invalid(frame));
        return ControlMessage{CloseUnreliable{*id}};
      }
      default: {
        DecodeError e{DecodeError::Kind::UnknownType, frame.type, ""};
        return std::unexpected(e);
      }
    }
  }
}

}  // namespace zelto::link2::streams::wire
