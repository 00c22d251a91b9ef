/*
 * Runs one set of behavioural tests against whatever backend a factory supplies. For each test the
 * fixture starts a runtime, lets the factory task build a backend on it, and keeps both until
 * teardown. Test bodies stay on the test thread and push every asynchronous operation through a
 * few blocking helpers, which unwrap a success, demand a failure, or turn a stream of rows into
 * strings that compare easily. Expected results are either literal rows or the answer of a second,
 * simpler read in the same transaction, as with the cursors.
 */
#pragma once
// The conformance tests of the backend interface (store_backend/backend.h): every backend must
// pass them all. They only use the interface, so a failure names a place where a backend and
// the contract disagree.
//
// To run them for a backend, include this header in exactly one test source of the backend's
// test binary and instantiate the suite with a factory that makes a fresh, empty backend per
// test:
//
//   #include "store_backend/conformance_test_suite.h"
//
//   namespace zelto::store_backend::testing {
//   namespace {
//   runtime::Task<BackendUnderTest> make_my_backend() {
//     auto dir = std::make_shared<MyTempDir>();          // whatever must outlive the backend
//     auto backend = co_await MyBackend::builder(dir->path(), registry).build();
//     co_return BackendUnderTest{std::move(*backend), dir};
//   }
//   }  // namespace
//   INSTANTIATE_TEST_SUITE_P(MyBackend, BackendConformance,
//                            ::testing::Values(BackendFactory{"my_backend", make_my_backend}),
//                            BackendFactoryName());
//   }  // namespace zelto::store_backend::testing
//
// The factory runs as a task on the suite's runtime (a multi-thread runtime with two workers);
// each test then drives the backend from the test thread, one operation at a time, with
// Handle::block_on. After the test the backend is released first, then `keep_alive`, then the
// runtime. The suite reads max_batch_size() and works with whatever it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "store_backend/backend.h"
#include "store_backend/lent_writes.h"
#include "types/ids/document_id.h"

namespace zelto::store_backend::testing {

// What a factory hands to the fixture. A default-constructed value holds no backend, which SetUp
// treats as a failed factory. The second member is type-erased: shared_ptr<void> still runs the
// deleter of the object it was made from, so any type can be parked there.
struct BackendUnderTest {
  std::shared_ptr<Backend> backend;
  // Anything the backend needs kept alive (a temporary directory, a registry, ...); released
  // after the backend.
  std::shared_ptr<void> keep_alive;
};

// One test parameter. SetUp calls `make` once per test, so each call has to build a separate,
// empty backend; tests reuse no state from one another and some expect tables to be empty at the
// start.
struct BackendFactory {
  std::string name;  // letters, digits and '_' (it names the instantiated tests)
  std::function<runtime::Task<BackendUnderTest>()> make;
};

// Name generator for INSTANTIATE_TEST_SUITE_P. GoogleTest requires the names it returns to be
// unique within an instantiation, so two factories given to one instantiation need different
// names.
struct BackendFactoryName {
  std::string operator()(const ::testing::TestParamInfo<BackendFactory>& info) const { return info.param.name; }
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter of a test;
// without it the parameter would be shown as a dump of the object's bytes.
inline void PrintTo(const BackendFactory& f, std::ostream* os) { *os << f.name; }

// Fixture that owns the runtime and the backend of a single test. The helpers below assume SetUp
// has succeeded: they dereference the runtime and the backend without testing them.
class BackendConformance : public ::testing::TestWithParam<BackendFactory> {
 protected:
  // A failed ASSERT here returns from SetUp and makes GoogleTest skip the test body, while
  // TearDown still runs. TearDown therefore has to cope with a runtime or backend that was never
  // made, which resetting an empty pointer or optional does.
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    auto rt = runtime::Runtime::create(o);
    ASSERT_TRUE(rt.has_value());
    rt_.emplace(std::move(*rt));
    // The runtime must already be in place, because run() blocks on its handle.
    under_ = run(GetParam().make());
    ASSERT_NE(under_.backend, nullptr);
  }
  // The order matters and is spelled out, since destroying a BackendUnderTest as a whole would
  // release its members in reverse order of declaration, `keep_alive` before `backend`. The
  // runtime goes last so that it still exists while the backend is being released.
  void TearDown() override {
    under_.backend.reset();
    under_.keep_alive.reset();
    rt_.reset();
  }

  Backend& backend() { return *under_.backend; }

  // Blocks the test thread until the task has finished on the runtime and returns its result. The
  // other helpers come down to this call, so operations issued from a test body run strictly one
  // after another unless a test spawns a task itself.
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->handle().block_on(std::move(task));
  }
  // The value of a successful operation; a failure fails the test (and throws to leave it).
  template <class T>
  T ok(runtime::Task<Result<T>> task) {
    auto r = run(std::move(task));
    if (!r) {
      // ADD_FAILURE records the failure but does not leave the function, and the ASSERT macros
      // cannot be used in a function that returns a value. The exception is what stops the test
      // before it uses a value that does not exist.
      ADD_FAILURE() << "operation failed: " << r.error().debug();
      throw std::runtime_error("operation failed");
    }
    // For Result<void> there is nothing to move out, so this branch is compiled away and the
    // function simply ends.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // The error of an operation that must fail.
  template <class T>
  BackendError err(runtime::Task<Result<T>> task) {
    // The mirror image of ok(): a success is the failure here. It returns the whole error so that
    // a test can look at its kind, its limits or its message.
    auto r = run(std::move(task));
    if (r) {
      ADD_FAILURE() << "operation succeeded but should have failed";
      throw std::runtime_error("operation succeeded");
    }
    return std::move(r.error());
  }

  // Waits without a time limit for the writer's turn. Finish or release an open write transaction
  // before calling this again from the same thread; otherwise the call would wait for a
  // transaction that the blocked thread can no longer end.
  std::unique_ptr<WriteTransaction> write() { return ok(backend().write_transaction_no_timeout()); }
  std::unique_ptr<ReadTransaction> read() { return ok(backend().read_transaction()); }

  // The three kinds of table the tests distinguish: without a commit id index, with one, and a
  // collection, which has the index and also honours tombstone filters.
  enum class Flavour { Plain, Indexed, Collection };
  // The flag of create_table asks for the commit id index, so Plain passes false and Indexed true.
  // Collections have a call of their own.
  Table create(WriteTransaction& txn, std::string_view name, Flavour f) {
    if (f == Flavour::Collection) return ok(txn.create_collection_table(name));
    return ok(txn.create_table(name, f == Flavour::Indexed));
  }

  // A table committed with the given rows (key, value, tombstone).
  struct Seed {
    std::string key;
    std::string value;
    bool tombstone = false;
  };
  // Writes the rows in the order given, in a transaction of its own, so the next read() sees them.
  // The returned handle outlives that transaction; the cursor tests use it in later ones, while
  // most tests open the table again by name.
  Table seeded(std::string_view name, Flavour f, const std::vector<Seed>& rows) {
    auto txn = write();
    auto t = create(*txn, name, f);
    for (const auto& r : rows) ok(txn->put(t, as_bytes(r.key), as_bytes(r.value), r.tombstone));
    ok(txn->commit());
    return t;
  }

  // Every item of a stream (a row, or an error as its last item) as text, for comparisons:
  // "key=value" per row, "error" for an error item.
  std::vector<std::string> drain(RowStream stream) {
    std::vector<std::string> out;
    // Two layers are unwrapped here: an empty optional is the end of the stream, and a present
    // item holds either a row or an error.
    while (auto item = run(stream.next())) {
      if (!*item) {
        out.push_back("error");
        // Asks once more after the error, because a stream that went on yielding rows would let a
        // reader overlook the failure.
        EXPECT_FALSE(run(stream.next()).has_value()) << "an error must be the stream's last item";
        break;
      }
      out.push_back(text(**item));
    }
    return out;
  }
  // A failure of the request itself ends the test inside ok(); a failure while streaming shows up
  // as the entry "error" instead.
  std::vector<std::string> rows(runtime::Task<Result<RowStream>> task) { return drain(ok(std::move(task))); }
  // Cuts each entry at its first '=', so it suits keys that contain none. An "error" entry has no
  // '=' and passes through whole, which keeps a failed stream visible in the comparison.
  std::vector<std::string> keys(runtime::Task<Result<RowStream>> task) {
    auto all = rows(std::move(task));
    for (auto& s : all) s = s.substr(0, s.find('='));
    return all;
  }
  // For results whose order the tests leave open, such as those of get_multiple and the rows of
  // one commit in a scan by commit id.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::string text(const Row& r) {
    return std::string(r.key.begin(), r.key.end()) + "=" + std::string(r.value.begin(), r.value.end());
  }
  static std::string text(const std::optional<Bytes>& v) {
    return v ? std::string(v->begin(), v->end()) : std::string("<none>");
  }
  // Owned copies of the keys, for the operations that take a list of Bytes.
  static std::vector<Bytes> byte_keys(const std::vector<std::string>& ks) {
    std::vector<Bytes> out;
    for (const auto& k : ks) out.push_back(to_bytes(k));
    return out;
  }

  // Optional because the runtime is created in SetUp and dropped in TearDown. It is declared
  // before the backend so that implicit destruction, too, would end the backend first.
  std::optional<runtime::Runtime> rt_;
  BackendUnderTest under_;
};

using V = std::vector<std::string>;

// ---------------------------------------------------------------- transactions and commit ids

TEST_P(BackendConformance, CommitIdsFollowTheCounter) {
  // Ids are compared with this starting point rather than with fixed numbers, as a backend may
  // have used some while creating itself. With a base of 7, the writes below get 8, 8 again and 8
  // again, the commit leaves the counter at 8, and the last writer gets 9.
  const auto base = read()->id();
  {
    auto w = write();
    EXPECT_EQ(w->token(), Token::ReadWrite);
    EXPECT_EQ(w->id(), base + 1);
    ok(w->rollback());
  }
  EXPECT_EQ(read()->id(), base) << "a rolled-back write must not advance the counter";
  {
    auto w = write();
    EXPECT_EQ(w->id(), base + 1);
    // Destroyed without commit: rolled back.
  }
  EXPECT_EQ(read()->id(), base);
  {
    auto w = write();
    // The first of the three write transactions to commit, and so the first that may move the
    // counter.
    ok(w->commit());
  }
  auto r = read();
  EXPECT_EQ(r->token(), Token::ReadOnly);
  EXPECT_EQ(r->id(), base + 1) << "a read transaction's id is the counter; a commit leaves it at its id";
  // The reader `r` is still open here, so this also shows that an open reader does not keep a
  // writer from starting.
  EXPECT_EQ(write()->id(), base + 2);
}

// Three readers are opened at different moments around one writer: before it starts, while its
// changes are uncommitted, and after its commit. The first two must keep answering a=1 and the
// third must see a=2 and b=3.
TEST_P(BackendConformance, ReadersSeeOneStateAndNoUncommittedWrites) {
  auto t = seeded("iso", Flavour::Plain, {{"a", "1"}});
  auto before = read();
  auto w = write();
  auto wt = *ok(w->open_table("iso"));
  ok(w->put(wt, as_bytes("a"), as_bytes("2"), false));
  ok(w->put(wt, as_bytes("b"), as_bytes("3"), false));
  EXPECT_EQ(text(ok(w->get(wt, as_bytes("a")))), "2") << "a transaction reads its own writes";
  auto during = read();
  auto dt = *ok(during->open_table("iso"));
  EXPECT_EQ(text(ok(during->get(dt, as_bytes("a")))), "1");
  // The range read is tested besides the single get, since a backend may serve the two by
  // different paths and could leak the uncommitted "b" through one of them.
  EXPECT_EQ(rows(during->get_range(dt, KeyRange::all(), std::nullopt, std::nullopt)), (V{"a=1"}));
  ok(w->commit());
  // This reader has read nothing until now, after the commit. A backend that fixed the reader's
  // state at its first read instead of at its opening would answer 2 here.
  auto bt = *ok(before->open_table("iso"));
  EXPECT_EQ(text(ok(before->get(bt, as_bytes("a")))), "1") << "a read transaction keeps its state";
  EXPECT_EQ(text(ok(during->get(dt, as_bytes("b")))), "<none>");
  auto after = read();
  auto at = *ok(after->open_table("iso"));
  EXPECT_EQ(rows(after->get_range(at, KeyRange::all(), std::nullopt, std::nullopt)), (V{"a=2", "b=3"}));
}

// One pass rolls back explicitly, the other just destroys the transaction. The second pass also
// relies on the first: had the table "gone" survived, creating it again would fail with
// TableExists.
TEST_P(BackendConformance, AbandonedWritesLeaveNoTrace) {
  seeded("keep", Flavour::Indexed, {{"k", "v"}});
  for (bool explicit_rollback : {true, false}) {
    auto w = write();
    auto t = *ok(w->open_table("keep"));
    ok(w->put(t, as_bytes("k"), as_bytes("changed"), false));
    ok(w->put(t, as_bytes("new"), as_bytes("x"), false));
    create(*w, "gone", Flavour::Collection);
    // Dropping the table comes after changing its rows, so undoing the transaction has to bring
    // back the table, its old value for "k" and the absence of "new".
    ok(w->delete_table("keep"));
    if (explicit_rollback) ok(w->rollback());
    // In the pass without an explicit rollback, this destruction is what abandons the changes.
    w.reset();
    auto r = read();
    auto rt = ok(r->open_table("keep"));
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ(rows(r->get_range(*rt, KeyRange::all(), std::nullopt, std::nullopt)), (V{"k=v"}));
    EXPECT_FALSE(ok(r->open_table("gone")).has_value());
  }
}

// A second writer is started while the first is still open. Whether it asks for its turn before or
// after the first commits depends on scheduling, and the expected id is the same in both cases.
TEST_P(BackendConformance, WritersTakeTurns) {
  auto first = write();
  const auto id = first->id();
  auto* b = &backend();
  // The pointer is passed as a parameter and not captured. A coroutine copies its parameters into
  // its own frame, but captures would live in the lambda object, a temporary that is gone once
  // this statement ends while the task may still be waiting.
  auto second = rt_->handle().spawn("second_writer", [](Backend* b) -> runtime::Task<std::uint64_t> {
    auto w = co_await b->write_transaction_no_timeout();
    // Zero marks a failure to begin: it cannot equal the expected id + 1.
    if (!w) co_return 0;
    auto id = (*w)->id();
    co_await (*w)->commit();
    co_return id;
  }(b));
  auto t = create(*first, "turns", Flavour::Plain);
  ok(first->put(t, as_bytes("k"), as_bytes("v"), false));
  ok(first->commit());
  first.reset();
  // Had both writers begun from the same state, they would carry the same id. Getting exactly one
  // more means the second took its id after the first had committed.
  EXPECT_EQ(run(second.join()).value_or(0), id + 1) << "the second writer begins after the first committed";
}

// Covers a committed writer and a rolled-back reader. The tests ask for a failure of any kind,
// hence run() with has_value() instead of a comparison of error kinds.
TEST_P(BackendConformance, FinishedTransactionsRefuseWork) {
  auto w = write();
  auto t = create(*w, "fin", Flavour::Plain);
  ok(w->commit());
  EXPECT_FALSE(run(w->get(t, as_bytes("k"))).has_value());
  EXPECT_FALSE(run(w->put(t, as_bytes("k"), as_bytes("v"), false)).has_value());
  auto r = read();
  // The handle is opened before the rollback, so that the failure below comes from the read and
  // not from opening the table.
  auto rt = *ok(r->open_table("fin"));
  ok(r->rollback());
  EXPECT_FALSE(run(r->get(rt, as_bytes("k"))).has_value());
}

// ---------------------------------------------------------------- tables

TEST_P(BackendConformance, TableNamesAndFlavours) {
  auto w = write();
  // Refused are the prefix "idx_", three leading underscores, punctuation, spaces and bytes
  // outside ASCII. Two leading underscores, capitals and digits are accepted, as the names further
  // down show. Creating and opening must apply the same rule.
  for (std::string_view bad : {"idx_t", "___t", "a-b", "a b", "t.x", "caf\xc3\xa9", "x;DROP"}) {
    EXPECT_EQ(err(w->create_table(bad, false)).kind(), BackendErrorKind::InvalidTableName) << bad;
    EXPECT_EQ(err(w->create_collection_table(bad)).kind(), BackendErrorKind::InvalidTableName) << bad;
    EXPECT_EQ(err(w->open_table(bad)).kind(), BackendErrorKind::InvalidTableName) << bad;
  }
  // A well-formed name without a table is an empty answer, not an error, unlike the malformed
  // names above.
  EXPECT_FALSE(ok(w->open_table("nothing_here")).has_value());
  struct Case {
    const char* name;
    Flavour flavour;
    bool indexed;
    bool collection;
  };
  for (auto c : {Case{"plain_t", Flavour::Plain, false, false}, Case{"Mixed_Idx9", Flavour::Indexed, true, false},
                 Case{"__coll", Flavour::Collection, true, true}}) {
    SCOPED_TRACE(c.name);
    auto t = create(*w, c.name, c.flavour);
    EXPECT_EQ(t.name(), c.name);
    EXPECT_EQ(t.is_commit_id_indexed(), c.indexed);
    EXPECT_EQ(t.is_collection(), c.collection);
    // The name alone decides: asking for the same name fails whichever flavour is requested and
    // whichever flavour the table has.
    EXPECT_EQ(err(w->create_table(c.name, false)).kind(), BackendErrorKind::TableExists);
    EXPECT_EQ(err(w->create_collection_table(c.name)).kind(), BackendErrorKind::TableExists);
    auto same = ok(w->open_table(c.name));
    ASSERT_TRUE(same.has_value()) << "a table created in a transaction opens in it";
    EXPECT_EQ(*same, t);
  }
  ok(w->commit());
  // The flavour must come back from what was stored, since this transaction has only the name to
  // go by.
  auto r = read();
  auto again = ok(r->open_table("__coll"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->is_collection());
  EXPECT_TRUE(again->is_commit_id_indexed());
  EXPECT_FALSE(ok(r->open_table("plain_t"))->is_commit_id_indexed());
}

// Needs a fresh backend: the metadata table has to be there without anyone creating it, and it has
// to be empty.
TEST_P(BackendConformance, MetadataTableAlwaysExists) {
  auto r = read();
  auto m = ok(r->open_metadata_table());
  EXPECT_EQ(m.name(), kMetadataTableName);
  EXPECT_FALSE(m.is_commit_id_indexed());
  EXPECT_TRUE(ok(r->is_empty(m)));
  auto w = write();
  auto wm = ok(w->open_metadata_table());
  ok(w->put(wm, as_bytes("k"), as_bytes("v"), false));
  ok(w->commit());
  // A new reader is needed, because `r` was opened before the commit and keeps showing the empty
  // table.
  auto r2 = read();
  EXPECT_EQ(text(ok(r2->get(ok(r2->open_metadata_table()), as_bytes("k")))), "v");
}

TEST_P(BackendConformance, DeleteTable) {
  seeded("doomed", Flavour::Collection, {{"a", "1"}});
  auto w = write();
  ok(w->delete_table("doomed"));
  EXPECT_FALSE(ok(w->open_table("doomed")).has_value());
  // Opening a missing table gives an empty answer, but deleting one is an error, so a second
  // delete in the same transaction fails.
  EXPECT_EQ(err(w->delete_table("doomed")).kind(), BackendErrorKind::TableNotFound);
  // The name is free again at once, even for a different flavour. The emptiness test below would
  // find the old row "a" if dropping the table had left its rows behind.
  auto t = create(*w, "doomed", Flavour::Plain);
  EXPECT_TRUE(ok(w->is_empty(t))) << "a deleted table's rows are gone";
  ok(w->commit());
}

// An empty result would tell the caller that a table has no matching rows, when in truth the table
// is gone. The handle `t` is kept past the deletion so that each kind of read can be tried with
// it.
TEST_P(BackendConformance, ReadingADeletedTableIsNeverAnEmptyResult) {
  auto w = write();
  auto t = create(*w, "vanishing", Flavour::Collection);
  ok(w->put(t, as_bytes("a"), as_bytes("1"), false));
  ok(w->delete_table("vanishing"));
  // The failure may come with the request or as the stream's last item, never as a clean end.
  auto must_fail = [&](runtime::Task<Result<RowStream>> task, const char* what) {
    auto s = run(std::move(task));
    // The request itself failed, which is one of the two accepted outcomes. Otherwise the stream
    // is read to its end; rows before the error are tolerated, a clean end is not.
    if (!s) return;
    auto items = drain(std::move(*s));
    EXPECT_FALSE(items.empty()) << what;
    if (!items.empty()) {
      EXPECT_EQ(items.back(), "error") << what;
    }
  };
  must_fail(w->get_range(t, KeyRange::all(), std::nullopt, std::nullopt), "get_range");
  must_fail(w->get_range_filtered(t, KeyRange::all(), std::nullopt, std::nullopt, [](ByteView, ByteView) { return true; }),
            "get_range_filtered");
  must_fail(w->get_changed(t, 0, true), "get_changed");
  // An id of 2^63 lies beyond a signed 64-bit integer. A backend that answers such ids with
  // "nothing changed" without looking at the table would return a clean, empty stream here.
  must_fail(w->get_changed(t, std::uint64_t{1} << 63, true), "get_changed past the stored ids");
  EXPECT_FALSE(run(w->get_if_changed(t, as_bytes("a"), std::uint64_t{1} << 63)).has_value());
  std::vector<Bytes> ks = byte_keys({"a"});
  must_fail(w->get_multiple(t, ks, false), "get_multiple");
  EXPECT_FALSE(run(w->get(t, as_bytes("a"))).has_value());
  EXPECT_FALSE(run(w->count_range(t, KeyRange::all(), std::nullopt)).has_value());
  EXPECT_FALSE(run(w->put(t, as_bytes("a"), as_bytes("1"), false)).has_value());
}

// The names are chosen to expose pattern matching: with '_' as a wildcard the prefix "lt_" would
// also match "ltxa", and with '%' as one "lt%" would match all the names that begin with "lt".
// They are created out of order so that sorting is tested too.
TEST_P(BackendConformance, ListTablesWithPrefix) {
  auto w = write();
  for (auto n : {"lt_b", "lt_a", "ltxa", "lt", "lt_a_2", "other"}) create(*w, n, Flavour::Plain);
  EXPECT_EQ(ok(w->list_tables_with_prefix("lt_")), (V{"lt_a", "lt_a_2", "lt_b"}))
      << "'_' is an ordinary character, names come in ascending order";
  EXPECT_EQ(ok(w->list_tables_with_prefix("ltx")), (V{"ltxa"}));
  EXPECT_EQ(ok(w->list_tables_with_prefix("lt%")), V{});
  EXPECT_EQ(ok(w->list_tables_with_prefix("nope")), V{});
  ok(w->commit());
  // A table whose whole name equals the prefix is included, and the list is the same kind of
  // answer from a reader after the commit.
  EXPECT_EQ(ok(read()->list_tables_with_prefix("lt")), (V{"lt", "lt_a", "lt_a_2", "lt_b", "ltxa"}));
}

// What an opening asks of its collection tables at once: tables made, filled, emptied and dropped
// in the asking transaction count as they stand there, a row counts whatever its tombstone flag.
TEST_P(BackendConformance, EmptyTablesOfANamedList) {
  seeded("et_full", Flavour::Collection, {{"a", "1"}});
  seeded("et_emptied", Flavour::Plain, {{"a", "1"}});
  seeded("et_dropped", Flavour::Plain, {});
  auto w = write();
  create(*w, "et_new", Flavour::Collection);
  auto full = ok(w->open_table("et_full"));
  ASSERT_TRUE(full.has_value());
  // Replaces the live row of "et_full" by a tombstone. The table then holds one row that a filter
  // for live rows would skip, yet it must not be reported as empty.
  ok(w->del_key(*full, as_bytes("a")));
  ok(w->put(*full, as_bytes("b"), as_bytes("2"), true));
  auto emptied = ok(w->open_table("et_emptied"));
  ASSERT_TRUE(emptied.has_value());
  ok(w->del_key(*emptied, as_bytes("a")));
  ok(w->delete_table("et_dropped"));
  const std::vector<std::string> names{"et_new", "et_full", "et_missing", "et_dropped", "et_emptied"};
  EXPECT_EQ(ok(w->empty_tables(names)), (V{"et_new", "et_emptied"}))
      << "in the order named, missing and dropped tables left out";
  EXPECT_EQ(ok(w->empty_tables({})), V{});
  const std::vector<std::string> bad{"et_new", "bad name"};
  // One malformed name fails the whole call, although "et_new" before it is a valid, empty table.
  EXPECT_EQ(err(w->empty_tables(bad)).kind(), BackendErrorKind::InvalidTableName);
  ok(w->commit());
  EXPECT_EQ(ok(read()->empty_tables(names)), (V{"et_new", "et_emptied"}));
}

// An entry is looked up once and then either created or opened. Both outcomes are tried within one
// transaction, so the entry has to take account of a table created moments before.
TEST_P(BackendConformance, TableEntry) {
  auto w = write();
  auto e = ok(w->table_entry("entry_plain"));
  EXPECT_FALSE(e.is_occupied());
  EXPECT_EQ(e.vacant_name(), "entry_plain");
  auto t = ok(e.or_create());
  EXPECT_FALSE(t.is_commit_id_indexed());
  ok(w->put(t, as_bytes("k"), as_bytes("v"), false));
  auto again = ok(w->table_entry("entry_plain"));
  EXPECT_TRUE(again.is_occupied());
  // The existing table is plain, and asking for a collection does not convert it: the handle
  // equals the one from its creation.
  EXPECT_EQ(ok(again.create_collection_or_open()), t) << "an open table is returned as it is";
  auto c = ok(ok(w->table_entry("entry_coll")).create_collection_or_open());
  EXPECT_TRUE(c.is_collection());
  EXPECT_EQ(err(w->table_entry("bad-name")).kind(), BackendErrorKind::InvalidTableName);
  ok(w->commit());
}

// ---------------------------------------------------------------- rows

TEST_P(BackendConformance, PutGetDelete) {
  auto w = write();
  auto t = create(*w, "rows", Flavour::Plain);
  // The explicit lengths keep the embedded zero bytes; built from the literal alone, the string
  // would stop at the first of them.
  const std::string zero("a\0b", 3);
  const std::string high("\xff\x00\xff", 3);
  // One mebibyte, far larger than the other values, to exercise the storing of long values.
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string key;
    std::string value;
  };
  std::vector<Case> cases = {{"", "empty key"}, {"k", ""}, {zero, "nul inside"}, {high, "high bytes"}, {"big", big}};
  for (const auto& c : cases) ok(w->put(t, as_bytes(c.key), as_bytes(c.value), false));
  for (const auto& c : cases) EXPECT_EQ(text(ok(w->get(t, as_bytes(c.key)))), c.value);
  // A backend that treated keys as zero-terminated text would find the row "a\0b" under "a" and
  // return its value.
  EXPECT_EQ(text(ok(w->get(t, as_bytes("a")))), "<none>") << "a prefix of a key is another key";
  ok(w->put(t, as_bytes("k"), as_bytes("replaced"), false));
  EXPECT_EQ(text(ok(w->get(t, as_bytes("k")))), "replaced");
  EXPECT_TRUE(ok(w->del_key(t, as_bytes(zero))));
  // The result tells whether a row was removed: true the first time, false for the same key again
  // and for a key that was never stored.
  EXPECT_FALSE(ok(w->del_key(t, as_bytes(zero))));
  EXPECT_FALSE(ok(w->del_key(t, as_bytes("missing"))));
  EXPECT_EQ(text(ok(w->get(t, as_bytes(zero)))), "<none>");
  ok(w->commit());
  auto r = read();
  auto rt = *ok(r->open_table("rows"));
  EXPECT_EQ(text(ok(r->get(rt, as_bytes("big")))), big);
  EXPECT_EQ(text(ok(r->get(rt, as_bytes("")))), "empty key");
  EXPECT_FALSE(ok(r->is_empty(rt)));
}

// Keys in byte order: "" < "a" < "a\0" < "ab" < "b" < "c\xff".
TEST_P(BackendConformance, HalfOpenRanges) {
  const std::string a0("a\0", 2);
  const std::string cff("c\xff", 2);
  // The rows are inserted out of order, and each value is the rank of its key, so the expected
  // lists below read as positions in the key order.
  auto t = seeded("ranges", Flavour::Plain, {{"b", "4"}, {"", "0"}, {cff, "5"}, {"ab", "3"}, {a0, "2"}, {"a", "1"}});
  struct Case {
    std::optional<std::string> from;
    std::optional<std::string> until;
    std::optional<std::uint32_t> limit;
    V expected;  // values in key order
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, {"0", "1", "2", "3", "4", "5"}},
      {"a", "b", std::nullopt, {"1", "2", "3"}},  // from included, until excluded
      {a0, "ab", std::nullopt, {"2"}},
      {"a", std::nullopt, std::nullopt, {"1", "2", "3", "4", "5"}},
      {std::nullopt, "a", std::nullopt, {"0"}},
      {"", std::nullopt, std::nullopt, {"0", "1", "2", "3", "4", "5"}},
      {"b", "b", std::nullopt, {}},  // from == until
      {"c", "a", std::nullopt, {}},  // from > until
      {"c", std::nullopt, std::nullopt, {"5"}},
      {"d", std::nullopt, std::nullopt, {}},
      {std::nullopt, std::nullopt, 0u, {}},
      {std::nullopt, std::nullopt, 2u, {"0", "1"}},
      {"a", "c", 10u, {"1", "2", "3", "4"}},
  };
  auto r = read();
  auto rt = *ok(r->open_table("ranges"));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.from) + " .. " + ::testing::PrintToString(c.until));
    KeyRange range;
    // A bound left unset stays open. That differs from a bound set to "", which is the smallest
    // key: as a lower bound it includes every row.
    if (c.from) range.from = as_bytes(*c.from);
    if (c.until) range.until = as_bytes(*c.until);
    auto got = rows(r->get_range(rt, range, c.limit, std::nullopt));
    // Keeps what follows the first '='. The row with the empty key is "=0" and gives "0".
    for (auto& s : got) s = s.substr(s.find('=') + 1);
    EXPECT_EQ(got, c.expected);
    // count_range takes no limit, so the cases that have one are left out.
    if (!c.limit) {
      EXPECT_EQ(ok(r->count_range(rt, range, std::nullopt)), c.expected.size());
    }
  }
}

// Reads the same thousand rows through next(), next_batch() and collect(), so that a fault at the
// border between two internal portions of a scan shows up as a missing, repeated or misplaced row.
TEST_P(BackendConformance, LongScansAreCompleteInEveryReadingStyle) {
  constexpr int kRows = 1000;
  auto w = write();
  auto t = create(*w, "long_scan", Flavour::Plain);
  V expected;
  std::vector<PutEntry> batch;
  for (int i = 0; i < kRows; ++i) {
    char key[16];
    // The padding makes byte order agree with numeric order; without it "k10" would come before
    // "k2" and `expected` would not be in key order.
    std::snprintf(key, sizeof key, "k%04d", i);
    batch.push_back(PutEntry{to_bytes(key), to_bytes(std::to_string(i)), false});
    expected.push_back(std::string(key) + "=" + std::to_string(i));
    // Batches stay within the backend's own limit. With a limit of 64 the loop writes fifteen full
    // batches, 960 rows, and the remaining 40 are written after it; with 100 or more it writes ten
    // and nothing remains.
    if (batch.size() == std::min<std::uint64_t>(backend().max_batch_size(), 100)) {
      ok(w->put_batch(t, batch));
      batch.clear();
    }
  }
  if (!batch.empty()) ok(w->put_batch(t, batch));
  ok(w->commit());
  auto r = read();
  auto rt = *ok(r->open_table("long_scan"));
  EXPECT_EQ(rows(r->get_range(rt, KeyRange::all(), std::nullopt, std::nullopt)), expected);
  auto s = ok(r->get_range(rt, KeyRange::all(), std::nullopt, std::nullopt));
  V by_batch;
  while (auto b = run(s.next_batch())) {
    ASSERT_TRUE(b->has_value());
    // An empty batch would be ambiguous for a reader, so the end is signalled by the absent
    // optional alone.
    EXPECT_FALSE((*b)->empty());
    for (const auto& row : **b) by_batch.push_back(text(row));
  }
  EXPECT_EQ(by_batch, expected);
  // A limit one short of the table's size, so a limit that is ignored gives 1000 rows here.
  auto all = run(ok(r->get_range(rt, KeyRange::all(), 999u, std::nullopt)).collect());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 999u);
  // A stream dropped after its first row leaves the transaction usable.
  {
    auto early = ok(r->get_range(rt, KeyRange::all(), std::nullopt, std::nullopt));
    auto first = run(early.next());
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(text(**first), "k0000=0");
  }
  EXPECT_EQ(ok(r->count_range(rt, KeyRange::all(), std::nullopt)), static_cast<std::uint64_t>(kRows));
}

TEST_P(BackendConformance, FilteredRanges) {
  auto t = seeded("filtered", Flavour::Collection,
                  {{"a1", "keep"}, {"a2", "drop"}, {"a3", "keep", true}, {"a4", "keep"}, {"b1", "keep"}});
  auto keep = [](ByteView, ByteView v) { return std::string(v.begin(), v.end()) == "keep"; };
  auto r = read();
  auto rt = *ok(r->open_table("filtered"));
  // "a3" is a tombstone and still appears, because no tombstone filter is given and the predicate
  // sees only key and value.
  EXPECT_EQ(keys(r->get_range_filtered(rt, KeyRange::all(), std::nullopt, std::nullopt, keep)),
            (V{"a1", "a3", "a4", "b1"}));
  // Applied before the predicate, a limit of 2 would take "a1" and "a2" and keep just "a1".
  EXPECT_EQ(keys(r->get_range_filtered(rt, KeyRange::all(), 2u, std::nullopt, keep)), (V{"a1", "a3"}))
      << "the limit counts kept rows";
  // Range, tombstone filter and predicate work together: within [a2, b) the predicate drops "a2",
  // the filter drops the tombstone "a3", and "a4" remains.
  EXPECT_EQ(keys(r->get_range_filtered(rt, KeyRange::between(as_bytes("a2"), as_bytes("b")), std::nullopt, false, keep)),
            (V{"a4"}));
  auto key_a = [](ByteView k, ByteView) { return !k.empty() && k[0] == 'a'; };
  // Two filtered scans in one transaction, one after the other and then both open at once.
  EXPECT_EQ(keys(r->get_range_filtered(rt, KeyRange::all(), std::nullopt, true, key_a)), (V{"a3"}));
  // `s1` is left half read while `s2` runs to its end. If the two scans shared one predicate
  // within the transaction, the rest of `s1` would take in "a2" and lose "b1".
  auto s1 = ok(r->get_range_filtered(rt, KeyRange::all(), std::nullopt, std::nullopt, keep));
  auto first = run(s1.next());
  ASSERT_TRUE(first && first->has_value());
  auto s2 = ok(r->get_range_filtered(rt, KeyRange::all(), std::nullopt, std::nullopt, key_a));
  EXPECT_EQ(drain(std::move(s2)), (V{"a1=keep", "a2=drop", "a3=keep", "a4=keep"}));
  V rest{text(**first)};
  for (auto& s : drain(std::move(s1))) rest.push_back(s);
  EXPECT_EQ(rest, (V{"a1=keep", "a3=keep", "a4=keep", "b1=keep"}));
}

// The same four rows go into a table of each flavour. Only the collection may tell live rows from
// tombstones; for the others the expected lists are the same whatever the filter.
TEST_P(BackendConformance, TombstoneFilters) {
  const std::vector<Seed> seed = {{"a", "1"}, {"b", "2", true}, {"c", "3"}, {"d", "4", true}};
  struct Case {
    const char* table;
    Flavour flavour;
    V none, live, dead;  // keys for filter absent / false / true
  };
  const std::vector<Case> cases = {
      {"tomb_coll", Flavour::Collection, {"a", "b", "c", "d"}, {"a", "c"}, {"b", "d"}},
      // Not a collection table: the filter is ignored.
      {"tomb_plain", Flavour::Plain, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {"tomb_indexed", Flavour::Indexed, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    seeded(c.table, c.flavour, seed);
    auto r = read();
    auto t = *ok(r->open_table(c.table));
    EXPECT_EQ(keys(r->get_range(t, KeyRange::all(), std::nullopt, std::nullopt)), c.none);
    EXPECT_EQ(keys(r->get_range(t, KeyRange::all(), std::nullopt, false)), c.live);
    EXPECT_EQ(keys(r->get_range(t, KeyRange::all(), std::nullopt, true)), c.dead);
    // Limit and filter together: the first live row from "b" on.
    auto first_live = std::find_if(c.live.begin(), c.live.end(), [](const std::string& k) { return k >= "b"; });
    EXPECT_EQ(keys(r->get_range(t, KeyRange::starting_at(as_bytes("b")), 1u, false)), V(first_live, first_live + 1));
    EXPECT_EQ(ok(r->count_range(t, KeyRange::all(), false)), c.live.size());
    EXPECT_EQ(ok(r->count_range(t, KeyRange::all(), true)), c.dead.size());
    std::vector<Bytes> ks = byte_keys({"a", "b", "c", "d", "zz"});
    // The flag means leaving tombstones out, and it is ignored for tables that are not
    // collections, just like the filter. The key "zz" has no row and adds nothing.
    EXPECT_EQ(sorted(keys(r->get_multiple(t, ks, true))), c.live) << "get_multiple skipping tombstones";
    EXPECT_EQ(sorted(keys(r->get_multiple(t, ks, false))), c.none);
    ok(r->rollback());
    auto w = write();
    auto wt = *ok(w->open_table(c.table));
    // Deleting by filter follows the same rule: two rows go from the collection, but all four from
    // the other tables, where the filter does not narrow the range.
    EXPECT_EQ(ok(w->del_range(wt, KeyRange::all(), std::nullopt, true)), c.dead.size());
    EXPECT_EQ(keys(w->get_range(wt, KeyRange::all(), std::nullopt, std::nullopt)),
              c.flavour == Flavour::Collection ? c.live : V{});
    // A row written again changes its tombstone flag.
    ok(w->put(wt, as_bytes("a"), as_bytes("1"), true));
    if (c.flavour == Flavour::Collection) {
      EXPECT_EQ(keys(w->get_range(wt, KeyRange::all(), std::nullopt, true)), (V{"a"}));
    }
    // Ends the writer's turn before the next pass asks for one.
    ok(w->rollback());
  }
}

TEST_P(BackendConformance, GetMultiple) {
  auto t = seeded("multi", Flavour::Plain, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto r = read();
  auto rt = *ok(r->open_table("multi"));
  std::vector<Bytes> none;
  EXPECT_EQ(rows(r->get_multiple(rt, none, false)), V{});
  std::vector<Bytes> ks = byte_keys({"c", "missing", "a", "c"});
  EXPECT_EQ(sorted(rows(r->get_multiple(rt, ks, false))), (V{"a=1", "c=3"}))
      << "missing keys yield nothing, a repeated key its row once";
  // More keys than one statement of the SQLite backend takes.
  std::vector<Bytes> many;
  // The one key that exists is put last, so a backend that splits the list has to reach the final
  // portion to find it.
  for (int i = 0; i < 2500; ++i) many.push_back(to_bytes("x" + std::to_string(i)));
  many.push_back(to_bytes("b"));
  EXPECT_EQ(rows(r->get_multiple(rt, many, false)), (V{"b=2"}));
}

// ---------------------------------------------------------------- commit ids on rows

TEST_P(BackendConformance, ChangeScansByCommitId) {
  std::uint64_t id1, id2, id3;
  {
    auto w = write();
    id1 = w->id();
    auto t = create(*w, "changes", Flavour::Collection);
    // Written out of key order, so that the scan ordered by key cannot pass by returning rows in
    // the order they were written.
    for (auto k : {"c", "a", "e"}) ok(w->put(t, as_bytes(k), as_bytes("v1"), false));
    ok(w->commit());
  }
  {
    auto w = write();
    id2 = w->id();
    auto t = *ok(w->open_table("changes"));
    ok(w->put(t, as_bytes("d"), as_bytes("v2"), false));
    ok(w->put(t, as_bytes("a"), as_bytes("v2"), true));  // rewritten: now carries id2
    ok(w->commit());
  }
  {
    auto w = write();
    id3 = w->id();
    auto t = *ok(w->open_table("changes"));
    ok(w->put(t, as_bytes("b"), as_bytes("v3"), false));
    EXPECT_TRUE(ok(w->del_key(t, as_bytes("d"))));  // a deleted row is no longer a change
    ok(w->commit());
  }
  // The expectations below count on consecutive ids, which holds as long as nothing else commits
  // in between.
  ASSERT_EQ(id2, id1 + 1);
  ASSERT_EQ(id3, id2 + 1);
  auto r = read();
  auto t = *ok(r->open_table("changes"));
  // With true the rows come in key order, with false in commit id order. A row counts under its
  // latest id only, so "a" appears once, as v2, although it is a tombstone, and the deleted "d"
  // not at all.
  EXPECT_EQ(rows(r->get_changed(t, 0, true)), (V{"a=v2", "b=v3", "c=v1", "e=v1"}));
  // The bound is inclusive: "a", last written under id2 itself, is part of the answer.
  EXPECT_EQ(keys(r->get_changed(t, id2, true)), (V{"a", "b"}));
  EXPECT_EQ(keys(r->get_changed(t, id3 + 1, true)), V{});
  // Ordered by commit id: c and e (id1) first, in either order, then a (id2), then b (id3).
  auto by_id = keys(r->get_changed(t, 0, false));
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(sorted(V(by_id.begin(), by_id.begin() + 2)), (V{"c", "e"}));
  EXPECT_EQ(V(by_id.begin() + 2, by_id.end()), (V{"a", "b"}));
  struct Case {
    const char* key;
    std::uint64_t since;
    const char* expected;
  };
  // For each key one id at which the row still counts and one past it: "c" carries id1, so it is
  // found since id1 and no longer since id1 + 1. A missing key gives the same empty answer as an
  // unchanged row.
  for (auto c : {Case{"c", id1, "v1"}, Case{"c", id1 + 1, "<none>"}, Case{"a", id2, "v2"}, Case{"a", id3, "<none>"},
                 Case{"b", 0, "v3"}, Case{"missing", 0, "<none>"}}) {
    EXPECT_EQ(text(ok(r->get_if_changed(t, as_bytes(c.key), c.since))), c.expected) << c.key << " since " << c.since;
  }
  // Ids at and past the largest one a row can carry: answered like any id after the last commit.
  for (std::uint64_t since : {std::uint64_t{0x7FFF'FFFF'FFFF'FFFF}, std::uint64_t{1} << 63,
                              std::uint64_t{0xFFFF'FFFF'FFFF'FFFF}}) {
    EXPECT_EQ(keys(r->get_changed(t, since, true)), V{}) << since;
    EXPECT_EQ(keys(r->get_changed(t, since, false)), V{}) << since;
    EXPECT_EQ(text(ok(r->get_if_changed(t, as_bytes("b"), since))), "<none>") << since;
  }
}

// Without the index, questions about commit ids must be refused and not answered as if nothing had
// changed. Adding the index later then has to give the rows already stored an id.
TEST_P(BackendConformance, CommitIdIndexIsRequiredAndCanBeAdded) {
  auto t = seeded("late_index", Flavour::Plain, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  {
    auto r = read();
    auto rt = *ok(r->open_table("late_index"));
    EXPECT_EQ(err(r->get_if_changed(rt, as_bytes("a"), 0)).kind(), BackendErrorKind::NoCommitIdIndex);
    EXPECT_EQ(err(r->get_changed(rt, 0, true)).kind(), BackendErrorKind::NoCommitIdIndex);
  }
  auto w = write();
  // Existing rows are stamped with the id of the transaction that adds the index. If that is 9,
  // all three rows count as changed since 9 and none since 10.
  const auto c = w->id();
  auto wt = *ok(w->open_table("late_index"));
  // Continue with the returned handle, which is the one that reports the table as indexed.
  auto indexed = ok(w->add_commit_id_index(wt));
  EXPECT_TRUE(indexed.is_commit_id_indexed());
  EXPECT_FALSE(indexed.is_collection());
  EXPECT_EQ(ok(w->add_commit_id_index(indexed)), indexed) << "already indexed: unchanged";
  for (auto k : {"a", "b", "c"}) {
    EXPECT_NE(text(ok(w->get_if_changed(indexed, as_bytes(k), c))), "<none>") << "existing rows carry the id";
    EXPECT_EQ(text(ok(w->get_if_changed(indexed, as_bytes(k), c + 1))), "<none>");
  }
  ok(w->commit());
  auto r = read();
  auto rt = *ok(r->open_table("late_index"));
  EXPECT_TRUE(rt.is_commit_id_indexed());
  EXPECT_EQ(keys(r->get_changed(rt, c, true)), (V{"a", "b", "c"}));
}

// ---------------------------------------------------------------- batches and deletes

TEST_P(BackendConformance, PutBatch) {
  const auto max = backend().max_batch_size();
  ASSERT_GT(max, 0u);
  auto w = write();
  auto t = create(*w, "batch", Flavour::Collection);
  ok(w->put_batch(t, std::span<const PutEntry>()));
  EXPECT_TRUE(ok(w->is_empty(t)));
  std::vector<PutEntry> too_many;
  // The loop includes `max`, so it makes max + 1 rows, the smallest batch that has to be refused.
  for (std::uint64_t i = 0; i <= max; ++i) too_many.push_back(PutEntry{to_bytes("k" + std::to_string(i)), to_bytes("v"), false});
  auto e = err(w->put_batch(t, too_many));
  EXPECT_EQ(e.kind(), BackendErrorKind::BatchSizeExceeded);
  EXPECT_EQ(e.max(), max);
  EXPECT_TRUE(ok(w->is_empty(t))) << "a refused batch writes nothing";
  // Now exactly at the limit. Writing it in the same transaction also shows that the refusal did
  // not end the transaction.
  too_many.pop_back();
  ok(w->put_batch(t, too_many));
  EXPECT_EQ(ok(w->count_range(t, KeyRange::all(), std::nullopt)), max);
  std::vector<PutEntry> mixed = {{to_bytes("k0"), to_bytes("new"), true}, {to_bytes("z"), to_bytes("z"), false}};
  ok(w->put_batch(t, mixed));
  EXPECT_EQ(text(ok(w->get(t, as_bytes("k0")))), "new");
  EXPECT_EQ(keys(w->get_range(t, KeyRange::all(), std::nullopt, true)), (V{"k0"}));
  // One new key and one overwritten key: "k0" must not appear a second time in the index, so the
  // `max` rows from before and "z" make max + 1.
  EXPECT_EQ(keys(w->get_changed(t, w->id(), true)).size(), max + 1);
  ok(w->commit());
}

// Rows lent from the writer's buffer (put_lent) are written as the same rows owned: a key listed
// twice keeps its last row, a collection keeps the tombstone flags and rewrites a stored row
// given alone, and a batch past the limit writes nothing.
TEST_P(BackendConformance, LentBatchWritesWhatTheOwnedBatchWrites) {
  const std::string buffer = "k1v1k2v2k1v3";
  // A view of two bytes inside the buffer. The lent rows own nothing, so the buffer has to outlive
  // each call that is given them.
  auto at = [&](std::size_t from) { return ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()) + from, 2); };
  // In order: k1=v1 live, k2=v2 tombstone, k1=v3 live. The repeated key sits in the same batch on
  // purpose; the last row has to win.
  const std::vector<LentPut> lent = {{at(0), at(2), false}, {at(4), at(6), true}, {at(8), at(10), false}};
  std::vector<PutEntry> owned;
  // The same rows with copied bytes, as the reference for the comparison.
  for (const auto& p : lent) owned.push_back(PutEntry{Bytes(p.key.begin(), p.key.end()), Bytes(p.value.begin(), p.value.end()), p.tombstone});
  const std::span<const LentPut> one_lent(lent.data(), 1);
  const std::span<const PutEntry> one_owned(owned.data(), 1);
  for (auto flavour : {Flavour::Plain, Flavour::Indexed, Flavour::Collection}) {
    // Gives each flavour its own pair of tables, "lent0" and "owned0" for Plain and so on, as
    // every pass commits its tables.
    const std::string n = std::to_string(static_cast<int>(flavour));
    SCOPED_TRACE("flavour " + n);
    auto w = write();
    auto by_lent = create(*w, "lent" + n, flavour);
    auto by_owned = create(*w, "owned" + n, flavour);
    ok(put_lent(*w, by_lent, lent));
    ok(w->put_batch(by_owned, owned));
    EXPECT_EQ(rows(w->get_range(by_lent, KeyRange::all(), std::nullopt, std::nullopt)), (V{"k1=v3", "k2=v2"}));
    // Writes k1=v1 over the stored k1=v3 as a batch of a single row, which a backend may handle
    // differently from a longer one.
    ok(put_lent(*w, by_lent, one_lent));
    ok(w->put_batch(by_owned, one_owned));
    for (TombstoneFilter filter : {TombstoneFilter(), TombstoneFilter(true), TombstoneFilter(false)}) {
      EXPECT_EQ(rows(w->get_range(by_lent, KeyRange::all(), std::nullopt, filter)),
                rows(w->get_range(by_owned, KeyRange::all(), std::nullopt, filter)));
    }
    // A plain table has no commit id index, so get_changed would be refused there.
    if (flavour != Flavour::Plain) {
      EXPECT_EQ(rows(w->get_changed(by_lent, w->id(), true)), rows(w->get_changed(by_owned, w->id(), true)));
    }
    ok(w->commit());
  }
  auto w = write();
  auto t = create(*w, "lent_refused", Flavour::Plain);
  ok(put_lent(*w, t, std::span<const LentPut>()));
  EXPECT_TRUE(ok(w->is_empty(t)));
  // Every row has the same key: the limit applies to the number of rows handed over, not to the
  // number of distinct keys.
  const std::vector<LentPut> too_many(backend().max_batch_size() + 1, lent.front());
  EXPECT_EQ(err(put_lent(*w, t, too_many)).kind(), BackendErrorKind::BatchSizeExceeded);
  EXPECT_TRUE(ok(w->is_empty(t))) << "a refused batch writes nothing";
}

// Both forms of batch deletion must apply the same limit and report the keys that were really
// removed; they differ in returning a list or a set.
TEST_P(BackendConformance, DeleteKeyBatches) {
  const auto max = backend().max_batch_size();
  auto t = seeded("del_batch", Flavour::Plain, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto w = write();
  auto wt = *ok(w->open_table("del_batch"));
  std::vector<Bytes> none;
  EXPECT_TRUE(ok(w->del_key_batch(wt, none)).empty());
  EXPECT_TRUE(ok(w->del_key_batch_hashed(wt, none)).empty());
  std::vector<Bytes> too_many;
  // The first key exists in the table, so the read after the refusals can tell whether part of the
  // batch was carried out.
  for (std::uint64_t i = 0; i <= max; ++i) too_many.push_back(to_bytes(i == 0 ? "a" : "x" + std::to_string(i)));
  for (bool hashed : {false, true}) {
    auto e = hashed ? err(w->del_key_batch_hashed(wt, too_many)) : err(w->del_key_batch(wt, too_many));
    EXPECT_EQ(e.kind(), BackendErrorKind::BatchSizeExceeded);
    EXPECT_EQ(e.actual(), max + 1);
    EXPECT_EQ(e.max(), max);
    // The wording of the message is part of what is tested. With a limit of 100 it is "batch size
    // 101 exceeds maximum 100".
    EXPECT_EQ(e.message(), "batch size " + std::to_string(max + 1) + " exceeds maximum " + std::to_string(max));
  }
  EXPECT_EQ(text(ok(w->get(wt, as_bytes("a")))), "1") << "a refused batch deletes nothing";
  std::vector<Bytes> some = byte_keys({"c", "missing", "a"});
  auto deleted = ok(w->del_key_batch(wt, some));
  std::vector<std::string> dk;
  for (auto& k : deleted) dk.emplace_back(k.begin(), k.end());
  EXPECT_EQ(sorted(dk), (V{"a", "c"}));
  // "b" is listed twice and "a" was deleted just before, so the result is the single key "b".
  std::vector<Bytes> rest = byte_keys({"b", "b", "a"});
  auto hashed = ok(w->del_key_batch_hashed(wt, rest));
  EXPECT_EQ(hashed, ByteSet{to_bytes("b")});
  EXPECT_TRUE(ok(w->is_empty(wt)));
  ok(w->commit());
}

TEST_P(BackendConformance, DeleteRangeAndClear) {
  const std::vector<Seed> seed = {{"a", "1"}, {"b", "2", true}, {"c", "3"}, {"d", "4", true}, {"e", "5"}};
  struct Case {
    std::optional<std::string> from, until;
    std::optional<std::uint32_t> limit;
    std::optional<bool> filter;
    std::uint64_t deleted;
    V left;
  };
  // The limit counts rows that match the filter: in the case from "c" with limit 1 and filter
  // true, the live "c" is passed over and the tombstone "d" is deleted.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5, {}},
      {"b", "d", std::nullopt, std::nullopt, 2, {"a", "d", "e"}},
      {"b", std::nullopt, 2u, std::nullopt, 2, {"a", "d", "e"}},  // the first rows in key order
      {std::nullopt, "c", std::nullopt, std::nullopt, 2, {"c", "d", "e"}},
      {std::nullopt, std::nullopt, 0u, std::nullopt, 0, {"a", "b", "c", "d", "e"}},
      {std::nullopt, std::nullopt, std::nullopt, false, 3, {"b", "d"}},
      {"c", std::nullopt, 1u, true, 1, {"a", "b", "c", "e"}},
      {"c", "c", std::nullopt, std::nullopt, 0, {"a", "b", "c", "d", "e"}},
  };
  seeded("del_range", Flavour::Collection, seed);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.from) + " .. " + ::testing::PrintToString(c.until));
    auto w = write();
    auto t = *ok(w->open_table("del_range"));
    KeyRange range;
    if (c.from) range.from = as_bytes(*c.from);
    if (c.until) range.until = as_bytes(*c.until);
    EXPECT_EQ(ok(w->del_range(t, range, c.limit, c.filter)), c.deleted);
    EXPECT_EQ(keys(w->get_range(t, KeyRange::all(), std::nullopt, std::nullopt)), c.left);
    // Each case starts again from the five seeded rows because its deletions are undone here.
    ok(w->rollback());
  }
  auto w = write();
  auto t = *ok(w->open_table("del_range"));
  // Tombstones count as rows: five are removed, two of them tombstones, and a second call finds
  // none.
  EXPECT_EQ(ok(w->clear(t)), 5u);
  EXPECT_EQ(ok(w->clear(t)), 0u);
  EXPECT_TRUE(ok(w->is_empty(t)));
  // The commit id index has to be emptied along with the rows; a leftover entry would show up as a
  // change.
  EXPECT_EQ(keys(w->get_changed(t, 0, true)), V{});
  ok(w->commit());
}

// ---------------------------------------------------------------- range cursors

// A range cursor yields what get_range yields for the same range and tombstone filter, in fills
// of at most the size asked for, rows the reading transaction wrote itself included; it stays at
// its end once there, reads the same while a stream of its transaction is open, and fails once
// the transaction has ended.
TEST_P(BackendConformance, RangeCursorAgreesWithTheRangeRead) {
  constexpr int kRows = 300;
  std::vector<Seed> seed;
  for (int i = 0; i < kRows; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    // Every fifth row, from k0001 on, is a tombstone: 60 of the 300, leaving 240 live.
    seed.push_back({key, "v" + std::to_string(i), i % 5 == 1});
  }
  auto docs = seeded("cursor_rows", Flavour::Collection, seed);
  auto plain = seeded("cursor_plain", Flavour::Plain, {{"a", "1"}, {"b", "2", true}});
  // The reading transaction changes rows of its own first.
  auto txn = write();
  // The four changes cover a tombstone made live, a live row made a tombstone, a deleted row and a
  // new key that sorts between k0150 and k0151. The number of live rows stays at 240, or four
  // fills of 64.
  ok(txn->put(docs, as_bytes("k0001"), as_bytes("back"), false));
  ok(txn->put(docs, as_bytes("k0002"), as_bytes("gone"), true));
  EXPECT_TRUE(ok(txn->del_key(docs, as_bytes("k0004"))));
  ok(txn->put(docs, as_bytes("k0150x"), as_bytes("new"), false));

  // Reads a cursor to its end in fills of at most `max` rows. The visitor copies key and value
  // into a string at once, so nothing depends on the views after the call.
  auto read_all = [&](RowCursor& cursor, std::size_t max) {
    V got;
    const RowCursor::Visit each = [&](ByteView k, ByteView v) {
      got.push_back(std::string(k.begin(), k.end()) + "=" + std::string(v.begin(), v.end()));
    };
    for (int fills = 0;; ++fills) {
      // Guards against a cursor that never reports its end. The table holds 300 rows after the
      // changes, so fills of one row need 300 calls and perhaps one more that finds nothing left.
      if (fills > kRows + 1) {
        ADD_FAILURE() << "a cursor must come to its end";
        break;
      }
      const std::size_t before = got.size();
      auto more = run(cursor.visit(each, max));
      EXPECT_TRUE(more.has_value()) << more.error().debug();
      EXPECT_LE(got.size() - before, max);
      // False means the end. The rows of this fill have been collected already, so a cursor may
      // deliver its last rows and report the end in the same call.
      if (!more || !*more) break;
    }
    // An exhausted cursor stays at its end.
    auto again = run(cursor.visit(each, max));
    EXPECT_TRUE(again.has_value() && !*again);
    return got;
  };
  struct Case {
    std::string name;
    const Table* table;
    std::optional<std::string> from, until;
    TombstoneFilter tombstone;
    std::size_t max;
  };
  const std::vector<Case> cases = {
      {"live rows", &docs, std::nullopt, std::nullopt, false, 64},
      {"every row, one at a time", &docs, std::nullopt, std::nullopt, std::nullopt, 1},
      {"tombstones", &docs, std::nullopt, std::nullopt, true, 1000},
      {"[k0100, k0200)", &docs, "k0100", "k0200", false, 64},
      {"from k0290", &docs, "k0290", std::nullopt, std::nullopt, 64},
      {"before k0003", &docs, std::nullopt, "k0003", false, 64},
      {"nothing", &docs, "z", std::nullopt, false, 64},
      {"plain table, filter ignored", &plain, std::nullopt, std::nullopt, false, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRange range;
    if (c.from) range.from = as_bytes(*c.from);
    if (c.until) range.until = as_bytes(*c.until);
    // The reference comes from the same transaction, so both reads include its uncommitted
    // changes.
    const V expected = rows(txn->get_range(*c.table, range, std::nullopt, c.tombstone));
    auto cursor = txn->range_cursor(*c.table, range, c.tombstone);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().debug();
    EXPECT_EQ(read_all(**cursor, c.max), expected);
  }
  // The fixture itself: the live rows are several fills, and the changes of the transaction show.
  const V live = rows(txn->get_range(docs, KeyRange::all(), std::nullopt, false));
  // More than two fills of 64, which makes sure the cases above really cross from one fill to the
  // next.
  EXPECT_GT(live.size(), 128u);
  EXPECT_EQ(live[0], "k0000=v0");
  EXPECT_EQ(live[1], "k0001=back");

  // With a stream of the transaction open and unread, the cursor reads the same rows.
  auto long_stream = ok(txn->get_range(docs, KeyRange::all(), std::nullopt, std::nullopt));
  auto during = txn->range_cursor(docs, KeyRange::all(), false);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(read_all(**during, 64), live);
  // The stream still begins with the first row, so reading the cursor to its end has not moved the
  // stream.
  auto first = run(long_stream.next());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(text(**first), "k0000=v0");
  ok(txn->rollback());

  // A cursor of a transaction that has ended reads nothing more.
  auto r = read();
  auto cursor = r->range_cursor(docs, KeyRange::all(), false);
  ASSERT_TRUE(cursor.has_value());
  std::size_t visited = 0;
  const RowCursor::Visit count = [&](ByteView, ByteView) { ++visited; };
  // True because more rows follow these eight; value_or(false) turns an error into a failed
  // assertion as well.
  ASSERT_TRUE(run((*cursor)->visit(count, 8)).value_or(false));
  EXPECT_EQ(visited, 8u);
  ok(r->rollback());
  visited = 0;
  // Rows remained after the first fill, so a failure here comes from the ended transaction and not
  // from an exhausted cursor.
  EXPECT_FALSE(run((*cursor)->visit(count, 8)).has_value());
  EXPECT_EQ(visited, 0u);
}

// ---------------------------------------------------------------- index cursors

// A cursor over an index span yields what the streamed scan of that span yields; joined to the
// documents, each entry comes with its document row's value, and entries whose row is missing or
// a tombstone drop out. Rows the reading transaction wrote itself are seen, and a span of more
// entries than one fill takes comes whole and in order, in both directions.
TEST_P(BackendConformance, IndexCursorAgreesWithTheScanAndTheDocumentRows) {
  constexpr std::size_t kDocs = 300;
  auto w = write();
  // Also serves as the question whether the backend has indexes at all. If it does not, the test
  // asks for the matching refusal from index_cursor and ends there.
  auto ensured = run(w->ensure_index("cars", "by_n", 1));
  if (!ensured) {
    // A backend without index tables has no cursors over them either.
    EXPECT_EQ(ensured.error().kind(), BackendErrorKind::ZqlIndexingUnavailable);
    auto r = read();
    auto cursor = r->index_cursor("cars", "by_n", 1, {}, IndexScanDirection::Ascending, nullptr);
    ASSERT_FALSE(cursor.has_value());
    EXPECT_EQ(cursor.error().kind(), BackendErrorKind::ZqlIndexingUnavailable);
    return;
  }
  auto docs = create(*w, "cursor_docs", Flavour::Collection);
  std::vector<types::DocumentId> ids;
  std::vector<IndexPostingBatchEntry> postings;
  for (std::size_t i = 0; i < kDocs; ++i) {
    // Starting at 1000 gives all ids the same length, d1000 to d1299.
    ids.push_back(types::DocumentId::from_trusted_str("d" + std::to_string(1000 + i)));
    const Bytes id(ids.back().bytes().begin(), ids.back().bytes().end());
    // Only 40 different index keys for 300 documents, so each key is shared by seven or eight
    // entries and the order among equal keys is compared too.
    postings.push_back({id, {IndexKeyValue(types::Value(static_cast<std::int64_t>(i % 40)))}});
    // Every seventh entry has no document row, every fifth row is a tombstone.
    if (i % 7 == 3) continue;
    ok(w->put(docs, id, as_bytes("v" + std::to_string(i)), i % 5 == 1));
  }
  ok(w->upsert_postings_batch("cars", "by_n", postings));
  ok(w->commit());

  // Builds the same text as the loop over the scan does, which makes entries of a cursor and hits
  // of a scan comparable. An index key without a value is written as "MISSING".
  auto entry_text = [](ByteView id, const std::vector<IndexKeyValue>& keys) {
    std::string out = types::DocumentIdView::from_bytes(id)->to_value().debug_string();
    for (const auto& k : keys) out += "|" + (k.get() != nullptr ? k.get()->debug_string() : std::string("MISSING"));
    return out;
  };
  struct Case {
    std::string name;
    IndexKeySpan span;
    IndexScanDirection direction;
  };
  // The span [10, 20) holds 80 entries, eight for each of its ten keys, and so exceeds one fill of
  // 64. The open span above 35 holds 28, and nothing lies at 99 or beyond.
  const std::vector<Case> cases = {
      {"whole index", {}, IndexScanDirection::Ascending},
      {"whole index, descending", {}, IndexScanDirection::Descending},
      {"[10, 20)",
       {{{IndexBound::included(IndexKeyValue(types::Value(std::int64_t{10}))),
          IndexBound::excluded(IndexKeyValue(types::Value(std::int64_t{20})))}}},
       IndexScanDirection::Ascending},
      {"(35, ..)", {{{IndexBound::excluded(IndexKeyValue(types::Value(std::int64_t{35}))), IndexBound::unbounded()}}},
       IndexScanDirection::Descending},
      {"nothing", {{{IndexBound::included(IndexKeyValue(types::Value(std::int64_t{99}))), IndexBound::unbounded()}}},
       IndexScanDirection::Ascending},
  };
  // The reading transaction changes rows of its own first: a tombstone comes back to life, a
  // live row becomes a tombstone, one is deleted and one gets a new value.
  auto txn = write();
  ok(txn->put(docs, ids[1].bytes(), as_bytes("back"), false));
  ok(txn->put(docs, ids[2].bytes(), as_bytes("gone"), true));
  EXPECT_TRUE(ok(txn->del_key(docs, ids[4].bytes())));
  ok(txn->put(docs, ids[5].bytes(), as_bytes("new"), false));
  // Says which documents the join must yield after the four changes. Document 1 began as a
  // tombstone and is now live, 2 and 4 are gone, and 5 needs no mention because only its value
  // changed.
  auto live = [&](std::size_t i) { return i != 4 && i != 2 && (i == 1 || (i % 7 != 3 && i % 5 != 1)); };
  std::vector<std::size_t> count_by_case;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V scanned;
    V expected_joined;
    // A single streamed scan supplies both expectations: each hit goes into `scanned`, and those
    // with a live document row also into `expected_joined`, with the value as this transaction
    // sees it.
    auto stream = ok(txn->index_scan("cars", "by_n", 1, c.span, c.direction));
    while (auto item = run(stream.next())) {
      ASSERT_TRUE(item->has_value()) << (*item).error().debug();
      const auto& hit = **item;
      std::string line = hit.doc_id.debug_string();
      for (const auto& k : hit.keys) line += "|" + (k.get() != nullptr ? k.get()->debug_string() : std::string("MISSING"));
      scanned.push_back(line);
      const auto at = static_cast<std::size_t>(
          std::find_if(ids.begin(), ids.end(), [&](const auto& id) { return id.to_value() == hit.doc_id; }) -
          ids.begin());
      ASSERT_LT(at, ids.size());
      if (!live(at)) continue;
      auto value = ok(txn->get(docs, ids[at].bytes()));
      ASSERT_TRUE(value.has_value());
      expected_joined.push_back(line + "=" + text(value));
    }
    for (const bool joined : {false, true}) {
      SCOPED_TRACE(joined ? "joined" : "index alone");
      // The null table pointer asks for index entries alone; with the table given, each entry is
      // joined to its document row.
      auto cursor = txn->index_cursor("cars", "by_n", 1, c.span, c.direction, joined ? &docs : nullptr);
      ASSERT_TRUE(cursor.has_value()) << cursor.error().debug();
      V got;
      std::vector<IndexCursorRow> rows;
      for (std::size_t fills = 0;; ++fills) {
        ASSERT_LT(fills, kDocs) << "a cursor must come to its end";
        // Cleared before each fill, so that the size limit below is measured against the rows of
        // this call alone.
        rows.clear();
        auto more = run((*cursor)->fill(rows, 64));
        ASSERT_TRUE(more.has_value()) << more.error().debug();
        EXPECT_LE(rows.size(), 64u);
        for (const auto& row : rows) {
          auto line = entry_text(row.doc_id, row.keys);
          got.push_back(joined ? line + "=" + std::string(row.value.begin(), row.value.end()) : line);
          if (!joined) {
            EXPECT_TRUE(row.value.empty());
          }
        }
        // The loop goes by the returned flag, not by the number of rows: in a joined read a fill
        // may yield few rows because their entries dropped out.
        if (!*more) break;
      }
      EXPECT_EQ(got, joined ? expected_joined : scanned);
      // An exhausted cursor stays at its end.
      rows.clear();
      auto again = run((*cursor)->fill(rows, 64));
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(*again);
      EXPECT_TRUE(rows.empty());
    }
    // Kept in the order of `cases`, which is why the first and last positions can be looked up
    // below.
    count_by_case.push_back(expected_joined.size());
  }
  // The fixture itself: the whole index is more than one fill and spans drop out as they should.
  EXPECT_GT(count_by_case[0], 64u);
  EXPECT_EQ(count_by_case[4], 0u);
  ok(txn->rollback());

  // A cursor of a transaction that has ended reads nothing more.
  auto r = read();
  auto cursor = r->index_cursor("cars", "by_n", 1, {}, IndexScanDirection::Ascending, &docs);
  ASSERT_TRUE(cursor.has_value());
  std::vector<IndexCursorRow> rows;
  // True because entries remain after the first eight, which rules out exhaustion as the reason
  // for the failure after the rollback.
  ASSERT_TRUE(run((*cursor)->fill(rows, 8)).value_or(false));
  EXPECT_EQ(rows.size(), 8u);
  ok(r->rollback());
  rows.clear();
  EXPECT_FALSE(run((*cursor)->fill(rows, 8)).has_value());
  EXPECT_TRUE(rows.empty());
}

}  // namespace zelto::store_backend::testing
