// INSERT: every row of the run becomes one document, and the whole run is written with one store
// call under the statement's ON ID CONFLICT strategy. With RETURNING the written rows are sent
// on, in the store's order.
//
// Two rows with the same id in one run are read as if they were written one after the other:
// under FAIL the second is a conflict and the statement fails before anything is written; under
// the update strategies the later row is the one written; under the insert-if-absent strategies
// the earlier one stays.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "zql/execution/modification/modification_frame.h"
#include "types/ids/document_id.h"
#include "zql/value/item.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/insert_fields.h"
#include "zql_shared/mutators.h"

namespace zelto::zql::access {
class CollectionAccess;
}
namespace zelto::zql::plan::insert {
struct InsertOperator;
}

namespace zelto::zql::execution::modification {

// Adds the document of one row of the run to `documents`, a second row with the same id read as
// the strategy reads it; the failure's text when the row makes no document or, under FAIL,
// repeats an id.
std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::MapMutators>& documents,
                                                    value::Item row, const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition);

// The same for a document read where it lies (an INSERT's literal or argument), built from it
// without a copy of it first; the row of such a document adds exactly this.
std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::MapMutators>& documents,
                                                    const types::Value& document,
                                                    const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition);

// The same two for documents whose fields may stay where they lie: a document read where it lies
// is borrowed, when its fields need no conversion that can fail, and must then outlive the write.
std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::InsertFields>& documents,
                                                    value::Item row, const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition);
std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::InsertFields>& documents,
                                                    const types::Value& document,
                                                    const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition);
// The same for a document held as the CBOR bytes of its object (resolver::ArgumentDocuments),
// which outlive the write: the same fields and failures as for the object they decode to.
std::expected<void, std::string> add_insert_document(std::map<types::DocumentId, zql_shared::InsertFields>& documents,
                                                    const types::CheckedObject& object,
                                                    const plan::insert::InsertOperator& node,
                                                    const zql_shared::CrdtTypeDef& definition);
// The last for a document its owner gives up: the same fields and failures, and a new document
// built from it may take its values over. The document is then left for destruction only.
std::expected<void, std::string> add_given_up_insert_document(
    std::map<types::DocumentId, zql_shared::InsertFields>& documents, types::Value& document,
    const plan::insert::InsertOperator& node, const zql_shared::CrdtTypeDef& definition);

class InsertOperator final : public ModificationOperator {
 public:
  InsertOperator(std::shared_ptr<const plan::insert::InsertOperator> node,
                 std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input);

 private:
  std::string_view name() const noexcept override { return "insert"; }
  std::string_view log_target() const noexcept override;
  void gather(value::Item row) override { rows_.push_back(std::move(row)); }
  void drop_run() override { rows_.clear(); }
  runtime::Task<RunEnd> write(const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;

  std::shared_ptr<const plan::insert::InsertOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
  // The statement's declared field types, in the form payloads are built from.
  zql_shared::CrdtTypeDef definition_;
  std::vector<value::Item> rows_;
};

}  // namespace zelto::zql::execution::modification
