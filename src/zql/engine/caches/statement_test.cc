/*
 * Exercises the shared statement cache through its public interface: which registrations share a
 * statement, how keys are formed and remembered, what a key collision does, what the value object
 * shows, and how removal, resizing and plan storage behave. Most tests register through one helper
 * whose defaults form a base identity, then vary a single part of it. The caches are built with
 * one shard, so their layout does not depend on the machine's processors.
 */
#include "zql/engine/caches/statement.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/run.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/plan/plan_operator.h"
#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/scalar_expr/functions/dates/date_time.h"

namespace zelto::zql::engine::caches::statement {
namespace {

using types::Value;

// The defaults are the base identity: no flags, no parent, "app", "SDK". The parameters come in
// another order than those of register_statement, with the ones varied most often first.
std::shared_ptr<SharedStatement> reg(SharedStatementCache& cache, std::string_view text, std::uint64_t flags = 0,
                                     bool parent = false, std::string_view db = "app", std::string_view caller = "SDK",
                                     std::shared_ptr<const std::string> server = nullptr) {
  return cache.register_statement(std::move(server), db, text, flags, caller, parent);
}

std::string uuid_text(const Uuid& u) { return request::format_request_id(u); }

// jq sorts the keys and strips the spacing, so only content is compared. The test machine needs jq
// installed.
std::string normalised(std::string_view json) { return test_support::run_with_input("jq -S -c .", json, nullptr); }

TEST(SharedStatementCache, OneStatementPerIdentity) {
  SharedStatementCache cache(64, 1);
  auto a = reg(cache, "SELECT * FROM c");
  auto b = reg(cache, "SELECT * FROM c");
  // Compares pointers: both registrations must give the same object, not merely equal ones.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->used.load(), 2u);
  EXPECT_EQ(a->in_use_count.load(), 2u);

  struct Case {
    const char* name;
    std::shared_ptr<SharedStatement> other;
  };
  const Case cases[] = {
      {"feature flags", reg(cache, "SELECT * FROM c", 0x80)},
      {"parent", reg(cache, "SELECT * FROM c", 0, true)},
      {"database", reg(cache, "SELECT * FROM c", 0, false, "other")},
      {"caller", reg(cache, "SELECT * FROM c", 0, false, "app", "remote query")},
      // No separators between the parts, but the parts still differ as a whole.
      {"text", reg(cache, "SELECT * FROM d")},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.other, a) << c.name;
    EXPECT_NE(c.other->uuid(), a->uuid()) << c.name;
  }
  // The first statement and its five variants make 6. One of them lies in "other", which leaves 5
  // in "app".
  EXPECT_EQ(cache.count(std::nullopt), 6u);
  EXPECT_EQ(cache.count("other"), 1u);
  EXPECT_EQ(cache.count("app"), 5u);
}

TEST(SharedStatementCache, KeyIsAStableVersionEightUuid) {
  // A key written out in full catches a change in hash key, part order or flag bytes, which
  // comparing two calls with each other would miss. Such a change would give every statement a new
  // id.
  Identity id{"app", "SELECT * FROM c", 0x18, "SDK", false};
  // HighwayHash-128, key (0, 1, 2, 3), over "app" "SELECT * FROM c" 18 00 00 00 00 00 00 00 "SDK" 00.
  EXPECT_EQ(uuid_text(identity_uuid(id)), "0092e434-fed5-8403-8714-432529493e33");
  for (const char* text : {"", "a", "SELECT 1", "SELECT * FROM c WHERE x = 1 ORDER BY y LIMIT 10 OFFSET 3"}) {
    auto u = identity_uuid({"db", text, 7, "observer", true});
    EXPECT_EQ(u[6] >> 4, 8) << text;
    // The variant takes only the top two bits, so byte 8 may be anything from 0x80 to 0xBF.
    EXPECT_EQ(u[8] >> 6, 2) << text;
  }
}

// A thread remembers the keys of the last identities it hashed: whatever it remembers, each
// identity keeps the key a thread that has hashed nothing before gives it, also when two
// identities differ in one part alone and when one has been pushed out by others.
TEST(SharedStatementCache, RememberedKeysAreTheKeysHashedAfresh) {
  // Longer than kMaxText (4096), so this identity is not remembered and is hashed on each call.
  const std::string long_text = "SELECT * FROM c WHERE x IN [" + std::string(5000, '1') + "]";
  // The first and the seventh feed the hash the same bytes and so have the same key. The others
  // each differ from the first in one part.
  const std::vector<Identity> identities = {
      {"app", "SELECT * FROM c", 0, "SDK", false},
      {"app", "SELECT * FROM c", 0x80, "SDK", false},
      {"app", "SELECT * FROM c", 0, "SDK", true},
      {"other", "SELECT * FROM c", 0, "SDK", false},
      {"app", "SELECT * FROM c", 0, "remote query", false},
      {"app", "SELECT * FROM d", 0, "SDK", false},
      // The parts run together the same way: only their bounds differ.
      {"ap", "pSELECT * FROM c", 0, "SDK", false},
      {"app", long_text, 0, "SDK", false},
  };
  auto fresh = [](const Identity& id) {
    Uuid out{};
    // A new thread starts with nothing remembered, so the key is certain to be hashed. The join
    // makes `out` complete before it is read.
    std::thread([&] { out = identity_uuid(id); }).join();
    return out;
  };
  std::vector<Uuid> expected;
  for (const auto& id : identities) expected.push_back(fresh(id));
  // Each one again and again, then all in turn (more than are remembered), twice, then backwards.
  std::vector<std::size_t> order;
  // Three in a row: the first call hashes and keeps the identity, the next two find it, except for
  // the long text.
  for (std::size_t i = 0; i < identities.size(); ++i) order.insert(order.end(), {i, i, i});
  for (int round = 0; round < 2; ++round) {
    // Seven identities take turns in four slots, so each has been replaced by the time it comes
    // round again, and every lookup here hashes.
    for (std::size_t i = 0; i < identities.size(); ++i) order.push_back(i);
  }
  // After the rounds the slots hold identities 3 to 6. Going backwards, 7 is hashed, 6 to 3 are
  // found, and 2 to 0 are hashed again. The test in the loop comes before the decrement, so the
  // unsigned index stops after 0.
  for (std::size_t i = identities.size(); i-- > 0;) order.push_back(i);
  for (std::size_t i : order) {
    EXPECT_EQ(uuid_text(identity_uuid(identities[i])), uuid_text(expected[i])) << "identity " << i;
  }
}

TEST(SharedStatementCache, AHashCollisionNeverSharesAStatementOrItsPlan) {
  const Uuid fixed{1, 2, 3, 4, 5, 6, 0x87, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  // Every identity gets the same key, which forces the collision that real hashes would hardly
  // ever produce.
  SharedStatementCache cache(64, 1, [&](const IdentityRef&) { return fixed; });
  auto first = reg(cache, "SELECT * FROM c");
  // Gives the first statement a plan, so that the null plan checked on the other one proves that
  // nothing was shared.
  first->set_plan(std::make_shared<const plan::PlanOperator>(plan::PlanOperator::new_limit(0, 5)), nullptr, 1,
                  cache.get_cache_counter(), 0);
  auto other = reg(cache, "DELETE FROM c");
  EXPECT_NE(other, first);
  EXPECT_EQ(other->text(), "DELETE FROM c");
  EXPECT_EQ(other->get_plan(), nullptr);
  EXPECT_EQ(other->used.load(), 1u);
  // The cache still holds the first statement, unchanged.
  EXPECT_EQ(cache.count(std::nullopt), 1u);
  EXPECT_EQ(cache.get(fixed), first);
  EXPECT_EQ(reg(cache, "SELECT * FROM c"), first);
  // One use from each of its own two registrations. The colliding DELETE was counted on its own
  // statement.
  EXPECT_EQ(first->used.load(), 2u);
}

TEST(SharedStatement, ValueObjectShowsWhatHasHappened) {
  SharedStatementCache cache(64, 1);
  auto s = reg(cache, "SELECT * FROM c", 0x18, false, "app", "SDK");
  auto fresh = types::to_json_string(s->to_value_object());
  const auto uuid = uuid_text(s->uuid());
  // The whole object is compared, so this also checks what a fresh statement leaves out:
  // statistics, isRemote, reprepared, prepareTime and plan.
  EXPECT_EQ(normalised(fresh), normalised(R"({"_id":")" + uuid + R"(","caller":"SDK","database_id":"app",
      "failed":0,"featureFlags":"0x18","inUseCount":1,"lastUsedTime":"","logged":0,"server_id":"",
      "text":"SELECT * FROM c","used":1,"uuid":")" + uuid + R"("})"));

  for (auto n : {10u, 20u, 40u}) s->set_execution_time(n);
  s->set_result_count(0);  // samples whose maximum is 0 are not shown
  // 2026-12-17T17:00:00.250Z and a minute before, both rendered in local time when read.
  constexpr std::int64_t kStarted = 1797526800250;
  constexpr std::int64_t kPrepared = kStarted - 60'000;
  s->set_start_time(kStarted);
  s->set_plan(std::make_shared<const plan::PlanOperator>(plan::PlanOperator::new_limit(0, 5)), nullptr, 3, 0,
              kPrepared);
  // Dropping the plan right after setting it shows what outlives it: the checks below find the
  // prepare time and change counter 3 still there, the plan gone and one re-preparation counted.
  s->unset_plan();
  auto v = s->to_value_object();
  // The mean of 10, 20 and 40 is 23.3, shown as 23. The median shown is 25, not the middle sample
  // 20.
  EXPECT_EQ(v.get_field("executionTime")->object_ref(),
            Value::object({{"max", Value::u64(40)}, {"mean", Value::u64(23)}, {"median", Value::u64(25)},
                           {"min", Value::u64(10)}})
                .object_ref());
  EXPECT_EQ(v.get_field("resultCount"), nullptr);
  EXPECT_EQ(*v.get_field("reprepared"), Value::u64(1));
  EXPECT_EQ(*v.get_field("prepareTime"), Value::string(zql_shared::functions::date::local_rfc3339_millis(kPrepared)));
  EXPECT_EQ(*v.get_field("lastUsedTime"), Value::string(zql_shared::functions::date::local_rfc3339_millis(kStarted)));
  EXPECT_EQ(v.get_field("plan"), nullptr);
  EXPECT_EQ(s->get_change_counter(), 3u);

  auto remote = reg(cache, "SELECT 1", 0, true, "app", "remote query", std::make_shared<const std::string>("srv"));
  auto rv = remote->to_value_object();
  EXPECT_EQ(*rv.get_field("isRemote"), Value(true));
  EXPECT_EQ(*rv.get_field("_id"), Value::string("srv:" + uuid_text(remote->uuid())));
  EXPECT_EQ(*rv.get_field("server_id"), Value::string("srv"));
}

TEST(SharedStatementCache, RemoveChecksTheDatabase) {
  SharedStatementCache cache(64, 1);
  auto s = reg(cache, "SELECT * FROM c");
  // The key exists but belongs to "app", so the call must fail and leave the entry in place.
  EXPECT_FALSE(cache.remove(s->uuid(), "other"));
  EXPECT_EQ(cache.get(s->uuid()), s);
  EXPECT_TRUE(cache.remove(s->uuid(), "app"));
  EXPECT_FALSE(cache.remove(s->uuid(), std::nullopt));
  // Registering again makes a fresh statement with fresh counters.
  auto again = reg(cache, "SELECT * FROM c");
  // `s` still holds the removed statement, so the new one cannot have been given its address and
  // the comparison means something.
  EXPECT_NE(again, s);
  EXPECT_EQ(again->used.load(), 1u);
}

TEST(SharedStatementCache, SizesBelowEightAreRefused) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  SharedStatementCache cache(3, 1);
  // Fifty different texts are more than any size used here, so the count afterwards shows the
  // capacity in force.
  for (int i = 0; i < 50; ++i) reg(cache, "SELECT " + std::to_string(i));
  EXPECT_EQ(cache.count(std::nullopt), 8u);
  cache.set_size(20);
  for (int i = 0; i < 50; ++i) reg(cache, "SELECT " + std::to_string(i));
  EXPECT_EQ(cache.count(std::nullopt), 20u);
  cache.set_size(0);
  // No registration follows the change of size, so the surplus entries must go within set_size
  // itself.
  EXPECT_EQ(cache.count(std::nullopt), 8u);
  std::vector<std::uint64_t> requested;
  for (const auto& e : sink->events()) {
    // The sink may catch events from other code, so only this message is looked at.
    if (e.message != "Invalid shared statement cache size; using minimum (8).") continue;
    EXPECT_EQ(e.level, logging::Level::Info);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].name, "requested_size");
    requested.push_back(std::get<std::uint64_t>(e.fields[0].value));
  }
  // The refused sizes in order, as requested rather than as corrected. The valid 20 is not logged.
  EXPECT_EQ(requested, (std::vector<std::uint64_t>{3, 0}));
}

// A statement with arguments keeps its plan only when it was resolved with them as parameters.
TEST(SharedStatementCache, OnlyReadsAndChangesOfStoredDocumentsWithoutRemotePartsKeepTheirPlan) {
  SharedStatementCache cache(64, 1);
  struct Case {
    const char* text;
    request::Request::Arguments args;
    bool has_remote;
    bool as_parameters;
    bool want;
  };
  // Rows differ in as little as possible, so that a failure points at one condition. INSERT and
  // CREATE INDEX have no arguments and no remote part, so only their kind can refuse them; the
  // DELETE with both flags set is refused for its remote part alone.
  const Case cases[] = {
      {"SELECT * FROM c", {}, false, false, true},
      {"SELECT * FROM c WHERE x = :x", {{"x", Value::u64(1)}}, false, false, false},
      {"SELECT * FROM c WHERE x = :x", {{"x", Value::u64(1)}}, false, true, true},
      {"SELECT * FROM c", {}, true, false, false},
      {"DELETE FROM c", {}, false, false, true},
      {"DELETE FROM c WHERE _id = :x", {{"x", Value::u64(1)}}, false, false, false},
      {"DELETE FROM c WHERE _id = :x", {{"x", Value::u64(1)}}, false, true, true},
      {"DELETE FROM c WHERE _id = :x", {{"x", Value::u64(1)}}, true, true, false},
      {"UPDATE c SET a = :x WHERE _id = :x", {{"x", Value::u64(1)}}, false, true, true},
      {"INSERT INTO c DOCUMENTS ({'_id': 1})", {}, false, false, false},
      {"CREATE INDEX i ON c (a)", {}, false, false, false},
  };
  for (const auto& c : cases) {
    auto s = reg(cache, c.text);
    // No plan is built here, so the flag is set by hand.
    s->set_has_remote(c.has_remote);
    auto request = request::Request::create(nullptr, "app", c.text, c.args, "SDK", std::nullopt, std::nullopt, 0);
    auto parsed = resolver::Statement::parse(c.text, {c.args.begin(), c.args.end()}, 0);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    request->set_statement(std::make_shared<const resolver::Statement>(std::move(*parsed)));
    const resolver::ParameterUse use{.reusable = true, .names = {"x"}, .guarded = {}};
    // A null `use` stands for a statement resolved with its argument values rather than with
    // parameters. Rows without arguments must pass with it.
    EXPECT_EQ(engine::qualifies(*s, *request, c.as_parameters ? &use : nullptr), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zelto::zql::engine::caches::statement
