// One attachment-transfer conversation with one remote peer, as the carrier that moves its
// messages sees it: the per-peer state machine behind the checks every carrier needs. The
// system-wide data-sync switch is consulted before every receive and send; the chunk budget is
// derived from the carrier's send size; a failed send step leaves the session failed for good.
//
// Carriers (the blob channel service, the unified replication session) hold a session through
// the abstract `BlobSession`, so that they do not depend on the state machine's concrete type;
// `PeerBlobSession` is the one implementation over a transfer peer. The session never touches the
// network. Owned by one carrier task and used from it one operation at a time; the two waits may
// be abandoned at any time.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "peer/attachments/model/error.h"
#include "peer/transfer/message/blob_message.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "time/instant.h"

namespace zelto::peer::transfer {

inline constexpr std::string_view kSessionTarget = "zelto_peer::transfer::session";

using attachments::AttachmentPeerError;
using message::BlobMessage;

// The largest chunk payload for a carrier whose send size is `max_send_size`: room is kept for
// the message around the chunk, and a carrier that reports less than a kilobyte still moves
// chunks of a useful size.
constexpr std::size_t chunk_budget(std::size_t max_send_size) noexcept {
  return std::max<std::size_t>(max_send_size, 1024) - 256;
}

class BlobSession {
 public:
  virtual ~BlobSession() = default;

  // Completes when the peer has something to do. Changes nothing but the peer's flags.
  virtual runtime::Task<void> becomes_ready() = 0;
  // Completes when one of the peer's timers is due, without taking it.
  virtual runtime::Task<void> timer_expired() = 0;
  // Whether the peer has pending work: the test becomes_ready waits for, made without waiting.
  virtual bool has_pending_work() const = 0;
  // For a carrier that waits on one flag for all its sources. becomes_ready without waiting: true
  // when it would have completed, with the same flags changed.
  virtual bool check_ready() = 0;
  // `n` is told of every change check_ready may see, but the timers'.
  virtual void notify_on(const runtime::Notify& n) = 0;
  // When the peer's earliest timer is due (timer_expired's completion), if it has one.
  virtual std::optional<time::Instant> next_deadline() const = 0;
  // Handles every due timer; the first failure is returned.
  virtual runtime::Task<std::expected<void, AttachmentPeerError>> poll_timers() = 0;
  virtual runtime::Task<std::expected<void, AttachmentPeerError>> receive_message(BlobMessage message) = 0;
  // The next message for a carrier that can send `max_send_size` bytes at once; nothing when the
  // peer has no pending work. A failure leaves the session failed: calling again is a fault.
  virtual runtime::Task<std::expected<std::optional<BlobMessage>, AttachmentPeerError>> get_next_message(
      std::size_t max_send_size) = 0;
};

namespace detail {

template <class P>
decltype(auto) deref(P& p) {
  if constexpr (requires { *p; p.get(); }) {
    return *p;
  } else {
    return (p);
  }
}

template <class P>
using PeerOf = std::remove_cvref_t<decltype(deref(std::declval<P&>()))>;

}  // namespace detail

// What the session needs of the per-peer state machine `P` (held by value or by an owning
// pointer) and of the permission checker `C` it hands along with every received message.
template <class P, class C>
concept TransferPeer = requires(P& p, const P& cp, std::size_t n, BlobMessage m, const C& checker) {
  { p.wait_ready() } -> std::same_as<runtime::Task<void>>;
  { p.wait_timer() } -> std::same_as<runtime::Task<void>>;
  { cp.has_pending_work() } -> std::convertible_to<bool>;
  { p.check_ready() } -> std::convertible_to<bool>;
  { p.notify_on(std::declval<const runtime::Notify&>()) };
  { cp.next_deadline() } -> std::same_as<std::optional<time::Instant>>;
  { p.poll_timers() } -> std::same_as<runtime::Task<std::expected<bool, AttachmentPeerError>>>;
  { p.next_message(n) } -> std::same_as<runtime::Task<std::expected<std::optional<BlobMessage>, AttachmentPeerError>>>;
  { p.receive_message(std::move(m), checker) } -> std::same_as<runtime::Task<std::expected<void, AttachmentPeerError>>>;
};

// The two peer ids, as the log lines of the session name them.
struct SessionPeers {
  std::string local;
  std::string remote;
};

template <class Peer, class Checker>
  requires TransferPeer<detail::PeerOf<Peer>, Checker>
class PeerBlobSession final : public BlobSession {
 public:
  // `data_sync_enabled` is the component's watch of the system switch. Dropping the session drops
  // the peer, which hands its fetch in progress back to the queue and deregisters itself.
  PeerBlobSession(Peer peer, Checker checker, runtime::watch::Receiver<bool> data_sync_enabled, SessionPeers peers)
      : peer_(std::move(peer)),
        checker_(std::move(checker)),
        data_sync_enabled_(std::move(data_sync_enabled)),
        peers_(std::move(peers)) {}

  runtime::Task<void> becomes_ready() override {
    [[maybe_unused]] logging::Span span = op_span("notify_ready");
    co_await machine().wait_ready();
  }

  runtime::Task<void> timer_expired() override {
    [[maybe_unused]] logging::Span span = op_span("notify_ready");
    co_await machine().wait_timer();
  }

  bool has_pending_work() const override { return machine().has_pending_work(); }
  bool check_ready() override { return machine().check_ready(); }
  void notify_on(const runtime::Notify& n) override { machine().notify_on(n); }
  std::optional<time::Instant> next_deadline() const override { return machine().next_deadline(); }

  runtime::Task<std::expected<void, AttachmentPeerError>> poll_timers() override {
    logging::Span span = op_span("poll_timers");
    // Each call handles one due timer; one that was due all along cannot keep this busy, since
    // handling a timer removes it or arms it later.
    for (;;) {
      auto polled = co_await machine().poll_timers();
      if (!polled) co_return std::unexpected(std::move(polled.error()));
      if (!*polled) co_return std::expected<void, AttachmentPeerError>{};
    }
  }

  runtime::Task<std::expected<void, AttachmentPeerError>> receive_message(BlobMessage message) override {
    logging::Span span = op_span("receive_message", true);
    {
      auto entered = span.enter();
      ZLOG_DEBUG(kSessionTarget, "Received msg: " + message.debug());
    }
    if (failed_) zelto::panic("a blob session that failed to send was handed a received message");
    if (!sync_enabled()) {
      auto entered = span.enter();
      ZLOG_DEBUG(kSessionTarget, "refusing to receive message while data sync has been disabled by system parameter",
                 logging::field("local.peer_id", peers_.local), logging::field("remote.peer_id", peers_.remote));
      co_return std::unexpected(AttachmentPeerError::data_sync_disabled());
    }
    auto received = co_await machine().receive_message(std::move(message), checker_);
    co_return received;
  }

  runtime::Task<std::expected<std::optional<BlobMessage>, AttachmentPeerError>> get_next_message(
      std::size_t max_send_size) override {
    logging::Span span = op_span("get_next_message", true);
    if (failed_) zelto::panic("a blob session was asked for a message after it failed to produce one");
    const std::size_t budget = chunk_budget(max_send_size);
    if (!sync_enabled()) {
      failed_ = true;
      auto entered = span.enter();
      ZLOG_DEBUG(kSessionTarget, "refusing to send next message while data sync has been disabled by system parameter",
                 logging::field("local.peer_id", peers_.local), logging::field("remote.peer_id", peers_.remote));
      co_return std::unexpected(AttachmentPeerError::data_sync_disabled());
    }
    if (!machine().has_pending_work()) co_return std::optional<BlobMessage>{};
    {
      auto entered = span.enter();
      ZLOG_DEBUG(kSessionTarget, "Requesting next atts peer message");
    }
    auto next = co_await machine().next_message(budget);
    auto entered = span.enter();
    if (!next) {
      failed_ = true;
      ZLOG_WARN(kSessionTarget, "Session failed to generate next attachment message: " + next.error().message());
    } else if (!*next) {
      ZLOG_DEBUG(kSessionTarget, "No message to send");
    } else {
      ZLOG_DEBUG(kSessionTarget, "Sending msg: " + (*next)->debug());
    }
    co_return next;
  }

  bool failed() const noexcept { return failed_; }
  detail::PeerOf<Peer>& peer() { return machine(); }

 private:
  detail::PeerOf<Peer>& machine() { return detail::deref(peer_); }
  const detail::PeerOf<Peer>& machine() const { return detail::deref(const_cast<Peer&>(peer_)); }

  bool sync_enabled() const { return *data_sync_enabled_.borrow(); }

  logging::Span op_span(std::string_view operation, bool message = false) const {
    if (message) {
      return logging::Span(logging::Level::Info, "session", logging::field("operation", operation),
                           logging::field("kind", "blob"));
    }
    return logging::Span(logging::Level::Info, "session", logging::field("operation", operation));
  }

  Peer peer_;
  Checker checker_;
  runtime::watch::Receiver<bool> data_sync_enabled_;
  SessionPeers peers_;
  bool failed_ = false;
};

}  // namespace zelto::peer::transfer
