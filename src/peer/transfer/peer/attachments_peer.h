// The transfer state machine towards one remote peer: it fetches at most one incomplete
// attachment at a time from the remote, serves at most one attachment at a time to it, and
// trades availability with it. It does no network work: its session asks it for the next
// message, hands it every received one and waits on its readiness and timers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/store.h"
#include "peer/transfer/message/blob_message.h"
#include "peer/transfer/peer/backoff.h"
#include "peer/transfer/peer/peer_port.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "time/delay_queue.h"
#include "time/instant.h"
#include "types/ids/peer_id.h"

namespace zelto::peer::transfer {

using BlobMessage = message::BlobMessage;

struct PeerTimer {
  enum class Kind : std::uint8_t { OutboundBackoff, OutboundExpiry, InboundExpiry, InboundBufferExpiry, Backoff };
  Kind kind;
  // Backoff only.
  std::optional<AttachmentId> id;
};

// The fetch in progress.
struct Inbound {
  AttachmentId id;
  std::optional<TimerKey> expiry;
  // Bytes not yet held locally, as of the request and of every flush since.
  std::uint64_t missing_len = 0;
  std::optional<TimerKey> buffer_expiry;
  std::uint64_t buffer_offset = 0;
  // The received bytes from buffer_offset on, in the pieces they came in: shares of the received
  // payloads, so that no byte is copied between the channel and the store's write.
  std::vector<channels::SharedBytes> buffer_pieces;
  std::uint64_t buffer_len = 0;
  // The remote had sent no availability yet when the request went out.
  bool no_remote_availability = false;
  // A run handed to the store that does not complete the attachment, written while the next
  // chunks arrive. Its outcome is taken by the next flush, or before anything ends the fetch;
  // dropping the fetch stops it.
  std::optional<runtime::JoinHandle<PeerResult<UpdateOutcome>>> writing;
  std::uint64_t writing_len = 0;
  // Missing bytes that no run handed to the store holds.
  std::uint64_t unwritten_len() const { return missing_len > writing_len ? missing_len - writing_len : 0; }
  // Inbound { id: .., expiry: .., missing_len: N bytes, buffer_expiry: .., buffer_offset: .., buffer_data: N bytes }
  std::string debug() const;
};

// The transfer being served.
struct Outbound {
  AttachmentId id;
  std::deque<ByteRange> ranges;
  std::optional<TimerKey> expiry;
  std::optional<TimerKey> backoff_expiry;
  // The one wait for local data is running or was used.
  bool backoff_active = false;
  std::uint64_t buffer_offset = 0;
  base::HeadroomBytes buffer_data;
  // The read of the bytes after the chunk last sent, running while that chunk goes out; the next
  // step takes it when it starts where that step would read. Dropping the transfer stops it.
  std::optional<runtime::JoinHandle<PeerResult<base::HeadroomBytes>>> reading;
  std::uint64_t reading_offset = 0;
  std::uint64_t reading_len = 0;
  std::string debug() const;
};

// Messages and states built outside coroutines: aggregates of temporaries inside one are
// miscompiled by the toolchain.
namespace detail {
BlobMessage get_message(const AttachmentId& id, std::vector<message::ByteRange> ranges);
BlobMessage chunk_message(const AttachmentId& id, std::uint64_t offset, message::MessageBytes bytes);
// A received chunk as a buffered piece. A share of a payload buffer much larger than the chunk
// would keep that buffer alive for the chunk's sake, so such a chunk is copied out.
channels::SharedBytes buffered_piece(message::MessageBytes bytes);
// Buffered pieces as one run for the store, which then owns them.
blob_storage::BytePieces run_of(std::vector<channels::SharedBytes> pieces);
BlobMessage err_message(const AttachmentId& id, message::AttachmentErrorKind kind);
BlobMessage ids_message(std::vector<AttachmentId> ids);
BlobMessage data_message(std::shared_ptr<const std::vector<std::uint8_t>> data);
std::vector<message::ByteRange> wire_ranges(const std::vector<ByteRange>& ranges);
Inbound make_inbound(const AttachmentId& id, TimerKey expiry, std::uint64_t missing_len, bool no_remote_availability);
Outbound make_outbound(const AttachmentId& id, const std::vector<message::ByteRange>& ranges,
                       std::size_t keep, TimerKey expiry);
}  // namespace detail

// Whole seconds plus the remaining milliseconds of a millisecond parameter.
time::Duration millis(std::uint64_t ms);

// Most byte ranges one request may ask for; more are not served (the requester asks again for
// what it still misses).
// The log target of the per-peer transfer machine, for its sending and its receiving halves.
inline constexpr std::string_view kPeerLogTarget = "zelto_peer::transfer::peer";

inline constexpr std::size_t kMaxRequestRanges = 4096;
// Most received bytes held before they are written, whatever is still missing.
inline constexpr std::size_t kMaxInboundBuffer = 8u << 20;

class AttachmentsPeer {
 public:
  // Only the attachment store makes one, for a remote it registered.
  AttachmentsPeer(types::PeerId remote, std::shared_ptr<const PeerPort> port);
  // Returns a fetch in progress to the queue, ends a transfer being served and frees the
  // remote for a new state machine.
  ~AttachmentsPeer();
  AttachmentsPeer(const AttachmentsPeer&) = delete;
  AttachmentsPeer& operator=(const AttachmentsPeer&) = delete;

  const types::PeerId& local_peer_id() const { return local_peer_id_; }
  const types::PeerId& remote_peer_id() const { return remote_peer_id_; }

  // Completes when there is work: a queue or availability change, a pending flag or message,
  // or a due timer. Only its completion changes the flags; dropping it changes nothing.
  runtime::Task<void> wait_ready();
  // Completes when a timer is due, taking none.
  runtime::Task<void> wait_timer();
  // wait_ready's test without waiting: true when its completion would have come, with the same
  // flags set.
  bool check_ready();
  // `n` is told of every change check_ready may see but the timers', which a carrier waits for
  // until next_deadline.
  void notify_on(const runtime::Notify& n);
  std::optional<time::Instant> next_deadline() const { return timers_.earliest_deadline(); }
  // Handles one due timer: true when one was due.
  runtime::Task<PeerResult<bool>> poll_timers();
  // The next message to send; no chunk is larger than `budget` bytes.
  runtime::Task<PeerResult<std::optional<BlobMessage>>> next_message(std::size_t budget);
  runtime::Task<PeerResult<void>> receive_message(BlobMessage message, const CheckPermission& permission);
  bool has_pending_work() const { return poll_outbound_ || poll_inbound_ || poll_availability_ || !pushed_.empty(); }

  void push_message(BlobMessage message);
  std::optional<Inbound> replace_inbound(std::optional<Inbound> next);
  std::optional<Outbound> replace_outbound(std::optional<Outbound> next);
  void set_backoff(const AttachmentId& id, time::Duration duration, bool availability_false_positive);
  bool remove_backoff(const AttachmentId& id);
  runtime::Task<PeerResult<void>> flush_inbound_buffer();
  // Waits for the run being written, if any, and takes its outcome.
  runtime::Task<PeerResult<void>> settle_inbound_write();

  // Read access for the session's logs and for tests.
  const std::optional<Inbound>& inbound() const { return inbound_; }
  const std::optional<Outbound>& outbound() const { return outbound_; }
  const Backoffs& backoffs() const { return backoffs_; }
  const RemoteAvailabilityView& remote_availability() const { return *remote_availability_; }
  std::size_t timer_count() const { return timers_.size(); }
  bool poll_inbound() const { return poll_inbound_; }
  bool poll_outbound() const { return poll_outbound_; }
  bool poll_availability() const { return poll_availability_; }

 private:
  std::uint64_t param(std::string_view name) const;
  time::Duration param_ms(std::string_view name) const { return millis(param(name)); }
  TimerKey arm(PeerTimer timer, time::Duration after);
  TimerKey arm_kind(PeerTimer::Kind kind, time::Duration after) { return arm(PeerTimer{kind, std::nullopt}, after); }
  TimerKey arm_backoff(const AttachmentId& id, time::Duration after) {
    return arm(PeerTimer{PeerTimer::Kind::Backoff, id}, after);
  }
  void move_timer(TimerKey key, time::Duration after);
  void drop_timer(std::optional<TimerKey>& key);

  runtime::Task<PeerResult<bool>> poll_timers_inner();
  runtime::Task<PeerResult<void>> on_backoff_timer(AttachmentId id);
  runtime::Task<PeerResult<std::optional<BlobMessage>>> next_message_inner(std::size_t budget);
  runtime::Task<std::optional<BlobMessage>> availability_step();
  runtime::Task<PeerResult<std::optional<BlobMessage>>> inbound_step();
  runtime::Task<PeerResult<std::optional<BlobMessage>>> outbound_step(std::size_t budget);

  runtime::Task<PeerResult<void>> receive_inner(BlobMessage message, const CheckPermission& permission);
  runtime::Task<PeerResult<void>> on_interest(message::AttachmentGetPayload get,
                                              const CheckPermission& permission);
  runtime::Task<PeerResult<void>> on_inbound_update(message::AttachmentChunkPayload chunk);
  runtime::Task<PeerResult<void>> on_error_reply(message::AttachmentErrPayload err);
  runtime::Task<PeerResult<void>> take_update_outcome(AttachmentId id, UpdateOutcome outcome);
  void on_availability_ids(const std::vector<AttachmentId>& ids);
  PeerResult<void> on_availability_data(const std::vector<std::uint8_t>& data);

  std::shared_ptr<const PeerPort> port_;
  types::PeerId local_peer_id_;
  types::PeerId remote_peer_id_;
  time::DelayQueue<PeerTimer> timers_;
  std::deque<BlobMessage> pushed_;
  std::optional<Inbound> inbound_;
  std::optional<Outbound> outbound_;
  std::unique_ptr<RemoteAvailabilityView> remote_availability_;
  Backoffs backoffs_;
  std::optional<std::uint64_t> availability_cursor_;
  ChangeWatch queue_changes_;
  ChangeWatch availability_changes_;
  bool queue_open_ = true;
  bool availability_open_ = true;
  runtime::watch::Receiver<bool> permission_checks_;
  bool outbound_backoff_enabled_;
  bool poll_outbound_ = false;
  bool poll_inbound_ = true;
  bool poll_availability_;
};

}  // namespace zelto::peer::transfer
