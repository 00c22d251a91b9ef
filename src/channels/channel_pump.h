#pragma once
// The channel half of a channel service's loop. At most one payload is on its way out: waiting
// for the channel's slot, then being handed out; the service makes its next payload only once
// the slot is idle again. Beside it, the link's recommended send size is followed, and one
// received payload at a time is read ahead for the service.
//
// Every source of the channel (received payloads, the outbound slot, the hand-out of the pending
// payload, the send size, the connection side's end) tells one flag, `wake`. `advance` takes what
// is at hand without waiting; a loop clears the flag, advances, and waits on the flag alone only
// when nothing moved, so no wait is raced against another and cancelled on every payload. A
// service with sources of its own names the same flag for them (and waits in its own loop), or
// runs `pass`, which sets its session's wait beside the pump's.
//
// What `advance` saw is recorded here: the service reads `take_sent`, `size_gone`,
// `take_received` and `stream_ended` afterwards.
#include <cstdint>
#include <optional>

#include "channels/channel.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"

namespace zelto::channels {

class ChannelPump {
 public:
  // `channel` tells the pump's flag from now on; it outlives the pump.
  ChannelPump(Channel& channel, runtime::watch::Receiver<std::uint32_t> size_rx);

  // Nothing waits for the channel or is being handed out: the service may make its next payload.
  bool idle() const { return state_ == State::Idle; }
  // The payload to send next; the slot must be idle.
  void put(SharedBytes payload);

  // The flag every source of the channel tells.
  const runtime::Notify& wake() const { return wake_; }

  // Without waiting: reserves the slot and starts the payload put, sees its hand-out, takes a
  // new send size, reads the next payload ahead. True when it recorded something the service
  // reads (a payload handed out or refused, a size, a received payload, an end).
  bool advance();
  // Waits on the flag until `advance` records something.
  runtime::Task<void> serve();
  // One pass: `serve` and `session` side by side, until the first of them ends.
  runtime::Task<void> pass(runtime::Task<void> session);

  // The outcome of a send that ended since the last call: true when the payload was handed out,
  // false when the channel refused it (the service's end).
  std::optional<bool> take_sent() { return std::exchange(sent_, std::nullopt); }
  // The recommended send size's sender is gone (the connection state went away).
  bool size_gone() const { return size_gone_; }
  // The current recommended send size.
  std::uint32_t take_size();
  // The payload read ahead, if any; the next one is read only once this one was taken.
  std::optional<Inbound> take_received() { return std::exchange(received_, std::nullopt); }
  bool holds_received() const { return received_.has_value(); }
  // The channel was closed on the connection side and every delivered payload was taken.
  bool stream_ended() const { return stream_ended_; }

 private:
  // A refused payload leaves the slot refused: the service ends on it.
  enum class State : std::uint8_t { Idle, Waiting, Flushing, Refused };

  bool advance_send();

  Channel& channel_;
  runtime::watch::Receiver<std::uint32_t> size_rx_;
  runtime::Notify wake_;
  std::uint32_t size_ = 0;
  State state_ = State::Idle;
  std::optional<SharedBytes> pending_;
  std::optional<bool> sent_;
  bool size_gone_ = false;
  std::optional<Inbound> received_;
  bool stream_ended_ = false;
};

}  // namespace zelto::channels
