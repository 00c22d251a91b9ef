/*
 * Cuts queued messages into chunks for one link, puts received chunks back together, and hands the
 * owner one action per run() call. Event methods mostly just change state, and run() turns that
 * state into actions; the exception is the peer event sink, which choose_best_phy calls directly.
 * A sent message moves from its flow's queue to in_flight_ once its last byte is cut, and leaves
 * when a status's next_index passes it. On the receiving side, phy_received_chunk fills
 * reassembly_, queues whole messages in deliveries_ and advances next_incoming_, which run()
 * reports to the peer. There is no locking, so calls on one object must not overlap.
 */
#include "multiplexer/multiplexer.h"

#include <algorithm>

#include <fmt/core.h>

#include "logging/log.h"
#include "multiplexer/copies.h"
#include "logging/panic.h"
#include "metrics/handles.h"

namespace zelto::multiplexer {

namespace {

constexpr std::string_view kTarget = "zelto_multiplexer::multiplexer";

inline constinit metrics::MetricInfo kReassemblyDropInfo{
    metrics::kStatic, "zelto.multiplexer.rx.reassembly_limit_dropped_count",
    "Incoming chunks dropped because multiplexer reassembly limits were reached", "zelto_multiplexer::metrics",
    metrics::Level::Info, metrics::MetricUnit::Count};
inline constinit metrics::MetricsCounter kReassemblyDrop{kReassemblyDropInfo};

// Seeded once per thread, so draws need no lock and multiplexers running on the same thread take
// turns on one sequence.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// The trace-level span of an operation on a link; nothing is built while tracing is off.
template <class... F>
logging::Span trace_span(std::string_view name, F&&... fields) {
  if (!logging::enabled(logging::Level::Trace)) return logging::Span();
  return logging::Span(logging::Level::Trace, name, std::forward<F>(fields)()...);
}

std::string opt_transport(const std::optional<LegacyTransport>& t) {
  return t ? std::string(transports::legacy_transport_name(*t)) : std::string("None");
}

}  // namespace

void record_rx_reassembly_limit_drop(std::string_view reason) {
  kReassemblyDrop.with_labels({metrics::Label("reason", std::string(reason))}).increment(1);
}

// ---- Scheduler --------------------------------------------------------------

FairPrioritizedScheduler::Iter FairPrioritizedScheduler::iter_messages() const {
  Iter it;
  if (entries_.empty()) return it;
  if (entries_.size() == 1) {
    it.list_.emplace_back(entries_.begin()->first, 0);
    it.single_ = true;
    return it;
  }
  // The value only ever falls from 2 to 0, never to 1, so classes 1 and 2 stay together in one
  // weighted draw instead of class 1 shutting class 2 out.
  std::uint8_t best = 2;
  for (const auto& [flow, cls] : entries_) {
    if (cls > best) continue;
    if (cls == 0) {
      // The first class-0 flow discards the weighted entries gathered so far. Class-0 entries
      // weigh nothing, so total_ stays 0, which next() reads as a uniform draw.
      if (best != 0) {
        it.list_.clear();
        it.total_ = 0;
        best = 0;
      }
      it.list_.emplace_back(flow, 0);
    } else if (cls == 1) {
      // With one class-1 and one class-2 flow the total is 110, so the class-1 flow comes first in
      // 100 of 110 draws.
      it.list_.emplace_back(flow, 100);
      it.total_ += 100;
    } else if (cls == 2) {
      it.list_.emplace_back(flow, 10);
      it.total_ += 10;
    }
  }
  return it;
}

std::optional<FlowId> FairPrioritizedScheduler::Iter::next(std::mt19937_64& rng) {
  if (list_.empty()) return std::nullopt;
  if (single_) {
    FlowId f = list_.front().first;
    list_.clear();
    return f;
  }
  std::size_t pos = 0;
  // Weighted entries add at least 10 each, so a zero total with entries left means they are all
  // class 0.
  if (total_ == 0) {
    pos = std::uniform_int_distribution<std::size_t>(0, list_.size() - 1)(rng);
  } else {
    // Walks the weights until the draw falls inside one. With weights 100 and 10, a draw of 105
    // passes the first entry, becomes 5, and lands in the second.
    std::uint64_t r = std::uniform_int_distribution<std::uint64_t>(0, total_ - 1)(rng);
    bool found = false;
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (r < list_[i].second) {
        pos = i;
        found = true;
        break;
      }
      r -= list_[i].second;
    }
    if (!found) pos = 0;
  }
  // Draws are without replacement: the pair is copied out first, then the last entry fills its
  // place. The order of the list may change freely because the draw does not depend on it.
  auto [flow, weight] = list_[pos];
  list_[pos] = list_.back();
  list_.pop_back();
  // Keeps the total equal to the weights still listed, so the next draw stays in range.
  total_ -= weight;
  return flow;
}

// ---- Outgoing ---------------------------------------------------------------

std::optional<Chunk> Multiplexer::FlowMessage::next_chunk(std::uint32_t max) {
  // Sends the lowest bytes not yet marked as sent, so a partly acknowledged message goes out as
  // its holes alone. For 5000 bytes with 0 to 2047 sent and max 2048, this cuts 2048 to 4095, and
  // the next call 4096 to 4999. Both ends of a range are inclusive.
  auto gap = sent.first_gap(last());
  if (!gap) return std::nullopt;
  std::uint32_t first = gap->first;
  // The sum is made in 64 bits: near the top of the 32-bit range it would otherwise wrap and put
  // the end before the start.
  std::uint32_t end = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(gap->second, static_cast<std::uint64_t>(first) + max - 1));
  // Sent means handed out, not written or received; reset_unacked takes the mark back when the
  // link changes.
  sent.insert(first, end);
  started = true;
  Chunk c;
  c.message_index = index;
  c.mode = MessageMode::Reliable;
  c.data_offset = first;
  // Set by offset, not by being the last chunk cut: when the tail is already acknowledged, filling
  // an earlier hole does not carry the flag.
  c.is_end_of_message = end == last();
  payload.slice_into(first, static_cast<std::size_t>(end) - first + 1, c.data, c.data_rest, &cursor);
  return c;
}

// The status interval runs from construction until the first status goes out.
Multiplexer::Multiplexer(std::string remote_peer, PeerEventSink peer_events)
    : remote_(std::move(remote_peer)), peer_events_(std::move(peer_events)), last_status_time_(time::Instant::now()) {}

void Multiplexer::seed_scheduler(std::uint64_t seed) { own_rng_.emplace(seed); }

void Multiplexer::add_flow(FlowId flow) {
  auto it = flows_.find(flow);
  if (it != flows_.end() && !it->second.queue.empty()) {
    // Messages that hold message indices are kept: dropping one would leave a hole the
    // receiver's complete prefix could never pass.
    it->second.remove_when_sent = false;
    return;
  }
  // A flow with nothing queued starts afresh, and any sent notifications still owed for it go with
  // the old slot.
  flows_[flow] = FlowSlot{};
  scheduler_.remove(flow);
}

void Multiplexer::remove_flow(FlowId flow) {
  auto it = flows_.find(flow);
  if (it == flows_.end()) {
    scheduler_.remove(flow);
    return;
  }
  if (!it->second.queue.empty()) {
    // The slot lives on until chunk_from_flow has handed out its last queued message. Until then
    // send_on_flow still accepts messages for the flow.
    it->second.remove_when_sent = true;
    return;
  }
  flows_.erase(it);
  scheduler_.remove(flow);
}

void Multiplexer::send_on_flow(FlowId flow, std::uint8_t priority_class, std::uint64_t token, GatherBytes message) {
  auto it = flows_.find(flow);
  if (it == flows_.end()) return;
  // last() is the size minus one, which would wrap for an empty payload.
  if (message.empty()) zelto::panic("multiplexed messages are never empty");
  FlowMessage m;
  m.payload = std::move(message);
  // The index is taken when the message is queued, so indices follow the order of the send calls
  // across all flows, while the scheduler may start the messages in another order.
  m.index = next_outgoing_++;
  m.flow = flow;
  m.token = token;
  m.cls = priority_class;
  // Only a flow whose queue was empty is entered. Otherwise it is already waiting under its front
  // message's class, or is the current flow, and a new entry would overwrite that class or list a
  // flow that is in mid-message.
  bool was_idle = it->second.queue.empty();
  it->second.queue.push_back(std::move(m));
  if (was_idle) scheduler_.insert(flow, priority_class);
}

std::optional<Chunk> Multiplexer::chunk_from_flow(FlowId flow, std::uint32_t max) {
  auto it = flows_.find(flow);
  if (it == flows_.end() || it->second.queue.empty()) return std::nullopt;
  FlowSlot& slot = it->second;
  FlowMessage& m = slot.queue.front();
  auto chunk = m.next_chunk(max);
  if (!chunk) return std::nullopt;
  // The last byte is cut, so the message now waits in in_flight_ for its acknowledgement, and the
  // flow competes again under the class of its next message, if it has one.
  if (m.fully_sent()) {
    scheduler_.remove(flow);
    current_flow_.reset();
    std::uint64_t index = m.index;
    in_flight_.emplace(index, std::move(m));
    slot.queue.pop_front();
    if (!slot.queue.empty()) {
      scheduler_.insert(flow, slot.queue.front().cls);
    } else if (slot.remove_when_sent) {
      flows_.erase(it);
      return chunk;
    }
    if (!slot.remove_when_sent || !slot.queue.empty()) ++slot.sent_due;
  } else {
    // A message in progress keeps its flow out of the scheduler, and pick_chunk returns to it
    // directly, so no other flow starts a message in between.
    current_flow_ = flow;
    scheduler_.remove(flow);
  }
  return chunk;
}

std::optional<Chunk> Multiplexer::pick_chunk(std::uint32_t max) {
  // Re-sending comes first, lowest message index first, whether the message was fully handed
  // out before the change of link or was still being sent.
  std::optional<std::uint64_t> resend;
  if (!resend_.empty()) resend = *resend_.begin();
  if (current_flow_) {
    auto it = flows_.find(*current_flow_);
    if (it != flows_.end() && !it->second.queue.empty()) {
      const FlowMessage& m = it->second.queue.front();
      // The message in progress goes ahead of a re-send only when its index is lower. With message
      // 7 half cut and 5 and 9 to re-send, the order is 5, 7, 9.
      if (m.started && !m.fully_sent() && (!resend || m.index < *resend)) {
        FlowId f = *current_flow_;
        current_flow_.reset();
        return chunk_from_flow(f, max);
      }
    }
  }
  if (resend) {
    // Each index in resend_ must also be in in_flight_, or this lookup throws; phy_received_status
    // therefore erases from both.
    FlowMessage& m = in_flight_.at(*resend);
    auto c = m.next_chunk(max);
    // With its holes filled the message leaves resend_ but stays in flight until a status passes
    // it.
    if (m.fully_sent()) resend_.erase(*resend);
    return c;
  }

  if (current_flow_) {
    FlowId f = *current_flow_;
    current_flow_.reset();
    auto it = flows_.find(f);
    if (it == flows_.end() || it->second.queue.empty()) return std::nullopt;
    return chunk_from_flow(f, max);
  }

  std::optional<FlowId> chosen;
  // New messages start by three levels: below 512 in flight the scheduler draws, from 512 to 1023
  // the lowest waiting index goes first, and at 1024 none starts. In-flight messages are released
  // only by next_index, which cannot pass a message still queued: if message 3 waits while 4 to
  // 515 are in flight, none of those is released until 3 has gone out. A message already begun is
  // not held by these limits.
  if (in_flight_.size() < kInFlightSchedulerLimit) {
    auto iter = scheduler_.iter_messages();
    auto& rng = own_rng_ ? *own_rng_ : thread_rng();
    while (auto f = iter.next(rng)) {
      auto it = flows_.find(*f);
      if (it != flows_.end() && !it->second.queue.empty()) {
        chosen = *f;
        break;
      }
    }
  } else if (in_flight_.size() < kInFlightLimit) {
    std::optional<std::uint64_t> lowest;
    for (const auto& [flow, slot] : flows_) {
      if (slot.queue.empty()) continue;
      if (!lowest || slot.queue.front().index < *lowest) {
        lowest = slot.queue.front().index;
        chosen = flow;
      }
    }
  }
  if (!chosen) return std::nullopt;
  return chunk_from_flow(*chosen, max);
}

// ---- Links ------------------------------------------------------------------

void Multiplexer::phy_added(PhyId phy, PhyConnInfo info, LegacyTransport transport) {
  // The link can become active at once, but run() gives it nothing until its first notice sets
  // ready.
  phys_[phy] = PhyEntry{info, false, transport};
  choose_best_phy();
}

void Multiplexer::remove_phy(PhyId phy) {
  // Must be tested before the new choice, which changes active_.
  if (active_ && *active_ == phy) status_needed_ = true;
  phys_.erase(phy);
  choose_best_phy();
}

void Multiplexer::phy_ready_to_send(PhyId phy) {
  auto span = trace_span("phy_ready_to_send", [&] { return logging::field("phy_id", phy.display()); });
  auto entered = span.enter();
  phy_wrote(phy, 1);
}

void Multiplexer::phy_wrote(PhyId phy, std::size_t messages) {
  auto it = phys_.find(phy);
  // A notice may still arrive for a link that has been removed.
  if (it == phys_.end()) return;
  it->second.ready = true;
  // Capped because the first notice reports a message although none was handed over; a plain
  // subtraction would wrap below zero and close the window.
  it->second.unwritten -= std::min(messages, it->second.unwritten);
}

// A websocket counts only for the case without X.509, a unit-test link for neither, and every
// other transport only for X.509. Whether the link is ready plays no part.
bool Multiplexer::has_transport_for_credential(bool x509) const {
  for (const auto& [id, e] : phys_) {
    switch (e.transport) {
      case LegacyTransport::Websocket:
        if (!x509) return true;
        break;
      case LegacyTransport::UnitTest: break;
      default:
        if (x509) return true;
    }
  }
  return false;
}

// Setting sent back to acked reopens just the unacknowledged bytes: with 0 to 4095 sent and 0 to
// 2047 acknowledged, cutting resumes at 2048. Queued messages need no entry in resend_, since
// their flow still hands them out.
void Multiplexer::reset_unacked() {
  for (auto& [flow, slot] : flows_)
    for (auto& m : slot.queue) m.sent = m.acked;
  for (auto& [index, m] : in_flight_) {
    m.sent = m.acked;
    // A message can be wholly acknowledged by ranges and still be in flight because an earlier one
    // is missing; it has nothing to send again.
    if (!m.fully_sent()) resend_.insert(index);
  }
}

void Multiplexer::choose_best_phy() {
  std::optional<PhyId> candidate;
  if (phys_.empty()) {
    if (!active_) return;
  } else {
    std::uint64_t best = 0;
    for (const auto& [id, e] : phys_) {
      // On equal preference the link with the highest id wins, as the map is walked in id order.
      if (!candidate || e.info.preference >= best) {
        candidate = id;
        best = e.info.preference;
      }
    }
    if (active_) {
      auto cur = phys_.find(*active_);
      // An active link that ties for best is kept, even when the loop settled on another, since a
      // switch would send everything unacknowledged again.
      if (cur != phys_.end() && cur->second.info.preference == best) return;
      if (*candidate == *active_) return;
    }
  }
  if (candidate) {
    ZLOG_TRACE(kTarget, fmt::format("Mux switching to phy type {}",
                                    transports::legacy_transport_name(phys_.at(*candidate).transport)));
  }
  // Everything not acknowledged goes out again on the new link.
  reset_unacked();
  std::optional<LegacyTransport> new_transport;
  if (candidate) {
    auto it = phys_.find(*candidate);
    if (it == phys_.end()) zelto::panic("available phys should contain the new active phy");
    new_transport = it->second.transport;
  }
  // The record outlives the link's entry in phys_, which remove_phy has already erased, so the old
  // transport can still be reported.
  std::optional<ActiveRecord> old = std::move(active_record_);
  active_record_.reset();
  std::optional<LegacyTransport> old_transport;
  if (old) old_transport = old->transport;
  ZLOG_INFO(kTarget, "switching active transport", logging::field("remote", remote_),
            logging::field("old_conn_type", opt_transport(old_transport)),
            logging::field("new_conn_type", opt_transport(new_transport)));
  ActiveConnChanged ev{candidate, old ? std::optional<PhyId>(old->id) : std::nullopt, remote_};
  // The sink runs before active_ is changed, so active() still gives the old link while it runs.
  if (peer_events_ && !peer_events_(ev)) {
    ZLOG_DEBUG(kTarget, "peer event receiver gone", logging::field("error", std::string("channel closed")));
  }
  if (candidate) {
    const PhyEntry& e = phys_.at(*candidate);
    // A nonzero value makes run() report the size before any other action.
    pending_send_size_ = e.info.large_chunks ? kLargeChunk : kSmallChunk;
    active_ = candidate;
    active_record_ = ActiveRecord{*candidate, e.info, e.transport};
  } else {
    active_.reset();
  }
}

// ---- Incoming ---------------------------------------------------------------

bool Multiplexer::refuse(std::string_view reason) {
  record_rx_reassembly_limit_drop(reason);
  return false;
}

std::vector<SharedBytes> Multiplexer::IncomingMessage::take_chunks() const {
  // Needs a complete message, as end must be set. It holds the offset of the last byte, hence the
  // plus one.
  const std::size_t whole = static_cast<std::size_t>(*end) + 1;
  // One chunk that is the whole message is the message, unless it is a small part of a larger
  // buffer (one a link read into), which the message would keep alive for as long as its receiver
  // holds it.
  if (parts.size() == 1 && parts.front().first == 0 && parts.front().second.size() == whole &&
      2 * whole >= parts.front().second.buffer_size())
    return {parts.front().second};
  if (parts.size() > 1 && part_bytes == whole) {
    // No overlap (the parts cover the message and add up to its length): the parts in offset
    // order, each still a view of the buffer it was read into; the receiver decodes across them.
    std::vector<const std::pair<std::uint32_t, SharedBytes>*> order;
    order.reserve(parts.size());
    for (const auto& p : parts) order.push_back(&p);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::vector<SharedBytes> out;
    out.reserve(parts.size());
    for (const auto* p : order) out.push_back(p->second);
    return out;
  }
  Bytes out;
  // Parts cover the message, so their sum equals its length only without overlap or excess.
  // Several such parts have returned above, which leaves one part that is too small a share of its
  // buffer: 1000 bytes of a 32768-byte buffer are copied.
  if (part_bytes == whole) {
    auto d = parts.front().second.span();
    out.assign(d.begin(), d.end());
    count_copied(CopyDirection::Receive, whole);
  } else {
    // Sized to the highest byte received rather than the message's length, so that parts running
    // past the end can be copied in full; the excess is cut off afterwards.
    out.resize(extent);
    for (const auto& [off, part] : parts) {
      auto d = part.span();
      std::copy(d.begin(), d.end(), out.begin() + off);
      count_copied(CopyDirection::Receive, d.size());
    }
    out.resize(whole);
  }
  return {SharedBytes(std::move(out))};
}

std::size_t MultiplexerAction::DeliverMessage::size() const {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

bool Multiplexer::phy_received_chunk(PhyId phy, const Chunk& chunk) {
  auto span = trace_span(
      "phy_received_chunk", [&] { return logging::field("_phy_id", phy.display()); },
      [&] { return logging::field("phy_id", phy.display()); }, [&] { return logging::field("chunk", chunk.debug()); });
  auto entered = span.enter();
  const std::uint64_t len = chunk.data.size();
  // Counted before any check, so repeated chunks also bring on a status that tells the sender what
  // has arrived.
  bytes_since_status_ += len;
  // The message is already complete and passed; repeats are normal after a change of link and are
  // not an error.
  if (chunk.message_index < next_incoming_) return true;
  if (chunk.mode == MessageMode::Lossy) {
    ZLOG_DEBUG(kTarget, "Received an unexpected lossy message chunk, dropping");
    return true;
  }
  if (len == 0) return refuse("invalid_chunk");
  // Completing this index would make next_incoming_ wrap to 0.
  if (chunk.message_index == UINT64_MAX) return refuse("sequence_exhausted");
  // The limits are all tested before anything is stored, so a refused chunk leaves the reassembly
  // state unchanged.
  auto it = reassembly_.find(chunk.message_index);
  if (it == reassembly_.end() && incoming_count_ >= kMaxIncomingMessages) return refuse("message_count");
  const std::uint64_t stop = static_cast<std::uint64_t>(chunk.data_offset) + len;
  if (stop > kMaxIncomingMessageSize) return refuse("message_size");
  // The budget is charged by the highest offset, not by bytes received: a first chunk of 2048
  // bytes at offset 1000000 costs 1002048. A message already taken costs nothing more.
  std::uint64_t growth = 0;
  if (it == reassembly_.end()) {
    growth = stop;
  } else if (!it->second.taken && stop > it->second.extent) {
    growth = stop - it->second.extent;
  }
  if (incoming_bytes_ + growth > kMaxIncomingBytes) return refuse("byte_budget");
  const std::uint32_t first = chunk.data_offset;
  const std::uint32_t last = static_cast<std::uint32_t>(stop - 1);
  std::uint64_t current_ranges = it == reassembly_.end() ? 0 : it->second.received.size();
  // The count is worked out as if the chunk were in place, since a chunk that closes a hole lowers
  // it. With 8192 ranges in total, 3 of them in this message, one that joins two gives 8189 + 2
  // and is accepted.
  std::uint64_t projected = it == reassembly_.end() ? 1 : it->second.received.count_after_insert(first, last);
  std::uint64_t base = incoming_ranges_ >= current_ranges ? incoming_ranges_ - current_ranges : 0;
  if (base + projected > kMaxIncomingRanges) return refuse("range_count");

  if (it == reassembly_.end()) {
    it = reassembly_.emplace(chunk.message_index, IncomingMessage{}).first;
    ++incoming_count_;
  }
  IncomingMessage& msg = it->second;
  // Taken before the update so that the totals below can be moved by the difference.
  const std::size_t old_len = msg.extent;
  const std::size_t old_ranges = msg.received.size();
  if (!msg.taken) {
    if (chunk.is_end_of_message) msg.end = last;
    msg.extent = std::max<std::size_t>(msg.extent, static_cast<std::size_t>(stop));
    // A part held until its message is whole must not keep a much larger read block alive: the
    // byte budget counts the message, so a peer that left one small part in each block it sent
    // would hold many times the budget. Parts of a quarter of their block or more stay views.
    if (chunk.data.buffer_size() > kMaxPinnedBlockRatio * chunk.data.size()) {
      auto d = chunk.data.span();
      msg.parts.emplace_back(first, SharedBytes(Bytes(d.begin(), d.end())));
      count_copied(CopyDirection::Receive, d.size());
    } else {
      msg.parts.emplace_back(first, chunk.data);
    }
    msg.part_bytes += len;
    msg.received.insert(first, last);
  }
  // Must come before extent is cleared below, while it can only have grown.
  incoming_bytes_ += msg.extent - old_len;
  // Adds before subtracting because the message may have lost ranges: a total of 5 with this
  // message going from 3 ranges to 1 gives 3.
  incoming_ranges_ = incoming_ranges_ + msg.received.size() >= old_ranges
                         ? incoming_ranges_ + msg.received.size() - old_ranges
                         : 0;
  // Delivery does not wait for lower indices, so message 5 can be handed on before message 4 is
  // whole. The entry stays in reassembly_, marked taken, so that repeats are recognised and
  // statuses can list its ranges until the prefix passes it.
  if (!msg.taken && msg.complete()) {
    std::vector<SharedBytes> data = msg.take_chunks();
    const std::size_t extent = msg.extent;
    msg.parts.clear();
    msg.parts.shrink_to_fit();
    msg.extent = 0;
    msg.taken = true;
    // Bytes a peer sent past the message's end are not part of it.
    const std::size_t whole = static_cast<std::size_t>(*msg.end) + 1;
    // run() later releases just the delivered length, so the excess is released here: with 300
    // bytes charged and a length of 200, 100 go now and 200 on delivery.
    if (extent > whole) incoming_bytes_ -= std::min<std::uint64_t>(incoming_bytes_, extent - whole);
    deliveries_.emplace_back(chunk.message_index, std::move(data));
    queued_indices_.insert(chunk.message_index);
  }
  // One chunk can move the prefix over several messages: if 3 becomes whole while 4 and 5 already
  // are, next_incoming_ goes from 3 to 6.
  for (;;) {
    auto n = reassembly_.find(next_incoming_);
    if (n == reassembly_.end() || !n->second.complete()) break;
    incoming_ranges_ -= std::min<std::uint64_t>(incoming_ranges_, n->second.received.size());
    // A message counts until it has both left reassembly_ and been delivered, and whichever
    // happens last lowers the count; the other place is in run().
    if (!queued_indices_.contains(next_incoming_)) --incoming_count_;
    reassembly_.erase(n);
    ++next_incoming_;
  }
  return true;
}

void Multiplexer::phy_received_status(PhyId phy, const Status& status) {
  auto span = trace_span(
      "phy_received_status", [&] { return logging::field("_phy_id", phy.display()); },
      [&] { return logging::field("phy_id", phy.display()); }, [&] { return logging::field("status", status.debug()); });
  auto entered = span.enter();
  auto apply = [&](FlowMessage& m) {
    auto r = status.ranges.find(m.index);
    if (r == status.ranges.end()) return;
    // Recorded in both sets: acked survives a change of link, and sent keeps next_chunk from
    // cutting these bytes again.
    m.acked.insert_all(r->second);
    m.sent.insert_all(r->second);
  };
  for (auto& [flow, slot] : flows_)
    for (auto& m : slot.queue) apply(m);
  for (auto& [index, m] : in_flight_) {
    apply(m);
    if (m.fully_sent()) resend_.erase(index);
  }
  // next_index acknowledges everything below it, whether or not ranges were listed. The map is
  // ordered by index, so the loop stops at the first message not covered.
  while (!in_flight_.empty() && in_flight_.begin()->first < status.next_index) {
    auto& m = in_flight_.begin()->second;
    // Flow and token are copied out here, as m refers into the entry erased below.
    acks_.emplace_back(m.flow, m.token);
    resend_.erase(in_flight_.begin()->first);
    in_flight_.erase(in_flight_.begin());
  }
}

// ---- Next action ------------------------------------------------------------

MultiplexerAction Multiplexer::run() {
  // The order of the checks is the priority: a due status goes before deliveries, deliveries
  // before new chunks, and acknowledgements come last before Idle.
  if (pending_send_size_ != 0) {
    std::uint32_t s = pending_send_size_;
    pending_send_size_ = 0;
    ZLOG_DEBUG(kTarget, "mux recommended send size for current phy", logging::field("size", s));
    return {MultiplexerAction::RecommendedSendSize{s}};
  }
  // Held back while 512 or more messages are in flight, so an owner that waits for this notice
  // before queueing more is paced by the peer's acknowledgements.
  if (in_flight_.size() < kInFlightSchedulerLimit) {
    for (auto& [flow, slot] : flows_) {
      if (slot.sent_due > 0) {
        --slot.sent_due;
        return {MultiplexerAction::MessageSent{flow}};
      }
    }
  }
  const time::Instant now = time::Instant::now();
  const std::uint64_t since_index = next_incoming_ - last_status_index_.value_or(0);
  // The interval alone brings no status; bytes must have arrived since the last one.
  const bool due = bytes_since_status_ >= kStatusBytes || since_index >= kStatusMessages ||
                   (bytes_since_status_ > 0 && now - last_status_time_ >= kStatusInterval) || status_needed_;
  PhyEntry* active = nullptr;
  if (active_) {
    auto it = phys_.find(*active_);
    // An active link must have an entry in phys_, which choose_best_phy maintains.
    if (it == phys_.end()) zelto::panic("no entry found for key");
    active = &it->second;
  }
  // If the link cannot take it now, the counters are left alone and the status stays due. Statuses
  // use up the same send window as chunks.
  if (due && active && active->can_take()) {
    ++active->unwritten;
    bytes_since_status_ = 0;
    last_status_time_ = now;
    last_status_index_ = next_incoming_;
    status_needed_ = false;
    Status s;
    s.next_index = next_incoming_;
    // Lists up to ten messages from the prefix onward, including those already delivered out of
    // order, so that the sender does not repeat bytes held here.
    for (auto it = reassembly_.lower_bound(next_incoming_); it != reassembly_.end() && s.ranges.size() < kStatusMaxListed;
         ++it) {
      if (it->second.received.empty()) continue;
      auto& list = s.ranges[it->first];
      for (const auto& r : it->second.received.ranges()) list.push_back(r);
    }
    return {MultiplexerAction::SendStatus{*active_, std::move(s)}};
  }
  if (!deliveries_.empty()) {
    auto [index, chunks] = std::move(deliveries_.front());
    deliveries_.pop_front();
    queued_indices_.erase(index);
    MultiplexerAction::DeliverMessage deliver{std::move(chunks)};
    // The bytes stay charged while the message waits in the queue and are released only now.
    incoming_bytes_ -= std::min<std::uint64_t>(incoming_bytes_, deliver.size());
    // If the entry is still there, the prefix has not reached it, and phy_received_chunk lowers
    // the count when it does.
    if (!reassembly_.contains(index)) --incoming_count_;
    return {std::move(deliver)};
  }
  if (active && active->can_take()) {
    std::uint32_t max = active->info.large_chunks ? kLargeChunk : kSmallChunk;
    if (auto c = pick_chunk(max)) {
      // Counted only once a chunk was really cut, as phy_wrote takes it off again.
      ++active->unwritten;
      return {MultiplexerAction::SendChunk{*active_, std::move(*c)}};
    }
  }
  if (!acks_.empty()) {
    auto [flow, token] = acks_.front();
    acks_.pop_front();
    return {MultiplexerAction::MessageAcked{flow, token}};
  }
  // A deadline is useful only when received bytes are unreported and the link has room. With a
  // full window, the link's next phy_wrote is what brings the owner back.
  if (active && active->can_take() && bytes_since_status_ > 0) return {MultiplexerAction::Idle{last_status_time_ + kStatusInterval}};
  return {MultiplexerAction::Idle{std::nullopt}};
}

void Multiplexer::debug() const {
  if (!logging::enabled(logging::Level::Trace)) return;
  ZLOG_TRACE(kTarget, "-- Multiplexer State ---------------------------------------");
  for (const auto& [id, e] : phys_) {
    ZLOG_TRACE(kTarget, fmt::format("{}{}: {}", active_ && *active_ == id ? "(*) " : "    ", id.display(),
                                    transports::legacy_transport_name(e.transport)));
  }
}

}  // namespace zelto::multiplexer
