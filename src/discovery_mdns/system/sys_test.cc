/*
 * Drives the DNS-SD layer through a scripted function table, so no daemon is needed. Two tests are
 * plain tables that turn raw codes into errors and errors into permission messages. The other
 * three take a handle from the script, hand it to `DnsSdRef` or `ReactorRef`, and watch its socket
 * flags, its reactor registration and its deallocation. The script numbers handles in the order
 * they are created, starting at 1, which is what `deallocations(1)` and `process_fails(1, ...)`
 * refer to.
 */
#include "discovery_mdns/system/sys.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery_mdns/system/scripted_dns_sd.h"
#include "logging/test_sink.h"
#include "runtime/test_util.h"

namespace zelto::discovery_mdns::system {
namespace {

using testing::ScriptedDnsSd;
using Call = ScriptedDnsSd::Call;

TEST(DnsSdCodes, MapToSuccessKnownVariantsOrOtherWithTheCode) {
  // Zero is the one code tested here that maps to success; the positive code 1 in the table below
  // is an error like the negative ones.
  EXPECT_TRUE(map_code(0).has_value());
  struct Case {
    ApiErrorCode code;
    DnsSdErrorKind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {-65537, DnsSdErrorKind::Unknown, "Unknown"},
      {-65545, DnsSdErrorKind::NotInitialized, "NotInitialized"},
      {-65547, DnsSdErrorKind::AlreadyRegistered, "AlreadyRegistered"},
      {-65548, DnsSdErrorKind::NameConflict, "NameConflict"},
      {-65555, DnsSdErrorKind::NoAuth, "NoAuth"},
      {-65563, DnsSdErrorKind::ServiceNotRunning, "ServiceNotRunning"},
      {-65569, DnsSdErrorKind::DefunctConnection, "DefunctConnection"},
      {-65570, DnsSdErrorKind::PolicyDenied, "PolicyDenied"},
      {-65572, DnsSdErrorKind::StaleData, "StaleData"},
      // Not a known code: the gap in the platform's numbering, and just past either end.
      {-65546, DnsSdErrorKind::Other, "Other(-65546)"},
      {-65573, DnsSdErrorKind::Other, "Other(-65573)"},
      {-1, DnsSdErrorKind::Other, "Other(-1)"},
      {1, DnsSdErrorKind::Other, "Other(1)"},
  };
  for (const auto& c : cases) {
    const auto mapped = map_code(c.code);
    ASSERT_FALSE(mapped.has_value()) << c.code;
    EXPECT_EQ(mapped.error().kind, c.kind) << c.code;
    // The raw code is kept for named variants too, not only for `Other`.
    EXPECT_EQ(mapped.error().code, c.code);
    EXPECT_EQ(mapped.error().text(), c.text) << c.code;
  }
  // The 35 known codes take the 35 named variants in order, one each.
  int expected = 1;
  // The range holds 36 codes and one is skipped. -65537 must give 1, -65545 gives 9, -65547 gives
  // 10 because the gap uses up no number, and -65572 gives 35.
  for (ApiErrorCode code = -65537; code >= -65572; --code) {
    if (code == -65546) continue;
    EXPECT_EQ(static_cast<int>(map_code(code).error().kind), expected++) << code;
  }
  // The counter was raised once more after the last match, so 36 here means that 35 codes were
  // compared.
  EXPECT_EQ(expected, 36);
  EXPECT_EQ(dns_sd_error_text(map_code(-65563).error()), "Encountered a DNS-SD error: `ServiceNotRunning`");
}

TEST(DnsSdPermissions, OnlyNoAuthAndPolicyDeniedHaveAMessageInTheirTransportsWording) {
  struct Case {
    ApiErrorCode code;
    bool awdl;
    const char* name;
  };
  const std::vector<Case> cases = {
      {-65570, false, "USER_DENIED_PERMISSION_MESSAGE"},
      {-65570, true, "AWDL_USER_DENIED_PERMISSION_MESSAGE"},
      {-65555, false, "MISSING_SERVICE_DECLARATION_MESSAGE"},
      {-65555, true, "AWDL_MISSING_SERVICE_DECLARATION_MESSAGE"},
      {-65569, false, nullptr},
      {-65548, true, nullptr},
      {-65571, false, nullptr},
  };
  for (const auto& c : cases) {
    const auto message = permission_message(map_code(c.code).error(), c.awdl);
    // A null name marks a row that must give no message at all, and the row ends here because
    // there is nothing to dereference.
    if (c.name == nullptr) {
      EXPECT_FALSE(message.has_value()) << c.code;
      continue;
    }
    ASSERT_TRUE(message.has_value()) << c.code;
    EXPECT_EQ(message->name, c.name);
  }
  // The two wordings differ in more than the transport's name.
  EXPECT_EQ(permission_message(map_code(-65570).error(), false)->text,
            "Zelto does not have permission to use DNS-SD. Please verify that local network permissions are turned "
            "on for this app.");
  EXPECT_EQ(permission_message(map_code(-65570).error(), true)->text,
            "Zelto does not have permission to use AWDL. Please verify that the local network permissions are turned "
            "on for this app.");
}

// Returns one end of a connected pair, which starts out blocking because no non-blocking flag is
// asked for. The other end is closed at once. The check inside is an EXPECT because an ASSERT
// returns without a value, which a function returning int cannot do.
int blocking_socket() {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  return pair[0];
}

// Each row puts a descriptor in a chosen state behind a scripted handle, wraps the handle, and
// checks the flag and the one log line that result. Even a handle without a socket must wrap to a
// usable reference.
TEST(DnsSdRefWrap, MakesTheSocketNonBlockingOrLeavesItAsItIs) {
  struct Case {
    const char* what;
    int (*make)();
    logging::Level level;
    const char* message;
    bool non_blocking_after;
  };
  const std::vector<Case> cases = {
      {"blocking", &blocking_socket, logging::Level::Trace, "Set DNS-SD socket to non-blocking mode", true},
      {"already non-blocking",
       [] {
         // The old flags are read and kept, so O_NONBLOCK is added without clearing anything else.
         const int fd = blocking_socket();
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
         return fd;
       },
       logging::Level::Trace, "DNS-SD socket already in non-blocking mode", true},
      {"no socket", [] { return -1; }, logging::Level::Warn, "Failed to get DNS-SD socket flags", false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    ScriptedDnsSd daemon;
    const int fd = c.make();
    daemon.use_fd_next(fd);
    ApiRef raw = nullptr;
    ASSERT_EQ(daemon.api()->create_connection(&raw), 0);
    {
      auto ref = DnsSdRef::wrap(daemon.api(), raw);
      ASSERT_NE(ref, nullptr) << c.what;
      EXPECT_EQ(ref->raw_fd(), fd);
      // The test for a real descriptor comes first because fcntl on -1 returns -1, whose bits are
      // all set and would read as non-blocking.
      EXPECT_EQ(fd >= 0 && (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.non_blocking_after) << c.what;
      std::vector<std::string> expected;
      // A level beyond the static maximum is expected to log nothing, so the list stays empty and
      // the test holds in builds with less logging.
      if (c.level <= logging::kStaticMaxLevel) expected.push_back(c.message);
      EXPECT_EQ(sink->messages(c.level, kSysTarget), expected) << c.what;
    }
    // The reference has left its scope by now, and its end must have released the handle exactly
    // once, socket or no socket.
    EXPECT_EQ(daemon.deallocations(1), 1) << c.what;
  }
}

TEST(ReactorRef, DeregistersBeforeDeallocatingAndARefusedSocketDeallocatesOnce) {
  auto rt = runtime::testing::make_runtime(1);
  // Inside a coroutine the checks must be EXPECT: an ASSERT expands to a plain `return`, which a
  // coroutine may not contain.
  rt.block_on([]() -> runtime::Task<void> {
    ScriptedDnsSd daemon;
    ApiRef raw = nullptr;
    EXPECT_EQ(daemon.api()->create_connection(&raw), 0);
    {
      auto registered = ReactorRef::register_ref(DnsSdRef::wrap(daemon.api(), raw));
      EXPECT_TRUE(registered.has_value());
      // The kernel's own listing of epoll interest is the oracle on both sides of the drop.
      EXPECT_TRUE(daemon.registered_now(1));
    }
    EXPECT_EQ(daemon.deallocations(1), 1);
    // Order matters here: once the handle is deallocated its descriptor number can be closed and
    // reused, so the reactor has to let go of it first.
    EXPECT_FALSE(daemon.registered_at_deallocation(1));

    // A handle whose socket is gone.
    daemon.use_fd_next(-1);
    EXPECT_EQ(daemon.api()->create_connection(&raw), 0);
    auto refused = ReactorRef::register_ref(DnsSdRef::wrap(daemon.api(), raw));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error(), std::errc::bad_file_descriptor);
    }
    // `refused` is still alive at this point, so the release cannot be waiting for it: the failed
    // registration itself must have given the handle back.
    EXPECT_EQ(daemon.deallocations(2), 1);
    co_return;
  }());
}

TEST(ReactorRef, ReadableReportsRepliesThatArrivedBeforeTheWait) {
  auto rt = runtime::testing::make_runtime(2);
  rt.block_on([]() -> runtime::Task<void> {
    ScriptedDnsSd daemon;
    ApiRef raw = nullptr;
    EXPECT_EQ(daemon.api()->create_connection(&raw), 0);
    auto registered = ReactorRef::register_ref(DnsSdRef::wrap(daemon.api(), raw));
    // Two replies arrive together: one processing takes one, and the second must still wake the
    // next wait although no new data comes.
    daemon.process_fails(1, -65548);
    daemon.process_fails(1, -65569);
    // Replies must come out in the order they were queued, one for each wait and process pair.
    for (auto expected : {DnsSdErrorKind::NameConflict, DnsSdErrorKind::DefunctConnection}) {
      EXPECT_EQ(co_await registered->readable(), std::error_code());
      const auto processed = registered->process();
      EXPECT_FALSE(processed.has_value());
      if (!processed) {
        EXPECT_EQ(processed.error().kind, expected);
      }
    }
    // With both replies taken, the remembered readiness must be gone, or the next wait would
    // return with nothing to process.
    EXPECT_FALSE(registered->readable_now());
    EXPECT_EQ(daemon.speculative_processing(), 0);
  }());
}

}  // namespace
}  // namespace zelto::discovery_mdns::system
