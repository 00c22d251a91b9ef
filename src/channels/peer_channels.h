#pragma once
// The channel layer of one virtual connection: it turns the multiplexer's numbered message flows
// into any number of service channels to the same services of the remote peer. Flow 0 carries
// the control messages (opens, acknowledgements, failures, credits) one at a time; every channel
// has a flow of its own, numbered by its local id, for its payloads.
//
// One instance lives on the connection's task, which drives it with `poll` and feeds it the
// multiplexer's deliveries through `handle_msg`; it has no lock. Channels reach it only through
// queues and watch cells.
//
// A received payload never holds up the connection: when its channel's reader has not taken the
// previous one, it is parked for that channel and delivered as the reader makes room, while
// control messages, credits and the other channels go on. A parked payload earns its credit only
// once the reader takes it, so what is parked stays within the channel's window (a peer that
// sends past its credit loses the channel).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "channels/channel.h"
#include "channels/compression.h"
#include "channels/flow.h"
#include "channels/message.h"
#include "channels/repo.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::channels {

inline constexpr std::string_view kPeerChannelsTarget = "zelto_channels::peer_channels";

// The multiplexer flow of all control messages.
inline constexpr std::uint64_t kControlFlowId = 0;

// What one call of `poll` yields to the connection task.
struct PeerChannelsEvent {
  // Register the flow with the multiplexer.
  struct Opened {
    std::uint64_t flow = 0;
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  // Remove the flow from the multiplexer.
  struct Closed {
    std::uint64_t local_conn_id = 0;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // Hand the message to the multiplexer on `flow`.
  struct Send {
    std::uint64_t flow = 0;
    PriorityClass priority = 0;
    std::uint64_t token = 0;
    GatherBytes message;
  };
  // End the virtual connection.
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  std::variant<Opened, Closed, Send, Stop> event;
};

class PeerChannels {
 public:
  // `requests` is the receiving end of the queue whose sender the connection task registers with
  // the repository.
  PeerChannels(ProtocolFlags protocol_flags, std::shared_ptr<ChannelRepo> repo,
               auth::identity_data::IdentityData remote_identity, std::uint32_t protocol_version,
               runtime::mpsc::Receiver<RepoRequest> requests);
  PeerChannels(const PeerChannels&) = delete;
  PeerChannels& operator=(const PeerChannels&) = delete;
  ~PeerChannels();

  // A locally requested open; the answer comes with the peer's acknowledgement or failure, or
  // with the connection's end.
  void open(std::uint64_t ctx, std::uint64_t service_id,
            runtime::oneshot::Sender<std::pair<std::uint64_t, OpenResult>> response);
  // Announces a concurrent open of `service_id`; the channel opens on both sides, to their local
  // services, once both announcements are known and their eagerness values add up to 2 or more.
  // `completion` fires once the announcement is queued.
  void open_concurrent(std::uint64_t service_id, ConcurrentEagerness eagerness,
                       runtime::oneshot::Sender<std::monostate> completion);

  // Handles one received message; `size` is its encoded length as the multiplexer delivered it
  // (it counts against flow control for payloads only). Never waits.
  void handle_msg(ChannelMessage message, std::uint64_t size);
  // Handles a payload message whose data is still in the pieces it arrived in, as handle_msg
  // handles one whose data is one buffer.
  void handle_split_payload(std::uint64_t receiver_conn_id, std::uint64_t sequence, std::vector<SharedBytes> data,
                            std::uint64_t size);

  // The next thing the connection task must do; waits for channels, close notices, open requests
  // and readers taking parked payloads.
  runtime::Task<PeerChannelsEvent> poll();
  // The same without waiting: nothing when `poll` would wait. After `notify_on(n)`, `n` is
  // notified whenever something may have become ready, so a task can clear `n`, call
  // `try_poll` until it yields nothing, and then wait on `n` alone.
  std::optional<PeerChannelsEvent> try_poll();
  void notify_on(const runtime::Notify& n);

  // The multiplexer has handed out the whole message last sent on `flow`.
  void notify_message_was_sent(std::uint64_t flow);
  // The peer acknowledged the message of `flow` with `token` (a payload's sequence).
  void notify_message_was_acked(std::uint64_t flow, std::uint64_t token);
  void set_recc_send_size(std::uint32_t size);
  // A received open request the conversion refused for its mode Lossy.
  void reject_open_lossy_request(std::uint64_t requester_conn_id);

  // Answers every pending open with ConnectionClosed and drops every channel; nothing goes to the
  // peer.
  runtime::Task<void> shutdown();

  std::size_t channel_count() const { return channels_.size(); }
  std::size_t pending_open_count() const { return pending_opens_.size(); }
  // Payloads received for `local_conn_id` and not yet taken into its inbound queue.
  std::size_t parked_inbound(std::uint64_t local_conn_id) const;

 private:
  struct ChannelMetadata {
    runtime::mpsc::Sender<Inbound> inbound;
    // Dropped once a compression failure gave up on the sending side, so a waiting flush fails.
    std::optional<runtime::watch::Sender<std::uint64_t>> ready_to_send;
    runtime::watch::Sender<std::optional<std::uint64_t>> acknowledged_sequence;
    OutFlow out_flow;
    std::optional<StatefulCompressor> compressor;
    std::optional<StatefulDecompressor> decompressor;
    // Payloads waiting for the reader to take the one in the inbound queue, each with the bytes
    // it counted against the window (held in `in_flow` until the reader takes it).
    struct Parked {
      Inbound inbound;
      std::uint64_t size = 0;
    };
    std::deque<Parked> parked_inbound;
    std::optional<std::uint64_t> last_sequence;
    std::uint64_t remote_conn_id = 0;
    InFlow in_flow;
    // The inbound queue tells `wake_` of freed room (named once, the first time a payload parks).
    bool room_watched = false;
  };
  struct PendingOpen {
    runtime::oneshot::Sender<std::pair<std::uint64_t, OpenResult>> response;
    std::uint64_t ctx = 0;
    std::uint64_t service_id = 0;
    bool compression = false;
    void resolve(OpenResult result) &&;
  };
  struct ControlOpenRequest {
    std::uint64_t local_conn_id, service_id, window;
    bool compression;
  };
  struct ControlOpenAck {
    std::uint64_t local_conn_id, window, remote_conn_id;
    bool compression;
  };
  struct ControlConcurrent {
    std::uint64_t local_conn_id, service_id, window;
    ConcurrentEagerness eagerness;
    bool compression;
  };
  using ControlEntry = std::variant<ControlOpenRequest, ControlOpenAck, ControlConcurrent, ChannelFailed, ChannelFlowCredit>;
  // Both sides' announcements of a concurrent open of one service; kept for the connection's life.
  struct ConcurrentHalf {
    std::uint64_t conn_id = 0;
    std::uint64_t credit = 0;
    ConcurrentEagerness eagerness = ConcurrentEagerness::Passive;
    bool compression = false;
  };
  struct ConcurrentOpenState {
    std::optional<ConcurrentHalf> local;
    std::optional<ConcurrentHalf> remote;
    // The open rule: the eagerness values add up to at least 2.
    bool satisfied() const {
      return local && remote && static_cast<int>(local->eagerness) + static_cast<int>(remote->eagerness) >= 2;
    }
  };
  struct Ready {
    std::uint64_t local_conn_id;
    OutgoingPayload payload;
  };
  struct EarlyPayload {
    std::uint64_t sequence = 0;
    std::vector<SharedBytes> data;
    std::uint64_t size = 0;
  };
  // Whether this side is still opening the channel `local_conn_id` (its open request awaits the
  // ack, or its concurrent open awaits the peer's).
  bool awaiting_open(std::uint64_t local_conn_id) const;
  // Hands the channel the payloads that overtook its opening, in order.
  void replay_early(std::uint64_t local_conn_id);

  // The Channel handed to a service or an opener, and its entry.
  Channel make_channel(std::uint64_t local_conn_id, std::uint64_t remote_conn_id, std::uint64_t service_id,
                       std::uint64_t out_limit, bool compress, bool decompress);

  void handle_open_request(const ChannelOpenRequest& m);
  void handle_open_ack(const ChannelOpenAck& m);
  void handle_payload(ChannelPayload m, std::uint64_t size);
  void accept_payload(std::uint64_t receiver_conn_id, std::uint64_t sequence, std::vector<SharedBytes> data,
                      std::uint64_t size);
  void handle_failed(const ChannelFailed& m);
  void handle_credit(const ChannelFlowCredit& m);
  void handle_open_concurrent(const ChannelOpenConcurrent& m);
  void transition_to_open(std::uint64_t service_id, const ConcurrentHalf& local, const ConcurrentHalf& remote);
  // Moves parked payloads into inbound queues with room; drops those of vanished readers.
  void deliver_parked();
  // Parks a payload the reader cannot take yet, its `size` held back from the credit.
  void park(ChannelMetadata& meta, Inbound inbound, std::uint64_t size);
  // Queues the credit the channel's taken bytes earn, if any.
  void grant_credit(ChannelMetadata& meta);
  bool any_parked() const;
  // What `poll` yields from what is already at hand, before it would wait.
  std::optional<PeerChannelsEvent> next_ready();
  // Waits until some channel with parked payloads has room (or its reader is gone).
  runtime::Task<void> wait_for_parked_room();

  std::optional<PeerChannelsEvent> handle_outbound(Outbound out);
  PeerChannelsEvent handle_close_notice(const CloseNotice& n);
  // None: go on polling.
  std::optional<PeerChannelsEvent> handle_request(RepoRequest r);

  std::unordered_map<std::uint64_t, ChannelMetadata> channels_;
  // Sender and receiver of the queue all channels put their payloads into (capacity 1).
  std::pair<runtime::mpsc::Sender<Outbound>, runtime::mpsc::Receiver<Outbound>> outbound_;
  std::pair<runtime::mpsc::Sender<CloseNotice>, runtime::mpsc::Receiver<CloseNotice>> close_notices_;
  runtime::mpsc::Receiver<RepoRequest> requests_;
  std::pair<runtime::watch::Sender<std::uint32_t>, runtime::watch::Receiver<std::uint32_t>> recc_send_size_;
  std::shared_ptr<ChannelRepo> repo_;
  auth::identity_data::IdentityData remote_identity_;
  ProtocolFlags protocol_flags_;
  std::deque<std::uint64_t> opened_ids_{kControlFlowId};
  std::deque<ControlEntry> control_queue_;
  std::unordered_map<std::uint64_t, PendingOpen> pending_opens_;
  std::unordered_map<std::uint64_t, ConcurrentOpenState> concurrent_opens_;
  std::deque<Ready> ready_queue_;
  // Payloads the peer sent on a channel it had opened before this side learned of the opening:
  // its control message and its first payloads travel on different flows, so the payloads may
  // come first. Held, up to the window this side offered, until the channel exists.
  std::unordered_map<std::uint64_t, std::deque<EarlyPayload>> early_payloads_;
  // Values a wait took from a source that lost the race; handled before waiting again.
  std::optional<Outbound> taken_outbound_;
  std::optional<CloseNotice> taken_close_;
  std::optional<RepoRequest> taken_request_;
  bool requests_closed_ = false;
  std::optional<runtime::Notify> wake_;
  std::uint64_t next_conn_id_ = 1;
  InFlowConfig in_flow_config_;
  std::uint32_t protocol_version_;
  std::string peer_id_;
  bool control_ready_ = true;
};

}  // namespace zelto::channels
