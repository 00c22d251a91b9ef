#pragma once
// Byte-credit flow control of one channel, per direction. The unit is the length of an encoded
// ChannelPayload message (after compression, envelope included); control messages are never
// counted. All counters are cumulative for the life of the channel and never decrease.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "channels/shared_bytes.h"

namespace zelto::channels {

// The multiplexer's priority classes: 0 (most urgent) to 2. The channel layer sends its control
// flow at 0 and every payload flow at 2.
using PriorityClass = std::uint8_t;

enum class FlowError : std::uint8_t {
  RemotePeerExceededCredits,  // a received payload made `received` exceed `granted`
  BlockedByFlowControl,       // an outgoing payload made `sent` exceed `limit` and waits
  CreditsDidNotIncrease,      // a credit that does not raise the limit
};

// The variant name, as the `err` log field shows it.
std::string_view debug_name(FlowError e);

// The receive-side settings, the same for every channel of the instance.
struct InFlowConfig {
  // How far beyond what it has received a receiver lets the sender go; also the credit a side
  // grants in its open messages.
  std::uint64_t window = 134'217'728;  // 128 MiB
  // How much of the window must be used before more is granted.
  std::uint64_t update_threshold = 16'777'216;  // 16 MiB
  friend bool operator==(const InFlowConfig&, const InFlowConfig&) = default;
};

// The receive side of one channel.
class InFlow {
 public:
  explicit InFlow(InFlowConfig config = {})
      : window_(config.window), update_threshold_(config.update_threshold), granted_(config.window) {}

  // Counts a received payload message of `size` bytes (duplicates that are later dropped count
  // too); RemotePeerExceededCredits when the peer went past what it was granted.
  std::expected<void, FlowError> receive(std::uint64_t size);
  // Run once a payload has passed duplicate suppression and decompression, and again whenever
  // held bytes are released: the new `granted` when enough of the window is used up by bytes
  // not held (the caller sends it as ChannelFlowCredit max_bytes).
  std::optional<std::uint64_t> check_credit();
  // Received bytes the reader has not taken yet (a payload parked for a slow reader): they earn
  // no credit until released, so what waits for the reader never passes the window, however
  // fast the peer sends. Released bytes are those of earlier holds.
  void hold(std::uint64_t size);
  void release(std::uint64_t size);

  std::uint64_t received() const { return received_; }
  std::uint64_t granted() const { return granted_; }

 private:
  std::uint64_t window_;
  std::uint64_t update_threshold_;
  std::uint64_t received_ = 0;
  std::uint64_t granted_;
  std::uint64_t held_ = 0;
};

// One encoded payload message on its way to the multiplexer.
struct OutgoingPayload {
  GatherBytes message;
  std::uint64_t sequence = 0;
  PriorityClass priority = 2;
  friend bool operator==(const OutgoingPayload&, const OutgoingPayload&) = default;
};

// The send side of one channel.
class OutFlow {
 public:
  // `limit` is the credit the peer granted in the open message it sent or answered.
  explicit OutFlow(std::uint64_t limit) : limit_(limit) {}

  // Counts the message (whether it goes now or waits) and returns it for sending, or parks it and
  // returns none when it would take `sent` past `limit` (the caller logs BlockedByFlowControl).
  // A message bringing `sent` exactly to `limit` is sent.
  std::optional<OutgoingPayload> outgoing_message(OutgoingPayload message);
  // A ChannelFlowCredit's max_bytes: raises the limit and releases the parked message once the
  // limit covers everything counted; CreditsDidNotIncrease when it is not above the limit.
  std::expected<std::optional<OutgoingPayload>, FlowError> credit(std::uint64_t max_bytes);

  std::uint64_t sent() const { return sent_; }
  std::uint64_t limit() const { return limit_; }
  bool has_parked() const { return parked_.has_value(); }

 private:
  std::uint64_t sent_ = 0;
  std::uint64_t limit_;
  std::optional<OutgoingPayload> parked_;
};

}  // namespace zelto::channels
