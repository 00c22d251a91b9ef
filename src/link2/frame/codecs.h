#pragma once
// The decoders of each kind of link stream over the frame layer: data messages on reliable
// streams and in datagrams, control messages on the control stream, the opening handshake of a
// reliable stream, and the frame filter of the field-sync stages.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <variant>

#include "link2/compression/compression.h"
#include "link2/frame/decode_error.h"
#include "link2/frame/defrag_read.h"
#include "link2/frame/frame.h"
#include "link2/frame/shared_bytes.h"
#include "link2/frame/topic.h"

namespace zelto::link2::frame {

// The data messages of one reliable stream: Datagram frames, decompressed once the stream's
// compressor is installed. Nothing (no value) means no whole frame yet.
class ReliableStreamCodec {
 public:
  explicit ReliableStreamCodec(std::uint64_t max_frame_len = kMaxReceivedFrameLen) : max_frame_len_(max_frame_len) {}

  // Shared with the stream's sending path: one compressor serves both directions.
  std::shared_ptr<compression::Compressor> compressor;

  // An UnknownType of an optional type may be skipped (the reader goes on); any other error is
  // fatal for the stream.
  std::expected<std::optional<SharedBytes>, DecodeError> decode(DefragRead& queue);

 private:
  std::uint64_t max_frame_len_;
};

// The data message of one datagram, after its stream id: nothing when no bytes are left. A
// datagram never continues, so an incomplete frame is MessageTooBig; a reader stops decoding the
// datagram after any error.
class UnreliableStreamCodec {
 public:
  std::expected<std::optional<SharedBytes>, DecodeError> decode(SharedBytes& datagram);
};

// --- Control-stream messages. ---
struct OpenUnreliableStream {
  std::uint64_t assigned_id = 0;
  Topic topic;
  std::optional<SharedBytes> arguments;
  friend bool operator==(const OpenUnreliableStream&, const OpenUnreliableStream&) = default;
};
struct OptimisticOpenStream {
  std::uint64_t assigned_id = 0;
  Topic topic;
  friend bool operator==(const OptimisticOpenStream&, const OptimisticOpenStream&) = default;
};
struct OptimisticOpenUnreliableStream {
  OptimisticOpenStream open;
  std::optional<SharedBytes> arguments;
  friend bool operator==(const OptimisticOpenUnreliableStream&, const OptimisticOpenUnreliableStream&) = default;
};
struct AcceptUnreliableStream {
  std::uint64_t id = 0;
  std::optional<SharedBytes> arguments;
  friend bool operator==(const AcceptUnreliableStream&, const AcceptUnreliableStream&) = default;
};
struct RefuseUnreliableStream {
  std::uint64_t id = 0;
  friend bool operator==(const RefuseUnreliableStream&, const RefuseUnreliableStream&) = default;
};
struct CloseUnreliableStream {
  std::uint64_t id = 0;
  friend bool operator==(const CloseUnreliableStream&, const CloseUnreliableStream&) = default;
};
using ControlMessage = std::variant<OpenUnreliableStream, OptimisticOpenUnreliableStream, AcceptUnreliableStream,
                                    RefuseUnreliableStream, CloseUnreliableStream>;

// The control stream's messages after the field sync. An Arguments frame is held until the
// message it belongs to (an open or an accept) arrives.
class ControlStreamCodec {
 public:
  explicit ControlStreamCodec(std::uint64_t max_frame_len = kMaxReceivedFrameLen) : max_frame_len_(max_frame_len) {}

  std::expected<std::optional<ControlMessage>, DecodeError> decode(DefragRead& queue);
  bool has_pending_arguments() const { return pending_arguments_.has_value(); }

 private:
  std::uint64_t max_frame_len_;
  std::optional<SharedBytes> pending_arguments_;
};

// --- The opening handshake of a reliable stream. ---
// The opener writes [Arguments] [CompressionScheme ...] OpenStream, the acceptor answers
// [Arguments] [CompressionScheme] AcceptStream; Arguments and schemes may come in any order
// before the closing frame.
enum class HandshakeStage : std::uint8_t {
  OpenStream,      // the acceptor reads the opening request
  StreamResponse,  // the opener reads the response
};

namespace handshake {
struct NothingYet {
  friend bool operator==(const NothingYet&, const NothingYet&) = default;
};
struct ArgumentsReceived {
  SharedBytes arguments;
  friend bool operator==(const ArgumentsReceived&, const ArgumentsReceived&) = default;
};
struct CompressionSchemeReceived {
  compression::CompressionScheme scheme;
  friend bool operator==(const CompressionSchemeReceived&, const CompressionSchemeReceived&) = default;
};
// The end of the request (stage OpenStream).
struct OpenStream {
  Topic topic;
  friend bool operator==(const OpenStream&, const OpenStream&) = default;
};
// The end of the response (stage StreamResponse).
struct AcceptStream {
  friend bool operator==(const AcceptStream&, const AcceptStream&) = default;
};
// An optional frame this build does not know, skipped.
struct Skip {
  friend bool operator==(const Skip&, const Skip&) = default;
};
using Step = std::variant<NothingYet, ArgumentsReceived, CompressionSchemeReceived, OpenStream, AcceptStream, Skip>;
}  // namespace handshake

class ReliableStreamHandshakeCodec {
 public:
  explicit ReliableStreamHandshakeCodec(HandshakeStage stage, bool arguments_allowed = true,
                                        std::uint64_t max_frame_len = kMaxReceivedFrameLen)
      : stage_(stage), arguments_allowed_(arguments_allowed), max_frame_len_(max_frame_len) {}

  HandshakeStage stage() const { return stage_; }
  // Whether an Arguments frame may come; the stream's owner decides (an acceptor takes a repeated
  // one in place of the first), so decoding one leaves the flag as it is.
  bool arguments_allowed() const { return arguments_allowed_; }
  void set_arguments_allowed(bool allowed) { arguments_allowed_ = allowed; }

  // One handshake step from the front of the stream's queue.
  std::expected<handshake::Step, DecodeError> decode(DefragRead& queue);

 private:
  HandshakeStage stage_;
  bool arguments_allowed_;
  std::uint64_t max_frame_len_;
};

// Parses the payload of a CompressionScheme frame; nothing when it is malformed.
std::optional<compression::CompressionScheme> parse_compression_scheme(std::span<const std::uint8_t> payload);

// --- Field-sync stages. ---
// One decoded control-stream frame seen by a field-sync stage that accepts `accepted`: the frame
// itself when its type is accepted, nothing (skip) for an unknown optional type, UnknownType for
// an unknown mandatory one. Unknown types are counted.
std::expected<std::optional<Frame>, DecodeError> filter_stage_frame(Frame frame, std::initializer_list<TlvType> accepted);
// A frame whose payload did not decode: counted, and InvalidMessage.
DecodeError invalid_payload(const Frame& frame);

// One frame off a stream's queue, whatever its type: nothing while it is incomplete; MessageTooBig
// once it is known to pass 2^32 - 1 bytes or the bound.
std::expected<std::optional<Frame>, DecodeError> next_stream_frame(DefragRead& queue,
                                                                   std::uint64_t max_frame_len = kMaxReceivedFrameLen);
// Reads the next frame off the control stream for a field-sync stage; MessageTooBig past the bound.
std::expected<std::optional<Frame>, DecodeError> next_control_frame(DefragRead& queue,
                                                                    std::uint64_t max_frame_len = kMaxReceivedFrameLen);

// --- The frame counters. ---
enum class TlvCounter : std::uint8_t { DecodeInvalid, UnknownTypeFatal, UnknownTypeOptional };
void count(TlvCounter counter);
// Counts an unknown type under the optional or the fatal counter.
void count_unknown(TlvType ty);

}  // namespace zelto::link2::frame
