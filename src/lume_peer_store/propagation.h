#pragma once
// Propagation tracking as far as the store needs it: which changes of a write transaction may be
// traced, the trace requests a transaction collects, and what happens to its traces at commit
// (confirmed) or on failure (dropped). Exporting traces and carrying them between peers is done
// elsewhere on top of this.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "types/ids/document_id.h"

namespace zelto::configuration {
class ParameterStore;
}

namespace zelto::lume_peer_store::propagation {

// A request for traces of changes in one collection (from the ZQL function that asks for them).
struct TraceRequest {
  std::string collection;
  // None: every document of the collection. Sorted, without duplicates.
  std::optional<std::vector<types::DocumentId>> document_ids;
  // None: no limit.
  std::optional<std::uint64_t> max_traces;

  // A request that may establish no further trace.
  bool exhausted() const noexcept { return max_traces && *max_traces == 0; }
  bool covers(const types::DocumentId& id) const;
};

// One traced change.
struct Trace {
  std::string collection;
  types::DocumentId document_id;
};

using CollectionSet = std::unordered_set<std::string>;

class PropagationTracker {
 public:
  // Reads its settings from the parameter store; none gives the defaults (nothing auto-traced).
  explicit PropagationTracker(std::shared_ptr<const configuration::ParameterStore> params);

  // Brings the established traces up to date when a writer has obtained the write transaction.
  void reconcile(std::uint64_t txn_id);
  // The collections whose changes are traced without a request.
  std::shared_ptr<const CollectionSet> auto_trace_collections() const;

  // Traces of committed transactions, oldest first.
  std::vector<Trace> established() const;

 private:
  friend class StagedTraceTracker;
  void establish(std::vector<Trace> traces);

  std::shared_ptr<const configuration::ParameterStore> params_;
  mutable std::mutex mu_;
  std::vector<Trace> established_;
};

class StagedTraceTracker {
 public:
  StagedTraceTracker(std::shared_ptr<PropagationTracker> tracker, std::vector<Trace> traces, std::uint64_t txn_id)
      : tracker_(std::move(tracker)), traces_(std::move(traces)), txn_id_(txn_id) {}
  // After a successful commit: the traces become established.
  void confirm(std::uint64_t txn_id);
  // After a failed commit: the traces are dropped.
  void revert(std::uint64_t txn_id);

 private:
  std::shared_ptr<PropagationTracker> tracker_;
  std::vector<Trace> traces_;
  std::uint64_t txn_id_;
};

// The traces of one write transaction until commit.
class UncommittedTraceTracker {
 public:
  UncommittedTraceTracker(std::shared_ptr<PropagationTracker> tracker, std::shared_ptr<const CollectionSet> auto_trace)
      : tracker_(std::move(tracker)), auto_trace_(std::move(auto_trace)) {}

  bool can_trace_collection(std::string_view collection) const;
  bool can_trace_document(std::string_view collection, const types::DocumentId& id) const;
  // A request with a limit of 0 or an empty set of ids is dropped.
  void request(TraceRequest request);
  void record(Trace trace);
  const std::vector<TraceRequest>& requests() const noexcept { return requests_; }
  const std::vector<Trace>& traces() const noexcept { return traces_; }
  StagedTraceTracker stage(std::uint64_t txn_id) &&;

 private:
  std::shared_ptr<PropagationTracker> tracker_;
  std::shared_ptr<const CollectionSet> auto_trace_;
  std::vector<TraceRequest> requests_;
  std::vector<Trace> traces_;
};

class DeferredTraceTracker {
 public:
  // A user transaction takes the auto-traced collections; others take none.
  DeferredTraceTracker(std::shared_ptr<PropagationTracker> tracker, bool user_transaction);
  const std::shared_ptr<const CollectionSet>& auto_trace() const noexcept { return auto_trace_; }
  UncommittedTraceTracker activate() &&;

 private:
  std::shared_ptr<PropagationTracker> tracker_;
  std::shared_ptr<const CollectionSet> auto_trace_;
};

}  // namespace zelto::lume_peer_store::propagation
