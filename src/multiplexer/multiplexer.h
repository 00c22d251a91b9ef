// The multiplexer of one virtual connection: a plain state machine, owned by the task that runs
// the connection's channel protocol, that carries whole messages on numbered flows over the
// preferred one of the connection's physical links.
//
// It cuts each message into chunks (2048 or 32768 bytes), picks the next flow with a priority
// scheduler, keeps every message until the remote side acknowledges it by a status, sends again
// whatever is unacknowledged when the active link changes, reassembles incoming chunks within
// hard limits (1024 messages, 32 MiB each, 64 MiB in all, 8192 ranges) and batches statuses.
// The owner feeds it events, then calls run() until it returns Idle, carrying out each action.
//
// A flow keeps every message it was given, in order, until it has been handed out: a message that
// has taken a message index is never discarded, so the receiver's complete prefix always advances
// and nothing behind a lost index is held (or refused) for ever. Unacknowledged messages are sent
// again in index order after a change of link.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "multiplexer/message.h"
#include "multiplexer/range_set.h"
#include "time/instant.h"
#include "transports/model/ids.h"

namespace zelto::multiplexer {

using FlowId = std::uint64_t;
using PhyId = transports::TransportId;
using transports::LegacyTransport;

inline constexpr std::uint32_t kSmallChunk = 2048;
inline constexpr std::uint32_t kLargeChunk = 32768;
// A received chunk's data held for reassembly stays a view of the block it was read into only
// while that block is at most this many times its size; a smaller part is copied out.
inline constexpr std::size_t kMaxPinnedBlockRatio = 4;
inline constexpr std::size_t kInFlightSchedulerLimit = 512;
inline constexpr std::size_t kInFlightLimit = 1024;
inline constexpr std::size_t kMaxIncomingMessages = 1024;
inline constexpr std::uint64_t kMaxIncomingMessageSize = 33554432;  // 32 MiB
inline constexpr std::uint64_t kMaxIncomingBytes = 67108864;        // 64 MiB
inline constexpr std::uint64_t kMaxIncomingRanges = 8192;
inline constexpr std::uint64_t kStatusBytes = 131072;
inline constexpr std::uint64_t kStatusMessages = 511;
inline constexpr std::size_t kStatusMaxListed = 10;
inline constexpr std::chrono::seconds kStatusInterval{5};
// Messages (chunks and statuses) a link may be handed before it says it wrote them: the link
// writes one batch while the next is already queued, so no round trip between the link's task and
// the virtual connection's stands between two chunks. Everything handed but unacknowledged stays
// in flight as before, so a link that fails with a window of chunks queued loses nothing.
inline constexpr std::size_t kSendWindow = 8;

// What the multiplexer reads of a physical link: the link with the larger preference carries the
// traffic; large links take 32768-byte chunks.
struct PhyConnInfo {
  std::uint64_t preference = 0;
  bool large_chunks = false;
  bool operator==(const PhyConnInfo&) const = default;
};

// Told to the virtual connection whenever the active link changes.
struct ActiveConnChanged {
  std::optional<PhyId> new_active;
  std::optional<PhyId> old_active;
  std::string remote;
};
// Returns false when nobody listens any more (logged, otherwise ignored).
using PeerEventSink = std::function<bool(const ActiveConnChanged&)>;

// Increments "zelto.multiplexer.rx.reassembly_limit_dropped_count" with the label `reason`.
void record_rx_reassembly_limit_drop(std::string_view reason);

// Flows waiting to start a message, by priority class: while a class-0 flow waits only class-0
// flows are drawn (uniformly); otherwise class 1 weighs 100 and class 2 weighs 10.
class FairPrioritizedScheduler {
 public:
  void insert(FlowId flow, std::uint8_t cls) { entries_[flow] = cls; }
  void remove(FlowId flow) { entries_.erase(flow); }
  bool contains(FlowId flow) const { return entries_.contains(flow); }
  bool empty() const { return entries_.empty(); }

  class Iter {
   public:
    std::optional<FlowId> next(std::mt19937_64& rng);

   private:
    friend class FairPrioritizedScheduler;
    std::vector<std::pair<FlowId, std::uint64_t>> list_;
    std::uint64_t total_ = 0;
    bool single_ = false;
  };
  // The flows in draw order; one entry is yielded without a draw.
  Iter iter_messages() const;

 private:
  std::map<FlowId, std::uint8_t> entries_;
};

struct MultiplexerAction {
  struct MessageSent {
    FlowId flow;
  };
  struct MessageAcked {
    FlowId flow;
    std::uint64_t token;
  };
  struct RecommendedSendSize {
    std::uint32_t size;
  };
  // A complete message as the chunks it arrived in, in offset order and not overlapping: one
  // chunk when it came whole, or when overlapping parts had to be joined.
  struct DeliverMessage {
    std::vector<SharedBytes> chunks;
    std::size_t size() const;
  };
  struct SendChunk {
    PhyId phy;
    Chunk chunk;
  };
  struct SendStatus {
    PhyId phy;
    Status status;
  };
  struct Idle {
    std::optional<time::Instant> deadline;
  };
  std::variant<MessageSent, MessageAcked, RecommendedSendSize, DeliverMessage, SendChunk, SendStatus, Idle> v;
};

class Multiplexer {
 public:
  Multiplexer(std::string remote_peer, PeerEventSink peer_events);

  // Flows (one per channel).
  void add_flow(FlowId flow);
  void remove_flow(FlowId flow);
  // Queues a message (never empty) on the flow; a flow without a slot drops it silently.
  void send_on_flow(FlowId flow, std::uint8_t priority_class, std::uint64_t token, GatherBytes message);

  // Physical links.
  void phy_added(PhyId phy, PhyConnInfo info, LegacyTransport transport);
  // Deletes a link and re-chooses the active one; a status then goes out promptly when it was active.
  void remove_phy(PhyId phy);
  // The link wrote `messages` of those it was handed (in order); its first notice, whatever the
  // count, opens it.
  void phy_wrote(PhyId phy, std::size_t messages);
  // phy_wrote(phy, 1): one message written, or the link's first notice.
  void phy_ready_to_send(PhyId phy);
  // false: a receive limit was broken; the caller ends the virtual connection.
  bool phy_received_chunk(PhyId phy, const Chunk& chunk);
  void phy_received_status(PhyId phy, const Status& status);
  bool has_transport_for_credential(bool x509) const;
  void choose_best_phy();

  MultiplexerAction run();
  void debug() const;

  // For tests and diagnostics.
  std::optional<PhyId> active() const { return active_; }
  std::size_t in_flight() const { return in_flight_.size(); }
  std::uint64_t next_incoming_index() const { return next_incoming_; }
  std::size_t incoming_message_count() const { return incoming_count_; }
  std::uint64_t incoming_byte_total() const { return incoming_bytes_; }
  // The generator of the scheduler's draws (per thread unless a test seeds its own).
  void seed_scheduler(std::uint64_t seed);

 private:
  struct PhyEntry {
    PhyConnInfo info;
    // Set by the link's first notice: until then it takes nothing.
    bool ready = false;
    LegacyTransport transport = LegacyTransport::UnitTest;
    // Handed to the link and not yet reported written.
    std::size_t unwritten = 0;
    bool can_take() const { return ready && unwritten < kSendWindow; }
  };
  struct FlowMessage {
    GatherBytes payload;
    // Where the last chunk began in `payload`: chunks are cut front to back.
    GatherBytes::Cursor cursor;
    std::uint64_t index = 0;
    FlowId flow = 0;
    std::uint64_t token = 0;
    std::uint8_t cls = 2;
    bool started = false;
    RangeSet sent;
    RangeSet acked;
    std::uint32_t last() const { return static_cast<std::uint32_t>(payload.size() - 1); }
    bool fully_sent() const { return sent.covers(last()); }
    std::optional<Chunk> next_chunk(std::uint32_t max);
  };
  struct FlowSlot {
    std::deque<FlowMessage> queue;  // the front is the message being handed out
    std::size_t sent_due = 0;       // sent notifications not yet reported
    bool remove_when_sent = false;
  };
  // A message being reassembled keeps the chunks it received as they came (shared, not copied);
  // once complete it is handed on as those chunks in order, joined only where parts overlap.
  struct IncomingMessage {
    std::optional<std::uint32_t> end;
    // The received chunks by their offsets, in arrival order.
    std::vector<std::pair<std::uint32_t, SharedBytes>> parts;
    // One past the highest byte received, which the byte budget counts.
    std::size_t extent = 0;
    // The bytes of all parts: equal to the message's length exactly when no two overlap.
    std::uint64_t part_bytes = 0;
    bool taken = false;
    RangeSet received;
    bool complete() const { return end && received.covers(*end); }
    // The message's bytes (up to its end): the parts in offset order when they do not overlap,
    // else one buffer with each part's bytes copied once, where the part that came later wins,
    // as if each had been written over the earlier ones.
    std::vector<SharedBytes> take_chunks() const;
  };
  struct ActiveRecord {
    PhyId id;
    PhyConnInfo info;
    LegacyTransport transport;
  };

  std::optional<Chunk> pick_chunk(std::uint32_t max);
  std::optional<Chunk> chunk_from_flow(FlowId flow, std::uint32_t max);
  void reset_unacked();
  bool refuse(std::string_view reason);

  std::string remote_;
  PeerEventSink peer_events_;
  std::optional<PhyId> active_;
  std::optional<ActiveRecord> active_record_;
  std::map<PhyId, PhyEntry> phys_;
  std::map<FlowId, FlowSlot> flows_;
  FairPrioritizedScheduler scheduler_;
  std::optional<FlowId> current_flow_;
  std::map<std::uint64_t, FlowMessage> in_flight_;
  std::set<std::uint64_t> resend_;  // in-flight messages with bytes to send again
  std::uint64_t next_outgoing_ = 0;
  std::deque<std::pair<FlowId, std::uint64_t>> acks_;

  std::map<std::uint64_t, IncomingMessage> reassembly_;
  std::deque<std::pair<std::uint64_t, std::vector<SharedBytes>>> deliveries_;
  std::set<std::uint64_t> queued_indices_;
  std::uint64_t next_incoming_ = 0;
  std::size_t incoming_count_ = 0;
  std::uint64_t incoming_bytes_ = 0;
  std::uint64_t incoming_ranges_ = 0;
  std::uint64_t bytes_since_status_ = 0;
  std::optional<std::uint64_t> last_status_index_;
  time::Instant last_status_time_;
  bool status_needed_ = false;
  std::uint32_t pending_send_size_ = 0;
  std::optional<std::mt19937_64> own_rng_;
};

}  // namespace zelto::multiplexer
