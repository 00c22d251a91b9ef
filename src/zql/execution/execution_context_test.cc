/*
 * Checks how a context is built and what it gathers, against a fake store access. Building takes
 * two paths: the helper uses the create overload that is given an identity, and one test uses the
 * overload that reads it from the request. The list tests append through coroutines that block_on
 * runs to completion, then read copies back.
 */
#include "zql/execution/execution_context.h"

#include <gtest/gtest.h>

#include <regex>

#include "runtime/test_util.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql_shared/eval_context.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution {
namespace {

// The identity given here takes the place of the blank request's own, so tests can expect these
// literals.
std::shared_ptr<ExecutionContext> make_context(ExecutionContext::Options options = {}) {
  RequestIdentity identity;
  identity.uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  identity.app_id = "app";
  identity.start_time = "2026-12-17T00:00:00Z";
  identity.statement = "SELECT * FROM c";
  return ExecutionContext::create(request::testing::blank_request(), std::move(identity),
                                  std::make_shared<access::testing::FakeStoreAccess>(), std::move(options));
}

TEST(ExecutionContextTest, ZeroSizesSelectTheDefaults) {
  struct Case {
    std::size_t given, batch, capacity;
  };
  for (const Case& c : {Case{0, 256, 256}, Case{100, 100, 100}, Case{1, 1, 1}}) {
    ExecutionContext::Options options;
    options.batch_size = c.given;
    options.capacity = c.given;
    auto ctx = make_context(std::move(options));
    EXPECT_EQ(ctx->batch_size(), c.batch) << c.given;
    EXPECT_EQ(ctx->capacity(), c.capacity) << c.given;
  }
}

TEST(ExecutionContextTest, EvaluationContextCarriesTheRequestIdentity) {
  auto ctx = make_context();
  const auto& eval = *ctx->eval_context();
  // The 16 uuid bytes print as lowercase hex, two digits each, in groups of 4, 2, 2, 2 and 6
  // bytes.
  EXPECT_EQ(eval.request_id(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_TRUE(std::regex_match(eval.request_id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(eval.app_id(), "app");
  EXPECT_EQ(eval.start_time(), "2026-12-17T00:00:00Z");
  EXPECT_EQ(ctx->statement(), "SELECT * FROM c");
}

TEST(ExecutionContextTest, AContextOfARequestReportsTheRequestsOwnIdentity) {
  auto request = request::Request::create(nullptr, "my-app", "SELECT * FROM c WHERE _id = :id",
                                          {{"id", types::Value::null()}}, "SDK", std::nullopt, std::nullopt, 0);
  // The request's `id` argument is not carried over: with empty options the context's arguments()
  // stays empty.
  auto ctx = ExecutionContext::create(request, std::make_shared<access::testing::FakeStoreAccess>(), {});
  const auto& eval = *ctx->eval_context();
  EXPECT_EQ(eval.request_id(), request->id_text());
  EXPECT_EQ(eval.app_id(), "my-app");
  EXPECT_EQ(eval.start_time(), request->start_time());
  // A numeric offset such as +00:00 is required here; a trailing Z would not match.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(eval.start_time(), rfc3339)) << eval.start_time();
  EXPECT_EQ(ctx->statement(), "SELECT * FROM c WHERE _id = :id");
  // This overload fills only the uuid of the context's identity; its other fields stay empty.
  EXPECT_EQ(ctx->identity().uuid, request->id());
}

TEST(ExecutionContextTest, KeepsTenWarningsAndCountsTheRest) {
  auto rt = runtime::testing::make_runtime(2);
  auto ctx = make_context();
  rt.block_on([](std::shared_ptr<ExecutionContext> ctx) -> runtime::Task<void> {
    // Calls 0 to 9 fill the list up to kMaxWarnings; 10 and 11 only raise the counter to 2, so the
    // earliest warnings are the ones kept.
    for (int i = 0; i < 12; ++i) co_await ctx->add_warning("w" + std::to_string(i), types::Value(std::int64_t{i}));
  }(ctx));
  auto warnings = rt.block_on(ctx->warnings());
  ASSERT_EQ(warnings.size(), 10u);
  EXPECT_EQ(warnings.front().text, "w0");
  EXPECT_EQ(warnings.back().text, "w9");
  EXPECT_EQ(ctx->warnings_not_kept(), 2u);
  ctx->add_warnings_not_kept(5);
  EXPECT_EQ(ctx->warnings_not_kept(), 7u);
}

TEST(ExecutionContextTest, ChangedIdsAccumulateInOrder) {
  auto rt = runtime::testing::make_runtime(2);
  auto ctx = make_context();
  auto a = types::DocumentId();
  auto b = types::DocumentId();
  rt.block_on(ctx->add_changed_ids({a}));
  // Ids are appended without removing duplicates, so the repeated `a` makes 1 + 2 = 3 entries.
  rt.block_on(ctx->add_changed_ids({b, a}));
  auto ids = rt.block_on(ctx->changed_ids());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], a);
  EXPECT_EQ(ids[1], b);
  EXPECT_EQ(ids[2], a);
}

}  // namespace
}  // namespace zelto::zql::execution
