#include "link2/frame/codecs.h"

#include <algorithm>

#include <fmt/format.h>

#include "bev64/bev64.h"
#include "link2/metrics/link_metrics.h"
#include "metrics/handles.h"
#include "metrics/metadata.h"

namespace zelto::link2::frame {

namespace {

// Indexed by `TlvCounter`.
metrics::MetricsCounter* const kCounters[3] = {
    &link2::metrics::TLV_DECODE_INVALID,
    &link2::metrics::TLV_UNKNOWN_TYPE_FATAL,
    &link2::metrics::TLV_UNKNOWN_TYPE_OPTIONAL,
};

DecodeError unknown(Frame frame) {
  count_unknown(frame.ty);
  return DecodeError::unknown_type(frame.ty, std::move(frame.payload));
}

// A payload that is exactly one BEV64 number.
std::optional<std::uint64_t> only_id(const SharedBytes& payload) {
  auto v = bev64::decode_slice(payload.span());
  if (!v || v->second != payload.size()) return std::nullopt;
  return v->first;
}

// A payload of a BEV64 id followed by a valid topic.
std::optional<std::pair<std::uint64_t, Topic>> id_and_topic(const SharedBytes& payload) {
  auto v = bev64::decode_slice(payload.span());
  if (!v) return std::nullopt;
  auto topic = Topic::try_from(payload.span().subspan(v->second));
  if (!topic) return std::nullopt;
  return std::pair{v->first, *topic};
}

}  // namespace

// One frame for a stream decoder: nothing while it is incomplete; MessageTooBig once it is known
// to pass 2^32 - 1 bytes or the decoder's own bound.
std::expected<std::optional<Frame>, DecodeError> next_stream_frame(DefragRead& queue, std::uint64_t max_frame_len) {
  auto r = tlv_decode(queue);
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto* more = std::get_if<NeedMore>(&*r)) {
    if (more->count >= kTooBigCount) return std::unexpected(DecodeError::message_too_big(more->count));
    if (more->frame_len > max_frame_len) return std::unexpected(DecodeError::message_too_big(more->frame_len));
    return std::nullopt;
  }
  return std::get<Frame>(std::move(*r));
}


void count(TlvCounter counter) { kCounters[static_cast<std::size_t>(counter)]->increment(1); }

void count_unknown(TlvType ty) {
  count(ty.optional() ? TlvCounter::UnknownTypeOptional : TlvCounter::UnknownTypeFatal);
}

DecodeError invalid_payload(const Frame& frame) {
  count(TlvCounter::DecodeInvalid);
  return DecodeError::invalid_message(frame.ty, frame.payload);
}

std::expected<std::optional<SharedBytes>, DecodeError> ReliableStreamCodec::decode(DefragRead& queue) {
  auto f = next_stream_frame(queue, max_frame_len_);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!*f) return std::nullopt;
  Frame frame = std::move(**f);
  if (frame.ty != TlvType::Datagram) return std::unexpected(unknown(std::move(frame)));
  if (!compressor) return std::optional<SharedBytes>(std::move(frame.payload));
  Bytes out;
  if (auto r = compressor->read(frame.payload.span(), out); !r) {
    return std::unexpected(DecodeError::decompress(frame.ty, std::move(r.error())));
  }
  return std::optional<SharedBytes>(SharedBytes(std::move(out)));
}

std::expected<std::optional<SharedBytes>, DecodeError> UnreliableStreamCodec::decode(SharedBytes& datagram) {
  if (datagram.empty()) return std::nullopt;
  auto r = tlv_decode(datagram);
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto* more = std::get_if<NeedMore>(&*r)) return std::unexpected(DecodeError::message_too_big(more->count));
  Frame frame = std::get<Frame>(std::move(*r));
  if (frame.ty != TlvType::Datagram) return std::unexpected(unknown(std::move(frame)));
  return std::optional<SharedBytes>(std::move(frame.payload));
}

std::expected<std::optional<ControlMessage>, DecodeError> ControlStreamCodec::decode(DefragRead& queue) {
  for (;;) {
    auto f = next_stream_frame(queue, max_frame_len_);
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) return std::nullopt;
    Frame frame = std::move(**f);
    std::expected<ControlMessage, DecodeError> result = std::unexpected(DecodeError::protocol_violation(""));
    switch (frame.ty.value) {
      case TlvType::Arguments.value:
        if (pending_arguments_) {
          return std::unexpected(
              DecodeError::protocol_violation("Received Arguments, but unconsumed Arguments still existed."));
        }
        pending_arguments_ = std::move(frame.payload);
        continue;
      case TlvType::OpenStream.value:
      case TlvType::OptimisticOpenUnreliableStream.value: {
        auto v = id_and_topic(frame.payload);
        if (!v) return std::unexpected(invalid_payload(frame));
        if (frame.ty == TlvType::OpenStream) {
          return ControlMessage(OpenUnreliableStream{v->first, v->second, std::exchange(pending_arguments_, {})});
        }
        return ControlMessage(OptimisticOpenUnreliableStream{OptimisticOpenStream{v->first, v->second},
                                                             std::exchange(pending_arguments_, {})});
      }
      case TlvType::AcceptUnreliableStream.value: {
        auto id = only_id(frame.payload);
        if (!id) return std::unexpected(invalid_payload(frame));
        return ControlMessage(AcceptUnreliableStream{*id, std::exchange(pending_arguments_, {})});
      }
      case TlvType::RefuseUnreliableStream.value:
      case TlvType::CloseUnreliableStream.value: {
        auto id = only_id(frame.payload);
        if (!id) return std::unexpected(invalid_payload(frame));
        if (frame.ty == TlvType::RefuseUnreliableStream) {
          result = ControlMessage(RefuseUnreliableStream{*id});
        } else {
          result = ControlMessage(CloseUnreliableStream{*id});
        }
        break;
      }
      default: result = std::unexpected(unknown(frame)); break;
    }
    // Arguments belong to the message that follows them; one that takes none leaves them over.
    if (pending_arguments_) {
      pending_arguments_.reset();
      return std::unexpected(DecodeError::protocol_violation(fmt::format(
          "Unconsumed Arguments still existed after decoding a message of type {}.", frame.ty.display())));
    }
    if (!result) return std::unexpected(std::move(result.error()));
    return std::optional<ControlMessage>(std::move(*result));
  }
}

std::optional<compression::CompressionScheme> parse_compression_scheme(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return compression::CompressionScheme{};
  std::size_t n = payload[0];
  if (n + 1 > payload.size()) return std::nullopt;
  compression::CompressionScheme s;
  s.scheme_id.assign(payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  s.arguments.assign(payload.begin() + 1 + static_cast<std::ptrdiff_t>(n), payload.end());
  return s;
}

std::expected<handshake::Step, DecodeError> ReliableStreamHandshakeCodec::decode(DefragRead& queue) {
  auto f = next_stream_frame(queue, max_frame_len_);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!*f) return handshake::NothingYet{};
  Frame frame = std::move(**f);
  if (frame.ty == TlvType::Arguments) {
    if (!arguments_allowed_) {
      return std::unexpected(
          DecodeError::protocol_violation("Received unexpected Arguments TLV during reliable stream handshake."));
    }
    return handshake::ArgumentsReceived{std::move(frame.payload)};
  }
  if (frame.ty == TlvType::CompressionScheme) {
    auto s = parse_compression_scheme(frame.payload.span());
    if (!s) return std::unexpected(invalid_payload(frame));
    return handshake::CompressionSchemeReceived{std::move(*s)};
  }
  if (stage_ == HandshakeStage::OpenStream && frame.ty == TlvType::OpenStream) {
    auto topic = Topic::try_from(frame.payload.span());
    if (!topic) return std::unexpected(invalid_payload(frame));
    return handshake::OpenStream{*topic};
  }
  if (stage_ == HandshakeStage::StreamResponse && frame.ty == TlvType::AcceptStream) {
    return handshake::AcceptStream{};
  }
  if (frame.ty.optional()) {
    count_unknown(frame.ty);
    return handshake::Skip{};
  }
  return std::unexpected(unknown(std::move(frame)));
}

std::expected<std::optional<Frame>, DecodeError> filter_stage_frame(Frame frame,
                                                                    std::initializer_list<TlvType> accepted) {
  if (std::find(accepted.begin(), accepted.end(), frame.ty) != accepted.end()) {
    return std::optional<Frame>(std::move(frame));
  }
  if (frame.ty.optional()) {
    count_unknown(frame.ty);
    return std::nullopt;
  }
  return std::unexpected(unknown(std::move(frame)));
}

std::expected<std::optional<Frame>, DecodeError> next_control_frame(DefragRead& queue, std::uint64_t max_frame_len) {
  return next_stream_frame(queue, max_frame_len);
}

}  // namespace zelto::link2::frame
