#include "zql/execution/relational/streaming/distinct.h"

#include <algorithm>
#include <utility>

#include "types/value/value_hash.h"
#include "types/value/value_ord.h"
#include "zql/request/request.h"
#include "zql/execution/relational/streaming/projection.h"
#include "zql/plan/relational/distinct.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

namespace distinct {
std::uint64_t hash_value_ord(const types::Value& value) { return types::stable_hash_xxh3_64(value); }
}  // namespace distinct

namespace {

bool same_content(const value::ScanItem& a, const value::ScanItem& b) {
  const auto* da = a.if_document();
  const auto* db = b.if_document();
  if (da != nullptr || db != nullptr) {
    return da != nullptr && db != nullptr && da->id == db->id && da->document == db->document;
  }
  return a.if_materialised()->value == b.if_materialised()->value;
}

bool same_row(const std::vector<value::Item::Part>& parts, const types::DocumentId& id, const value::Item& row) {
  if (!std::ranges::equal(id.bytes(), row.id().bytes())) return false;
  return std::ranges::equal(parts, row.parts(), [](const value::Item::Part& a, const value::Item::Part& b) {
    return a.first == b.first && same_content(a.second, b.second);
  });
}

}  // namespace

DistinctOperator::DistinctOperator(std::shared_ptr<const plan::distinct::DistinctOperator> node, SenderPtr output,
                                   ReceiverPtr input)
    : StreamingOperator(node->id, std::move(output), std::move(input)), node_(std::move(node)) {}

bool DistinctSet::first(const value::Item& row) {
  auto projected = row.field_as_value(kProjectionField);
  if (projected && projected->if_object() != nullptr) {
    auto& entries = seen_[distinct::hash_value_ord(*projected)];
    for (const auto& entry : entries) {
      // Equal as ValueOrd keys are.
      const auto* value = std::get_if<types::Value>(&entry);
      if (value != nullptr && types::old_builder_query_collate(*value, *projected) == 0) return false;
    }
    entries.emplace_back(std::move(*projected));
    return true;
  }
  auto& entries = seen_[row.cheap_hash()];
  for (const auto& entry : entries) {
    const auto* seen_row = std::get_if<RowEntry>(&entry);
    if (seen_row != nullptr && same_row(seen_row->parts, seen_row->id, row)) return false;
  }
  entries.emplace_back(RowEntry{row.parts(), row.id()});
  return true;
}

runtime::Task<SendOutcome> DistinctOperator::do_row(value::Item item, const std::shared_ptr<ExecutionContext>&,
                                                   request::OpProfileData& profile) {
  if (!seen_.first(item)) co_return SendOutcome::Delivered;
  co_return co_await send_row(std::move(item), profile);
}

}  // namespace zelto::zql::execution::relational
