/*
 * Feeds start, write, remove, commit and rollback events to a JobGenerator and compares the
 * pending job, flattened to one string by describe, with an expected string. Events come either
 * hand-built with fixed commit ids or from a real store's subscription. Links gathered in an open
 * transaction reach the pending job on its commit, and later commits merge into that job. The last
 * test covers the other side, asking StoreDocChecker whether documents in a real store still hold
 * a handle, first singly and then as a batch.
 */
#include "peer/attachments/links/link_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/attachments/links/check_doc_has_attachment.h"
#include "peer/attachments/links/links_test_support.h"

namespace zelto::peer::attachments::links {
namespace link_job_test {

using namespace testing;
using store::event::DatabaseEvent;
using store_write_transaction_context::TxnOriginator;

// The pending job as "commit:num_links|coll/doc/att-byte=len ...".
std::string describe(const std::optional<LinkJob>& job) {
  // No job at all reads differently from a job without links: a rollback gives "none", while a
  // commit whose links all went away gives "3:0|".
  if (!job) return "none";
  // num_links is printed from the job's own counter rather than counted from to_links(), so a
  // counter that drifts from the stored links fails the comparison too.
  std::string out = std::to_string(job->commit_id) + ":" + std::to_string(job->num_links) + "|";
  for (const auto& link : job->to_links()) {
    // Only the last byte of the attachment id is printed, so ids within one test must differ
    // there. Each link ends in a space, which is why expected strings with links end in one.
    out += *link.collection + "/" + link.doc_id.to_string() + "/" + std::to_string(link.id.bytes().back()) + "=" +
           std::to_string(link.len) + " ";
  }
  return out;
}

DatabaseEvent started(std::uint64_t id) { return DatabaseEvent::started(TxnOriginator::user(), id); }
DatabaseEvent committed(std::uint64_t id) { return DatabaseEvent::committed(id, time::Instant::now()); }

TEST(JobGenerator, EventSequencesGiveTheJobsOfCommittedTransactions) {
  struct Case {
    const char* name;
    std::vector<DatabaseEvent> events;
    std::string expected;
  };
  // Wraps one document write as an event. The txn number has to match that of the surrounding
  // started and committed events.
  auto w = [](std::uint64_t txn, const char* coll, const char* id, std::vector<types::Value> fields) {
    return DatabaseEvent(written(txn, coll, document(id, std::move(fields))));
  };
  // In the merge case, commit 3 links d1/1 with length 10 and commit 4 links d1/1 with 11, d1/2
  // and k/d2/1. The later length replaces the earlier one, so three links remain under id 4, not
  // four.
  const std::vector<Case> cases = {
      {"one document, two handles (one nested)",
       {started(3), w(3, "c", "d1", {handle_value(att(1), 10), handle_value(att(2), 20)}), committed(3)},
       "3:2|c/\"d1\"/1=10 c/\"d1\"/2=20 "},
      {"rewritten without the handle in the same transaction",
       {started(3), w(3, "c", "d1", {handle_value(att(1), 10)}), w(3, "c", "d1", {types::Value::u64(5)}), committed(3)},
       "3:0|"},
      {"removed in the same transaction", {started(3), w(3, "c", "d1", {handle_value(att(1), 10)}), DatabaseEvent(removed(3, "c", "d1")), committed(3)},
       "3:0|"},
      {"rolled back", {started(3), w(3, "c", "d1", {handle_value(att(1), 10)}), DatabaseEvent::rolled_back(3)}, "none"},
      {"two commits merge: higher commit id, union, each link once",
       {started(3), w(3, "c", "d1", {handle_value(att(1), 10)}), committed(3), started(4),
        w(4, "c", "d1", {handle_value(att(1), 11), handle_value(att(2), 20)}), w(4, "k", "d2", {handle_value(att(1), 11)}),
        committed(4)},
       "4:3|c/\"d1\"/1=11 c/\"d1\"/2=20 k/\"d2\"/1=11 "},
      {"a handle that is no attachment id is skipped, the others linked",
       {started(5), w(5, "c", "d1", {handle_value(not_an_id(), 3), handle_value(att(2), 20)}), committed(5)},
       "5:1|c/\"d1\"/2=20 "},
      {"a commit with nothing open only logs", {committed(9)}, "none"},
      {"an id twice in one document keeps one entry",
       {started(3), w(3, "c", "d1", {handle_value(att(1), 10), handle_value(att(1), 10)}), committed(3)},
       "3:1|c/\"d1\"/1=10 "},
  };
  for (const auto& c : cases) {
    // A fresh generator for each case, since pending jobs merge and would otherwise carry links
    // into the next case.
    JobGenerator generator;
    for (const auto& e : c.events) generator.handle_event(e);
    EXPECT_EQ(describe(generator.pending()), c.expected) << c.name;
    // Commit, rollback and a commit without a start must all leave no transaction open.
    EXPECT_FALSE(generator.in_progress_open()) << c.name;
  }
}

// Within one transaction a rewrite replaces the document's links, but across transactions the
// pending job is a union. Commit 4 therefore raises the id from 3 to 4 and still keeps the link of
// length 10.
TEST(JobGenerator, LaterTransactionWithoutTheHandleKeepsTheEarlierLink) {
  JobGenerator generator;
  generator.handle_event(started(3));
  generator.handle_event(written(3, "c", document("d1", {handle_value(att(1), 10)})));
  generator.handle_event(committed(3));
  generator.handle_event(started(4));
  generator.handle_event(written(4, "c", document("d1", {types::Value::u64(1)})));
  generator.handle_event(committed(4));
  EXPECT_EQ(describe(generator.pending()), "4:1|c/\"d1\"/1=10 ");
}

TEST(JobGenerator, SkippedHandleIsLoggedWithItsRawBytes) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped{logging::SinkList{sink}};
  JobGenerator generator;
  generator.handle_event(started(1));
  generator.handle_event(written(1, "c", document("d1", {handle_value(not_an_id(), 3)})));
  // No commit is sent: the warning has to come while the write itself is handled. The flag keeps
  // the loop from passing when no such message was logged.
  bool found = false;
  for (const auto& e : sink->events()) {
    if (e.message != "Attachments link maintainer failed to parse Attachment ID") continue;
    found = true;
    EXPECT_EQ(e.level, logging::Level::Warn);
  }
  EXPECT_TRUE(found);
}

// The events of a real store's transactions make the jobs of what they wrote.
TEST(JobGenerator, FollowsARealStoresEvents) {
  StoreFixture fx;
  // Subscribed ahead of the writes, so that their events are waiting when the generator drains
  // them below.
  auto events = fx.store->subscribe_database_events();
  const auto first = fx.write("cars", {document("a", {handle_value(att(1), 10)}), document("b", {types::Value::u64(2)})});
  const auto second = fx.write("cars", {document("b", {handle_value(att(2), 7)})});
  fx.remove("cars", "a");
  JobGenerator generator;
  while (auto e = events.try_recv()) generator.handle_event(*e);
  ASSERT_TRUE(generator.pending().has_value());
  EXPECT_GT(second, first);
  // The store assigns the ids, so they are only compared with each other. The removal is a third
  // transaction, hence an id above the second write's.
  EXPECT_GT(generator.pending()->commit_id, second);
  // The removal leaves the link recorded earlier; garbage collection judges it later.
  EXPECT_EQ(describe(generator.pending()).substr(describe(generator.pending()).find('|')),
            "|cars/\"a\"/1=10 cars/\"b\"/2=7 ");
}

// The same document as a store reads it back: its stored archive, not decoded, which the walk
// for handles reads in place.
store::document::Document as_read_back(const store::document::Document& d) {
  auto bytes = d.crdt().to_container_bytes(true);
  EXPECT_TRUE(bytes.has_value());
  auto read = store::document::Document::from_raw_data(d.id(), *bytes, std::nullopt);
  EXPECT_TRUE(read.has_value());
  // Guards the purpose of the helper: a document that came back decoded would send the stored
  // round of the test down the decoded path.
  EXPECT_FALSE(read->crdt().is_decoded());
  return std::move(*read);
}

// A write of many documents, few of them with handles: each of those gets its links, from a
// decoded document and from a stored one alike, and the others none.
TEST(JobGenerator, TheFewDocumentsWithHandlesAmongManyGetTheirLinks) {
  auto with_removed_field = [](std::string_view id, std::vector<types::Value> fields, std::string_view path) {
    auto d = document(id, std::move(fields));
    auto removed = d.as_crdt_mut().remove(path);
    // Both the call and its result are checked: a path that matched no field would leave the
    // handle in place and change what the test means.
    EXPECT_TRUE(removed.has_value() && *removed) << path;
    return d;
  };
  // Documents without handles look like the rest of a bulk write: several fields, one nested.
  auto plain = [](int n) {
    return document("p" + std::to_string(n), {types::Value::string("name " + std::to_string(n)),
                                              types::Value::u64(static_cast<std::uint64_t>(n)),
                                              types::Value::f64(n * 0.5)});
  };
  std::vector<store::document::Document> docs;
  constexpr int kPlain = 300;
  // The five special documents are spread over the start, middle and end of the 300 plain ones,
  // 305 in all.
  for (int n = 0; n < kPlain; ++n) {
    docs.push_back(plain(n));
    if (n == 0) docs.push_back(document("top", {handle_value(att(1), 10), types::Value::u64(1)}));
    if (n == 150) docs.push_back(document("nested", {types::Value::u64(1), handle_value(att(2), 20)}));
    // The handle's field was removed: nothing left to link.
    if (n == 200) docs.push_back(with_removed_field("gone", {handle_value(att(3), 30)}, "f0"));
    // A removed field beside the handle leaves the handle linked.
    if (n == 250)
      docs.push_back(with_removed_field("kept", {types::Value::u64(1), handle_value(att(4), 40), types::Value::u64(2)},
                                        "f2"));
    // The same id twice: the later one in key order ("f1" after "f0") gives the length.
    if (n == kPlain - 1) docs.push_back(document("twice", {handle_value(att(5), 1), handle_value(att(5), 99)}));
  }
  // In document id order (ids compare by their stored form, the shorter first).
  const std::string expected =
      "8:4|c/\"top\"/1=10 c/\"kept\"/4=40 c/\"twice\"/5=99 c/\"nested\"/2=20 ";
  // The same documents run through both forms against one expected string, so the two ways of
  // finding handles cannot diverge unnoticed.
  for (const bool read_back : {false, true}) {
    JobGenerator generator;
    generator.handle_event(started(8));
    for (const auto& d : docs) generator.handle_event(written(8, "c", read_back ? as_read_back(d) : d));
    generator.handle_event(committed(8));
    EXPECT_EQ(describe(generator.pending()), expected) << (read_back ? "stored" : "decoded");
    ASSERT_TRUE(generator.pending().has_value());
    // num_docs counts written documents, with or without handles: 305 here, against 4 links.
    EXPECT_EQ(generator.pending()->num_docs, docs.size());
  }
}

TEST(StoreDocChecker, AnswersWhetherADocumentStillReferencesAnAttachment) {
  StoreFixture fx;
  fx.write("cars", {document("a", {handle_value(att(1), 10)}), document("b", {handle_value(att(2), 10)})});
  // Overwrites b without its handle, so the checker must answer from the current content and not
  // from what was once written.
  fx.write("cars", {document("b", {types::Value::u64(3)})});
  fx.write("vans", {document("c", {handle_value(att(3), 10)})});
  fx.remove("vans", "c");
  StoreDocChecker checker(*fx.store);
  auto name = [](const char* n) { return std::make_shared<const std::string>(n); };
  struct Case {
    const char* collection;
    const char* id;
    std::uint8_t att;
    bool has;
  };
  const std::vector<Case> cases = {
      {"cars", "a", 1, true},    // referenced
      {"cars", "a", 2, false},   // another attachment
      {"cars", "b", 2, false},   // no longer referenced
      {"cars", "zz", 1, false},  // no such document
      {"vans", "c", 3, false},   // removed
      {"none", "a", 1, false},   // no such collection
  };
  std::vector<DocLink> batch;
  for (const auto& c : cases) {
    auto one = fx.inst.run(checker.has(name(c.collection), doc(c.id), att(c.att)));
    // A missing document or collection is an ordinary answer of false, not an error.
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, c.has) << c.collection << "/" << c.id;
    // Pushed in case order, so a link's index in the batch is also the index of its case.
    batch.push_back(DocLink{name(c.collection), doc(c.id), att(c.att)});
  }
  auto answers = fx.inst.run(checker.has_batched(batch));
  ASSERT_TRUE(answers.has_value());
  // Links that are not referenced get an answer as well; none may be left out.
  ASSERT_EQ(answers->size(), cases.size());
  for (const auto& a : *answers) {
    // Answers are matched by link, so their order does not matter. This needs the links in the
    // table to be distinct, otherwise find would stop at the first duplicate and compare with the
    // wrong case.
    auto at = std::find(batch.begin(), batch.end(), a.link);
    ASSERT_NE(at, batch.end());
    EXPECT_EQ(a.has, cases[static_cast<std::size_t>(at - batch.begin())].has) << *a.link.collection;
  }
}

}  // namespace link_job_test
}  // namespace zelto::peer::attachments::links
