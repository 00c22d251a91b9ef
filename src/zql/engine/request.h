// The part of a request's record that plan rendering reads: the profile of each operator of the
// running plan, keyed by operator id. Operators update their record while they run; request
// listings and a profiled EXPLAIN read it at the same time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "types/value/value.h"

namespace zelto::zql::engine {

class OpProfileData {
 public:
  // What the operator is doing; the time between two switches is added to the activity that ends.
  enum class Activity : std::uint8_t { Idle = 0, Executing = 1, Receiving = 2, Sending = 3, StoreExecuting = 4 };

  OpProfileData();

  std::atomic<std::uint64_t> documents_in{0};
  std::atomic<std::uint64_t> documents_out{0};
  std::atomic<std::uint64_t> documents_skipped{0};
  std::atomic<std::uint64_t> budget_yields{0};
  // Rows whose condition failed to evaluate and that were therefore treated as not matching.
  std::atomic<std::uint64_t> evaluation_errors{0};

  void set_sender_yields(std::uint64_t n) noexcept { sender_yields_.store(n, std::memory_order_relaxed); }
  void set_receiver_yields(std::uint64_t n) noexcept { receiver_yields_.store(n, std::memory_order_relaxed); }
  void set_heartbeat_yields(std::uint64_t n) noexcept { heartbeat_yields_.store(n, std::memory_order_relaxed); }

  void set_idle() { switch_to(Activity::Idle); }
  void set_executing() { switch_to(Activity::Executing); }
  void set_receiving() { switch_to(Activity::Receiving); }
  void set_sending() { switch_to(Activity::Sending); }
  void set_store_executing() { switch_to(Activity::StoreExecuting); }

  // {"documentsIn", "documentsOut", "documentsSkipped": counts,
  //  "yields": {"budget", "receiver", "sender", "heartbeat": counts},
  //  "phaseTimes": {"idle", "executing", "receiving", "sending", "storeExecuting": microseconds}}
  // plus "evaluationErrors" when any evaluation failure was swallowed.
  // The running activity counts up to the moment of the call.
  types::Value to_value_object() const;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kActivities = 5;

  void switch_to(Activity next);

  std::atomic<std::uint64_t> sender_yields_{0};
  std::atomic<std::uint64_t> receiver_yields_{0};
  std::atomic<std::uint64_t> heartbeat_yields_{0};

  mutable std::mutex phase_mutex_;
  Activity activity_ = Activity::Idle;
  Clock::time_point since_;
  Clock::duration spent_[kActivities] = {};
};

class Request {
 public:
  // The operator's record, created zeroed on first use.
  std::shared_ptr<OpProfileData> get_op_profile(std::uint64_t op_id);

  // The record of an operator for a reader that must not wait: null when there is none, or when
  // a writer holds the request's lock at this moment.
  std::shared_ptr<const OpProfileData> try_find_op_profile(std::uint64_t op_id) const;

  // Exclusive hold of the request's state, for changes that span more than one record.
  std::unique_lock<std::shared_mutex> lock_for_writing() const { return std::unique_lock(mutex_); }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<OpProfileData>> op_profiles_;
};

}  // namespace zelto::zql::engine
