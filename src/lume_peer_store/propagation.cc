#include "lume_peer_store/propagation.h"

#include <algorithm>

#include "configuration/store.h"

namespace zelto::lume_peer_store::propagation {

PropagationTracker::PropagationTracker(std::shared_ptr<const configuration::ParameterStore> params)
    : params_(std::move(params)) {}

void PropagationTracker::reconcile(std::uint64_t) {
  // Only the capacity is enforced here; expiry by time belongs to the trace exporter.
  std::uint64_t max = params_ ? params_->get<std::uint64_t>("propagation_trace_max_count") : 100;
  std::lock_guard lk(mu_);
  if (established_.size() > max) {
    established_.erase(established_.begin(), established_.begin() + static_cast<std::ptrdiff_t>(established_.size() - max));
  }
}

std::shared_ptr<const CollectionSet> PropagationTracker::auto_trace_collections() const {
  if (!params_) return std::make_shared<const CollectionSet>();
  auto list = params_->get<configuration::StringList>("propagation_trace_auto_trace_collections");
  return std::make_shared<const CollectionSet>(list.begin(), list.end());
}

std::vector<Trace> PropagationTracker::established() const {
  std::lock_guard lk(mu_);
  return established_;
}

void PropagationTracker::establish(std::vector<Trace> traces) {
  std::lock_guard lk(mu_);
  for (auto& t : traces) established_.push_back(std::move(t));
}

void StagedTraceTracker::confirm(std::uint64_t) {
  if (tracker_) tracker_->establish(std::move(traces_));
  traces_.clear();
}

void StagedTraceTracker::revert(std::uint64_t) { traces_.clear(); }

bool UncommittedTraceTracker::can_trace_collection(std::string_view collection) const {
  if (auto_trace_ && auto_trace_->contains(std::string(collection))) return true;
  return std::ranges::any_of(requests_, [&](const TraceRequest& r) { return r.collection == collection && !r.exhausted(); });
}

bool UncommittedTraceTracker::can_trace_document(std::string_view collection, const types::DocumentId& id) const {
  if (auto_trace_ && auto_trace_->contains(std::string(collection))) return true;
  return std::ranges::any_of(requests_, [&](const TraceRequest& r) {
    return r.collection == collection && !r.exhausted() && r.covers(id);
  });
}

bool TraceRequest::covers(const types::DocumentId& id) const {
  return !document_ids || std::ranges::binary_search(*document_ids, id);
}

void UncommittedTraceTracker::request(TraceRequest request) {
  if (request.exhausted() || (request.document_ids && request.document_ids->empty())) return;
  requests_.push_back(std::move(request));
}
void UncommittedTraceTracker::record(Trace trace) { traces_.push_back(std::move(trace)); }

StagedTraceTracker UncommittedTraceTracker::stage(std::uint64_t txn_id) && {
  return StagedTraceTracker(tracker_, std::move(traces_), txn_id);
}

DeferredTraceTracker::DeferredTraceTracker(std::shared_ptr<PropagationTracker> tracker, bool user_transaction)
    : tracker_(std::move(tracker)) {
  if (user_transaction && tracker_) auto_trace_ = tracker_->auto_trace_collections();
}

UncommittedTraceTracker DeferredTraceTracker::activate() && {
  return UncommittedTraceTracker(std::move(tracker_), std::move(auto_trace_));
}

}  // namespace zelto::lume_peer_store::propagation
