/*
 * Carries out the engine's requests for one statement on the local store: opening and closing its
 * transaction, SHOW and ALTER SYSTEM, and the legacy INSERT, UPDATE, DELETE and EVICT. The methods
 * share state_, which holds the store, the target version and the reference to the current
 * transaction. open has to come before the writes, which refuse to run without a transaction, and
 * before close, which goes by the need that open recorded. A transaction given in the options is
 * used as it stands and is neither opened nor ended here. Failures arise as CoreError and reach
 * the engine wrapped in StoreError.
 */
#include "core/store_access/core_access.h"

#include <boost/asio/recycling_allocator.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "core/store_access/core_collection.h"
#include "core/store_access/feature_flags.h"
#include "peer/system_collections/system_datasource.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "lume_peer_store/query/sort_stream.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "runtime/ready.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/statements/update_resolve.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/zql_access_common.h"
#include "lume_peer_store/zql_parameters.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "zql/engine/engine.h"
#include "zql/errors.h"
#include "zql/resolver/records/statement.h"

namespace zelto::core::store_access {

namespace {

namespace lps = lume_peer_store;
using zql::value::Item;
using zql::access::StoreError;
using zql::access::TransactionNeed;
using zql::access::TransactionOutcome;

constexpr std::string_view kTarget = "zelto_core::zql::access";

// A function call counts as mutating whatever the function does, so check holds it to the same
// version rule as the three modifications.
bool is_mutating(const resolver::Statement& statement) {
  return statement.get_if<resolver::modification::Insert>() || statement.get_if<resolver::modification::Update>() ||
         statement.get_if<resolver::modification::Remove>() || statement.get_if<resolver::ExecuteFunction>();
}

// Returns std::unexpected and not a finished result, so that methods with different value types
// can all return it directly.
std::unexpected<StoreError> refused(CoreError e) { return std::unexpected(StoreError(std::move(e))); }

// The one result item of SHOW and ALTER SYSTEM: parameter names and their values.
std::expected<std::vector<Item>, StoreError> one_object(std::map<std::string, types::Value> values) {
  auto items = lps::zql_parameters::one_object(std::move(values));
  if (!items) return refused(CoreError::eval(zql_shared::EvalError::internal_execution_error("a parameter named _id")));
  return std::move(*items);
}

using StoreQuery = ql_compat::CompiledQuery<ql::Expression>;

// The store query of a legacy UPDATE or DELETE: its condition, ORDER BY, LIMIT and OFFSET.
template <class S>
StoreQuery store_query(const S& statement) {
  // The terms refer to the statement's compiled expressions instead of copying them, so the
  // statement has to stay alive while the query is built.
  std::vector<resolver::Statement::OrderTerm> order_by;
  for (const auto& term : statement.order_by) order_by.emplace_back(std::cref(term.compiled_expr), term.direction);
  return StoreQuery::new_from_predicate_with_constraints(statement.collection, statement.predicate.compiled, order_by,
                                                         statement.limit, statement.offset);
}

// The live documents the query selects, in its order, within its offset and limit.
template <class Txn>
runtime::Task<std::expected<std::vector<store::document::Document>, CoreError>> matching(
    Txn& txn, const lps::collection::Collection& collection, StoreQuery query) {
  // The condition is applied while documents are read; order, offset and limit follow in the sort.
  // The result is a complete vector, so callers can write to the collection without disturbing a
  // stream they are still reading.
  auto stream = co_await collection.documents_filtered(txn, lps::query::ql_document_predicate(std::move(query.filter)));
  if (!stream) co_return std::unexpected(CoreError::store(std::move(stream.error())));
  // Whether there is a limit is passed apart from its value, since 0 is a limit too: LIMIT 0 gives
  // true and 0, no LIMIT gives false and 0. An absent offset is simply 0.
  auto sorted = co_await lps::query::query_sort_stream(std::move(*stream), std::move(query.order_by),
                                                       query.limit.has_value(), query.limit.value_or(0),
                                                       query.offset.value_or(0));
  if (!sorted) co_return std::unexpected(CoreError::store(std::move(sorted.error())));
  co_return std::move(*sorted);
}

}  // namespace

// Reduces the failure to what the engine's error carries: a kind worked out from the store error,
// and the message text.
zql::errors::Error to_engine_error(const CoreError& e) {
  return zql::errors::Error::store_failure(lume_peer_store::zql_access_common::store_failure_kind(e.store_error()),
                                           e.message());
}

CoreAccess::CoreAccess(Store store, service_registry::ServiceRegistry services, crdt::CRDTVersion target_crdt_version,
                       Options options)
    : StoreAccessBase(kTarget, std::move(options.app_id)),
      state_{std::move(store), std::move(services), nullptr, target_crdt_version, options.push_filters, {}},
      system_(std::move(options.system_datasource)),
      engine_(std::move(options.engine)),
      feature_flags_(std::move(options.feature_flags)) {
  // A hook that is already shared wins over one given by value. The first costs a pointer, the
  // second an allocation for each access; with neither, the pointer stays null and remove calls
  // nothing.
  if (options.shared_post_evict_hook) {
    state_.post_evict_hook = std::move(options.shared_post_evict_hook);
  } else if (options.post_evict_hook) {
    state_.post_evict_hook = std::make_shared<const PostEvictHook>(std::move(options.post_evict_hook));
  }
  // The kind is copied along with the ids, so open sees a transaction in place and opens none.
  // Clearing the ownership flag is what keeps close from ending the host's transaction.
  if (options.explicit_transaction) {
    state_.transaction = *options.explicit_transaction;
    owns_transaction_ = false;
  }
  rows_read_as_cbor_ = options.rows_read_as_cbor;
}

// Static, because the version is needed to construct an access in the first place. The read
// transaction lives in this frame, so it stays open until the awaited read is done.
runtime::Task<store::error::Result<crdt::CRDTVersion>> CoreAccess::current_target_crdt_version(Store store) {
  auto txn = co_await store.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  co_return co_await lps::target_crdt_version(store.caches(), *txn);
}

std::shared_ptr<const zql::access::Datasource> CoreAccess::default_datasource() const {
  // From the thread's recycling cache, as the access itself: one a statement.
  return std::allocate_shared<const CoreDatasource>(boost::asio::recycling_allocator<CoreDatasource>(), state_);
}

std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> CoreAccess::collection_access(
    std::string_view datasource, const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) const {
  // Only the default datasource is backed by this store; other names are left to the base class.
  if (datasource == "default") return core_collection_access(state_, descriptor);
  return StoreAccessBase::collection_access(datasource, descriptor);
}

std::shared_ptr<const zql::access::Datasource> CoreAccess::system_datasource() const {
  // A datasource given in the options wins. Otherwise one is built on each call, and without an
  // engine there is none, so callers have to expect null.
  if (system_) return system_;
  if (!engine_) return nullptr;
  // The datasource is given a weak reference, so it does not by that reference keep this access
  // alive. The reference is empty unless a shared pointer owns the access, as Statements::access
  // arranges.
  return peer::system_collections::make_system_datasource(*engine_, weak_from_this(), app_id(), state_.store,
                                                         state_.services, peer::system_collections::Resolver::Local);
}

zql::flags::FeatureFlags CoreAccess::feature_flags() const {
  // With a watch the flags come from the subscription shared by the session's statements; an
  // access built without one reads them through the registry on each call.
  const CoreFeatureFlags flags = feature_flags_ ? feature_flags_->current() : core_feature_flags(state_.services);
  // The raw bits carry over unchanged, so a flag must have the same bit position in both types.
  return zql::flags::FeatureFlags(flags.flags.bits());
}

// The order of the tests decides which error a statement gets when several apply: the version
// first, then the kind of transaction, then the remove mode. Statements that are not mutating pass
// at once.
std::expected<void, StoreError> CoreAccess::check(const resolver::Statement& statement) const {
  if (!is_mutating(statement)) return {};
  if (state_.target_crdt_version < crdt::CRDTVersion::V6) {
    return refused(CoreError::unsupported(zql::errors::mutation_unsupported_in_sdk_v3_error(statement)));
  }
  // Only a transaction known to be a read is refused. With no transaction yet the statement
  // passes, since open can still give it a write transaction.
  if (statement.requires_write_transaction() && state_.transaction.kind == TransactionKind::Read) {
    return refused(CoreError::store(store::error::Error::no_write_transaction_active()));
  }
  // Has to be refused here: remove tells only Evict apart from the rest, so a Tombstone that got
  // through would run as an ordinary delete.
  const auto* remove = statement.get_if<resolver::modification::Remove>();
  if (remove != nullptr && remove->remove_mode == zql_shared::ast::RemoveMode::Tombstone) {
    return refused(CoreError::prepare_unsupported("Tombstone"));
  }
  return {};
}

// A plain call that picks the task, so that a read's frame carries nothing of a write's. The
// engine awaits it in the same expression, so nothing runs in between.
runtime::Task<std::expected<void, StoreError>> CoreAccess::open(TransactionNeed need) {
  // Recorded ahead of the returns, because close picks its path by it even when nothing is opened
  // here.
  need_ = need;
  // A transaction already in place serves whatever the need, even a write need in a read
  // transaction; refusing that is the job of check.
  if (state_.transaction.kind == TransactionKind::None) {
    if (need == TransactionNeed::Read) return open_read();
    if (zql::access::needs_write_transaction(need)) return open_write();
  }
  return runtime::ready(std::expected<void, StoreError>{});
}

runtime::Task<std::expected<void, StoreError>> CoreAccess::open_read() {
  lps::by_id::StoreTransactionHandle handle(state_.store);
  // One hint for every statement's read: it is only ever read.
  static const auto kReadHint = std::make_shared<const std::string>("zql-read-transaction");
  auto opened = co_await handle.read_transaction_returning_id(kReadHint);
  if (!opened) co_return refused(CoreError::store(std::move(opened.error())));
  // Set only once the store has registered the transaction. After a failed open the kind stays
  // None, and insert, update and remove then refuse to run.
  state_.transaction = TransactionRef{opened->id, opened->txn_id, TransactionKind::Read};
  co_return std::expected<void, StoreError>{};
}

runtime::Task<std::expected<void, StoreError>> CoreAccess::open_write() {
  lps::by_id::StoreTransactionHandle handle(state_.store);
  store_write_transaction_context::WriteTransactionContext context(
      store_write_transaction_context::TxnOriginator::user(), std::string("zql-write-transaction"));
  auto opened = co_await handle.write_transaction_returning_id(std::move(context));
  if (!opened) co_return refused(CoreError::store(std::move(opened.error())));
  // Marks the transaction as a write, which close insists on before it commits or rolls back one
  // that this access owns.
  state_.transaction = TransactionRef{opened->id, opened->txn_id, TransactionKind::Write};
  co_return std::expected<void, StoreError>{};
}

std::int64_t CoreAccess::change_counter() const {
  // The acquire load lets a caller that sees a new count also see what the writer did before a
  // release store of that count.
  return state_.store.caches().schema_changes->load(std::memory_order_acquire);
}

runtime::Task<std::expected<TransactionOutcome, StoreError>> CoreAccess::close(bool commit) {
  // A copy, so that the ids are still at hand after the kind in state_ is reset below.
  const TransactionRef ref = state_.transaction;
  lps::by_id::StoreTransactionHandle handle(state_.store);
  if (need_ == TransactionNeed::SystemParameters) co_return TransactionOutcome::ended();
  // The commit argument plays no part for a read. No transaction means nothing to end, a write
  // transaction stays open, and so does a read transaction of the host. Only a read that this
  // access opened is ended, by rollback, as it has nothing to commit.
  if (need_ == TransactionNeed::Read) {
    if (ref.kind == TransactionKind::None) co_return TransactionOutcome::ended();
    if (ref.kind == TransactionKind::Write) co_return TransactionOutcome::write_kept();
    if (!owns_transaction_) co_return TransactionOutcome::read_kept(ref.commit_id);
    auto ended = handle.read_transaction_rollback(ref.id);
    if (!ended) co_return refused(CoreError::store(std::move(ended.error())));
    state_.transaction.kind = TransactionKind::None;
    co_return TransactionOutcome::ended();
  }
  // Inside the host's transaction a write is neither committed nor rolled back, even when commit
  // is false: the host decides its fate through Transactions::complete.
  if (!owns_transaction_) {
    co_return ref.kind == TransactionKind::None ? TransactionOutcome::ended() : TransactionOutcome::write_kept();
  }
  // An owned write can be closed only after open succeeded in opening it. Arriving here without
  // one means the calls came in the wrong order, which is no store failure, so it panics instead
  // of returning an error.
  if (ref.kind != TransactionKind::Write) zelto::panic("to have a transaction");
  // Reset before the wait and whatever its result, so that the access no longer refers to a
  // transaction that is being ended and a later write is refused.
  state_.transaction.kind = TransactionKind::None;
  // A write transaction that cannot be taken out of the registry was never committed: the
  // host learns it from the error instead of a result that claims the statement's writes.
  if (commit) {
    auto committed = co_await handle.write_transaction_commit(ref.id);
    if (!committed) {
      // Only the log level depends on the kind; the error is returned in both cases. A missing id
      // stands out because open_write had registered it, while other commit failures are left to
      // the caller to report.
      if (committed.error().kind() == store::error::Error::Kind::NoWriteTransactionFoundWithId) {
        ZLOG_ERROR(kTarget, "expected to have a write transaction to commit",
                   logging::field("error", committed.error().log_text()));
      } else {
        ZLOG_DEBUG(kTarget, "write transaction commit failed", logging::field("error", committed.error().log_text()));
      }
      co_return refused(CoreError::store(std::move(committed.error())));
    }
    co_return TransactionOutcome::committed(ref.commit_id);
  }
  // Unlike a rollback through Transactions::complete, a failed one here is returned to the engine
  // as an error.
  auto rolled_back = co_await handle.write_transaction_rollback(ref.id);
  if (!rolled_back) {
    ZLOG_DEBUG(kTarget, "write transaction rollback failed", logging::field("error", rolled_back.error().log_text()));
    co_return refused(CoreError::store(std::move(rolled_back.error())));
  }
  co_return TransactionOutcome::ended();
}

runtime::Task<std::expected<std::vector<Item>, StoreError>> CoreAccess::show(const resolver::Show& what) {
  // Works on the parameter store and not on documents, so the transaction is not looked at.
  auto values = lps::zql_parameters::shown(*state_.services.get<configuration::ParameterStore>(), what);
  if (!values) co_return refused(CoreError::parameter(std::move(values.error())));
  co_return one_object(std::move(*values));
}

runtime::Task<std::expected<std::vector<Item>, StoreError>> CoreAccess::alter_system(
    const resolver::system_parameter::AlterSystem& statement) {
  // Changes made on the local instance last until it closes.
  auto values = lps::zql_parameters::altered(*state_.services.get<configuration::ParameterStore>(), statement,
                                             configuration::PersistMode::MemoryOnly);
  if (!values) co_return refused(CoreError::parameter(std::move(values.error())));
  co_return one_object(std::move(*values));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> CoreAccess::insert(
    const resolver::modification::Insert& statement) {
  // Guards the order of calls: the write below runs in the transaction that open set up or the
  // host supplied.
  if (state_.transaction.kind == TransactionKind::None) co_return refused(CoreError::no_transaction());
  auto collection = lps::traits::collection(state_.store, statement.collection.name);
  if (!collection) co_return refused(CoreError::store(std::move(collection.error())));
  std::map<types::DocumentId, zql_shared::MapMutators> documents;
  for (const auto& [id, payload] : statement.documents) {
    // into_mutators consumes its object and the statement is const, so a copy is consumed and the
    // statement stays as it was.
    auto copy = payload;
    auto mutators = std::move(copy).into_mutators();
    // A payload that gives no map mutators is taken as a broken promise inside the program and not
    // as a mistake in the statement, hence the panic.
    if (!mutators) zelto::panic("legacy DML insert yields map mutators");
    // Should an id come twice, the later payload replaces the earlier: a, b, a leaves two entries,
    // with a holding the third payload.
    documents.insert_or_assign(id, std::move(*mutators));
  }
  const crdt::CRDTVersion target = state_.target_crdt_version;
  const auto strategy = statement.conflict_strategy;
  // A coroutine lambda's captures live in the lambda object and not in the coroutine's frame. work
  // and the locals it refers to therefore have to outlive the await below, which they do as named
  // locals of this frame.
  auto work = [&](lps::by_id::WriteTxn& txn) -> runtime::Task<std::expected<std::vector<types::DocumentId>, CoreError>> {
    auto hint = txn.try_set_current_operation_hint("insert");
    // documents is moved out here, so work can be run only once.
    auto written = co_await collection->exec_mutations(txn, std::move(documents), strategy, target);
    if (!written) co_return std::unexpected(CoreError::store(std::move(written.error())));
    std::vector<types::DocumentId> ids;
    for (const auto& doc : *written) ids.push_back(doc.id());
    co_return ids;
  };
  auto written = co_await state_.write_in_transaction(work);
  if (!written) co_return refused(std::move(written.error()));
  co_return std::move(*written);
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> CoreAccess::update(
    const resolver::modification::Update& statement, const Arguments& arguments) {
  if (state_.transaction.kind == TransactionKind::None) co_return refused(CoreError::no_transaction());
  auto collection = lps::traits::collection(state_.store, statement.collection.name);
  if (!collection) co_return refused(CoreError::store(std::move(collection.error())));
  const zql_shared::CrdtTypeDef definition = resolver::collection::to_type_def(statement.collection.def);
  // The mutators are built once, before the write begins, and then applied to each matched
  // document. A mutator that cannot be built therefore fails the statement even when no document
  // would have matched.
  auto mutators = resolver::modification::from_document_mutators(
      nullptr, statement.mutators, arguments, zql_shared::CrdtMapRef(definition),
      statement.collection.on_unknown_field_type == zql_shared::OnUnknownType::LatestVariant,
      statement.default_object_type == resolver::modification::DefaultObjectType::Map);
  if (!mutators) {
    co_return refused(CoreError::eval(
        zql_shared::EvalError::mutator_error(mutators.error().message())));
  }
  const crdt::CRDTVersion target = state_.target_crdt_version;
  auto work = [&](lps::by_id::WriteTxn& txn) -> runtime::Task<std::expected<std::vector<types::DocumentId>, CoreError>> {
    auto hint = txn.try_set_current_operation_hint("update");
    // The matches are gathered in full before the first change. Updating while still reading could
    // meet a changed document again, or shift which ones fall within the LIMIT.
    auto found = co_await matching(txn, *collection, store_query(statement));
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<types::DocumentId> ids;
    for (auto& doc : *found) {
      auto updated = co_await collection->update_doc_with_mutations(txn, std::move(doc), *mutators, target);
      // The first failure ends the loop with an error. Documents updated before it have already
      // been written through txn, and the work itself undoes none of them.
      if (!updated) co_return std::unexpected(CoreError::store(std::move(updated.error())));
      ids.push_back(updated->id());
    }
    co_return ids;
  };
  auto updated = co_await state_.write_in_transaction(work);
  if (!updated) co_return refused(std::move(updated.error()));
  co_return std::move(*updated);
}

// DELETE and EVICT select their documents in the same way and differ in what is done with the ids.
// The test for the system datasource comes before the one for a transaction, so there the
// statement succeeds with no ids even when no transaction is open.
runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> CoreAccess::remove(
    const resolver::modification::Remove& statement) {
  // The system collections hold no stored documents.
  if (statement.collection.datasource == "system") co_return std::vector<types::DocumentId>{};
  if (state_.transaction.kind == TransactionKind::None) co_return refused(CoreError::no_transaction());
  auto collection = lps::traits::collection(state_.store, statement.collection.name);
  if (!collection) co_return refused(CoreError::store(std::move(collection.error())));
  const bool evict = statement.remove_mode == zql_shared::ast::RemoveMode::Evict;
  auto work = [&](lps::by_id::WriteTxn& txn) -> runtime::Task<std::expected<std::vector<types::DocumentId>, CoreError>> {
    auto hint = txn.try_set_current_operation_hint(evict ? "evict" : "delete");
    auto found = co_await matching(txn, *collection, store_query(statement));
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<types::DocumentId> ids;
    for (const auto& doc : *found) ids.push_back(doc.id());
    if (!evict) {
      // The delete reports what the batch returns, not the list of ids gathered above.
      co_return lps::zql_access_common::with_error<CoreError>(co_await collection->remove_docs_batch(txn, ids));
    }
    // A document whose eviction failed fails the statement: committing it could keep index rows
    // of a row that is gone, and the statement would report nothing of it.
    auto evicted = co_await collection->evict_ids(txn, ids);
    std::vector<types::DocumentId> removed;
    for (auto& one : evicted) {
      if (!one) co_return std::unexpected(CoreError::store(std::move(one.error())));
      // An id whose result is empty is left out of the answer: if a and c are evicted and b comes
      // back empty, the result is a and c.
      if (*one) removed.push_back(std::move(**one));
    }
    co_return removed;
  };
  auto removed = co_await state_.write_in_transaction(work);
  if (!removed) co_return refused(std::move(removed.error()));
  // Reached only when the write work succeeded, and skipped when the eviction took out nothing.
  // The hook needs two tests, since the pointer may be null and the function it points to may be
  // empty.
  if (evict && !removed->empty() && state_.post_evict_hook && *state_.post_evict_hook) {
    std::vector<std::pair<std::string, types::DocumentId>> pairs;
    // Each id travels with its collection's name, because one hook serves the whole session and an
    // id alone does not tell where it came from.
    for (const auto& id : *removed) pairs.emplace_back(statement.collection.name, id);
    (*state_.post_evict_hook)(std::move(pairs));
  }
  co_return std::move(*removed);
}

// Gives the reference as it stands at the call: its kind is None before a transaction is opened
// and again after close has ended one.
lume_peer_store::by_id::TransactionRef CoreAccess::statement_transaction() const { return state_.transaction; }

}  // namespace zelto::core::store_access
