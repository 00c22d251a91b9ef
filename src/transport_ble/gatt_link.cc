/*
 * Turns events from the host, the stream and the timer into steps of two state machines, one
 * sending and one receiving, which share one mutex. An event is fed to its machine, and a run loop
 * then carries out the machine's actions one by one: radio writes, timer starts, wake-ups, queued
 * messages or a disconnect. The coroutines write and read check the state under the lock and wait
 * outside it, looking again after each wake-up. The connection count ties a waiting coroutine or a
 * timer to the connection it began on.
 */
#include "transport_ble/gatt_link.h"

#include <variant>

#include "logging/log.h"
#include "time/backend.h"

namespace zelto::transport_ble {

namespace {
// A step never yields more actions than a message has fragments, plus the timer and the outcome;
// the bound only guards against a machine that stopped advancing.
constexpr int kMaxSteps = 1024;
}  // namespace

// The constructor is private, so std::make_shared could not call it. The link must be owned by a
// shared_ptr because start_timer_locked takes a weak pointer from it.
std::shared_ptr<GattLink> GattLink::create(GattLinkConfig config, std::shared_ptr<GattRadio> radio,
                                           utils::TaskExecutor executor) {
  return std::shared_ptr<GattLink>(new GattLink(config, std::move(radio), std::move(executor)));
}

void GattLink::connected() {
  std::lock_guard lock(mutex_);
  connected_ = true;
  // Lets a waiter notice a reconnect it slept through: a write begun at count 1 that wakes at
  // count 2 returns none, although connected_ is true again.
  ++connection_count_;
}

void GattLink::disconnected() {
  std::optional<Timer> timer;
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    sender_ = ReliableSender();
    sender_.set_mtu(mtu_);
    receiver_ = ReliableReceiver();
    inbound_.clear();
    timer = std::move(timer_);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    timer_.reset();
  }
  // Dropped outside the lock: the timer task may be waiting for it.
  timer.reset();
  // Woken only after the state has changed, so that both loops find the connection gone instead of
  // waiting again.
  writer_.notify();
  reader_.notify();
}

void GattLink::mtu_updated(std::uint32_t mtu) {
  std::lock_guard lock(mutex_);
  mtu_ = mtu;
  sender_.set_mtu(mtu);
  run_sender_locked();
}

void GattLink::received(SendType type, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // A late fragment or acknowledgement must not reach the fresh machines that disconnected() put
  // in place.
  if (!connected_) return;
  if (type == SendType::Data) {
    receiver_.received_data(bytes);
    run_receiver_locked();
  } else {
    sender_.control_received(bytes);
    run_sender_locked();
  }
}

void GattLink::ready_to_send() {
  std::lock_guard lock(mutex_);
  if (!connected_) return;
  // The acknowledgement first: two bytes that free the other side's sender, which would
  // otherwise wait behind this side's fragments for room on the link.
  receiver_.ready_to_send();
  run_receiver_locked();
  sender_.ready_to_send();
  run_sender_locked();
}

std::size_t GattLink::try_send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!connected_) return 0;
  const std::size_t taken = sender_.load_message(bytes);
  if (taken > 0) run_sender_locked();
  return taken;
}

std::optional<std::vector<std::uint8_t>> GattLink::try_receive() {
  std::lock_guard lock(mutex_);
  if (inbound_.empty()) return std::nullopt;
  auto message = std::move(inbound_.front());
  inbound_.pop_front();
  return message;
}

runtime::Task<std::optional<std::size_t>> GattLink::write(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) co_return std::size_t{0};
  const std::uint64_t connection = connection_count();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!connected_ || connection_count_ != connection) co_return std::nullopt;
      const std::size_t taken = sender_.load_message(bytes);
      if (taken > 0) {
        run_sender_locked();
        co_return taken;
      }
      // A failed sender takes no message, so the writer ends here instead of waiting for an
      // acknowledgement.
      if (sender_.state() == ReliableSender::State::Failed) co_return std::nullopt;
    }
    // The lock is released first, since the events that lead to a wake-up need it too. A wake-up
    // promises nothing, so the loop tries the load again with the same bytes.
    co_await writer_.wait();
  }
}

runtime::Task<std::optional<std::vector<std::uint8_t>>> GattLink::read() {
  const std::uint64_t connection = connection_count();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!inbound_.empty()) {
        auto message = std::move(inbound_.front());
        inbound_.pop_front();
        co_return message;
      }
      if (!connected_ || connection_count_ != connection) co_return std::nullopt;
    }
    co_await reader_.wait();
  }
}

bool GattLink::is_connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::uint64_t GattLink::connection_count() const {
  std::lock_guard lock(mutex_);
  return connection_count_;
}

ReliableSender::State GattLink::sender_state() const {
  std::lock_guard lock(mutex_);
  return sender_.state();
}

ReliableReceiver::State GattLink::receiver_state() const {
  std::lock_guard lock(mutex_);
  return receiver_.state();
}

// Each result goes back to the sender before its next step. At a fragment length of 20, a 50-byte
// message takes three sends with 17, 19 and 14 payload bytes. The mutex is not recursive, so a
// radio that called back into the link from here would deadlock.
void GattLink::run_sender_locked() {
  for (int step = 0; step < kMaxSteps; ++step) {
    auto action = sender_.run();
    if (auto* send = std::get_if<ReliableSender::Send>(&action)) {
      sender_.write_result(radio_->write(SendType::Data, send->fragment));
    } else if (auto* start = std::get_if<ReliableSender::StartTimer>(&action)) {
      start_timer_locked(start->timer_id);
    } else if (std::holds_alternative<ReliableSender::MessageAcked>(action)) {
      writer_.notify();
    } else if (std::holds_alternative<ReliableSender::ProtocolErrorAction>(action)) {
      fail_locked(config_.sender_error);
    } else {
      return;
    }
  }
}

void GattLink::run_receiver_locked() {
  for (int step = 0; step < kMaxSteps; ++step) {
    auto action = receiver_.run();
    if (auto* announce = std::get_if<ReliableReceiver::Announce>(&action)) {
      inbound_.push_back(std::move(announce->message));
      reader_.notify();
    } else if (auto* ack = std::get_if<ReliableReceiver::SendAck>(&action)) {
      receiver_.ack_result(radio_->write(SendType::Control, ack->ack));
    } else if (std::holds_alternative<ReliableReceiver::ProtocolErrorAction>(action)) {
      fail_locked(config_.receiver_error);
    } else {
      return;
    }
  }
}

void GattLink::start_timer_locked(std::uint64_t timer_id) {
  // The earlier timer is stopped by dropping its scoped handle.
  timer_.emplace(Timer{timer_id, executor_.spawn_scoped(utils::TaskSpan::named(config_.timer_task_name),
                                                        retransmit_after_delay(weak_from_this(), connection_count_,
                                                                               timer_id))});
}

// Only asks for the end: the machines stay as they are until disconnected() replaces them. The
// warning depends on tracing, the disconnect does not.
void GattLink::fail_locked(std::string_view warning) {
  if (config_.tracing) ZLOG_WARN(config_.target, warning);
  radio_->disconnect();
}

// Holds only a weak pointer during the delay, so a pending timer does not keep the link alive.
// With every acknowledgement lost, the fifth expiry drops the link, 5 × 2000 ms = 10 s after the
// first send.
runtime::Task<void> GattLink::retransmit_after_delay(std::weak_ptr<GattLink> weak, std::uint64_t connection,
                                                     std::uint64_t timer_id) {
  auto delay = time::delay_for(kRetransmitDelay);
  co_await delay.wait();
  auto link = weak.lock();
  if (!link) co_return;
  // Declared outside the locked block so that the handle is destroyed after the mutex is released.
  // Taking it out of timer_ also keeps a timer started by run_sender_locked below from replacing,
  // and so dropping, this task's own handle.
  std::optional<Timer> own;
  {
    std::lock_guard lock(link->mutex_);
    // This task's own handle is let go rather than dropped, which would abort the running task.
    if (link->timer_ && link->timer_->timer_id == timer_id) {
      link->timer_->handle.set_scoped(false);
      own = std::move(link->timer_);
      link->timer_.reset();
    }
    // The connection is compared before the sender is asked, so a timer left from an earlier
    // connection cannot expire a message of the new one.
    if (link->connected_ && link->connection_count_ == connection && link->sender_.timer_expired(timer_id)) {
      link->run_sender_locked();
    }
  }
}

}  // namespace zelto::transport_ble
