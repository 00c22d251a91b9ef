/*
 * Keeps the table of channels that share one connection to a peer and turns traffic in both
 * directions into events. Incoming messages enter through `handle_msg` or `handle_split_payload`,
 * which update the table and queue replies but send nothing. `poll` and `try_poll` both run
 * `next_ready`, which empties those queues, encodes the control messages and processes what the
 * channels, the close notices and the repo requests delivered. The caller writes each `Send` event
 * out and must report it back through `notify_message_was_sent`: a control message is released
 * only after the previous one was reported sent.
 */
#include "channels/peer_channels.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <random>
#include <vector>

#include "channels/codec.h"
#include "logging/log.h"
#include "multiplexer/copies.h"
#include "logging/panic.h"
#include "runtime/select.h"

namespace zelto::channels {
namespace {

// Shared by every `PeerChannels` in the process, so it is atomic. `next_conn_id_` by contrast
// numbers the connections of one instance only, and those are the ids that go over the wire.
std::atomic<std::uint64_t> next_global_channel_id{0};

// An absent value means uncompressed. The receiving handlers look only at `has_value()`, so
// presence alone carries the flag.
std::optional<StreamCompression> flag_to_compression(bool flag) {
  return flag ? std::optional(StreamCompression::Lz4) : std::nullopt;
}

std::string peer_id_text(const auth::identity_data::IdentityData& identity) {
  auto id = identity.peer_id();
  return id ? id->to_string() : std::string("<unknown>");
}

// Resolves once any of `senders[i..]` has room, or its reader is gone. A won reservation is
// dropped again: the caller then fills the room without waiting.
runtime::Task<void> any_room(std::vector<runtime::mpsc::Sender<Inbound>> senders, std::size_t i) {
  // The last sender ends the recursion. An empty vector would never meet this test and would index
  // out of range, so `wait_for_parked_room` rules it out first. With three senders the races nest
  // as 0 against (1 against 2).
  if (i + 1 == senders.size()) {
    (void)co_await senders[i].reserve();
    co_return;
  }
  // Copied out because the vector is moved into the recursive call within the same expression,
  // where the order in which arguments are evaluated is not fixed.
  auto first = senders[i];
  (void)co_await runtime::select(first.reserve(), any_room(std::move(senders), i + 1));
}

}  // namespace

// Members are initialised in their declaration order: `repo_` has to be declared before
// `in_flow_config_`, and `remote_identity_` before `peer_id_`, since those initialisers read the
// members after the parameters were moved from. A null repo is allowed; it gives the default flow
// configuration, and every open request from the peer is then refused.
PeerChannels::PeerChannels(ProtocolFlags protocol_flags, std::shared_ptr<ChannelRepo> repo,
                           auth::identity_data::IdentityData remote_identity, std::uint32_t protocol_version,
                           runtime::mpsc::Receiver<RepoRequest> requests)
    : outbound_(runtime::mpsc::channel<Outbound>(1)),
      close_notices_(runtime::mpsc::unbounded_channel<CloseNotice>()),
      requests_(std::move(requests)),
      recc_send_size_(runtime::watch::channel<std::uint32_t>(2048)),
      repo_(std::move(repo)),
      remote_identity_(std::move(remote_identity)),
      protocol_flags_(protocol_flags),
      in_flow_config_(repo_ ? repo_->in_flow_config() : InFlowConfig{}),
      protocol_version_(protocol_version),
      peer_id_(peer_id_text(remote_identity_)) {}

PeerChannels::~PeerChannels() = default;

// Consumes the entry, because the one-shot sender can answer once. The result of the send is
// ignored, so an opener that has stopped waiting changes nothing here. `ctx` goes back with the
// result to let the opener match the answer to its request.
void PeerChannels::PendingOpen::resolve(OpenResult result) && {
  (void)std::move(response).send(std::pair{ctx, std::move(result)});
}

std::size_t PeerChannels::parked_inbound(std::uint64_t local_conn_id) const {
  auto it = channels_.find(local_conn_id);
  return it == channels_.end() ? 0 : it->second.parked_inbound.size();
}

// Builds both ends of a channel: the `Channel` handed to its user, and the metadata kept here that
// feeds it. `out_limit` is the credit the peer offered, while the incoming side follows this end's
// own flow configuration. The inbound queue holds one payload; further ones are parked in the
// metadata until the reader catches up.
Channel PeerChannels::make_channel(std::uint64_t local_conn_id, std::uint64_t remote_conn_id, std::uint64_t service_id,
                                   std::uint64_t out_limit, bool compress, bool decompress) {
  auto global_id = next_global_channel_id.fetch_add(1);
  auto [in_tx, in_rx] = runtime::mpsc::channel<Inbound>(1);
  auto [ready_tx, ready_rx] = runtime::watch::channel<std::uint64_t>(0);
  auto [ack_tx, ack_rx] = runtime::watch::channel<std::optional<std::uint64_t>>(std::nullopt);
  Channel channel(ChannelParts{global_id, local_conn_id, remote_conn_id, service_id, remote_identity_, protocol_version_,
                               protocol_flags_, std::move(in_rx), outbound_.first, std::move(ready_rx),
                               std::move(ack_rx), recc_send_size_.first.subscribe(), close_notices_.first});
  ChannelMetadata meta{std::move(in_tx),
                       std::move(ready_tx),
                       std::move(ack_tx),
                       OutFlow(out_limit),
                       OutgoingCompression::compressor(compress),
                       decompress ? std::optional<StatefulDecompressor>(std::in_place) : std::nullopt,
                       {},
                       std::nullopt,
                       remote_conn_id,
                       InFlow(in_flow_config_)};
  // `emplace` would keep an existing entry and drop the new one, so the id must be unused. Ids
  // come from `next_conn_id_`, which only grows.
  channels_.emplace(local_conn_id, std::move(meta));
  return channel;
}

// Only queues the request and remembers the opener under the new local id. The peer's ack or
// refusal names that id as its `receiver_conn_id`, which is how `handle_open_ack` and
// `handle_failed` find the entry. The compression flag is stored so that the channel is later
// built with the same value the request announced.
void PeerChannels::open(std::uint64_t ctx, std::uint64_t service_id,
                        runtime::oneshot::Sender<std::pair<std::uint64_t, OpenResult>> response) {
  auto local = next_conn_id_++;
  bool compress = compression_flag(service_id, protocol_version_);
  control_queue_.push_back(ControlOpenRequest{local, service_id, in_flow_config_.window, compress});
  pending_opens_.emplace(local, PendingOpen{std::move(response), ctx, service_id, compress});
}

// The message is visited by mutable reference so that a payload can be moved out of it. `size`
// matters only for payloads, where it is the amount counted against the flow window.
void PeerChannels::handle_msg(ChannelMessage message, std::uint64_t size) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ChannelOpenRequest>) {
          handle_open_request(m);
        } else if constexpr (std::is_same_v<M, ChannelOpenAck>) {
          handle_open_ack(m);
        } else if constexpr (std::is_same_v<M, ChannelPayload>) {
          handle_payload(std::move(m), size);
        } else if constexpr (std::is_same_v<M, ChannelFailed>) {
          handle_failed(m);
        } else if constexpr (std::is_same_v<M, ChannelFlowCredit>) {
          handle_credit(m);
        } else if constexpr (std::is_same_v<M, ChannelOpenConcurrent>) {
          handle_open_concurrent(m);
        } else {
          ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels handling NoOp", logging::field("peer_id", peer_id_));
        }
      },
      message);
}

// Both refusals come before an id is taken or a channel is made, so a refused request leaves
// nothing behind except the queued reply. The reply is addressed to the sender's id, the only one
// that exists at that point.
void PeerChannels::handle_open_request(const ChannelOpenRequest& m) {
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels handling ChannelOpenRequest", logging::field("peer_id", peer_id_),
             logging::field("service", m.service_id));
  auto service = repo_ ? repo_->get_service(m.service_id) : nullptr;
  if (!service) {
    control_queue_.push_back(ChannelFailed{m.sender_conn_id, ChannelError::ServiceUnavailable});
    return;
  }
  bool remote_compresses = m.compression.has_value();
  if (auto ok = IncomingCompression::fail_if_not_allowed(remote_compresses, m.sender_conn_id, protocol_version_); !ok) {
    control_queue_.push_back(ChannelFailed{ok.error().peer_conn_id, ok.error().error});
    return;
  }
  auto local = next_conn_id_++;
  // Queued ids are reported by `next_ready` as `Opened` ahead of any `Send`, so the caller hears
  // of a channel before its first payload.
  opened_ids_.push_back(local);
  bool compress = compression_flag(m.service_id, protocol_version_);
  auto channel = make_channel(local, m.sender_conn_id, m.service_id, m.credit, compress, remote_compresses);
  service->channel_opened(std::move(channel));
  ZLOG_DEBUG(kPeerChannelsTarget, "Channel opened by remote request", logging::field("local_conn_id", local),
             logging::field("remote_conn_id", m.sender_conn_id), logging::field("remote.service", m.service_id),
             logging::field("peer_id", peer_id_));
  // The ack waits in the control queue, which can be held up while payloads still flow. A payload
  // of the new channel can therefore reach the peer before the ack; `early_payloads_` covers the
  // same case on the opening side.
  control_queue_.push_back(ControlOpenAck{local, in_flow_config_.window, m.sender_conn_id, compress});
}

void PeerChannels::handle_open_ack(const ChannelOpenAck& m) {
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels handling ChannelOpenAck", logging::field("peer_id", peer_id_));
  // Taking the entry out makes a second ack for the same id find nothing and return. The extracted
  // node also keeps `open` alive until the end of the function.
  auto node = pending_opens_.extract(m.receiver_conn_id);
  if (node.empty()) return;
  auto& open = node.mapped();
  bool remote_compresses = m.compression.has_value();
  if (auto ok = IncomingCompression::fail_if_not_allowed(remote_compresses, m.sender_conn_id, protocol_version_); !ok) {
    // The opener is left unanswered: its own time limit ends its wait.
    control_queue_.push_back(ChannelFailed{ok.error().peer_conn_id, ok.error().error});
    return;
  }
  auto local = m.receiver_conn_id;
  opened_ids_.push_back(local);
  auto channel = make_channel(local, m.sender_conn_id, open.service_id, m.credit, open.compression, remote_compresses);
  // Must follow `make_channel`, because the replay looks the channel up in `channels_`. It comes
  // before the opener is answered, so the early payloads are already queued when the opener
  // receives its channel.
  replay_early(local);
  ZLOG_DEBUG(kPeerChannelsTarget, "Channel opened by local request", logging::field("local_conn_id", local),
             logging::field("remote_conn_id", m.sender_conn_id), logging::field("open.service", open.service_id),
             logging::field("peer_id", peer_id_));
  std::move(open).resolve(OpenResult(std::move(channel)));
}

// An empty payload becomes an empty chunk list rather than a list with one empty chunk. From here
// on, split and unsplit payloads take the same path.
void PeerChannels::handle_payload(ChannelPayload m, std::uint64_t size) {
  std::vector<SharedBytes> data;
  if (!m.data.empty()) data.push_back(std::move(m.data));
  accept_payload(m.receiver_conn_id, m.sequence, std::move(data), size);
}

void PeerChannels::handle_split_payload(std::uint64_t receiver_conn_id, std::uint64_t sequence,
                                        std::vector<SharedBytes> data, std::uint64_t size) {
  accept_payload(receiver_conn_id, sequence, std::move(data), size);
}

// The order of the checks matters: flow window first, then sequence, then decompression, then
// delivery. `size` is the caller's figure and drives the flow accounting; the summed length of the
// chunks is only logged.
void PeerChannels::accept_payload(std::uint64_t receiver_conn_id, std::uint64_t sequence,
                                  std::vector<SharedBytes> data, std::uint64_t size) {
  std::size_t len = 0;
  for (const auto& d : data) len += d.size();
  ZLOG_TRACE(kPeerChannelsTarget, "PeerChannels handling ChannelPayload", logging::field("peer_id", peer_id_),
             logging::field("len", len));
  auto it = channels_.find(receiver_conn_id);
  if (it == channels_.end()) {
    // A payload for an id that is neither open nor about to open is dropped without a reply, for
    // instance one still under way when the channel was closed.
    if (!awaiting_open(receiver_conn_id)) return;
    auto& early = early_payloads_[receiver_conn_id];
    // The new payload is counted together with those already held. With a window of 1000 and 600
    // held, one of 300 gives 900 and is kept, while one of 500 gives 1100 and is not.
    std::uint64_t held = size;
    for (const auto& e : early) held += e.size;
    // More than the offered window would fail the flow check anyway.
    if (held <= in_flow_config_.window) early.push_back(EarlyPayload{sequence, std::move(data), size});
    ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels holding a payload for a channel still opening",
               logging::field("peer_id", peer_id_), logging::field("local_conn_id", receiver_conn_id));
    return;
  }
  auto& meta = it->second;
  // An overrun ends the channel. Erasing the entry drops the sending side of the reader's queue,
  // and the log line has to come first because it still reads `it`.
  if (auto ok = meta.in_flow.receive(size); !ok) {
    ZLOG_WARN(kPeerChannelsTarget, "shutting down channel due to flow control error", logging::field("peer_id", peer_id_),
              logging::field("local_conn_id", it->first), logging::field("err", debug_name(ok.error())));
    channels_.erase(it);
    return;
  }
  // Sequences must rise but may skip: after 7, both 7 and 5 are dropped and 9 is accepted.
  // Returning before the decompressor runs keeps a repeated payload from being fed into its state
  // twice.
  if (meta.last_sequence && sequence <= *meta.last_sequence) return;
  SharedBytes payload;
  if (meta.decompressor) {
    auto decoded = meta.decompressor->decompress(data);
    if (!decoded) {
      // The failure notice copies `remote_conn_id` out of the metadata, so it has to be queued
      // before the entry is erased.
      control_queue_.push_back(ChannelFailed{meta.remote_conn_id, ChannelError::CompressionError});
      ZLOG_WARN(kPeerChannelsTarget, "shutting down channel due to message decompression failure.",
                logging::field("peer_id", peer_id_), logging::field("local_conn_id", it->first),
                logging::field("err", decoded.error().debug()));
      channels_.erase(it);
      return;
    }
    payload = std::move(*decoded);
    // Decompressing writes every byte of the payload into a new buffer: one copy.
    multiplexer::count_copied(multiplexer::CopyDirection::Receive, payload.size());
  } else {
    // The reader takes one buffer: an uncompressed payload of several chunks is joined once.
    payload = multiplexer::joined(data);
  }
  // Recorded before delivery, so a payload that ends up parked already counts as seen and a repeat
  // of it is dropped.
  meta.last_sequence = sequence;
  Inbound inbound{std::move(payload), sequence};
  // Once one payload is parked, later ones must line up behind it even if the reader has made room
  // meanwhile; otherwise they would overtake it.
  if (!meta.parked_inbound.empty()) {
    park(meta, std::move(inbound), size);
    return;
  }
  if (auto sent = meta.inbound.try_send(std::move(inbound)); !sent) {
    // A gone reader discards the payload; a slow one gets it once it has taken the previous one.
    if (sent.error().first == runtime::make_error_code(runtime::Errc::full)) {
      // A failed `try_send` hands the payload back inside its error, and that is the copy to park,
      // since `inbound` was moved from.
      park(meta, std::move(sent.error().second), size);
      return;
    }
  }
  // Reached when the payload was delivered or discarded. A parked one returned earlier, and its
  // credit is looked at when `deliver_parked` lets it go.
  grant_credit(meta);
}

// The size is stored beside the payload so that `deliver_parked` releases exactly the amount held
// here.
void PeerChannels::park(ChannelMetadata& meta, Inbound inbound, std::uint64_t size) {
  meta.in_flow.hold(size);
  meta.parked_inbound.push_back(ChannelMetadata::Parked{std::move(inbound), size});
}

// Can be called after any change of the incoming flow: `check_credit` yields a value only when
// there is a new limit to announce, and otherwise nothing is queued.
void PeerChannels::grant_credit(ChannelMetadata& meta) {
  if (auto granted = meta.in_flow.check_credit()) {
    control_queue_.push_back(ChannelFlowCredit{meta.remote_conn_id, *granted});
  }
}

// An open can be under way in two forms: an ordinary request waiting for its ack, or a concurrent
// open whose remote half has not arrived. Once the remote half is known, the id no longer counts
// as awaiting, whether or not the channel opened.
bool PeerChannels::awaiting_open(std::uint64_t local_conn_id) const {
  if (pending_opens_.contains(local_conn_id)) return true;
  for (const auto& [service, state] : concurrent_opens_) {
    if (state.local && state.local->conn_id == local_conn_id && !state.remote) return true;
  }
  return false;
}

void PeerChannels::replay_early(std::uint64_t local_conn_id) {
  // The list is taken out of the map first, so nothing `accept_payload` does to `early_payloads_`
  // can disturb the loop. If one payload makes the channel fail, the remaining ones find neither a
  // channel nor a pending open and are dropped.
  auto node = early_payloads_.extract(local_conn_id);
  if (node.empty()) return;
  for (auto& e : node.mapped()) accept_payload(local_conn_id, e.sequence, std::move(e.data), e.size);
}

void PeerChannels::handle_failed(const ChannelFailed& m) {
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels handling ChannelFailed", logging::field("peer_id", peer_id_),
             logging::field("error", debug_name(m.error)));
  // The same message refuses a pending open and ends an open channel, so the id is tried in each
  // table; erasing an absent key does nothing. No reply is queued, since the peer has already
  // given the channel up.
  if (auto node = pending_opens_.extract(m.receiver_conn_id); !node.empty()) {
    std::move(node.mapped()).resolve(std::unexpected(OpenError::refused(m.error)));
  }
  early_payloads_.erase(m.receiver_conn_id);
  channels_.erase(m.receiver_conn_id);
}

void PeerChannels::handle_credit(const ChannelFlowCredit& m) {
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels handling ChannelFlowCredit", logging::field("peer_id", peer_id_),
             logging::field("max_bytes", m.max_bytes));
  auto it = channels_.find(m.receiver_conn_id);
  if (it == channels_.end()) return;
  // Three outcomes: an error closes the channel, an empty value means no payload was waiting for
  // credit, and a filled one is the payload that `handle_outbound` could not send earlier. The
  // latter goes to `ready_queue_`, already encoded and admitted.
  auto released = it->second.out_flow.credit(m.max_bytes);
  if (!released) {
    ZLOG_WARN(kPeerChannelsTarget, "shutting down channel due to flow error", logging::field("peer_id", peer_id_),
              logging::field("local_conn_id", it->first), logging::field("err", debug_name(released.error())));
    channels_.erase(it);
    return;
  }
  if (*released) ready_queue_.push_back(Ready{it->first, std::move(**released)});
}

namespace {
// The `reason` text and the `pending` debug form of a step that opened nothing.
std::pair<std::string_view, std::string> no_transition(bool already_open, bool other_absent, ConcurrentEagerness local,
                                                       ConcurrentEagerness remote) {
  // Tested first because the other two answers need both halves. When a half is absent, the
  // callers pass `Passive` only to fill the argument, and this return keeps it out of the text.
  if (other_absent) return {"waiting for peer", "WaitingForPeer"};
  if (already_open) return {"channel already open", "AlreadyOpen"};
  return {"eagerness mismatch", fmt::format("EagernessMismatch {{ local_eagerness: {}, remote_eagerness: {} }}",
                                            debug_name(local), debug_name(remote))};
}
}  // namespace

void PeerChannels::open_concurrent(std::uint64_t service_id, ConcurrentEagerness eagerness,
                                   runtime::oneshot::Sender<std::monostate> completion) {
  // A repeated call announces a fresh id, but the stored half keeps the id of the first call.
  // `handle_open_concurrent` likewise keeps the first id it received, so both ends settle on the
  // same pair.
  auto local = next_conn_id_++;
  auto& state = concurrent_opens_[service_id];
  bool compress = compression_flag(service_id, protocol_version_);
  bool already_open = false;
  if (!state.local) {
    state.local = ConcurrentHalf{local, in_flow_config_.window, eagerness, compress};
  } else {
    // Read before the eagerness is raised, so the step that first satisfies both halves is the
    // only one that opens the channel. `std::max` means a later, less eager call never lowers what
    // an earlier one asked for.
    already_open = state.satisfied();
    state.local->eagerness = std::max(state.local->eagerness, eagerness);
    state.local->compression = compress;
  }
  // Queued whether or not the channel opens now, because the peer needs this half to decide for
  // itself. The completion below therefore reports that the announcement was queued, not that a
  // channel exists.
  control_queue_.push_back(ControlConcurrent{local, service_id, in_flow_config_.window, eagerness, compress});
  (void)std::move(completion).send(std::monostate{});
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels sending ChannelOpenConcurrent", logging::field("peer_id", peer_id_),
             logging::field("service", service_id), logging::field("eagerness", debug_name(eagerness)),
             logging::field("local_conn_id", local));
  if (!already_open && state.satisfied()) {
    transition_to_open(service_id, *state.local, *state.remote);
    return;
  }
  auto [reason, pending] = no_transition(already_open, !state.remote, state.local->eagerness,
                                         state.remote ? state.remote->eagerness : ConcurrentEagerness::Passive);
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels sent ChannelOpenConcurrent, not transitioning to open",
             logging::field("peer_id", peer_id_), logging::field("service", service_id),
             logging::field("local_conn_id", local), logging::field("reason", reason), logging::field("pending", pending));
}

void PeerChannels::handle_open_concurrent(const ChannelOpenConcurrent& m) {
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels handling ChannelOpenConcurrent", logging::field("peer_id", peer_id_),
             logging::field("service", m.service_id));
  auto& state = concurrent_opens_[m.service_id];
  bool already_open = false;
  if (!state.remote) {
    state.remote = ConcurrentHalf{m.sender_conn_id, m.credit, m.eagerness, m.compression.has_value()};
  } else {
    already_open = state.satisfied();
    state.remote->eagerness = std::max(state.remote->eagerness, m.eagerness);
    state.remote->compression = m.compression.has_value();
  }
  // The mirror of `open_concurrent`: whichever half arrives second triggers the opening. Both
  // halves are dereferenced in the call, so `satisfied()` has to be false while one is missing.
  if (state.local && !already_open && state.satisfied()) {
    transition_to_open(m.service_id, *state.local, *state.remote);
    return;
  }
  auto [reason, pending] = no_transition(already_open, !state.local,
                                         state.local ? state.local->eagerness : ConcurrentEagerness::Passive,
                                         state.remote->eagerness);
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels received ChannelOpenConcurrent, not transitioning to open",
             logging::field("peer_id", peer_id_), logging::field("service", m.service_id),
             logging::field("remote_conn_id", m.sender_conn_id), logging::field("reason", reason),
             logging::field("pending", pending));
}

// No ack is exchanged here: each side already holds the other's id and credit from the
// announcements. Without a service, or with compression the peer may not use, it returns without
// opening and without queuing a refusal.
void PeerChannels::transition_to_open(std::uint64_t service_id, const ConcurrentHalf& local,
                                      const ConcurrentHalf& remote) {
  auto service = repo_ ? repo_->get_service(service_id) : nullptr;
  if (!service) return;
  if (!IncomingCompression::fail_if_not_allowed(remote.compression, remote.conn_id, protocol_version_)) return;
  opened_ids_.push_back(local.conn_id);
  auto channel = make_channel(local.conn_id, remote.conn_id, service_id, remote.credit, local.compression,
                              remote.compression);
  // Replayed after the channel is in the table and before the service gets it, as in
  // `handle_open_ack`.
  replay_early(local.conn_id);
  ZLOG_DEBUG(kPeerChannelsTarget, "Channel opened concurrently", logging::field("local_conn_id", local.conn_id),
             logging::field("remote_conn_id", remote.conn_id), logging::field("service_id", service_id),
             logging::field("peer_id", peer_id_));
  service->channel_opened(std::move(channel));
}

bool PeerChannels::any_parked() const {
  for (const auto& [id, meta] : channels_) {
    if (!meta.parked_inbound.empty()) return true;
  }
  return false;
}

// Moves parked payloads into their readers' queues, oldest first, until a queue is full or its
// reader is gone. `next_ready` calls it at the start of each round, so room that opened since the
// last one is used before anything else.
void PeerChannels::deliver_parked() {
  for (auto& [id, meta] : channels_) {
    // Registered once per channel and wake target; `notify_on` clears the mark when the target
    // changes. It precedes the sending attempt so that room appearing just after a full result is
    // still signalled.
    if (wake_ && !meta.room_watched && !meta.parked_inbound.empty()) {
      meta.inbound.notify_on_room(*wake_);
      meta.room_watched = true;
    }
    bool released = false;
    while (!meta.parked_inbound.empty()) {
      auto& front = meta.parked_inbound.front();
      auto sent = meta.inbound.try_send(std::move(front.inbound));
      if (sent) {
        // `front` refers to the element about to be popped, so its size has to be read first.
        meta.in_flow.release(front.size);
        meta.parked_inbound.pop_front();
        released = true;
        continue;
      }
      if (sent.error().first == runtime::make_error_code(runtime::Errc::full)) {
        // The attempt moved the payload out of the queue's front. It must be put back, or the next
        // attempt would deliver an emptied payload.
        front.inbound = std::move(sent.error().second);
      } else {
        // The reader is gone: its payloads are discarded, as one arriving now would be.
        for (const auto& parked : meta.parked_inbound) meta.in_flow.release(parked.size);
        meta.parked_inbound.clear();
        released = true;
      }
      break;
    }
    // One credit check covers everything released in this pass, so several payloads delivered
    // together lead to at most one credit message for the channel.
    if (released) grant_credit(meta);
  }
}

runtime::Task<void> PeerChannels::wait_for_parked_room() {
  // The senders are copied so that the wait holds no reference into `channels_` while it is
  // suspended.
  std::vector<runtime::mpsc::Sender<Inbound>> senders;
  for (const auto& [id, meta] : channels_) {
    if (!meta.parked_inbound.empty()) senders.push_back(meta.inbound);
  }
  if (senders.empty()) zelto::panic("a wait for room needs a parked payload");
  co_await any_room(std::move(senders), 0);
}

// An empty result means there is nothing to write: the channel is gone, its sending side has
// failed, or the payload is held back by flow control.
std::optional<PeerChannelsEvent> PeerChannels::handle_outbound(Outbound out) {
  auto it = channels_.find(out.local_conn_id);
  if (it == channels_.end()) return std::nullopt;
  auto& meta = it->second;
  // A channel whose sending side failed sends nothing more; its entry stays until it is dropped.
  if (!meta.ready_to_send) return std::nullopt;
  // Encoding comes before the flow check, so the window is charged for the encoded message. A
  // payload that is held back stays encoded in `out_flow`, and a stateful compressor thus sees
  // each payload once and in sending order.
  auto bytes = [&]() -> std::expected<GatherBytes, CompressionError> {
    if (meta.compressor) {
      return encode_compressed_payload(*meta.compressor, out.data, meta.remote_conn_id, out.sequence);
    }
    return encode_channel_message(ChannelPayload{std::move(out.data), meta.remote_conn_id, out.sequence});
  }();
  if (!bytes) {
    control_queue_.push_back(ChannelFailed{meta.remote_conn_id, ChannelError::CompressionError});
    ZLOG_WARN(kPeerChannelsTarget, "shutting down channel due to message compression failure.",
              logging::field("peer_id", peer_id_), logging::field("local_conn_id", it->first),
              logging::field("err", bytes.error().debug()));
    // An empty `ready_to_send` is the mark of a failed sending side, tested at the top of this
    // function. The entry itself remains, so incoming payloads are still accepted.
    meta.ready_to_send.reset();
    return PeerChannelsEvent{PeerChannelsEvent::Closed{it->first}};
  }
  auto admitted = meta.out_flow.outgoing_message(OutgoingPayload{std::move(*bytes), out.sequence, 2});
  if (!admitted) {
    ZLOG_DEBUG(kPeerChannelsTarget, "Suppressing send on channel due to flow control", logging::field("peer_id", peer_id_),
               logging::field("local_conn_id", it->first), logging::field("err", debug_name(FlowError::BlockedByFlowControl)));
    return std::nullopt;
  }
  return PeerChannelsEvent{PeerChannelsEvent::Send{it->first, 2, out.sequence, std::move(admitted->message)}};
}

// Whether the entry still exists tells who closed first. If it does, the close began here and the
// peer must be told; if not, the channel had already ended and no message is needed. `Closed` is
// returned either way, so after a compression failure the caller can see it twice for one id.
PeerChannelsEvent PeerChannels::handle_close_notice(const CloseNotice& n) {
  if (auto node = channels_.extract(n.local_conn_id); !node.empty()) {
    control_queue_.push_back(ChannelFailed{n.remote_conn_id, ChannelError::IntentionalClose});
    ZLOG_DEBUG(kPeerChannelsTarget, "Channel closed by local request", logging::field("local_conn_id", n.local_conn_id));
  } else {
    ZLOG_DEBUG(kPeerChannelsTarget, "Channel closed by remote request", logging::field("local_conn_id", n.local_conn_id));
  }
  if (n.stop_virtual_conn_on_drop) {
    ZLOG_WARN(kPeerChannelsTarget, "PeerChannels stopping virtual conn by Channel request",
              logging::field("peer_id", peer_id_));
    return PeerChannelsEvent{PeerChannelsEvent::Stop{}};
  }
  return PeerChannelsEvent{PeerChannelsEvent::Closed{n.local_conn_id}};
}

// Yields no event of its own. Its effect sits in `control_queue_`, which `next_ready` looks at
// again in its next round.
std::optional<PeerChannelsEvent> PeerChannels::handle_request(RepoRequest r) {
  if (auto* o = std::get_if<RepoRequest::Open>(&r.request)) {
    open(o->ctx, o->service, std::move(o->response));
  } else {
    auto& c = std::get<RepoRequest::OpenConcurrent>(r.request);
    open_concurrent(c.service, c.eagerness, std::move(c.completion));
  }
  return std::nullopt;
}

// Does all the work that needs no waiting, in a fixed order: parked payloads, opened channels,
// released payloads, one control message, then the values taken from the three sources. An empty
// result guarantees that all three taken slots are empty, which `poll` and `try_poll` rely on when
// they fill them.
std::optional<PeerChannelsEvent> PeerChannels::next_ready() {
  for (;;) {
    deliver_parked();
    if (!opened_ids_.empty()) {
      auto id = opened_ids_.front();
      opened_ids_.pop_front();
      return PeerChannelsEvent{PeerChannelsEvent::Opened{id}};
    }
    if (!ready_queue_.empty()) {
      // These were admitted by the credit that released them, so they do not go through the flow
      // check again.
      auto r = std::move(ready_queue_.front());
      ready_queue_.pop_front();
      return PeerChannelsEvent{PeerChannelsEvent::Send{r.local_conn_id, 2, r.payload.sequence, std::move(r.payload.message)}};
    }
    if (control_ready_ && !control_queue_.empty()) {
      auto entry = std::move(control_queue_.front());
      control_queue_.pop_front();
      ChannelMessage msg = std::visit(
          [](auto& e) -> ChannelMessage {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ControlOpenRequest>) {
              return ChannelOpenRequest{e.local_conn_id, e.service_id, e.window, flag_to_compression(e.compression)};
            } else if constexpr (std::is_same_v<E, ControlConcurrent>) {
              return ChannelOpenConcurrent{e.local_conn_id, e.service_id, e.window, e.eagerness,
                                           flag_to_compression(e.compression)};
            } else if constexpr (std::is_same_v<E, ControlOpenAck>) {
              return ChannelOpenAck{e.local_conn_id, e.remote_conn_id, e.window, flag_to_compression(e.compression)};
            } else {
              return e;
            }
          },
          entry);
      // Allows one control message in flight. With two queued, the first is returned and the
      // second stays until `notify_message_was_sent` reports the control flow; payloads of
      // channels can still pass in between.
      control_ready_ = false;
      return PeerChannelsEvent{PeerChannelsEvent::Send{kControlFlowId, 0, 0, encode_channel_message(std::move(msg))}};
    }
    // Values some earlier wait took, in a random order so that no source is preferred.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    // With a start of 2 the sources are tried in the order 2, 0, 1. The loop stops at the first
    // one that held a value.
    int start = static_cast<int>(rng() % 3);
    std::optional<PeerChannelsEvent> ev;
    bool handled = false;
    for (int k = 0; k < 3 && !handled; ++k) {
      switch ((start + k) % 3) {
        case 0:
          if (taken_outbound_) {
            auto o = std::move(*taken_outbound_);
            taken_outbound_.reset();
            ev = handle_outbound(std::move(o));
            handled = true;
          }
          break;
        case 1:
          if (taken_close_) {
            auto n = *taken_close_;
            taken_close_.reset();
            ev = handle_close_notice(n);
            handled = true;
          }
          break;
        default:
          if (taken_request_) {
            auto r = std::move(*taken_request_);
            taken_request_.reset();
            ev = handle_request(std::move(r));
            handled = true;
          } else if (requests_closed_) {
            // Reached only when no taken request is left, so a request received before the repo's
            // side closed is still carried out. The flag is never cleared, so further calls can
            // return `Stop` again.
            return PeerChannelsEvent{PeerChannelsEvent::Stop{}};
          }
          break;
      }
    }
    if (ev) return ev;
    // A value handled without an event may have queued a control message, for instance an open
    // request. Starting over lets this same call return it.
    if (handled) continue;
    return std::nullopt;
  }
}

// The form of `poll` that never waits: it alternates between `next_ready` and taking one value,
// until there is neither an event nor a value to take.
std::optional<PeerChannelsEvent> PeerChannels::try_poll() {
  for (;;) {
    if (auto ev = next_ready()) return ev;
    // Take from one source that has something, starting at a random one as `poll`'s race does.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    const int start = static_cast<int>(rng() % 3);
    bool took = false;
    for (int k = 0; k < 3 && !took; ++k) {
      switch ((start + k) % 3) {
        case 0:
          if (auto v = outbound_.second.try_recv()) {
            taken_outbound_ = std::move(*v);
            took = true;
          }
          break;
        case 1:
          if (auto v = close_notices_.second.try_recv()) {
            taken_close_ = std::move(*v);
            took = true;
          }
          break;
        default:
          if (!requests_closed_) {
            if (auto v = requests_.try_recv()) {
              taken_request_ = std::move(*v);
              took = true;
            } else if (v.error() == runtime::Errc::closed) {
              // Closing counts as something taken, so the loop runs `next_ready` once more and the
              // flag becomes a `Stop` event. An error other than closed leaves the source as it
              // was.
              requests_closed_ = true;
              took = true;
            }
          }
          break;
      }
    }
    if (!took) return std::nullopt;
  }
}

void PeerChannels::notify_on(const runtime::Notify& n) {
  // Kept for channels that park a payload later; `deliver_parked` registers it with them then.
  // Clearing the marks below makes already watched channels register again with the new target.
  wake_.emplace(n);
  outbound_.second.notify_on(n);
  close_notices_.second.notify_on(n);
  requests_.notify_on(n);
  for (auto& [id, meta] : channels_) meta.room_watched = false;
}

runtime::Task<PeerChannelsEvent> PeerChannels::poll() {
  for (;;) {
    if (auto ev = next_ready()) co_return std::move(*ev);
    // Nothing at hand: wait for the first source. Each waiter stores what it takes, so a value a
    // losing waiter already took is handled in the next round rather than lost.
    auto wait_outbound = [this]() -> runtime::Task<void> {
      // This object keeps a sender of its own in `outbound_.first`, so the queue does not close
      // while it lives and no closed flag is needed, unlike for the requests. The waiters are
      // named locals because a coroutine lambda reads its captures from the closure, which must
      // outlive the wait.
      auto v = co_await outbound_.second.recv();
      if (v) taken_outbound_ = std::move(*v);
    };
    auto wait_close = [this]() -> runtime::Task<void> {
      auto v = co_await close_notices_.second.recv();
      if (v) taken_close_ = std::move(*v);
    };
    auto wait_request = [this]() -> runtime::Task<void> {
      auto v = co_await requests_.recv();
      if (v) {
        taken_request_ = std::move(*v);
      } else {
        requests_closed_ = true;
      }
    };
    auto three = [&]() -> runtime::Task<void> {
      (void)co_await runtime::select(wait_outbound(), runtime::select(wait_close(), wait_request()));
    };
    // `wait_for_parked_room` panics when nothing is parked, hence the test. When room wins the
    // race, nothing is stored: the next round's `deliver_parked` does the delivery.
    if (any_parked()) {
      (void)co_await runtime::select(three(), wait_for_parked_room());
    } else {
      co_await three();
    }
  }
}

// `flow` is either a channel's local id or the control flow's id. A channel that has closed
// meanwhile, or whose sending side failed, is skipped without effect.
void PeerChannels::notify_message_was_sent(std::uint64_t flow) {
  if (auto it = channels_.find(flow); it != channels_.end() && it->second.ready_to_send) {
    if (it->second.ready_to_send->receiver_count() == 0) {
      ZLOG_DEBUG(kPeerChannelsTarget, "Failed to notify channel RTS", logging::field("local_conn_id", flow));
    } else {
      // The stored value is the flow id at each send, so it tells a receiver that a send finished
      // but not how many did.
      it->second.ready_to_send->send_replace(flow);
    }
  }
  if (flow == kControlFlowId) control_ready_ = true;
}

void PeerChannels::notify_message_was_acked(std::uint64_t flow, std::uint64_t token) {
  if (flow == kControlFlowId) return;
  auto it = channels_.find(flow);
  if (it == channels_.end()) return;
  auto& cell = it->second.acknowledged_sequence;
  // Copied out so that no borrow of the cell is held when `send_replace` writes to it. The mark
  // only moves up: after an ack for 9, one for 7 leaves it at 9, and the first ack replaces the
  // empty value.
  auto current = *cell.borrow();
  if (!current || *current < token) cell.send_replace(token);
}

void PeerChannels::set_recc_send_size(std::uint32_t size) {
  // Skipping an unchanged size spares every subscribed channel a needless wake-up.
  if (*recc_send_size_.first.borrow() == size) return;
  recc_send_size_.first.send_replace(size);
}

// No local id or entry is made for the refused request; the reply carries the requester's own id.
void PeerChannels::reject_open_lossy_request(std::uint64_t requester_conn_id) {
  control_queue_.push_back(ChannelFailed{requester_conn_id, ChannelError::InvalidChannel});
}

runtime::Task<void> PeerChannels::shutdown() {
  if (!pending_opens_.empty()) {
    auto pending_count = pending_opens_.size();
    // The openers are answered from a local copy, so the member map is already empty if an answer
    // leads back here. The explicit `clear` is needed because a moved-from map has no specified
    // content.
    auto pending = std::move(pending_opens_);
    pending_opens_.clear();
    for (auto& [id, open] : pending) std::move(open).resolve(std::unexpected(OpenError::connection_closed()));
    ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels shutdown: cleared pending opens", logging::field("peer_id", peer_id_),
               logging::field("pending_count", pending_count));
  }
  if (!concurrent_opens_.empty()) {
    auto concurrent_count = concurrent_opens_.size();
    // Nobody is left waiting on these: `open_concurrent` signals its completion as soon as the
    // announcement is queued.
    concurrent_opens_.clear();
    ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels shutdown: cleared concurrent opens", logging::field("peer_id", peer_id_),
               logging::field("concurrent_count", concurrent_count));
  }
  early_payloads_.clear();
  auto channel_count = channels_.size();
  // Destroys the metadata and with it this end's senders, along with any payloads still parked.
  channels_.clear();
  ZLOG_DEBUG(kPeerChannelsTarget, "PeerChannels shutting down, channel count", logging::field("peer_id", peer_id_),
             logging::field("channel_count", channel_count));
  co_return;
}

}  // namespace zelto::channels
