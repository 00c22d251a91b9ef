/*
 * Gathers counters and phase times per operator id and renders them as a value object. Counters
 * are relaxed atomics while phase times sit under a mutex, so a snapshot taken during execution
 * may mix slightly different moments.
 */
#include "zql/engine/request.h"

namespace zelto::zql::engine {

OpProfileData::OpProfileData() : since_(Clock::now()) {}

// Charges the time since the last switch to the activity being left: Idle from 0 to 5 us, then
// Executing until 12 us, adds 5 and 7.
void OpProfileData::switch_to(Activity next) {
  auto now = Clock::now();
  std::lock_guard lock(phase_mutex_);
  spent_[static_cast<std::size_t>(activity_)] += now - since_;
  activity_ = next;
  since_ = now;
}

types::Value OpProfileData::to_value_object() const {
  auto load = [](const std::atomic<std::uint64_t>& a) { return types::Value::u64(a.load(std::memory_order_relaxed)); };
  Clock::duration spent[kActivities];
  {
    std::lock_guard lock(phase_mutex_);
    std::copy(std::begin(spent_), std::end(spent_), std::begin(spent));
    // Adds the still-open interval to the local copy only, so repeated snapshots never count it
    // twice.
    spent[static_cast<std::size_t>(activity_)] += Clock::now() - since_;
  }
  auto micros = [&](Activity a) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(spent[static_cast<std::size_t>(a)]).count();
    // Clamped because a negative count would wrap to a huge unsigned number.
    return types::Value::u64(us < 0 ? 0 : static_cast<std::uint64_t>(us));
  };
  types::Value::Object yields{
      {"budget", load(budget_yields)},
      {"receiver", load(receiver_yields_)},
      {"sender", load(sender_yields_)},
      {"heartbeat", load(heartbeat_yields_)},
  };
  types::Value::Object phases{
      {"idle", micros(Activity::Idle)},
      {"executing", micros(Activity::Executing)},
      {"receiving", micros(Activity::Receiving)},
      {"sending", micros(Activity::Sending)},
      {"storeExecuting", micros(Activity::StoreExecuting)},
  };
  types::Value::Object profile{
      {"documentsIn", load(documents_in)},
      {"documentsOut", load(documents_out)},
      {"documentsSkipped", load(documents_skipped)},
      {"yields", types::Value::object(std::move(yields))},
      {"phaseTimes", types::Value::object(std::move(phases))},
  };
  if (evaluation_errors.load(std::memory_order_relaxed) != 0) {
    profile.insert_or_assign(std::string("evaluationErrors"), load(evaluation_errors));
  }
  return types::Value::object(std::move(profile));
}

std::shared_ptr<OpProfileData> Request::get_op_profile(std::uint64_t op_id) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = op_profiles_.find(op_id); it != op_profiles_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  // Another thread may have inserted the id between the two locks, so only an empty slot is filled
  // and callers share one profile.
  auto& slot = op_profiles_[op_id];
  if (!slot) slot = std::make_shared<OpProfileData>();
  return slot;
}

std::shared_ptr<const OpProfileData> Request::try_find_op_profile(std::uint64_t op_id) const {
  std::shared_lock lock(mutex_, std::try_to_lock);
  // Never waits: null means either an unknown id or a busy lock.
  if (!lock.owns_lock()) return nullptr;
  auto it = op_profiles_.find(op_id);
  return it == op_profiles_.end() ? nullptr : it->second;
}

}  // namespace zelto::zql::engine
