/*
 * Decides which table names may appear in SQL text, and keeps two in-memory maps by name: opened
 * handles and document write texts. Lookups share a map's lock and inserts take it exclusively.
 * Handles are dropped when a newer schema version arrives, while the texts carry no version and
 * are bounded by count.
 */
#include "backend_sqlite3/schema/table_set.h"

#include <mutex>

#include "runtime/random_seed.h"

namespace zelto::backend_sqlite3 {

bool TableSet::is_valid_name(std::string_view name) noexcept {
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  if (name.starts_with("idx_") || name.starts_with("___")) return false;
  return true;
}

KeyedNameHash::KeyedNameHash() : seed(static_cast<std::size_t>(runtime::random_seed())) {}

std::size_t KeyedNameHash::operator()(std::string_view s) const noexcept {
  // FNV-1a over the bytes, started from the environment's random key.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Multiplication carries differences only towards higher bits; this folds the high bits back
  // into the low ones.
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

TableCache::TableCache() : map_(8) {}

std::optional<TableSet> TableCache::get(std::string_view name, std::int32_t schema_version) const {
  std::shared_lock lk(mu_);
  if (schema_version != version_) return std::nullopt;
  auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void TableCache::insert(std::string_view name, TableSet table, std::int32_t schema_version) {
  std::unique_lock lk(mu_);
  // A caller still holding an older schema version must not overwrite handles cached for a newer
  // one.
  if (schema_version < version_) return;
  if (schema_version > version_) {
    version_ = schema_version;
    map_.clear();
  }
  map_.insert_or_assign(std::string(name), std::move(table));
}

std::int32_t TableCache::schema_version() const {
  std::shared_lock lk(mu_);
  return version_;
}

std::size_t TableCache::size() const {
  std::shared_lock lk(mu_);
  return map_.size();
}

// The returned pointer shares ownership, so the texts stay valid after a later insert clears the
// map.
std::shared_ptr<const DocumentWriteTexts> DocumentWriteTextCache::get(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : it->second;
}

void DocumentWriteTextCache::insert(std::string_view name, std::shared_ptr<const DocumentWriteTexts> texts) {
  std::unique_lock lk(mu_);
  // Tested before inserting, so the map never exceeds kMaxTables; at the limit, even replacing a
  // known name clears it first.
  if (map_.size() >= kMaxTables) map_.clear();
  map_.insert_or_assign(std::string(name), std::move(texts));
}

}  // namespace zelto::backend_sqlite3
