/*
 * Runs the shared conformance suite on the in-memory backend, then tests what is particular to it:
 * snapshots that miss later tables, streams that outlast changes and their transaction, clones
 * over one store, and opening through the builder. The fixture blocks on its own runtime to turn
 * each task into a plain value, so the tests read as straight-line code although the interface is
 * made of coroutines.
 */
#include "backend_in_memory/backend.h"

#include <gtest/gtest.h>

#include "store_backend/conformance_test_suite.h"

namespace zelto::store_backend::testing {
namespace {
runtime::Task<BackendUnderTest> make_in_memory() { co_return BackendUnderTest{backend_in_memory::Backend::create(), nullptr}; }
}  // namespace

INSTANTIATE_TEST_SUITE_P(InMemory, BackendConformance, ::testing::Values(BackendFactory{"in_memory", make_in_memory}),
                         BackendFactoryName());

}  // namespace zelto::store_backend::testing

#include "runtime/test_util.h"
#include "store_backend/builder.h"

namespace zelto::backend_in_memory {
namespace {

using store_backend::as_bytes;
using store_backend::BackendErrorKind;
using store_backend::KeyRange;

static_assert(store_backend::BackendType<Backend>);

class InMemoryTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_.handle().block_on(std::move(t));
  }
  // Unwraps a result that must succeed. A failure is recorded with its debug text and then thrown,
  // since a helper that returns a value cannot use a fatal assertion; the throw ends the test
  // before it works with a missing value.
  template <class T>
  T ok(runtime::Task<store_backend::Result<T>> t) {
    auto r = run(std::move(t));
    if (!r) {
      ADD_FAILURE() << r.error().debug();
      throw std::runtime_error("failed");
    }
    // A void result has no value to move out, so that case must not even be compiled.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  template <class T>
  BackendErrorKind err_kind(runtime::Task<store_backend::Result<T>> t) {
    auto r = run(std::move(t));
    if (r) throw std::runtime_error("succeeded");
    return r.error().kind();
  }
  // Drains the stream in its own order. An error becomes a last "error" entry, so the comparison
  // with the expected keys fails and shows how far the stream got.
  std::vector<std::string> keys(store_backend::RowStream s) {
    std::vector<std::string> out;
    while (auto item = run(s.next())) {
      if (!*item) {
        out.push_back("error");
        break;
      }
      out.emplace_back((*item)->key.begin(), (*item)->key.end());
    }
    return out;
  }
  // The fixture outlives the locals of a test body, so transactions and streams are destroyed
  // while this runtime still exists.
  runtime::Runtime rt_ = runtime::testing::make_runtime();
};

using V = std::vector<std::string>;

TEST_F(InMemoryTest, SnapshotsDoNotSeeTablesCreatedLater) {
  auto backend = Backend::create();
  auto r = ok(backend->read_transaction());
  auto w = ok(backend->write_transaction_no_timeout());
  auto t = ok(w->create_table("later", false));
  ok(w->put(t, as_bytes("k"), as_bytes("v"), false));
  ok(w->commit());
  // Goes through `run` because the error is the expected outcome: `t` names a table that is
  // already committed, but `r` took its snapshot before that table existed.
  auto e = run(r->get_range(t, KeyRange::all(), std::nullopt, std::nullopt));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), BackendErrorKind::TableNotFound);
  EXPECT_FALSE(ok(r->open_table("later")).has_value());
  // A transaction begun after the commit takes the newly published map, and the same handle now
  // works.
  auto r2 = ok(backend->read_transaction());
  EXPECT_EQ(keys(ok(r2->get_range(t, KeyRange::all(), std::nullopt, std::nullopt))), V{"k"});
}

// A stream reads the state it started on while its own transaction goes on writing: changes
// build new nodes and never touch the ones the stream walks.
TEST_F(InMemoryTest, StreamsOfAWriteTransactionKeepTheirState) {
  auto backend = Backend::create();
  auto w = ok(backend->write_transaction_no_timeout());
  auto t = ok(w->create_table("scan", false));
  std::vector<store_backend::PutEntry> rows;
  // Starting at 1000 keeps every number four digits wide, so byte order matches numeric order:
  // k1000 to k1199.
  for (int i = 0; i < 200; ++i) rows.push_back({store_backend::to_bytes("k" + std::to_string(1000 + i)), {}, false});
  ok(w->put_batch(t, rows));
  auto s = ok(w->get_range(t, KeyRange::all(), std::nullopt, std::nullopt));
  // Reading one row first puts the stream midway when the table is cleared, which leaves 200 - 1 =
  // 199 rows for it to deliver.
  auto first = run(s.next());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(ok(w->clear(t)), 200u);
  ok(w->put(t, as_bytes("k0"), as_bytes("new"), false));
  auto rest = keys(std::move(s));
  EXPECT_EQ(rest.size(), 199u);
  EXPECT_EQ(keys(ok(w->get_range(t, KeyRange::all(), std::nullopt, std::nullopt))), V{"k0"});
  // A stream may outlive its transaction here: it holds the table it reads.
  auto late = ok(w->get_range(t, KeyRange::all(), std::nullopt, std::nullopt));
  ok(w->commit());
  // Destroys the transaction object as well, so the stream can rely only on what it holds itself.
  w.reset();
  EXPECT_EQ(keys(std::move(late)), V{"k0"});
}

TEST_F(InMemoryTest, ClonesShareOneStore) {
  auto a = Backend::create();
  auto b = a->clone();
  auto w = ok(b->write_transaction_no_timeout());
  auto t = ok(w->create_table("shared", false));
  ok(w->put(t, as_bytes("k"), as_bytes("v"), false));
  ok(w->commit());
  auto r = ok(a->read_transaction());
  auto rt = ok(r->open_table("shared"));
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(ok(r->get(*rt, as_bytes("k"))), store_backend::to_bytes("v"));
  // No commit falls between these two reads, so both handles must report the same snapshot.
  EXPECT_EQ(ok(a->read_transaction())->id(), ok(b->read_transaction())->id());
}

TEST_F(InMemoryTest, OpensThroughTheBuilderAndHasNothingOnDisk) {
  auto built = run(store_backend::new_backend<Backend>("/nonexistent/dir", service_registry::ServiceRegistry()));
  ASSERT_TRUE(built.has_value());
  auto r = ok((*built)->read_transaction());
  EXPECT_EQ(ok(r->open_metadata_table()).name(), "__meta");
  EXPECT_FALSE(run(Backend::exists("/nonexistent/dir")));
  EXPECT_TRUE(run(Backend::delete_("/nonexistent/dir")).has_value());
  // A literal list of no bounds is enough here, as the call is expected to be refused whatever it
  // asks for.
  EXPECT_EQ(err_kind(r->index_scan("c", "i", 1, {}, store_backend::IndexScanDirection::Ascending)),
            BackendErrorKind::ZqlIndexingUnavailable);
  auto w = ok((*built)->write_transaction());
  EXPECT_EQ(err_kind(w->ensure_index("c", "i", 1)), BackendErrorKind::ZqlIndexingUnavailable);
}

}  // namespace
}  // namespace zelto::backend_in_memory
