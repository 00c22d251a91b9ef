#pragma once
// The wire form of channel messages: CompatMessage, the version envelope, around
// V1ChannelMessage, a CBOR map with the message kind under "m" beside the fields of the kind's
// record (one-letter keys). Peers always send CBOR; the same structure is also read as JSON.
//
// Readers accept what older and newer peers may write: the kind anywhere in the map, the record
// as an array in field order, keys given as text, byte strings or field positions, unknown keys,
// and unknown kinds and enumeration texts (read as Other or Unknown and refused, where that
// matters, by the conversion to the in-memory form).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "channels/message.h"
#include "channels/shared_bytes.h"

namespace zelto::channels::wire {

enum class V1ChannelMode : std::uint8_t { Reliable = 0, Lossy = 1, LossySequenced = 2, Other = 3 };
enum class V1ChannelError : std::uint8_t {
  IntentionalClose = 0,
  ServiceUnavailable = 1,
  CompressionError = 2,
  InvalidChannel = 3,
  Unknown = 4,
};
enum class V1StreamCompression : std::uint8_t { Lz4 = 0, Other = 1 };
enum class V1ConcurrentEagerness : std::uint8_t { Passive = 0, Mutual = 1, Active = 2, Other = 3 };

// "Reliable", "Lossy", "LossySequenced", "Other".
std::string_view debug_name(V1ChannelMode m);

struct V1ChannelOpenRequest {
  std::uint64_t sender_conn_id = 0;
  std::uint64_t service_id = 0;
  V1ChannelMode mode = V1ChannelMode::Reliable;
  std::uint64_t credit = 0;
  std::optional<V1StreamCompression> compression;
  friend bool operator==(const V1ChannelOpenRequest&, const V1ChannelOpenRequest&) = default;
};
struct V1ChannelOpenAck {
  std::uint64_t sender_conn_id = 0;
  std::uint64_t receiver_conn_id = 0;
  std::uint64_t credit = 0;
  std::optional<V1StreamCompression> compression;
  friend bool operator==(const V1ChannelOpenAck&, const V1ChannelOpenAck&) = default;
};
struct V1ChannelOpenConcurrent {
  std::uint64_t sender_conn_id = 0;
  std::uint64_t service_id = 0;
  V1ConcurrentEagerness eagerness = V1ConcurrentEagerness::Passive;
  V1ChannelMode mode = V1ChannelMode::Reliable;
  std::uint64_t credit = 0;
  std::optional<V1StreamCompression> compression;
  friend bool operator==(const V1ChannelOpenConcurrent&, const V1ChannelOpenConcurrent&) = default;
};
struct V1ChannelPayload {
  std::uint64_t receiver_conn_id = 0;
  std::uint64_t sequence = 0;
  SharedBytes data;
  friend bool operator==(const V1ChannelPayload&, const V1ChannelPayload&) = default;
};
struct V1ChannelFailed {
  std::uint64_t receiver_conn_id = 0;
  V1ChannelError error = V1ChannelError::IntentionalClose;
  friend bool operator==(const V1ChannelFailed&, const V1ChannelFailed&) = default;
};
struct V1ChannelFlowCredit {
  std::uint64_t receiver_conn_id = 0;
  std::uint64_t max_bytes = 0;
  friend bool operator==(const V1ChannelFlowCredit&, const V1ChannelFlowCredit&) = default;
};
// A kind this version does not know; written as "m": "Other".
struct V1Other {
  friend bool operator==(const V1Other&, const V1Other&) = default;
};

using V1ChannelMessage = std::variant<V1ChannelOpenRequest, V1ChannelOpenAck, V1ChannelOpenConcurrent,
                                      V1ChannelPayload, V1ChannelFailed, V1ChannelFlowCredit, V1Other>;

// The version envelope; V1 is its only version, written as the one-entry map "q": message.
struct CompatMessage {
  V1ChannelMessage v1;
  friend bool operator==(const CompatMessage&, const CompatMessage&) = default;
};

// Why a received message cannot become a ChannelMessage: an open in mode Lossy (a distinguished
// value without text), or one of the texts "Invalid channel mode: <mode>", "Invalid stream
// compression", "Invalid concurrent eagerness", "Invalid channel error".
struct ConversionError {
  bool lossy_open_refusal = false;
  std::string text;

  static ConversionError lossy() { return {true, {}}; }
  static ConversionError error(std::string text) { return {false, std::move(text)}; }
  // The text for logs; "LossyOpenRefusal" for the refusal.
  std::string message() const { return lossy_open_refusal ? "LossyOpenRefusal" : text; }
  friend bool operator==(const ConversionError&, const ConversionError&) = default;
};

// The mapping to the wire form; open kinds get mode "r". Never fails; the payload is moved.
CompatMessage into_versioned(ChannelMessage message);
// The received wire form as an in-memory message, checks in the order of each kind's fields.
std::expected<ChannelMessage, ConversionError> try_into_latest(CompatMessage message);

// The CBOR bytes: definite lengths, shortest heads, "c" left out without compression.
void write_cbor(const CompatMessage& message, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> to_cbor(const CompatMessage& message);
// The CBOR of a payload message up to its data: what write_cbor writes in front of `data_size`
// bytes of data, so that the data can be written after it by someone else.
void write_payload_head(std::uint64_t receiver_conn_id, std::uint64_t sequence, std::size_t data_size,
                        std::vector<std::uint8_t>& out);
// The most bytes write_payload_head writes.
inline constexpr std::size_t kMaxPayloadHead = 41;

// A reader's refusal; the wording of structural errors is this reader's own and only reaches logs.
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Reads one CompatMessage from the whole of `input`: nothing may follow the value and at most 127
// arrays and maps may be open at once. A payload's bytes are a view into `owner` when `owner`
// holds them (CBOR byte strings and definite text), else a copy.
std::expected<CompatMessage, ReadError> read_cbor(std::span<const std::uint8_t> input, const SharedBytes& owner = {});
std::expected<CompatMessage, ReadError> read_json(std::span<const std::uint8_t> input);

}  // namespace zelto::channels::wire
