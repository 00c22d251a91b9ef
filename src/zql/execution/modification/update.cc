/*
 * Turns the rows gathered in a run into pairs of row and field mutators, then passes all pairs to
 * the store in one call. For each row write calls row_mutators, which picks a view of the
 * document, stored or plain, and resolves the statement's mutations against it through
 * mutators_for. A row without an object is left out, while a failed mutation ends the statement
 * before the store is reached. The rows the store gives back supply the changed ids and, with
 * RETURNING, the output.
 */
#include "zql/execution/modification/update.h"

#include <optional>
#include <string>
#include <utility>

#include "logging/log.h"
#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/plan/modification/update.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/records/parsed.h"
#include "zql/resolver/statements/update_resolve.h"
#include "zql/value/item.h"
#include "zql_shared/eval_document.h"

namespace zelto::zql::execution::modification {

namespace {

constexpr std::string_view kTarget = "zql::execution::update";
constexpr std::string_view kUpdateFailed = "Update failed: ";

// A stored document as the plain object its row shows, built only when an assignment reads it:
// most assignments set values that do not read the document, and building the object decodes
// all of it.
class StoredObjectDocument final : public zql_shared::EvalDocument<zql_shared::EvalError> {
 public:
  // Only a reference is kept, so the stored document must outlive this object. row_mutators meets
  // this by using a temporary that is gone before the row is changed.
  explicit StoredObjectDocument(const value::ScanItem::Document& stored) : stored_(stored) {}

  std::expected<types::EvalValue<types::Value>, zql_shared::EvalError> get_document_id() const override {
    return object().get_document_id();
  }
  std::expected<types::EvalValue<types::Value>, zql_shared::EvalError> materialize_crdt_path(
      std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
      zql_shared::OnUnknownType rule) const override {
    return object().materialize_crdt_path(path, declared, rule);
  }

 private:
  // Decodes on the first call and answers later ones from the two mutable members, which lets the
  // const overrides build lazily. object_ is filled first because document_ is built from it, and
  // a set document_ marks both as ready.
  const zql_shared::ObjectEvalDocument& object() const {
    if (!document_) {
      object_ = value::document_value_object(stored_);
      document_.emplace(*object_);
    }
    return *document_;
  }

  const value::ScanItem::Document& stored_;
  mutable std::optional<types::Value::Object> object_;
  mutable std::optional<zql_shared::ObjectEvalDocument> document_;
};

// Both kinds of row come through here, so a stored document and a plain object are resolved with
// the same flags and parameters. An error is reduced to its text, to which write adds the prefix.
std::expected<zql_shared::MapMutators, std::string> mutators_for(
    const zql_shared::EvalDocument<zql_shared::EvalError>& document, const plan::update::UpdateOperator& node,
    const zql_shared::CrdtTypeDef& definition, const std::map<std::string, types::Value, std::less<>>& parameters) {
  auto mutators = resolver::modification::from_document_mutators(
      &document, node.mutators, parameters, zql_shared::CrdtMapRef(definition),
      node.mutation_flags.unknown_as_latest_variant, node.mutation_flags.object_default_map);
  if (!mutators) return std::unexpected(std::string(mutators.error().message()));
  return std::move(*mutators);
}

}  // namespace

std::expected<std::optional<zql_shared::MapMutators>, std::string> row_mutators(
    const plan::update::UpdateOperator& node, const zql_shared::CrdtTypeDef& definition,
    const std::map<std::string, types::Value, std::less<>>& parameters, value::Item& row) {
  // A stored document under the alias always shows as an object.
  if (const value::ScanItem* part = row.find(node.alias); part != nullptr && part->if_document() != nullptr) {
    auto mutators = mutators_for(StoredObjectDocument(*part->if_document()), node, definition, parameters);
    if (!mutators) return std::unexpected(std::move(mutators.error()));
    // Done after the mutators are built, since part points into the row and must not be used once
    // the row changes. On a failure the row is left as it was.
    row.unnest(node.alias);
    return std::optional<zql_shared::MapMutators>(std::move(*mutators));
  }
  auto selected = row.field_as_value(node.alias);
  // A missing value and one that is not an object both give null here, so a scalar 5 under the
  // alias is skipped just like a row without that alias.
  const types::Value::Object* object = selected ? selected->if_object() : nullptr;
  if (object == nullptr) {
    // Rows that reach here without a document (an outer join's missing side, a projected
    // scalar) are not an error of the statement; the log keeps a trace without their content.
    ZLOG_DEBUG(kTarget, "skipped row without an object under the alias", logging::redacted("id", row.id()),
               logging::schema_name("alias", node.alias));
    // Success with an empty optional tells write to skip the row; an unexpected value would end
    // the statement.
    return std::optional<zql_shared::MapMutators>();
  }
  auto mutators = mutators_for(zql_shared::ObjectEvalDocument(*object), node, definition, parameters);
  if (!mutators) return std::unexpected(std::move(mutators.error()));
  row.unnest(node.alias);
  return std::optional<zql_shared::MapMutators>(std::move(*mutators));
}

// The base is initialised first, so node->id is read before node is moved. definition_ has to read
// node_, because node is null by then, and so relies on node_ being declared before it.
UpdateOperator::UpdateOperator(std::shared_ptr<const plan::update::UpdateOperator> node,
                               std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                               ReceiverPtr input)
    : ModificationOperator(node->id, std::move(output), std::move(input)),
      node_(std::move(node)),
      collection_(std::move(collection)),
      definition_(resolver::collection::to_type_def(node_->def)) {}

std::string_view UpdateOperator::log_target() const noexcept { return kTarget; }

runtime::Task<RunEnd> UpdateOperator::write(const std::shared_ptr<ExecutionContext>& context,
                                            request::OpProfileData& profile) {
  if (rows_.empty()) co_return RunEnd::EndStream;
  profile.set_executing();
  const zql::Parameters parameters(context->arguments().begin(), context->arguments().end());
  std::vector<std::pair<value::Item, zql_shared::MapMutators>> updates;
  updates.reserve(rows_.size());
  // Moved to a local so that rows_ is already empty if the loop returns early.
  auto rows = std::move(rows_);
  rows_.clear();
  for (auto& row : rows) {
    // Asked for every row, because building mutators has no other suspension point on the way to
    // the next row.
    co_await check_budget_idle_output(profile);
    auto mutators = row_mutators(*node_, definition_, parameters, row);
    // Returning here discards the updates built so far: a bad second row also keeps the first from
    // being written.
    if (!mutators) co_return co_await fail(std::string(kUpdateFailed) + mutators.error(), profile);
    if (!*mutators) continue;
    updates.emplace_back(std::move(row), std::move(**mutators));
  }
  rows.clear();

  profile.set_store_executing();
  // Called even when every row was skipped, then with an empty list; only a run without rows
  // returns before this.
  auto updated = co_await collection_->update(std::move(updates), node_->returning);
  profile.set_executing();
  if (!updated) co_return co_await fail(std::string(kUpdateFailed) + updated.error().message(), profile);

  std::vector<types::DocumentId> ids;
  ids.reserve(updated->size());
  // The ids are read here because emit moves the rows away below.
  for (const auto& row : *updated) ids.push_back(row.id());
  co_await publish_changed_ids(*context, std::move(ids));

  if (!node_->returning) co_return RunEnd::EndStream;
  co_return co_await emit(std::move(*updated), profile, /*mark_sending=*/false);
}

}  // namespace zelto::zql::execution::modification
