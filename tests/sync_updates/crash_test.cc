// A peer that stops at a commit boundary of an exchange (its receipt committed, the
// acknowledgement committed, the sent file removed), by power loss (the fault-injecting file
// layer: what was never synced is gone, on both peers at once) or by SIGKILL of the process
// that ran the exchange: once both reopen, the next exchange brings the stores together again
// without a reset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "backend_sqlite3/engine/fault_vfs_test_support.h"
#include "sync_docs/update/update_test_support.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_docs::update::testing {
namespace {

using protocol::ProtocolVersion;
namespace fault_vfs = backend_sqlite3::fault_vfs;

const std::vector<std::string> kColls{"cars"};

enum class Boundary : int { ReceiptCommitted = 1, AckCommitted = 2, FileRemoved = 3 };
constexpr Boundary kBoundaries[] = {Boundary::ReceiptCommitted, Boundary::AckCommitted, Boundary::FileRemoved};
const char* name(Boundary b) {
  switch (b) {
    case Boundary::ReceiptCommitted: return "receipt committed";
    case Boundary::AckCommitted: return "acknowledgement committed";
    case Boundary::FileRemoved: return "file removed";
  }
  return "?";
}

// Both peers subscribe to "cars" and allow each other everything.
struct Pair {
  explicit Pair(const std::filesystem::path& dir)
      : a("a", 1, 2, dir / "a"), b("b", 2, 1, dir / "b") {
    a.identity->set_peer_permission(b.id, everything());
    b.identity->set_peer_permission(a.id, everything());
    sa.subscribe("cars");
    sb.subscribe("cars");
    session_a.emplace(a, sa, ProtocolVersion::V27);
    session_b.emplace(b, sb, ProtocolVersion::V27);
  }
  ~Pair() {
    session_a.reset();
    session_b.reset();
  }
  Side a, b;
  Subscriptions sa, sb;
  std::optional<Session> session_a, session_b;
};

// The stores brought together, then new documents on A for one more exchange.
void prepare(const std::filesystem::path& dir) {
  Pair p(dir);
  p.a.put("cars", "before", R"({"v":0})");
  auto log = converge(*p.session_a, *p.session_b);
  ASSERT_EQ(p.a.dump(kColls), p.b.dump(kColls)) << log.size();
  for (int i = 0; i < 5; ++i) p.a.put("cars", "new-" + std::to_string(i), R"({"v":1})");
  p.a.count("cars", "before", "n", 3);
}

// One file from A to B, stopping after `at` by calling `stop` there.
void exchange_until(Pair& p, Boundary at, const std::function<void()>& stop) {
  Session& a = *p.session_a;
  Session& b = *p.session_b;
  ASSERT_TRUE(deliver_progress(b, a).has_value());
  auto sent = create_update(a);
  ASSERT_TRUE(sent.has_value() && sent->has_value()) << "nothing to send";
  auto receipt = receive_update(a, b, **sent);
  ASSERT_TRUE(receipt.has_value() && receipt->is_ack()) << (receipt ? "nack" : receipt.error().message());
  if (at == Boundary::ReceiptCommitted) return stop();
  ASSERT_TRUE(answer_update(a, b, **sent, *receipt, /*remove_file=*/false).has_value());
  if (at == Boundary::AckCommitted) return stop();
  ASSERT_TRUE(p.a.run(p.a.blob->remove((*sent)->file.path())).has_value());
  stop();
}

// After the stop: both reopened from their files, the next exchange converges without error.
void expect_convergence(const std::filesystem::path& dir) {
  Pair p(dir);
  ASSERT_TRUE(p.session_a->ok() && p.session_b->ok());
  auto log = converge(*p.session_a, *p.session_b);
  for (const auto& e : log) EXPECT_EQ(e.find("error"), std::string::npos) << e;
  auto at_a = p.a.dump(kColls);
  EXPECT_EQ(at_a, p.b.dump(kColls));
  EXPECT_EQ(at_a["cars"].size(), 6u);
}

TEST(SyncUpdatesCrashHost, ExchangesUntilKilled) {
  // "<boundary>:<directory>"
  const char* task = std::getenv("ZELTO_SYNC_UPDATES_CRASH");
  if (task == nullptr) GTEST_SKIP() << "run by the crash tests only";
  const std::string text(task);
  const auto colon = text.find(':');
  ASSERT_NE(colon, std::string::npos);
  const std::filesystem::path dir = text.substr(colon + 1);
  Pair p(dir);
  exchange_until(p, static_cast<Boundary>(std::stoi(text.substr(0, colon))), [&] {
    test_support::write_file(dir / "progress", std::string_view("1"));
    // Waits for the parent's SIGKILL, a bounded time.
    for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
}

TEST(SyncUpdatesCrash, AKilledPeerConvergesAtTheNextExchange) {
  // The child runs one test by name: a shard of this binary's tests must not deselect it.
  ::unsetenv("GTEST_TOTAL_SHARDS");
  ::unsetenv("GTEST_SHARD_INDEX");
  for (Boundary at : kBoundaries) {
    SCOPED_TRACE(name(at));
    test_support::TempDir dir("zelto-sync-crash");
    prepare(dir.path());
    if (HasFatalFailure()) return;
    test_support::kill_child_after_writes(
        "SyncUpdatesCrashHost.ExchangesUntilKilled",
        "ZELTO_SYNC_UPDATES_CRASH=" + std::to_string(static_cast<int>(at)) + ":" + dir.path().string(),
        dir / "progress", 1);
    if (HasFatalFailure()) return;
    expect_convergence(dir.path());
  }
}

TEST(SyncUpdatesCrash, PowerLossAtEachBoundaryConvergesAtTheNextExchange) {
  // The layer puts back every file it has seen since it was installed: the directories of
  // earlier rounds stay until the end.
  std::vector<std::unique_ptr<test_support::TempDir>> dirs;
  fault_vfs::Installation layer;
  for (Boundary at : kBoundaries) {
    SCOPED_TRACE(name(at));
    const test_support::TempDir& dir = *dirs.emplace_back(std::make_unique<test_support::TempDir>("zelto-sync-power"));
    prepare(dir.path());
    if (HasFatalFailure()) return;
    {
      Pair p(dir.path());
      exchange_until(p, at, [] { fault_vfs::cut_power(); });
    }
    fault_vfs::restore_power();
    expect_convergence(dir.path());
  }
}

}  // namespace
}  // namespace zelto::sync_docs::update::testing
