/*
 * Hands out one shared statement per identity, so that repeated requests can reuse its plan and
 * add to the same statistics. A registration turns the identity into a UUID, taken from a small
 * per-thread memory or hashed afresh, then finds or inserts the entry of that key and compares the
 * full identity before sharing it. Inside a statement one lock guards the plan, what belongs to it
 * and the times, another guards the run statistics, and the tallies are plain atomics. The local
 * form of a plan is lent to one run at a time: taken before the run, kept again after it, and
 * matched to the plan by address.
 */
#include "zql/engine/caches/statement.h"
#include "zql/execution/local/local_road.h"

#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <highwayhash/highwayhash.h>

#include "logging/log.h"
#include "zql/request/request.h"
#include "zql/plan/plan_operator.h"
#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/scalar_expr/functions/dates/date_time.h"

namespace zelto::zql::engine::caches::statement {
namespace {

constexpr std::string_view kTarget = "zelto::zql::engine::caches::statement";

using Value = types::Value;

// HighwayHash over several parts without copying them into one buffer.
class Hasher {
 public:
  Hasher() : cat_(kKey) {}
  // Parts run together with no length or separator between them: "ap" then "pSELECT" hashes like
  // "app" then "SELECT". Such identities get one key, and the identity comparison in
  // register_statement is what keeps them apart.
  void append(std::string_view bytes) { cat_.Append(bytes.data(), bytes.size()); }
  std::array<std::uint64_t, 2> finish() {
    highwayhash::HHResult128 r;
    cat_.Finalize(&r);
    return {r[0], r[1]};
  }

 private:
  // Fixed, so that a statement keeps its id across runs and instances.
  static constexpr highwayhash::HHKey kKey = {0, 1, 2, 3};
  // HH_TARGET picks the instruction set at compile time. HighwayHash gives the same result on
  // each, so the choice does not change the ids.
  highwayhash::HighwayHashCatT<HH_TARGET> cat_;
};

// A size of 8 or more passes unchanged, with no upper limit; 3 is logged as requested and becomes
// 8.
std::uint64_t bounded_size(std::uint64_t requested) {
  if (requested >= SharedStatementCache::kMinSize) return requested;
  ZLOG_INFO(kTarget, "Invalid shared statement cache size; using minimum (8).",
            logging::field("requested_size", requested));
  return SharedStatementCache::kMinSize;
}

std::size_t default_shards() {
  // hardware_concurrency may return 0 when the count is not known; the floor of 1 then still gives
  // 4 shards. With 8 processors there are 32.
  const auto cpus = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(cpus) * 4;
}

}  // namespace

namespace {

Uuid hash_identity(const IdentityRef& identity) {
  Hasher h;
  h.append(identity.database_id);
  h.append(identity.text);
  char flags[8];
  // Shifting, rather than copying the integer's memory, makes the bytes little-endian on any
  // machine: 0x80 becomes 80 followed by seven zero bytes. The ids would otherwise depend on the
  // host.
  for (int i = 0; i < 8; ++i) flags[i] = static_cast<char>((identity.feature_flags >> (8 * i)) & 0xff);
  h.append(std::string_view(flags, 8));
  h.append(identity.caller);
  const char parent = identity.has_parent ? 1 : 0;
  h.append(std::string_view(&parent, 1));
  const auto words = h.finish();
  Uuid u;
  for (int i = 0; i < 8; ++i) {
    u[i] = static_cast<std::uint8_t>(words[0] >> (8 * i));
    u[8 + i] = static_cast<std::uint8_t>(words[1] >> (8 * i));
  }
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0x5C
  // turns into 0x8C, 0xC1 into 0x81. That leaves 122 bits of the hash.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x80);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

// The last few identities hashed on this thread with their keys. A host mostly runs the same few
// statements again and again, and comparing a text is far cheaper than hashing it. Long texts
// (an INSERT with its documents written out) are not kept: their copies would stay with the thread.
class RecentIdentities {
 public:
  static constexpr std::size_t kKept = 4;
  // Applies to each of the three strings alone, so the four entries of a thread hold at most 4 * 3
  // * 4096 = 49152 bytes of text.
  static constexpr std::size_t kMaxText = 4096;

  // The pointer leads into an entry that a later keep may overwrite, so the caller must copy the
  // key out first.
  const Uuid* find(const IdentityRef& identity) const {
    for (const Entry& e : entries_) {
      // Without the `used` test, an unfilled entry would match an identity of empty texts and zero
      // flags and hand out its all-zero UUID.
      if (e.used && IdentityRef(e.identity) == identity) return &e.uuid;
    }
    return nullptr;
  }

  // Expects an identity that find has just missed: it does not look for a duplicate, which would
  // take up a second slot.
  void keep(const IdentityRef& identity, const Uuid& uuid) {
    if (identity.text.size() > kMaxText || identity.database_id.size() > kMaxText ||
        identity.caller.size() > kMaxText) {
      return;
    }
    // The oldest is replaced; its strings' room is reused.
    Entry& e = entries_[next_];
    // Slots are filled in the order 0, 1, 2, 3, 0. A find does not change that order, so even the
    // entry used most is replaced when its turn comes.
    next_ = (next_ + 1) % kKept;
    e.identity.database_id.assign(identity.database_id);
    e.identity.text.assign(identity.text);
    e.identity.feature_flags = identity.feature_flags;
    e.identity.caller.assign(identity.caller);
    e.identity.has_parent = identity.has_parent;
    e.uuid = uuid;
    e.used = true;
  }

 private:
  struct Entry {
    // Owned copies, because the views of an IdentityRef may end with the call that passed them.
    Identity identity;
    Uuid uuid{};
    bool used = false;
  };
  std::array<Entry, kKept> entries_;
  std::size_t next_ = 0;
};

// Out of line, so that the thread's entries are looked up once a call: inlined, each touch of the
// thread-local in the comparison loop looked its address up again.
[[gnu::noinline]] RecentIdentities& recent_identities() {
  // Built at a thread's first call and destroyed with the thread. No other thread reaches it, so
  // find and keep need no lock.
  thread_local RecentIdentities recent;
  return recent;
}

}  // namespace

Uuid identity_uuid(const IdentityRef& identity) {
  RecentIdentities& recent = recent_identities();
  if (const Uuid* known = recent.find(identity)) return *known;
  const Uuid uuid = hash_identity(identity);
  recent.keep(identity, uuid);
  return uuid;
}

void RunStatistics::add_sample(Measure measure, std::uint64_t sample) {
  std::unique_lock lock(mutex_);
  stats_[measure].add(sample);
}

void RunStatistics::add_run(std::optional<std::pair<std::uint64_t, std::uint64_t>> counts, std::uint64_t nanos) {
  std::unique_lock lock(mutex_);
  // A run without counts still adds its time, so the execution time may have more samples than the
  // two counts.
  if (counts) {
    stats_[kResultCount].add(counts->first);
    stats_[kMutationCount].add(counts->second);
  }
  stats_[kExecutionTime].add(nanos);
}

// Each measure is copied under its own hold of the lock. Two snapshots in a row may fall on either
// side of an add_run and so cover different runs.
query_vitals::RunningStat RunStatistics::snapshot(Measure measure) const {
  std::shared_lock lock(mutex_);
  return stats_[measure];
}

// A null server id is replaced by an empty string, so server_id_ is not null and to_value_object
// can dereference it without a test.
SharedStatement::SharedStatement(Uuid uuid, Identity identity, std::shared_ptr<const std::string> server_id,
                                 std::uint64_t cache_counter)
    : uuid_(uuid),
      identity_(std::move(identity)),
      server_id_(server_id ? std::move(server_id) : std::make_shared<const std::string>()),
      cache_counter_(cache_counter) {}

// Defined here because the header only declares LocalPlan, and the unique_ptr holding one needs
// the full type to delete it.
SharedStatement::~SharedStatement() = default;

void SharedStatement::set_plan(std::shared_ptr<const plan::PlanOperator> plan,
                               std::shared_ptr<const resolver::Statement> statement, std::uint64_t change_counter,
                               std::uint64_t cache_counter, std::int64_t prepare_millis,
                               std::shared_ptr<const resolver::ParameterUse> use) {
  change_counter_.store(change_counter, std::memory_order_release);
  cache_counter_.store(cache_counter, std::memory_order_release);
  // The local form of the plan replaced goes once the lock is let go.
  std::unique_ptr<execution::local::LocalPlan> replaced;
  // Locals are destroyed in reverse order, so the lock must be declared after `replaced`; the
  // other way round, the old local plan would be destroyed with the lock held.
  std::unique_lock lock(plan_mutex_);
  plan_ = std::move(plan);
  statement_ = std::move(statement);
  use_ = std::move(use);
  prepare_millis_ = prepare_millis;
  replaced = std::move(local_);
}

// The returned pointer keeps the plan alive after a later unset_plan. A set_plan may come between
// this call and get_statement; use read_kept where the two must belong together.
std::shared_ptr<const plan::PlanOperator> SharedStatement::get_plan() const {
  std::shared_lock lock(plan_mutex_);
  return plan_;
}

std::shared_ptr<const resolver::Statement> SharedStatement::get_statement() const {
  std::shared_lock lock(plan_mutex_);
  return statement_;
}

void SharedStatement::unset_plan() {
  std::unique_ptr<execution::local::LocalPlan> dropped;
  {
    std::unique_lock lock(plan_mutex_);
    plan_.reset();
    statement_.reset();
    use_.reset();
    dropped = std::move(local_);
  }
  // Counted on each call, even when no plan was held. The change and cache counters keep the
  // values of the last set_plan.
  reprepared.fetch_add(1, std::memory_order_relaxed);
}

std::unique_ptr<execution::local::LocalPlan> SharedStatement::take_local_plan(const plan::PlanOperator& plan) {
  std::unique_lock lock(plan_mutex_);
  // The plan is recognised by its address, so the caller must hold its own reference from the take
  // to the keep. Were the plan freed meanwhile, a new one could be given the same address.
  if (plan_.get() != &plan) return nullptr;
  // Leaves local_ null, which is how a second run learns that the form is out.
  return std::move(local_);
}

void SharedStatement::keep_local_plan(const plan::PlanOperator& plan,
                                      std::unique_ptr<execution::local::LocalPlan> local) {
  {
    std::unique_lock lock(plan_mutex_);
    // Say run A took the form and run B, finding none, built its own. If B returns first, B's is
    // kept and A's is dropped. After a set_plan neither matches, so a form of the old plan cannot
    // be paired with the new one.
    if (plan_.get() == &plan && !local_) {
      local_ = std::move(local);
      return;
    }
  }
  // Dropped here, with the lock let go.
}

// An optional is a flag and a number, so a reader without the lock could see one set without the
// other.
void SharedStatement::set_start_time(std::int64_t wall_millis) {
  std::unique_lock lock(plan_mutex_);
  last_used_millis_ = wall_millis;
}

// Counters, statistics and plan are read one after another, so a run that ends meanwhile may show
// in some fields and not in others.
Value SharedStatement::to_value_object() const {
  Value::Object o;
  auto put = [&o](const char* key, Value v) { o.insert_or_assign(std::string(key), std::move(v)); };
  const auto uuid_text = request::format_request_id(uuid_);
  put("_id", Value::string(server_id_->empty() ? uuid_text : *server_id_ + ":" + uuid_text));
  put("caller", Value::string(identity_.caller));
  put("database_id", Value::string(identity_.database_id));
  auto stat = [&](const char* key, const query_vitals::RunningStat& s) {
    // Samples of 0 alone leave the measure out; 0 and 5 together show it.
    if (s.count != 0 && s.max != 0) put(key, s.stats().to_value_object());
  };
  stat("executionTime", execution_time());
  stat("resultCount", result_count());
  stat("mutationCount", mutation_count());
  put("failed", Value::u64(failed.load(std::memory_order_relaxed)));
  put("featureFlags", Value::string(fmt::format("0x{:x}", identity_.feature_flags)));
  put("inUseCount", Value::u64(in_use_count.load(std::memory_order_relaxed)));
  if (identity_.has_parent) put("isRemote", Value(true));
  put("logged", Value::u64(logged.load(std::memory_order_relaxed)));
  if (auto n = reprepared.load(std::memory_order_relaxed); n != 0) put("reprepared", Value::u64(n));
  put("server_id", Value::string(*server_id_));
  put("text", Value::string(identity_.text));
  put("used", Value::u64(used.load(std::memory_order_relaxed)));
  put("uuid", Value::string(uuid_text));
  std::shared_ptr<const plan::PlanOperator> plan;
  {
    std::shared_lock lock(plan_mutex_);
    put("lastUsedTime",
        Value::string(last_used_millis_ ? zql_shared::functions::date::local_rfc3339_millis(*last_used_millis_)
                                        : std::string()));
    if (prepare_millis_) {
      put("prepareTime", Value::string(zql_shared::functions::date::local_rfc3339_millis(*prepare_millis_)));
    }
    // The copy keeps the plan alive while it is rendered below, after the lock is released, so a
    // large plan does not hold up set_plan.
    plan = plan_;
  }
  if (plan) put("plan", Value::object(plan->to_value_object()));
  return Value::object(std::move(o));
}

std::size_t SharedStatementCache::UuidHash::operator()(const Uuid& u) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, u.data(), 8);
  std::memcpy(&b, u.data() + 8, 8);
  // The multiplication treats the halves differently: with a plain XOR, swapped halves would hash
  // alike and equal halves would give 0.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

// The size the engine is built with is held to the same lower bound as a later change of it, as
// the request history's is: a configured size of 0 to 7 would otherwise keep fewer statements
// (none at 0) only until the parameter is next set.
SharedStatementCache::SharedStatementCache(std::uint64_t capacity, std::size_t shards, KeyFunction key)
    : key_(std::move(key)), entries_(bounded_size(capacity), shards == 0 ? default_shards() : shards) {}

std::shared_ptr<SharedStatement> SharedStatementCache::register_statement(
    std::shared_ptr<const std::string> server_id, std::string_view database_id, std::string_view text,
    std::uint64_t feature_flags, std::string_view caller, bool has_parent) {
  const IdentityRef identity(database_id, text, feature_flags, caller, has_parent);
  const Uuid uuid = key_(identity);
  // The texts are copied only when this runs. The server id is not part of the identity, so on a
  // hit the statement keeps the one it was first registered with.
  auto make = [&] { return std::make_shared<SharedStatement>(uuid, identity.owned(), server_id, get_cache_counter()); };
  auto [statement, inserted] = entries_.get_or_insert(uuid, make);
  if (!inserted && IdentityRef(statement->identity()) != identity) {
    // Another statement holds this key. Its plan must never run for this text, so this request
    // gets a statement of its own, outside the cache.
    ZLOG_DEBUG(kTarget, "statement hash collision; statement not cached",
               logging::field("uuid", request::format_request_id(uuid)));
    // While the other entry stays, each registration of this identity ends up here again, with
    // fresh counters and no plan.
    statement = make();
  }
  statement->in_use_count.fetch_add(1, std::memory_order_relaxed);
  statement->used.fetch_add(1, std::memory_order_relaxed);
  return statement;
}

std::shared_ptr<SharedStatement> SharedStatementCache::get(const Uuid& uuid) const {
  auto found = entries_.get(uuid);
  return found ? std::move(*found) : nullptr;
}

// Visits each entry, so the cost grows with the cache. Only nullopt counts all databases; an empty
// id must match like any other.
std::uint64_t SharedStatementCache::count(std::optional<std::string_view> database_id) const {
  std::uint64_t n = 0;
  entries_.for_each([&](const Uuid&, const std::shared_ptr<SharedStatement>& s) {
    if (!database_id || s->database_id() == *database_id) ++n;
  });
  return n;
}

// False means either that the key is not held or that it belongs to another database. Requests
// that already hold the statement can go on using it.
bool SharedStatementCache::remove(const Uuid& uuid, std::optional<std::string_view> database_id) {
  return entries_.remove_if(uuid, [&](const std::shared_ptr<SharedStatement>& s) {
    return !database_id || s->database_id() == *database_id;
  });
}

void SharedStatementCache::for_each(const std::function<void(const std::shared_ptr<SharedStatement>&)>& f) const {
  entries_.for_each([&](const Uuid&, const std::shared_ptr<SharedStatement>& s) { f(s); });
}

void SharedStatementCache::set_size(std::uint64_t requested) {
  entries_.set_capacity(static_cast<std::size_t>(bounded_size(requested)));
}

}  // namespace zelto::zql::engine::caches::statement

namespace zelto::zql::engine {

bool qualifies(const caches::statement::SharedStatement& statement, const request::Request& request,
               const resolver::ParameterUse* use) {
  auto resolved = request.get_statement();
  const bool arguments = request.arguments().has_value() && !request.arguments()->empty();
  const bool kind = resolved != nullptr &&
                    (resolved->as_select() != nullptr || resolved->get_if<resolver::modification::Update>() != nullptr ||
                     resolved->get_if<resolver::modification::Remove>() != nullptr);
  // Arguments without a reusable `use` are refused because the plan may have their values built
  // in: one made for x = 1 would then also run for x = 2.
  return kind && (!arguments || (use != nullptr && use->reusable)) && !statement.has_remote();
}

}  // namespace zelto::zql::engine
