#pragma once
// The events of the store's commit-ordered channel, and the commit information that committed
// transactions update.
//
// A write transaction's Started event, its modification events and its Committed or RolledBack
// event leave in commit order: no event of the next writer comes before the previous writer's
// terminating event.
#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>
#include <variant>

#include "store_write_transaction_context/write_transaction_context.h"
#include "time/instant.h"
#include "types/ids/document_id.h"

namespace zelto::store::document {
class Document;
}

namespace zelto::store::event {

using SharedName = std::shared_ptr<const std::string>;

struct SharedNameEq {
  bool operator()(const SharedName& a, const SharedName& b) const noexcept {
    if (!a || !b) return a == b;
    return *a == *b;
  }
};
// A set of collection names, each held once as a shared string, sorted by name (a null name
// first). A transaction changes a handful of collections, held inline up to kInline: naming one,
// as every write does, allocates nothing.
class NameSet {
 public:
  static constexpr std::size_t kInline = 4;
  using Names = boost::container::small_vector<SharedName, kInline>;
  using const_iterator = Names::const_iterator;

  NameSet() = default;
  NameSet(std::initializer_list<SharedName> names);

  // False when the name was there already.
  bool insert(SharedName name);
  bool contains(const SharedName& name) const noexcept;
  // The same for a name given as text, without a shared string made for it; never the null name.
  bool contains_text(std::string_view name) const noexcept;
  const_iterator begin() const noexcept { return names_.begin(); }
  const_iterator end() const noexcept { return names_.end(); }
  std::size_t size() const noexcept { return names_.size(); }
  bool empty() const noexcept { return names_.empty(); }
  void clear() noexcept { names_.clear(); }

 private:
  Names names_;
};

// One change to one document of a named collection, made by a write transaction.
struct ModificationEvent {
  enum class Kind : std::uint8_t { Insert, Update, Remove };
  Kind kind = Kind::Insert;
  std::uint64_t txn_id = 0;
  SharedName collection;
  types::DocumentId id;
  // The new document for Insert and Update; none for Remove (also eviction).
  std::shared_ptr<const document::Document> document;
};

struct TransactionEvent {
  struct Started {
    store_write_transaction_context::TxnOriginator originator;
    std::uint64_t txn_id = 0;
  };
  struct Committed {
    std::uint64_t txn_id = 0;
    time::Instant committed_at;
  };
  struct RolledBack {
    std::uint64_t txn_id = 0;
  };
  std::variant<Started, Committed, RolledBack> kind;

  std::uint64_t txn_id() const noexcept {
    return std::visit([](const auto& k) { return k.txn_id; }, kind);
  }
};

class DatabaseEvent {
 public:
  DatabaseEvent(ModificationEvent m) : v_(std::move(m)) {}
  DatabaseEvent(TransactionEvent t) : v_(std::move(t)) {}

  static DatabaseEvent started(store_write_transaction_context::TxnOriginator o, std::uint64_t id) {
    return TransactionEvent{TransactionEvent::Started{std::move(o), id}};
  }
  static DatabaseEvent committed(std::uint64_t id, time::Instant at) {
    return TransactionEvent{TransactionEvent::Committed{id, at}};
  }
  static DatabaseEvent rolled_back(std::uint64_t id) { return TransactionEvent{TransactionEvent::RolledBack{id}}; }

  const ModificationEvent* modification() const noexcept { return std::get_if<ModificationEvent>(&v_); }
  const TransactionEvent* transaction() const noexcept { return std::get_if<TransactionEvent>(&v_); }
  const TransactionEvent::Started* as_started() const noexcept;
  const TransactionEvent::Committed* as_committed() const noexcept;
  const TransactionEvent::RolledBack* as_rolled_back() const noexcept;
  // The id of the transaction the event belongs to.
  std::uint64_t txn_id() const noexcept;

  // "Modification(Insert, 3, coll)", "Started(User, 3)", "Committed(3)", "RolledBack(3)".
  std::string debug() const;

 private:
  std::variant<ModificationEvent, TransactionEvent> v_;
};

// Per collection, the id of the last commit that changed it, sorted by name (a null name first).
// An instance has a handful of collections, and they are held inline up to kInline: copying the
// map, which every commit does, is then the one allocation of its shared block.
class CollectionCommits {
 public:
  static constexpr std::size_t kInline = 8;
  using value_type = std::pair<SharedName, std::uint64_t>;
  using Entries = boost::container::small_vector<value_type, kInline>;
  using const_iterator = Entries::const_iterator;

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator find(const SharedName& name) const noexcept;
  // The id of `name`'s last commit; std::out_of_range when no commit changed it.
  std::uint64_t at(const SharedName& name) const;
  // Records `commit_id` as `name`'s last commit.
  void set(const SharedName& name, std::uint64_t commit_id);

 private:
  Entries entries_;
};

// The last commit id, and per collection the id of the last commit that changed it. The map is
// shared copy-on-write, so a snapshot taken earlier keeps reading what it read.
struct CommitInfo {
  using CollectionCommits = event::CollectionCommits;

  std::uint64_t last_commit_id = 0;
  // None means the changed collections of a commit cannot be told.
  std::shared_ptr<const CollectionCommits> collection_commits;

  static CommitInfo empty();
  void record_commit(std::uint64_t commit_id, NameSet changed);
};

}  // namespace zelto::store::event
