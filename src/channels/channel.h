#pragma once
// The handle through which a service talks to the same service of one remote peer: an ordered,
// flow-controlled stream of byte payloads in each direction. It does no network work itself; it
// holds queue and watch-cell ends whose other ends belong to the channel layer of the virtual
// connection, which creates every Channel. A Channel has one owner at a time (it moves, it is
// never shared); its receiving side (`next`) and its sending side (`ready`, `start_send`,
// `flush`, `close`) touch disjoint fields, so one coroutine may read while another sends.
//
// Sending is one payload at a time: `ready` reserves the connection's one outbound slot,
// `start_send` stamps the next sequence number and hands the payload over, and `flush` waits until
// the connection has handed the whole message to a physical link (which says the payload left this
// side, not that the peer has it: `acknowledged_sequence` shows that). A second payload's `ready`
// first waits for the previous one's hand-out.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "auth/identity_data/identity_data.h"
#include "channels/shared_bytes.h"
#include "multiplexer/virt/protocol_flags.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::channels {

// The protocol flags of the virtual connection the channel runs on (raw flag numbers, as peers
// exchange them), copied into every channel. The virtual connection owns the set; the channel
// only carries it.
using ProtocolFlags = multiplexer::RawProtocolFlags;

// A received payload, already decompressed, in increasing `sequence` order without duplicates.
struct Inbound {
  SharedBytes data;
  std::uint64_t sequence = 0;
};

// What the sending side puts into the connection's outbound queue.
struct Outbound {
  SharedBytes data;
  std::uint64_t local_conn_id = 0;
  std::uint64_t remote_conn_id = 0;
  std::uint64_t sequence = 0;
};

// Posted once when a Channel is dropped.
struct CloseNotice {
  std::uint64_t local_conn_id = 0;
  std::uint64_t remote_conn_id = 0;
  bool stop_virtual_conn_on_drop = false;
  friend bool operator==(const CloseNotice&, const CloseNotice&) = default;
};

// The one failure of the sending side: the channel is closed (its sender closed, the connection's
// queue gone, or the channel's entry removed on the connection side).
struct ChannelClosed {
  friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};
// "channel closed"
std::string_view message(ChannelClosed);

using SendResult = std::expected<void, ChannelClosed>;

// What the connection side hands to a new Channel.
struct ChannelParts {
  std::uint64_t global_id = 0;
  std::uint64_t local_conn_id = 0;
  std::uint64_t remote_conn_id = 0;
  std::uint64_t service_id = 0;
  auth::identity_data::IdentityData remote_identity;
  std::uint32_t protocol_version = 0;
  ProtocolFlags protocol_flags;
  // The channel's inbound queue (capacity 1); its sender goes when the channel's entry is removed.
  runtime::mpsc::Receiver<Inbound> inbound;
  // The connection's outbound queue (capacity 1, shared by all its channels).
  runtime::mpsc::Sender<Outbound> outbound;
  // Changed once each time a payload of this channel has been handed out; dropped with the
  // channel's entry, or when the connection side gives up on the channel (a compression failure),
  // so that a waiting flush fails instead of waiting for ever.
  runtime::watch::Receiver<std::uint64_t> ready_to_send;
  // The highest `sequence` of this side's payloads the peer acknowledged; only grows.
  runtime::watch::Receiver<std::optional<std::uint64_t>> acknowledged_sequence;
  // A payload size that suits the current physical link (2048 until the multiplexer says more).
  runtime::watch::Receiver<std::uint32_t> recommended_send_size;
  runtime::mpsc::Sender<CloseNotice> close_notices;
};

class Channel {
 public:
  explicit Channel(ChannelParts parts);
  Channel(Channel&&) noexcept = default;
  // The replaced channel is dropped first (its close notice goes out).
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  ~Channel();

  // The verified identity of the remote peer (never fails: the cell always holds one).
  std::shared_ptr<const auth::identity_data::IdentityData> remote_identity() const;
  // A receiver positioned at the current identity; it reports the cell closed once the Channel
  // is dropped.
  runtime::watch::Receiver<std::shared_ptr<const auth::identity_data::IdentityData>> remote_identity_changes_rx() const;

  // The next payload, or none once the channel was closed on the connection side and every
  // delivered payload has been taken.
  runtime::Task<std::optional<Inbound>> next();

  // Waits for the previous payload's hand-out (if one is pending), then reserves the outbound slot.
  runtime::Task<SendResult> ready();
  // Puts `payload` into the reserved slot with the next sequence number. Fails (dropping the
  // payload) when the sending side is closed; a start without a reserved slot is a usage error.
  SendResult start_send(SharedBytes payload);
  // Waits until the pending payload (if any) has been handed out.
  runtime::Task<SendResult> flush();
  // Closes the sending side once the pending payload (if any) has been handed out; the receiving
  // side goes on.
  runtime::Task<SendResult> close();
  // ready, start_send, flush.
  runtime::Task<SendResult> send(SharedBytes payload);

  // The same steps without waiting, for a loop that waits on one flag for all its sources: the
  // next payload if one is queued (none, or the end, otherwise); true once the slot is reserved
  // or the pending payload handed out, false while that is still to come.
  std::expected<std::optional<Inbound>, ChannelClosed> try_next();
  std::expected<bool, ChannelClosed> try_ready();
  std::expected<bool, ChannelClosed> try_flush();
  // `n` is told whenever a payload is received, the outbound slot may be free, the pending payload
  // was handed out, or the connection side went: when one of the tries above may have changed.
  void notify_on(const runtime::Notify& n);

  std::optional<std::uint64_t> acknowledged_sequence() const;
  runtime::watch::Receiver<std::optional<std::uint64_t>>& acknowledged_sequence_rx() {
    return acknowledged_sequence_;
  }
  std::uint32_t recommended_send_size() const;
  // A copy of the channel's receiver of the recommended send size, for a reader that waits for
  // the multiplexer's changes; its wait fails once the connection side is gone.
  runtime::watch::Receiver<std::uint32_t> recommended_send_size_rx() const { return recommended_send_size_; }

  std::uint64_t global_id() const { return global_id_; }
  std::uint64_t local_conn_id() const { return local_conn_id_; }
  std::uint64_t remote_conn_id() const { return remote_conn_id_; }
  std::uint64_t service_id() const { return service_id_; }
  std::uint32_t protocol_version() const { return protocol_version_; }
  const ProtocolFlags& protocol_flags() const { return protocol_flags_; }

  // When set, dropping this channel ends the whole virtual connection.
  bool stop_virtual_conn_on_drop = false;

 private:
  // Waits for the hand-out of the pending payload and closes the sender if asked.
  runtime::Task<SendResult> finish_pending();
  // The same without waiting: false while the hand-out is still to come.
  std::expected<bool, ChannelClosed> try_finish_pending();
  void finished_pending();
  void close_sender();

  // Owning fields first, in declaration order.
  std::unique_ptr<runtime::watch::Sender<std::shared_ptr<const auth::identity_data::IdentityData>>> remote_identity_;
  ProtocolFlags protocol_flags_;
  runtime::mpsc::Receiver<Inbound> inbound_;
  runtime::watch::Receiver<std::uint64_t> ready_to_send_;
  runtime::watch::Receiver<std::optional<std::uint64_t>> acknowledged_sequence_;
  runtime::watch::Receiver<std::uint32_t> recommended_send_size_;
  std::optional<runtime::mpsc::Sender<Outbound>> outbound_;
  std::optional<runtime::mpsc::SendPermit<Outbound>> reserved_;
  std::optional<runtime::mpsc::Sender<CloseNotice>> close_notices_;
  std::uint64_t global_id_;
  std::uint64_t local_conn_id_;
  std::uint64_t remote_conn_id_;
  std::uint64_t service_id_;
  std::uint32_t protocol_version_;
  std::uint64_t next_sequence_ = 0;
  bool flush_pending_ = false;
  bool close_requested_ = false;
};

}  // namespace zelto::channels
