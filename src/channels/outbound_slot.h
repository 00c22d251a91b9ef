#pragma once
// The sending half of a channel service's loop. At most one payload is on its way: waiting for the
// channel's slot, then being handed out; the service makes its next payload only once the slot is
// idle again. Beside it, the link's recommended send size is followed.
//
// A pass of the service's loop races `send_branch` and `size_branch` against its other sources
// (the session, the received payloads). Each branch records what it saw here rather than in its
// result, so a branch that completed while another won the race loses nothing: the pass reads
// `take_sent` and `size_gone` / `take_size` afterwards, whichever branch won.
#include <cstdint>
#include <optional>

#include "channels/channel.h"
#include "runtime/task.h"
#include "runtime/channel.h"

namespace zelto::channels {

class OutboundSlot {
 public:
  OutboundSlot(Channel& channel, runtime::watch::Receiver<std::uint32_t> size_rx);

  // Nothing waits for the channel or is being handed out: the service may make its next payload.
  bool idle() const { return state_ == State::Idle; }
  // The payload to send next; the slot must be idle.
  void put(SharedBytes payload);

  // Parks while idle; otherwise waits for the channel's slot, starts the send and waits until the
  // payload has been handed out. Records the outcome for `take_sent`; a payload handed out leaves
  // the slot idle.
  runtime::Task<void> send_branch();
  // Waits for a change of the recommended send size, or for its sender to go.
  runtime::Task<void> size_branch();

  // The outcome of a send that ended since the last call: true when the payload was handed out,
  // false when the channel refused it (the service's end).
  std::optional<bool> take_sent() { return std::exchange(sent_, std::nullopt); }
  // The recommended send size's sender is gone (the connection state went away).
  bool size_gone() const { return size_gone_; }
  // The current recommended send size, refreshed when it changed.
  std::uint32_t take_size();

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
};

}  // namespace zelto::channels
