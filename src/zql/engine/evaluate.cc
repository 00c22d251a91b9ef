// Evaluation of one resolved statement inside the store access's transaction, and completion of
// a request.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/panic.h"
#include "time/generic.h"
#include "zql/access/argument_nodes.h"
#include "zql/engine/engine.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/execution_visitor.h"
#include "zql/execution/local/local_road.h"
#include "zql/expression/analysis.h"
#include "zql/plan/plan_operator.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/plan/sequence.h"
#include "zql/planner/advise/advise.h"
#include "zql/planner/planner.h"
#include "zql/planner/statement_plan.h"
#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/collection_change_notifier.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::engine {

namespace {

using Outcome = Engine::Outcome;
using resolver::Statement;

// Bit 62: new plans stay out of the statement cache.
constexpr std::uint64_t kNoPlanCaching = std::uint64_t{1} << 62;

std::uint64_t elapsed_nanos(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

errors::Error internal_error(std::string text) {
  return errors::Error(zql_shared::EvalError::internal_execution_error(std::move(text)));
}

bool directive_is_true(const std::optional<types::Value>& directives, std::string_view name) {
  if (!directives) return false;
  const auto* object = directives->if_object();
  if (object == nullptr) return false;
  auto it = object->find(name);
  return it != object->end() && it->second == types::Value(true);
}

std::vector<std::shared_ptr<const types::DocumentId>> share_ids(std::vector<types::DocumentId> ids) {
  std::vector<std::shared_ptr<const types::DocumentId>> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back(std::make_shared<const types::DocumentId>(std::move(id)));
  return out;
}

// The response of a run whose plan has returned from every call: its rows and the context's
// lists, which nobody holds any more, so reading them waits for nothing.
request::ExecuteResponse response_of(std::vector<value::Item> items, execution::ExecutionContext& context) {
  request::ExecuteResponse response;
  response.items = std::move(items);
  auto lists = context.lists();
  response.mutated_document_ids = share_ids(std::move(lists.changed_ids));
  response.warnings = std::move(lists.warnings);
  response.total_warnings_count = response.warnings.size() + context.warnings_not_kept();
  return response;
}

// Whether a cached plan may still run: every index scan under it (through sequences, unions and
// intersections) reads an index the store still has, with the same keys.
class ReprepareVisitor {
 public:
  explicit ReprepareVisitor(const access::StoreAccess& store_access) : store_access_(store_access) {}

  bool saw_index_scan() const noexcept { return saw_index_scan_; }

  runtime::Task<bool> walk(const plan::PlanOperator& node) {
    const std::vector<plan::PlanOperator>* children = nullptr;
    if (const auto* sequence = node.get_if<plan::sequence::SequenceOperator>()) children = &sequence->children;
    if (const auto* u = node.get_if<plan::union_scan::UnionScanOperator>()) children = &u->children;
    if (const auto* i = node.get_if<plan::intersect_scan::IntersectScanOperator>()) children = &i->children;
    if (children != nullptr) {
      for (const auto& child : *children) {
        const bool usable = co_await walk(child);
        if (!usable) co_return false;
      }
      co_return true;
    }
    if (const auto* scan = node.get_if<plan::index_scan::IndexScanOperator>()) co_return co_await visit_index_scan(*scan);
    co_return true;
  }

 private:
  runtime::Task<bool> visit_index_scan(const plan::index_scan::IndexScanOperator& scan) {
    saw_index_scan_ = true;
    auto access = access::to_collection_access(store_access_, scan.datasource, scan.descriptor);
    if (!access) co_return false;
    auto indexer = (*access)->indexer();
    if (!indexer) co_return false;
    const auto* operation = scan.scan.operation.if_index_scan();
    if (operation == nullptr || operation->index.index_name.empty()) co_return false;
    // By its definition, not its name alone: an index dropped and made again under the same name
    // over other keys would read other entries.
    auto listed = co_await indexer->list_indexes({});
    if (!listed) co_return false;
    co_return std::ranges::find(*listed, operation->index) != listed->end();
  }

  const access::StoreAccess& store_access_;
  bool saw_index_scan_ = false;
};

// The WHERE or ORDER BY term of a direct removal, reduced to what depends on the target
// collection alone.
std::optional<zql_shared::ScalarExpr> for_collection(const zql_shared::ScalarExpr& expr,
                                                     const resolver::modification::Remove& remove) {
  const std::string_view name = remove.collection.alias.empty() ? std::string_view(remove.collection.name)
                                                                 : std::string_view(remove.collection.alias);
  auto extracted = expression::extract_for_collection::extract(expr, name, std::nullopt, false);
  if (!extracted) return std::nullopt;
  return std::move(extracted->expr);
}

bool has_returning(const resolver::modification::Returning& returning) {
  return returning.first.has_value() || returning.second.has_value();
}

// A statement the planner leaves without a plan: the store access runs it whole.
runtime::Task<Outcome> run_direct(const Engine& engine, access::StoreAccess& store_access, request::Request& request,
                                  const Statement& statement, const Engine::Arguments& arguments) {
  namespace m = resolver::modification;
  request.set_state(request::RequestState::Executing);
  auto& vitals = *engine.vitals();
  auto unsupported = [](std::string_view what) { return Outcome(std::unexpected(access::AllErrors(errors::Error::unimplemented(what)))); };

  if (statement.get_if<resolver::select::Select>()) co_return unsupported("Select method");
  if (const auto* insert = statement.get_if<m::Insert>()) {
    if (insert->select) co_return unsupported("INSERT-SELECT with legacy DML");
    if (has_returning(insert->returning)) co_return unsupported("RETURNING clause with legacy DML");
    vitals.inserts.fetch_add(1, std::memory_order_relaxed);
    const m::Insert copy = *insert;
    auto ids = co_await store_access.insert(copy);
    if (!ids) co_return std::unexpected(access::AllErrors(std::move(ids.error())));
    co_return request::ExecuteResponse::from_document_ids(access::TransactionOutcome(), share_ids(std::move(*ids)));
  }
  if (const auto* update = statement.get_if<m::Update>()) {
    if (has_returning(update->returning)) co_return unsupported("RETURNING clause with legacy DML");
    if (update->collection.ids) co_return unsupported("USE IDS clause with legacy DML");
    // An update changes documents; it removes none.
    vitals.updates.fetch_add(1, std::memory_order_relaxed);
    const m::Update copy = *update;
    auto ids = co_await store_access.update(copy, arguments);
    if (!ids) co_return std::unexpected(access::AllErrors(std::move(ids.error())));
    co_return request::ExecuteResponse::from_document_ids(access::TransactionOutcome(), share_ids(std::move(*ids)));
  }
  if (const auto* remove = statement.get_if<m::Remove>()) {
    if (has_returning(remove->returning)) co_return unsupported("RETURNING clause with legacy DML");
    if (remove->collection.ids) co_return unsupported("USE IDS clause with legacy DML");
    vitals.deletes.fetch_add(1, std::memory_order_relaxed);
    m::Remove copy = *remove;
    auto where = for_collection(remove->predicate.compiled.expr(), *remove);
    copy.predicate.compiled =
        where ? zql_shared::CompiledExpr(std::move(*where)) : zql_shared::CompiledExpr::true_expr();
    for (auto& term : copy.order_by) {
      auto reduced = for_collection(term.compiled_expr.expr(), *remove);
      if (!reduced) co_return std::unexpected(access::AllErrors(internal_error("Invalid ordering term in delete")));
      term.compiled_expr = zql_shared::CompiledExpr(std::move(*reduced));
    }
    auto ids = co_await store_access.remove(copy);
    if (!ids) co_return std::unexpected(access::AllErrors(std::move(ids.error())));
    co_return request::ExecuteResponse::from_document_ids(access::TransactionOutcome(), share_ids(std::move(*ids)));
  }
  if (const auto* alter = statement.get_if<resolver::system_parameter::AlterSystem>()) {
    vitals.other.fetch_add(1, std::memory_order_relaxed);
    const resolver::system_parameter::AlterSystem copy = *alter;
    auto items = co_await store_access.alter_system(copy);
    if (!items) co_return std::unexpected(access::AllErrors(std::move(items.error())));
    co_return request::ExecuteResponse::from_items(access::TransactionOutcome(), std::move(*items));
  }
  if (const auto* show = statement.get_if<resolver::Show>()) {
    vitals.other.fetch_add(1, std::memory_order_relaxed);
    const resolver::Show copy = *show;
    auto items = co_await store_access.show(copy);
    if (!items) co_return std::unexpected(access::AllErrors(std::move(items.error())));
    co_return request::ExecuteResponse::from_items(access::TransactionOutcome(), std::move(*items));
  }
  if (statement.get_if<resolver::index::CreateIndex>()) co_return unsupported("Create index");
  if (statement.get_if<resolver::index::DropIndex>()) co_return unsupported("Drop index");
  if (statement.get_if<Statement::Advise>()) co_return unsupported("Advise");
  if (statement.get_if<resolver::ExecuteFunction>()) co_return unsupported("EXECUTE FUNCTION");
  co_return unsupported("Explain DML");
}

// Whether a kept plan whose store changed since it was made may run again: its indexes are still
// there, and it reads one at all (a plan without index scans is cheap to make again and may now
// have a better one). A coroutine of its own, as the two below, so that the frame of every
// evaluation carries none of the state of the roads it does not take.
runtime::Task<bool> kept_plan_still_serves(const access::StoreAccess& store_access, const plan::PlanOperator& plan) {
  ReprepareVisitor visitor(store_access);
  const bool usable = co_await visitor.walk(plan);
  co_return usable && visitor.saw_index_scan();
}

// A statement without a usable kept plan planned afresh: the plan, or, for a statement the
// store runs whole or one that does not plan, the outcome. `statement` and `use` are replaced
// when the statement had to be resolved again with its values.
struct FreshPlan {
  std::shared_ptr<const plan::PlanOperator> plan;
  std::optional<Outcome> outcome;
  bool may_store = false;
};

runtime::Task<FreshPlan> plan_afresh(const Engine& engine, access::StoreAccess& store_access,
                                     request::Request& request, Engine::SharedStatement& statement_entry,
                                     std::shared_ptr<const Statement>& statement,
                                     std::shared_ptr<const resolver::ParameterUse>& use, const Engine::Arguments& args,
                                     bool profile) {
  auto failed = [](errors::Error e) {
    return FreshPlan{nullptr, Outcome(std::unexpected(access::AllErrors(std::move(e)))), false};
  };
  request.set_state(request::RequestState::Planning);
  const auto plan_start = std::chrono::steady_clock::now();
  planner::Planner planner(*statement, store_access, nullptr, profile, "", request.directives());
  planner.set_statement_owner(statement);
  planner.set_statement_given_up(use && use->sole_run);
  planner.feature_flags = store_access.current_feature_flags();
  const Statement* target = statement.get();
  bool explain = false;
  if (const auto* wrapped = statement->get_if<Statement::Explain>()) {
    target = &*wrapped->statement;
    planner.set_statement(*target);
    planner.explain = true;
    explain = true;
  }
  planner::StatementPlan planned;
  if (const auto* advise = target->get_if<Statement::Advise>()) {
    std::string advise_text = advise->text;
    auto node = co_await planner::advise::plan_advise(planner, *advise->statement, std::move(advise_text),
                                                      advise->flag);
    planned = std::optional<plan::PlanOperator>(std::move(node));
  } else {
    planned = co_await planner::plan_statement(planner, explain);
  }
  if (!planned) co_return failed(std::move(planned.error()));
  // A remote peer gets the statement as text, and a statement without a plan is run whole by
  // the store, neither of which reads parameters: such a statement runs resolved with the
  // values, as any statement not kept.
  const bool reads_parameters = use && !use->names.empty();
  if (reads_parameters && (planner.remote_scan_planned || !*planned)) {
    auto folded = Statement::parse(request.text(), args, store_access.current_feature_flags().bits());
    if (!folded) co_return failed(errors::Error(std::move(folded.error())));
    statement = std::make_shared<const Statement>(std::move(*folded));
    use.reset();
    request.set_statement(statement);
    planner::Planner again(*statement, store_access, nullptr, profile, "", request.directives());
    again.set_statement_owner(statement);
    again.feature_flags = store_access.current_feature_flags();
    planned = co_await planner::plan_statement(again, false);
    if (!planned) co_return failed(std::move(planned.error()));
  }
  if (*planned && explain) {
    const std::uint64_t id = planner.next_id();
    *planned = plan::PlanOperator::new_explain(id, std::move(**planned));
  }
  statement_entry.set_has_remote(planner.remote_scan_planned);
  const std::uint64_t plan_time = elapsed_nanos(plan_start);
  request.set_plan_time(plan_time);
  engine.vitals()->new_plan_time(plan_time);
  FreshPlan out;
  out.may_store = (store_access.current_feature_flags().bits() & kNoPlanCaching) == 0;
  if (!*planned) {
    out.outcome = co_await run_direct(engine, store_access, request, *statement, args);
    co_return out;
  }
  out.plan = std::make_shared<const plan::PlanOperator>(std::move(**planned));
  co_return out;
}

// A plan run as operators joined by exchanges: for what the plain calls do not serve.
runtime::Task<Outcome> run_on_exchanges(const Engine& engine, const plan::PlanOperator& plan,
                                        access::StoreAccess& store_access, request::Request& request,
                                        const std::shared_ptr<execution::ExecutionContext>& context,
                                        Engine::ItemSink sink, std::chrono::steady_clock::time_point exec_start) {
  auto instantiated = execution::instantiate(plan, store_access, context);
  if (!instantiated) co_return std::unexpected(access::AllErrors(std::move(instantiated.error())));
  std::shared_ptr<exchange::Controller> output_controller = instantiated->output->controller();
  request.set_stop([output_controller] { output_controller->stop(); });

  auto start_row = value::Item::new_empty();
  const auto started = co_await instantiated->input->send(std::move(start_row));
  if (started != exchange::SendOutcome::Delivered) {
    request.set_stop({});
    co_return std::unexpected(access::AllErrors(internal_error("Failed to send initiation item to start execution")));
  }
  instantiated->input->close();
  instantiated->controller->start(context);

  std::vector<value::Item> items;
  std::optional<errors::Error> failure;
  for (;;) {
    auto received = co_await instantiated->output->receive();
    if (!received) break;
    if (!received->has_value()) {
      failure = std::move(received->error());
      break;
    }
    value::Item row = std::move(**received);
    // The end-of-stream row, or a row with no parts and no id, ends reception.
    if (row.is_eos()) break;
    if (sink) {
      const auto sent = co_await sink->send(std::move(row));
      // The reader stopped the stream: nothing more is wanted.
      if (sent == exchange::SendOutcome::Stopped) break;
    } else {
      items.push_back(std::move(row));
    }
  }
  instantiated->output->stop();
  instantiated->controller->stop();
  request.set_stop({});
  engine.vitals()->new_execution_time(elapsed_nanos(exec_start));

  auto completion = co_await instantiated->controller->complete();
  if (failure) co_return std::unexpected(access::AllErrors(std::move(*failure)));
  if (!completion) co_return std::unexpected(access::AllErrors(internal_error(completion.error().message())));
  if (auto recorded = request.error()) co_return std::unexpected(access::AllErrors(std::move(*recorded)));

  co_return response_of(std::move(items), *context);
}

// A plan over locally read collections, run as plain calls. A task of its own that owns the
// local plan, so that the plan, its rows and its response stay off the frame of the evaluation
// that planned. A plan that can serve the next run of the statement's kept plan `plan` is left
// with the statement once its run has succeeded.
runtime::Task<Outcome> run_local(std::unique_ptr<execution::local::LocalPlan> local, const Engine& engine,
                                 request::Request& request,
                                 const std::shared_ptr<execution::ExecutionContext>& context,
                                 std::chrono::steady_clock::time_point exec_start,
                                 Engine::SharedStatement& statement_entry, const plan::PlanOperator& plan) {
  request.set_stop(local->stopper());
  auto rows = co_await local->run();
  request.set_stop({});
  engine.vitals()->new_execution_time(elapsed_nanos(exec_start));
  if (rows && local->keepable()) {
    local->release();
    statement_entry.keep_local_plan(plan, std::move(local));
  }
  if (!rows) co_return std::unexpected(access::AllErrors(std::move(rows.error())));
  if (auto recorded = request.error()) co_return std::unexpected(access::AllErrors(std::move(*recorded)));
  co_return response_of(std::move(*rows), *context);
}

// The road of the plan: over locally read collections as plain calls when `local_allowed` and the
// plan has a local form, else as operators joined by exchanges. Chosen by a plain call, so that
// the chosen road is the only task made. The local form an earlier run of the statement's kept
// plan left serves in place of a new one when it can be readied for this run.
runtime::Task<Outcome> run_plan(const Engine& engine, const plan::PlanOperator& plan, access::StoreAccess& store_access,
                                request::Request& request,
                                const std::shared_ptr<execution::ExecutionContext>& context, Engine::ItemSink sink,
                                std::chrono::steady_clock::time_point exec_start, bool local_allowed,
                                Engine::SharedStatement& statement_entry) {
  if (local_allowed) {
    if (auto kept = statement_entry.take_local_plan(plan); kept && kept->rearm(store_access, context)) {
      return run_local(std::move(kept), engine, request, context, exec_start, statement_entry, plan);
    }
    if (auto local = execution::local::prepare(plan, store_access, context)) {
      return run_local(std::make_unique<execution::local::LocalPlan>(std::move(*local)), engine, request, context,
                       exec_start, statement_entry, plan);
    }
  }
  return run_on_exchanges(engine, plan, store_access, request, context, std::move(sink), exec_start);
}

// The cached plan of the statement's entry, if it may serve this resolution of the text.
std::shared_ptr<const plan::PlanOperator> kept_plan(const Engine::SharedStatement& statement_entry,
                                                    const std::shared_ptr<const Statement>& statement) {
  return statement_entry.read_kept(
      [&](const std::shared_ptr<const plan::PlanOperator>& plan, const std::shared_ptr<const Statement>& kept_statement,
          const std::shared_ptr<const resolver::ParameterUse>& use) -> std::shared_ptr<const plan::PlanOperator> {
        // A plan that reads parameters serves the statement it was made from only: any other
        // resolution of the text holds values of its own.
        if (plan && use && !use->names.empty() && kept_statement != statement) return nullptr;
        return plan;
      });
}

// The context the plan runs in; the arguments' last use, so it takes them over. `run_flags` is
// the feature word it runs under, read once for the context and the choice of road: each reading
// asks every setting again.
std::shared_ptr<execution::ExecutionContext> run_context(const std::shared_ptr<request::Request>& request,
                                                         const std::shared_ptr<access::StoreAccess>& store_access,
                                                         Engine::Arguments& args, flags::FeatureFlags& run_flags) {
  execution::ExecutionContext::Options options;
  options.capacity = execution::ExecutionContext::kDefaultCapacity;
  options.arguments.reserve(args.size());
  // In key order, each at the end.
  for (auto& [name, value] : args) options.arguments.emplace_hint(options.arguments.end(), name, std::move(value));
  // Emptied of their values, the map's nodes serve the next call's arguments on this thread.
  access::keep_argument_nodes(args);
  run_flags = store_access->current_feature_flags();
  options.feature_flags = run_flags;
  return execution::ExecutionContext::create(request, store_access, std::move(options));
}

}  // namespace

runtime::Task<Outcome> Engine::evaluate_in_txn(std::shared_ptr<access::StoreAccess> store_access,
                                               std::shared_ptr<request::Request> request,
                                               std::shared_ptr<SharedStatement> statement_entry,
                                               std::shared_ptr<const resolver::Statement> statement,
                                               std::optional<Arguments> arguments, bool profile, ItemSink sink,
                                               std::shared_ptr<const resolver::ParameterUse> use) const {
  Arguments args = std::move(arguments).value_or(Arguments{});

  // 1. Whether the cached plan still serves.
  std::shared_ptr<const plan::PlanOperator> plan = kept_plan(*statement_entry, statement);
  if (plan) {
    bool discard = directive_is_true(statement->directives(), "#reprepare");
    if (!discard) {
      const std::int64_t counter = store_access->change_counter();
      const bool unchanged =
          counter != -1 && static_cast<std::uint64_t>(counter) == statement_entry->get_change_counter();
      if (!unchanged) {
        const bool serves = co_await kept_plan_still_serves(*store_access, *plan);
        if (!serves) discard = true;
      }
    }
    if (!discard && statement_cache_->get_cache_counter() != statement_entry->get_cache_counter()) discard = true;
    if (discard) {
      statement_entry->unset_plan();
      plan.reset();
    }
  }

  // 2. Planning.
  bool planned_here = false;
  bool may_store = false;
  if (!plan) {
    FreshPlan fresh =
        co_await plan_afresh(*this, *store_access, *request, *statement_entry, statement, use, args, profile);
    if (!fresh.plan) co_return std::move(*fresh.outcome);
    plan = std::move(fresh.plan);
    may_store = fresh.may_store;
    planned_here = true;
  }

  // 3. Running the plan.
  if (query_type_name(*statement) == "select") {
    vitals_->selects.fetch_add(1, std::memory_order_relaxed);
  } else {
    vitals_->other.fetch_add(1, std::memory_order_relaxed);
  }
  if (planned_here && may_store && qualifies(*statement_entry, *request, use.get())) {
    const std::int64_t counter = store_access->change_counter();
    statement_entry->set_plan(plan, statement, static_cast<std::uint64_t>(counter),
                              statement_cache_->get_cache_counter(),
                              static_cast<std::int64_t>(time::wall_clock()), use);
  }
  request->set_plan(plan);
  const auto exec_start = std::chrono::steady_clock::now();
  request->set_state(request::RequestState::Executing);

  flags::FeatureFlags run_flags;
  auto context = run_context(request, store_access, args, run_flags);

  // A plan over locally read collections runs as plain calls. A profile times every operator, a
  // sink takes rows as they come, and the word that keeps every stage on its own exchange keeps
  // them off it too.
  const bool local_allowed = !sink && !profile && (run_flags.bits() & execution::kNoSerialStagesBit) == 0;
  co_return co_await run_plan(*this, *plan, *store_access, *request, context, std::move(sink), exec_start,
                              local_allowed, *statement_entry);
}

runtime::Task<void> Engine::complete_request(std::shared_ptr<request::Request> request, SharedStatement& statement_entry,
                                             Outcome& outcome, bool profile,
                                             std::optional<RequestMonitorHandle> monitor) const {
  if (monitor) monitor->end();
  // The statement's measures of this run, told together once its time is known.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
  if (!outcome) {
    vitals_->failed.fetch_add(1, std::memory_order_relaxed);
    const access::AllErrors& error = outcome.error();
    if (const auto* own = error.engine_error()) {
      request->fail(*own);
    } else {
      request->fail(*error.store_error());
    }
  } else {
    counts.emplace(outcome->items.size(), outcome->mutated_document_ids.size());
    request->complete(*outcome);
    if (profile) {
      auto row = value::Item::new_empty();
      row.set_value("~request_profile", request->to_value_object());
      outcome->items.push_back(std::move(row));
    }
  }
  statement_entry.add_run(counts, request->elapsed());

  auto removed = co_await active_requests_->remove(request->id());
  if (!removed) co_return;
  co_await request_history_->insert(*request, statement_entry);
  // The history names the rule that kept a request; none was named when it was not kept.
  if (!request->has_qualifier()) co_return;
  if (auto notifier = collection_change_notifier()) {
    notifier->notify(std::string(zql_shared::system_collections::kRequestHistory));
  }
}

runtime::Task<void> Engine::finish(std::shared_ptr<request::Request> request, SharedStatement& statement_entry,
                                   Outcome& outcome, bool profile, std::optional<RequestMonitorHandle> monitor) const {
  const bool failed = !outcome.has_value();
  co_await complete_request(std::move(request), statement_entry, outcome, failed ? false : profile, std::move(monitor));
  if (failed) statement_entry.failed.fetch_add(1, std::memory_order_relaxed);
  statement_entry.in_use_count.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<RequestMonitorHandle> Engine::maybe_start_monitor(const std::shared_ptr<request::Request>& request) const {
  const std::uint64_t timeout = request_timeout_seconds();
  const std::uint64_t slow = slow_request_seconds();
  if (timeout == 0 && slow == 0) return std::nullopt;
  return monitor_->watch(request, timeout, slow);
}

runtime::Task<Outcome> Engine::do_evaluate(std::shared_ptr<access::StoreAccess> store_access, std::shared_ptr<request::Request> request,
                                           std::shared_ptr<SharedStatement> statement_entry,
                                           std::optional<Arguments> arguments, bool profile, bool limit,
                                           ItemSink sink, std::shared_ptr<const resolver::ParameterUse> use) const {
  std::shared_ptr<const resolver::Statement> statement = request->get_statement();
  if (!statement) zelto::panic("Request statement should have been set");

  // Nothing is evaluated on the way out: the reader of a sink must still see its stream end.
  auto end_sink = [&sink] {
    if (sink) sink->close();
  };

  if (auto accepted = store_access->check(*statement); !accepted) {
    end_sink();
    co_return std::unexpected(access::AllErrors(std::move(accepted.error())));
  }
  std::optional<runtime::Permit> permit;
  if (limit) {
    auto entry = co_await request_limiter_->check_entry(request);
    if (!entry) {
      end_sink();
      co_return std::unexpected(access::AllErrors(std::move(entry.error())));
    }
    permit = std::move(*entry);
  }
  // Copies: this frame keeps the request and its store until the permit is let go, as before.
  co_return co_await evaluate_opening(store_access, request, statement_entry, statement, std::move(arguments), profile,
                                      std::move(sink), std::move(use));
}

runtime::Task<Outcome> Engine::evaluate_opening(std::shared_ptr<access::StoreAccess> store_access,
                                                std::shared_ptr<request::Request> request,
                                                std::shared_ptr<SharedStatement> statement_entry,
                                                std::shared_ptr<const resolver::Statement> statement,
                                                std::optional<Arguments> arguments, bool profile, ItemSink sink,
                                                std::shared_ptr<const resolver::ParameterUse> use) const {
  auto opened = co_await store_access->open(access::transaction_need(*statement));
  if (!opened) {
    // Nothing is evaluated on the way out: the reader of a sink must still see its stream end.
    if (sink) sink->close();
    co_return std::unexpected(access::AllErrors(std::move(opened.error())));
  }

  // The store access is this frame's to close; the rest is the evaluation's alone (the caller's
  // frame keeps the request, its statement and its entry alive).
  auto evaluated = co_await evaluate_in_txn(store_access, std::move(request), std::move(statement_entry),
                                            std::move(statement), std::move(arguments), profile, std::move(sink),
                                            std::move(use));
  auto closed = co_await store_access->close(evaluated.has_value());
  if (!closed) co_return std::unexpected(access::AllErrors(std::move(closed.error())));
  if (evaluated) evaluated->transaction_outcome = *closed;
  co_return evaluated;
}

}  // namespace zelto::zql::engine
