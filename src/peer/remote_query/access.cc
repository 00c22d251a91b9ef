#include "peer/remote_query/access.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "lume_peer_store/query/sort_stream.h"
#include "lume_peer_store/zql_parameters.h"
#include "peer/system_collections/system_datasource.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "time/generic.h"
#include "types/ids/uuid.h"
#include "types/value/value_ord.h"
#include "zql/datasource/requests.h"
#include "zql/engine/caches/statement.h"
#include "zql/expression/analysis.h"
#include "zql/request/request.h"
#include "zql/resolver/records/statement.h"

namespace zelto::peer::remote_query {

namespace {

namespace lps = lume_peer_store;
using zql::access::StoreError;
using zql::access::TransactionNeed;
using zql::access::TransactionOutcome;
using zql::value::Item;
namespace resolver = zql::resolver;

constexpr std::string_view kTarget = "zelto_peer::remote_query::execution";

std::unexpected<StoreError> refused(RemoteExecError e) { return std::unexpected(to_store_error(std::move(e))); }

bool param_true(const configuration::ParameterStore& params, std::string_view name) {
  auto value = params.get_value(name);
  if (!value) return false;
  const bool* b = value->if_bool();
  return b != nullptr && *b;
}

// The word a refusal names the statement by.
std::string kind_word(const resolver::Statement& statement) {
  if (statement.get_if<resolver::Statement::Explain>()) return "EXPLAIN";
  if (statement.get_if<resolver::modification::Insert>()) return "INSERT";
  if (statement.get_if<resolver::modification::Update>()) return "UPDATE";
  if (const auto* remove = statement.get_if<resolver::modification::Remove>()) {
    switch (remove->remove_mode) {
      case zql_shared::ast::RemoveMode::Evict:
        return "EVICT";
      case zql_shared::ast::RemoveMode::Delete:
        return "DELETE";
      case zql_shared::ast::RemoveMode::Tombstone:
        return "TOMBSTONE";
    }
  }
  if (statement.get_if<resolver::system_parameter::AlterSystem>()) return "ALTER";
  if (statement.get_if<resolver::Statement::Advise>()) return "ADVISE";
  if (statement.get_if<resolver::ExecuteFunction>()) return "EXECUTE_FUNCTION";
  return "SELECT";
}

std::expected<std::vector<Item>, StoreError> one_object(std::map<std::string, types::Value> values) {
  auto items = lps::zql_parameters::one_object(std::move(values));
  if (!items) {
    return refused(RemoteExecError::system_collection(zql_shared::EvalError::internal_execution_error("a parameter named _id")));
  }
  return std::move(*items);
}

runtime::Task<void> rollback_if_necessary(const Store& store, store::error::Uuid id) {
  lps::by_id::StoreTransactionHandle handle(store);
  auto rolled_back = co_await handle.write_transaction_rollback(id);
  if (!rolled_back) {
    ZLOG_INFO(kTarget, "write transaction rollback failed", logging::field("error", rolled_back.error().message()),
              logging::field("txn_id", store::error::uuid_text(id)));
  }
}

using StoreQuery = ql_compat::CompiledQuery<ql::Expression>;

StoreQuery store_query(const resolver::modification::Remove& statement) {
  std::vector<resolver::Statement::OrderTerm> order_by;
  for (const auto& term : statement.order_by) order_by.emplace_back(std::cref(term.compiled_expr), term.direction);
  return StoreQuery::new_from_predicate_with_constraints(statement.collection, statement.predicate.compiled, order_by,
                                                         statement.limit, statement.offset);
}

// Selects the removal's documents and removes them by id in `txn`.
runtime::Task<std::expected<std::vector<types::DocumentId>, RemoteExecError>> remove_selected(
    lps::by_id::WriteTxn& txn, const lps::collection::Collection& collection,
    const resolver::modification::Remove& removal) {
  const bool evict = removal.remove_mode == zql_shared::ast::RemoveMode::Evict;
  auto hint = txn.try_set_current_operation_hint(evict ? "evict" : "delete");
  StoreQuery query = store_query(removal);
  auto stream = co_await collection.documents_filtered(txn, lps::query::ql_document_predicate(std::move(query.filter)));
  if (!stream) co_return std::unexpected(RemoteExecError::store(std::move(stream.error())));
  auto found = co_await lps::query::query_sort_stream(std::move(*stream), std::move(query.order_by),
                                                      query.limit.has_value(), query.limit.value_or(0),
                                                      query.offset.value_or(0));
  if (!found) co_return std::unexpected(RemoteExecError::store(std::move(found.error())));
  std::vector<types::DocumentId> ids;
  for (const auto& doc : *found) ids.push_back(doc.id());
  if (!evict) {
    auto removed = co_await collection.remove_docs_batch(txn, ids);
    if (!removed) co_return std::unexpected(RemoteExecError::store(std::move(removed.error())));
    co_return std::move(*removed);
  }
  co_return co_await evict_in(txn, collection, ids);
}


// One entry of the engine's request bookkeeping that a direct removal may select: the text it is
// reported by, and the object its WHERE and ORDER BY are evaluated on.
struct EngineRow {
  std::string id;
  types::Value::Object object;
};

bool selects(const zql_shared::ScalarExpr& where, const types::Value::Object& object) {
  auto result = zql::expression::evaluate_expr(where, object, nullptr);
  if (!result) return false;
  const types::Value* value = result->get();
  return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
}

// The rows the removal selects, in its order and cut to its OFFSET and LIMIT, as indexes into
// `rows`. A row whose WHERE does not come out as true is left alone, an error included. A term
// that yields nothing (or fails) sorts after one that yields a value, and two rows with nothing
// for a term are equal without asking the later terms.
std::vector<std::size_t> selected_rows(const resolver::modification::Remove& removal,
                                       const std::vector<EngineRow>& rows) {
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (selects(removal.predicate.compiled.expr(), rows[i].object)) picked.push_back(i);
  }
  if (!removal.order_by.empty()) {
    std::vector<std::vector<std::optional<types::Value>>> keys(rows.size());
    for (std::size_t i : picked) {
      for (const auto& term : removal.order_by) {
        auto value = zql::expression::evaluate_expr(term.compiled_expr.expr(), rows[i].object, nullptr);
        if (value && value->get() != nullptr) {
          keys[i].emplace_back(*value->get());
        } else {
          keys[i].emplace_back(std::nullopt);
        }
      }
    }
    std::stable_sort(picked.begin(), picked.end(), [&](std::size_t a, std::size_t b) {
      for (std::size_t t = 0; t < removal.order_by.size(); ++t) {
        const auto& x = keys[a][t];
        const auto& y = keys[b][t];
        if (!x || !y) return x.has_value() && !y.has_value();
        auto order = types::zql_collate(*x, *y);
        if (order == 0) continue;
        if (removal.order_by[t].direction == types::QuerySortDirection::Descending) return order > 0;
        return order < 0;
      }
      return false;
    });
  }
  const std::uint64_t offset = removal.offset.value_or(0);
  if (offset >= picked.size()) return {};
  picked.erase(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(offset));
  if (removal.limit && *removal.limit < picked.size()) picked.resize(static_cast<std::size_t>(*removal.limit));
  return picked;
}

// A removed entry is reported by its id text as a document id; a text that makes none is left out.
std::vector<types::DocumentId> document_ids(const std::vector<std::string>& texts) {
  std::vector<types::DocumentId> ids;
  for (const auto& text : texts) {
    if (auto id = types::DocumentId::try_from_value(types::Value::string(text))) ids.push_back(std::move(*id));
  }
  return ids;
}

// The direct removal from one of the engine's collections of requests and statements, limited to
// the entries recorded under `app_id`; the ids of the entries it removed (or, of running
// requests, stopped).
runtime::Task<std::vector<std::string>> remove_engine_rows(const zql::engine::Engine& engine,
                                                          const resolver::modification::Remove& removal,
                                                          const std::string& app_id) {
  std::vector<std::string> done;
  const std::string& name = removal.collection.name;
  if (name == "shared_statements") {
    const auto& cache = engine.statement_cache();
    std::vector<EngineRow> rows;
    cache->for_each([&](const std::shared_ptr<zql::engine::caches::statement::SharedStatement>& statement) {
      if (statement->database_id() != app_id) return;
      const types::Value row = statement->to_value_object();
      if (const auto* object = row.if_object()) rows.push_back({types::uuid_text(statement->uuid()), *object});
    });
    for (std::size_t i : selected_rows(removal, rows)) {
      auto uuid = zql::datasource::parse_uuid(rows[i].id);
      if (uuid && cache->remove(*uuid, app_id)) done.push_back(rows[i].id);
    }
  } else if (name == "request_history") {
    const auto& history = engine.request_history();
    std::vector<EngineRow> rows;
    auto it = co_await history->begin_async();
    while (auto entry = co_await it.next()) {
      const types::Value::Object* object = entry->second ? entry->second->if_object() : nullptr;
      if (object == nullptr) continue;
      auto database = object->find("database_id");
      if (database == object->end() || database->second.if_string() == nullptr ||
          *database->second.if_string() != app_id) {
        continue;
      }
      auto id = object->find("_id");
      if (id == object->end() || id->second.if_string() == nullptr) continue;
      rows.push_back({*id->second.if_string(), *object});
    }
    for (std::size_t i : selected_rows(removal, rows)) {
      if (co_await history->remove(rows[i].id, app_id)) done.push_back(rows[i].id);
    }
  } else if (name == "active_requests") {
    const auto& active = engine.active_requests();
    std::vector<std::shared_ptr<zql::request::Request>> requests;
    std::vector<EngineRow> rows;
    auto it = co_await active->begin_async();
    while (auto entry = co_await it.next()) {
      std::shared_ptr<zql::request::Request> request = std::move(entry->second);
      entry.reset();
      if (request->database_id() != app_id) continue;
      const types::Value row = request->to_value_object();
      const auto* object = row.if_object();
      if (object == nullptr) continue;
      rows.push_back({request->id_text(), *object});
      requests.push_back(std::move(request));
    }
    for (std::size_t i : selected_rows(removal, rows)) {
      if (requests[i]->stop()) done.push_back(rows[i].id);
    }
  }
  co_return done;
}

}  // namespace

std::expected<std::shared_ptr<RemoteQueryAccess>, RemoteExecError> RemoteQueryAccess::make(Options options) {
  auto guard = options.app->store("remote query");
  if (!guard) return std::unexpected(RemoteExecError::store(store::error::Error::database_message(guard.error().message())));
  Store store = (*guard)->retain();
  return std::shared_ptr<RemoteQueryAccess>(new RemoteQueryAccess(std::move(options), std::move(store)));
}

RemoteQueryAccess::RemoteQueryAccess(Options options, Store store)
    : options_(std::move(options)), state_{std::move(store), {}, options_.gc_handle} {
  auto params = options_.services.try_get<configuration::ParameterStore>();
  if (!params) {
    flags_ = zql::flags::FeatureFlags(zql::flags::FeatureFlags::kLegacyProjection);
    full_syntax_ = false;
    return;
  }
  std::uint64_t bits = 0;
  if (param_true(*params, "zql_enable_preview_mode")) bits |= 0x1;
  if (param_true(*params, "zql_use_legacy_projection")) bits |= zql::flags::FeatureFlags::kLegacyProjection;
  if (!param_true(*params, "zql_strict_mode")) bits |= zql::flags::FeatureFlags::kLenientTypes;
  if (param_true(*params, "zql_index_default_include_missing")) bits |= zql::flags::FeatureFlags::kIndexDefaultIncludeMissing;
  flags_ = zql::flags::FeatureFlags(bits);
  full_syntax_ = params->get<bool>("zql_enable_remote_full_syntax");
}

std::shared_ptr<const zql::access::Datasource> RemoteQueryAccess::datasource(std::string_view name) const {
  if (name.empty() || name == "default") return std::make_shared<const DocStoreDatasource>(state_);
  if (name != "system" || !options_.system || !options_.engine) return nullptr;
  return system_collections::make_system_datasource(*options_.engine, weak_from_this(), request_app_id(), state_.store,
                                                    options_.system->services, system_collections::Resolver::RemotePeer);
}

std::shared_ptr<const std::string> RemoteQueryAccess::request_app_id() const {
  if (options_.system) {
    if (auto identity = options_.system->services.try_get<auth::identity_source::IdentitySource>()) {
      return std::make_shared<const std::string>((*identity)->app_id());
    }
  }
  return std::make_shared<const std::string>();
}

std::expected<void, StoreError> RemoteQueryAccess::check(const resolver::Statement& statement) const {
  if (statement.get_if<resolver::index::CreateIndex>() || statement.get_if<resolver::index::DropIndex>()) {
    return refused(RemoteExecError::disallowed_query_type("index creation and dropping is not enabled for remote query"));
  }
  if (full_syntax_ || statement.get_if<resolver::select::Select>() || statement.get_if<resolver::Show>()) return {};
  return refused(RemoteExecError::disallowed_query_type(
      kind_word(statement) +
      " statement is not SELECT or SHOW and therefore not allowed for remote execution; set "
      "zql_enable_remote_full_syntax=true to allow all statement types"));
}

runtime::Task<std::expected<void, StoreError>> RemoteQueryAccess::open(TransactionNeed need) {
  need_ = need;
  if (expired()) co_return refused(RemoteExecError::store(store::error::Error::database_message("the remote query timed out")));
  lps::by_id::StoreTransactionHandle handle(state_.store);
  if (need == TransactionNeed::Read) {
    auto label = std::make_shared<const std::string>("remote-query-read");
    auto opened = co_await handle.read_transaction_returning_id(std::move(label));
    if (!opened) co_return refused(RemoteExecError::store(std::move(opened.error())));
    state_.transaction = TransactionRef{opened->id, opened->txn_id, TransactionKind::Read};
  } else if (need != TransactionNeed::SystemParameters) {
    store_write_transaction_context::WriteTransactionContext context(
        store_write_transaction_context::TxnOriginator::remote_query());
    auto opened = co_await handle.write_transaction_returning_id(std::move(context));
    if (!opened) co_return refused(RemoteExecError::store(std::move(opened.error())));
    state_.transaction = TransactionRef{opened->id, opened->txn_id, TransactionKind::Write};
  }
  // The writer may have come only after the requester gave up.
  if (expired()) {
    (void)co_await close(false);
    co_return refused(RemoteExecError::store(store::error::Error::database_message("the remote query timed out")));
  }
  co_return std::expected<void, StoreError>{};
}

runtime::Task<std::expected<TransactionOutcome, StoreError>> RemoteQueryAccess::close(bool commit) {
  const TransactionRef ref = state_.transaction;
  state_.transaction = TransactionRef{};
  lps::by_id::StoreTransactionHandle handle(state_.store);
  if (ref.kind == TransactionKind::None) co_return TransactionOutcome::ended();
  if (ref.kind == TransactionKind::Read) {
    // A read transaction is only ever ended: there is nothing to commit.
    if (auto ended = handle.read_transaction_rollback(ref.id); !ended) {
      ZLOG_INFO(kTarget, "read transaction commit failed", logging::field("err", ended.error().message()),
                logging::field("id", store::error::uuid_text(ref.id)));
    }
    co_return TransactionOutcome::ended();
  }
  if (!commit || expired()) {
    co_await rollback_if_necessary(state_.store, ref.id);
    if (commit) {
      co_return refused(RemoteExecError::store(store::error::Error::database_message("the remote query timed out")));
    }
    co_return TransactionOutcome::ended();
  }
  auto committed = co_await handle.write_transaction_commit(ref.id);
  if (!committed) co_return refused(RemoteExecError::store(std::move(committed.error())));
  co_return TransactionOutcome::committed(ref.commit_id);
}

runtime::Task<std::expected<std::vector<Item>, StoreError>> RemoteQueryAccess::show(const resolver::Show& what) {
  auto values = lps::zql_parameters::shown(*options_.services.get<configuration::ParameterStore>(), what);
  if (!values) co_return refused(RemoteExecError::parameter_store(values.error()));
  co_return one_object(std::move(*values));
}

runtime::Task<std::expected<std::vector<Item>, StoreError>> RemoteQueryAccess::alter_system(
    const resolver::system_parameter::AlterSystem& statement) {
  auto values = lps::zql_parameters::altered(*options_.services.get<configuration::ParameterStore>(), statement,
                                             configuration::PersistMode::Persist);
  if (!values) co_return refused(RemoteExecError::parameter_store(values.error()));
  co_return one_object(std::move(*values));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> RemoteQueryAccess::insert(
    const resolver::modification::Insert&) {
  co_return refused(RemoteExecError::disallowed_query_type("INSERT"));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> RemoteQueryAccess::update(
    const resolver::modification::Update&, const Arguments&) {
  co_return refused(RemoteExecError::disallowed_query_type("UPDATE"));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> RemoteQueryAccess::remove(
    const resolver::modification::Remove& statement) {
  // The system collections hold no stored documents. Without an operator plan (the engine runs
  // "#disable_dml" removals directly) the engine's records of requests and statements are cleared
  // here, only this app's; every other system collection has nothing to remove.
  if (statement.collection.datasource == "system") {
    if (!options_.system || !options_.engine) co_return std::vector<types::DocumentId>{};
    auto removed = co_await remove_engine_rows(*options_.engine, statement, *request_app_id());
    co_return document_ids(removed);
  }
  std::ostringstream mode;
  mode << static_cast<int>(statement.remove_mode);
  ZLOG_INFO(kTarget, "exec_remove_or_evict_async", logging::field("remove_or_evict.remove_move", mode.str()),
            logging::schema_name("remove_or_evict.collection", statement.collection.name),
            logging::field("gc_handle", state_.gc_handle.has_value()));
  auto removed = co_await exec_remove_or_evict_async(statement, state_);
  if (!removed) co_return refused(std::move(removed.error()));
  co_return std::move(*removed);
}

void RemoteQueryAccess::log_fmt(std::string_view message) const {
  ZLOG_INFO(kTarget, "zql", logging::field("what", std::string(message)));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, RemoteExecError>> exec_remove_or_evict_async(
    const resolver::modification::Remove& removal, const RemoteState& state) {
  const bool evict = removal.remove_mode == zql_shared::ast::RemoveMode::Evict;
  auto collection = lps::traits::collection(state.store, removal.collection.name);
  if (!collection) co_return std::unexpected(RemoteExecError::store(std::move(collection.error())));
  constexpr std::string_view kMissingHandle = "missing `gc_handle` to perform auto-GC upon eviction";
  if (state.transaction.kind == TransactionKind::Write) {
    auto work = [&](lps::by_id::WriteTxn& txn)
        -> runtime::Task<std::expected<std::vector<types::DocumentId>, RemoteExecError>> {
      co_return co_await remove_selected(txn, *collection, removal);
    };
    auto removed = co_await state.write_in_transaction(work);
    if (removed && evict) after_eviction(state.gc_handle, removal.collection.name, *removed, kMissingHandle);
    co_return removed;
  }
  lps::by_id::StoreTransactionHandle handle(state.store);
  store_write_transaction_context::WriteTransactionContext context(
      store_write_transaction_context::TxnOriginator::internal());
  auto opened = co_await handle.write_transaction_returning_id(std::move(context));
  if (!opened) co_return std::unexpected(RemoteExecError::store(std::move(opened.error())));
  RemoteState own{state.store, TransactionRef{opened->id, opened->txn_id, TransactionKind::Write}, state.gc_handle};
  auto work = [&](lps::by_id::WriteTxn& txn)
      -> runtime::Task<std::expected<std::vector<types::DocumentId>, RemoteExecError>> {
    co_return co_await remove_selected(txn, *collection, removal);
  };
  auto removed = co_await own.write_in_transaction(work);
  if (!removed) {
    co_await rollback_if_necessary(state.store, opened->id);
    co_return removed;
  }
  if (evict) after_eviction(state.gc_handle, removal.collection.name, *removed, kMissingHandle);
  if (removed->empty()) {
    co_await rollback_if_necessary(state.store, opened->id);
    co_return removed;
  }
  auto committed = co_await handle.write_transaction_commit(opened->id);
  if (!committed) co_return std::unexpected(RemoteExecError::store(std::move(committed.error())));
  co_return removed;
}

runtime::Task<RemoteOutcome> execute_remote_query(zql::dto::v1::Statement statement,
                                                  std::shared_ptr<RemoteQueryAccess> access,
                                                  std::shared_ptr<const zql::engine::Engine> engine,
                                                  std::optional<time::Duration> time_limit) {
  auto prepared = statement.convert_and_prepare(access->feature_flags().bits());
  if (!prepared) {
    zql::engine::Engine::Outcome refused_outcome =
        std::unexpected(zql::access::AllErrors(to_store_error(RemoteExecError::peer_unsupported(prepared.error()))));
    co_return refused_outcome;
  }
  auto resolved = std::make_shared<const resolver::Statement>(std::move(*prepared));
  std::string text = statement.e;
  if (!time_limit || *time_limit <= time::Duration::zero()) {
    auto evaluation = engine->evaluate_resolved(access, std::move(resolved), std::move(text), std::nullopt,
                                                zql::engine::kRequestTypeRemote);
    auto outcome = co_await std::move(evaluation);
    co_return outcome;
  }
  // The evaluation runs on a task of its own, so that a requester that gave up does not cut it off
  // part-way: the engine still completes its request and the access still ends its transaction.
  // Not a structured binding: it would live across the waits below.
  auto ends = runtime::oneshot::channel<zql::engine::Engine::Outcome>();
  auto done_tx = std::move(ends.first);
  auto done_rx = std::move(ends.second);
  auto evaluate = [](std::shared_ptr<const zql::engine::Engine> engine, std::shared_ptr<RemoteQueryAccess> access,
                     std::shared_ptr<const resolver::Statement> resolved, std::string text,
                     runtime::oneshot::Sender<zql::engine::Engine::Outcome> done) -> runtime::Task<void> {
    auto evaluation = engine->evaluate_resolved(access, std::move(resolved), std::move(text), std::nullopt,
                                                zql::engine::kRequestTypeRemote);
    auto outcome = co_await std::move(evaluation);
    (void)std::move(done).send(std::move(outcome));
  };
  (void)runtime::Handle::current().spawn(
      "remote_query_execution", evaluate(engine, access, std::move(resolved), std::move(text), std::move(done_tx)));
  auto waiting = done_rx.recv();
  auto received = co_await time::timeout(*time_limit, std::move(waiting));
  if (received && *received) co_return std::move(**received);
  access->expire();
  co_return std::unexpected(Elapsed{});
}

runtime::Task<std::expected<std::vector<types::Value::Object>, std::string>> run_local_statement(
    std::string text, std::shared_ptr<app::Application> app, service_registry::ServiceRegistry registry,
    std::shared_ptr<const zql::engine::Engine> engine) {
  auto access = RemoteQueryAccess::make({
      .app = std::move(app),
      .services = registry,
      .gc_handle = std::nullopt,
      .system = SystemCollections{registry},
      .engine = engine,
  });
  if (!access) co_return std::unexpected(access.error().message());
  zql::dto::v1::Statement statement;
  statement.e = std::move(text);
  auto running = execute_remote_query(std::move(statement), std::move(*access), std::move(engine));
  auto outcome = co_await std::move(running);
  // Without a time limit the engine's outcome is always there.
  if (!outcome) co_return std::unexpected(std::string("the statement did not finish"));
  if (!*outcome) co_return std::unexpected(outcome->error().message());
  std::vector<types::Value::Object> items;
  items.reserve((*outcome)->items.size());
  for (const auto& item : (*outcome)->items) items.push_back(item.to_value_object());
  co_return items;
}

}  // namespace zelto::peer::remote_query
