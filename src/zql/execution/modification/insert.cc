/*
 * Turns rows or documents into a map from document id to fields, and writes that map with one
 * store call per run. Every add_insert_document overload ends in add_fields, which settles
 * repeated ids by the conflict strategy; they differ in whether the fields are resolved into owned
 * values or borrowed from the caller's document. The operator gathers rows first, builds the map
 * in write, and only after a successful store call passes on warnings, changed ids and, when asked
 * for, the written rows.
 */
#include "zql/execution/modification/insert.h"

#include "logging/panic.h"

#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/errors.h"
#include "zql/execution/execution_context.h"
#include "zql/plan/modification/insert.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/statements/insert_resolve.h"

namespace zelto::zql::execution::modification {

namespace {

constexpr std::string_view kTarget = "zql::execution::insert";
constexpr std::string_view kFailed = "Insert failed: ";

using resolver::modification::ConflictStrategy;

// The document a row writes, taken out of the row: its whole content when it has one (a value
// that is not an object is refused by the payload builder by its kind), otherwise its parts as
// the members of one object.
types::Value document_of(value::Item row) {
  // Taking the field out leaves the row without it, which is fine because the row was handed over
  // by value and is not read again on this path.
  if (auto whole = row.extract_field(value::kUnnested)) {
    if (auto* value = whole->if_materialised()) return std::move(value->value);
    return types::Value(value::document_value_object(*whole->if_document()));
  }
  return types::Value(std::move(row).into_value_object());
}

}  // namespace

namespace {

// Adds one document's fields under `id`, a second one with the same id read as the strategy reads
// it.
template <class Fields, class Documents>
std::expected<void, std::string> add_fields(Documents& documents, types::DocumentId id, Fields fields,
                                            const plan::insert::InsertOperator& node) {
  // A statement's own documents come in id order: each one past the last goes in at the end
  // without a search.
  if (!documents.empty() && std::prev(documents.end())->first < id) {
    // With a and b held and c arriving, the last key sorts before c, so c is surely new and
    // belongs at the end. That is why the duplicate handling below can be skipped.
    documents.emplace_hint(documents.end(), std::move(id), std::move(fields));
    return {};
  }
  // try_emplace leaves its arguments unmoved when the key already exists, so fields is still whole
  // for the update strategies to assign below.
  auto [slot, added] = documents.try_emplace(std::move(id), std::move(fields));
  if (added) return {};
  switch (node.strategy) {
    case ConflictStrategy::Fail:
      // The id is read from the slot already in the map, whose key equals the repeated one.
      return std::unexpected(
          errors::ResolverError(errors::ResolverError::DuplicateDocumentId{slot->first.to_string()}).message());
    case ConflictStrategy::UpdateAll:
    case ConflictStrategy::UpdateDifferent:
      // Replaces the whole field set and merges nothing: a row a with n 1 followed by a row a with
      // m 2 leaves a with m 2 alone.
      slot->second = std::move(fields);
      break;
    case ConflictStrategy::InsertIfAbsent:
    case ConflictStrategy::InsertInitialIfAbsent:
      break;
  }
  return {};
}

// Adds one resolved document to `documents`, a second one with the same id read as the strategy
// reads it.
template <class Source, class Documents>
std::expected<void, std::string> add_resolved(Documents& documents, Source&& document,
                                              const plan::insert::InsertOperator& node,
                                              const zql_shared::CrdtTypeDef& definition) {
  // Yields the id and the payload as a pair. An unusable id or a document that is not an object
  // ends here as an error, before the map is touched.
  auto resolved = resolver::modification::resolve_insert_payload(std::forward<Source>(document),
                                                                 zql_shared::CrdtMapRef(definition), node.feature_flags);
  if (!resolved) return std::unexpected(resolved.error().message());
  auto fields = std::move(resolved->second).into_mutators();
  if (!fields) return std::unexpected(std::string("document payload is not a map of fields"));
  return add_fields(documents, std::move(resolved->first), std::move(*fields), node);
}

}  // namespace

std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::MapMutators>& documents,
                                                    value::Item row, const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition) {
  return add_resolved(documents, document_of(std::move(row)), node, definition);
}

std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::MapMutators>& documents,
                                                    const types::Value& document,
                                                    const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition) {
  // Passing the document as an lvalue makes Source a const reference, so the resolver reads the
  // caller's document and cannot move out of it.
  return add_resolved(documents, document, node, definition);
}

std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::InsertFields>& documents,
                                                    value::Item row, const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition) {
  return add_resolved(documents, document_of(std::move(row)), node, definition);
}

namespace {

// The document read in place where its fields can be borrowed, resolved otherwise; `given_up`, the
// document's object when its owner gives it up, lets the new document take the values over.
std::expected<void, std::string> add_document(std::map<types::DocumentId, zql_shared::InsertFields>& documents,
                                              const types::Value& document, const plan::insert::InsertOperator& node,
                                              const zql_shared::CrdtTypeDef& definition,
                                              types::Value::Object* given_up) {
  // The result has two layers: the outer one says whether the document could be borrowed at all,
  // the inner one holds the id and fields or the reason the document is refused.
  auto borrowed =
      resolver::modification::borrow_insert_payload(document, zql_shared::CrdtMapRef(definition), node.feature_flags);
  // Not being borrowable is no error; the same document goes through the resolver, which does the
  // conversions that can fail.
  if (!borrowed) return add_resolved(documents, document, node, definition);
  if (!*borrowed) return std::unexpected(borrowed->error().message());
  // Must come before the fields are moved into the map, since the mark belongs to this borrowed
  // set. A null pointer leaves the values with their owner.
  if (given_up != nullptr) (*borrowed)->second.give_up(*given_up);
  return add_fields(documents, std::move((*borrowed)->first), std::move((*borrowed)->second), node);
}

}  // namespace

std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::InsertFields>& documents,
                                                    const types::Value& document,
                                                    const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition) {
  return add_document(documents, document, node, definition, nullptr);
}

std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::InsertFields>& documents,
                                                    const types::CheckedObject& object,
                                                    const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition) {
  auto borrowed =
      resolver::modification::borrow_insert_bytes(object, zql_shared::CrdtMapRef(definition), node.feature_flags);
  if (!borrowed) {
    // Held as bytes only once the direct road was found to decode them.
    auto decoded = types::Value::from_cbor_bytes(object.bytes);
    // A caller must hand over bytes already known to decode, so a failure here is a broken
    // precondition and not a bad statement.
    if (!decoded) zelto::panic("internal error: an INSERT's document held as bytes does not decode");
    // The decoded value is a local, so it is moved into the resolver and nothing in the map may
    // point back into it.
    return add_resolved(documents, std::move(*decoded), node, definition);
  }
  if (!*borrowed) return std::unexpected(borrowed->error().message());
  return add_fields(documents, std::move((*borrowed)->first), std::move((*borrowed)->second), node);
}

std::expected<void, std::string> add_given_up_insert_document(
    std::map<types::DocumentId, zql_shared::InsertFields>& documents, types::Value& document,
    const plan::insert::InsertOperator& node, const zql_shared::CrdtTypeDef& definition) {
  // if_object supplies the pointer that marks the values as given up; when it is null, the
  // document is handled like one that is merely read.
  return add_document(documents, document, node, definition, document.if_object());
}

// The order matters: the base class reads node->id before node is moved into node_, and
// definition_ is built from node_ because node is empty by then. Declaring definition_ ahead of
// node_ in the class would break this.
InsertOperator::InsertOperator(std::shared_ptr<const plan::insert::InsertOperator> node,
                               std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                               ReceiverPtr input)
    : ModificationOperator(node->id, std::move(output), std::move(input)),
      node_(std::move(node)),
      collection_(std::move(collection)),
      definition_(resolver::collection::to_type_def(node_->def)) {}

std::string_view InsertOperator::log_target() const noexcept { return kTarget; }

runtime::Task<RunEnd> InsertOperator::write(const std::shared_ptr<ExecutionContext>& context,
                                            request::OpProfileData& profile) {
  profile.set_executing();
  std::map<types::DocumentId, zql_shared::MapMutators> documents;
  auto rows = std::move(rows_);
  // A moved-from vector has no promised content, so clearing it makes sure that the next run
  // gathers into an empty list, also when this one fails.
  rows_.clear();
  for (auto& row : rows) {
    // Checked before each row, so a long run cannot build its whole map without the budget being
    // looked at.
    co_await check_budget_idle_output(profile);
    auto added = add_insert_document(documents, std::move(row), *node_, definition_);
    // Leaves before the store call, so one bad row means that none of the run's rows are written.
    if (!added) co_return co_await fail(std::string(kFailed) + added.error(), profile);
  }
  // The items were moved from one by one; their remains are dropped before the wait for the store.
  rows.clear();

  profile.set_store_executing();
  // Also called with an empty map when the run had no rows. The map is handed over, so nothing
  // below may read documents.
  auto written = co_await collection_->insert(std::move(documents), node_->strategy, node_->returning);
  profile.set_executing();
  if (!written) co_return co_await fail(std::string(kFailed) + written.error().message(), profile);

  for (auto& warning : written->warnings) {
    co_await context->add_warning(std::move(warning.text), std::move(warning.value));
  }
  // Warnings the store counted but did not list are added to the count of those not kept, so the
  // total stays right.
  if (written->warnings_not_listed != 0) context->add_warnings_not_kept(written->warnings_not_listed);
  // Comes before any row is sent: the write has happened, so its ids must be published even if the
  // consumer stops or restarts while rows go out.
  co_await publish_changed_ids(*context, std::move(written->ids));

  if (!node_->returning) co_return RunEnd::EndStream;
  co_return co_await emit(std::move(written->rows), profile, /*mark_sending=*/false);
}

}  // namespace zelto::zql::execution::modification
