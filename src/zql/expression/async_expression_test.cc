/*
 * Checks registration, name lookup and evaluation of store-backed calls against a fake store whose
 * counter shows how many calls ran. The registry is process-wide and set once, so the tests share
 * it: the first needs it still empty, and the others begin with register_once, which takes effect
 * only the first time. Each test builds an expression, drives the evaluation to its end through
 * run, and compares the value or the error text.
 */
#include "zql/expression/async_expression.h"

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/test_util.h"
#include "zql/value/item.h"

namespace zelto::zql::async_expression {
namespace {

using types::Value;
using SE = ScalarExpr;

// A stand-in for the store context the operators hand over: it counts the calls made through it.
struct FakeStore {
  // Held by shared pointer because the context is copied into every call: all copies add to one
  // counter, which the test reads through its own copy.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};
struct OtherStore {};

// Gives back its first argument, counting the call; fails on the text "fail".
class Echo final : public AsyncScalarFunction<FakeStore> {
 public:
  Echo(bool read_only, std::int32_t max_args) : read_only_(read_only), max_args_(max_args) {}
  runtime::Task<EvalResult> eval(std::vector<EvalValue> args, FakeStore store) const override {
    // Counted before anything can fail, so a call that ends in "echo failed" is included in the
    // total.
    ++*store.calls;
    if (args.empty()) co_return EvalValue(Value::null());
    if (!args[0].is_missing() && *args[0].get() == Value("fail")) {
      co_return std::unexpected(EvalError::internal_execution_error("echo failed"));
    }
    co_return std::move(args[0]);
  }
  std::int32_t min_args() const override { return 0; }
  std::int32_t max_args() const override { return max_args_; }
  bool deterministic() const override { return false; }
  bool allows_index_scan_on_args() const override { return false; }
  bool is_read_only() const override { return read_only_; }

 private:
  bool read_only_;
  std::int32_t max_args_;
};

SE lit(Value v) { return SE::literal(std::move(v)); }
FuncName builtin(std::string_view name) { return *FuncName::lookup(name, true); }
// Resolves through the registry, so register_once must have run before. The node carries the
// FuncName built at registration, whose is_read_only later decides whether the call is refused.
SE internal(std::string_view name, std::vector<SE> args) {
  auto f = find_function(name, false);
  EXPECT_TRUE(f && f->second) << name;
  return SE::AsyncFunction{f->first, std::move(args)};
}

template <class T>
T run(runtime::Task<T> task) {
  // A static in a function template exists once per instantiation, so each result type T has its
  // own runtime, reused by later calls with the same T.
  static runtime::Runtime rt = runtime::testing::make_runtime(1);
  return rt.block_on(std::move(task));
}

std::string error_text(const EvalResult& r) { return r ? std::string("ok: ") + r->debug_string() : r.error().message(); }

// Runs first in this binary: nothing is registered yet.
TEST(InternalFunctions, AbsentBeforeRegistration) {
  // The registry cannot be emptied again, so this test has meaning only before any registration,
  // which shuffled or repeated runs do not grant.
  if (INTERNAL_SCALAR_FUNCTIONS.get() != nullptr) GTEST_SKIP() << "registered by an earlier test in this process";
  EXPECT_FALSE(find_function("system_trace_sync_propagation", false));
  // Built by hand, since find_function has nothing to return yet.
  FuncName f{"system_trace_sync_propagation", 1, 2, false, false, true};
  auto r = run(eval_internal_function<FakeStore>({}, FakeStore{}, f, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), zql_shared::EvalErrorKind::InternalFuncNotFound);
}

// Safe to repeat: a later call leaves the registry as it is, and the dictionary handed back is
// dropped. The mixed-case key exercises the lower-casing done at registration.
void register_once() {
  FunctionDictionary<FakeStore> d;
  d.emplace("System_Trace_Sync_Propagation", std::make_unique<Echo>(false, 2));
  d.emplace("store_echo", std::make_unique<Echo>(true, 3));
  (void)register_internal_functions<FakeStore>(std::move(d));
}

TEST(InternalFunctions, RegistrationAndResolution) {
  register_once();
  auto f = find_function("SYSTEM_trace_sync_PROPAGATION", false);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->second);
  // The name is the lower-cased key and the rest comes from Echo(false, 2): at least 0 and at most
  // 2 arguments, and not read-only.
  EXPECT_EQ(f->first, (FuncName{"system_trace_sync_propagation", 0, 2, false, false, false}));
  auto c = find_function("COALESCE", false);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->second);
  EXPECT_EQ(c->first.name, "coalesce");
  EXPECT_FALSE(find_function("no_such_function", false));

  // A later registration leaves the first in force and gets its dictionary back.
  FunctionDictionary<FakeStore> second;
  second.emplace("Other", std::make_unique<Echo>(true, 1));
  auto back = register_internal_functions<FakeStore>(std::move(second));
  ASSERT_TRUE(back);
  // "Other" returns as "other" because names are lower-cased before the offer is made, whether or
  // not it succeeds.
  EXPECT_TRUE(back->contains("other"));
  EXPECT_FALSE(find_function("other", false));
}

TEST(AsyncEvaluation, SideEffectsRunOnlyThroughExecuteFunction) {
  register_once();
  FakeStore store;
  const SE call = internal("system_trace_sync_propagation", {lit("coll")});
  // The refusal is an error inside evaluate_expr, which is_truthy turns into false; the next check
  // shows the error itself.
  EXPECT_FALSE(run(AsyncScalarExpr::is_truthy(store, call, no_document(), nullptr)));
  auto refused = run(evaluate_expr(store, call, no_document(), nullptr));
  EXPECT_EQ(error_text(refused),
            "ZQL Internal execution error: function 'system_trace_sync_propagation' with side effects cannot be "
            "evaluated as an expression");
  // Still zero after two attempts, because eval_internal_function refuses before it reaches Echo.
  EXPECT_EQ(*store.calls, 0);
  auto ran = run(AsyncScalarExpr::execute_function(store, call, nullptr));
  ASSERT_TRUE(ran) << error_text(ran);
  EXPECT_EQ(*ran->get(), Value("coll"));
  EXPECT_EQ(*store.calls, 1);

  // An outermost node that is not a store-backed call goes through evaluate_expr, so
  // execute_function also works for built-ins.
  auto plain = run(AsyncScalarExpr::execute_function(store, SE(SE::Function{builtin("abs"), {lit(-2)}}), nullptr));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->get(), Value::u64(2));
}

// The same comparison succeeds as the outermost node but fails inside And. And is not among the
// nodes that await their operands, so the whole expression goes to the direct evaluator, which
// refuses store_echo.
TEST(AsyncEvaluation, OnlyTheOutermostNodeAwaits) {
  register_once();
  FakeStore store;
  const SE echo = internal("store_echo", {lit(5)});
  struct Case {
    SE expr;
    std::string want;
  } cases[] = {
      {SE::comparison("=", echo, lit(5)), "ok: Bool(true)"},
      {SE::Function{builtin("abs"), {echo}}, "ok: U64(5)"},
      {SE::Is{echo, builtin("is_number")}, "ok: Bool(true)"},
      {echo, "ok: U64(5)"},
      {SE::And{{lit(true), SE::comparison("=", echo, lit(5))}},
       "ZQL Internal execution error: function 'store_echo' requires asynchronous evaluation"},
      {SE::comparison("=", lit(1), lit(1)), "ok: Bool(true)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(run(evaluate_expr(store, c.expr, no_document(), nullptr))), c.want) << c.expr.to_string();
  }

  // Documents reach the direct evaluation below an awaited call.
  const auto object = Value::from_json_str(R"({"a":7})")->object_ref();
  const SE field = SE::MaterializeCrdt{"", {{"a", std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
  const SE on_field = internal("store_echo", {field});
  // The outer call awaits its argument; the field holds no store-backed call, so evaluate_direct
  // reads 7 from the object and Echo returns it.
  EXPECT_EQ(error_text(run(evaluate_expr(store, on_field, document_of(object), nullptr))), "ok: U64(7)");
  value::Item row = *value::Item::from_object(object);
  // The same path with a row: the comparison awaits its left side, gets 7 from the row and
  // compares it with the literal 7.
  EXPECT_TRUE(run(AsyncScalarExpr::is_truthy(store, SE::comparison("=", on_field, lit(7)), document_of(row), nullptr)));
}

TEST(AsyncEvaluation, FirstFailingArgumentStops) {
  register_once();
  FakeStore store;
  // All arguments are evaluated before coalesce is applied, so the usable first value 1 does not
  // prevent the second call. That one fails and ends evaluate_args, the third never runs, and the
  // counter stands at 2.
  const SE call = SE::Function{builtin("coalesce"), {internal("store_echo", {lit(1)}), internal("store_echo", {lit("fail")}),
                                                     internal("store_echo", {lit(3)})}};
  auto r = run(evaluate_expr(store, call, no_document(), nullptr));
  EXPECT_EQ(error_text(r), "ZQL Internal execution error: echo failed");
  EXPECT_EQ(*store.calls, 2);
}

TEST(AsyncEvaluation, RegistryOfAnotherContextType) {
  register_once();
  // The name resolves, but the registry holds a dictionary for FakeStore, so the dynamic_cast for
  // OtherStore gives null and the error comes before any lookup by name.
  auto r = run(eval_internal_function<OtherStore>({}, OtherStore{}, find_function("store_echo", false)->first, true));
  EXPECT_EQ(error_text(r), "ZQL Internal execution error: async function was invoked with an incompatible store context");
  // Here the context type matches and the lookup in the dictionary is what fails.
  auto missing = run(eval_internal_function<FakeStore>({}, FakeStore{}, FuncName{"gone", 0, 0, true, true, true}, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), zql_shared::EvalErrorKind::InternalFuncNotFound);
}

}  // namespace
}  // namespace zelto::zql::async_expression
