#include "zql/execution/scan/index_scan.h"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/scan/dedup_set.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/index_scan.h"
#include "zql/plan/planned_span.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::scan {

namespace {

constexpr std::string_view kTarget = "zql::execution::index_scan";
constexpr std::string_view kName = "index_scan";
// Entries taken from the store's stream at a time.
constexpr std::size_t kEntryBatch = 64;

using exchange::SendOutcome;
using zql_shared::Span;
using zql_shared::SpanBound;
using zql_shared::SpanValue;

Error internal(std::string text) { return Error(zql_shared::EvalError::internal_execution_error(std::move(text))); }

std::string refused_text(const ErrorResult& result) {
  const auto& refused = result.error();
  return refused ? refused->message() : std::string("(error unavailable)");
}

// An error that ends the run: sent downstream, and the output closed once it was taken.
runtime::Task<void> end_with_error(ItemSender& output, Error error, std::string_view failed_line) {
  auto sent = co_await output.error(std::move(error));
  if (sent) {
    output.close();
  } else {
    ZLOG_DEBUG(kTarget, fmt::format("{}{}", failed_line, refused_text(sent)));
  }
}

// A bound as the store reads it; nothing when the bound can match no entry (NULL or MISSING
// after evaluation).
runtime::Task<std::expected<std::optional<SpanBound>, Error>> concrete_bound(
    const plan::SpanBound& bound, const value::Item& input, const std::shared_ptr<ExecutionContext>& context) {
  using Result = std::expected<std::optional<SpanBound>, Error>;
  if (bound.is_unbounded()) co_return Result(SpanBound::unbounded());
  const auto kind = bound.kind == plan::SpanBound::Kind::Included ? SpanBound::Kind::Included
                                                                          : SpanBound::Kind::Excluded;
  SpanValue value;
  if (const auto* literal = bound.value.get_if<zql_shared::ScalarExpr::Literal>()) {
    // A literal NULL bound is scanned as it stands: only an evaluated NULL matches nothing.
    value = SpanValue(types::ValueOrd(literal->value));
  } else if (bound.value.get_if<zql_shared::ScalarExpr::Missing>() != nullptr) {
    value = SpanValue::missing();
  } else {
    std::shared_ptr<ExecutionContext> store_context = context;
    auto document = async_expression::document_of(input);
    auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
        std::move(store_context), bound.value, document, context->eval_context());
    if (!result) co_return std::unexpected(Error(std::move(result.error())));
    const types::Value* v = result->get();
    if (v == nullptr || v->is_null()) co_return Result(std::nullopt);
    value = SpanValue(types::ValueOrd(*v));
  }
  co_return Result(SpanBound{kind, std::move(value)});
}

}  // namespace

runtime::Task<std::expected<std::vector<Alternative>, Error>> concrete_alternatives(
    const plan::IndexScanOperation& operation, const value::Item& input, std::shared_ptr<ExecutionContext> context) {
  std::vector<Alternative> out;
  for (const auto& templ : operation.spans) {
    Alternative alternative;
    alternative.reserve(templ.size());
    bool usable = true;
    for (const auto& planned : templ) {
      // Both bounds of a pair are evaluated, so a failing one is reported even when the other
      // is unusable.
      auto low = co_await concrete_bound(planned.low, input, context);
      if (!low) co_return std::unexpected(std::move(low.error()));
      auto high = co_await concrete_bound(planned.high, input, context);
      if (!high) co_return std::unexpected(std::move(high.error()));
      Span span;
      if (*low && *high) span = Span{std::move(**low), std::move(**high)};
      if (!*low || !*high || !span.is_normalised()) {
        usable = false;
        break;
      }
      alternative.push_back(std::move(span));
    }
    if (usable) out.push_back(std::move(alternative));
  }
  co_return out;
}

std::vector<Alternative> merge_alternatives(std::vector<Alternative> alternatives) {
  std::vector<Alternative> merged;
  for (auto& alternative : alternatives) {
    bool absorbed = false;
    for (auto& into : merged) {
      if (into.size() != alternative.size()) continue;
      bool overlaps = true;
      for (std::size_t i = 0; i < into.size() && overlaps; ++i) {
        overlaps = Span::intersect(into[i], alternative[i]).has_value();
      }
      if (!overlaps) continue;
      for (std::size_t i = 0; i < into.size(); ++i) into[i] = Span::union_of(into[i], alternative[i]);
      absorbed = true;
      break;
    }
    if (!absorbed) merged.push_back(std::move(alternative));
  }
  return merged;
}

types::Value::Object index_entry_object(const access::IndexEntry& entry,
                                        const std::vector<std::vector<std::string>>* key_paths) {
  types::Value::Object object;
  object.emplace(std::string(value::kIdField), entry.id);
  if (key_paths == nullptr) return object;
  for (std::size_t i = 0; i < entry.keys.size() && i < key_paths->size(); ++i) {
    const auto& path = (*key_paths)[i];
    // A document without a value at the key's path has no member there either.
    const types::Value* value = entry.keys[i].get();
    if (path.empty() || value == nullptr) continue;
    types::Value::Object* at = &object;
    for (std::size_t step = 0; step + 1 < path.size() && at != nullptr; ++step) {
      auto it = at->find(path[step]);
      if (it == at->end()) it = at->emplace(path[step], types::Value::object()).first;
      at = it->second.if_object();
    }
    // A member on the way that is not an object leaves this key out.
    if (at == nullptr) continue;
    at->emplace(path.back(), *value);
  }
  return object;
}

IndexScanOperator::IndexScanOperator(std::shared_ptr<const plan::index_scan::IndexScanOperator> node,
                                     std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                                     ReceiverPtr input)
    : node_(std::move(node)), collection_(std::move(collection)), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<void> IndexScanOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_executing();
  const std::string request_id = request::format_request_id(context->identity().uuid);

  const auto* operation = node_->scan.operation.if_index_scan();
  if (operation == nullptr) {
    co_await end_with_error(*output_, internal("invalid scan descriptor"), "Failed to send error: ");
    profile->set_idle();
    co_return;
  }
  Dedup dedup(operation->deduplicate);
  auto indexer = collection_->indexer();
  if (!indexer) {
    ZLOG_DEBUG(kTarget, "indexer not available", logging::field("__self.plan.name", node_->collection),
               logging::field("context.request.id", request_id));
    co_await end_with_error(*output_, internal("no indexer"), "Failed to send error: ");
    profile->set_idle();
    co_return;
  }
  std::string index_name = operation->index.index_name;
  auto index = co_await indexer->index_by_name(std::move(index_name));
  if (!index) {
    ZLOG_DEBUG(kTarget, "index_by_name returned an error", logging::field("err", index.error().message()),
               logging::field("__self.plan.name", node_->collection),
               logging::field("desc.index.index_name", operation->index.index_name),
               logging::field("context.request.id", request_id));
    co_await end_with_error(*output_, std::move(index.error()), "Failed to forward error: ");
    profile->set_idle();
    co_return;
  }

  std::vector<access::IndexEntry> buffer;
  buffer.reserve(kEntryBatch);
  std::vector<std::vector<std::string>> key_paths;
  if (operation->covering) {
    for (const auto& key : operation->index.keys) {
      auto components = key.key.components();
      key_paths.emplace_back(components.begin(), components.end());
    }
  }
  const auto* paths = operation->covering ? &key_paths : nullptr;

  const bool closed_at_start = input_->is_closed();
  bool eos_sent = false;
  for (;;) {
    output_->reset();
    buffer.clear();
    dedup.reset();
    profile->set_receiving();
    auto received = co_await input_->receive();
    profile->set_executing();
    if (output_->is_stopped() || !received) break;
    if (!received->has_value()) {
      co_await forward_error(*output_, std::move(received->error()), kTarget);
      break;
    }
    value::Item item = std::move(**received);
    {
      auto heartbeat_yields = output_->heartbeat_yields();
      auto sender_yields = output_->yields();
      auto receiver_yields = input_->yields();
      co_await budget_.check_budget(*profile, heartbeat_yields, sender_yields, receiver_yields);
    }
    if (!item.is_eos() && !closed_at_start) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    eos_sent = false;

    if (item.is_eos()) {
      auto outcome = co_await output_->send(std::move(item));
      if (outcome == SendOutcome::Stopped) {
        ZLOG_DEBUG(kTarget, "Failed to forward EOS");
        break;
      }
      continue;
    }

    auto alternatives = co_await concrete_alternatives(*operation, item, context);
    if (!alternatives) {
      // A bound that cannot be computed is a failed statement, not a range that matches nothing.
      ZLOG_DEBUG(kTarget, "span bound failed to evaluate", logging::field("err", alternatives.error().message()),
                 logging::field("__self.plan.name", node_->collection),
                 logging::field("context.request.id", request_id));
      co_await end_with_error(*output_, std::move(alternatives.error()), "Failed to forward error: ");
      profile->set_idle();
      co_return;
    }
    auto ranges = merge_alternatives(std::move(*alternatives));

    enum class Pass { Complete, Abandoned, Finish, Ended };
    Pass pass = Pass::Complete;
    for (const auto& range : ranges) {
      profile->set_receiving();
      std::span<const Span> spans(range);
      auto stream = co_await (*index)->index_scan(spans);
      profile->set_executing();
      if (!stream) {
        ZLOG_DEBUG(kTarget, "index_scan returned an error", logging::field("err", stream.error().message()),
                   logging::field("__self.plan.name", node_->collection),
                   logging::field("desc", operation->index.index_name),
                   logging::field("context.request.id", request_id));
        co_await end_with_error(*output_, std::move(stream.error()), "Failed to forward error: ");
        pass = Pass::Ended;
        break;
      }
      auto& entries = **stream;
      for (;;) {
        profile->set_receiving();
        buffer.clear();
        auto got = co_await entries.receive_many(buffer, kEntryBatch);
        profile->set_executing();
        for (auto& entry : buffer) {
          auto heartbeat_yields = output_->heartbeat_yields();
          auto sender_yields = output_->yields();
          auto receiver_yields = entries.yields();
          co_await budget_.check_budget(*profile, heartbeat_yields, sender_yields, receiver_yields);
          if (dedup.is_duplicate(entry.id)) {
            if (output_->maybe_reset()) {
              pass = Pass::Abandoned;
              break;
            }
            continue;
          }
          value::Item row = item;
          auto object = index_entry_object(entry, paths);
          auto set = row.set_scan_item(node_->alias, value::ScanItem::materialised(types::Value(std::move(object))));
          if (!set) {
            // The store handed over an id no row can carry.
            co_await end_with_error(*output_, Error(value::id_eval_error(set.error())), "Failed to forward error: ");
            pass = Pass::Ended;
            break;
          }
          profile->set_sending();
          auto outcome = co_await output_->send(std::move(row));
          if (outcome == SendOutcome::Delivered) {
            profile->set_executing();
            profile->documents_out.fetch_add(1, std::memory_order_relaxed);
          } else if (outcome == SendOutcome::Reset) {
            pass = Pass::Abandoned;
            break;
          } else {
            pass = Pass::Finish;
            break;
          }
        }
        if (pass != Pass::Complete) {
          entries.stop();
          break;
        }
        if (!got) {
          ZLOG_DEBUG(kTarget, got.error().message());
          auto forwarded = co_await output_->error(std::move(got.error()));
          if (forwarded) {
            output_->close();
          } else {
            ZLOG_DEBUG(kTarget, fmt::format("Failed to forward error: {}", refused_text(forwarded)));
            output_->stop();
          }
          entries.stop();
          pass = Pass::Ended;
          break;
        }
        if (!*got) {
          entries.stop();
          break;
        }
      }
      if (pass != Pass::Complete) break;
    }
    if (pass == Pass::Ended) {
      profile->set_idle();
      co_return;
    }
    if (pass == Pass::Finish) break;
    if (pass == Pass::Abandoned) {
      input_->reset();
      continue;
    }
    eos_sent = true;
    profile->set_sending();
    auto outcome = co_await output_->send(value::Item::new_eos());
    profile->set_executing();
    if (outcome == SendOutcome::Stopped) {
      ZLOG_DEBUG(kTarget, "Failed to send EOS");
      ZLOG_DEBUG(kTarget, "Failed to send EOS item");
      break;
    }
  }
  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent, kName, kTarget);
}

}  // namespace zelto::zql::execution::scan
