// The statements the engine has run recently, each with its identity, its cached plan and the
// running statistics of its executions. A statement is keyed by a UUID made from a fixed-key hash
// of its identity, so the same statement maps to the same id across runs and instances; a hit
// also compares the identity itself, so two statements whose hashes collide never share a plan.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/short_rw_lock.h"
#include "types/value/value.h"
#include "utils/clock_pro_cache.h"
#include "zql/metrics/vitals.h"

namespace zelto::zql::resolver {
struct Statement;
struct ParameterUse;
}
namespace zelto::zql::plan {
class PlanOperator;
}
namespace zelto::zql::request {
class Request;
}
namespace zelto::zql::execution::local {
class LocalPlan;
}

namespace zelto::zql::engine::caches::statement {

using Uuid = std::array<std::uint8_t, 16>;

// What makes two registrations the same statement.
struct Identity {
  std::string database_id;
  std::string text;
  std::uint64_t feature_flags = 0;
  std::string caller;
  bool has_parent = false;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// An identity as a registration names it, before the cache knows whether it holds one: a hit
// compares and hashes the caller's texts without copying them.
struct IdentityRef {
  std::string_view database_id;
  std::string_view text;
  std::uint64_t feature_flags = 0;
  std::string_view caller;
  bool has_parent = false;

  IdentityRef(std::string_view database_id_, std::string_view text_, std::uint64_t feature_flags_,
              std::string_view caller_, bool has_parent_)
      : database_id(database_id_), text(text_), feature_flags(feature_flags_), caller(caller_), has_parent(has_parent_) {}
  IdentityRef(const Identity& identity)  // NOLINT: an identity is its own reference
      : IdentityRef(identity.database_id, identity.text, identity.feature_flags, identity.caller, identity.has_parent) {}
  Identity owned() const {
    return Identity{std::string(database_id), std::string(text), feature_flags, std::string(caller), has_parent};
  }
  // The numbers first, then each text by its length and its bytes in place: a registration
  // compares one or two, and the library's compare of two views is a call of its own.
  friend bool operator==(const IdentityRef& a, const IdentityRef& b) noexcept {
    return a.feature_flags == b.feature_flags && a.has_parent == b.has_parent && same_bytes(a.text, b.text) &&
           same_bytes(a.database_id, b.database_id) && same_bytes(a.caller, b.caller);
  }

 private:
  static bool same_bytes(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
};

// The key of an identity: HighwayHash-128 with the key (0, 1, 2, 3) over database id, text, the
// flags as 8 little-endian bytes, caller and one byte for the parent, turned into a version 8
// UUID.
Uuid identity_uuid(const IdentityRef& identity);

// Count, minimum, maximum and running mean of each measure of a statement's runs, behind one
// lock: a run tells all of its measures at once.
class RunStatistics {
 public:
  enum Measure : std::size_t { kExecutionTime, kResultCount, kMutationCount, kMeasures };

  void add_sample(Measure measure, std::uint64_t sample);
  // A finished run: its result and mutation counts (none for a run that failed) and its time.
  void add_run(std::optional<std::pair<std::uint64_t, std::uint64_t>> counts, std::uint64_t nanos);
  query_vitals::RunningStat snapshot(Measure measure) const;

 private:
  mutable runtime::ShortRwLock mutex_;
  std::array<query_vitals::RunningStat, kMeasures> stats_;
};

class SharedStatement {
 public:
  SharedStatement(Uuid uuid, Identity identity, std::shared_ptr<const std::string> server_id,
                  std::uint64_t cache_counter);
  SharedStatement(const SharedStatement&) = delete;
  SharedStatement& operator=(const SharedStatement&) = delete;
  ~SharedStatement();

  const Uuid& uuid() const noexcept { return uuid_; }
  const Identity& identity() const noexcept { return identity_; }
  const std::string& database_id() const noexcept { return identity_.database_id; }
  const std::string& text() const noexcept { return identity_.text; }
  bool is_remote() const noexcept { return identity_.has_parent; }

  // `use` tells which arguments statement and plan serve; none: a statement without parameters.
  void set_plan(std::shared_ptr<const plan::PlanOperator> plan, std::shared_ptr<const resolver::Statement> statement,
                std::uint64_t change_counter, std::uint64_t cache_counter, std::int64_t prepare_millis,
                std::shared_ptr<const resolver::ParameterUse> use = nullptr);
  std::shared_ptr<const plan::PlanOperator> get_plan() const;
  std::shared_ptr<const resolver::Statement> get_statement() const;
  // Reads plan, statement and parameter use as one set_plan stored them, in place: `read(plan,
  // statement, use)` runs under the lock, which it must hold only for a few instructions, and
  // copies out only what its caller keeps (each copy of a shared pointer is two atomic steps).
  template <class Read>
  decltype(auto) read_kept(Read&& read) const {
    std::shared_lock lock(plan_mutex_);
    return std::forward<Read>(read)(plan_, statement_, use_);
  }
  // Drops plan and statement (the prepare time stays) and counts a re-preparation.
  void unset_plan();
  // The local form of the kept plan that an earlier run built and left here, for one run at a
  // time: none unless `plan` is the kept plan and no other run holds it. Replacing or dropping the
  // kept plan drops its local form.
  std::unique_ptr<execution::local::LocalPlan> take_local_plan(const plan::PlanOperator& plan);
  // Leaves the local form of `plan` for the next run, when `plan` is still the kept plan and no
  // other run left one meanwhile; otherwise it is dropped.
  void keep_local_plan(const plan::PlanOperator& plan, std::unique_ptr<execution::local::LocalPlan> local);
  std::uint64_t get_change_counter() const noexcept { return change_counter_.load(std::memory_order_acquire); }
  std::uint64_t get_cache_counter() const noexcept { return cache_counter_.load(std::memory_order_acquire); }
  void set_has_remote(bool flag) noexcept { has_remote_.store(flag, std::memory_order_release); }
  bool has_remote() const noexcept { return has_remote_.load(std::memory_order_acquire); }
  // The wall-clock time (milliseconds) the statement's latest request started; rendered when read.
  void set_start_time(std::int64_t wall_millis);

  void set_execution_time(std::uint64_t nanos) { stats_.add_sample(RunStatistics::kExecutionTime, nanos); }
  void set_result_count(std::uint64_t n) { stats_.add_sample(RunStatistics::kResultCount, n); }
  void set_mutation_count(std::uint64_t n) { stats_.add_sample(RunStatistics::kMutationCount, n); }
  // The three above for one run, told at once; no counts for a run that failed.
  void add_run(std::optional<std::pair<std::uint64_t, std::uint64_t>> counts, std::uint64_t nanos) {
    stats_.add_run(counts, nanos);
  }
  query_vitals::RunningStat execution_time() const { return stats_.snapshot(RunStatistics::kExecutionTime); }
  query_vitals::RunningStat result_count() const { return stats_.snapshot(RunStatistics::kResultCount); }
  query_vitals::RunningStat mutation_count() const { return stats_.snapshot(RunStatistics::kMutationCount); }

  std::atomic<std::uint64_t> in_use_count{0};
  std::atomic<std::uint64_t> used{0};
  std::atomic<std::uint64_t> reprepared{0};
  std::atomic<std::uint64_t> logged{0};
  std::atomic<std::uint64_t> failed{0};

  // The statement as a value object: identity, counters, statistics with samples and the plan.
  types::Value to_value_object() const;

 private:
  Uuid uuid_;
  Identity identity_;
  std::shared_ptr<const std::string> server_id_;
  std::atomic<std::uint64_t> change_counter_{0};
  std::atomic<std::uint64_t> cache_counter_;
  std::atomic<bool> has_remote_{false};
  RunStatistics stats_;

  mutable runtime::ShortRwLock plan_mutex_;
  std::optional<std::int64_t> last_used_millis_;
  // Wall-clock milliseconds, shown as local time only when the entry is read.
  std::optional<std::int64_t> prepare_millis_;
  std::shared_ptr<const plan::PlanOperator> plan_;
  std::shared_ptr<const resolver::Statement> statement_;
  std::shared_ptr<const resolver::ParameterUse> use_;
  // The local form of plan_, between its runs.
  std::unique_ptr<execution::local::LocalPlan> local_;
};

class SharedStatementCache {
 public:
  static constexpr std::uint64_t kMinSize = 8;
  using KeyFunction = std::function<Uuid(const IdentityRef&)>;

  // Sizes below 8, here as in set_size, are refused (logged) and 8 is used; shards 0 means four
  // per processor. Tests may replace the identity hash.
  explicit SharedStatementCache(std::uint64_t capacity, std::size_t shards = 0, KeyFunction key = identity_uuid);

  // The statement of that identity, registered on first use; counts one use. When another
  // identity already holds the key, the caller gets a statement of its own that is not cached.
  std::shared_ptr<SharedStatement> register_statement(std::shared_ptr<const std::string> server_id,
                                                      std::string_view database_id, std::string_view text,
                                                      std::uint64_t feature_flags, std::string_view caller,
                                                      bool has_parent);
  std::shared_ptr<SharedStatement> get(const Uuid& uuid) const;
  std::uint64_t count(std::optional<std::string_view> database_id) const;
  bool remove(const Uuid& uuid, std::optional<std::string_view> database_id);
  // Every statement, in shard order.
  void for_each(const std::function<void(const std::shared_ptr<SharedStatement>&)>& f) const;

  std::uint64_t get_cache_counter() const noexcept { return cache_counter_.load(std::memory_order_acquire); }
  // Makes every cached plan stale.
  void bump_cache_counter() noexcept { cache_counter_.fetch_add(1, std::memory_order_acq_rel); }
  // Sizes below 8 are refused (logged) and 8 is used.
  void set_size(std::uint64_t requested);

 private:
  struct UuidHash {
    std::size_t operator()(const Uuid& u) const noexcept;
  };

  KeyFunction key_;
  std::atomic<std::uint64_t> cache_counter_{0};
  utils::cache::ShardedClockProCache<Uuid, std::shared_ptr<SharedStatement>, UuidHash> entries_;
};

}  // namespace zelto::zql::engine::caches::statement

namespace zelto::zql::engine {

// Whether a plan just built for `request` may be stored in `statement`: a SELECT, UPDATE or
// DELETE whose plan reaches no remote peer, without arguments or resolved with them as
// parameters (`use` reusable).
bool qualifies(const caches::statement::SharedStatement& statement, const request::Request& request,
               const resolver::ParameterUse* use = nullptr);

}  // namespace zelto::zql::engine
