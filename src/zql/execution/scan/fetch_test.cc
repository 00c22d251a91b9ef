#include "zql/execution/scan/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/semaphore.h"
#include "time/generic.h"
#include "zql/request/request.h"
#include "zql/exchange/async_exchange.h"
#include "zql/execution/scan/scan_test_util.h"
#include "zql/plan/scan/fetch.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {
namespace {

using exchange::SendOutcome;
using testing::doc;
using testing::kMissingEos;
using types::Value;

constexpr std::uint64_t kFetchId = 23;
// How long a test waits for the operator to get somewhere before it fails.
constexpr auto kLimit = std::chrono::seconds(10);

std::shared_ptr<const plan::fetch::FetchOperator> fetch_node() {
  auto n = std::make_shared<plan::fetch::FetchOperator>();
  n->id = kFetchId;
  n->alias = "c";
  n->collection = "c";
  return n;
}

// A row as an index scan leaves it: only the id of document n under the alias; 0 is the end
// of stream.
value::Item ref(int n) {
  if (n == 0) return value::Item::new_eos();
  return execution::testing::row_from_json(R"({"c":{"_id":"d)" + std::to_string(n) + R"("}})");
}

std::vector<Value> docs_of(std::vector<int> ns) {
  std::vector<Value> out;
  for (int n : ns) out.push_back(doc(n));
  return out;
}

// A collection in front of the fake one: a read by id first tells `called` (when set) that it has
// begun, and its documents come back in the reverse order of the ids when `reversed`.
class InterposedAccess final : public access::CollectionAccess {
 public:
  InterposedAccess(std::shared_ptr<access::CollectionAccess> inner, bool reversed,
                   std::shared_ptr<runtime::Semaphore> called = nullptr)
      : inner_(std::move(inner)), reversed_(reversed), called_(std::move(called)) {}
  runtime::Task<types::Value> explain(const access::ScanDescriptor& scan) override { return inner_->explain(scan); }
  std::unique_ptr<access::Indexer> indexer() override { return nullptr; }
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& f) override {
    return inner_->collection_count(f);
  }
  runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> collection_scan(
      const access::ScanDescriptor& scan) override {
    return inner_->collection_scan(scan);
  }
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override {
    if (called_) called_->add_permits(1);
    auto found = co_await inner_->get_by_id(std::move(ids));
    if (found && reversed_) std::reverse(found->begin(), found->end());
    co_return found;
  }

 private:
  std::shared_ptr<access::CollectionAccess> inner_;
  bool reversed_;
  std::shared_ptr<runtime::Semaphore> called_;
};

// What came out of an operator's output exchange, rendered, up to `count` items or its end.
runtime::Task<void> receive_rendered(ItemReceiver& out, std::vector<std::string>& seen, std::size_t count) {
  while (seen.size() < count) {
    auto next = co_await out.receive();
    if (!next) co_return;
    seen.push_back(next->has_value() ? testing::render(**next) : "error " + next->error().message());
  }
}

class FetchTest : public testing::ScanFixture {
 protected:
  request::OpProfileData& profile() { return ScanFixture::profile(kFetchId); }

  // The operator reading from a real exchange that the test feeds through `feed_`.
  std::unique_ptr<FetchOperator> make_fetch(std::shared_ptr<access::CollectionAccess> collection = nullptr) {
    auto ends = exchange::make_async_exchange<value::Item, errors::Error>(1024, 1024);
    feed_ = std::move(ends.sender);
    auto out = std::make_unique<execution::testing::FakeSender>();
    output_ = out.get();
    if (!collection) collection = access();
    return std::make_unique<FetchOperator>(fetch_node(), std::move(collection), std::move(out),
                                           std::move(ends.receiver));
  }

  void feed(const std::vector<int>& refs, bool close = true) {
    rt_.block_on([](ItemSender& sender, std::vector<int> ns, bool close) -> runtime::Task<void> {
      for (int n : ns) {
        auto row = ref(n);
        auto outcome = co_await sender.send(std::move(row));
        EXPECT_EQ(outcome, SendOutcome::Delivered);
      }
      if (close) sender.close();
    }(*feed_, refs, close));
  }

  std::vector<std::size_t> call_sizes() {
    std::vector<std::size_t> out;
    for (const auto& call : calls().writes.get_by_id_calls) out.push_back(call.size());
    return out;
  }

  SenderPtr feed_;
};

TEST_F(FetchTest, RowsGetTheirDocumentsInInputOrderAndRowsWithoutOneAreDropped) {
  struct Case {
    std::string name;
    std::vector<int> stored;
    // 0 is the end of stream.
    std::vector<int> input;
    std::vector<std::string> want;
    std::size_t store_calls;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"middle row has no document", {1, 3}, {1, 2, 3, 0}, {"c=#1", "c=#3", "EOS"}, 1, 0},
      {"last rows have no document", {1}, {1, 2, 3, 0}, {"c=#1", "EOS"}, 1, 0},
      {"same id twice", {2}, {2, 2, 0}, {"c=#2", "c=#2", "EOS"}, 1, 0},
      {"only an end of stream", {1}, {0}, {"EOS"}, 0, 0},
      {"rows after an end of stream in the same chunk still count", {1, 2}, {1, 0, 2}, {"c=#1", "c=#2", "EOS"}, 1,
       0},
      {"input closes without an end of stream while rows are pending", {1, 2}, {1, 2}, {"c=#1", "c=#2", "EOS"}, 1,
       0},
      // Nothing was ever sent on the input, so no pass is owed.
      {"input closes with nothing at all", {1}, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().documents = docs_of(c.stored);
    auto op = make_fetch();
    mark_log();
    feed(c.input);
    run(*op);
    EXPECT_EQ(rows(), c.want) << c.name;
    EXPECT_EQ(calls().writes.get_by_id_calls.size(), c.store_calls) << c.name;
    const auto data_rows = std::count_if(c.input.begin(), c.input.end(), [](int n) { return n != 0; });
    EXPECT_EQ(profile().documents_in.load(), static_cast<std::uint64_t>(data_rows)) << c.name;
    EXPECT_EQ(profile().documents_out.load(), std::max<std::size_t>(c.want.size(), 1) - 1) << c.name;
    EXPECT_EQ(logged_since_mark(kMissingEos), c.warnings) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
  }
}

// The input closes only after the store answered and every row went out, so the operator learns
// of the close at the top of its loop with nothing pending: the pass still owes its end. Both rows
// are queued before the operator starts, so its first read takes them into one batch.
TEST_F(FetchTest, InputClosingAfterEveryRowWentOutStillEndsThePass) {
  collection().documents = docs_of({1, 2});
  auto in_ends = exchange::make_async_exchange<value::Item, errors::Error>(16, 16);
  auto out_ends = exchange::make_async_exchange<value::Item, errors::Error>(16, 16);
  FetchOperator op(fetch_node(), access(), std::move(out_ends.sender), std::move(in_ends.receiver));
  mark_log();
  std::vector<std::string> seen;
  bool closed = false;
  rt_.block_on([](FetchOperator& op, std::shared_ptr<ExecutionContext> ctx, ItemSender& in, ItemReceiver& out,
                  std::vector<std::string>& seen, bool& closed) -> runtime::Task<void> {
    for (int n = 1; n <= 2; ++n) {
      auto row = ref(n);
      co_await in.send(std::move(row));
    }
    auto task = runtime::Handle::current().spawn("fetch_under_test", op.execute(ctx));
    if (!co_await time::timeout(kLimit, receive_rendered(out, seen, 2))) {
      ADD_FAILURE() << "the operator sent " << seen.size() << " of its 2 rows";
      task.abort();
      (void)co_await task.join();
      co_return;
    }
    in.close();
    co_await receive_rendered(out, seen, SIZE_MAX);
    (void)co_await task.join();
    // The operator still holds its output: an end seen now is its own close.
    closed = out.is_closed();
  }(op, context_, *in_ends.sender, *out_ends.receiver, seen, closed));
  EXPECT_EQ(seen, (std::vector<std::string>{"c=#1", "c=#2", "EOS"}));
  EXPECT_EQ(logged_since_mark(kMissingEos), 0u);
  EXPECT_TRUE(closed);
}

TEST_F(FetchTest, ALongInputIsReadInBoundedBatchesInOrder) {
  std::vector<int> stored;
  std::vector<int> input;
  for (int i = 1; i <= 300; ++i) {
    stored.push_back(i);
    input.push_back(i);
  }
  input.push_back(0);
  collection().documents = docs_of(stored);
  auto op = make_fetch();
  feed(input);
  run(*op);
  auto sizes = call_sizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(sizes.front(), 64u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 256u);
  std::vector<std::string> want;
  for (int i = 1; i <= 300; ++i) want.push_back("c=#" + std::to_string(i));
  want.push_back("EOS");
  EXPECT_EQ(rows(), want);
  EXPECT_EQ(profile().documents_in.load(), 300u);
  EXPECT_EQ(profile().documents_out.load(), 300u);
}

TEST_F(FetchTest, StoreFailuresAndForeignDocumentsEndTheOperator) {
  struct Case {
    std::string name;
    bool reversed;
    std::optional<Error> store_error;
    std::vector<std::string> want;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"store error", false, Error(errors::Error::Store{"disk"}), {}, Error(errors::Error::Store{"disk"}).message()},
      // The second row's document comes first: the first row is taken for gone, and then the
      // first row's document matches nothing left.
      {"documents out of order", true, std::nullopt, {"c=#2"},
       "ZQL Internal execution error: Fetch result not in input: "},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().documents = docs_of({1, 2});
    collection().get_by_id_error = c.store_error;
    std::shared_ptr<access::CollectionAccess> collection_access = access();
    if (c.reversed) collection_access = std::make_shared<InterposedAccess>(collection_access, true);
    auto op = make_fetch(collection_access);
    mark_log();
    feed({1, 2, 0});
    run(*op);
    EXPECT_EQ(rows(), c.want) << c.name;
    auto errors = error_texts();
    // The operator's own error comes first; the finishing rules' one cannot be delivered after
    // the close.
    ASSERT_FALSE(errors.empty()) << c.name;
    EXPECT_EQ(errors[0].rfind(c.error_prefix, 0), 0u) << errors[0];
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(logged_since_mark(kMissingEos), 1u) << c.name;
  }
}

TEST_F(FetchTest, AStopWhileRowsAreSentReachesTheInput) {
  collection().documents = docs_of({1, 2, 3});
  auto op = make_fetch();
  output_->stop_after_rows = 1;
  feed({1, 2, 3}, false);
  run(*op);
  EXPECT_EQ(rows(), std::vector<std::string>{"c=#1"});
  EXPECT_TRUE(feed_->is_stopped());
}

// The store is held until the test lets it answer, so input that arrives meanwhile is handled
// while the call runs.
TEST_F(FetchTest, AnInputErrorDuringTheStoreCallIsForwardedBeforeTheBatch) {
  auto gate = std::make_shared<runtime::Semaphore>(0);
  auto called = std::make_shared<runtime::Semaphore>(0);
  collection().documents = docs_of({1, 2});
  collection().get_by_id_gate = gate;
  auto in_ends = exchange::make_async_exchange<value::Item, errors::Error>(16, 16);
  auto out2 = exchange::make_async_exchange<value::Item, errors::Error>(16, 16);
  auto real = std::make_unique<FetchOperator>(fetch_node(), std::make_shared<InterposedAccess>(access(), false, called),
                                              std::move(out2.sender), std::move(in_ends.receiver));
  auto got = rt_.block_on([](FetchOperator& op, std::shared_ptr<ExecutionContext> ctx, ItemSender& in,
                             ItemReceiver& out, runtime::Semaphore& gate,
                             runtime::Semaphore& called) -> runtime::Task<std::vector<std::string>> {
    auto task = runtime::Handle::current().spawn("fetch_under_test", op.execute(ctx));
    for (int n = 1; n <= 2; ++n) {
      auto row = ref(n);
      co_await in.send(std::move(row));
    }
    // A store call for both rows, or for the first, is under way: the operator's read that began
    // the batch is over, and the second row, if not in the batch, is queued ahead of the error.
    if (!co_await time::timeout(kLimit, called.acquire(1))) {
      ADD_FAILURE() << "no store call began";
      task.abort();
      (void)co_await task.join();
      co_return std::vector<std::string>{};
    }
    auto failure = Error(errors::Error::Store{"upstream"});
    co_await in.error(std::move(failure));
    in.close();
    std::vector<std::string> seen;
    auto first = co_await out.receive();
    seen.push_back(first && !first->has_value() ? "error " + first->error().message() : "not an error");
    // The rows may have come in one batch or in two: let every call through from now on.
    gate.add_permits(16);
    for (;;) {
      auto next = co_await out.receive();
      if (!next) break;
      seen.push_back(next->has_value() ? testing::render(**next) : "error " + next->error().message());
    }
    (void)co_await task.join();
    co_return seen;
  }(*real, context_, *in_ends.sender, *out2.receiver, *gate, *called));
  EXPECT_EQ(got, (std::vector<std::string>{"error " + Error(errors::Error::Store{"upstream"}).message(), "c=#1",
                                           "c=#2", "EOS"}));
}

}  // namespace
}  // namespace zelto::zql::execution::scan
