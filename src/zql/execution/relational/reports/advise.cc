/*
 * Turns index advice into a single result row and writes the CREATE INDEX text for the indexes it
 * names. The helpers in `advise` build the advice object from the plan node alone. When
 * index-creating sub-plans are attached, `execute` drains their outputs in turn and splits the
 * suggestions into created and failed ones. After the row is sent, `finish` releases the sub-plan
 * outputs and settles the operator's own two ends.
 */
#include "zql/execution/relational/reports/advise.h"

#include <fmt/format.h>

#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/relational/streaming/run_loop.h"
#include "zql/plan/relational/advise.h"
#include "zql/value/item.h"
#include "zql_parser/lexer/keywords.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;
using types::Value;

namespace advise {

namespace {

// True when the name can stand without backticks. `9lives` fails on its first character and
// `select` only at the keyword lookup; the empty name is turned away first, which also keeps
// front() valid.
bool plain_word(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return zql_parser::lookup_keyword(name) == zql_parser::Keyword::NoKeyword;
}

// A plain word as it stands; anything else in backticks, so that no name can end the
// identifier early and change what the statement says.
void append_name(std::string& out, std::string_view name) {
  if (plain_word(name)) {
    out += name;
  } else {
    zql_shared::print_identifier(out, name);
  }
}

Value index_object(const plan::advise::SuggestedIndex& index, bool with_reason) {
  Value::Object o;
  o.emplace("collection", Value::string(index.collection_name));
  o.emplace("statement", Value::string(suggested_index_to_create_index_statement(index)));
  if (with_reason) o.emplace("reason", Value::string(index.reason));
  return Value::object(std::move(o));
}

Value index_array(const std::vector<plan::advise::SuggestedIndex>& list, bool with_reason) {
  Value::Array out;
  out.reserve(list.size());
  for (const auto& index : list) out.push_back(index_object(index, with_reason));
  return Value::array(std::move(out));
}

}  // namespace

// Index adv_make on datasource local, collection cars and key make gives: CREATE INDEX IF NOT
// EXISTS adv_make ON local:`cars` (`make` ASC). The collection and the key parts go through
// print_identifier even when they are plain words; only the index name and the datasource may
// appear bare.
std::string suggested_index_to_create_index_statement(const plan::advise::SuggestedIndex& index) {
  std::string out = "CREATE INDEX IF NOT EXISTS ";
  append_name(out, index.index_name);
  out += " ON ";
  append_name(out, index.datasource);
  out += ':';
  zql_shared::print_identifier(out, index.collection_name);
  out += " (";
  bool first_key = true;
  for (const auto& key : index.keys) {
    if (!first_key) out += ", ";
    first_key = false;
    bool first_component = true;
    for (const auto& component : key.key.components()) {
      // The separating dot stays outside the backticks, so a dot that belongs to a component's own
      // name cannot be taken for a path step.
      if (!first_component) out += '.';
      first_component = false;
      zql_shared::print_identifier(out, component);
    }
    out += key.direction == types::QuerySortDirection::Descending ? " DESC" : " ASC";
  }
  out += ')';
  return out;
}

Value::Object advise_output(const plan::advise::AdviseOperator& node) {
  Value::Object advice;
  advice.emplace("statement", Value::string(node.statement));
  if (!node.note.empty()) advice.emplace("outcome", Value::string(node.note));
  if (!node.suggested_indexes.empty()) advice.emplace("suggestedIndexes", index_array(node.suggested_indexes, true));
  if (!node.existing_indexes.empty()) advice.emplace("existingIndexes", index_array(node.existing_indexes, false));
  return advice;
}

}  // namespace advise

AdviseOperator::AdviseOperator(std::shared_ptr<const plan::advise::AdviseOperator> node, SenderPtr output,
                               ReceiverPtr input, std::vector<ReceiverPtr> inputs)
    : node_(std::move(node)), output_(std::move(output)), input_(std::move(input)), inputs_(std::move(inputs)) {}

void AdviseOperator::release_inputs() {
  for (auto& in : inputs_) in->stop();
}

// Runs after the row has been sent. A stop seen on one end is passed to the other, the input being
// checked first; the output is closed only when neither end is stopped.
void AdviseOperator::finish() {
  release_inputs();
  if (input_->is_stopped()) {
    output_->stop();
  } else if (output_->is_stopped()) {
    input_->stop();
  } else {
    output_->close();
  }
}

runtime::Task<void> AdviseOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_executing();
  auto advice = advise::advise_output(*node_);

  // With no suggestions the sub-plan outputs stay unread, and `finish` just stops them.
  auto suggested = advice.find("suggestedIndexes");
  if (!inputs_.empty() && suggested != advice.end()) {
    // Moved out before the erase, which destroys the entry and invalidates the iterator.
    Value suggestions = std::move(suggested->second);
    advice.erase(suggested);
    if (suggestions.if_array() == nullptr) {
      auto error = Error(zql_shared::EvalError::internal_execution_error("Invalid index suggestions"));
      auto sent = co_await output_->error(std::move(error));
      if (!sent) {
        const auto& refused = sent.error();
        ZLOG_DEBUG(kRelationalTarget, fmt::format("Failed to send error: {}",
                                           refused ? errors::log_text(*refused) : std::string("(error unavailable)")));
      }
      profile->set_idle();
      release_inputs();
      output_->close();
      co_return;
    }
    Value::Array pending = std::move(*suggestions.if_array());
    Value::Array failed;
    // Number of suggestions already moved to `failed`. Each removal shifts the later ones left, so
    // sub-plan i belongs to pending[i - taken]. With a, b, c where sub-plans 1 and 2 fail, b
    // leaves from position 1, and c is then found at 2 - 1 = 1.
    std::size_t taken = 0;
    profile->set_receiving();
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      auto& in = *inputs_[i];
      // Leaving here also skips the sub-plans after this one; their suggestions stay in `pending`
      // and are listed under createdIndexes.
      if (output_->is_stopped() || in.is_stopped()) break;
      // Read to the end: a sub-plan stays running until its output is taken or stopped. The
      // first error it reports is its outcome.
      bool reported = false;
      for (;;) {
        auto received = co_await in.receive();
        if (!received) break;
        // Rows decide nothing and errors after the first are dropped, but both must be received to
        // empty the exchange.
        if (received->has_value() || reported) continue;
        reported = true;
        profile->set_executing();
        // More sub-plans than suggestions would be a planner fault; such an error has no
        // suggestion to move.
        const std::size_t at = i - taken;
        if (at < pending.size()) {
          Value index = std::move(pending[at]);
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
          ++taken;
          if (auto* object = index.if_object()) object->insert_or_assign("error", Value::string(received->error().message()));
          failed.push_back(std::move(index));
        }
        profile->set_receiving();
      }
    }
    profile->set_executing();
    // Set even when empty, so the key is there when every creation failed; failedIndexes appears
    // only after a failure.
    advice.insert_or_assign("createdIndexes", Value::array(std::move(pending)));
    if (!failed.empty()) advice.insert_or_assign("failedIndexes", Value::array(std::move(failed)));
  }

  Value::Object object;
  object.emplace("advice", Value::object(std::move(advice)));
  auto row = value::Item::from_object(std::move(object));
  // Without "_id" the row always gets a fresh id.
  if (!row) zelto::panic("advise row without an id");
  profile->set_sending();
  auto outcome = co_await output_->send(std::move(*row));
  if (outcome == SendOutcome::Delivered) profile->documents_out.fetch_add(1, std::memory_order_relaxed);
  profile->set_idle();
  finish();
}

}  // namespace zelto::zql::execution::relational
