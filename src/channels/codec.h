#pragma once
// One channel message as one message of the virtual connection: a TLV envelope whose only type
// tag is CBOR, around the CBOR bytes of the CompatMessage. The multiplexer carries it whole, so
// there is no further framing.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "channels/compression.h"
#include "channels/message.h"
#include "channels/shared_bytes.h"
#include "channels/wire.h"

namespace zelto::channels {

// The encoded message as one shared buffer (header and CBOR written into the same allocation).
// Never fails.
SharedBytes encode_channel_message(ChannelMessage message);
// The bytes encode_channel_message gives for a payload message whose data is `data` compressed
// by `compressor`, the encoder writing straight into the message's buffer; the blocks it stores as
// they are stay where they lie in `data`, the message holding views of them between its own bytes.
std::expected<multiplexer::GatherBytes, CompressionError> encode_compressed_payload(StatefulCompressor& compressor,
                                                                                    const SharedBytes& data,
                                                                                    std::uint64_t receiver_conn_id,
                                                                                    std::uint64_t sequence);

// What became of one delivered message.
struct Received {
  // An open in mode Lossy: a request is answered with ChannelFailed InvalidChannel to its
  // sender's connection id, a concurrent open is dropped. The connection goes on.
  struct LossyOpen {
    bool is_concurrent_open = false;
    std::uint64_t sender_conn_id = 0;
    friend bool operator==(const LossyOpen&, const LossyOpen&) = default;
  };
  // A message that cannot be used; the virtual connection logs it, drops it and goes on.
  struct Failure {
    enum class Stage : std::uint8_t {
      Envelope,    // no TLV envelope: logged "Error decoding message (ignoring)"
      Value,       // no readable CompatMessage: logged "Error decoding message"
      Conversion,  // a value the conversion refuses: logged "Error decoding message"
    };
    Stage stage = Stage::Envelope;
    std::string error;
    // The warning the virtual connection logs for this failure.
    std::string_view log_message() const {
      return stage == Stage::Envelope ? "Error decoding message (ignoring)" : "Error decoding message";
    }
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  // A payload message whose data is still in the pieces it arrived in, in order (the message's
  // own chunks with the envelope's and the CBOR's head cut off the front).
  struct SplitPayload {
    std::uint64_t receiver_conn_id = 0;
    std::uint64_t sequence = 0;
    std::vector<SharedBytes> data;
  };

  std::variant<ChannelMessage, LossyOpen, Failure, SplitPayload> outcome;
};

// Decodes the envelope, undoes its packaging layers, reads the value as JSON (type tag 8) or CBOR
// (9 and 35; other tags are refused) and converts it. A payload's data stays a view of `message`
// where the envelope is not packaged.
Received receive_channel_message(const SharedBytes& message);
// The same for a message delivered as `chunks` in order. A payload message laid out as this side
// writes one gives SplitPayload, its data left in the chunks (only the few bytes of the front
// heads are copied); any other message of several chunks is joined and read as above.
Received receive_channel_message(std::span<const SharedBytes> chunks);

}  // namespace zelto::channels
