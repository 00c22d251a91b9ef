/*
 * Lets tests work on tables directly, without opening a store. TablesTest starts transactions on
 * an in-memory backend and blocks on its own runtime until each task ends. A document made by doc
 * is serialized by row and stored by put under its id, while put_raw takes the key and value as
 * given, so that a test can plant rows that do not decode. Rows reach later readers only once the
 * test commits the transaction it wrote them in. MetricsSeen is independent of this and watches
 * the process-wide recorder.
 */
#pragma once
// A fixture for the tests of collection tables, the document cache and the protocol flags: an
// in-memory backend, a runtime to run tasks on, and stored rows written as the store writes them.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend_in_memory/backend.h"
#include "crdt/causal/actor_id.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"
#include "runtime/test_util.h"
#include "store/document.h"
#include "types/value/value.h"

namespace zelto::lume_peer_store::testing {

inline types::DocumentId id(std::string_view text) { return types::DocumentId::from_trusted_str(text); }

// All documents come from the same actor; they differ only in id and body.
inline store::document::Document doc(std::string_view text_id, std::string_view body_json = R"({"n": 1})") {
  auto body = types::Value::from_json_str(body_json);
  EXPECT_TRUE(body.has_value());
  auto d = store::document::Document::new_with(id(text_id), crdt::ActorId::from_siteid64_epoch64(1, 1), *body);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

inline store_backend::Bytes row(const store::document::Document& d) {
  auto b = d.serialize_latest_version_state(false);
  EXPECT_TRUE(b.has_value());
  return *b;
}

// A metrics registry that receives every update of the process-wide recorder while it lives.
class MetricsSeen {
 public:
  // The registry already exists here, since member initializers run before the constructor's body.
  // The registration is kept because the destructor needs it to unregister.
  MetricsSeen() { registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(registry_); }
  ~MetricsSeen() { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }
  // A copy would unregister the same registration a second time.
  MetricsSeen(const MetricsSeen&) = delete;
  MetricsSeen& operator=(const MetricsSeen&) = delete;

  // Labels are part of the key, so a lookup has to give the labels the metric was recorded with.
  static zelto::metrics::Key key(const zelto::metrics::MetricInfo& info,
                                 std::vector<std::pair<std::string, std::string>> labels) {
    std::vector<zelto::metrics::Label> ls;
    for (auto& [k, v] : labels) ls.emplace_back(k, v);
    return info.key.with_labels(std::move(ls));
  }
  // A counter that was never recorded reads as 0, so a test can compare without a special case for
  // the first increment.
  std::uint64_t counter(const zelto::metrics::MetricInfo& info,
                        std::vector<std::pair<std::string, std::string>> labels) const {
    auto s = registry_->counter(key(info, std::move(labels)));
    return s ? s->value : 0;
  }
  // Unlike a counter, a gauge that was never set gives none, which keeps it apart from one set to
  // 0.
  std::optional<double> gauge(const zelto::metrics::MetricInfo& info,
                              std::vector<std::pair<std::string, std::string>> labels) const {
    auto s = registry_->gauge(key(info, std::move(labels)));
    if (!s) return std::nullopt;
    return s->value;
  }

 private:
  std::shared_ptr<zelto::metrics::MetricsRegistry> registry_ = zelto::metrics::MetricsRegistry::create();
  zelto::metrics::ExporterRegistration registration_{};
};

class TablesTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_.handle().block_on(std::move(t));
  }
  // The value of a task that must succeed.
  template <class T, class E>
  T ok(runtime::Task<std::expected<T, E>> t) {
    auto r = run(std::move(t));
    if (!r) {
      // Records the error's text as a test failure; the throw then leaves the test, because there
      // is no value to return.
      ADD_FAILURE() << r.error().debug();
      throw std::runtime_error("failed");
    }
    // A task such as a commit has no value to move out, so the return is compiled only for other
    // types.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::unique_ptr<store_backend::WriteTransaction> write() { return ok(backend_->write_transaction()); }
  std::unique_ptr<store_backend::ReadTransaction> read() { return ok(backend_->read_transaction()); }

  // Writes the document as its collection's row (creating the table), tombstoned when asked.
  void put(store_backend::WriteTransaction& txn, std::string_view collection, store::document::Document d,
           bool tombstone = false) {
    // A tombstone is marked in two places: in the document's own state, which must change before
    // it is serialized, and in the flag passed to the backend with the row.
    if (tombstone) {
      EXPECT_TRUE(d.as_crdt_mut().delete_document().has_value());
    }
    // The form without a cache: the table is created inside the caller's transaction and goes away
    // with it if that is rolled back.
    auto table = ok(collection_tables::ensure_collection_table(txn, collection));
    auto bytes = row(d);
    ok(txn.put(table, d.id().bytes(), bytes, tombstone));
  }
  // Writes raw bytes under a raw key.
  void put_raw(store_backend::WriteTransaction& txn, std::string_view collection, store_backend::ByteView key,
               store_backend::ByteView value) {
    auto table = ok(collection_tables::ensure_collection_table(txn, collection));
    // The row is stored as a live one, whatever its bytes are.
    ok(txn.put(table, key, value, false));
  }

  // Declared before the backend, so the runtime is destroyed after the fixture's hold on it ends.
  runtime::Runtime rt_ = runtime::testing::make_runtime();
  std::shared_ptr<backend_in_memory::Backend> backend_ = backend_in_memory::Backend::create();
};

}  // namespace zelto::lume_peer_store::testing
