#include "store/event.h"

#include <fmt/format.h>

namespace zelto::store::event {

const TransactionEvent::Started* DatabaseEvent::as_started() const noexcept {
  auto* t = transaction();
  return t ? std::get_if<TransactionEvent::Started>(&t->kind) : nullptr;
}
const TransactionEvent::Committed* DatabaseEvent::as_committed() const noexcept {
  auto* t = transaction();
  return t ? std::get_if<TransactionEvent::Committed>(&t->kind) : nullptr;
}
const TransactionEvent::RolledBack* DatabaseEvent::as_rolled_back() const noexcept {
  auto* t = transaction();
  return t ? std::get_if<TransactionEvent::RolledBack>(&t->kind) : nullptr;
}

std::uint64_t DatabaseEvent::txn_id() const noexcept {
  if (auto* m = modification()) return m->txn_id;
  return transaction()->txn_id();
}

std::string DatabaseEvent::debug() const {
  if (auto* m = modification()) {
    static constexpr const char* kKinds[] = {"Insert", "Update", "Remove"};
    return fmt::format("Modification({}, {}, {})", kKinds[static_cast<int>(m->kind)], m->txn_id,
                       m->collection ? *m->collection : "");
  }
  if (auto* s = as_started()) return fmt::format("Started({}, {})", s->originator.text(), s->txn_id);
  if (auto* c = as_committed()) return fmt::format("Committed({})", c->txn_id);
  return fmt::format("RolledBack({})", as_rolled_back()->txn_id);
}

CommitInfo CommitInfo::empty() { return CommitInfo{0, std::make_shared<const CollectionCommits>()}; }

void CommitInfo::record_commit(std::uint64_t commit_id, NameSet changed) {
  last_commit_id = commit_id;
  // A commit that changed no collection leaves the map as it is, without copying it.
  if (collection_commits && !changed.empty()) {
    // Copy on write: readers holding the old map keep it unchanged.
    auto map = std::make_shared<CollectionCommits>(*collection_commits);
    for (auto& name : changed) (*map)[name] = commit_id;
    collection_commits = std::move(map);
  }
}

}  // namespace zelto::store::event
