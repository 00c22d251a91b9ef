/*
 * Exercises the request record and the per-node profile through their public calls and judges them
 * mostly by what they render. The usual path is to make a record, drive it through setters,
 * fail(), stop() or complete(), render it with to_value_object(), and compare that with expected
 * JSON. Both sides of a whole-record comparison pass through jq, so the tests need that program at
 * run time. Values that differ between runs are removed or checked by shape. The profile test
 * replaces the current time control with a virtual clock, which has to be put back afterwards.
 */
#include "zql/request/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/run.h"
#include "time/backend.h"
#include "types/value/value_json.h"
#include "zql/request/execute_response.h"
#include "zql/plan/plan_operator.h"

namespace zelto::zql::request::request_test {
namespace {

using types::Value;

// Supplies fixed values for what a test does not care about. With no server and no parent the
// rendering leaves those keys out, and the flags 0x18 come back as the text "0x18". The string
// views select the copying create() overload, not the one that takes over its inputs.
std::shared_ptr<Request> make(std::string_view text = "SELECT * FROM c", Request::Arguments args = {},
                              std::string_view database = "app", std::shared_ptr<const std::string> server = nullptr) {
  return Request::create(std::move(server), database, text, args, "SDK", std::nullopt, std::nullopt, 0x18);
}

// An absent key gives a reference to a default value, so nested lookups can be chained without
// null checks. A present key gives a reference into `v`, so the result must be copied or used up
// before a temporary `v` dies.
const Value& field(const Value& v, std::string_view key) {
  static const Value missing;
  auto* f = v.get_field(key);
  return f ? *f : missing;
}

// Needed wherever absence itself is the expectation, since field() answers an absent key with a
// default value.
bool has(const Value& v, std::string_view key) { return v.get_field(key) != nullptr; }

// The rendering through jq, without the parts that change from run to run.
std::string stable_json(const Value& v) {
  // The status is checked so that a jq run that fails is reported as such, not just as a puzzling
  // text mismatch.
  int status = 0;
  auto out = test_support::run_with_input("jq -S -c 'del(._id, .times.start, .times.elapsed)'",
                                          types::to_json_string(v), &status);
  EXPECT_EQ(status, 0);
  return out;
}

// Gives expected JSON the same sorted keys and compact form as stable_json(), so literals may be
// laid out freely. The exit status is not looked at: a malformed literal shows up only as a failed
// comparison.
std::string normalised(std::string_view json) {
  return test_support::run_with_input("jq -S -c .", json, nullptr);
}

// The fixed 4 and the [89ab] position are the version and variant marks of a random UUID, so
// another kind of id in the same layout does not match.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(Request, FreshRecordRendersOnlyItsFixedParts) {
  auto r = make();
  auto v = r->to_value_object();
  // An unset query type is rendered as null, while parse, plan and wait times that were not set
  // are left out. "times" stays as an empty object once jq has deleted its start and elapsed
  // entries.
  EXPECT_EQ(stable_json(v), normalised(R"({"database_id":"app","featureFlags":"0x18","queryType":null,
      "requestType":"SDK","state":"instantiated","text":"SELECT * FROM c","times":{}})"));
  EXPECT_TRUE(std::regex_match(field(v, "_id").string_ref(), kUuid));
  // RFC 3339 with fractional seconds and an offset.
  EXPECT_TRUE(std::regex_match(field(field(v, "times"), "start").string_ref(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")))
      << field(field(v, "times"), "start").string_ref();
  // Elapsed time differs on each run, so only its type can be pinned.
  EXPECT_TRUE(field(field(v, "times"), "elapsed").is_u64());
}

TEST(Request, EmptyDatabaseIdBecomesARandomIdAndIsLoggedOnce) {
  // The capture must be in place before make(), because the warning is logged while the record is
  // being created.
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  auto r = make("SELECT 1", {}, "");
  EXPECT_TRUE(std::regex_match(r->database_id(), kUuid)) << r->database_id();
  int warnings = 0;
  for (const auto& e : sink->events()) {
    // Filtering on the message keeps unrelated events out of the count. The message, level and
    // target are pinned literally, so rewording or retargeting the warning means changing this
    // test too.
    if (e.message == "Application ID missing from request; assigning unique ID") {
      ++warnings;
      EXPECT_EQ(e.level, logging::Level::Warn);
      EXPECT_EQ(e.target, "zelto::zql::request::caches::request");
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST(Request, TextIsCutToTenKilobytesOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  // The two bytes of é sit at offsets 10239 and 10240. A plain cut at 10240 would keep only the
  // first of them, so the cut has to step back to 10239.
  const std::string multibyte = std::string(10239, 'a') + "\xC3\xA9" + "bbb";  // é straddles the cut
  // Covers a text over the limit, one exactly at it, which stays whole, and one far below it. The
  // prefix comparison in the loop also shows that nothing is appended to mark a cut.
  const Case cases[] = {
      {std::string(20000, 'x'), 10240},
      {std::string(10240, 'x'), 10240},
      {std::string(10, 'x'), 10},
      {multibyte, 10239},
  };
  for (const auto& c : cases) {
    auto text = field(make(c.text)->to_value_object(), "text").string_ref();
    EXPECT_EQ(text.size(), c.want);
    EXPECT_EQ(text, c.text.substr(0, c.want));
  }
}

TEST(Request, ArgumentValuesNeverAppearInTheRendering) {
  Request::Arguments args{{"password", Value::string("hunter2")}, {"n", Value::u64(42)}};
  auto r = make("SELECT * FROM c WHERE p = :password AND n = :n", args);
  // The search covers the whole rendering, not just "args". The statement text names :password but
  // does not hold its value, so a hit would mean a leaked argument.
  auto json = types::to_json_string(r->to_value_object());
  EXPECT_EQ(json.find("hunter2"), std::string::npos);
  EXPECT_EQ(test_support::run_with_input("jq -S -c .args", json, nullptr),
            normalised(R"({"n":"[REDACTED]","password":"[REDACTED]"})"));
  // The record itself keeps them for the evaluation.
  EXPECT_EQ(r->arguments()->at("password"), Value::string("hunter2"));
  // An empty map is no arguments at all.
  EXPECT_FALSE(has(make()->to_value_object(), "args"));
}

TEST(Request, CompletedRecordRendersItsOutcome) {
  auto r = Request::create(std::make_shared<const std::string>("srv"), "app", "UPDATE c SET x = 1", {}, "remote query",
                           RequestParent("p-id", "p-srv"), Request::Directives{{"#profile", Value(true)}}, 0x1f0);
  r->set_subtype("mutation");
  r->set_parse_time(11);
  r->set_plan_time(22);
  r->set_wait_time(33);
  r->set_qualifier("threshold");
  r->set_state(RequestState::Executing);
  ExecuteResponse response;
  response.transaction_outcome = access::TransactionOutcome::committed(77);
  response.items = {value::Item::new_empty(), value::Item::new_empty()};
  response.mutated_document_ids.resize(3);
  response.warnings = {{"first", Value::u64(1)}, {"second", Value::u64(2)}};
  // Deliberately larger than the two warnings listed: the rendered total comes from this number,
  // not from the length of the list. The list itself shows just each warning's text, without the
  // number paired with it.
  response.total_warnings_count = 5;
  r->complete(response);
  EXPECT_EQ(stable_json(r->to_value_object()), normalised(R"({
      "_server_id":"srv","database_id":"app","directives":{"#profile":true},"featureFlags":"0x1f0",
      "mutations":3,"parent":{"_id":"p-id","_server_id":"p-srv"},"queryType":"mutation",
      "requestType":"remote query","resultCount":2,"state":"completed","text":"UPDATE c SET x = 1",
      "times":{"parse":11,"plan":22,"wait":33},"totalWarningsCount":5,"transactionId":77,
      "warnings":["first","second"],"~qualifier":"threshold"})"));

  // A later response with no warnings keeps the earlier list; an outcome without commit id
  // clears the transaction id.
  r->complete(ExecuteResponse::from_items({}, {}));
  auto again = r->to_value_object();
  EXPECT_EQ(field(again, "warnings").array_ref().size(), 2u);
  EXPECT_FALSE(has(again, "transactionId"));
  // The second completion replaces the count of 2 with 0, and a zero count is left out of the
  // rendering.
  EXPECT_FALSE(has(again, "resultCount"));
}

TEST(Request, PlanIsRenderedWithItsProfilesExceptForExplain) {
  for (const char* type : {"select", "explain"}) {
    auto r = make();
    r->set_subtype(type);
    r->set_plan(std::make_shared<const plan::PlanOperator>(plan::PlanOperator::new_limit(0, 5)));
    // Creates the profile for node id 0 and counts on it directly, as an operator would. The
    // rendered limit node then shows that same profile under "#stats".
    r->get_op_profile(0)->documents_in += 3;
    auto v = r->to_value_object();
    if (std::string(type) == "explain") {
      EXPECT_FALSE(has(v, "plan"));
    } else {
      EXPECT_EQ(field(field(field(v, "plan"), "#stats"), "documentsIn"), Value::u64(3));
    }
  }
}

// What a log line shows of a record: the statement without its literals, and neither the error,
// the plan, the directives nor the warnings, which quote values and names.
TEST(Request, LogFormWithholdsLiteralsAndWhatQuotesThem) {
  // The literal, the directive and the error below all carry the marker "zqx", so one search of
  // the JSON catches a leak from each of them.
  auto r = Request::create(std::make_shared<const std::string>("srv"), "app",
                           "SELECT * FROM c WHERE color = 'zqxvalue' LIMIT 3", {}, "query", std::nullopt,
                           Request::Directives{{"#index", Value("zqxidx")}}, 0);
  r->set_subtype("select");
  r->set_plan(std::make_shared<const plan::PlanOperator>(plan::PlanOperator::new_limit(0, 5)));
  r->fail(errors::Error(zql_shared::EvalError::wrong_arguments("length", "'zqxvalue'")));
  const auto logged = log_form(r->to_value_object());
  const auto json = types::to_json_string(logged);
  EXPECT_EQ(json.find("zqx"), std::string::npos) << json;
  // String and number literals are both replaced, while keywords, the collection and the field
  // name stay readable.
  EXPECT_EQ(field(logged, "text"), Value::string("SELECT * FROM c WHERE color = [REDACTED] LIMIT [REDACTED]"));
  for (const char* withheld : {"error", "plan", "directives"}) {
    EXPECT_EQ(field(logged, withheld), Value::string("[REDACTED]")) << withheld;
  }
  EXPECT_EQ(field(logged, "state"), Value::string("failed"));
  {
    // While this object is alive the statement text is withheld whole, names included. The inner
    // block limits that to the one check.
    logging::SecretSchema encrypted_instance;
    EXPECT_EQ(field(log_form(r->to_value_object()), "text"), Value::string("[REDACTED]"));
  }
}

TEST(Request, StopTakesTheHandleOnceAndMovesExecutingToStopping) {
  struct Case {
    RequestState before;
    bool with_handle;
    RequestState after_stop;
    RequestState after_complete;
  };
  // In the first row, stop() runs the handle and moves executing to stopping, which complete()
  // then turns into stopped. In the second row the handle runs as well, but parsing is left alone,
  // so complete() ends in completed. The third row has no handle, and stop() changes nothing.
  const Case cases[] = {
      {RequestState::Executing, true, RequestState::Stopping, RequestState::Stopped},
      {RequestState::Parsing, true, RequestState::Parsing, RequestState::Completed},
      {RequestState::Instantiated, false, RequestState::Instantiated, RequestState::Completed},
  };
  for (const auto& c : cases) {
    auto r = make();
    r->set_state(c.before);
    int stopped = 0;
    if (c.with_handle) r->set_stop([&] { ++stopped; });
    EXPECT_EQ(r->stop(), c.with_handle);
    // A second stop fails in each row, either because the first call took the handle or because
    // there was none to take.
    EXPECT_FALSE(r->stop());
    EXPECT_EQ(stopped, c.with_handle ? 1 : 0);
    EXPECT_EQ(r->get_state(), c.after_stop);
    r->complete(ExecuteResponse{});
    EXPECT_EQ(r->get_state(), c.after_complete);
  }
  // A cleared handle is not invoked.
  auto r = make();
  int stopped = 0;
  r->set_stop([&] { ++stopped; });
  // A null handle converts to an empty one, which stop() treats like one that was never set.
  r->set_stop(nullptr);
  EXPECT_FALSE(r->stop());
  EXPECT_EQ(stopped, 0);
}

// Not convertible to the engine's error but offering message(), so it selects the template
// overload of fail(). That one wraps the text as a store failure, hence the "Store error: " prefix
// in the rendering.
struct StoreSideError {
  std::string message() const { return "disk full"; }
};

TEST(Request, FailureIsKeptThroughALaterCompletion) {
  auto r = make();
  r->fail(errors::Error::unimplemented("TRUNCATE"));
  EXPECT_EQ(r->get_state(), RequestState::Failed);
  EXPECT_EQ(r->error(), errors::Error::unimplemented("TRUNCATE"));
  // A later failure replaces the earlier one, so the unimplemented error is gone from here on.
  r->fail(StoreSideError{});
  EXPECT_EQ(field(r->to_value_object(), "error"), Value::string("Store error: disk full"));
  // complete() moves the state from failed to completed but does not clear the error, so the
  // record renders both.
  r->complete(ExecuteResponse{});
  auto v = r->to_value_object();
  EXPECT_EQ(field(v, "state"), Value::string("completed"));
  EXPECT_EQ(field(v, "error"), Value::string("Store error: disk full"));
}

// The table lists each of the nine states by hand. A state added to the enumeration needs its own
// row, as nothing here notices one that is left out.
TEST(Request, StatesRenderUnderTheirNames) {
  const std::pair<RequestState, const char*> names[] = {
      {RequestState::Instantiated, "instantiated"}, {RequestState::Parsing, "parsing"},
      {RequestState::Planning, "planning"},         {RequestState::Executing, "executing"},
      {RequestState::Stopping, "stopping"},         {RequestState::Completed, "completed"},
      {RequestState::Failed, "failed"},             {RequestState::Stopped, "stopped"},
      {RequestState::Waiting, "waiting"},
  };
  for (const auto& [state, name] : names) {
    EXPECT_EQ(state_name(state), name);
  }
}

TEST(Request, ProfileRecordsAreMadeOnceAndFoundWithoutWaiting) {
  auto r = make();
  // Looking up does not create: the profile exists only after get_op_profile().
  EXPECT_EQ(r->try_find_op_profile(3), nullptr);
  auto record = r->get_op_profile(3);
  EXPECT_EQ(r->get_op_profile(3), record);
  EXPECT_EQ(r->try_find_op_profile(3), record);
  {
    // The lookup runs on another thread because a holder of this lock must not take it again.
    // Joining inside the block keeps the lock held until the lookup is over. Null means "busy"
    // here, not "absent", as the next lookup after the release shows.
    auto lock = r->lock_for_writing();
    std::thread([&] { EXPECT_EQ(r->try_find_op_profile(3), nullptr); }).join();
  }
  EXPECT_EQ(r->try_find_op_profile(3), record);

  // Made together, each id answers with its own profile: the one it had, or the new one the
  // record keeps from then on.
  const std::uint64_t ids[] = {1, 3, 5};
  // Filled index by index with `ids`: out[1] belongs to id 3, which already has a profile from
  // above, while out[0] and out[2] belong to the new ids 1 and 5.
  std::shared_ptr<OpProfileData> out[3];
  r->make_op_profiles(ids, out);
  EXPECT_EQ(out[1], record);
  EXPECT_NE(out[0], nullptr);
  EXPECT_NE(out[0], out[2]);
  EXPECT_EQ(r->get_op_profile(1), out[0]);
  EXPECT_EQ(r->get_op_profile(5), out[2]);
}

// Resolving tells the record its parse time, its kind and its directives; a resolution without
// directives keeps those the record was made with.
TEST(Request, ResolvingKeepsTheDirectivesItIsNotGiven) {
  struct Case {
    std::optional<Request::Directives> given;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, R"({"#made":true})"},
      {Request::Directives{{"#resolved", Value(true)}}, R"({"#resolved":true})"},
  };
  for (const auto& c : cases) {
    auto r = Request::create(nullptr, "app", "SELECT * FROM c", {}, "SDK", std::nullopt,
                             Request::Directives{{"#made", Value(true)}}, 0);
    // Given directives replace the earlier ones as a whole and are not merged, so "#made"
    // disappears in the second case. The statement may be null, since rendering the fields checked
    // here does not depend on it.
    r->set_resolved(c.given, 44, nullptr, "select");
    const auto v = r->to_value_object();
    EXPECT_EQ(normalised(types::to_json_string(field(v, "directives"))), normalised(c.expected));
    EXPECT_EQ(field(v, "queryType"), Value("select"));
    EXPECT_EQ(field(field(v, "times"), "parse"), Value::u64(44));
  }
}

TEST(OpProfileData, TimeGoesToThePhaseThatEndsAndIdleIsNeverCounted) {
  OpProfileData untouched;
  EXPECT_EQ(untouched.to_value_object(), Value::object());

  // On the virtual clock the times are exact.
  const auto clock = time::TimeControl::create(time::Instant(1'000, 0));
  // Installed before `profile` is constructed, so that its time marks come from the virtual clock.
  time::set_current_control(clock);
  // Puts the control back on leaving the test, including an early return from a failed ASSERT, so
  // later tests do not run on the virtual clock.
  struct Restore {
    ~Restore() { time::set_current_control(nullptr); }
  } restore;
  OpProfileData profile;
  // A failed ASSERT in here leaves only the lambda; the test itself carries on.
  auto pass = [&](std::chrono::milliseconds d) { ASSERT_TRUE(clock->set_now(clock->now() + d)); };

  pass(std::chrono::milliseconds(2));  // idle: not counted
  profile.set_executing();
  pass(std::chrono::milliseconds(5));
  profile.set_idle();
  pass(std::chrono::milliseconds(2));
  // Copied on purpose, since field() returns a reference into a temporary that ends with this
  // statement.
  auto phases = field(profile.to_value_object(), "phaseTimes");
  ASSERT_TRUE(phases.is_object());
  // Two idle stretches of 2 ms have passed by now, yet "exec" is the sole entry.
  EXPECT_EQ(phases.object_ref().size(), 1u);
  EXPECT_EQ(*field(phases, "exec").as_u64(), 5'000'000u);

  // Re-entering a phase adds nothing and restarts the mark; the running phase counts up to the
  // moment of reading.
  profile.set_sending();
  pass(std::chrono::milliseconds(3));
  profile.set_sending();
  pass(std::chrono::milliseconds(1));
  auto running = field(profile.to_value_object(), "phaseTimes");
  // The 3 ms before sending was entered again are not counted, which leaves the 1 ms since then.
  EXPECT_EQ(*field(running, "send").as_u64(), 1'000'000u);
  pass(std::chrono::milliseconds(3));
  profile.set_store_executing();
  pass(std::chrono::milliseconds(7));
  auto after = field(profile.to_value_object(), "phaseTimes");
  EXPECT_EQ(*field(after, "exec").as_u64(), 5'000'000u);
  // 1 ms before the previous reading plus 3 ms after it: rendering a running phase does not
  // restart its mark. The store phase is still running here, so its 7 ms are counted up to this
  // reading.
  EXPECT_EQ(*field(after, "send").as_u64(), 4'000'000u);
  EXPECT_EQ(*field(after, "stor").as_u64(), 7'000'000u);
}

}  // namespace
}  // namespace zelto::zql::request::request_test
