/*
 * Carries trace context along with document changes from peer to peer. A PropagationTrace starts
 * from a local change or a received PropagationTraceInfo, opens a root span and, when span export
 * is installed, starts an exported span and keeps its context. Turned back into a
 * PropagationTraceInfo, it sends on a context naming this hop if it has a usable one, otherwise
 * the received context, or none for a local change. A set exporter_ marks the exported span as
 * still open, and end() clears it.
 */
#include "store/propagation.h"

#include <fmt/format.h>

namespace zelto::store::propagation {

namespace {

using logging::trace_export::SpanExporter;

std::string quoted(const event::SharedName& name) { return fmt::format("\"{}\"", name ? *name : std::string()); }

// The encoding of `context` by the process-wide propagator; none when it wrote nothing.
std::optional<TraceContextMap> inject(const SpanContext& context) {
  TraceContextMap map;
  span_context::TraceContextInjector injector(map);
  logging::trace_export::propagator()->inject(context, injector);
  if (map.empty()) return std::nullopt;
  return map;
}

// Moves the map out when this is its only owner and copies it otherwise, so that another holder
// keeps its contents. The map may be left moved-from, which fits only a trace that is being used
// up.
TraceContextMap take_or_copy(std::shared_ptr<TraceContextMap>& shared) {
  if (shared.use_count() == 1) return std::move(*shared);
  return *shared;
}

}  // namespace

std::string DocChangeKey::debug() const {
  return fmt::format("DocChangeKey {{ coll_name: {}, doc_id: {}, dot: {} }}", quoted(coll_name), doc_id.debug(),
                     dot.debug());
}

std::string PropagationTraceInfo::debug() const {
  std::string context = "None";
  if (trace_context) {
    std::string entries;
    for (const auto& [k, v] : *trace_context) {
      if (!entries.empty()) entries += ", ";
      entries += fmt::format("\"{}\": \"{}\"", k, v);
    }
    context = "Some({" + entries + "})";
  }
  return fmt::format("PropagationTraceInfo {{ key: {}, trace_context: {} }}", key.debug(), context);
}

namespace span_context {

std::optional<std::string_view> TraceContextExtractor::get(std::string_view key) const {
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  // This view points at the string stored in the map and is valid only while that entry stays
  // unchanged.
  return std::string_view(it->second);
}

std::vector<std::string_view> TraceContextExtractor::keys() const {
  std::vector<std::string_view> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.emplace_back(k);
  return out;
}

}  // namespace span_context

PropagationTrace::PropagationTrace(Origin origin, DocChangeKey key, std::optional<base::PeerPubkey> received_from,
                                   const base::PeerPubkey& local_peer)
    : origin_(std::move(origin)), key_(std::move(key)), received_from_(std::move(received_from)) {
  // A root span: the trace outlives the operation that made it (it waits for the commit and is
  // sent on later), so it only follows from the span current now.
  span_ = logging::Span::root(
      logging::Level::Error, "doc_trace",
      logging::schema_name("collection", logging::Display{key_.coll_name ? *key_.coll_name : std::string()}),
      logging::redacted("document_id", key_.doc_id),
      logging::field("dot", logging::Display{key_.dot.debug()}));
  if (!local_peer.empty()) span_.record("local.peer_id", logging::Display{local_peer.to_string()});
  if (received_from_) span_.record("received_from.remote.peer_id", logging::Display{received_from_->to_string()});
  span_.follows_from(logging::Span::current());

  // Without span export exporter_ stays null, and end() and link_redundant_to() then have no
  // exported span to act on.
  if (auto exporter = logging::trace_export::installed(); exporter && exporter->spans) {
    exporter_ = exporter->spans;
    // Reads the member, as the parameter has been moved from. Only a valid received parent is
    // used; other origins start from an empty SpanContext.
    const auto* with_parent = std::get_if<ReceivedWithParent>(&origin_);
    context_ = exporter_->start(span_, with_parent ? with_parent->parent : SpanContext{});
  }
}

// The open exported span passes to the new object together with exporter_, so the source's
// destructor does not end it.
PropagationTrace::PropagationTrace(PropagationTrace&& o) noexcept
    : origin_(std::move(o.origin_)),
      key_(std::move(o.key_)),
      received_from_(std::move(o.received_from_)),
      span_(std::move(o.span_)),
      context_(o.context_),
      exporter_(std::move(o.exporter_)) {
  o.span_ = logging::Span();
}

PropagationTrace& PropagationTrace::operator=(PropagationTrace&& o) noexcept {
  if (this != &o) {
    // The span held so far must end before exporter_ and context_ are overwritten, as they are
    // what identifies it.
    end();
    origin_ = std::move(o.origin_);
    key_ = std::move(o.key_);
    received_from_ = std::move(o.received_from_);
    span_ = std::exchange(o.span_, logging::Span());
    context_ = o.context_;
    exporter_ = std::move(o.exporter_);
  }
  return *this;
}

PropagationTrace::~PropagationTrace() { end(); }

void PropagationTrace::end() {
  // Clearing exporter_ makes a second call harmless: into_trace_info() ends the span and the
  // destructor calls end() again.
  if (exporter_) std::exchange(exporter_, nullptr)->end(context_);
  span_ = logging::Span();
}

PropagationTrace PropagationTrace::create(DocChangeKey key, const base::PeerPubkey& local_peer) {
  return PropagationTrace(Local{}, std::move(key), std::nullopt, local_peer);
}

// A missing context gives Local and a valid extracted parent gives ReceivedWithParent. A context
// without a valid parent gives ReceivedWithoutParent, which keeps the map so that it can still be
// sent on. An empty sender is recorded as none.
PropagationTrace PropagationTrace::extend_from_trace_info(PropagationTraceInfo info, const base::PeerPubkey& local_peer,
                                                          const base::PeerPubkey& sender) {
  std::optional<base::PeerPubkey> from;
  if (!sender.empty()) from = sender;
  Origin origin = Local{};
  if (info.trace_context) {
    auto received = std::make_shared<TraceContextMap>(std::move(*info.trace_context));
    auto parent = logging::trace_export::propagator()->extract(span_context::TraceContextExtractor(*received));
    if (parent.is_valid()) {
      origin = ReceivedWithParent{parent, std::move(received)};
    } else {
      origin = ReceivedWithoutParent{std::move(received)};
    }
  }
  return PropagationTrace(std::move(origin), std::move(info.key), std::move(from), local_peer);
}

// Makes the same choice as trace_info(), so the two must change together, but uses up the trace:
// it may move the received map out, and it ends the span.
PropagationTraceInfo PropagationTrace::into_trace_info() && {
  PropagationTraceInfo info{key_, std::nullopt};
  if (auto* with_parent = std::get_if<ReceivedWithParent>(&origin_)) {
    info.trace_context = own_hop_context(with_parent->parent);
    // With no hop of our own to name, the received context goes on as it came, so the next peer
    // still joins the same trace.
    if (!info.trace_context) info.trace_context = take_or_copy(with_parent->received);
  } else if (auto* without = std::get_if<ReceivedWithoutParent>(&origin_)) {
    info.trace_context = take_or_copy(without->received);
  } else {
    info.trace_context = local_context();
  }
  end();
  return info;
}

// Leaves the span open and copies the received map, so it can be called repeatedly.
PropagationTraceInfo PropagationTrace::trace_info() const {
  PropagationTraceInfo info{key_, std::nullopt};
  if (const auto* with_parent = std::get_if<ReceivedWithParent>(&origin_)) {
    info.trace_context = own_hop_context(with_parent->parent);
    if (!info.trace_context) info.trace_context = *with_parent->received;
  } else if (const auto* without = std::get_if<ReceivedWithoutParent>(&origin_)) {
    info.trace_context = *without->received;
  } else {
    info.trace_context = local_context();
  }
  return info;
}

std::optional<TraceContextMap> PropagationTrace::local_context() const {
  if (context_.is_valid() && !context_.remote) return inject(context_);
  return std::nullopt;
}

std::optional<TraceContextMap> PropagationTrace::own_hop_context(const SpanContext& parent) const {
  // Our own span names the hop only when it really is the received span's child.
  const auto& own = context_;
  // With a parent of trace T, span 5, our own T/9 is sent. T/5 is the parent itself, T/0 has no
  // span id and U/9 is in another trace, so each of these gives none.
  if (!own.trace_id_is_zero() && own.trace_id == parent.trace_id && own.span_id != 0 && own.span_id != parent.span_id) {
    return inject(own);
  }
  return std::nullopt;
}

void PropagationTrace::link_redundant_to(const PropagationTrace& other) const {
  if (!exporter_) return;
  // The link is added to this trace's span and points at the other's, which is not changed.
  exporter_->add_link(context_, other.context_,
                      {logging::field("zelto.propagation.relationship", "redundant_with")});
}

}  // namespace zelto::store::propagation
