#include "channels/channel_pump.h"

#include <utility>

#include "runtime/notify.h"
#include "runtime/select.h"
#include "logging/panic.h"

namespace zelto::channels {

ChannelPump::ChannelPump(Channel& channel, runtime::watch::Receiver<std::uint32_t> size_rx)
    : channel_(channel), size_rx_(std::move(size_rx)) {
  size_ = *size_rx_.borrow_and_update();
}

void ChannelPump::put(SharedBytes payload) {
  if (state_ != State::Idle) zelto::panic("a payload was put into a busy outbound slot");
  pending_.emplace(std::move(payload));
  state_ = State::Waiting;
}

runtime::Task<void> ChannelPump::send_branch() {
  if (state_ == State::Idle) {
    co_await runtime::park();
    co_return;
  }
  if (state_ == State::Waiting) {
    auto ready = co_await channel_.ready();
    if (!ready) {
      sent_ = false;
      co_return;
    }
    auto started = channel_.start_send(std::move(*pending_));
    pending_.reset();
    state_ = State::Flushing;
    if (!started) {
      sent_ = false;
      co_return;
    }
  }
  auto flushed = co_await channel_.flush();
  sent_ = flushed.has_value();
  if (*sent_) state_ = State::Idle;
}

runtime::Task<void> ChannelPump::pass(runtime::Task<void> session) {
  auto send = send_branch();
  auto size = size_branch();
  auto receive = receive_branch();
  auto sending = runtime::select(std::move(send), std::move(size));
  auto taking = runtime::select(std::move(session), std::move(receive));
  auto both = runtime::select(std::move(sending), std::move(taking));
  (void)co_await std::move(both);
}

runtime::Task<void> ChannelPump::receive_branch() {
  if (received_ || stream_ended_) {
    co_await runtime::park();
    co_return;
  }
  auto in = co_await channel_.next();
  if (in) {
    received_ = std::move(*in);
  } else {
    stream_ended_ = true;
  }
}

runtime::Task<void> ChannelPump::size_branch() {
  auto changed = co_await size_rx_.changed();
  if (changed) {
    size_changed_ = true;
  } else {
    size_gone_ = true;
  }
}

std::uint32_t ChannelPump::take_size() {
  if (std::exchange(size_changed_, false)) size_ = *size_rx_.borrow_and_update();
  return size_;
}

}  // namespace zelto::channels
