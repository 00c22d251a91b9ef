/*
 * Drives the CREATE INDEX and DROP INDEX operators against a recording collection whose failures
 * and indexing support each test sets beforehand. A test calls fresh for clean state, builds one
 * of the two operators through make, runs it, and then reads the recorded index calls, the error
 * texts and the state of both stream ends. Both statements go through the same checks, so the
 * shared base behaviour and the part each one supplies are tested together.
 */
#include "zql/execution/modification/index_definition.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/execution/modification/create_index.h"
#include "zql/execution/modification/drop_index.h"
#include "zql/execution/modification/modification_test_support.h"
#include "zql/plan/modification/create_index.h"
#include "zql/plan/modification/drop_index.h"

namespace zelto::zql::execution::modification {
namespace {

using Failure = errors::Error::StoreFailure;

constexpr std::uint64_t kIndexId = 51;

// The local store's wordings of its index failures.
const std::string kExists = "an index with the given name already exists on the given collection";
// The case with the same words of another failure spells this text out again as a plain store
// error, so the two differ in kind alone and a comparison by text would wrongly tolerate it.
const std::string kMissing = "the index \"ix\" was not found";
const std::string kObservers = "observers only support selects, no index mutation";

// Builds an independent list on each call, so a test can compare what the collection received with
// a new copy. The keys are not in alphabetical order and their directions are set differently, so
// a lost order or direction would show.
std::vector<zql_shared::IndexKey> keys() {
  zql_shared::IndexKey descending;
  descending.key = zql_shared::IndexPath::top_level("b");
  descending.direction = types::QuerySortDirection::Descending;
  zql_shared::IndexKey ascending;
  ascending.key = zql_shared::IndexPath::top_level("a");
  return {descending, ascending};
}

class IndexDefinitionTest : public testing::ModificationFixture {
 protected:
  // CREATE INDEX ix (b DESC, a) or DROP INDEX ix; `strict` unless IF [NOT] EXISTS was given.
  std::unique_ptr<ExecutionOperator> make(bool create, bool strict) {
    if (create) {
      auto n = std::make_shared<plan::create_index::CreateIndexOperator>();
      n->id = kIndexId;
      n->datasource = "default";
      n->collection = "c";
      n->name = "ix";
      n->keys = keys();
      n->fail_if_exists = strict;
      return ModificationFixture::make<CreateIndexOperator>(std::shared_ptr<const plan::create_index::CreateIndexOperator>(n));
    }
    auto n = std::make_shared<plan::drop_index::DropIndexOperator>();
    n->id = kIndexId;
    n->datasource = "default";
    n->collection = "c";
    n->name = "ix";
    n->fail_if_not_exists = strict;
    return ModificationFixture::make<DropIndexOperator>(std::shared_ptr<const plan::drop_index::DropIndexOperator>(n));
  }
};

// Runs each statement in its strict and tolerant form against no failure, the tolerated kind, the
// opposite kind and failures without a kind. For example, IF NOT EXISTS lets IndexAlreadyExists
// pass, but IndexNotFound still becomes the statement's error.
TEST_F(IndexDefinitionTest, OnlyTheFailureOfTheToleratedKindPassesSilently) {
  struct Case {
    std::string name;
    bool create;
    bool strict;
    std::optional<errors::Error> failure;
    // The statement's error; none for an empty result.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"create", true, true, std::nullopt, std::nullopt},
      {"drop", false, true, std::nullopt, std::nullopt},
      {"create an existing index", true, true, errors::Error::store_failure(Failure::IndexAlreadyExists, kExists),
       "Store error: " + kExists},
      {"create if not exists, an existing index", true, false,
       errors::Error::store_failure(Failure::IndexAlreadyExists, kExists), std::nullopt},
      {"create if not exists, a table that already exists", true, false,
       errors::Error::Store{"table already exists"}, "Store error: table already exists"},
      {"create if not exists, the other kind", true, false,
       errors::Error::store_failure(Failure::IndexNotFound, kMissing), "Store error: " + kMissing},
      {"drop a missing index", false, true, errors::Error::store_failure(Failure::IndexNotFound, kMissing),
       "Store error: " + kMissing},
      {"drop if exists, a missing index", false, false, errors::Error::store_failure(Failure::IndexNotFound, kMissing),
       std::nullopt},
      {"drop if exists, the same words of another failure", false, false,
       errors::Error::Store{"the index \"ix\" was not found"}, "Store error: " + kMissing},
      {"drop if exists, the other kind", false, false,
       errors::Error::store_failure(Failure::IndexAlreadyExists, kExists), "Store error: " + kExists},
      {"create if not exists over observers", true, false, errors::Error::Store{kObservers},
       "Store error: " + kObservers},
      {"drop if exists over observers", false, false, errors::Error::Store{kObservers}, "Store error: " + kObservers},
  };
  for (const auto& c : cases) {
    fresh();
    // Set after fresh and before the operator runs, so a failure from the previous case cannot
    // leak into this one.
    collection_->index_definition_error = c.failure;
    auto op = make(c.create, c.strict);
    run(*op);
    if (c.create) {
      // The change is recorded even when it is set to fail, so this holds for failing cases too.
      // It is an assertion because the next two checks read element 0.
      ASSERT_EQ(calls_->writes.created_indexes.size(), 1u) << c.name;
      EXPECT_EQ(calls_->writes.created_indexes[0].first, "ix") << c.name;
      EXPECT_EQ(calls_->writes.created_indexes[0].second, keys()) << c.name;
    } else {
      EXPECT_EQ(calls_->writes.dropped_indexes, std::vector<std::string>{"ix"}) << c.name;
    }
    // Stays empty both for a change that worked and for a tolerated failure, so the consumer sees
    // no difference between them.
    std::vector<std::string> want;
    if (c.error) want.push_back(*c.error);
    EXPECT_EQ(error_texts(), want) << c.name;
    // An index statement's result is empty: no row, not even an end of stream.
    EXPECT_TRUE(output_->rows.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(input_->receives(), 0) << c.name;
  }
}

// Uses the tolerant form of both statements, which shows that IF EXISTS and IF NOT EXISTS do not
// hide a missing indexer.
TEST_F(IndexDefinitionTest, ACollectionWithoutIndexerFailsOnlyItsStatement) {
  for (bool create : {true, false}) {
    fresh();
    collection_->indexable = false;
    auto op = make(create, false);
    run(*op);
    EXPECT_EQ(error_texts(), std::vector<std::string>{"Store error: the database implementation does not support indexing"})
        << create;
    EXPECT_TRUE(output_->closed);
  }
}

TEST_F(IndexDefinitionTest, AStopOnEitherEndIsPassedToTheOther) {
  struct Case {
    std::string name;
    bool stop_input;
    bool stop_output;
  };
  const Case cases[] = {
      {"input stopped", true, false},
      {"output stopped", false, true},
  };
  for (const auto& c : cases) {
    for (bool create : {true, false}) {
      fresh();
      auto op = make(create, true);
      // The stop is in place before the run starts, and the operator looks at it once the change
      // is done. One end is stopped per case, so finding both stopped afterwards proves that the
      // stop was passed on.
      if (c.stop_input) input_->stop();
      if (c.stop_output) output_->stop();
      run(*op);
      EXPECT_TRUE(input_->is_stopped()) << c.name;
      EXPECT_TRUE(output_->is_stopped()) << c.name;
      // Passing a stop on takes the place of closing: a stopped stream ends without a close.
      EXPECT_FALSE(output_->closed) << c.name;
    }
  }
}

TEST_F(IndexDefinitionTest, AFailureTheConsumerDoesNotTakeIsLoggedAndTheOutputStillCloses) {
  collection_->index_definition_error = errors::Error::Store{"disk full"};
  auto op = make(true, true);
  // Makes the output turn the error away, so forwarding fails after the index change has already
  // failed.
  output_->refuse_errors = true;
  run(*op);
  // The refused error survives in the log, and the operator still goes on to its closing step.
  EXPECT_EQ(logged("Failed to forward error: Store error: disk full"), 1u);
  EXPECT_TRUE(output_->closed);
}

}  // namespace
}  // namespace zelto::zql::execution::modification
