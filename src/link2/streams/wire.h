#pragma once
// The link frames as the stream code writes and reads them: one type byte, a BEV64 payload
// length, the payload; the control-stream messages of unreliable streams; and the queue of
// received chunks a stream's frames are cut from.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "link2/frame/frame.h"
#include "link2/streams/datastream.h"

namespace zelto::link2::streams::wire {

enum : std::uint8_t {
  kDatagram = 0x00,
  kOpenStream = 0x01,
  kOptimisticOpenStream = 0x02,
  kAcceptStream = 0x03,
  kAcceptUnreliable = 0x04,
  kRefuseUnreliable = 0x06,
  kCloseUnreliable = 0x07,
  kArguments = 0x0A,
  kCompressionScheme = 0x80,
};
inline bool is_optional(std::uint8_t type) { return (type & 0x80) != 0; }

// Lengths travel below 2^32, so a header is at most 6 bytes.
inline constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFull - 6;
inline constexpr std::size_t kMaxHeader = 6;
// The longest payload a peer may send in one frame; longer ones are refused as too big.
inline constexpr std::uint64_t kMaxReceivedPayload = frame::kMaxReceivedFrameLen;

struct Frame {
  std::uint8_t type = 0;
  Bytes payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct DecodeError {
  enum class Kind { InvalidMessage, UnknownType, ProtocolViolation, MessageTooBig, Decompress };
  Kind kind;
  std::uint8_t type = 0;
  std::string detail;
  // Optional frame types this side does not know are skipped; nothing else is.
  bool recoverable() const { return kind == Kind::UnknownType && is_optional(type); }
  std::string message() const;
};

// Appends one frame; fails (appending nothing) when the payload cannot be framed.
std::expected<void, DecodeError> encode(std::uint8_t type, std::span<const std::uint8_t> payload, Bytes& out);

// The header of the frame at the front of `in`: payload length and header size; nothing while
// incomplete.
std::expected<std::optional<std::pair<std::uint64_t, std::size_t>>, DecodeError> decode_header(
    std::span<const std::uint8_t> in);

// Takes one frame off the front of a contiguous buffer (a datagram); nothing when the buffer
// ends inside it.
std::expected<std::optional<Frame>, DecodeError> take_frame(std::span<const std::uint8_t>& in);

// A stream's received bytes, as the chunks QUIC delivered them.
class ChunkQueue {
 public:
  void push(Bytes chunk);
  std::size_t size() const { return total_; }
  bool empty() const { return total_ == 0; }
  void clear();
  // One frame off the front; nothing until it is complete.
  std::expected<std::optional<Frame>, DecodeError> take_frame();

 private:
  void copy_front(std::span<std::uint8_t> out) const;
  Bytes take(std::size_t n);
  std::deque<Bytes> chunks_;
  std::size_t front_offset_ = 0;
  std::size_t total_ = 0;
};

// Control-stream messages of unreliable streams.
struct OpenUnreliable {
  std::uint64_t id;
  Topic topic;
  std::optional<Bytes> arguments;
  bool optimistic = false;  // the peer sent the optimistic form (handled alike)
};
struct AcceptUnreliable {
  std::uint64_t id;
  std::optional<Bytes> arguments;
};
struct RefuseUnreliable {
  std::uint64_t id;
};
struct CloseUnreliable {
  std::uint64_t id;
};
using ControlMessage = std::variant<OpenUnreliable, AcceptUnreliable, RefuseUnreliable, CloseUnreliable>;

void encode_open_unreliable(std::uint64_t id, const Topic& topic, Bytes& out);
void encode_id_frame(std::uint8_t type, std::uint64_t id, Bytes& out);

// Reads control messages off the control stream, attaching a preceding Arguments frame to the
// open or accept it belongs to.
class ControlDecoder {
 public:
  std::expected<std::optional<ControlMessage>, DecodeError> decode(ChunkQueue& in);

 private:
  std::optional<Bytes> arguments_;
};

}  // namespace zelto::link2::streams::wire
