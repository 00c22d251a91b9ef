// Opening, closing and freeing instances through the exported functions, and the instance
// calls. The cross-process checks (the lock seen from another process, the configuration's CBOR
// read by an outside decoder) are in the C host of tests/c_api.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>

#include "auth/identity_config.h"
#include "core/zelto_config.h"
#include "ffi/frame/c_string_test_util.h"
#include "ffi/instance/cb_thread_pool.h"
#include "ffi/identity/identity_config.h"
#include "core/transport_sync/transport_sync.h"
#include "ffi/frame/blocking_bridge.h"
#include "peer/app/application_repo.h"
#include "sync_docs/protocol/version.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/dispatch.h"
#include "logging/panic.h"
#include "logging/test_sink.h"
#include "test_support/diagnostics_oracle.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/thread_name_watch.h"
#include "test_support/threads.h"
#include "ffi/frame/slice_test_util.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

using test_strings::take;
using test_support::count_threads;
using test_support::eventually;
using test_support::thread_names;
using test_slices::slice_of;


// A Python literal as CBOR (python3-cbor2 writes it).
std::vector<std::uint8_t> py_cbor(const std::string& literal) {
  return test_support::unhex(
      test_support::run_python("import cbor2,sys\nsys.stdout.write(cbor2.dumps(" + literal + ").hex())\n"));
}

// A configuration with an explicit directory and a lock that gives up at once.
std::vector<std::uint8_t> config_for(const std::string& directory, const std::string& extra_experimental = "") {
  return py_cbor("{'database_id': 'db', 'connect': {'type': 'lume_peers_only'}, 'persistence_directory': '" +
                 directory + "', 'experimental': {" + extra_experimental +
                 "}, 'system_parameters': {'filelock_retry_delay': 1, 'filelock_retry_maximum': 1}}");
}

struct Opened {
  Zelto_t* zelto = nullptr;
  int code = 0;
  std::string description;
};

Opened open(const std::vector<std::uint8_t>& cbor, const std::string& root, int mode = 0) {
  auto r = zeltoffi_zelto_open_throws(slice_of(cbor), mode, root.c_str());
  Opened out;
  if (r.error != nullptr) {
    EXPECT_EQ(r.value, nullptr);
    out.code = zeltoffi_error_code(r.error);
    out.description = take(zeltoffi_error_description(r.error));
    zeltoffi_error_free(r.error);
  } else {
    out.zelto = r.value;
  }
  return out;
}

std::string last_error() {
  char_p_boxed_t m = zelto_error_message();
  return m == nullptr ? std::string("(none)") : take(m);
}

// Waits until `pred` holds (threads end on their own time), for up to 10 seconds.
TEST(InstanceOpening, DefaultConfigurationOpensInItsDefaultDirectoryAndCloses) {
  test_support::TempDir root;
  slice_boxed_uint8_t def = zeltoffi_zelto_config_default();
  std::vector<std::uint8_t> cbor(def.ptr, def.ptr + def.len);
  zelto_c_bytes_free(def);

  Opened o = open(cbor, root.path().string());
  ASSERT_NE(o.zelto, nullptr) << o.description;
  const auto dir = root.path() / "zelto-00000000-0000-0000-0000-000000000000";
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(take(zeltoffi_zelto_absolute_persistence_directory(o.zelto)), dir.string());
  // The configuration it was opened with comes back as it was given.
  slice_boxed_uint8_t again = zeltoffi_zelto_config(o.zelto);
  EXPECT_EQ(std::vector<std::uint8_t>(again.ptr, again.ptr + again.len), cbor);
  zelto_c_bytes_free(again);
  // The release worker starts with the first context given back, and none has been.
  EXPECT_EQ(count_threads("release callbac"), 0u);
  // The process no longer ends on a write to a closed socket (the test runner left SIGPIPE at
  // its default).
  struct sigaction pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe), 0);
  EXPECT_EQ(pipe.sa_handler, SIG_IGN);
  zelto_free(o.zelto);
  // The release worker ends with the last sender, and the runtime's threads with the record.
  EXPECT_TRUE(eventually([] { return count_threads("release callbac") == 0; }));
  EXPECT_EQ(count_threads("zelto-runtime-d"), 0u);
}

// An instance that is opened, read once and closed needs none of the threads that only its
// host's callbacks use, nor one of its own to drop its runtime: none of them is ever seen.
TEST(InstanceOpening, AnOpenAFirstReadAndACloseStartNoCallbackReleaseOrDropThread) {
  test_support::TempDir root;
  for (int round = 0; round < 2; ++round) {  // a new store, then the same one opened again
    test_support::ThreadNameWatch watch;
    Opened o = open(config_for("db"), root.path().string());
    ASSERT_NE(o.zelto, nullptr) << o.description;
    auto r = zeltoffi_try_exec_statement(o.zelto, "SELECT * FROM docs LIMIT 1", {nullptr, 0});
    if (r.error != nullptr) {
      ADD_FAILURE() << take(zeltoffi_error_description(r.error));
      zeltoffi_error_free(r.error);
    } else {
      zeltoffi_query_result_free(r.value);
    }
    zelto_shutdown(o.zelto);
    zelto_free(o.zelto);
    const std::set<std::string> seen = watch.stop();
    EXPECT_TRUE(seen.contains("zelto-worker")) << "the watch saw none of the instance's threads";
    for (const std::string& name : seen) {
      for (std::string_view unwanted : {"live query call", "attachment call", "release callbac", "zelto-runtime-d"}) {
        EXPECT_FALSE(name.starts_with(unwanted)) << "round " << round << ": " << name;
      }
    }
  }
}

// What a host finds in the directory once an instance has closed, a new one and the same one
// reopened: each database whole by the `sqlite3` tool's check and checkpointed, without its
// write-ahead log or shared-memory file beside it, the documents written in the store's own file.
TEST(InstanceOpening, AClosedInstanceLeavesItsDatabasesWholeAndCheckpointed) {
  test_support::TempDir root;
  const auto dir = root.path() / "db";
  auto exec = [](Zelto_t* zelto, const char* statement) {
    auto r = zeltoffi_try_exec_statement(zelto, statement, {nullptr, 0});
    if (r.error != nullptr) {
      ADD_FAILURE() << statement << ": " << take(zeltoffi_error_description(r.error));
      zeltoffi_error_free(r.error);
    } else {
      zeltoffi_query_result_free(r.value);
    }
  };
  auto sqlite = [](const std::filesystem::path& file, const std::string& sql) {
    std::string out = test_support::run_checked("sqlite3 -readonly " + test_support::shell_quote(file.string()) + " " +
                                                test_support::shell_quote(sql));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a new directory" : "the same directory reopened");
    Opened o = open(config_for("db"), root.path().string());
    ASSERT_NE(o.zelto, nullptr) << o.description;
    exec(o.zelto, round == 0 ? "INSERT INTO docs DOCUMENTS ({'_id': 'a', 'n': 1}), ({'_id': 'b', 'n': 2})"
                             : "SELECT * FROM docs WHERE _id = 'a'");
    zelto_shutdown(o.zelto);
    zelto_free(o.zelto);

    EXPECT_TRUE(std::filesystem::exists(dir / "__zelto_lock_file"));
    for (const char* database : {"zelto_store", "zelto_system_info", "zelto_attachments"}) {
      SCOPED_TRACE(database);
      const auto file = dir / database / "db.sql";
      ASSERT_TRUE(std::filesystem::exists(file));
      EXPECT_FALSE(std::filesystem::exists(dir / database / "db.sql-wal"));
      EXPECT_FALSE(std::filesystem::exists(dir / database / "db.sql-shm"));
      EXPECT_EQ(sqlite(file, "PRAGMA quick_check"), "ok");
    }
    // The collection "docs" is the table named by its name's hexadecimal bytes.
    EXPECT_EQ(sqlite(dir / "zelto_store" / "db.sql", "SELECT count(*) FROM coll_646f6373 WHERE tombstone = 0"), "2");
  }
}

void host_pipe_handler(int) {}

TEST(SignalSetUp, IgnoresSigpipeOnlyWhereTheHostLeftTheDefaultAndSaysWhich) {
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);
  struct Case {
    void (*chosen)(int);
    void (*after)(int);
    logging::Level level;
    const char* message;
  };
  const Case cases[] = {
      {SIG_DFL, SIG_IGN, logging::Level::Debug, "Ignoring SIGPIPE signal."},
      {SIG_IGN, SIG_IGN, logging::Level::Debug, "SIGPIPE signal is already ignored; not ignoring SIGPIPE."},
      {host_pipe_handler, host_pipe_handler, logging::Level::Info,
       "An existing signal handler was detected for SIGPIPE; not ignoring SIGPIPE."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    struct sigaction chosen {};
    chosen.sa_handler = c.chosen;
    sigemptyset(&chosen.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &chosen, nullptr), 0);
    setup_signal_handlers();
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, c.after);
    bool said = false;
    for (const auto& e : sink->events()) {
      if (e.target == "zeltoffi::zelto" && e.message == c.message) said = e.level == c.level;
    }
    EXPECT_TRUE(said);
  }
  // A handler installed with SA_SIGINFO is the host's too.
  struct sigaction info {};
  info.sa_sigaction = [](int, siginfo_t*, void*) {};
  info.sa_flags = SA_SIGINFO;
  sigemptyset(&info.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &info, nullptr), 0);
  setup_signal_handlers();
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_NE(after.sa_flags & SA_SIGINFO, 0);
  ASSERT_EQ(sigaction(SIGPIPE, &saved, nullptr), 0);
}

TEST(InstanceOpening, InvalidConfigurationsAreCode38AndLeaveNoThreadBehind) {
  test_support::TempDir root;
  const std::size_t before = thread_names().size();
  struct Case {
    std::vector<std::uint8_t> cbor;
    std::string description;
  };
  const std::vector<Case> cases = {
      {{}, "<validation> Expected valid ZeltoConfig. "},
      {{0xA1}, "<validation> Expected valid ZeltoConfig. "},
      {py_cbor("{'database_id': 'x', 'connect': {'type': 'lume_peers_only'}}"),
       "<validation> Expected valid ZeltoConfig. missing field `experimental`"},
      {py_cbor("{'database_id': 'x', 'connect': {'type': 'lume_peers_only'}, 'experimental': {}, "
               "'persistence_directory': 'a\\x00b'}"),
       "<validation> Expected valid ZeltoConfig. contains illegal null(s)"},
      {py_cbor("{'database_id': 'x', 'connect': {'type': 'lume_peers_only'}, "
               "'experimental': {'passphrase': '[REDACTED]'}}"),
       "<validation> Expected valid ZeltoConfig. Attempting to use the literal string '[REDACTED]' as an input; this "
       "almost certainly indicates a logic error."},
  };
  for (const auto& c : cases) {
    Opened o = open(c.cbor, root.path().string());
    EXPECT_EQ(o.zelto, nullptr);
    EXPECT_EQ(o.code, 38);
    EXPECT_EQ(o.description.rfind(c.description, 0), 0u) << o.description;
  }
  // Every runtime made for an attempt is gone when the error comes back.
  EXPECT_TRUE(eventually([&] { return thread_names().size() == before; }));
}

TEST(InstanceOpening, ExplicitDirectoriesAreTakenInsideTheRootUnlessAbsolute) {
  test_support::TempDir root;
  test_support::TempDir elsewhere;
  Opened relative = open(config_for("db"), root.path().string());
  ASSERT_NE(relative.zelto, nullptr) << relative.description;
  EXPECT_EQ(take(zeltoffi_zelto_absolute_persistence_directory(relative.zelto)), (root.path() / "db").string());
  zelto_free(relative.zelto);

  Opened absolute = open(config_for(elsewhere.path().string()), root.path().string());
  ASSERT_NE(absolute.zelto, nullptr) << absolute.description;
  EXPECT_EQ(take(zeltoffi_zelto_absolute_persistence_directory(absolute.zelto)), elsewhere.path().string());
  zelto_free(absolute.zelto);
}

TEST(InstanceOpening, ADirectoryHeldByAnOpenInstanceIsRefusedUntilItCloses) {
  test_support::TempDir root;
  Opened first = open(config_for("db"), root.path().string());
  ASSERT_NE(first.zelto, nullptr) << first.description;

  Opened second = open(config_for("db"), root.path().string());
  EXPECT_EQ(second.zelto, nullptr);
  EXPECT_EQ(second.code, 24);
  EXPECT_NE(second.description.find("File already locked, working dir = "), std::string::npos) << second.description;

  // The oldest constructor reports the same failure instead of ending the process.
  auto* identity = reinterpret_cast<IdentityConfig_t*>(
      new ::IdentityConfig{auth::identity_config::OfflinePlaygroundIdentityConfig{}});
  EXPECT_EQ(zelto_make((root.path() / "db").c_str(), identity), nullptr);
  const std::string message = last_error();
  EXPECT_EQ(message.rfind("Failed to instantiate zelto: File already locked, working dir = ", 0), 0u) << message;

  zelto_shutdown(first.zelto);
  // The lock went with the close; the handle stays usable for a second close and the free.
  Opened third = open(config_for("db"), root.path().string());
  ASSERT_NE(third.zelto, nullptr) << third.description;
  zelto_shutdown(first.zelto);
  zelto_free(first.zelto);
  zelto_free(third.zelto);
}

TEST(InstanceOpening, RacingClosesAllReturnAfterTheDirectoryIsReleased) {
  test_support::TempDir root;
  Opened o = open(config_for("db"), root.path().string());
  ASSERT_NE(o.zelto, nullptr) << o.description;
  const std::string lock_file = (root.path() / "db" / "__zelto_lock_file").string();
  std::mutex probe_mu;
  std::atomic<int> free_after_close{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 3; ++i) {
    closers.emplace_back([&] {
      zelto_shutdown(o.zelto);
      // Whichever close returns, the lock is gone by then (probes one at a time, so they do
      // not see each other's lock).
      std::lock_guard lock(probe_mu);
      int fd = ::open(lock_file.c_str(), O_RDWR);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++free_after_close;
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(free_after_close.load(), 3);
  zelto_free(o.zelto);
}

TEST(InstanceOpening, PassphraseMismatchesAreTheEncryptionCodes) {
  test_support::TempDir root;
  Opened created = open(config_for("db", "'passphrase': 'right'"), root.path().string());
  ASSERT_NE(created.zelto, nullptr) << created.description;
  zelto_free(created.zelto);

  Opened wrong = open(config_for("db", "'passphrase': 'wrong'"), root.path().string());
  EXPECT_EQ(wrong.zelto, nullptr);
  EXPECT_EQ(wrong.code, FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_INVALID) << wrong.description;
  Opened missing = open(config_for("db"), root.path().string());
  EXPECT_EQ(missing.zelto, nullptr);
  EXPECT_EQ(missing.code, FFI_ERROR_CODE_ENCRYPTION_PASSPHRASE_NOT_GIVEN) << missing.description;

  // The older blocking constructor with the right passphrase opens it.
  auto* identity = reinterpret_cast<IdentityConfig_t*>(
      new ::IdentityConfig{auth::identity_config::OfflinePlaygroundIdentityConfig{std::string("db"), std::nullopt}});
  auto r = zeltoffi_zelto_try_new_blocking((root.path() / "db").c_str(), identity, "right", 0);
  ASSERT_EQ(r.error, nullptr) << take(zeltoffi_error_description(r.error));
  // Its configuration shows the passphrase only redacted.
  slice_boxed_uint8_t cbor = zeltoffi_zelto_config(r.value);
  const std::string decoded = test_support::run_python(
      "import cbor2,sys\nc=cbor2.loads(bytes.fromhex(sys.argv[1]))\nprint(c['experimental'], c['database_id'])\n",
      test_support::hex(std::span<const std::uint8_t>(cbor.ptr, cbor.len)));
  EXPECT_EQ(decoded, "{'passphrase': '[REDACTED]'} db\n");
  zelto_c_bytes_free(cbor);
  zelto_free(r.value);

  // The oldest constructors have no passphrase: the failure comes back, the process goes on.
  identity = reinterpret_cast<IdentityConfig_t*>(
      new ::IdentityConfig{auth::identity_config::OfflinePlaygroundIdentityConfig{}});
  EXPECT_EQ(zeltoffi_make_with_transport_config_mode((root.path() / "db").c_str(), identity, 0), nullptr);
  EXPECT_EQ(last_error().rfind("Failed to instantiate zelto: ", 0), 0u);
}

TEST(InstanceOpening, AConfigurationWithoutCborFormIsReportedNotFatal) {
  test_support::TempDir root;
  auto online = auth::identity_config::OnlineWithAuthenticationIdentityConfig::create(
      "3b5e1c2a-9d4f-4e8b-a6c7-0f1e2d3c4b5a", "https://127.0.0.1:9");
  ASSERT_TRUE(online.has_value());
  auto* identity = reinterpret_cast<IdentityConfig_t*>(new ::IdentityConfig{std::move(*online)});
  Zelto_t* zelto = zelto_make((root.path() / "db").c_str(), identity);
  if (zelto == nullptr) GTEST_SKIP() << "the online identity does not open here: " << last_error();
  slice_boxed_uint8_t cbor = zeltoffi_zelto_config(zelto);
  EXPECT_EQ(cbor.len, 0u);
  zelto_c_bytes_free(cbor);
  EXPECT_EQ(last_error(), "the enum variant ZeltoConfigConnect::SmuggledIdentityConfig cannot be serialized");
  zelto_free(zelto);
}

struct AsyncProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  FfiResult_Zelto_ptr_t result{};
  bool freed = false;
};

BoxDynFnMut1_void_FfiResult_Zelto_ptr_t probe_continuation(AsyncProbe& probe) {
  return {&probe,
          [](void* env, FfiResult_Zelto_ptr_t r) {
            auto* p = static_cast<AsyncProbe*>(env);
            std::lock_guard lock(p->mu);
            p->events.push_back("call");
            p->result = r;
          },
          [](void* env) {
            auto* p = static_cast<AsyncProbe*>(env);
            std::lock_guard lock(p->mu);
            p->events.push_back("free");
            p->freed = true;
            p->cv.notify_all();
          }};
}

TEST(InstanceOpening, AsyncOpeningCallsThenFreesTheContinuationOnceForSuccessAndFailure) {
  test_support::TempDir root;
  for (const auto& cbor : {config_for("db"), std::vector<std::uint8_t>{0x00}}) {
    AsyncProbe probe;
    zeltoffi_zelto_open_async_throws(slice_of(cbor), 0, root.path().c_str(), probe_continuation(probe));
    std::unique_lock lock(probe.mu);
    ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(60), [&] { return probe.freed; }));
    EXPECT_EQ(probe.events, (std::vector<std::string>{"call", "free"}));
    if (cbor.size() == 1) {
      ASSERT_NE(probe.result.error, nullptr);
      EXPECT_EQ(zeltoffi_error_code(probe.result.error), 38);
      zeltoffi_error_free(probe.result.error);
    } else {
      ASSERT_EQ(probe.result.error, nullptr);
      zelto_free(probe.result.value);
    }
  }
}

TEST(InstanceOpening, AHostMayFreeTheInstanceInsideItsContinuation) {
  // The continuation runs on a worker of the instance's own runtime: freeing there must neither
  // wait for that worker nor leave the directory locked.
  test_support::TempDir root;
  struct Env {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool opened = false;
  } env;
  BoxDynFnMut1_void_FfiResult_Zelto_ptr_t continuation{
      &env,
      [](void* e, FfiResult_Zelto_ptr_t r) {
        auto* env = static_cast<Env*>(e);
        env->opened = r.error == nullptr;
        if (r.error != nullptr) zeltoffi_error_free(r.error);
        zelto_free(r.value);
      },
      [](void* e) {
        auto* env = static_cast<Env*>(e);
        std::lock_guard lock(env->mu);
        env->done = true;
        env->cv.notify_all();
      }};
  const auto cbor = config_for("db");
  zeltoffi_zelto_open_async_throws(slice_of(cbor), 0, root.path().c_str(), continuation);
  {
    std::unique_lock lock(env.mu);
    ASSERT_TRUE(env.cv.wait_for(lock, std::chrono::seconds(60), [&] { return env.done; }));
  }
  EXPECT_TRUE(env.opened);
  Opened again = open(config_for("db"), root.path().string());
  ASSERT_NE(again.zelto, nullptr) << again.description;
  zelto_free(again.zelto);
}

TEST(InstanceCalls, SystemParametersAreReadByExactNameAndType) {
  test_support::TempDir root;
  Opened o = open(config_for("db"), root.path().string());
  ASSERT_NE(o.zelto, nullptr) << o.description;

  auto u = zeltoffi_zelto_get_system_parameter_u64(o.zelto, "filelock_retry_maximum");
  ASSERT_EQ(u.error, nullptr);
  EXPECT_EQ(u.value, 1u);  // from the configuration's layer
  auto b = zeltoffi_zelto_get_system_parameter_bool(o.zelto, "device_disk_observer_is_enabled");
  ASSERT_EQ(b.error, nullptr);
  EXPECT_TRUE(b.value);

  struct Case {
    bool as_bool;
    const char* name;
    std::string description;
  };
  const std::vector<Case> failures = {
      {true, "filelock_retry_maximum", "<configuration> query error: type error: Value is not bool"},
      {false, "device_disk_observer_is_enabled", "<configuration> query error: type error: Value is not u64"},
      {false, "FILELOCK_RETRY_MAXIMUM", "<configuration> query error: unknown parameter 'FILELOCK_RETRY_MAXIMUM'"},
      {true, "", "<configuration> query error: unknown parameter ''"},
  };
  for (const auto& f : failures) {
    FfiError_t* error = nullptr;
    if (f.as_bool) {
      auto r = zeltoffi_zelto_get_system_parameter_bool(o.zelto, f.name);
      EXPECT_FALSE(r.value);
      error = r.error;
    } else {
      auto r = zeltoffi_zelto_get_system_parameter_u64(o.zelto, f.name);
      EXPECT_EQ(r.value, 0u);
      error = r.error;
    }
    ASSERT_NE(error, nullptr) << f.name;
    EXPECT_EQ(zeltoffi_error_code(error), FFI_ERROR_CODE_PARAMETER_QUERY);
    EXPECT_EQ(take(zeltoffi_error_description(error)), f.description);
    zeltoffi_error_free(error);
  }
  // They read from the core, which the close does not take away.
  zelto_shutdown(o.zelto);
  u = zeltoffi_zelto_get_system_parameter_u64(o.zelto, "filelock_retry_maximum");
  EXPECT_EQ(u.error, nullptr);
  zelto_free(o.zelto);
}

// Closing an instance stops its watch of the system parameters before the system information it
// writes to goes away: the close reports no lost system information.
TEST(InstanceCalls, ClosingLosesNoSystemInformationOfTheParameterWatch) {
  test_support::TempDir root;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  // The watch is still reporting the values it started with when the close begins; a few
  // closes, since how far it got differs from run to run.
  for (int i = 0; i < 3; ++i) {
    Opened o = open(config_for("db"), root.path().string());
    ASSERT_NE(o.zelto, nullptr) << o.description;
    zelto_free(o.zelto);
  }
  std::size_t lost = 0;
  for (const auto& e : sink->events()) {
    if (e.target.starts_with("zelto_system_info") && e.level <= logging::Level::Warn) ++lost;
  }
  EXPECT_EQ(lost, 0u);
}

TEST(InstanceCalls, FreeingSaysWhatItDoesAndRefusesANullHandle) {
  test_support::TempDir root;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  zelto_free(nullptr);
  Opened o = open(config_for("db"), root.path().string());
  ASSERT_NE(o.zelto, nullptr) << o.description;
  zelto_free(o.zelto);
  std::vector<std::string> said;
  for (const auto& e : sink->events()) {
    if (e.target != "zeltoffi::zelto") continue;
    if (e.message == "Refusing to deallocate a NULL Zelto" && e.level == logging::Level::Error) said.push_back(e.message);
    if ((e.message == "Deallocating Zelto" || e.message == "Deallocated Zelto") && e.level == logging::Level::Debug) {
      said.push_back(e.message);
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{"Refusing to deallocate a NULL Zelto", "Deallocating Zelto", "Deallocated Zelto"}));
}

TEST(InstanceCalls, GarbageCollectionAndTheV3UpgradeBeforeAndAfterShutdown) {
  test_support::TempDir root;
  Opened o = open(config_for("db"), root.path().string());
  ASSERT_NE(o.zelto, nullptr) << o.description;
  EXPECT_EQ(zelto_run_garbage_collection(o.zelto), 0);
  EXPECT_EQ(zelto_disable_sync_with_v3(o.zelto), 0);
  {
    // The flag is the application's now, kept in its store.
    const core::ZeltoCore& core = o.zelto->instance->core();
    auto flags = block_on_outside_kron_(o.zelto->instance->runtime_handle(),
                                        core.app_repo()->delegate()->active_flags(core.application()));
    ASSERT_TRUE(flags.has_value());
    EXPECT_TRUE(flags->contains(sync_docs::protocol::ProtocolFlag::NoV3));
  }
  EXPECT_EQ(last_error(), "(none)");

  zelto_shutdown(o.zelto);
  EXPECT_EQ(zelto_run_garbage_collection(o.zelto), 1);
  EXPECT_EQ(last_error(), "Garbage collection failed");
  zelto_free(o.zelto);
  zelto_free(nullptr);  // logged and ignored
}

// Records the host functions' calls, with the thread each ran on.
struct HostContext {
  std::mutex mu;
  std::vector<std::string> calls;
  static void retain(void* c) { static_cast<HostContext*>(c)->add("retain"); }
  static void release(void* c) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    static_cast<HostContext*>(c)->add(std::string("release on ") + name);
  }
  static void callback(void* c, ConditionSource_t source, TransportCondition_t condition) {
    static_cast<HostContext*>(c)->add("condition " + std::to_string(source) + " " + std::to_string(condition));
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A condition reported as a transport would.
void report_condition(const Opened& o, std::uint32_t source, std::uint32_t condition) {
  const Zelto& instance = *o.zelto->instance;
  block_on_outside_kron_(instance.runtime_handle(), instance.core().report_transport_condition(source, condition));
}

// The transports diagnostics as a host's JSON parser reads them: before sync starts only the
// WebSocket client transport, which lives as long as the instance, with no connection; none after
// shutdown; the UDP transport's counters are zero.
TEST(InstanceCalls, TransportsDiagnosticsAreJsonOfTheRunningTransports) {
  const std::string none =
      "udp 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "outbound_processing_duration_secs 0 None None None\n"
      "inbound_processing_duration_secs 0 None None None\n";
  test_support::TempDir root;
  Opened o = open(config_for("db"), root.path().string());
  ASSERT_NE(o.zelto, nullptr) << o.description;
  EXPECT_EQ(test_support::summarise_transports_diagnostics(take(zelto_transports_diagnostics(o.zelto))),
            "Websocket [] []\n" + none);
  zelto_shutdown(o.zelto);
  EXPECT_EQ(test_support::summarise_transports_diagnostics(take(zelto_transports_diagnostics(o.zelto))), none);
  zelto_free(o.zelto);
  EXPECT_EQ(take(zelto_transports_diagnostics(nullptr)), "");
}

TEST(InstanceCalls, ConditionCallbackContextsAreGivenBackOnceOnTheReleaseThread) {
  test_support::TempDir root;
  Opened o = open(config_for("db"), root.path().string());
  ASSERT_NE(o.zelto, nullptr) << o.description;
  const std::vector<std::string> once_released = {"retain", "release on release callbac"};

  HostContext no_callback;
  zelto_register_transport_condition_changed_callback(o.zelto, &no_callback, &HostContext::retain,
                                                      &HostContext::release, nullptr);
  EXPECT_TRUE(eventually([&] { return no_callback.snapshot().size() == 2; }));
  EXPECT_EQ(no_callback.snapshot(), once_released);

  HostContext first, second;
  zelto_register_transport_condition_changed_callback(o.zelto, &first, &HostContext::retain, &HostContext::release,
                                                      &HostContext::callback);
  report_condition(o, 1, 2);
  zelto_register_transport_condition_changed_callback(o.zelto, &second, &HostContext::retain, &HostContext::release,
                                                      &HostContext::callback);
  report_condition(o, 3, 4);
  EXPECT_TRUE(eventually([&] { return first.snapshot().size() == 3; }));
  EXPECT_EQ(first.snapshot(), (std::vector<std::string>{"retain", "condition 1 2", "release on release callbac"}));

  // A null context is skipped by the worker, never passed to the host.
  zelto_register_transport_condition_changed_callback(o.zelto, nullptr, nullptr, &HostContext::release, nullptr);

  // The close ends the monitor, which gives the current context back; a later registration is
  // given back at once.
  zelto_shutdown(o.zelto);
  HostContext late;
  zelto_register_transport_condition_changed_callback(o.zelto, &late, &HostContext::retain, &HostContext::release,
                                                      &HostContext::callback);
  zelto_free(o.zelto);
  EXPECT_TRUE(eventually([&] { return second.snapshot().size() == 3 && late.snapshot().size() == 2; }));
  EXPECT_EQ(second.snapshot(), (std::vector<std::string>{"retain", "condition 3 4", "release on release callbac"}));
  EXPECT_EQ(late.snapshot(), once_released);
  EXPECT_TRUE(eventually([] { return count_threads("release callbac") == 0; }));
}

TEST(InstanceConstruction, DefaultTransportConfigurationFollowsTheModeAndTheServerUrl) {
  for (int mode : {0, 1, 2, -1}) {
    auto config = default_transport_config(mode, std::nullopt);
    EXPECT_TRUE(config.peer_to_peer.bluetooth_le.enabled);
    EXPECT_TRUE(config.peer_to_peer.lan.enabled);
    EXPECT_TRUE(config.peer_to_peer.awdl.enabled);
    EXPECT_EQ(config.peer_to_peer.wifi_aware.enabled, mode == 1) << mode;
    EXPECT_TRUE(config.connect.websocket_urls.empty());
  }
  core::ZeltoConfig config = core::ZeltoConfig::quick_start_default();
  EXPECT_EQ(default_cloud_sync_url(config).value(), std::nullopt);
  config.connect.mode = core::ZeltoConfigConnect::Server{"https://cloud.example.com/app"};
  EXPECT_EQ(default_cloud_sync_url(config).value(), "wss://cloud.example.com/app");
  EXPECT_EQ(default_transport_config(1, "wss://cloud.example.com/app").connect.websocket_urls,
            (std::unordered_set<std::string>{"wss://cloud.example.com/app"}));
  // A scheme the URL rules do not let become "wss" is refused as a configuration error.
  config.connect.mode = core::ZeltoConfigConnect::Server{"custom:thing"};
  EXPECT_FALSE(default_cloud_sync_url(config).has_value());
}

TEST(InstanceConstruction, TheWifiAwareModeReachesTheInstancesTransportState) {
  test_support::TempDir root;
  for (int mode : {0, 1}) {
    Opened o = open(config_for("db" + std::to_string(mode)), root.path().string(), mode);
    ASSERT_NE(o.zelto, nullptr) << o.description;
    const auto& shared = o.zelto->instance->core().transport_sync();
    {
      auto state = shared->lock().try_read();
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ((*state)->requested_state().transport_config.peer_to_peer.wifi_aware.enabled, mode == 1);
      EXPECT_NE((*state)->instance(), nullptr);
    }
    zelto_free(o.zelto);
  }
}

TEST(CallbackThreadPool, StartsWorkersForWaitingJobsUpToItsSizeAndShrinksWithoutReusingIndexes) {
  auto pool = CbThreadPool::start("tp", 1);
  // A pool nobody has sent to has no thread.
  EXPECT_EQ(pool->num_threads(), 1u);
  EXPECT_EQ(pool->live_threads(), 0u);
  // One worker: jobs run one after another in order.
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> overlap{false}, busy{false};
  std::optional<CallbackSender> sender(pool->sender());
  for (int i = 0; i < 5; ++i) {
    sender->send([&, i] {
      if (busy.exchange(true)) overlap = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      busy = false;
    });
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 5;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(overlap);
  EXPECT_EQ(pool->live_threads(), 1u);
  EXPECT_EQ(count_threads("tp callback 0"), 1u);

  // Growing starts nothing while the worker there is idle; jobs that find every worker busy
  // start one each, up to the size, and no further.
  pool->set_num_threads(3);
  EXPECT_EQ(pool->live_threads(), 1u);
  std::atomic<bool> release_jobs{false};
  std::atomic<int> started{0}, done{0};
  auto held_job = [&] {
    ++started;
    release_jobs.wait(false);
    ++done;
  };
  for (int i = 0; i < 3; ++i) sender->send(held_job);
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(pool->live_threads(), 3u);
  sender->send(held_job);
  EXPECT_EQ(pool->live_threads(), 3u);
  EXPECT_EQ(count_threads("tp callback 1") + count_threads("tp callback 2"), 2u);

  // Shrinking from 3 to 1 while their jobs run interrupts none: two workers end after them.
  pool->set_num_threads(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool->live_threads(), 3u);
  EXPECT_EQ(done, 0);
  release_jobs = true;
  release_jobs.notify_all();
  EXPECT_TRUE(eventually([&] { return done == 4 && pool->live_threads() == 1; }));
  // Growing again names the next worker with the next index: indexes are never reused.
  pool->set_num_threads(2);
  release_jobs = false;
  started = 0;
  for (int i = 0; i < 2; ++i) sender->send(held_job);
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  EXPECT_EQ(count_threads("tp callback 3"), 1u);
  release_jobs = true;
  release_jobs.notify_all();

  // Workers end when the pool and every dispatcher's sender are gone; a dispatcher's job after
  // the pool has gone is taken by a worker there, and starts none.
  pool.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_threads("tp callback"), 2u);  // the dispatcher still holds a sender
  std::atomic<bool> ran_after{false};
  ASSERT_TRUE(sender->send([&] { ran_after = true; }).has_value());
  EXPECT_TRUE(eventually([&] { return ran_after.load(); }));
  EXPECT_EQ(count_threads("tp callback 4"), 0u);
  sender.reset();
  EXPECT_TRUE(eventually([] { return count_threads("tp callback") == 0; }));
}

}  // namespace
}  // namespace zelto::ffi

namespace zelto::ffi {
namespace {

TEST(InstanceConstruction, CoreErrorsBecomeTheHostsCodes) {
  struct Case {
    core::Error error;
    int code;
    std::string description;
  };
  const std::vector<Case> cases = {
      {core::Error(core::Error::Lock{filelock::FileLockError::io(std::make_error_code(std::errc::permission_denied),
                                                                  "no way in")}),
       22, "no way in"},
      // Not told apart by kind when opening: not found is still 22.
      {core::Error(core::Error::Io{std::make_error_code(std::errc::no_such_file_or_directory), "gone"}), 22, "gone"},
      {core::Error(core::Error::AuthClient{auth::AuthClientError(auth::AuthClientError::Kind::AppIdNotUuid)}), 38,
       "<validation> Expected valid ZeltoConfig. Provided App ID was not a valid UUID"},
      {core::Error(core::Error::AuthClient{auth::AuthClientError(auth::AuthClientError::Kind::InvalidUrl)}), 41,
       "an unknown error occurred"},
      {core::Error(core::Error::InvalidPersistenceDirectory{"contains illegal null(s)"}), 38,
       "<validation> Expected valid ZeltoConfig. contains illegal null(s)"},
      {core::Error(core::Error::Configuration{configuration::Error::unknown_parameter("nope")}), 38,
       "<validation> Expected valid ZeltoConfig. unknown parameter 'nope'"},
      {core::Error(core::Error::Zelto{types::ZeltoError("bad key", types::ZeltoErrorCode::InvalidPassphrase)}), 17,
       "bad key"},
      {core::Error(core::Error::Zelto{types::ZeltoError("extra", types::ZeltoErrorCode::ExtraneousPassphraseGiven)}),
       16, "extra"},
      {core::Error(core::Error::Zelto{types::ZeltoError("none", types::ZeltoErrorCode::PassphraseNotGiven)}), 18,
       "none"},
      // A store's database that cannot be used is the store's error.
      {core::Error(core::Error::Store{store::error::Error(store_backend::BackendError::corrupt(26, "db.sql is damaged"))}),
       26, "<store> Database error: db.sql is damaged"},
      {core::Error(core::Error::Store{store::error::Error(store_backend::BackendError::other("db.sql is a directory"))}),
       26, "<store> Database error: db.sql is a directory"},
      {core::Error(core::Error::Zelto{types::ZeltoError("disk", types::ZeltoErrorCode::EncryptionFailed)}), 42,
       "disk with status code EncryptionFailed"},
  };
  for (const auto& c : cases) {
    FfiError e = ffi_error_from_core_error(c.error);
    EXPECT_EQ(static_cast<int>(e.code()), c.code) << c.description;
    EXPECT_EQ(e.description(), c.description);
  }
  // The legacy code of the Internal one is its status code.
  EXPECT_EQ(legacy_error_code(ffi_error_from_core_error(cases.back().error)), 0x2000005);
}

// The text of every on-disk log file of a persistence directory, oldest first.
std::string on_disk_log_text(const std::filesystem::path& persistence_directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(persistence_directory / "zelto_logs")) {
    if (e.path().extension() == ".log") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// A panic once an instance is open is written into its on-disk logs before the process ends,
// with the support text: the panic hook the construction installs flushes the log writer. (A host
// that sets the logging up before it opens an instance has that hook on top of the logging's own.)
TEST(InstanceConstructionDeathTest, APanicReachesTheOpenInstancesOnDiskLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start; it takes the parent's directory.
  constexpr const char* kRootVariable = "ZELTO_TEST_PANIC_LOG_ROOT";
  std::optional<test_support::TempDir> made;
  std::filesystem::path root;
  if (const char* inherited = std::getenv(kRootVariable)) {
    root = inherited;
  } else {
    made.emplace();
    root = made->path();
    ::setenv(kRootVariable, root.c_str(), 1);
  }
  EXPECT_DEATH(
      {
        zelto_logger_init();
        Opened o = open(config_for("db"), root.string());
        if (o.zelto == nullptr) std::_Exit(3);
        zelto::panic("the beam went through the log writer");
      },
      "");
  ::unsetenv(kRootVariable);
  const std::string logged = on_disk_log_text(root / "db");
  EXPECT_NE(logged.find("Panic: the beam went through the log writer"), std::string::npos);
  EXPECT_NE(logged.find("To contact Zelto support, please visit "), std::string::npos);
}

}  // namespace
}  // namespace zelto::ffi
