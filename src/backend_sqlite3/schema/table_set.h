#pragma once
// The handle of one opened key-value table, the name rule that guards SQL
// text, and the per-environment cache of opened handles.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelto::backend_sqlite3 {

class TableSet {
 public:
  TableSet(std::string name, bool indexed, bool collection)
      : name_(std::make_shared<const std::string>(std::move(name))), indexed_(indexed || collection), collection_(collection) {}

  // ASCII letters, digits and "_" only, and not beginning with "idx_" or
  // "___" (the backend's own index objects). Checked before a name is ever
  // written into SQL text, where names appear unquoted.
  static bool is_valid_name(std::string_view name) noexcept;

  const std::string& name() const noexcept { return *name_; }
  // The table has an `s` (commit id) column.
  bool indexed() const noexcept { return indexed_; }
  bool is_commit_id_indexed() const noexcept { return indexed_; }
  // The table has a `tombstone` column.
  bool collection() const noexcept { return collection_; }

  TableSet with_indexed() const {
    TableSet t = *this;
    t.indexed_ = true;
    return t;
  }

  friend bool operator==(const TableSet& a, const TableSet& b) noexcept {
    return *a.name_ == *b.name_ && a.indexed_ == b.indexed_ && a.collection_ == b.collection_;
  }

 private:
  std::shared_ptr<const std::string> name_;
  bool indexed_;
  bool collection_;
};

// Table names hashed from a random key of each map's own, so that names chosen to collide do not
// make the caches' lookups slow; both are looked up by view.
struct KeyedNameHash {
  KeyedNameHash();
  std::size_t seed;
  std::size_t operator()(std::string_view s) const noexcept;
  using is_transparent = void;
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Opened handles by name, valid for one SQLite schema version. Locks are
// held for one map operation only.
class TableCache {
 public:
  TableCache();

  // The cached handle when `schema_version` is the cache's version.
  std::optional<TableSet> get(std::string_view name, std::int32_t schema_version) const;
  // Same version: insert (replacing). Newer version: start over at that
  // version with only this entry. Older version: ignored.
  void insert(std::string_view name, TableSet table, std::int32_t schema_version);

  std::int32_t schema_version() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, TableSet, KeyedNameHash, NameEq> map_;
  std::int32_t version_ = 0;
};

// The statement texts that write one document row of a collection table, for a live row ([0])
// and a removed one ([1]): the rewrite of a row that is there in the same state, and the
// replacement otherwise. They depend on the table's name only.
struct DocumentWriteTexts {
  std::string update_in_place[2];
  std::string put[2];
};

// The document write texts by table name, made once per table and environment instead of on
// every write. Locks are held for one map operation only.
class DocumentWriteTextCache {
 public:
  // An environment that ever saw more tables than this starts the cache over.
  static constexpr std::size_t kMaxTables = 1024;

  std::shared_ptr<const DocumentWriteTexts> get(std::string_view name) const;
  void insert(std::string_view name, std::shared_ptr<const DocumentWriteTexts> texts);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const DocumentWriteTexts>, KeyedNameHash, NameEq> map_;
};

}  // namespace zelto::backend_sqlite3
