#pragma once
// The channel half of a channel service's loop. At most one payload is on its way out: waiting
// for the channel's slot, then being handed out; the service makes its next payload only once
// the slot is idle again. Beside it, the link's recommended send size is followed, and one
// received payload at a time is read ahead for the service.
//
// A pass of the service's loop races `send_branch`, `size_branch` and `receive_branch` against
// the session's own branch (`pass` makes that race). Each branch records what it saw here rather
// than in its result, so a branch that completed while another won the race loses nothing: the
// service reads `take_sent`, `size_gone`, `take_received` and `stream_ended` afterwards,
// whichever branch won.
#include <cstdint>
#include <optional>

#include "channels/channel.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::channels {

class ChannelPump {
 public:
  ChannelPump(Channel& channel, runtime::watch::Receiver<std::uint32_t> size_rx);

  // Nothing waits for the channel or is being handed out: the service may make its next payload.
  bool idle() const { return state_ == State::Idle; }
  // The payload to send next; the slot must be idle.
  void put(SharedBytes payload);

  // One pass: the send, the send size, the next received payload and `session` side by side,
  // until the first of them ends.
  runtime::Task<void> pass(runtime::Task<void> session);

  // Parks while idle; otherwise waits for the channel's slot, starts the send and waits until the
  // payload has been handed out. Records the outcome for `take_sent`; a payload handed out leaves
  // the slot idle.
  runtime::Task<void> send_branch();
  // Waits for a change of the recommended send size, or for its sender to go.
  runtime::Task<void> size_branch();
  // Parks while a payload read ahead waits for the service or once the stream has ended;
  // otherwise takes the next received payload.
  runtime::Task<void> receive_branch();

  // The outcome of a send that ended since the last call: true when the payload was handed out,
  // false when the channel refused it (the service's end).
  std::optional<bool> take_sent() { return std::exchange(sent_, std::nullopt); }
  // The recommended send size's sender is gone (the connection state went away).
  bool size_gone() const { return size_gone_; }
  // The current recommended send size, refreshed when it changed.
  std::uint32_t take_size();
  // The payload read ahead, if any; the next one is read only once this one was taken.
  std::optional<Inbound> take_received() { return std::exchange(received_, std::nullopt); }
  bool holds_received() const { return received_.has_value(); }
  // The channel was closed on the connection side and every delivered payload was taken.
  bool stream_ended() const { return stream_ended_; }

 private:
  enum class State : std::uint8_t { Idle, Waiting, Flushing };

  Channel& channel_;
  runtime::watch::Receiver<std::uint32_t> size_rx_;
  std::uint32_t size_ = 0;
  State state_ = State::Idle;
  std::optional<SharedBytes> pending_;
  std::optional<bool> sent_;
  bool size_changed_ = false;
  bool size_gone_ = false;
  std::optional<Inbound> received_;
  bool stream_ended_ = false;
};

}  // namespace zelto::channels
