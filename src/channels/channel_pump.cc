/*
 * Runs a channel's send, size and read steps as one non-waiting pass. advance tries all three in
 * turn and leaves the results in members, and serve repeats it between waits on the flag. Sending
 * goes from Idle through Waiting and Flushing back to Idle, or ends in Refused.
 */
#include "channels/channel_pump.h"

#include <utility>

#include "logging/panic.h"
#include "runtime/select.h"

namespace zelto::channels {

ChannelPump::ChannelPump(Channel& channel, runtime::watch::Receiver<std::uint32_t> size_rx)
    : channel_(channel), size_rx_(std::move(size_rx)) {
  // Marks the first size as seen, so advance does not report it as a change.
  size_ = *size_rx_.borrow_and_update();
  channel_.notify_on(wake_);
  size_rx_.notify_on(wake_);
}

void ChannelPump::put(SharedBytes payload) {
  if (state_ != State::Idle) zelto::panic("a payload was put into a busy outbound slot");
  pending_.emplace(std::move(payload));
  state_ = State::Waiting;
}

bool ChannelPump::advance_send() {
  if (state_ == State::Waiting) {
    auto ready = channel_.try_ready();
    if (ready && !*ready) return false;
    bool started = false;
    if (ready) {
      started = channel_.start_send(std::move(*pending_)).has_value();
      pending_.reset();
    }
    // Covers both a failed try_ready and a failed start_send.
    if (!started) {
      state_ = State::Refused;
      sent_ = false;
      return true;
    }
    state_ = State::Flushing;
  }
  if (state_ != State::Flushing) return false;
  auto flushed = channel_.try_flush();
  if (flushed && !*flushed) return false;
  sent_ = flushed.has_value();
  state_ = *sent_ ? State::Idle : State::Refused;
  return true;
}

bool ChannelPump::advance() {
  bool saw = advance_send();
  // A gone size cell is recorded once; otherwise advance would return true each time and serve
  // would never wait.
  if (!size_gone_) {
    if (size_rx_.has_changed()) {
      size_ = *size_rx_.borrow_and_update();
      saw = true;
    } else if (size_rx_.is_closed()) {
      size_gone_ = true;
      saw = true;
    }
  }
  if (!received_ && !stream_ended_) {
    auto in = channel_.try_next();
    if (!in) {
      stream_ended_ = true;
      saw = true;
    } else if (*in) {
      received_ = std::move(**in);
      saw = true;
    }
  }
  return saw;
}

runtime::Task<void> ChannelPump::serve() {
  // The flag is cleared before advancing, so a source that fires during advance ends the wait at
  // once.
  for (;;) {
    (void)wake_.try_take();
    if (advance()) co_return;
    co_await wake_.wait();
  }
}

runtime::Task<void> ChannelPump::pass(runtime::Task<void> session) {
  auto serving = serve();
  auto both = runtime::select(std::move(serving), std::move(session));
  (void)co_await std::move(both);
}

std::uint32_t ChannelPump::take_size() {
  if (size_rx_.has_changed()) size_ = *size_rx_.borrow_and_update();
  return size_;
}

}  // namespace zelto::channels
