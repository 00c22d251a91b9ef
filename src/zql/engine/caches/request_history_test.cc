/*
 * Checks the qualifier rules on their own and then the history as a whole, running its tasks to
 * completion with block_on. make builds a request together with its registered statement, and
 * admitted_by runs a list both at once and rule by rule and demands the same answer. The History
 * fixture captures log events, since several tests judge refused sizes, renumbering and dumps by
 * the messages they emit. offer inserts a request that carries "#profile", so the size and key
 * tests do not depend on how long a request ran.
 */
#include "zql/engine/caches/request_history.h"

#include <gtest/gtest.h>

#include <set>

#include "logging/dispatch.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"
#include "logging/test_sink.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/engine/caches/statement.h"
#include "zql/request/execute_response.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::engine::caches::cache {
namespace {

using types::Value;
using Q = HistoryQualifier;

constexpr std::uint64_t kLongMs = 1'000'000;  // a threshold nothing here reaches

// The pair that admits and insert take by reference; holding both here keeps them alive while a
// task uses them.
struct Made {
  std::shared_ptr<request::Request> request;
  std::shared_ptr<statement::SharedStatement> statement;
};

statement::SharedStatementCache& statements() {
  static statement::SharedStatementCache cache(4096, 1);
  return cache;
}

// The parsed statement is attached because insert reads it to recognise a removal. A text that
// does not parse fails the test but still returns a request, one with no statement set here.
Made make(std::string_view text, std::string_view type = "SDK", std::optional<request::Request::Directives> directives = {},
          std::string_view db = "app") {
  Made m;
  m.request = request::Request::create(nullptr, db, text, {}, type, std::nullopt, std::move(directives), 0);
  m.statement = statements().register_statement(nullptr, db, text, 0, type, false);
  auto parsed = resolver::Statement::parse(text, {}, 0);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (parsed) {
    m.request->set_subtype(resolver::statement_kind_name(*parsed));
    m.request->set_statement(std::make_shared<const resolver::Statement>(std::move(*parsed)));
  }
  return m;
}

std::vector<std::string> names(const Qualifiers& list) {
  std::vector<std::string> out;
  for (const auto& q : list) out.emplace_back(q.name());
  return out;
}

// The name of the first built-in rule that admits the request, or "" when none does, as the
// history's test of the whole list gives it; the rules tested one at a time must name the same.
std::string admitted_by(const Qualifiers& list, Made& m) {
  // admits writes the matching rule's name on the request, so it is read back from there. It is
  // cleared before the second pass, which then starts as if the request had not been tested.
  const std::string whole = admits(list, *m.request, *m.statement) ? m.request->qualifier() : "";
  EXPECT_EQ(whole.empty(), !m.request->has_qualifier());
  m.request->set_qualifier("");
  std::string one_at_a_time;
  for (const auto& q : list) {
    if (q.qualifies(*m.request, *m.statement)) {
      one_at_a_time = m.request->qualifier();
      break;
    }
  }
  EXPECT_EQ(one_at_a_time, whole);
  return whole;
}

TEST(HistoryQualifier, BuiltInListAdmitsTheNotableRequests) {
  const auto list = default_qualifiers(kLongMs);
  struct Case {
    const char* name;
    // A factory rather than a ready request, so each request is created just before it is tested,
    // with its state set up by its own case.
    std::function<Made()> make;
    const char* want;
  };
  // Where several rules match, list order decides: failed stands before system_delete, which
  // stands before delete.
  const Case cases[] = {
      {"plain select", [] { return make("SELECT * FROM c WHERE a = 1"); }, ""},
      {"failed",
       [] {
         auto m = make("SELECT * FROM c WHERE a = 2");
         m.request->fail(errors::Error::unimplemented("X"));
         return m;
       },
       "failed"},
      {"removal on a system collection", [] { return make("EVICT FROM system:active_requests WHERE a = 1"); },
       "system_delete"},
      {"removal", [] { return make("EVICT FROM cars WHERE a = 1"); }, "delete"},
      {"profiled", [] { return make("SELECT * FROM c WHERE a = 3", "SDK", request::Request::Directives{{"#profile", Value(true)}}); },
       "manual"},
      {"profile given as 1",
       [] { return make("SELECT * FROM c WHERE a = 4", "SDK", request::Request::Directives{{"#profile", Value::u64(1)}}); }, ""},
      {"twice its statement's mean time",
       [] {
         auto m = make("SELECT * FROM c WHERE a = 5");
         m.statement->set_execution_time(1);  // the request has surely run for 2 ns
         return m;
       },
       "abnormal_time"},
      {"statement whose times are all 0",
       [] {
         auto m = make("SELECT * FROM c WHERE a = 6");
         // Any elapsed time is at least twice 0, so the rule has to leave out a mean of 0 or it
         // would admit every such request.
         m.statement->set_execution_time(0);
         return m;
       },
       ""},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    EXPECT_EQ(admitted_by(list, m), c.want) << c.name;
  }
  // A zero threshold admits everything first, under its own name.
  auto m = make("EVICT FROM cars WHERE a = 2");
  EXPECT_EQ(admitted_by(default_qualifiers(0), m), "threshold");
}

TEST(HistoryQualifier, ParameterObjectEditsTheList) {
  const auto base = default_qualifiers(10'000);
  EXPECT_EQ(names(base), (std::vector<std::string>{"threshold", "failed", "system_delete", "delete", "abnormal_time",
                                                   "manual"}));
  struct Case {
    const char* json;
    std::vector<std::string> want;
  };
  // A named rule loses its place and comes back at the end, so "failed": true moves failed behind
  // manual and can change which rule names a request that several match. A value of the wrong
  // kind, such as "soon" or a list holding 3, leaves the rule out. In the last case
  // abnormal_results lands before mutation although the text has them the other way round, because
  // the object's own order counts; the unknown key is ignored.
  const Case cases[] = {
      {R"({"failed": true})", {"threshold", "system_delete", "delete", "abnormal_time", "manual", "failed"}},
      {R"({"failed": false})", {"threshold", "system_delete", "delete", "abnormal_time", "manual"}},
      {R"({"threshold": 500})", {"failed", "system_delete", "delete", "abnormal_time", "manual", "threshold"}},
      {R"({"threshold": "soon"})", {"failed", "system_delete", "delete", "abnormal_time", "manual"}},
      {R"({"request_type": []})", {"threshold", "failed", "system_delete", "delete", "abnormal_time", "manual"}},
      {R"({"request_type": ["SDK", 3]})", {"threshold", "failed", "system_delete", "delete", "abnormal_time", "manual"}},
      {R"({"mutation": true, "abnormal_results": 50, "unknown": true})",
       {"threshold", "failed", "system_delete", "delete", "abnormal_time", "manual", "abnormal_results", "mutation"}},
  };
  for (const auto& c : cases) {
    auto object = Value::from_json_str(c.json);
    ASSERT_TRUE(object.has_value()) << c.json;
    auto once = apply_qualifier_parameter(base, *object);
    EXPECT_EQ(names(once), c.want) << c.json;
    // Applying the same object again leaves the same rules.
    EXPECT_EQ(apply_qualifier_parameter(once, *object), once) << c.json;
  }
  auto object = Value::from_json_str(R"({"threshold": 500, "abnormal_time": 50})");
  auto list = apply_qualifier_parameter(base, *object);
  // 500 ms is stored as 500 x 1'000'000 = 500'000'000 ns. The rule is last because abnormal_time
  // is visited before threshold. The 50 is kept as given and means 150 % of the mean.
  EXPECT_EQ(list.back(), Q(Q::Threshold{500'000'000}));
  EXPECT_NE(std::find(list.begin(), list.end(), Q(Q::AbnormalTime{50})), list.end());
}

TEST(HistoryQualifier, RequestTypeRule) {
  // A bare string works like a list of one type. abnormal_time is switched off so that timing
  // cannot admit the "SDK" request.
  auto object = Value::from_json_str(R"({"request_type": "observer", "abnormal_time": false})");
  auto list = apply_qualifier_parameter(default_qualifiers(kLongMs), *object);
  auto live = make("SELECT * FROM c WHERE b = 1", "observer");
  EXPECT_EQ(admitted_by(list, live), "request_type");
  auto sdk = make("SELECT * FROM c WHERE b = 2", "SDK");
  EXPECT_EQ(admitted_by(list, sdk), "");
}

class History : public ::testing::Test {
 protected:
  // Compares the whole message, so a search for the dump line does not also count the stop line,
  // which begins with the same words.
  std::vector<logging::CaptureSink::Record> events(std::string_view message) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target == "zelto::zql::engine::caches::cache" && e.message == message) out.push_back(e);
    }
    return out;
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  void insert(RequestHistoryCache& h, Made& m) { run(h.insert(*m.request, *m.statement)); }

  // A request that the built-in list admits (as "manual"); returns its id text.
  std::string offer(RequestHistoryCache& h, std::string_view db = "app") {
    auto m = make("SELECT * FROM c WHERE n = 1", "SDK", request::Request::Directives{{"#profile", Value(true)}}, db);
    insert(h, m);
    return m.request->id_text();
  }

  std::vector<std::string> ids(const RequestHistoryCache& h) {
    std::vector<std::string> out;
    for (const auto& [k, v] : run(h.entries())) out.push_back(v->get_field("_id")->string_ref());
    return out;
  }

  RequestHistoryCache::Entry get(const RequestHistoryCache& h, const std::string& id) { return run(h.get(id)); }
  std::uint64_t count(const RequestHistoryCache& h, std::optional<std::string> db) { return run(h.count(std::move(db))); }
  bool remove(RequestHistoryCache& h, const std::string& id, std::optional<std::string> db) {
    return run(h.remove(id, std::move(db)));
  }

  runtime::Runtime rt_ = runtime::testing::make_runtime(0, runtime::Flavor::current_thread);

  // The Debug level is needed because the dump lines are logged at debug. Declared before sinks_,
  // whose initialiser uses it.
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

// Keys run from 0 to 19. From key 7 on, each insert brings the count to 8 and removes the oldest
// entry, so the last one removes key 12 and keys 13 to 19 stay, the final 7.
TEST_F(History, KeepsTheLatestSizeMinusOne) {
  RequestHistoryCache h(nullptr, 8, kLongMs);
  std::vector<std::string> offered;
  for (int i = 0; i < 20; ++i) offered.push_back(offer(h));
  EXPECT_EQ(ids(h), std::vector<std::string>(offered.end() - 7, offered.end()));
  EXPECT_EQ(get(h, offered[0]), nullptr);
  ASSERT_NE(get(h, offered[19]), nullptr);
  EXPECT_EQ(*get(h, offered[19])->get_field("~qualifier"), Value::string("manual"));
}

TEST_F(History, UnadmittedRequestsLeaveNoTrace) {
  RequestHistoryCache h(nullptr, 8, kLongMs);
  auto m = make("SELECT * FROM c WHERE n = 2");
  insert(h, m);
  EXPECT_EQ(count(h, std::nullopt), 0u);
  EXPECT_EQ(m.statement->logged.load(), 0u);
  EXPECT_EQ(m.request->qualifier(), "");
}

// 50 entries stay under size 64, so nothing is trimmed before set_size. The 3 becomes 8, which is
// below 50, so defrag runs and keeps exactly 8, one more than steady inserts leave.
TEST_F(History, SizeBelowEightIsRefusedAndShrinkingKeepsTheNewest) {
  RequestHistoryCache h(nullptr, 64, kLongMs);
  std::vector<std::string> offered;
  for (int i = 0; i < 50; ++i) offered.push_back(offer(h));
  run(h.set_size(3));
  auto refused = events("Invalid request history cache size; using minimum (8).");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].fields.at(0).value, logging::FieldValue(std::uint64_t{3}));
  EXPECT_EQ(h.size(), 8u);
  EXPECT_EQ(ids(h), std::vector<std::string>(offered.end() - 8, offered.end()));
  EXPECT_EQ(events("Query request history defragmentation/resize completed").size(), 1u);
}

// Key 0 stays and holds the cursor at 0, since removing keys 1 to 30 never meets the cursor. The
// seven kept offers get keys 31 to 37. The last brings the count to 8, and its gap of 37 exceeds 2
// x 8, so defrag runs; with n = 8 and base = 38 the entries move to keys 39 to 46.
TEST_F(History, FarBehindCursorRenumbersTheEntries) {
  RequestHistoryCache h(nullptr, 8, kLongMs);
  offer(h);  // stays at the cursor
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(remove(h, offer(h), std::nullopt));
  std::vector<std::string> offered;
  for (int i = 0; i < 7; ++i) offered.push_back(offer(h));
  auto done = events("Query request history defragmentation/resize completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields.at(0).name, "elapsed");
  auto entries = run(h.entries());
  ASSERT_LE(entries.size(), 8u);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].first, entries[i - 1].first + 1);
  auto kept = ids(h);
  EXPECT_EQ(std::vector<std::string>(kept.end() - 7, kept.end()), offered);
}

TEST_F(History, RemoveChecksTheDatabase) {
  RequestHistoryCache h(nullptr, 8, kLongMs);
  auto id = offer(h, "app");
  // A wrong database gives the same false as an unknown id and leaves the entry in place.
  EXPECT_FALSE(remove(h, id, "other"));
  EXPECT_EQ(count(h, "app"), 1u);
  EXPECT_EQ(count(h, "other"), 0u);
  EXPECT_TRUE(remove(h, id, "app"));
  EXPECT_EQ(count(h, std::nullopt), 0u);
}

TEST_F(History, RemovalsAreLoggedByOutcomeAndReported) {
  std::vector<std::string> reported;
  RequestHistoryCache h([&](std::string_view key, std::string text) {
    EXPECT_EQ(key, "deletions");
    reported.push_back(std::move(text));
  }, 8, kLongMs);
  auto ok = make("EVICT FROM cars WHERE a = 10");
  ok.request->complete(request::ExecuteResponse{});
  insert(h, ok);
  auto failed = make("EVICT FROM cars WHERE a = 11");
  failed.request->fail(errors::Error::unimplemented("X"));
  insert(h, failed);
  auto logged = events("remove request");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, logging::Level::Info);
  EXPECT_EQ(logged[1].level, logging::Level::Warn);
  EXPECT_EQ(logged[0].fields.at(0).name, "request");
  // Only the one kept as "delete" is reported (the failed one was kept as "failed"), once, and
  // without its literals: the report replicates with the device information.
  run(h.report_deletions());
  // The first run moved the watermark up to the next key, so the second finds nothing new.
  run(h.report_deletions());
  EXPECT_EQ(reported, std::vector<std::string>{"EVICT FROM cars WHERE a = [REDACTED]"});
}

TEST_F(History, DumpStopsAtItsLimit) {
  RequestHistoryCache h(nullptr, 64, kLongMs);
  h.set_dump_limit(2);
  // Keys 0 to 4 are new: 0 and 1 are logged, the stop line follows, and the watermark moves to 5
  // all the same.
  for (int i = 0; i < 5; ++i) offer(h);
  run(h.log_new_content());
  EXPECT_EQ(events("ZQL request history dump").size(), 2u);
  EXPECT_EQ(events("ZQL request history dump stopped at limit (2). Refer to `system:request_history` for all data.")
                .size(),
            1u);
  // The next run starts after the fifth key.
  run(h.log_new_content());
  EXPECT_EQ(events("ZQL request history dump").size(), 2u);
  offer(h);
  offer(h);
  run(h.log_new_content());
  EXPECT_EQ(events("ZQL request history dump").size(), 4u);
  // A limit equal to the new keys still logs the stop line.
  EXPECT_EQ(events("ZQL request history dump stopped at limit (2). Refer to `system:request_history` for all data.")
                .size(),
            2u);
  // With a limit of 0 the run returns before it looks at a key, so the new entry is not logged.
  h.set_dump_limit(0);
  offer(h);
  run(h.log_new_content());
  EXPECT_EQ(events("ZQL request history dump").size(), 4u);
}

TEST_F(History, EntriesCarryNoArgumentValues) {
  RequestHistoryCache h(nullptr, 8, kLongMs);
  // The value is passed as an argument and does not occur in the text, so the dump could show it
  // only through the rendered arguments.
  auto request = request::Request::create(nullptr, "app", "SELECT * FROM c WHERE p = :p", {{"p", Value::string("hunter2")}},
                                 "SDK", std::nullopt, request::Request::Directives{{"#profile", Value(true)}}, 0);
  auto statement = statements().register_statement(nullptr, "app", "SELECT * FROM c WHERE p = :p", 0, "SDK", false);
  run(h.insert(*request, *statement));
  h.set_dump_limit(8);
  run(h.log_new_content());
  auto dumped = events("ZQL request history dump");
  ASSERT_EQ(dumped.size(), 1u);
  const auto& entry = std::get<std::string>(dumped[0].fields.at(0).value);
  EXPECT_EQ(entry.find("hunter2"), std::string::npos);
  EXPECT_NE(entry.find("[REDACTED]"), std::string::npos);
}

// Tasks on several threads insert at once: every entry is kept under a key of its own, and the
// count the trimming reads agrees with a walk once all is quiet.
TEST_F(History, ConcurrentInsertsStayWithinTheSize) {
  RequestHistoryCache h(nullptr, 8, kLongMs);
  std::vector<Made> made;
  for (int i = 0; i < 200; ++i) {
    made.push_back(make("SELECT * FROM c WHERE n = 3", "SDK", request::Request::Directives{{"#profile", Value(true)}}));
  }
  auto rt = runtime::testing::make_runtime(4);
  rt.block_on([](RequestHistoryCache& h, std::vector<Made>& made, runtime::Handle handle) -> runtime::Task<void> {
    std::vector<runtime::JoinHandle<void>> tasks;
    for (std::size_t t = 0; t < 4; ++t) {
      // h, made and t are passed as coroutine parameters rather than captured, because the lambda
      // object is gone after this statement while the coroutine still runs. The references stay
      // good because the outer task joins all four before it ends.
      tasks.push_back(handle.spawn("inserts", [](RequestHistoryCache& h, std::vector<Made>& made,
                                                 std::size_t t) -> runtime::Task<void> {
        // Each task takes every fourth request, task 1 the indexes 1, 5, 9 and so on up to 197, so
        // no request is inserted twice.
        for (std::size_t i = t; i < made.size(); i += 4) {
          co_await h.insert(*made[i].request, *made[i].statement);
          co_await runtime::yield();
        }
      }(h, made, t)));
    }
    for (auto& task : tasks) {
      auto done = co_await task.join();
      EXPECT_TRUE(done);
    }
  }(h, made, rt.handle()));
  // Concurrent trimmers judge by a count that lags; one quiet insert brings it within the size.
  const std::string last = offer(h);
  const auto kept = run(h.entries());
  // insert stops trimming once its count is down to size, so a backlog can leave 8 here rather
  // than the 7 of steady inserts.
  EXPECT_LE(kept.size(), 8u);
  ASSERT_FALSE(kept.empty());
  // Neither way of trimming drops the newest entry: the walk stops before its own key, and defrag
  // keeps the largest keys.
  EXPECT_EQ(kept.back().second->get_field("_id")->string_ref(), last);
  std::set<std::string> seen;
  for (const auto& [k, v] : kept) seen.insert(v->get_field("_id")->string_ref());
  // An id seen twice would mean that one entry was kept under two keys.
  EXPECT_EQ(seen.size(), kept.size());
  EXPECT_EQ(run(h.count(std::nullopt)), kept.size());
  EXPECT_EQ(h.len(), kept.size());
}

}  // namespace
}  // namespace zelto::zql::engine::caches::cache
