/*
 * Runs the two state machines of the reliable channel, one for each direction. The owner calls
 * run(), carries out the action it returns, and reports a write's outcome through write_result or
 * ack_result before the machine goes on. A sent message passes from load_message through its
 * fragment writes to a timer and an acknowledgement; a received one is reassembled, handed up once
 * and then acknowledged. A protocol error is returned by run() a single time, after which the
 * machine stays in Failed.
 */
#include "transport_ble/reliable.h"

#include <algorithm>

#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::transport_ble {

namespace {
constexpr std::string_view kReliableTarget = "zelto_transport_ble::reliable";
}  // namespace

std::size_t fragment_length_for_mtu(std::uint32_t mtu) noexcept {
  // An MTU of 10 gives 20, 185 stays 185, and 1000 gives 512.
  return std::clamp<std::size_t>(mtu, kMinFragmentLength, kMaxFragmentLength);
}

std::array<std::uint8_t, 2> ack_message(std::uint8_t id) noexcept { return {0x01, id}; }

// ---------------------------------------------------------------- sender

ReliableSender::ReliableSender() = default;

std::size_t ReliableSender::load_message(std::span<const std::uint8_t> bytes) {
  if (state_ != State::Idle) {
    ZLOG_DEBUG(kReliableTarget, "BLE load_message called out of turn");
    return 0;
  }
  // The splitter stays local until the data is loaded, so a failed load leaves the sender Idle and
  // unchanged.
  auto splitter = Splitter::new_small(max_fragment_length_, message_id_);
  if (!splitter) return 0;
  const std::size_t len = std::min(bytes.size(), splitter->max_data_len());
  // An empty message has no fragment and could never be acknowledged.
  if (len == 0) return 0;
  if (!splitter->load_data(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len)))) {
    return 0;
  }
  message_fragment_length_ = max_fragment_length_;
  splitter_ = std::move(*splitter);
  // An acknowledgement that cut a resend short can leave a fragment held; kept, it would go out as
  // the start of this message.
  held_.reset();
  timeouts_ = 0;
  state_ = State::Sending;
  return len;
}

ReliableSender::Action ReliableSender::run() {
  switch (state_) {
    case State::Sending: {
      // A refused fragment stays held and is offered again unchanged. The refusal count restarts
      // only when a new fragment is cut, so it counts per fragment.
      if (!held_) {
        auto next = splitter_ ? splitter_->next_fragment() : std::nullopt;
        if (!next) {
          // Nothing left to cut (only a fragment length without room for payload gets here):
          // the link is given up rather than left waiting for a write that never comes.
          state_ = State::ProtocolError;
          return run();
        }
        held_ = std::move(*next);
        refused_writes_ = 0;
      }
      state_ = State::AwaitingWrite;
      return Send{*held_};
    }
    case State::AllSent:
      state_ = State::AwaitingAck;
      // The new id makes earlier timers stale, and timer_expired ignores them.
      return StartTimer{++timer_id_};
    case State::Acknowledged:
      state_ = State::Idle;
      // The id moves on only after an acknowledgement, so every resend carries the same one. It
      // wraps from 255 to 0 in step with the receiver's expected id.
      ++message_id_;
      splitter_.reset();
      return MessageAcked{};
    case State::ProtocolError:
      state_ = State::Failed;
      return ProtocolErrorAction{};
    case State::Idle:
    case State::AwaitingWrite:
    case State::AwaitingReady:
    case State::AwaitingAck:
    case State::Failed:
      return Nothing{};
  }
  return Nothing{};
}

void ReliableSender::write_result(GattSendResult result) {
  if (state_ != State::AwaitingWrite) return;
  if (result.written) {
    held_.reset();
    if (splitter_ && splitter_->has_more()) {
      state_ = result.ready_pending ? State::AwaitingReady : State::Sending;
    } else {
      // After the last fragment a pending ready event does not matter, because there is nothing
      // more to write.
      state_ = State::AllSent;
    }
    return;
  }
  ++refused_writes_;
  // A refusal without a ready event ends the link at once, as nothing would trigger a retry. With
  // one, refusals 1 to 19 wait and the 20th gives up.
  state_ = refused_writes_ < kMaxRefusedWrites && result.ready_pending ? State::AwaitingReady : State::ProtocolError;
}

void ReliableSender::ready_to_send() {
  if (state_ == State::AwaitingReady) state_ = State::Sending;
}

void ReliableSender::control_received(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 2 || bytes[0] != 0x01 || bytes[1] != message_id_) return;
  // Sending and AwaitingReady count too: the reply to an earlier copy may arrive while the message
  // is being resent, and the remaining fragments are then not needed.
  if (state_ == State::Sending || state_ == State::AwaitingReady || state_ == State::AwaitingAck) {
    state_ = State::Acknowledged;
  }
}

bool ReliableSender::timer_expired(std::uint64_t timer_id) {
  if (state_ != State::AwaitingAck || timer_id != timer_id_) return false;
  // Timeouts 1 to 4 send the message again; the fifth ends the link.
  ++timeouts_;
  if (timeouts_ <= kMaxTimeouts) {
    // The whole message again, cut as it was loaded.
    splitter_->reset(message_fragment_length_);
    held_.reset();
    state_ = State::Sending;
  } else {
    state_ = State::ProtocolError;
  }
  return true;
}

void ReliableSender::set_mtu(std::uint32_t mtu) {
  const std::size_t length = fragment_length_for_mtu(mtu);
  if (state_ == State::Sending && length < message_fragment_length_ && splitter_) {
    // The held fragment was cut for the old, longer length, so it is dropped and cutting starts
    // over.
    held_.reset();
    splitter_->reset(length);
  }
  max_fragment_length_ = length;
}

// ---------------------------------------------------------------- receiver

void ReliableReceiver::received_data(std::span<const std::uint8_t> fragment) {
  if (state_ == State::Failed) return;
  // Continuations that follow a completed message are the rest of a copy already taken (the copy
  // completed on an earlier fragment); they carry no id, and kept they would stand in for lost
  // fragments of the next message. The next message's first fragment opens the way again.
  const bool first = !fragment.empty() && fragment[0] == 0;
  if (after_completion_ && !first) return;
  if (first) after_completion_ = false;
  auto complete = assembler_.parse_fragment(fragment);
  // The result has two levels: no value means a malformed fragment, while a value of false means
  // that more fragments are needed.
  if (!complete) {
    reset_assembler();
    return;
  }
  if (!*complete) return;
  const auto id = assembler_.message_id();
  if (!id) {
    reset_assembler();
    state_ = State::Receiving;
    return;
  }
  const auto low = static_cast<std::uint8_t>(*id);
  after_completion_ = true;
  // If 5 is expected, message 5 is announced and 6 is expected next. A repeated 4 is acknowledged
  // again but not announced, so the owner never gets it twice.
  if (low == expected_id_) {
    state_ = State::NeedToAnnounceMessage;
    acknowledged_id_ = expected_id_;
    ++expected_id_;
  } else {
    // Delivered before; its acknowledgement went missing.
    acknowledged_id_ = low;
    reset_assembler();
    state_ = State::NeedToAck;
    refused_acks_ = 0;
  }
}

ReliableReceiver::Action ReliableReceiver::run() {
  switch (state_) {
    case State::NeedToAnnounceMessage: {
      auto message = assembler_.data();
      if (!message) zelto::panic("data should always be available in state `NeedToAnnounceMessage`");
      // The data must be taken out before this reset, which discards it.
      reset_assembler();
      state_ = State::NeedToAck;
      refused_acks_ = 0;
      return Announce{std::move(*message)};
    }
    case State::NeedToAck:
      state_ = State::AckInFlight;
      return SendAck{ack_message(acknowledged_id_)};
    case State::ProtocolError:
      state_ = State::Failed;
      return ProtocolErrorAction{};
    case State::Receiving:
    case State::AckInFlight:
    case State::AckAwaitingReady:
    case State::Failed:
      return Nothing{};
  }
  return Nothing{};
}

void ReliableReceiver::ack_result(GattSendResult result) {
  if (state_ != State::AckInFlight) return;
  if (result.written) {
    reset_assembler();
    state_ = State::Receiving;
    refused_acks_ = 0;
  } else if (result.ready_pending) {
    ++refused_acks_;
    // The count carries over between retries of one acknowledgement, so the 20th refusal is an
    // error even if a ready event is promised.
    state_ = refused_acks_ >= kMaxRefusedWrites ? State::ProtocolError : State::AckAwaitingReady;
  } else {
    state_ = State::ProtocolError;
  }
}

void ReliableReceiver::ready_to_send() {
  // Going back to NeedToAck makes run() send the same acknowledgement again, since
  // acknowledged_id_ is unchanged.
  if (state_ == State::AckAwaitingReady) state_ = State::NeedToAck;
}

}  // namespace zelto::transport_ble
