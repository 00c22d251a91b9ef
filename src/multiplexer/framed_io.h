// A physical connection's messages over what its transport handed over: a byte stream is read
// into a buffer and cut into frames by the codec (bytes that do not yet form a whole frame wait for
// more), a message pipe carries exactly one frame per transport message. Either way the connection
// sees one stream of messages and one sink.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "multiplexer/message.h"
#include "runtime/task.h"
#include "tlv/codec.h"
#include "transports/connect/secure.h"
#include "transports/model/async_io.h"

namespace zelto::multiplexer {

class FramedIO {
 public:
  virtual ~FramedIO() = default;
  // The next message; nothing when the transport ended cleanly. A byte stream that ends inside a
  // frame, a frame that cannot be decoded and a transport error are errors, after which the
  // stream yields nothing more.
  virtual runtime::Task<std::expected<std::optional<PhysicalConnMessage>, Error>> next() = 0;
  // Takes one message into the sink (a byte stream writes once its buffer is large).
  virtual runtime::Task<std::expected<void, Error>> send(const PhysicalConnMessage& m) = 0;
  // Writes out everything taken so far.
  virtual runtime::Task<std::expected<void, Error>> flush() = 0;
  // Flushes, then closes the sending direction.
  virtual runtime::Task<std::expected<void, Error>> close() = 0;
};
using BoxedFramedIO = std::unique_ptr<FramedIO>;

// Read size of the byte-stream adapter, and the buffered bytes past which send() writes at once.
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kWriteHighWater = 131072;
// On a stream that writes several buffers at once, a chunk carrying at least this much data is
// written from the message it belongs to instead of being copied into the sink's buffer; smaller
// ones are copied, which costs less than writing them apart.
inline constexpr std::size_t kWriteByReference = 4096;

// The framed form of a connection's transport: a byte stream or a message pipe.
BoxedFramedIO into_framed(transports::TransportIO io);
BoxedFramedIO framed_stream(transports::BoxedAsyncIO stream);
BoxedFramedIO framed_pipe(transports::BoxedMessagePipe pipe);

}  // namespace zelto::multiplexer
