/*
 * Runs the backend on virtual time against a host that merely stores the answers it is given, so
 * each test decides when and how a request ends. A request is spawned, run_until_idle brings it to
 * its callback and wait, and the test then answers, drops the answer or advances the clock. The
 * cases cover the result of each kind of answer, the exact time limit, the logged warnings and the
 * operations that bypass the host.
 */
#include "core/host_auth_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "time/virtual_time.h"

namespace zelto::core {
namespace {

using namespace std::chrono_literals;
namespace as = auth::server;

// The smallest success a host may send, written by cbor2, with the permission's language number.
std::vector<std::uint8_t> minimal_success(int ql_version = 1) {
  // The record comes from an independent CBOR encoder, so the decoder is not merely checked
  // against this program's own writer. The script's output ends with a newline, which has to go
  // before the hex is decoded.
  auto hex = test_support::run_python(R"(
import cbor2, sys
perm = {"qlVersion": int(sys.argv[1]), "remoteQuery": False, "receive": {"everything": True, "queriesByCollection": {}},
        "send": {"everything": True, "queriesByCollection": {}}}
print(cbor2.dumps({"roles": ["r"], "audiences": ["sync"], "permission": perm, "user_info": {},
                   "access_expires": "2030-01-01T00:00:00Z"}).hex())
)", std::to_string(ql_version));
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return test_support::unhex(hex);
}

as::BackendAuthenticateRequest login_request() {
  as::BackendAuthenticateRequest r;
  r.app_id = "app";
  r.provider = "p";
  r.site_id = 7;
  return r;
}

// A backend whose host keeps the answers; the test answers them (or not) afterwards.
struct Host {
  // A request stays pending while its answer is held here; destroying the answer fails the
  // request.
  std::vector<std::unique_ptr<HostLoginAnswer>> logins;
  std::vector<std::unique_ptr<HostRefreshAnswer>> refreshes;
  // Logins and refreshes share this list, in the order in which the callbacks ran.
  std::vector<std::vector<std::uint8_t>> requests;
  // Both callbacks capture this, so a Host must stay at its address while its backend can still
  // call them.
  std::shared_ptr<HostAuthBackend> backend = std::make_shared<HostAuthBackend>(
      [this](std::unique_ptr<HostLoginAnswer> a, std::span<const std::uint8_t> b) {
        logins.push_back(std::move(a));
        // The bytes are copied because the span ends with the call.
        requests.emplace_back(b.begin(), b.end());
      },
      [this](std::unique_ptr<HostRefreshAnswer> a, std::span<const std::uint8_t> b) {
        refreshes.push_back(std::move(a));
        requests.emplace_back(b.begin(), b.end());
      });
};

TEST(HostAuthBackend, LoginsAreAnsweredFromAnotherThreadOrFailAsTheHostSays) {
  time::VirtualTime vt;
  const auto success = minimal_success();
  // A language this side cannot read is still a well-formed answer: the login, not the backend,
  // refuses it.
  const auto unreadable_language = minimal_success(2);
  struct Case {
    const char* name;
    // The answer is taken by reference to its owning pointer, so that one case can destroy it
    // instead of answering.
    std::function<void(std::unique_ptr<HostLoginAnswer>&)> answer;
    std::optional<as::BackendErrorKind> failure;  // none: success
  } cases[] = {
      {"success", [&](auto& a) { a->succeed(success, "bad: "); }, std::nullopt},
      {"language above one", [&](auto& a) { a->succeed(unreadable_language, "bad: "); }, std::nullopt},
      {"refusal", [](auto& a) { a->fail(as::BackendError{as::BackendErrorKind::InvalidCredentials, {}, {}}); },
       as::BackendErrorKind::InvalidCredentials},
      {"undecodable success", [](auto& a) { a->succeed(std::vector<std::uint8_t>{0x01}, "bad: "); },
       as::BackendErrorKind::Internal},
      {"handle dropped", [](auto& a) { a.reset(); }, as::BackendErrorKind::Internal},
  };
  for (const auto& c : cases) {
    Host host;
    auto pending = vt.handle().spawn("login", host.backend->authenticate(login_request(), std::nullopt));
    // Lets the request run up to its wait; by then the callback has stored the answer used below.
    vt.run_until_idle();
    ASSERT_EQ(host.logins.size(), 1u) << c.name;
    EXPECT_EQ(host.requests[0], login_request().to_cbor()) << c.name;
    // The answer is sent from a foreign thread, and joining it before the runtime goes on keeps
    // the outcome deterministic.
    std::thread answering([&] { c.answer(host.logins[0]); });
    answering.join();
    vt.run_until_idle();
    ASSERT_TRUE(pending.is_finished()) << c.name;
    // The dereference opens the join's result; what remains is the backend's own success or error.
    auto got = *pending.blocking_join();
    if (!c.failure) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->roles, std::vector<std::string>{"r"});
      // The language number arrives as the host sent it: 1 in the plain case, 2 in the other.
      EXPECT_EQ(got->permission_ql_version, std::string_view(c.name) == "success" ? 1 : 2) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().error_kind, *c.failure) << c.name;
    }
  }
}

TEST(HostAuthBackend, UnansweredRequestsTimeOutAfterThirtySecondsAndLateAnswersAreDropped) {
  time::VirtualTime vt;
  Host host;
  auto login = vt.handle().spawn("login", host.backend->authenticate(login_request(), std::nullopt));
  auto refresh = vt.handle().spawn("refresh", host.backend->validate_refresh(as::RefreshRequest{"tok"}));
  vt.run_until_idle();
  ASSERT_EQ(host.requests.size(), 2u);
  // The login was spawned first, so index 1 is the refresh. Comparing with literal bytes catches
  // any change to the format hosts have to parse.
  EXPECT_EQ(test_support::hex(host.requests[1]), "a16c72656672657368546f6b656e63746f6b");  // {"refreshToken": "tok"}
  // This stops one millisecond short of the limit, and the next step reaches exactly 30,000 ms, so
  // the limit is pinned from both sides.
  vt.advance(29'999ms);
  EXPECT_FALSE(login.is_finished());
  vt.advance(1ms);
  // Both waits began at the same virtual instant, so the same step ends both.
  ASSERT_TRUE(login.is_finished() && refresh.is_finished());
  auto l = *login.blocking_join();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().error_kind, as::BackendErrorKind::Timeout);
  auto r = *refresh.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), as::RefreshError::Timeout);
  // Too late: accepted and discarded.
  host.logins[0]->succeed(minimal_success(), "bad: ");
  // Nothing is asserted after the two late answers: their requests are over, the outcome of
  // sending is ignored, and it is enough that neither call crashes.
  host.refreshes[0]->fail(as::RefreshError::Rejected);
}

TEST(HostAuthBackend, UndecodableSuccessIsWarnedWithOrWithoutTheDecodersMessage) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // The capture must be in place before the answers are given, since succeed logs the warning
  // itself.
  logging::ScopedSinks capture(logging::installed_sinks_and(sink));
  time::VirtualTime vt;
  Host host;
  auto login = vt.handle().spawn("login", host.backend->authenticate(login_request(), std::nullopt));
  auto refresh = vt.handle().spawn("refresh", host.backend->validate_refresh(as::RefreshRequest{"tok"}));
  vt.run_until_idle();
  ASSERT_EQ(host.logins.size(), 1u);
  ASSERT_EQ(host.refreshes.size(), 1u);
  host.logins[0]->succeed(std::vector<std::uint8_t>{0x01}, "login: ");
  host.refreshes[0]->succeed(std::vector<std::uint8_t>{0x01}, "refresh warning", /*with_reason=*/false);
  vt.run_until_idle();
  std::vector<std::string> warnings;
  for (const auto& e : sink->events()) {
    // The sink records from Debug up, so other events are filtered out before counting.
    if (e.level == logging::Level::Warn) warnings.push_back(e.message);
  }
  ASSERT_EQ(warnings.size(), 2u);
  // "login: " has 7 characters, so a longer message proves that the decoder's text was appended.
  // The refresh warning below must match exactly, because with_reason is false there.
  EXPECT_TRUE(warnings[0].starts_with("login: ") && warnings[0].size() > 7) << warnings[0];
  EXPECT_EQ(warnings[1], "refresh warning");
  // Both requests fail as unanswered.
  auto l = *login.blocking_join();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().error_kind, as::BackendErrorKind::Internal);
  auto r = *refresh.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), as::RefreshError::Internal);
}

TEST(HostAuthBackend, TheOtherOperationsAnswerWithoutTheHost) {
  time::VirtualTime vt;
  Host host;
  auto enforced = vt.run(host.backend->is_auth_enforced());
  // The first operand says that the query itself worked, the second that enforcement is on.
  EXPECT_TRUE(enforced && *enforced);
  EXPECT_FALSE(vt.run(host.backend->are_light_jwts_allowed()));
  auto roles = vt.run(host.backend->query_permissions_for_roles("app", {"r"}));
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().error_kind, as::BackendErrorKind::Internal);
  EXPECT_EQ(roles.error().error_description, "roles are not implemented for Lume Peer authentication service");
  // An empty record will do, since the backend does not look at it.
  EXPECT_TRUE(vt.run(host.backend->persist_user_login_record(as::UserLoginRecord{})));
  // Both callbacks append to requests, so an empty list shows that none of the four operations
  // reached the host.
  EXPECT_TRUE(host.requests.empty());
}

}  // namespace
}  // namespace zelto::core
