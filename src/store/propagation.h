#pragma once
// Propagation traces: one peer's view of one traced document change as it travels between peers.
//
// Every peer that writes or receives a traced change opens a span "doc_trace" for it. When the
// change is sent on, the span's context goes with the diff as trace information, and the
// receiving peer's span becomes its child. With trace export off the spans have no context, so a
// peer relays the context it received unchanged and an exporting peer further along still joins
// the trace.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "crdt/causal/dot.h"
#include "logging/log.h"
#include "logging/trace_export.h"
#include "store/event.h"
#include "types/ids/document_id.h"

namespace zelto::store::propagation {

using logging::trace_export::SpanContext;
using TraceContextMap = std::map<std::string, std::string>;

// The identity of one traced change.
struct DocChangeKey {
  event::SharedName coll_name;
  types::DocumentId doc_id;
  crdt::Dot dot;

  // DocChangeKey { coll_name: "cars", doc_id: ..., dot: Dot(...) }
  std::string debug() const;
  friend bool operator==(const DocChangeKey& a, const DocChangeKey& b) {
    return event::SharedNameEq()(a.coll_name, b.coll_name) && a.doc_id == b.doc_id && a.dot == b.dot;
  }
};

// What travels with a traced diff.
struct PropagationTraceInfo {
  DocChangeKey key;
  // An encoded span context: whatever the process-wide propagator writes.
  std::optional<TraceContextMap> trace_context;

  std::string debug() const;
};

namespace span_context {

// Writes a span context into a map; a key written again keeps the later value.
class TraceContextInjector final : public logging::trace_export::Injector {
 public:
  explicit TraceContextInjector(TraceContextMap& map) : map_(map) {}
  void set(std::string_view key, std::string value) override { map_.insert_or_assign(std::string(key), std::move(value)); }

 private:
  TraceContextMap& map_;
};

// Reads a span context from a map; keys in map order.
class TraceContextExtractor final : public logging::trace_export::Extractor {
 public:
  explicit TraceContextExtractor(const TraceContextMap& map) : map_(map) {}
  std::optional<std::string_view> get(std::string_view key) const override;
  std::vector<std::string_view> keys() const override;

 private:
  const TraceContextMap& map_;
};

}  // namespace span_context

class PropagationTrace {
 public:
  // A trace started on this peer; `local_peer` may be the empty key.
  static PropagationTrace create(DocChangeKey key, const base::PeerPubkey& local_peer);
  // The trace of a change received with `info` from `sender`.
  static PropagationTrace extend_from_trace_info(PropagationTraceInfo info, const base::PeerPubkey& local_peer,
                                                 const base::PeerPubkey& sender);

  PropagationTrace(PropagationTrace&& o) noexcept;
  PropagationTrace& operator=(PropagationTrace&& o) noexcept;
  PropagationTrace(const PropagationTrace&) = delete;
  PropagationTrace& operator=(const PropagationTrace&) = delete;
  ~PropagationTrace();

  // What to send on with the change; ends the trace's span.
  PropagationTraceInfo into_trace_info() &&;
  // The same, for a trace that stays tracked (a copy sent with a diff): the span goes on.
  PropagationTraceInfo trace_info() const;
  // Marks this trace as superseded by `other`, through a link of this trace's span.
  void link_redundant_to(const PropagationTrace& other) const;

  const DocChangeKey& key() const noexcept { return key_; }
  // The sender's key, for a trace received from a peer with a non-empty key.
  const std::optional<base::PeerPubkey>& received_from() const noexcept { return received_from_; }
  const logging::Span& span() const noexcept { return span_; }
  // This peer's span context (invalid while trace export is off).
  const SpanContext& span_context() const noexcept { return context_; }

 private:
  struct Local {};
  struct ReceivedWithParent {
    SpanContext parent;
    std::shared_ptr<TraceContextMap> received;
  };
  struct ReceivedWithoutParent {
    std::shared_ptr<TraceContextMap> received;
  };
  using Origin = std::variant<Local, ReceivedWithParent, ReceivedWithoutParent>;

  PropagationTrace(Origin origin, DocChangeKey key, std::optional<base::PeerPubkey> received_from,
                   const base::PeerPubkey& local_peer);
  void end();
  // The context this peer's own span gives the next hop: of a local trace, or of a received one
  // whose span really is the received span's child.
  std::optional<TraceContextMap> local_context() const;
  std::optional<TraceContextMap> own_hop_context(const SpanContext& parent) const;

  Origin origin_;
  DocChangeKey key_;
  std::optional<base::PeerPubkey> received_from_;
  logging::Span span_;
  SpanContext context_;
  // The exporter that gave the span its context, told when the span ends.
  std::shared_ptr<logging::trace_export::SpanExporter> exporter_;
};

}  // namespace zelto::store::propagation
