/*
 * Runs the update operator over rows built from JSON text and checks the pairs of row and mutators
 * the store receives, the rows sent on, the changed ids, the errors and the log. Statements are
 * parsed by the real parser into a plan node, so each case is written as the statement it tests.
 * Rows come in two forms, plain objects and stored documents, and both must lead to the same store
 * calls. Failures, skipped rows and restarts each have tests of their own.
 */
#include "zql/execution/modification/update.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/document/document.h"
#include "types/ids/document_id.h"
#include "zql/execution/modification/modification_test_support.h"
#include "zql/plan/modification/update.h"
#include "zql/resolver/statements/parse_test_util.h"

namespace zelto::zql::execution::modification {
namespace {

using exchange::SendOutcome;
using testing::json;
using testing::render;
using types::Value;

// Shared by the plan node and the profile lookup, which must agree.
constexpr std::uint64_t kUpdateId = 31;
// Has to match the message logged in row_mutators, as the skip test counts log entries by this
// text.
const std::string kSkipped = "skipped row without an object under the alias";

// The update node of the statement, selecting under the alias "c".
std::shared_ptr<const plan::update::UpdateOperator> node(const std::string& statement, bool returning) {
  // Only the declared types and the mutators are taken from the parsed statement. The alias is
  // fixed to "c" below, so the statements in these tests name c as their target.
  auto parsed = zql::testing::parse_node<zql_shared::ast::Update>(statement, /*v4=*/true);
  auto n = std::make_shared<plan::update::UpdateOperator>();
  n->id = kUpdateId;
  n->datasource = "default";
  n->collection = "c";
  n->alias = "c";
  n->def = parsed.collection.def;
  n->mutators = parsed.mutators;
  n->returning = returning;
  return n;
}

// A row as a scan makes it: the document under the alias, the row's id taken from its "_id".
value::Item selected(const std::string& document) {
  return *value::Item::new_from_scan_item("c", value::ScanItem::materialised(json(document)));
}

// The same row as a scan of the store makes it: a stored document under the alias, its id apart.
value::Item stored(const std::string& document) {
  Value whole = json(document);
  auto id = types::DocumentId::try_from_value(*whole.get_field("_id"));
  EXPECT_TRUE(id.has_value());
  Value::Object fields = whole.object_ref();
  // The id is passed apart from the body, so it is taken out of the fields first. The expected
  // rows still show "_id", the same as for plain objects.
  fields.erase("_id");
  auto body =
      crdt::document::Document::from_actor_and_value(crdt::ActorId::from_siteid64_epoch64(7, 1), Value(std::move(fields)));
  EXPECT_TRUE(body.has_value());
  return *value::Item::new_from_scan_item(
      "c", value::ScanItem::document(std::move(*id), std::move(*body), nullptr, zql_shared::OnUnknownType::Register));
}

// A row whose document is under another alias.
value::Item row_from_other_alias() {
  // Under alias "d" nothing is found for "c", which leads row_mutators to the skip path.
  return *value::Item::new_from_scan_item("d", value::ScanItem::materialised(json(R"({"_id":"z"})")));
}

// What the store was asked: each row as its value, then its mutators.
std::vector<std::string> render_update(const std::vector<std::pair<value::Item, zql_shared::MapMutators>>& pairs) {
  std::vector<std::string> out;
  for (const auto& [r, fields] : pairs) out.push_back(render(r) + " " + render(fields));
  return out;
}

class UpdateTest : public testing::ModificationFixture {
 protected:
  std::unique_ptr<UpdateOperator> make(const std::string& statement, bool returning = true) {
    return ModificationFixture::make<UpdateOperator>(node(statement, returning));
  }
  request::OpProfileData& profile() { return OperatorFixture::profile(kUpdateId); }
};

TEST_F(UpdateTest, EachSelectedDocumentGetsMutatorsReadFromItself) {
  struct Case {
    std::string name;
    std::string statement;
    bool returning;
    std::vector<std::string> documents;
    std::vector<std::string> asked;
    std::vector<std::string> out;
  };
  // In the first case n = n + 1 is worked out per document: b with n 5 gets 6 and a with n 1 gets
  // 2, while both get "hi" from the argument. In the counter case n is 2, so the increment shows
  // as "+2.000000". The rows come first in each pair and still hold their old values, since the
  // changes travel only in the mutators.
  const Case cases[] = {
      {"values read the document and the arguments",
       "UPDATE c SET n = n + 1, w = :word",
       true,
       {R"({"_id":"b","n":5})", R"({"_id":"a","n":1})"},
       {R"({"_id":"b","n":5} {"n":6,"w":"hi"})", R"({"_id":"a","n":1} {"n":2,"w":"hi"})"},
       {R"({"_id":"b","n":5})", R"({"_id":"a","n":1})", "EOS"}},
      {"values read the id and a field",
       "UPDATE c SET w = _id, m = n * 2",
       false,
       {R"({"_id":"a","n":3})"},
       {R"({"_id":"a","n":3} {"m":6,"w":"a"})"},
       {"EOS"}},
      {"a declared counter",
       "UPDATE COLLECTION c (p PN_COUNTER) APPLY p PN_INCREMENT BY n",
       false,
       {R"({"_id":"a","n":2})"},
       {R"({"_id":"a","n":2} {"p":"+2.000000"})"},
       {"EOS"}},
  };
  // Each case over rows holding plain objects and over rows holding stored documents, whose
  // values the assignments read as the same object.
  for (const bool from_store : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(from_store ? "stored documents" : "plain objects");
      // Binds the argument that the first statement reads as :word; the other statements do not
      // use it.
      fresh({{"word", Value("hi")}});
      auto op = make(c.statement, c.returning);
      std::vector<value::Item> input;
      for (const auto& d : c.documents) input.push_back(from_store ? stored(d) : selected(d));
      feed(std::move(input));
      run(*op);
      // One call is expected even for two documents, as the operator sends all pairs together.
      ASSERT_EQ(calls_->writes.updates.size(), 1u) << c.name;
      EXPECT_EQ(render_update(calls_->writes.updates[0]), c.asked) << c.name;
      // Rows are asked of the store only for RETURNING to send.
      EXPECT_EQ(calls_->writes.update_with_rows[0], c.returning) << c.name;
      EXPECT_EQ(render(output_->rows), c.out) << c.name;
      EXPECT_TRUE(output_->errors.empty()) << c.name;
      EXPECT_EQ(profile().documents_in.load(), c.documents.size()) << c.name;
      // Subtracts the end of stream, which is listed in the expected output but is not a document.
      // Without RETURNING the count is therefore 0.
      EXPECT_EQ(profile().documents_out.load(), c.out.size() - 1) << c.name;
    }
  }
}

TEST_F(UpdateTest, TheUpdatedRowsIdsAreRecordedInTheStoresOrder) {
  auto op = make("UPDATE c SET n = 0", false);
  feed({selected(R"({"_id":"b"})"), selected(R"({"_id":"a"})")});
  run(*op);
  // The input order b, a is kept. The update operator gathers into a vector, unlike the remove
  // operator, whose map would sort the ids.
  EXPECT_EQ(changed_ids(), (std::vector<std::string>{R"("b")", R"("a")"}));
}

TEST_F(UpdateTest, RowsWithoutAnObjectUnderTheAliasAreSkippedIntoTheLog) {
  struct Case {
    std::string name;
    std::vector<value::Item> input;
    std::vector<std::string> asked;
    std::size_t skipped;
  };
  // Here the alias is present but holds the number 5, so the row gets past the lookup and is
  // skipped because its value is not an object.
  auto scalar = value::Item::new_empty();
  scalar.set_value("c", Value(5));
  std::vector<Case> cases;
  cases.push_back({"a scalar and a missing part among documents",
                   {selected(R"({"_id":"a","n":1})"), scalar, row_from_other_alias(), selected(R"({"_id":"b","n":1})")},
                   {R"({"_id":"a","n":1} {"n":0})", R"({"_id":"b","n":1} {"n":0})"},
                   2});
  // Both rows are dropped inside write, after its check for an empty run, so the store is called
  // with an empty list.
  cases.push_back({"every row skipped still calls the store", {scalar, row_from_other_alias()}, {}, 2});
  for (auto& c : cases) {
    fresh();
    auto op = make("UPDATE c SET n = 0", false);
    feed(std::move(c.input));
    // The count is taken before the run and subtracted after it, so entries logged by an earlier
    // case do not matter.
    const auto before = logged(kSkipped);
    run(*op);
    ASSERT_EQ(calls_->writes.updates.size(), 1u) << c.name;
    EXPECT_EQ(render_update(calls_->writes.updates[0]), c.asked) << c.name;
    EXPECT_EQ(logged(kSkipped) - before, c.skipped) << c.name;
    EXPECT_EQ(render(output_->rows), std::vector<std::string>{"EOS"}) << c.name;
  }
}

TEST_F(UpdateTest, NoSelectedRowMeansNoStoreCall) {
  auto op = make("UPDATE c SET n = 0");
  // With no rows write returns before the store call, in contrast to a run whose rows are all
  // skipped.
  feed({});
  run(*op);
  EXPECT_TRUE(calls_->writes.updates.empty());
  EXPECT_EQ(render(output_->rows), std::vector<std::string>{"EOS"});
  EXPECT_TRUE(changed_ids().empty());
}

TEST_F(UpdateTest, AFailureIsTheStatementsOnlyErrorAndNothingIsWritten) {
  struct Case {
    std::string name;
    std::string statement;
    bool writable;
    std::optional<errors::Error> write_error;
    std::string error;
  };
  // The first case fails inside row_mutators, before the store is reached; the other two fail in
  // the store call itself. The operator adds the same "Update failed: " prefix in both places.
  const Case cases[] = {
      {"a mutation that cannot be built for a later document",
       "UPDATE COLLECTION c (p PN_COUNTER) APPLY p PN_INCREMENT BY n", true, std::nullopt,
       "ZQL Internal execution error: Update failed: Expected n to be a numeric value"},
      {"the store refuses", "UPDATE c SET n = 0", true, errors::Error::Store{"locked"},
       "ZQL Internal execution error: Update failed: Store error: locked"},
      {"a read-only collection", "UPDATE c SET n = 0", false, std::nullopt,
       "ZQL Internal execution error: Update failed: Store error: not implemented: This function should be "
       "overridden for implementations that support it"},
  };
  for (const auto& c : cases) {
    fresh();
    collection_->writable = c.writable;
    collection_->write_error = c.write_error;
    auto op = make(c.statement);
    // One input serves all three cases. The "x" in b matters only to the counter statement, which
    // reads n as its increment; a has a valid n of 1, so its mutators are already built when b
    // fails. The other statements set n to 0 without reading it.
    feed({selected(R"({"_id":"a","n":1})"), selected(R"({"_id":"b","n":"x"})")});
    run(*op);
    EXPECT_EQ(error_texts(), std::vector<std::string>{c.error}) << c.name;
    // Expected to be empty in the two store cases as well, although write does make the call
    // there.
    EXPECT_TRUE(calls_->writes.updates.empty()) << c.name;
    EXPECT_TRUE(output_->rows.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_TRUE(input_->is_stopped()) << c.name;
    EXPECT_TRUE(changed_ids().empty()) << c.name;
  }
}

TEST_F(UpdateTest, ARestartAskedDuringReturningAbandonsTheRunWithoutEndOfStream) {
  auto op = make("UPDATE c SET n = 0");
  // The first row sent back, a, is answered with Reset, so b is not sent and that run gets no end
  // of stream.
  output_->answers = {SendOutcome::Reset};
  // The last argument is false because a second feed follows; the feed after it leaves the flags
  // at their defaults.
  feed({selected(R"({"_id":"a"})"), selected(R"({"_id":"b"})")}, true, false);
  feed({selected(R"({"_id":"c"})")});
  run(*op);
  EXPECT_EQ(render(output_->rows), (std::vector<std::string>{R"({"_id":"c"})", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  // The first run had already been written when the restart was asked, so its call still counts
  // beside the one for c.
  EXPECT_EQ(calls_->writes.updates.size(), 2u);
}

TEST_F(UpdateTest, ARestartAskedWhileGatheringDropsTheRowsSoFar) {
  auto op = make("UPDATE c SET n = 0", false);
  // The second answer asks for the restart, which drops a and b; c arrives afterwards and is the
  // only row updated.
  asking_->reset_requests = {false, true, false};
  feed({selected(R"({"_id":"a"})"), selected(R"({"_id":"b"})"), selected(R"({"_id":"c"})")});
  run(*op);
  ASSERT_EQ(calls_->writes.updates.size(), 1u);
  EXPECT_EQ(render_update(calls_->writes.updates[0]), std::vector<std::string>{R"({"_id":"c"} {"n":0})"});
  EXPECT_EQ(input_->resets(), 1);
}

}  // namespace
}  // namespace zelto::zql::execution::modification
