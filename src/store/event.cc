/*
 * Reads the store's events and keeps the sorted containers that tell which commit last changed a
 * collection. For each commit, record_commit takes the changed names as a NameSet, copies the
 * current CollectionCommits, writes the commit id under those names and puts the copy in place of
 * the old map. Both containers are ordered by name_less and searched by bisection, so an entry
 * placed in any other order could be missed by a lookup.
 */
#include "store/event.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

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
  // The event is either a modification or a transaction event, so transaction() is not null here.
  return transaction()->txn_id();
}

std::string DatabaseEvent::debug() const {
  if (auto* m = modification()) {
    // Indexed by the value of Kind, so the order must follow the enumerators: Remove is 2.
    static constexpr const char* kKinds[] = {"Insert", "Update", "Remove"};
    return fmt::format("Modification({}, {}, {})", kKinds[static_cast<int>(m->kind)], m->txn_id,
                       m->collection ? *m->collection : "");
  }
  if (auto* s = as_started()) return fmt::format("Started({}, {})", s->originator.text(), s->txn_id);
  if (auto* c = as_committed()) return fmt::format("Committed({})", c->txn_id);
  // Started and Committed are ruled out by now, so as_rolled_back() is not null.
  return fmt::format("RolledBack({})", as_rolled_back()->txn_id);
}

namespace {
// Null before every name, names by their text.
bool name_less(const SharedName& a, const SharedName& b) noexcept {
  // True only for a null before a name. Two nulls are not less than each other, as a strict
  // ordering needs.
  if (!a || !b) return !a && b;
  return *a < *b;
}
}  // namespace

NameSet::NameSet(std::initializer_list<SharedName> names) {
  for (const auto& name : names) insert(name);
}

bool NameSet::insert(SharedName name) {
  auto it = std::ranges::lower_bound(names_, name, name_less);
  // lower_bound stops at the first name not less than the new one, so an equal name can only be
  // here.
  if (it != names_.end() && SharedNameEq()(*it, name)) return false;
  names_.insert(it, std::move(name));
  return true;
}

bool NameSet::contains(const SharedName& name) const noexcept {
  auto it = std::ranges::lower_bound(names_, name, name_less);
  return it != names_.end() && SharedNameEq()(*it, name);
}

bool NameSet::contains_text(std::string_view name) const noexcept {
  // A null entry counts as less than any text, so the search passes over it even for "".
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const SharedName& a, std::string_view b) { return !a || *a < b; });
  return it != names_.end() && *it && **it == name;
}

CollectionCommits::const_iterator CollectionCommits::find(const SharedName& name) const noexcept {
  auto it = std::ranges::lower_bound(entries_, name, name_less, &value_type::first);
  if (it == entries_.end() || !SharedNameEq()(it->first, name)) return entries_.end();
  return it;
}

std::uint64_t CollectionCommits::at(const SharedName& name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no commit changed the collection");
  return it->second;
}

void CollectionCommits::set(const SharedName& name, std::uint64_t commit_id) {
  auto it = std::ranges::lower_bound(entries_, name, name_less, &value_type::first);
  if (it != entries_.end() && SharedNameEq()(it->first, name)) {
    it->second = commit_id;
  } else {
    // The place found is where the name belongs, so inserting there keeps the entries sorted.
    entries_.emplace(it, name, commit_id);
  }
}

CommitInfo CommitInfo::empty() { return CommitInfo{0, std::make_shared<const CollectionCommits>()}; }

void CommitInfo::record_commit(std::uint64_t commit_id, NameSet changed) {
  // The id moves even when there is no map or no name to record.
  last_commit_id = commit_id;
  // A commit that changed no collection leaves the map as it is, without copying it.
  if (collection_commits && !changed.empty()) {
    // Copy on write: readers holding the old map keep it unchanged.
    auto map = std::make_shared<CollectionCommits>(*collection_commits);
    for (auto& name : changed) map->set(name, commit_id);
    collection_commits = std::move(map);
  }
}

}  // namespace zelto::store::event
