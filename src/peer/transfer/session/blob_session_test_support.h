// Tests only: a blob session that answers from a script and records what its carrier asked, for
// tests of the carriers (the unified session, the blob channel service), whose own rules are what
// those tests look at.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "peer/transfer/session/blob_session.h"
#include "runtime/notify.h"

namespace zelto::peer::transfer::testing {

using NextBlob = std::expected<std::optional<BlobMessage>, AttachmentPeerError>;

class ScriptedBlobSession final : public BlobSession {
 public:
  // Shared with the test, which may change it from outside the carrier's task; the setters wake
  // a waiting carrier.
  struct State {
    mutable std::mutex mutex;
    bool pending = false;     // has_pending_work
    bool timer_due = false;   // a timer is due until poll_timers runs
    std::deque<NextBlob> outbox;
    std::vector<std::size_t> asked_sizes;
    std::vector<BlobMessage> received;
    std::optional<AttachmentPeerError> receive_error;
    std::optional<AttachmentPeerError> timer_error;
    int timer_polls = 0;
    bool dropped = false;
    // One per wait: a carrier may wait for both at once, and a Notify wakes one waiter.
    runtime::Notify wake_ready;
    runtime::Notify wake_timer;
    // The flags carriers named with notify_on, told of every change.
    std::vector<runtime::Notify> carriers;

    void set_pending(bool p) {
      {
        std::lock_guard lock(mutex);
        pending = p;
      }
      wake_ready.notify();
      tell_carriers();
    }
    void set_timer_due() {
      {
        std::lock_guard lock(mutex);
        timer_due = true;
      }
      wake_timer.notify();
      tell_carriers();
    }
    // A message to send, with the pending mark.
    void push(NextBlob next) {
      {
        std::lock_guard lock(mutex);
        outbox.push_back(std::move(next));
        pending = true;
      }
      wake_ready.notify();
      tell_carriers();
    }
    void tell_carriers() {
      std::vector<runtime::Notify> told;
      {
        std::lock_guard lock(mutex);
        told = carriers;
      }
      for (const auto& n : told) n.notify();
    }
    template <class F>
    auto with(F&& f) const {
      std::lock_guard lock(mutex);
      return f();
    }
  };

  explicit ScriptedBlobSession(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~ScriptedBlobSession() override {
    std::lock_guard lock(s_->mutex);
    s_->dropped = true;
  }

  runtime::Task<void> becomes_ready() override {
    for (;;) {
      if (has_pending_work()) co_return;
      co_await s_->wake_ready.wait();
    }
  }
  runtime::Task<void> timer_expired() override {
    for (;;) {
      if (s_->with([&] { return s_->timer_due; })) co_return;
      co_await s_->wake_timer.wait();
    }
  }
  bool has_pending_work() const override { return s_->with([&] { return s_->pending; }); }
  bool check_ready() override { return has_pending_work(); }
  void notify_on(const runtime::Notify& n) override {
    s_->with([&] { s_->carriers.push_back(n); });
  }
  // A due timer is due now.
  std::optional<time::Instant> next_deadline() const override {
    if (s_->with([&] { return s_->timer_due; })) return time::Instant::now();
    return std::nullopt;
  }

  runtime::Task<std::expected<void, AttachmentPeerError>> poll_timers() override {
    std::lock_guard lock(s_->mutex);
    ++s_->timer_polls;
    s_->timer_due = false;
    if (s_->timer_error) co_return std::unexpected(*s_->timer_error);
    co_return std::expected<void, AttachmentPeerError>{};
  }
  runtime::Task<std::expected<void, AttachmentPeerError>> receive_message(BlobMessage m) override {
    std::lock_guard lock(s_->mutex);
    if (s_->receive_error) co_return std::unexpected(*s_->receive_error);
    s_->received.push_back(std::move(m));
    co_return std::expected<void, AttachmentPeerError>{};
  }
  runtime::Task<NextBlob> get_next_message(std::size_t max_send_size) override {
    std::lock_guard lock(s_->mutex);
    s_->asked_sizes.push_back(max_send_size);
    NextBlob next{std::nullopt};
    if (!s_->outbox.empty()) {
      next = std::move(s_->outbox.front());
      s_->outbox.pop_front();
    }
    s_->pending = !s_->outbox.empty();
    co_return next;
  }

 private:
  std::shared_ptr<State> s_;
};

inline std::unique_ptr<BlobSession> scripted(std::shared_ptr<ScriptedBlobSession::State> s) {
  return std::make_unique<ScriptedBlobSession>(std::move(s));
}

}  // namespace zelto::peer::transfer::testing
