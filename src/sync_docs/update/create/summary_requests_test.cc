// Summary requests and their answers over a real store and session metadata: which documents are
// asked for, which requests are answered, and a request file answered by the partner's session.
#include "sync_docs/update/create/summary_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/update/create/discard_filters_test_support.h"

namespace zelto::sync_docs::update {
namespace {

using lume_peer_store::testing::live_row;
using lume_peer_store::testing::string_id;
using protocol::ProtocolVersion;
using testing::summary_of;
namespace st = store::subscription::types;
namespace dm = diagnostics::sync_metrics;

// "cars/a" for a request; "cars/a <summary>" for a summary.
std::vector<std::string> describe(const std::vector<record::Record>& records) {
  // Each entry starts with the collection, then the document id's own text form, which quotes a
  // string id: document a of cars becomes cars/"a". That is why the expected strings below carry
  // escaped quotes.
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (const auto* q = r.get_if<record::SummaryRequestRecord>()) {
      out.push_back(std::string(q->coll.view()) + "/" + q->doc_id.to_owned().to_string());
    } else if (const auto* s = r.get_if<record::SummaryRecord>()) {
      out.push_back(std::string(s->coll.view()) + "/" + s->doc_id.to_owned().to_string() + " " +
                    s->doc_summary.get().debug());
    } else {
      // A record of neither kind is kept as its debug text, so that an unexpected record breaks
      // the comparison instead of disappearing from it.
      out.push_back(r.debug());
    }
  }
  // Sorting makes the comparison independent of the order in which the records were written. The
  // expected lists below must therefore be in sorted order themselves.
  std::sort(out.begin(), out.end());
  return out;
}

// Starts from the empty set, so only the collections named here are subscribed to. Whether the
// remote may read them is left to the permission passed alongside.
compiler::StoreQuerySet whole(std::vector<std::string> collections) {
  auto set = compiler::StoreQuerySet::new_nothing();
  for (auto& c : collections) set.add_query(std::make_shared<const std::string>(c), std::nullopt, st::ScanMode::Incremental);
  return set;
}

// Grants reading of one collection through the query "true" and nothing else. A test can thus
// subscribe to a second collection and see it held back by the permission alone.
std::shared_ptr<const auth::CompiledPermission> reading(std::string collection) {
  auth::Permission p;
  p.read.queries_by_collection[std::move(collection)] = {"true"};
  auto compiled = auth::CompiledPermission::create(p);
  if (!compiled) zelto::panic("a test permission that compiles");
  return *compiled;
}

// The summaries mark is the lowest one, since every diff mark lies 5 above it: marker_at(3) gives
// 3 for summaries and 8 for diffs. A scan that started from a diff mark would begin past the
// commit a test wants to see.
metadata::ScanMarker marker_at(std::uint64_t commit_id) {
  metadata::ScanMarker m;
  m.set_summaries_mark(commit_id);
  for (auto kind : metadata::ScanMarkKind::all_diff_variants()) m.set_diff_mark(kind.priority, commit_id + 5);
  return m;
}

class FiltersSummaryRequests : public testing::StoreAndSession {
 protected:
  // The lambda captures the arguments by reference. That holds because write_update returns a
  // finished result rather than a task, so nothing runs after the arguments are gone.
  error::Result<std::vector<record::Record>> requests(const metadata::ScanMarker& marker,
                                                      const compiler::StoreQuerySet& remote,
                                                      std::vector<std::string_view> excluded,
                                                      const auth::CompiledPermission& permission) {
    return write_update(ProtocolVersion::V27, [&](record::RecordWriter& writer, testing::ReadTransaction& store_txn,
                                                  metadata::Transaction& txn) {
      return send_summary_requests(writer, sync(), store_txn, marker, remote, excluded, permission, session(), txn,
                                   time::Instant::now());
    });
  }
  error::Result<std::vector<record::Record>> answers() {
    return write_update(ProtocolVersion::V27, [&](record::RecordWriter& writer, testing::ReadTransaction& store_txn,
                                                  metadata::Transaction& txn) {
      return send_requested_summaries(writer, sync(), store_txn, session(), txn, time::Instant::now());
    });
  }
  // Stores all requests as one batch and commits them, so that the separate transaction in which
  // answers() runs can see them.
  void store_requests(const std::vector<std::pair<std::string, std::string>>& documents) {
    std::vector<metadata::DocKey> batch;
    for (const auto& [c, id] : documents) batch.emplace_back(c, string_id(id));
    auto txn = write_meta();
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(run(metadata::set_summary_requests_batch(session(), txn, batch)).has_value());
    commit(txn);
  }
  // The transaction is only read from and is dropped without a commit, so counting changes
  // nothing. A failed read also returns 0, but by then the expectation above has failed the test,
  // so it cannot pass for an empty set.
  std::size_t stored_requests() {
    auto txn = write_meta();
    auto pending = run(metadata::get_unsatisfied_summary_requests(txn));
    EXPECT_TRUE(pending.has_value());
    return pending ? pending->size() : 0;
  }
};

TEST_P(FiltersSummaryRequests, RequestsNameSubscribedReadableDocumentsWithoutARemoteSummary) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 1), live_row("c", 1)});
  commit_rows("secret", {live_row("s", 1)});
  // Being a commit of its own, d comes after a, b and c in the log. A scan starting at `since`
  // includes that commit, which is why d alone is expected for marker_at(since).
  const auto since = commit_rows("cars", {live_row("d", 1)});
  // b's remote summary is known; c has only an acknowledged local one, which says nothing of
  // what the remote holds.
  store_summaries({{"cars", "b", std::nullopt, summary_of(3, 1)}, {"cars", "c", summary_of(7, 1), std::nullopt}});
  const auto cars_only = reading("cars");

  struct Case {
    const char* name;
    metadata::ScanMarker marker;
    std::vector<std::string_view> excluded;
    std::vector<std::string> want;
  };
  // Over the whole log, a and d have no summary at all and are asked for, and c is too because
  // only a local summary is known. b is left out because the remote's summary is held, and
  // secret/s because the remote may not read it.
  const std::vector<Case> cases = {
      {"a marker without a commit id scans the whole log", metadata::ScanMarker{}, {},
       {"cars/\"a\"", "cars/\"c\"", "cars/\"d\""}},
      {"a marker scans from its lowest commit id", marker_at(since), {}, {"cars/\"d\""}},
      {"excluded collections are not scanned", metadata::ScanMarker{}, {"cars"}, {}},
  };
  for (const auto& c : cases) {
    auto records = requests(c.marker, whole({"cars", "secret"}), c.excluded, *cars_only);
    ASSERT_TRUE(records.has_value()) << c.name << ": " << records.error().message();
    EXPECT_EQ(describe(*records), c.want) << c.name;
  }

  // Every scanned document counts as processed, those asked for or not.
  backend_sqlite3::testing::MetricsCapture metrics;
  // The capture starts after the loop above, so the numbers below come from this one run.
  ASSERT_TRUE(requests(metadata::ScanMarker{}, whole({"cars", "secret"}), {}, *cars_only).has_value());
  // The 5 are a, b, c and d of cars plus s of secret, although only three of them lead to a
  // request.
  EXPECT_EQ(metrics.counter(dm::CREATION_DOCUMENTS_PROCESSED.info().key, {{"method", "send_summary_requests"}}), 5u);
  for (const auto* h : {&dm::STREAM_READY_DURATION, &dm::STREAM_PROCESSING_DURATION}) {
    EXPECT_EQ(metrics.histogram_count(h->info().key, {{"stream_type", "subscription"}}), 1u) << h->info().key.to_string();
  }
}

TEST_P(FiltersSummaryRequests, AnswersSkipAcknowledgedAndMissingDocumentsAndForgetEveryRequest) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 1), live_row("c", 1)});
  // b's summary was acknowledged by the remote; c's remote summary alone does not answer it.
  store_summaries({{"cars", "b", summary_of(7, 1), std::nullopt}, {"cars", "c", std::nullopt, summary_of(3, 1)}});
  // Each request stands for one outcome: a has no summary stored, b is acknowledged, c has only
  // the remote's summary, and gone is in no commit. Only a and c should be answered.
  store_requests({{"cars", "a"}, {"cars", "b"}, {"cars", "c"}, {"cars", "gone"}});
  ASSERT_EQ(stored_requests(), 4u);

  backend_sqlite3::testing::MetricsCapture metrics;
  auto records = answers();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  // Counts the summaries written, not the requests read: 2 out of 4.
  EXPECT_EQ(metrics.counter(dm::CREATION_SUMMARY_COUNT.info().key, {{"method", "send_requested_summaries"}}), 2u);
  for (const auto* h : {&dm::STREAM_READY_DURATION, &dm::STREAM_PROCESSING_DURATION}) {
    EXPECT_EQ(metrics.histogram_count(h->info().key, {{"stream_type", "summary"}}), 1u) << h->info().key.to_string();
  }
  // The expected text is taken from the store's current summary. For c this shows that the answer
  // is the local summary and not the remote one stored above.
  EXPECT_EQ(describe(*records), (std::vector<std::string>{"cars/\"a\" " + current_summary("cars", "a").debug(),
                                                          "cars/\"c\" " + current_summary("cars", "c").debug()}));
  // b and gone gave no summary but are removed as well; otherwise they would be looked up again
  // for every later response.
  EXPECT_EQ(stored_requests(), 0u);

  // Nothing requested: an empty answer.
  records = answers();
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

TEST_P(FiltersSummaryRequests, RequestsReadBackAreAnsweredWithTheStoresSummaries) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 1)});
  commit_rows("boats", {live_row("x", 1)});
  // Both collections are subscribed to but only cars is readable, so the requests are for a and b,
  // and boats/x must not show up among the two.
  auto asked = requests(metadata::ScanMarker{}, whole({"cars", "boats"}), {}, *reading("cars"));
  ASSERT_TRUE(asked.has_value()) << asked.error().message();
  ASSERT_EQ(asked->size(), 2u);

  // The partner stores what it was asked for, as integration does, and answers.
  reset_session();
  // The collection and id are copied out of the records into owned keys, because the batch is
  // stored in a later transaction.
  std::vector<metadata::DocKey> batch;
  for (const auto& r : *asked) {
    const auto* q = r.get_if<record::SummaryRequestRecord>();
    ASSERT_NE(q, nullptr) << r.debug();
    batch.emplace_back(std::string(q->coll.view()), q->doc_id.to_owned());
  }
  {
    // The inner scope ends this write transaction before answers() opens its own.
    auto txn = write_meta();
    ASSERT_TRUE(run(metadata::set_summary_requests_batch(session(), txn, batch)).has_value());
    commit(txn);
  }
  auto answered = answers();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(describe(*answered), (std::vector<std::string>{"cars/\"a\" " + current_summary("cars", "a").debug(),
                                                           "cars/\"b\" " + current_summary("cars", "b").debug()}));
}

// Runs every test of the suite once per backend, so the expectations above must hold for both the
// in-memory and the SQLite store.
INSTANTIATE_TEST_SUITE_P(Backends, FiltersSummaryRequests,
                         ::testing::Values(lume_peer_store::testing::BackendKind::InMemory,
                                           lume_peer_store::testing::BackendKind::Sqlite),
                         lume_peer_store::testing::BackendKindName());

}  // namespace
}  // namespace zelto::sync_docs::update
