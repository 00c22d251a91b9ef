#pragma once
// A session's "documents_meta" table on the in-memory backend, with a runtime and a registry
// holding the parameter store, for the tests of the per-document records.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_in_memory/backend.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "store/doc_id_filter.h"
#include "sync_docs/metadata/database/cache_types.h"
#include "store_backend/metadata.h"
#include "types/ids/document_id.h"

namespace zelto::sync_docs::metadata::testing {

using store_backend::Bytes;

inline types::DocumentId doc(const std::string& text) { return types::DocumentId::from_trusted_str(text); }

inline store::doc_id_filter::DocIdFilter sized_filter(std::uint64_t max_capacity) {
  return store::doc_id_filter::DocIdFilter(
      store::doc_id_filter::QuotientFilter::create(0, max_capacity, 0.01).value());
}

// Every filter of both parties a copy of `prototype`.
inline DocIdFilters filters_of(const store::doc_id_filter::DocIdFilter& prototype) {
  auto five = [&] { return std::array{prototype, prototype, prototype, prototype, prototype}; };
  return DocIdFilters(five(), five());
}

class RecordsFixture : public ::testing::Test {
 protected:
  RecordsFixture() : backend_(backend_in_memory::Backend::create()) {}

  template <class T>
  T run(runtime::Task<T> task) {
    return instance_.run(std::move(task));
  }

  // A write transaction with the table created (or opened) in it.
  std::unique_ptr<store_backend::WriteTransaction> begin() {
    auto txn = run(backend_->write_transaction());
    EXPECT_TRUE(txn.has_value());
    auto entry = run((*txn)->table_entry("documents_meta"));
    auto table = run(entry->or_create());
    meta_.emplace(*table);
    return std::move(*txn);
  }
  void commit(std::unique_ptr<store_backend::WriteTransaction> txn) { ASSERT_TRUE(run(txn->commit()).has_value()); }

  const store_backend::Metadata& meta() const { return *meta_; }

  void put_raw(store_backend::WriteTransaction& txn, const store_backend::OwnedPath& path, const Bytes& value) {
    ASSERT_TRUE(run(meta().put_raw(txn, store_backend::Path(path), value)).has_value());
  }
  std::optional<Bytes> get_raw(store_backend::ReadTransaction& txn, const store_backend::OwnedPath& path) {
    auto v = run(meta().get_raw(txn, store_backend::Path(path)));
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  // Every (key, value) of the table.
  std::vector<store_backend::Row> rows(store_backend::ReadTransaction& txn) {
    auto s = run(txn.get_range(meta().table(), store_backend::KeyRange::all(), std::nullopt, false));
    auto all = run(s->collect());
    return all ? *all : std::vector<store_backend::Row>{};
  }

  backend_sqlite3::testing::Instance instance_;
  std::shared_ptr<backend_in_memory::Backend> backend_;
  std::optional<store_backend::Metadata> meta_;
};

}  // namespace zelto::sync_docs::metadata::testing
