/*
 * Tests INSERT on two levels: the operator run between a fed input and a recording output, and the
 * functions that add documents to a run's map. Operator tests set up the fake collection or stream
 * ends, feed rows, run, and then compare the recorded store calls, output rows, changed ids and
 * profile counts. The function tests send the same documents down the row, in-place and borrowed
 * routes and require equal fields and equal failure texts. Fresh ids differ between runs, so
 * comparisons across runs replace them with a fixed word.
 */
#include "zql/execution/modification/insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zql/execution/modification/modification_test_support.h"
#include "zql/execution/relational/joins/value_scan.h"
#include "zql/plan/modification/insert.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/statements/insert_resolve.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::modification {
namespace {

using exchange::SendOutcome;
using resolver::modification::ConflictStrategy;
using testing::json;
using testing::render;
using testing::row;
using types::Value;

constexpr std::uint64_t kInsertId = 21;
// What a consumer sees ahead of the cause when the insert itself fails; an error from upstream
// arrives without the insert part.
const std::string kPrefix = "ZQL Internal execution error: Insert failed: ";

// Leaves the declared fields and feature flags at their defaults; a test that needs other flags
// copies the node and changes the copy.
std::shared_ptr<const plan::insert::InsertOperator> node(ConflictStrategy strategy, bool returning) {
  auto n = std::make_shared<plan::insert::InsertOperator>();
  n->id = kInsertId;
  n->datasource = "default";
  n->collection = "c";
  n->strategy = strategy;
  n->returning = returning;
  return n;
}

// One written document as `id {fields}`.
std::vector<std::string> render_write(const std::map<types::DocumentId, zql_shared::MapMutators>& documents) {
  std::vector<std::string> out;
  // The map iterates in id order, so the texts come out in that order whatever the order of the
  // input rows.
  for (const auto& [id, fields] : documents) out.push_back(id.to_string() + " " + render(fields));
  return out;
}

std::vector<value::Item> rows(const std::vector<std::string>& texts) {
  std::vector<value::Item> out;
  for (const auto& t : texts) out.push_back(row(t));
  return out;
}

class InsertTest : public testing::ModificationFixture {
 protected:
  std::unique_ptr<InsertOperator> make(ConflictStrategy strategy = ConflictStrategy::Fail, bool returning = true) {
    return ModificationFixture::make<InsertOperator>(node(strategy, returning));
  }
  request::OpProfileData& profile() { return OperatorFixture::profile(kInsertId); }
};

// Each case lists the input rows, the expected store call, the output and the changed ids. Several
// feed b before a, so the expected order a, b comes from the map and not from the input.
TEST_F(InsertTest, ARunIsWrittenOnceInIdOrderUnderItsStrategy) {
  struct Case {
    std::string name;
    ConflictStrategy strategy;
    bool returning;
    std::vector<std::string> input;
    std::vector<std::string> written;
    std::vector<std::string> out;
    std::vector<std::string> changed;
  };
  const Case cases[] = {
      {"no rows still make the store call", ConflictStrategy::Fail, true, {}, {}, {"EOS"}, {}},
      {"returning sends the written rows",
       ConflictStrategy::Fail,
       true,
       {R"({"_id":"b","n":2})", R"({"_id":"a","n":1})"},
       {R"("a" {"n":1})", R"("b" {"n":2})"},
       {R"({"_id":"a"})", R"({"_id":"b"})", "EOS"},
       {R"("a")", R"("b")"}},
      {"without returning only the end of stream",
       ConflictStrategy::InsertIfAbsent,
       false,
       {R"({"_id":"b","n":2})", R"({"_id":"a","n":1})"},
       {R"("a" {"n":1})", R"("b" {"n":2})"},
       {"EOS"},
       {R"("a")", R"("b")"}},
      // A repeated id reads as a second write of that document under the strategy.
      {"update all: the later row is written",
       ConflictStrategy::UpdateAll,
       true,
       {R"({"_id":"a","n":1})", R"({"_id":"b","n":5})", R"({"_id":"a","m":2})"},
       {R"("a" {"m":2})", R"("b" {"n":5})"},
       {R"({"_id":"a"})", R"({"_id":"b"})", "EOS"},
       {R"("a")", R"("b")"}},
      {"update different: the later row is written",
       ConflictStrategy::UpdateDifferent,
       false,
       {R"({"_id":"a","n":1})", R"({"_id":"a","n":2})"},
       {R"("a" {"n":2})"},
       {"EOS"},
       {R"("a")"}},
      {"insert if absent: the earlier row stays",
       ConflictStrategy::InsertIfAbsent,
       false,
       {R"({"_id":"a","n":1})", R"({"_id":"a","n":2})"},
       {R"("a" {"n":1})"},
       {"EOS"},
       {R"("a")"}},
      {"insert initial if absent: the earlier row stays",
       ConflictStrategy::InsertInitialIfAbsent,
       false,
       {R"({"_id":"a","n":1})", R"({"_id":"a","n":2})"},
       {R"("a" {"n":1})"},
       {"EOS"},
       {R"("a")"}},
  };
  for (const auto& c : cases) {
    fresh();
    auto op = make(c.strategy, c.returning);
    feed(rows(c.input));
    run(*op);
    // An assertion, because the checks below read element 0 of the recorded calls. It also covers
    // the run without rows, which must still reach the store.
    ASSERT_EQ(calls_->writes.inserts.size(), 1u) << c.name;
    EXPECT_EQ(render_write(calls_->writes.inserts[0]), c.written) << c.name;
    EXPECT_EQ(calls_->writes.insert_strategies[0], c.strategy) << c.name;
    // Rows are asked of the store only for RETURNING to send.
    EXPECT_EQ(calls_->writes.insert_with_rows[0], c.returning) << c.name;
    EXPECT_EQ(render(output_->rows), c.out) << c.name;
    EXPECT_EQ(changed_ids(), c.changed) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(output_->resets, 1) << c.name;
    // Counts input rows, not documents: with a repeated id, three rows in still count as three
    // though two documents are written.
    EXPECT_EQ(profile().documents_in.load(), c.input.size()) << c.name;
    // The end of stream is one entry of the expected output but no document, hence the minus one;
    // a case that expects just EOS gives 0.
    EXPECT_EQ(profile().documents_out.load(), c.out.size() - 1) << c.name;
  }
}

TEST_F(InsertTest, RowsWithoutIdGetFreshIdsThatReturningShows) {
  auto op = make();
  // The first two rows are identical, so three written documents prove that each row gets an id of
  // its own and that equal content is not taken for a repeat.
  feed(rows({R"({"n":1})", R"({"n":1})", R"({"n":2})"}));
  run(*op);
  ASSERT_EQ(calls_->writes.inserts.size(), 1u);
  const auto& written = calls_->writes.inserts[0];
  ASSERT_EQ(written.size(), 3u);
  std::vector<std::string> written_ids;
  for (const auto& [id, fields] : written) written_ids.push_back(id.to_string());
  // Three returned rows and the end of stream.
  ASSERT_EQ(output_->rows.size(), 4u);
  std::vector<std::string> returned_ids;
  for (std::size_t i = 0; i < 3; ++i) returned_ids.push_back(output_->rows[i].id().to_string());
  // Compares order as well as content: the rows come back in the order of the written map, and the
  // changed ids follow it too.
  EXPECT_EQ(returned_ids, written_ids);
  EXPECT_EQ(changed_ids(), written_ids);
}

// The value scan hands an INSERT each document whole; spread into one part per member, as rows of
// other sources come, the same documents must write the same mutators, every value kind, nested
// objects and arrays, given and fresh ids alike.
TEST_F(InsertTest, DocumentsTakenWholeWriteWhatTheirSpreadRowsWrite) {
  plan::value_scan::ValueScanOperator scan;
  for (const char* text : {R"({"_id":"a","u":7,"i":-3,"f":2.5,"t":"x","b":false,"z":null})",
                           R"({"_id":"b","arr":[1,"x",null,[2,{"k":3}],{}],"o":{"p":{"q":[1]},"e":{}}})",
                           R"({"_id":7,"n":1})", R"({"n":1,"o":{"k":"v"}})", R"({})"}) {
    scan.values.push_back(json(text));
  }
  auto written = [&](bool whole) {
    fresh();
    // Selects the form under test: true puts the whole document into one part, false spreads it
    // over one part per member.
    scan.insert_source = whole;
    auto op = make();
    std::vector<value::Item> input;
    for (std::size_t i = 0; i < scan.values.size(); ++i) {
      // The first document has the seven members _id, u, i, f, t, b and z, which is why its spread
      // row is expected to have seven parts.
      input.push_back(relational::value_scan_row(value::Item::new_empty(), scan, i));
    }
    // Each form is the one it is meant to be.
    EXPECT_EQ(input[0].parts().size(), whole ? 1u : 7u);
    feed(std::move(input));
    run(*op);
    EXPECT_TRUE(output_->errors.empty());
    std::vector<std::string> out;
    // Returns an empty list instead of reading a call that was not made; the size check at the end
    // then fails.
    if (calls_->writes.inserts.size() != 1) return out;
    std::vector<std::string> given;
    for (const auto& value : scan.values) {
      // Collects the ids the documents bring themselves, converted like a written id so that the
      // texts compare equal. Two of the five documents have none and must show as fresh.
      if (auto id = value.object_ref().find("_id"); id != value.object_ref().end()) {
        given.push_back(value::to_id(id->second)->to_string());
      }
    }
    for (const auto& [id, fields] : calls_->writes.inserts[0]) {
      // Fresh ids differ from run to run: only whether the id was given shows.
      const bool was_given = std::find(given.begin(), given.end(), id.to_string()) != given.end();
      out.push_back((was_given ? id.to_string() : "fresh") + " " + render(fields));
    }
    // A fresh id can sort anywhere among the others, so the order of the map is not comparable
    // between runs and is replaced by the order of the texts.
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto spread = written(false);
  EXPECT_EQ(written(true), spread);
  // Two empty results would also be equal, so the count makes sure that all five documents were
  // really written.
  EXPECT_EQ(spread.size(), 5u);
}

// The documents of a run by id, a fresh id (an ObjectId, which differs from run to run) as "fresh".
std::vector<std::pair<std::string, zql_shared::MapMutators>> written_fields(
    const std::map<types::DocumentId, zql_shared::MapMutators>& documents) {
  std::vector<std::pair<std::string, zql_shared::MapMutators>> out;
  for (const auto& [id, fields] : documents) {
    std::string text = id.to_string();
    // An ObjectId prints as 24 hex digits, and the id text has one more character at each end, 26
    // in all. The search from position 1 must therefore run over the digits and stop at position
    // 25.
    const bool fresh = text.size() == 26 && text.find_first_not_of("0123456789abcdef", 1) == 25;
    out.emplace_back(fresh ? "fresh" : text, fields);
  }
  // Sorting by the text alone is enough for the caller below: just one of its documents can get a
  // fresh id, so no two entries share the word fresh.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// A document read where it lies (the local road's INSERT of literal documents) must add to the
// run what its row adds: the same mutators, the same reading of a repeated id under each
// strategy, the same failure text. Its fields may stay borrowed from it: their mutators, made
// when a stored version needs them, must then be the ones its row makes.
TEST(InsertDocumentInPlace, AddsWhatItsRowAdds) {
  const std::vector<std::string> documents = {
      R"({"_id":"a","n":1,"o":{"p":[1,{"q":"x"}],"r":{"s":{}}},"e":{}})", R"({"_id":"b","t":"y","z":null})",
      R"({"_id":"a","n":2})",  // repeats "a"
      R"({"_id":null,"n":3})",  // no valid id
      R"({"_id":[1],"n":4})",
      R"({"n":5,"ключ":"значение","😀":{"ü":-1.5}})",  // no id: a fresh one
      R"({"_id":{"x":1,"y":"z"},"f":1e300,"b":true,"u":18446744073709551615})",
      // A typed attachment object as a field: a nested map unless objects are registers, and an
      // object the mutators' road has to convert (and here refuses) when objects are maps.
      R"({"_id":"c","a":{"inner":{"_type":"zelto_attachment","_id":"x","_len":1}}})",
      R"({"_id":"d","a":{"_type":7}})"};
  using Flags = flags::FeatureFlags;
  // Runs all four combinations of the two flags, as they decide how objects are read and so
  // whether a document is borrowed, converted or refused.
  for (const auto flags : {Flags(), Flags(Flags::kLenientTypes), Flags(Flags::kObjectDefaultMap),
                           Flags(Flags::kLenientTypes | Flags::kObjectDefaultMap)}) {
    for (const auto strategy : {ConflictStrategy::Fail, ConflictStrategy::UpdateAll, ConflictStrategy::UpdateDifferent,
                                ConflictStrategy::InsertIfAbsent, ConflictStrategy::InsertInitialIfAbsent}) {
      auto n = std::make_shared<plan::insert::InsertOperator>(*node(strategy, false));
      n->feature_flags = flags;
      const auto definition = resolver::collection::to_type_def(n->def);
      for (std::size_t first = 0; first < documents.size(); ++first) {
        // Each document on its own, then after every one before it.
        for (const bool alone : {true, false}) {
          std::map<types::DocumentId, zql_shared::MapMutators> by_row, in_place;
          std::map<types::DocumentId, zql_shared::InsertFields> kept;
          std::vector<std::string> row_errors, place_errors, kept_errors;
          std::vector<Value> held;
          // The borrowed fields in kept point into these values. Without the reserve, a growing
          // vector would move the documents and leave those fields pointing at freed memory.
          held.reserve(documents.size());
          // For first = 2, the lone pass adds just the second document a, while the other pass
          // adds documents 0, 1 and 2, so that a repeats and the strategy decides.
          for (std::size_t i = alone ? first : 0; i <= first; ++i) {
            const Value& document = held.emplace_back(json(documents[i]));
            plan::value_scan::ValueScanOperator scan;
            scan.values.push_back(document);
            scan.insert_source = true;
            auto as_row = relational::value_scan_row(value::Item::new_empty(), scan, 0);
            // The three calls pick different overloads by the types of the map and the document: a
            // row into mutators, a document in place into mutators, and a document in place into
            // fields that may stay borrowed.
            auto row_added = add_insert_document(by_row, std::move(as_row), *n, definition);
            auto place_added = add_insert_document(in_place, document, *n, definition);
            auto kept_added = add_insert_document(kept, document, *n, definition);
            // A success is noted as an empty text, so the lists also compare which document
            // failed. The loop goes on after a failure, unlike the operator, which shows that a
            // refused document leaves the later ones unaffected.
            row_errors.push_back(row_added ? "" : row_added.error());
            place_errors.push_back(place_added ? "" : place_added.error());
            kept_errors.push_back(kept_added ? "" : kept_added.error());
          }
          std::map<types::DocumentId, zql_shared::MapMutators> kept_mutators;
          // Turns the borrowed fields into mutators while held is still alive, since they may read
          // from its documents.
          for (auto& [id, fields] : kept) kept_mutators.emplace(id, std::move(fields).into_mutators());
          SCOPED_TRACE(documents[first] + " flags " + std::to_string(flags.bits()));
          EXPECT_EQ(place_errors, row_errors);
          EXPECT_EQ(kept_errors, row_errors);
          EXPECT_EQ(written_fields(in_place), written_fields(by_row));
          EXPECT_EQ(written_fields(kept_mutators), written_fields(by_row));
        }
      }
    }
  }
}

// Fields are borrowed only where nothing in them needs a conversion that can fail: a declared
// field or, where objects are maps, a typed attachment object at any depth leaves the document
// to the resolver.
TEST(InsertFields, OnlyFieldsWithoutAFallibleConversionAreBorrowed) {
  using Flags = flags::FeatureFlags;
  // Under these flags objects are maps, so a typed object inside a document is something to
  // convert; the same attachment document is borrowed under the default flags.
  const Flags maps(Flags::kLenientTypes | Flags::kObjectDefaultMap);
  struct Case {
    const char* document;
    Flags flags;
    bool borrowed;
  };
  // The last case is a plain number, which has no fields to borrow and is left for the resolver to
  // refuse.
  const Case cases[] = {
      {R"({"_id":"a","n":1,"o":{"p":{}}})", maps, true},
      {R"({"_id":"a","o":{"p":{"_type":"zelto_attachment","_id":"x","_len":1}}})", maps, false},
      {R"({"_id":"a","o":{"_type":2}})", maps, false},
      // Objects as registers: the attachment is a register's value, which the write checks.
      {R"({"_id":"a","o":{"p":{"_type":"zelto_attachment","_id":"x","_len":1}}})", Flags(), true},
      // An id that is an object is not a field.
      {R"({"_id":{"_type":2},"n":1})", maps, true},
      {R"(7)", maps, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const Value document = json(c.document);
    // Asks just whether the document was borrowed, the outer layer of the result, and not whether
    // its id or fields were accepted.
    EXPECT_EQ(resolver::modification::borrow_insert_payload(document, {}, c.flags).has_value(), c.borrowed);
  }
  zql_shared::CrdtTypeDef declared;
  // Declaring n is the one difference that matters: the first case above borrows an undeclared n
  // with the same value under the same flags.
  declared.emplace("n", zql_shared::DeclaredCrdtType::reg());
  EXPECT_FALSE(resolver::modification::borrow_insert_payload(json(R"({"n":1})"),
                                                                  zql_shared::CrdtMapRef(declared), maps));
}

TEST_F(InsertTest, AFailureIsTheStatementsOnlyErrorAndNothingIsWritten) {
  // Built by hand so that the id is present and null. A missing id would get a fresh one and cause
  // no failure.
  auto null_id = value::Item::new_empty();
  null_id.set_value("_id", Value::null());
  null_id.set_value("n", Value(3));
  auto scalar = value::Item::new_empty();
  // Puts a number where a row's whole document would be, so the row has content but no object to
  // take fields from.
  scalar.set_value(std::string(value::kUnnested), Value(7));
  struct Case {
    std::string name;
    std::vector<value::Item> input;
    ConflictStrategy strategy;
    std::optional<errors::Error> write_error;
    bool writable;
    std::string error;
    std::size_t store_calls;
  };
  std::vector<Case> cases;
  // Two good rows come before the bad one and two after it. No store call may happen, although a
  // and b were already resolved.
  cases.push_back({"null id on the third of five rows",
                   {row(R"({"_id":"a"})"), row(R"({"_id":"b"})"), null_id, row(R"({"_id":"d"})"),
                    row(R"({"_id":"e"})")},
                   ConflictStrategy::UpdateAll, std::nullopt, true,
                   kPrefix + "Invalid document id: `Null document ID not allowed`", 0});
  // The repeats are not next to each other: a, b, a. The second a does not sort after b, so it
  // misses the append path and meets the duplicate check.
  cases.push_back({"the same id twice under FAIL",
                   {row(R"({"_id":"a","n":1})"), row(R"({"_id":"b"})"), row(R"({"_id":"a","n":2})")},
                   ConflictStrategy::Fail, std::nullopt, true,
                   kPrefix + R"(Expected unique document identifiers. Document id "a" is a duplicate)", 0});
  cases.push_back({"a row that is one scalar", {scalar}, ConflictStrategy::Fail, std::nullopt, true,
                   kPrefix + "Evaluates to a(n) number instead of an object", 0});
  // The fake store records a write only when it succeeds, so zero calls are expected here even
  // though the operator did ask it to insert.
  cases.push_back({"the store refuses", {row(R"({"_id":"a"})")}, ConflictStrategy::Fail,
                   errors::Error::Store{"identifier conflict"}, true, kPrefix + "Store error: identifier conflict", 0});
  cases.push_back({"a read-only collection", {row(R"({"_id":"a"})")}, ConflictStrategy::Fail, std::nullopt, false,
                   kPrefix +
                       "Store error: not implemented: This function should be overridden for implementations that "
                       "support it",
                   0});
  for (auto& c : cases) {
    fresh();
    collection_->writable = c.writable;
    collection_->write_error = c.write_error;
    auto op = make(c.strategy);
    // The rows are moved out of the case, which is why the loop takes its cases by non-const
    // reference.
    feed(std::move(c.input));
    run(*op);
    EXPECT_EQ(error_texts(), std::vector<std::string>{c.error}) << c.name;
    EXPECT_EQ(calls_->writes.inserts.size(), c.store_calls) << c.name;
    EXPECT_TRUE(output_->rows.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    // A failure ends the whole operator and not just the run, so the input is told to send nothing
    // more.
    EXPECT_TRUE(input_->is_stopped()) << c.name;
    EXPECT_TRUE(changed_ids().empty()) << c.name;
  }
}

TEST_F(InsertTest, AnErrorTheConsumerDoesNotTakeIsLogged) {
  collection_->write_error = errors::Error::Store{"disk full"};
  auto op = make();
  // The statement's failure cannot be delivered either, which leaves the log as the one place that
  // shows it.
  output_->refuse_errors = true;
  feed(rows({R"({"_id":"a"})"}));
  run(*op);
  EXPECT_EQ(logged("Failed to send error: " + kPrefix + "Store error: disk full"), 1u);
  // Differs from a delivered error, after which the output is closed.
  EXPECT_FALSE(output_->closed);
  EXPECT_TRUE(output_->rows.empty());
}

TEST_F(InsertTest, StoreWarningsAreKeptUpToTheRequestLimitAndTheRestCounted) {
  // Twelve listed warnings are two more than the request keeps, and the store reports three more
  // that it did not list.
  for (int i = 0; i < 12; ++i) collection_->insert_warnings.push_back({"w" + std::to_string(i), Value(i)});
  collection_->insert_warnings_not_listed = 3;
  auto op = make();
  feed(rows({R"({"_id":"a"})"}));
  run(*op);
  auto kept = warnings();
  ASSERT_EQ(kept.size(), ExecutionContext::kMaxWarnings);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].text, "w" + std::to_string(i));
  // Two listed warnings over the limit plus three unlisted ones make five. Losing either source
  // would show as 3 or 2.
  EXPECT_EQ(context_->warnings_not_kept(), 2u + 3u);
}

TEST_F(InsertTest, AConsumerThatStopsDuringReturningEndsTheOperatorButNotTheWrite) {
  auto op = make();
  // The consumer stops after the first of three returned rows, when the store call has already
  // succeeded.
  output_->stop_after_rows = 1;
  feed(rows({R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"}), true, false);
  run(*op);
  EXPECT_EQ(render(output_->rows), std::vector<std::string>{R"({"_id":"a"})"});
  EXPECT_EQ(logged("Failed to forward EOS"), 1u);
  EXPECT_TRUE(input_->is_stopped());
  // All three ids are published although one row was delivered, because publishing happens before
  // the rows are sent.
  EXPECT_EQ(changed_ids().size(), 3u);
  EXPECT_EQ(profile().documents_out.load(), 1u);
}

TEST_F(InsertTest, ARestartAskedWhileGatheringDropsTheRowsSoFar) {
  auto op = make();
  // The restart is asked for at the second of three checks, so a and b are both dropped and c
  // alone makes up the run.
  asking_->reset_requests = {false, true, false};
  feed(rows({R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"}));
  run(*op);
  ASSERT_EQ(calls_->writes.inserts.size(), 1u);
  // The id is not repeated among the fields, so a document with nothing but an id is written with
  // an empty field set.
  EXPECT_EQ(render_write(calls_->writes.inserts[0]), std::vector<std::string>{R"("c" {})"});
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(render(output_->rows), (std::vector<std::string>{R"({"_id":"c"})", "EOS"}));
}

TEST_F(InsertTest, ARestartAskedDuringReturningAbandonsTheRunWithoutEndOfStream) {
  auto op = make();
  // Row a is delivered and the answer to row b asks for a restart, so the first run ends there and
  // the second run, with c, follows.
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  feed(rows({R"({"_id":"a"})", R"({"_id":"b"})"}), true, false);
  feed(rows({R"({"_id":"c"})"}));
  run(*op);
  // Row a stays in the output, since it was already delivered. There is a single end of stream,
  // and it belongs to the second run.
  EXPECT_EQ(render(output_->rows), (std::vector<std::string>{R"({"_id":"a"})", R"({"_id":"c"})", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  // The restart does not undo the first write: both runs reached the store.
  EXPECT_EQ(calls_->writes.inserts.size(), 2u);
  EXPECT_EQ(output_->resets, 1);
}

TEST_F(InsertTest, EachRunIsWrittenAndEndedOnItsOwn) {
  auto op = make(ConflictStrategy::Fail, false);
  feed(rows({R"({"_id":"a"})", R"({"_id":"b"})"}), true, false);
  // The second run repeats an id of the first: only rows of one run are compared.
  feed(rows({R"({"_id":"a"})"}));
  run(*op);
  // A run's map starts empty, so the repeated a causes no duplicate failure even under FAIL, and
  // the store gets a second call.
  ASSERT_EQ(calls_->writes.inserts.size(), 2u);
  EXPECT_EQ(calls_->writes.inserts[0].size(), 2u);
  EXPECT_EQ(calls_->writes.inserts[1].size(), 1u);
  EXPECT_EQ(render(output_->rows), (std::vector<std::string>{"EOS", "EOS"}));
  EXPECT_EQ(output_->resets, 2);
  // The ids are published run by run, so a shows up twice and is not merged into one entry.
  EXPECT_EQ(changed_ids(), (std::vector<std::string>{R"("a")", R"("b")", R"("a")"}));
  // The count goes on across runs: two rows and then one.
  EXPECT_EQ(profile().documents_in.load(), 3u);
}

TEST_F(InsertTest, AnUpstreamErrorIsPassedOnAndNothingIsWritten) {
  auto op = make();
  input_->push_row(row(R"({"_id":"a"})"));
  // The error comes after a good row and before the end of the input, so one row is already
  // gathered when the run breaks off.
  input_->push(std::unexpected(errors::Error(zql_shared::EvalError::internal_execution_error("upstream"))));
  input_->end();
  run(*op);
  // The text carries no Insert failed part, because the error is passed on as it came and not
  // wrapped by write.
  EXPECT_EQ(error_texts(), std::vector<std::string>{"ZQL Internal execution error: upstream"});
  // The row gathered before the error is discarded without a store call.
  EXPECT_TRUE(calls_->writes.inserts.empty());
  EXPECT_TRUE(output_->rows.empty());
}

}  // namespace
}  // namespace zelto::zql::execution::modification
