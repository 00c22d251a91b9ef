/*
 * Collects the ids selected by a run in a sorted map, hands them to the store in one call and,
 * with RETURNING, sends back the rows kept beside them. gather fills the map row by row, write
 * reads it at the end of the run, and removed_rows empties it while building the output. Warnings
 * and changed ids are recorded only once the store call has succeeded, and before the first row is
 * sent.
 */
#include "zql/execution/modification/remove.h"

#include <string>
#include <utility>
#include <vector>

#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/plan/modification/remove.h"

namespace zelto::zql::execution::modification {

namespace {

constexpr std::string_view kTarget = "zql::execution::remove";
constexpr std::string_view kFailed = "Remove failed: ";

}  // namespace

void add_removal(Removals& removals, value::Item row, bool returning) {
  // Taken first, because the row may be moved from below.
  types::DocumentId id = row.id();
  std::optional<value::Item> kept;
  if (returning) kept = std::move(row);
  // A repeated id overwrites its entry: b with v 1, then b with v 2, leaves one entry holding v 2.
  removals.insert_or_assign(std::move(id), std::move(kept));
}

std::vector<value::Item> removed_rows(Removals& removals, const std::vector<types::DocumentId>& removed) {
  std::vector<value::Item> rows;
  rows.reserve(removed.size());
  for (const auto& id : removed) {
    auto entry = removals.find(id);
    // Skips an id that was not gathered, one noted without its row, and a repeated report, whose
    // entry is already erased.
    if (entry == removals.end() || !entry->second) continue;
    rows.push_back(std::move(*entry->second));
    removals.erase(entry);
  }
  removals.clear();
  return rows;
}

RemoveOperator::RemoveOperator(std::shared_ptr<const plan::remove::RemoveOperator> node,
                               std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                               ReceiverPtr input)
    : ModificationOperator(node->id, std::move(output), std::move(input)),
      node_(std::move(node)),
      collection_(std::move(collection)) {}

std::string_view RemoveOperator::log_target() const noexcept { return kTarget; }

void RemoveOperator::gather(value::Item row) { add_removal(removals_, std::move(row), node_->returning); }

runtime::Task<RunEnd> RemoveOperator::write(const std::shared_ptr<ExecutionContext>& context,
                                            request::OpProfileData& profile) {
  if (removals_.empty()) co_return RunEnd::EndStream;
  profile.set_executing();
  std::vector<types::DocumentId> ids;
  ids.reserve(removals_.size());
  // The keys are copied, since removed_rows still needs the map after the store call.
  for (const auto& [id, row] : removals_) ids.push_back(id);

  profile.set_store_executing();
  auto removed = co_await collection_->remove(std::move(ids), node_->mode);
  profile.set_executing();
  if (!removed) co_return co_await fail(std::string(kFailed) + removed.error().message(), profile);

  for (auto& warning : removed->warnings) {
    co_await context->add_warning(std::move(warning.text), std::move(warning.value));
  }
  co_await publish_changed_ids(*context, removed->ids);

  if (!node_->returning) co_return RunEnd::EndStream;
  co_return co_await emit(removed_rows(removals_, removed->ids), profile, /*mark_sending=*/true);
}

}  // namespace zelto::zql::execution::modification
