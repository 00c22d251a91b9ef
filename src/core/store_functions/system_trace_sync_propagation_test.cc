/*
 * Tests argument decoding alone, then whole evaluation against a store, then the process-wide
 * registration. The fixture opens a real write transaction and runs the function in an execution
 * context whose fake access reports that transaction. It then finds the transaction again by its
 * id and reads the staged requests, so the tests see what the store kept and not just what the
 * function returned.
 */
#include "core/store_functions/system_trace_sync_propagation.h"

#include <gtest/gtest.h>

#include "core/store_access/feature_flags.h"
#include "core/store_functions/internal_functions.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/zql_context.h"
#include "zql/request/request.h"
#include "zql/request/testing/blank_request.h"
#include "zql/access/store_access.h"
#include "zql/execution/execution_context.h"

namespace zelto::core::store_functions {
namespace {

using lume_peer_store::by_id::StoreTransactionHandle;
using lume_peer_store::by_id::WriteRecord;
using lume_peer_store::propagation::TraceRequest;
using lume_peer_store::by_id::TransactionRef;
using lume_peer_store::by_id::TransactionKind;
using types::Value;
using Store = lume_peer_store::lume_peer_store::LumePeerStore;
namespace execution = zql::execution;

std::string error_text(const EvalError& e) { return e.message(); }

TEST(DecodeRequest, ArgumentsAndOptions) {
  const Value cars("cars");
  const auto id_text = [](const std::string& s) { return Value(s); };
  struct Case {
    std::vector<EvalValue> args;
    std::string error;  // empty: accepted
  };
  // The text that the error type puts before each message; the cases list only what follows it.
  const std::string prefix = "Function system_trace_sync_propagation not supported on argument(s) ";
  std::vector<Case> cases;
  cases.push_back({{}, "expected a collection name and optional options object, received 0 arguments"});
  cases.push_back({{cars, Value::object(), Value(1)},
                   "expected a collection name and optional options object, received 3 arguments"});
  cases.push_back({{Value(3)}, "the first argument must be a collection name string"});
  cases.push_back({{EvalValue::missing()}, "the first argument must be a collection name string"});
  // MISSING in second place is accepted like an omitted argument, whereas the NULL of the next
  // case is an error.
  cases.push_back({{cars, EvalValue::missing()}, ""});
  cases.push_back({{cars, Value()}, "the second argument must be an options object"});
  cases.push_back({{cars, Value(Value::Array{})}, "the second argument must be an options object"});
  cases.push_back({{cars, Value(Value::Object{{"limit", Value(3)}})},
                   "unknown option field 'limit'; expected 'ids' or 'max_traces'"});
  // Unknown keys are found before a bad known one.
  cases.push_back({{cars, Value(Value::Object{{"ids", Value(1)}, {"zzz", Value(1)}})},
                   "unknown option field 'zzz'; expected 'ids' or 'max_traces'"});
  cases.push_back({{cars, Value(Value::Object{{"ids", Value("a")}})}, "the 'ids' option must be an array"});
  // The expected text stops after the colon, since the reason that follows is worded by the
  // document id type; the comparison below checks only the beginning.
  cases.push_back({{cars, Value(Value::Object{{"ids", Value(Value::Array{Value(std::string(300, 'x'))})}})},
                   "invalid document ID in 'ids': "});
  // A negative number, a fraction, a numeric string and NULL must all fail, which pins down that
  // no value is converted to an unsigned integer.
  for (const Value& bad : {Value(-1), Value(1.5), Value("3"), Value()}) {
    cases.push_back({{cars, Value(Value::Object{{"max_traces", bad}})},
                     "the 'max_traces' option must be a nonnegative integer"});
  }
  // An empty id list and a limit of zero pass decoding. Dropping such requests is left to the
  // store, as the staging test further down shows.
  cases.push_back({{cars, Value(Value::Object{{"ids", Value(Value::Array{})}, {"max_traces", Value(0)}})}, ""});
  for (auto& c : cases) {
    auto r = decode_request(c.args);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << error_text(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      // The actual text is cut to the length of prefix plus expected text, so a case may give just
      // the start of a message but cannot skip anything before it.
      EXPECT_EQ(error_text(r.error()).substr(0, prefix.size() + c.error.size()), prefix + c.error);
    }
  }

  // The ids come unsorted and with a repeat: b, a, b must leave two entries.
  auto both = decode_request({cars, Value(Value::Object{{"ids", Value(Value::Array{id_text("b"), id_text("a"), id_text("b")})},
                                                         {"max_traces", Value(2)}})});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->collection, "cars");
  ASSERT_TRUE(both->document_ids.has_value());
  EXPECT_EQ(both->document_ids->size(), 2u);  // duplicates collapse
  EXPECT_EQ(both->max_traces, std::optional<std::uint64_t>(2));
  // Without options both fields stay unset, which keeps "not given" apart from an empty list or a
  // zero limit.
  auto bare = decode_request({cars});
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->document_ids.has_value());
  EXPECT_FALSE(bare->max_traces.has_value());
}

// A store access over the test store that runs statements in a given transaction.
class FakeAccess final : public zql::access::StoreAccess, public lume_peer_store::zql_context::LumePeerStoreAccess {
 public:
  FakeAccess(Store store, TransactionRef txn) : store_(std::move(store)), txn_(txn) {}
  // The tests call the function directly and run no query over a collection, so no datasource is
  // needed.
  std::shared_ptr<const zql::access::Datasource> datasource(std::string_view) const override { return nullptr; }
  // Left empty because the flags under test are set through the options of the execution context,
  // not through the access.
  zql::flags::FeatureFlags feature_flags() const override { return {}; }
  const Store& lume_peer_store() const override { return store_; }
  // Returns whatever reference the test supplied, which lets a test present a missing, read-only
  // or no longer registered transaction.
  TransactionRef statement_transaction() const override { return txn_; }

 private:
  Store store_;
  TransactionRef txn_;
};

class TraceFunctionTest : public lume_peer_store::testing::StoreTest {
 protected:
  StoreContext context(TransactionRef txn, bool preview = true) {
    execution::ExecutionContext::Options options;
    // The always-on bits are set in both variants, so the preview bit is the sole difference
    // between them.
    options.feature_flags = zql::flags::FeatureFlags(preview ? store_access::kPreviewMode | store_access::kAlwaysOn : store_access::kAlwaysOn);
    return execution::ExecutionContext::create(zql::request::testing::blank_request(), {},
                                               std::make_shared<FakeAccess>(store().retain(), txn), std::move(options));
  }
  EvalResult call(std::vector<EvalValue> args, StoreContext ctx) {
    // The temporary function object lives until the end of the full expression, and so through
    // run. This matters because eval is a member coroutine that keeps using its object.
    return run(SystemTraceSyncPropagation().eval(std::move(args), std::move(ctx)));
  }
  // Leaves the transaction open and returns a reference built from its ids, so that later calls
  // and staged() can find it again.
  TransactionRef open_write() {
    auto ids = run(StoreTransactionHandle(store().retain())
                       .write_transaction_returning_id(store_write_transaction_context::WriteTransactionContext(
                           store_write_transaction_context::TxnOriginator::user(), "zql-write-transaction")));
    EXPECT_TRUE(ids.has_value());
    return TransactionRef{ids->id, ids->txn_id, TransactionKind::Write};
  }
  // The requests staged in the registered write transaction.
  std::vector<TraceRequest> staged(const TransactionRef& txn) {
    // The lambda captures nothing, so the coroutine it creates does not depend on how long the
    // lambda object lives.
    auto work = [](WriteRecord& record) -> runtime::Task<std::vector<TraceRequest>> {
      auto t = co_await record.transaction.write();
      auto& state = t->propagation_trace_state();
      // A transaction without active trace state gives an empty list. The check comes before the
      // accessor below, so looking at an untouched transaction does not go through it.
      if (!state.is_active()) co_return std::vector<TraceRequest>{};
      co_return state.traces_mut_or_init().requests();
    };
    auto r = run(StoreTransactionHandle(store().retain()).with_write_transaction_with_id(txn.id, work));
    EXPECT_TRUE(r.has_value());
    // A failed lookup has already failed the test above; the empty list only keeps the result from
    // being dereferenced without a value.
    return r ? *r : std::vector<TraceRequest>{};
  }
};

TEST_P(TraceFunctionTest, PreviewModeIsCheckedFirst) {
  const auto txn = open_write();
  const std::string preview =
      "ZQL Internal execution error: function 'system_trace_sync_propagation' requires the existing "
      "zql_enable_preview_mode system parameter to be enabled";
  // The second argument list is wrong in both number and type. Getting the preview message for it
  // too proves that the flag is checked before the arguments are decoded.
  for (auto args : {std::vector<EvalValue>{Value("cars")}, std::vector<EvalValue>{Value(1), Value(2), Value(3)}}) {
    auto r = call(args, context(txn, /*preview=*/false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), preview);
  }
  EXPECT_TRUE(staged(txn).empty());
}

TEST_P(TraceFunctionTest, StagesTheRequestInTheWriteTransaction) {
  const auto txn = open_write();
  auto r = call({Value("cars")}, context(txn));
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  // A null pointer here would mean MISSING; the function has to give a real NULL value.
  ASSERT_NE(r->get(), nullptr);
  EXPECT_TRUE(r->get()->is_null());
  // Discarded by the store: an empty set of ids, a limit of 0.
  ASSERT_TRUE(call({Value("cars"), Value(Value::Object{{"ids", Value(Value::Array{})}})}, context(txn)).has_value());
  ASSERT_TRUE(call({Value("cars"), Value(Value::Object{{"max_traces", Value(0)}})}, context(txn)).has_value());
  ASSERT_TRUE(
      call({Value("trucks"), Value(Value::Object{{"ids", Value(Value::Array{Value("t1")})}, {"max_traces", Value(3)}})},
           context(txn))
          .has_value());

  auto requests = staged(txn);
  // Four successful calls leave two requests, in call order: cars without options, then trucks
  // with one id and a limit of 3. The two in between were accepted but not kept.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].collection, "cars");
  EXPECT_FALSE(requests[0].document_ids.has_value());
  EXPECT_FALSE(requests[0].max_traces.has_value());
  EXPECT_EQ(requests[1].collection, "trucks");
  EXPECT_EQ(requests[1].document_ids->size(), 1u);
  EXPECT_EQ(requests[1].max_traces, std::optional<std::uint64_t>(3));
}

TEST_P(TraceFunctionTest, RefusalsOfNameAndTransaction) {
  const std::string no_write =
      "ZQL Internal execution error: function 'system_trace_sync_propagation' requires an active write transaction";
  // An empty string passes decoding, being a string, and fails only at the collection name check.
  // The transaction is open, so the name alone can cause the refusal.
  auto bad_name = call({Value("")}, context(open_write()));
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(error_text(bad_name.error()),
            "Function system_trace_sync_propagation not supported on argument(s) invalid collection name '': Invalid "
            "collection name: Provided name is empty");

  // Neither kind allows writing, so both must end in the same error, whatever id the reference
  // carries.
  for (auto kind : {TransactionKind::None, TransactionKind::Read}) {
    auto r = call({Value("cars")}, context(TransactionRef{{}, 0, kind}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), no_write);
  }
  // A write transaction that is no longer registered under the statement's id.
  const TransactionRef gone{lume_peer_store::by_id::th::new_v4_uuid(), 0, TransactionKind::Write};
  auto r = call({Value("cars")}, context(gone));
  ASSERT_FALSE(r.has_value());
  // The message goes on with a freshly generated id, so only its fixed beginning can be compared.
  EXPECT_TRUE(error_text(r.error()).starts_with(
      "ZQL Internal execution error: failed to register propagation trace request: No active write transaction found "
      "with id "));
}

// Parameterised tests run only for the backends listed here; another backend is covered by adding
// its kind to the values.
INSTANTIATE_TEST_SUITE_P(InMemory, TraceFunctionTest,
                         ::testing::Values(lume_peer_store::testing::BackendKind::InMemory),
                         lume_peer_store::testing::BackendKindName());

TEST(InternalFunctions, TheTraceFunctionIsRegisteredWithSideEffects) {
  register_lume_peer_internal_functions();
  register_lume_peer_internal_functions();  // the first registration stays
  // The lookup uses mixed case on purpose: the function must be found all the same, with its
  // descriptor giving the lower-case name.
  auto found = zql::async_expression::find_function("System_Trace_Sync_Propagation", false);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->second);
  EXPECT_EQ(found->first.name, "system_trace_sync_propagation");
  EXPECT_EQ(found->first.min_args, 1);
  EXPECT_EQ(found->first.max_args, 2);
  // These two values come from the class's own overrides and show that registration carries them
  // into the descriptor.
  EXPECT_FALSE(found->first.is_read_only);
  EXPECT_FALSE(found->first.deterministic);
}

}  // namespace
}  // namespace zelto::core::store_functions
