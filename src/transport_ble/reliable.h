// The reliable channel over GATT: one message at a time per direction, sent as fragments on the
// data characteristic, acknowledged as a whole by a two-byte control message (0x01, message id),
// and sent again whole when the acknowledgement does not come. Both machines only decide; the
// link that owns them (`GattLink`) writes, starts timers and delivers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "transport_ble/fragment.h"
#include "transport_ble/platform.h"

namespace zelto::transport_ble {

// The fragment length of a negotiated MTU: the MTU kept within 20 … 512.
std::size_t fragment_length_for_mtu(std::uint32_t mtu) noexcept;
inline constexpr std::size_t kMinFragmentLength = 20;
inline constexpr std::size_t kMaxFragmentLength = 512;

// Refused writes of one fragment (or acknowledgement) before the link is given up.
inline constexpr std::uint64_t kMaxRefusedWrites = 20;
// Acknowledgement timeouts of one message before the link is given up: 4 retransmissions.
inline constexpr std::uint64_t kMaxTimeouts = 4;

// The acknowledgement of message `id`.
std::array<std::uint8_t, 2> ack_message(std::uint8_t id) noexcept;

class ReliableSender {
 public:
  enum class State : std::uint8_t {
    Idle = 0,
    Sending = 1,
    AwaitingWrite = 2,
    AwaitingReady = 3,
    AllSent = 4,
    AwaitingAck = 5,
    Acknowledged = 6,
    ProtocolError = 7,
    Failed = 8,
  };

  struct Send {
    std::vector<std::uint8_t> fragment;
  };
  struct StartTimer {
    std::uint64_t timer_id;
  };
  struct MessageAcked {};
  struct ProtocolErrorAction {};
  struct Nothing {};
  using Action = std::variant<Send, StartTimer, MessageAcked, ProtocolErrorAction, Nothing>;

  // Fragment length 20 until an MTU says otherwise, message id 0.
  ReliableSender();

  // Accepts a message in Idle only: the bytes accepted, cut to the largest message the current
  // fragment length allows; 0 when refused (busy, or nothing to send).
  std::size_t load_message(std::span<const std::uint8_t> bytes);
  // One step; the owner carries the action out and calls again until Nothing.
  Action run();
  // What the platform did with the fragment of the last Send.
  void write_result(GattSendResult result);
  // The platform can take writes again.
  void ready_to_send();
  // A control message from the receiving side; anything but this message's acknowledgement is
  // ignored.
  void control_received(std::span<const std::uint8_t> bytes);
  // The acknowledgement timer `timer_id` ran out; whether it still concerned this message.
  bool timer_expired(std::uint64_t timer_id);
  // A new MTU: a shorter fragment length restarts a message being sent, a longer one waits for
  // the next message.
  void set_mtu(std::uint32_t mtu);

  State state() const noexcept { return state_; }
  std::uint8_t message_id() const noexcept { return message_id_; }
  std::size_t max_fragment_length() const noexcept { return max_fragment_length_; }
  std::uint64_t timer_id() const noexcept { return timer_id_; }

 private:
  std::optional<Splitter> splitter_;
  std::optional<std::vector<std::uint8_t>> held_;
  std::uint64_t timer_id_ = 0;
  std::size_t message_fragment_length_ = kMinFragmentLength;
  std::size_t max_fragment_length_ = kMinFragmentLength;
  std::uint64_t refused_writes_ = 0;
  std::uint64_t timeouts_ = 0;
  State state_ = State::Idle;
  std::uint8_t message_id_ = 0;
};

class ReliableReceiver {
 public:
  enum class State : std::uint8_t {
    Receiving = 0,
    NeedToAnnounceMessage = 1,
    NeedToAck = 2,
    AckInFlight = 3,
    AckAwaitingReady = 4,
    ProtocolError = 5,
    Failed = 6,
  };

  struct Announce {
    std::vector<std::uint8_t> message;
  };
  struct SendAck {
    std::array<std::uint8_t, 2> ack;
  };
  struct ProtocolErrorAction {};
  struct Nothing {};
  using Action = std::variant<Announce, SendAck, ProtocolErrorAction, Nothing>;

  ReliableReceiver() : assembler_(Assembler::new_small(Ordering::Unchecked)) {}

  // One fragment from the data characteristic. A malformed one drops the partial message; the
  // sender's timer brings it again.
  void received_data(std::span<const std::uint8_t> fragment);
  // One step; the owner carries the action out and calls again until Nothing.
  Action run();
  // What the platform did with the acknowledgement of the last SendAck.
  void ack_result(GattSendResult result);
  void ready_to_send();

  State state() const noexcept { return state_; }
  std::uint8_t expected_id() const noexcept { return expected_id_; }

 private:
  void reset_assembler() { assembler_ = Assembler::new_small(Ordering::Unchecked); }
  Assembler assembler_;
  std::uint64_t refused_acks_ = 0;
  State state_ = State::Receiving;
  std::uint8_t expected_id_ = 0;
  std::uint8_t acknowledged_id_ = 0;
  // A message completed and no first fragment has come since.
  bool after_completion_ = false;
};

}  // namespace zelto::transport_ble
