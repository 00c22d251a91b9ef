// One pull-based interface over the replication machines of one carrier (a replication channel
// or an overlay doc-sync stream): the doc-sync session always, and the attachment session once
// the carrier carries attachments too. The carrier asks whether a machine may have something to
// send, for the next message, and hands in what it received. A scheduler decides which machine
// is asked first for each message.
//
// The attachment half does not exist yet: an attachment message that arrives is logged and
// dropped. When that half arrives, this session must drive its timers as well, since the
// stand-alone attachment carriers that drive them today are not in the picture here.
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

  BasicUnifiedSyncSession(BasicUnifiedSyncSession&&) noexcept = default;
  BasicUnifiedSyncSession& operator=(BasicUnifiedSyncSession&&) noexcept = default;

  // True when a machine may have a message to send; false only when the doc session says it
  // never will. Abandoning the wait leaves the session as it was.
  runtime::Task<bool> becomes_ready() {
    const bool ready = co_await docs_.becomes_ready();
    co_return ready;
  }

  // The next message to send, of at most `max_size` bytes as each machine reckons it; nothing
  // when no machine has one now. Each call consumes one preference order of the scheduler, even
  // when no machine is asked.
  runtime::Task<std::expected<std::optional<Message>, Error>> get_next_message(std::size_t max_size) {
    const scheduler::Preference order = scheduler_->next();
    for (const scheduler::MachineId machine : order) {
      if (machine != scheduler::MachineId::Docs) continue;  // no attachment half on this carrier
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
    if (const auto* blob = m.blob()) {
      ZLOG_WARN(kSessionTarget, "Received attachments message on the wrong service: " + blob->debug());
    }
    co_return std::expected<void, Error>{};
  }

  Docs& docs() { return docs_; }
  const Docs& docs() const { return docs_; }

 private:
  Docs docs_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
};

// The session both carriers run: over the doc-sync session, with the round robin in its default
// state.
using UnifiedSyncSession = BasicUnifiedSyncSession<sync_docs::session::DocSession>;
extern template class BasicUnifiedSyncSession<sync_docs::session::DocSession>;

}  // namespace zelto::peer::service::session
