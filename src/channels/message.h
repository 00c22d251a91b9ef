#pragma once
// The in-memory channel message: what the channel layer of one virtual connection builds and
// handles. Its wire form is CompatMessage (channels/wire.h); every channel opened through these
// messages is reliable, so the in-memory form carries no delivery mode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "channels/shared_bytes.h"

namespace zelto::channels {

enum class ChannelError : std::uint8_t {
  IntentionalClose = 0,    // the channel was closed by its owner
  ServiceUnavailable = 1,  // no service is registered under the requested id
  CompressionError = 2,    // a payload could not be decompressed
  InvalidChannel = 3,      // compression the protocol forbids, or a lossy open
};

enum class ConcurrentEagerness : std::uint8_t { Passive = 0, Mutual = 1, Active = 2 };

// LZ4 frame compression of a channel's payload stream; a message's `compression` is absent or this.
enum class StreamCompression : std::uint8_t { Lz4 = 0 };

// The variant names, as logs show them.
std::string_view debug_name(ChannelError e);
std::string_view debug_name(ConcurrentEagerness e);

struct ChannelOpenRequest {
  std::uint64_t sender_conn_id = 0;
  std::uint64_t service_id = 0;
  std::uint64_t credit = 0;
  std::optional<StreamCompression> compression;
  friend bool operator==(const ChannelOpenRequest&, const ChannelOpenRequest&) = default;
};

struct ChannelOpenAck {
  std::uint64_t sender_conn_id = 0;
  std::uint64_t receiver_conn_id = 0;
  std::uint64_t credit = 0;
  std::optional<StreamCompression> compression;
  friend bool operator==(const ChannelOpenAck&, const ChannelOpenAck&) = default;
};

struct ChannelOpenConcurrent {
  std::uint64_t sender_conn_id = 0;
  std::uint64_t service_id = 0;
  std::uint64_t credit = 0;
  ConcurrentEagerness eagerness = ConcurrentEagerness::Passive;
  std::optional<StreamCompression> compression;
  friend bool operator==(const ChannelOpenConcurrent&, const ChannelOpenConcurrent&) = default;
};

struct ChannelPayload {
  // The payload as sent, after the channel's stream compression if any.
  SharedBytes data;
  std::uint64_t receiver_conn_id = 0;
  std::uint64_t sequence = 0;
  friend bool operator==(const ChannelPayload&, const ChannelPayload&) = default;
};

struct ChannelFailed {
  std::uint64_t receiver_conn_id = 0;
  ChannelError error = ChannelError::IntentionalClose;
  friend bool operator==(const ChannelFailed&, const ChannelFailed&) = default;
};

struct ChannelFlowCredit {
  std::uint64_t receiver_conn_id = 0;
  // The new total of payload bytes the receiving side may have sent on the channel.
  std::uint64_t max_bytes = 0;
  friend bool operator==(const ChannelFlowCredit&, const ChannelFlowCredit&) = default;
};

// A received message of a kind this version does not know; it asks for nothing.
struct NoOp {
  friend bool operator==(const NoOp&, const NoOp&) = default;
};

using ChannelMessage = std::variant<ChannelOpenRequest, ChannelOpenAck, ChannelOpenConcurrent, ChannelPayload,
                                    ChannelFailed, ChannelFlowCredit, NoOp>;

// A one-line debug form for logs; a payload shows its length, not its bytes.
std::string debug_string(const ChannelMessage& message);

}  // namespace zelto::channels
