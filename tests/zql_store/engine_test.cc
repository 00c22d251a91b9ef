// The query engine over the core's store access on a real store: which transaction each kind of
// statement gets, and what the caller learns of it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/engine/engine.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

using testing::json;
using zql::access::TransactionNeed;
using zql::access::TransactionOutcome;
using core::store_access::TransactionKind;

// The core's access, recording what each open asked for and what it opened.
class WatchedAccess final : public zql::access::StoreAccess {
 public:
  // Shares ownership of the core's access. Every override forwards to it, so the engine sees the
  // core's real answers, and only open adds anything of its own.
  explicit WatchedAccess(std::shared_ptr<CoreAccess> core) : core_(std::move(core)) {}

  // One pair per call of open, in call order: the need the engine passed in, then the kind the
  // core reported once that open had finished.
  std::vector<std::pair<TransactionNeed, TransactionKind>> opened;

  std::shared_ptr<const zql::access::Datasource> datasource(std::string_view name) const override {
    return core_->datasource(name);
  }
  std::vector<std::string> datasources() const override { return core_->datasources(); }
  std::shared_ptr<const std::string> request_app_id() const override { return core_->request_app_id(); }
  std::expected<void, zql::access::StoreError> check(const zql::resolver::Statement& s) const override {
    return core_->check(s);
  }
  // The one override that is a coroutine, because it has work to do after the core's open has
  // completed.
  runtime::Task<std::expected<void, zql::access::StoreError>> open(TransactionNeed need) override {
    auto r = co_await core_->open(need);
    // This must come after the co_await: the kind is read from the core's current transaction,
    // which is the one this open has just dealt with. The pair is added before the result is
    // looked at, so an open that returned an error is recorded too.
    opened.emplace_back(need, core_->transaction().kind);
    co_return r;
  }
  // Hands back the core's task without awaiting it, as the task-returning overrides below also do.
  // Reference arguments pass straight through, so they must live as long as the core's task uses
  // them.
  runtime::Task<std::expected<TransactionOutcome, zql::access::StoreError>> close(bool commit) override {
    return core_->close(commit);
  }
  runtime::Task<std::expected<std::vector<zql::value::Item>, zql::access::StoreError>> show(
      const zql::resolver::Show& what) override {
    return core_->show(what);
  }
  runtime::Task<std::expected<std::vector<zql::value::Item>, zql::access::StoreError>> alter_system(
      const zql::resolver::system_parameter::AlterSystem& s) override {
    return core_->alter_system(s);
  }
  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> insert(
      const zql::resolver::modification::Insert& s) override {
    return core_->insert(s);
  }
  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> update(
      const zql::resolver::modification::Update& s, const Arguments& a) override {
    return core_->update(s, a);
  }
  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> remove(
      const zql::resolver::modification::Remove& s) override {
    return core_->remove(s);
  }
  void log_fmt(std::string_view message) const override { core_->log_fmt(message); }
  runtime::Task<std::vector<std::string>> remote_nodes() const override { return core_->remote_nodes(); }
  zql::flags::FeatureFlags feature_flags() const override { return core_->feature_flags(); }
  zql::flags::FeatureFlags current_feature_flags() const override { return core_->current_feature_flags(); }
  std::int64_t change_counter() const override { return core_->change_counter(); }

 private:
  std::shared_ptr<CoreAccess> core_;
};

class EngineOverCoreTest : public testing::StoreFixture {
 protected:
  // What one statement left behind: the engine's answer and a copy of the opens made while it ran.
  struct Ran {
    zql::engine::Engine::Outcome outcome;
    std::vector<std::pair<TransactionNeed, TransactionKind>> opened;
  };
  // Wraps the core in a new WatchedAccess on each call, so the opens of one statement never mix
  // with those of an earlier one.
  Ran execute(std::string text) {
    auto watched = std::make_shared<WatchedAccess>(core());
    // The first use registers the engine, which spawns its task on the instance's runtime.
    auto engine = run([](service_registry::ServiceRegistry services) -> runtime::Task<zql::engine::Engine> {
      co_return engine_of(std::move(services));
    }(services_));
    // The engine gets a shared pointer and this method keeps its own, so the record can still be
    // read once the run is over.
    auto outcome = run(engine.execute(watched, std::move(text), std::nullopt, zql::engine::kRequestTypeSdk,
                                      std::nullopt, false));
    return Ran{std::move(outcome), watched->opened};
  }
};

TEST_F(EngineOverCoreTest, EachStatementGetsTheTransactionItNeeds) {
  put("cars", {R"({"_id":"c1","n":1})"});
  struct Case {
    std::string text;
    TransactionNeed need;
    TransactionKind kind;
  };
  // The cases run in this order on one store. The UPDATE comes last, so the SELECT and the EXPLAIN
  // before it still meet n = 1. ALTER SYSTEM goes through open as well, but ends up with kind
  // None.
  const Case cases[] = {
      {"SELECT * FROM cars", TransactionNeed::Read, TransactionKind::Read},
      {"EXPLAIN UPDATE cars SET n = 2", TransactionNeed::Read, TransactionKind::Read},
      {"ALTER SYSTEM SET zql_request_timeout_seconds = 0", TransactionNeed::SystemParameters, TransactionKind::None},
      {"UPDATE cars SET n = 2", TransactionNeed::Mutation, TransactionKind::Write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ran = execute(c.text);
    ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
    // Exactly one open per statement: a second one, or none, fails here, before the first entry is
    // indexed below.
    ASSERT_EQ(ran.opened.size(), 1u);
    EXPECT_EQ(ran.opened[0].first, c.need);
    EXPECT_EQ(ran.opened[0].second, c.kind);
  }
  // The EXPLAIN changed nothing; the UPDATE did.
  EXPECT_EQ(types::to_json_string(stored("cars", types::Value("c1")).object_ref().at("n")), "2");
}

// A committed write hands its commit id to the caller, and the request records it.
TEST_F(EngineOverCoreTest, CommittedWritesCarryTheirCommitId) {
  auto inserted = execute("INSERT INTO cars DOCUMENTS ({'_id': 'c2', 'n': 5})");
  ASSERT_TRUE(inserted.outcome) << inserted.outcome.error().message();
  EXPECT_EQ(inserted.outcome->transaction_outcome.kind(), TransactionOutcome::Kind::Committed);
  EXPECT_TRUE(inserted.outcome->transaction_outcome.commit_id().has_value());
  ASSERT_EQ(inserted.outcome->mutated_document_ids.size(), 1u);
  auto read = execute("SELECT * FROM cars");
  ASSERT_TRUE(read.outcome) << read.outcome.error().message();
  // The collection holds just the document inserted above, so one item shows that the committed
  // write is visible to a later statement.
  EXPECT_EQ(read.outcome->items.size(), 1u);
  EXPECT_FALSE(read.outcome->transaction_outcome.transaction_id().has_value());
  // The count is exact, one for the INSERT and one for the SELECT, so a further execute in this
  // test would have to raise it. It also relies on engine_of returning the engine that execute
  // used.
  EXPECT_EQ(engine_of(services_).vitals()->requests.load(), 2u);
}

}  // namespace
}  // namespace zelto::zql_store
