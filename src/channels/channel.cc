/*
 * Implements the channel's sending steps twice, as coroutines that wait and as `try_` calls that
 * report what is still to come. Both work on the same state: `reserved_` holds a permit from ready
 * until start_send, `flush_pending_` is set from start_send until the hand-out is seen, and an
 * empty `outbound_` means the sender is closed. Either way a hand-out ends in finished_pending,
 * where a close that had to wait takes effect. Receiving goes through `inbound_` alone and touches
 * none of this.
 */
#include "channels/channel.h"

#include <new>
#include <utility>

#include "logging/panic.h"

namespace zelto::channels {

std::string_view message(ChannelClosed) { return "channel closed"; }

Channel::Channel(ChannelParts parts)
    : remote_identity_(std::make_unique<runtime::watch::Sender<std::shared_ptr<const auth::identity_data::IdentityData>>>(
          runtime::watch::channel(std::make_shared<const auth::identity_data::IdentityData>(std::move(parts.remote_identity)))
              .first)),
      protocol_flags_(parts.protocol_flags),
      inbound_(std::move(parts.inbound)),
      ready_to_send_(std::move(parts.ready_to_send)),
      acknowledged_sequence_(std::move(parts.acknowledged_sequence)),
      recommended_send_size_(std::move(parts.recommended_send_size)),
      outbound_(std::move(parts.outbound)),
      close_notices_(std::move(parts.close_notices)),
      global_id_(parts.global_id),
      local_conn_id_(parts.local_conn_id),
      remote_conn_id_(parts.remote_conn_id),
      service_id_(parts.service_id),
      protocol_version_(parts.protocol_version) {
  // The receiver that came with the cell is gone already: readers are made on demand. The
  // ready-to-send receiver stays at the version it was given, so its first wake is the first
  // hand-out after creation.
}

Channel::~Channel() {
  // A move copies the plain ids but is sure to null a unique_ptr, so this field shows which object
  // still owes the notice.
  if (!remote_identity_) return;  // moved from
  // A connection side that is gone has closed the queue; the notice is then simply not posted.
  (void)close_notices_->try_send(CloseNotice{local_conn_id_, remote_conn_id_, stop_virtual_conn_on_drop});
}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    // Destroying and rebuilding in place makes the old channel post its notice, which a memberwise
    // move would skip. The move constructor must stay noexcept: a throw here would leave a
    // destroyed object behind.
    this->~Channel();
    new (this) Channel(std::move(other));
  }
  return *this;
}

// The caller gets its own shared_ptr, so the identity stays valid after the channel is gone.
std::shared_ptr<const auth::identity_data::IdentityData> Channel::remote_identity() const { return *remote_identity_->borrow(); }

runtime::watch::Receiver<std::shared_ptr<const auth::identity_data::IdentityData>> Channel::remote_identity_changes_rx() const {
  return remote_identity_->subscribe();
}

runtime::Task<std::optional<Inbound>> Channel::next() {
  auto item = co_await inbound_.recv();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

void Channel::close_sender() {
  // A permit that ready obtained but start_send never used is given up too, or it would keep the
  // shared slot from the connection's other channels.
  reserved_.reset();
  outbound_.reset();
}

void Channel::finished_pending() {
  flush_pending_ = false;
  if (close_requested_) close_sender();
}

runtime::Task<SendResult> Channel::finish_pending() {
  auto changed = co_await ready_to_send_.changed();
  // `flush_pending_` stays set on failure, so a later ready or flush comes back here and fails
  // again instead of reserving.
  if (!changed) co_return std::unexpected(ChannelClosed{});
  finished_pending();
  co_return SendResult{};
}

std::expected<bool, ChannelClosed> Channel::try_finish_pending() {
  // The change is looked for before the closed cell, so a hand-out followed at once by the cell's
  // end still counts. Marking it seen keeps it from passing for the next payload's hand-out.
  if (ready_to_send_.has_changed()) {
    (void)ready_to_send_.borrow_and_update();
    finished_pending();
    return true;
  }
  if (ready_to_send_.is_closed()) return std::unexpected(ChannelClosed{});
  return false;
}

runtime::Task<SendResult> Channel::ready() {
  if (flush_pending_) {
    auto done = co_await finish_pending();
    if (!done) co_return done;
  }
  if (reserved_) co_return SendResult{};
  // Checked after the pending hand-out, since finish_pending may just have carried out a requested
  // close.
  if (!outbound_) co_return std::unexpected(ChannelClosed{});
  auto permit = co_await outbound_->reserve();
  if (!permit) co_return std::unexpected(ChannelClosed{});
  // The sender may have been closed while the reservation waited (by close() on another
  // coroutine); the slot then goes back.
  if (!outbound_) co_return std::unexpected(ChannelClosed{});
  reserved_.emplace(std::move(*permit));
  co_return SendResult{};
}

SendResult Channel::start_send(SharedBytes payload) {
  // Comes before the permit check because close_sender clears both: a closed channel returns an
  // error, not a panic.
  if (!outbound_) return std::unexpected(ChannelClosed{});
  if (!reserved_) zelto::panic("start_send called without a reserved slot (ready() first)");
  flush_pending_ = true;
  auto sequence = next_sequence_++;
  auto permit = std::move(*reserved_);
  // A moved-from optional still counts as engaged; without the reset the next ready would take the
  // spent permit for a reserved slot.
  reserved_.reset();
  std::move(permit).send(Outbound{std::move(payload), local_conn_id_, remote_conn_id_, sequence});
  return {};
}

runtime::Task<SendResult> Channel::flush() {
  if (!flush_pending_) co_return SendResult{};
  co_return co_await finish_pending();
}

runtime::Task<SendResult> Channel::close() {
  if (!flush_pending_) {
    close_sender();
    co_return SendResult{};
  }
  // The request outlives this coroutine: whichever call sees the hand-out closes the sender.
  close_requested_ = true;
  co_return co_await finish_pending();
}

runtime::Task<SendResult> Channel::send(SharedBytes payload) {
  auto r = co_await ready();
  if (!r) co_return r;
  r = start_send(std::move(payload));
  if (!r) co_return r;
  co_return co_await flush();
}

std::expected<std::optional<Inbound>, ChannelClosed> Channel::try_next() {
  auto item = inbound_.try_recv();
  if (item) return std::optional<Inbound>(std::move(*item));
  if (item.error() == runtime::Errc::closed) return std::unexpected(ChannelClosed{});
  // An empty queue is a success holding no payload, distinct from the error that marks the end.
  return std::optional<Inbound>();
}

std::expected<bool, ChannelClosed> Channel::try_ready() {
  if (flush_pending_) {
    auto done = try_finish_pending();
    // Passes on both a failure and a plain false; after a start_send without a hand-out, the queue
    // is not even tried.
    if (!done || !*done) return done;
  }
  if (reserved_) return true;
  if (!outbound_) return std::unexpected(ChannelClosed{});
  auto permit = outbound_->try_reserve();
  if (!permit) {
    if (permit.error() == runtime::Errc::closed) return std::unexpected(ChannelClosed{});
    return false;
  }
  reserved_.emplace(std::move(*permit));
  return true;
}

std::expected<bool, ChannelClosed> Channel::try_flush() {
  if (!flush_pending_) return true;
  return try_finish_pending();
}

void Channel::notify_on(const runtime::Notify& n) {
  inbound_.notify_on(n);
  ready_to_send_.notify_on(n);
  // A closed sender has no slot to wait for, but payloads and hand-outs are still told.
  if (outbound_) outbound_->notify_on_room(n);
}

std::optional<std::uint64_t> Channel::acknowledged_sequence() const { return *acknowledged_sequence_.borrow(); }

std::uint32_t Channel::recommended_send_size() const { return *recommended_send_size_.borrow(); }

}  // namespace zelto::channels
