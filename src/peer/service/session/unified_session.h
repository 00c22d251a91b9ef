// One pull-based interface over the replication machines of one carrier (a replication channel
// or an overlay doc-sync stream): the doc-sync session always, and the attachment session once
// the carrier carries attachments too. The carrier asks whether a machine may have something to
// send, for the next message, and hands in what it received. A scheduler decides which machine
// is asked first for each message.
//
// The attachment half exists only when the carrier carries attachments too; without it an
// attachment message that arrives is logged and dropped. With it, this session also drives the
// attachment session's timers (a fetch that stalls, a buffer to flush, a back-off that ends): its
// readiness includes a due timer, and every request for a message first handles the due ones.
// Without that, a stalled fetch on a unified carrier would hold its attachment for good.
//
// Owned by one carrier task and used from it one operation at a time; holds no lock.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "logging/log.h"
#include "peer/service/message/unified_message.h"
#include "peer/service/scheduler/round_robin.h"
#include "peer/service/session/error.h"
#include "peer/transfer/session/blob_session.h"
#include "runtime/notify.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "sync_docs/error/machine_error.h"
#include "sync_docs/machine/readiness.h"
#include "sync_docs/session/doc_session.h"

namespace zelto::peer::service::session {

inline constexpr std::string_view kSessionTarget = "zelto_peer::service::session";

// What the unified session needs of the doc-sync session: awaitable readiness (true, or false when
// it never will be), a cheap readiness test of its machine, the next message for a size limit
// (a message, nothing, or a machine error) and the handling of a received message.
template <class D>
concept DocsHalf = requires(D& d, std::size_t n, sync_docs::message::DocMessage m) {
  d.becomes_ready();
  { d.readiness() } -> std::convertible_to<sync_docs::machine::Readiness>;
  d.get_next_message(n);
  d.receive_message(std::move(m));
};

template <DocsHalf Docs>
class BasicUnifiedSyncSession {
 public:
  using Message = message::UnifiedMessage;

  explicit BasicUnifiedSyncSession(Docs docs, std::unique_ptr<scheduler::Scheduler> scheduler =
                                                  std::make_unique<scheduler::IWRRScheduler>())
      : docs_(std::move(docs)), scheduler_(std::move(scheduler)) {}
  // With an attachment half, when `atts` is not null.
  BasicUnifiedSyncSession(Docs docs, std::unique_ptr<transfer::BlobSession> atts,
                          std::unique_ptr<scheduler::Scheduler> scheduler = std::make_unique<scheduler::IWRRScheduler>())
      : docs_(std::move(docs)), atts_(std::move(atts)), scheduler_(std::move(scheduler)) {}

  BasicUnifiedSyncSession(BasicUnifiedSyncSession&&) noexcept = default;
  BasicUnifiedSyncSession& operator=(BasicUnifiedSyncSession&&) noexcept = default;

  // True when a machine may have a message to send (or an attachment timer is due); false only
  // when the doc session says it never will and there is no attachment half. Abandoning the wait
  // leaves the session as it was: the branches record only what completed.
  runtime::Task<bool> becomes_ready() {
    if (!atts_) {
      const bool ready = co_await docs_.becomes_ready();
      co_return ready;
    }
    for (;;) {
      if (docs_ready_ || atts_ready_ || timer_due_) break;
      auto docs = docs_branch();
      auto atts = atts_branch();
      auto timer = timer_branch();
      auto attachments = runtime::select(std::move(atts), std::move(timer));
      auto pass = runtime::select(std::move(docs), std::move(attachments));
      (void)co_await std::move(pass);
    }
    docs_ready_ = false;
    atts_ready_ = false;
    co_return true;
  }

  // The next message to send, of at most `max_size` bytes as each machine reckons it; nothing
  // when no machine has one now. Each call consumes one preference order of the scheduler, even
  // when no machine is asked.
  runtime::Task<std::expected<std::optional<Message>, Error>> get_next_message(std::size_t max_size) {
    const scheduler::Preference order = scheduler_->next();
    if (atts_) {
      // Due timers first (it never waits when none is): what they change decides what is sent.
      timer_due_ = false;
      auto polled = co_await atts_->poll_timers();
      if (!polled) co_return std::unexpected(Error::attachments(std::move(polled.error())));
    }
    for (const scheduler::MachineId machine : order) {
      if (machine == scheduler::MachineId::Attachments) {
        if (!atts_ || !atts_->has_pending_work()) continue;
        ZLOG_DEBUG(kSessionTarget, "Requesting next atts machine message");
        auto next = co_await atts_->get_next_message(max_size);
        if (!next) co_return std::unexpected(Error::attachments(std::move(next.error())));
        if (*next) co_return std::optional<Message>(Message(std::move(**next)));
        continue;
      }
      // A cheap test first, so that an idle machine costs no asynchronous call.
      if (!sync_docs::machine::is_ready(docs_.readiness())) continue;
      ZLOG_DEBUG(kSessionTarget, "Requesting next docs machine message");
      auto next = co_await docs_.get_next_message(max_size);
      if (!next) co_return std::unexpected(Error::docs(std::move(next.error())));
      if (*next) co_return std::optional<Message>(Message(std::move(**next)));
    }
    co_return std::optional<Message>{};
  }

  // Hands a received message to its machine. Other is dropped silently; an attachment message on
  // a carrier without attachments is dropped with a warning.
  runtime::Task<std::expected<void, Error>> receive_message(Message m) {
    if (auto* doc = m.doc()) {
      auto received = co_await docs_.receive_message(std::move(*doc));
      if (!received) co_return std::unexpected(Error::docs(std::move(received.error())));
      co_return std::expected<void, Error>{};
    }
    if (auto* blob = m.blob()) {
      if (atts_) {
        auto received = co_await atts_->receive_message(std::move(*blob));
        if (!received) co_return std::unexpected(Error::attachments(std::move(received.error())));
        co_return std::expected<void, Error>{};
      }
      ZLOG_WARN(kSessionTarget, "Received attachments message on the wrong service: " + blob->debug());
    }
    co_return std::expected<void, Error>{};
  }

  Docs& docs() { return docs_; }
  const Docs& docs() const { return docs_; }
  // The attachment half; null when the carrier does not carry attachments.
  transfer::BlobSession* atts() { return atts_.get(); }

 private:
  runtime::Task<void> docs_branch() {
    if (docs_never_) {
      co_await runtime::park();
      co_return;
    }
    const bool ready = co_await docs_.becomes_ready();
    if (ready) {
      docs_ready_ = true;
    } else {
      docs_never_ = true;  // only the attachment half is waited for from now on
    }
  }
  runtime::Task<void> atts_branch() {
    co_await atts_->becomes_ready();
    atts_ready_ = true;
  }
  runtime::Task<void> timer_branch() {
    co_await atts_->timer_expired();
    timer_due_ = true;
  }

  Docs docs_;
  std::unique_ptr<transfer::BlobSession> atts_;
  // What the readiness branches saw; kept across abandoned waits.
  bool docs_ready_ = false;
  bool docs_never_ = false;
  bool atts_ready_ = false;
  bool timer_due_ = false;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
};

// The session both carriers run: over the doc-sync session, with the round robin in its default
// state.
using UnifiedSyncSession = BasicUnifiedSyncSession<sync_docs::session::DocSession>;
extern template class BasicUnifiedSyncSession<sync_docs::session::DocSession>;

}  // namespace zelto::peer::service::session
