/*
 * Collects rows into groups by their evaluated keys and emits one row per group once the input's
 * end of stream arrives. The execute loop takes items through next_row and passes rows to add_row
 * and the end of stream to end_run. All of them share groups_, which holds the current run only
 * and is emptied when the consumer restarts, after the end of stream and on exit. eos_sent_ tells
 * finish_operator whether the last run was completed.
 */
#include "zql/execution/relational/collecting/group_by.h"

#include <random>
#include <string>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "types/ids/document_id.h"
#include "types/value/value_hash.h"
#include "xxh3/xxh3.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/relational/streaming/run_loop.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/relational/group_by.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;
using types::Value;

namespace group_by {

namespace {

// Gathers the bytes that the value hashing writes piece by piece, so that the whole key can be
// hashed in one call.
struct StreamCollector {
  std::string bytes;
  void update(std::span<const std::uint8_t> s) { bytes.append(reinterpret_cast<const char*>(s.data()), s.size()); }
};

// Joins two draws, one shifted into the upper 32 bits. Each default-constructed GroupKeyHash gets
// its own seed, so hashes from separately constructed objects must not be compared or stored.
std::uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}


// Writes the lowest byte first whatever the host's byte order: 258 becomes 2, 1 and six zeros.
void put_u64(StreamCollector& c, std::uint64_t n) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  c.update(std::span<const std::uint8_t>(b, 8));
}

}  // namespace

GroupKeyHash::GroupKeyHash() : seed_(random_seed()) {}

std::size_t GroupKeyHash::operator()(const GroupKey& key) const {
  StreamCollector c;
  // The length and a presence byte per entry keep differently shaped keys apart. A key with one
  // absent entry is written as the length 1 in eight bytes and then a single 0; a present entry
  // writes 1 and then its value.
  put_u64(c, key.size());
  for (const auto& entry : key) {
    const std::uint8_t present = entry.has_value() ? 1 : 0;
    c.update(std::span<const std::uint8_t>(&present, 1));
    if (entry) types::stable_hash_generic(*entry, c);
  }
  return static_cast<std::size_t>(xxh3::hash64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), seed_));
}

// Must agree with GroupKeyHash: keys that are equal here have to write the same bytes there, or
// one group would split in two. A change to same_element or to the value hashing must keep that
// true.
bool GroupKeyEqual::operator()(const GroupKey& a, const GroupKey& b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (a[i] && !aggregate::same_element(*a[i], *b[i])) return false;
  }
  return true;
}

}  // namespace group_by

namespace group_by {

value::Item group_row(const std::vector<plan::AsyncBinding>& keys, const group_by::GroupKey& key,
                      const std::vector<aggregate::Aggregate>& aggregates) {
  Value::Object object;
  // Keys and key entries pair up by position. The bound on key.size() matters for the empty key
  // that end_run uses for a run without rows: no key field is then written.
  for (std::size_t i = 0; i < keys.size() && i < key.size(); ++i) {
    if (key[i]) object.insert_or_assign(keys[i].alias, *key[i]);
  }
  for (const auto& a : aggregates) {
    auto result = a.result();
    // An aggregate without a result leaves its field out. One named like a key alias replaces the
    // key's value, because aggregates are written second.
    if (const Value* v = result.get()) object.insert_or_assign(a.name(), *v);
  }
  // An "_id" that does not convert to a document id, such as one produced by grouping on a
  // computed value, would make from_object fail. Such a row is built field by field instead.
  if (auto id = object.find(value::kIdField); id != object.end() && !types::DocumentId::try_from_value(id->second)) {
    value::Item row = value::Item::new_empty();
    for (auto& [name, v] : object) row.set_value(name, std::move(v));
    return row;
  }
  auto row = value::Item::from_object(std::move(object));
  // Only an "_id" that cannot be an id fails, and that case is handled above.
  if (!row) zelto::panic("group row without an id");
  return std::move(*row);
}

}  // namespace group_by

GroupByOperator::GroupByOperator(std::shared_ptr<const plan::group_by::GroupByOperator> node, SenderPtr output,
                                 ReceiverPtr input)
    : node_(std::move(node)), output_(std::move(output)), input_(std::move(input)) {}

void GroupByOperator::reset_run() { groups_.clear(); }

// Called once for each new group, so that no two groups share accumulated state.
std::vector<aggregate::Aggregate> GroupByOperator::fresh_aggregates() const {
  std::vector<aggregate::Aggregate> aggregates;
  aggregates.reserve(node_->aggregates.size());
  for (const auto& entry : node_->aggregates) {
    aggregates.push_back(aggregate::Aggregate::from(entry.first, entry.second));
  }
  return aggregates;
}

void GroupByOperator::note_failure(ExecutionContext& context, request::OpProfileData& profile, std::string_view what,
                                   const zql_shared::EvalError& error) const {
  profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
  // The profile counter above rises on every failure, while the context decides whether this one
  // is also logged.
  if (context.note_swallowed_error()) {
    ZLOG_WARN(kRelationalTarget, std::string(what), logging::field("operator", std::string(kName)),
              logging::field("error", zql::errors::log_text(error)));
  }
}

runtime::Task<void> GroupByOperator::add_row(const value::Item& row, const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) {
  auto eval_context = context->eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  const auto document = async_expression::document_of(row);
  group_by::GroupKey key;
  key.reserve(node_->keys.size());
  for (const auto& binding : node_->keys) {
    // Store-backed functions in a key reach the store through the request's context.
    std::shared_ptr<ExecutionContext> store_context = context;
    auto value = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
        std::move(store_context), binding.expr, document, eval_context);
    if (!value) {
      // The whole key is evaluated before groups_ is touched, so a row dropped here leaves no
      // empty or partial group behind.
      note_failure(*context, profile, "group key failed to evaluate; the row is dropped", value.error());
      co_return;
    }
    const Value* v = value->get();
    // A null pointer means the expression gave no value. It is kept as an absent entry, so such
    // rows form their own group, whose output lacks that field.
    if (v == nullptr) {
      key.emplace_back(std::nullopt);
    } else {
      key.emplace_back(*v);
    }
  }
  auto group = groups_.find(key);
  if (group == groups_.end()) {
    // The key is moved and the aggregates are built only when the group is new; later rows with an
    // equal key reuse the existing entry.
    group = groups_.emplace(std::move(key), fresh_aggregates()).first;
  }
  // A failing aggregate does not keep the others from seeing the row. The group reference stays
  // good across the awaits because execute finishes one row before it takes the next.
  for (auto& a : group->second) {
    auto processed = co_await a.process(row, *context);
    if (!processed) {
      note_failure(*context, profile, "aggregate argument failed to evaluate; the aggregate skips the row",
                   processed.error());
    }
  }
}

runtime::Task<SendOutcome> GroupByOperator::end_run(value::Item eos, request::OpProfileData& profile) {
  // A run without rows still yields one group if there are aggregates, so a count, for example,
  // can report on empty input. Without aggregates only the end of stream goes out.
  if (groups_.empty() && !node_->aggregates.empty()) {
    groups_.emplace(group_by::GroupKey{}, fresh_aggregates());
  }
  for (const auto& group : groups_) {
    auto heartbeat_yields = output_->heartbeat_yields();
    auto sender_yields = output_->yields();
    auto receiver_yields = input_->yields();
    // Checked for each group, because this loop can send many rows without returning to next_row,
    // where the budget is otherwise checked.
    co_await budget_.check_budget(profile, heartbeat_yields, sender_yields, receiver_yields);
    auto row = group_by::group_row(node_->keys, group.first, group.second);
    profile.set_sending();
    auto outcome = co_await output_->send(std::move(row));
    profile.set_executing();
    if (outcome == SendOutcome::Delivered) {
      profile.documents_out.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The consumer wants a new run, so the remaining groups and the end of stream are dropped and
    // the restart is passed on to the input.
    if (outcome == SendOutcome::Reset) {
      input_->reset();
      reset_run();
      co_return SendOutcome::Reset;
    }
    // Not delivered: the end of stream below is not delivered either, and says so.
    break;
  }
  // Set before the send and so whatever its outcome; execute clears it when the next item arrives.
  eos_sent_ = true;
  profile.set_sending();
  auto outcome = co_await output_->send(std::move(eos));
  profile.set_executing();
  if (outcome == SendOutcome::Stopped) {
    ZLOG_DEBUG(kRelationalTarget, "Failed to forward EOS");
    co_return SendOutcome::Stopped;
  }
  // Delivery completes the pass, and the output is made ready for another. Otherwise the consumer
  // restarted at the very end, and the input has to be reset instead.
  if (outcome == SendOutcome::Delivered) {
    output_->reset();
  } else {
    input_->reset();
  }
  reset_run();
  co_return outcome;
}

runtime::Task<void> GroupByOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_receiving();
  for (;;) {
    auto next = co_await next_row(*output_, *input_, budget_, *profile, kRelationalTarget);
    if (!next) break;
    value::Item item = std::move(*next);
    // Any new item opens a run again. If the loop then ends before end_run sets this,
    // finish_operator treats the run as incomplete.
    eos_sent_ = false;
    if (item.is_eos()) {
      auto outcome = co_await end_run(std::move(item), *profile);
      if (outcome == SendOutcome::Stopped) break;
    } else {
      profile->documents_in.fetch_add(1, std::memory_order_relaxed);
      // A restart noticed here discards the current row along with the groups, since both belong
      // to the abandoned run. The row has already been counted in documents_in.
      if (output_->maybe_reset()) {
        input_->reset();
        reset_run();
      } else {
        co_await add_row(item, context, *profile);
      }
    }
    profile->set_receiving();
  }
  // Groups of an unfinished run are never emitted.
  reset_run();
  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent_, kName, kRelationalTarget);
}

}  // namespace zelto::zql::execution::relational
