/*
 * Checks the janitor loop against fake ports on a virtual clock, so pauses of minutes pass without
 * real waiting. The rig keeps the far ends of the janitor's watches: a test sets the linked commit
 * id, moves the clock, and looks at the collection count, the published id, the clean-up signal
 * and the captured log lines.
 */
#include "peer/attachments/gc/janitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "configuration/service_names.h"
#include "lume_peer_store/test_instance.h"

namespace zelto::peer::attachments::gc {
namespace janitor_test {

using namespace std::chrono_literals;

// Ports that answer from fields and count the collections.
struct FakePorts final : JanitorPorts {
  std::optional<std::uint64_t> commit = 5;  // none: the read fails
  std::vector<GcCounts> results;             // one per collection; past the end: (0, 0)
  bool fail_next = false;
  bool gone = false;
  int collections = 0;

  runtime::Task<std::expected<std::uint64_t, std::string>> current_commit_id() override {
    if (!commit) co_return std::unexpected(std::string("store closed"));
    co_return *commit;
  }
  std::optional<runtime::Task<std::expected<GcCounts, std::string>>> collect() override {
    if (gone) return std::nullopt;
    return run();
  }
  runtime::Task<std::expected<GcCounts, std::string>> run() {
    // Counted before the failure check, so a failing collection counts too; a missing component
    // returns earlier and does not.
    const auto n = static_cast<std::size_t>(collections++);
    if (fail_next) co_return std::unexpected(std::string("Database(\"disk on fire\")"));
    co_return n < results.size() ? results[n] : GcCounts{};
  }
};

// Creates the three watches and holds both ends until start() hands the janitor its own. The
// receiver left in `collected` is what makes the janitor publish at all, since it skips the send
// when there are no receivers.
struct Rig {
  Rig() {
    auto [ltx, lrx] = runtime::watch::channel<links::LinkedCommitId>(std::nullopt);
    linked_tx.emplace(std::move(ltx));
    linked_rx.emplace(std::move(lrx));
    auto [ctx, crx] = runtime::watch::channel<links::LinkedCommitId>(std::nullopt);
    collected_tx.emplace(std::move(ctx));
    collected.emplace(std::move(crx));
    auto [qtx, qrx] = queue_cleanup_channel();
    cleanup_tx.emplace(std::move(qtx));
    cleanup.emplace(std::move(qrx));
  }
  // This runs while the members still exist: the handle is dropped, then the runtime gets a last
  // turn.
  ~Rig() {
    handle.reset();
    inst.vt.run_until_idle();
  }
  // Works once per rig, since it moves the channel ends out of their optionals. On return the
  // janitor is waiting on the watch, in its pause, or finished.
  void start() {
    handle.emplace(inst.vt.spawn("janitor", run_janitor(ports, inst.registry, std::move(*linked_rx),
                                                         std::move(*collected_tx), std::move(*cleanup_tx))));
    inst.vt.run_until_idle();
  }
  bool has_message(logging::Level level, const std::string& text) const {
    for (const auto& e : sink->events())
      if (e.level == level && e.message == text) return true;
    return false;
  }

  lume_peer_store::testing::VirtualInstance inst;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  // Must follow `sink`, which it takes: members are initialised in the order they are declared.
  logging::ScopedSinks capture{logging::SinkList{sink}};
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
  std::optional<links::LinkedCommitSender> linked_tx;
  std::optional<links::LinkedCommitReceiver> linked_rx;
  std::optional<links::LinkedCommitSender> collected_tx;
  std::optional<links::LinkedCommitReceiver> collected;
  std::optional<QueueCleanupSender> cleanup_tx;
  std::optional<QueueCleanupReceiver> cleanup;
  std::optional<runtime::JoinHandle<void>> handle;
};

class JanitorTest : public ::testing::Test, public Rig {};

TEST_F(JanitorTest, WaitsForTheLinksMaintainerToCatchUpThenCollectsEveryInterval) {
  start();
  EXPECT_EQ(ports->collections, 0);
  // The fake store stands at commit 5, so 4 is not enough, while 5 meets the `>=` test.
  linked_tx->send_replace(4);
  inst.vt.run_until_idle();
  EXPECT_EQ(ports->collections, 0);
  linked_tx->send_replace(5);
  inst.vt.run_until_idle();
  EXPECT_EQ(ports->collections, 1);
  EXPECT_EQ(*collected->borrow(), links::LinkedCommitId{5});
  // Nothing was deleted: the fetch-queue clean-up is not woken.
  EXPECT_FALSE(cleanup->has_changed());
  // The pause is 600 s here: at 599 s the count is still 1, and one more second starts the second
  // cycle.
  inst.vt.advance(599s);
  EXPECT_EQ(ports->collections, 1);
  inst.vt.advance(1s);
  EXPECT_EQ(ports->collections, 2);
}

TEST_F(JanitorTest, DeletedAttachmentsWakeTheQueueCleanup) {
  // The first cycle deletes three links and no attachment, the second two attachments.
  ports->results = {GcCounts{0, 3}, GcCounts{2, 0}};
  linked_tx->send_replace(9);
  start();
  EXPECT_FALSE(cleanup->has_changed());  // links only
  inst.vt.advance(600s);
  EXPECT_TRUE(cleanup->has_changed());
}

TEST_F(JanitorTest, AnUnreadableCommitIdDoesNotDelayTheCycle) {
  ports->commit = std::nullopt;
  start();
  // The linked watch is still empty, so this count shows that the wait is skipped.
  EXPECT_EQ(ports->collections, 1);
  EXPECT_TRUE(has_message(logging::Level::Debug, "Janitor failed to get current commit ID: store closed"));
  EXPECT_EQ(*collected->borrow(), std::nullopt);
}

TEST_F(JanitorTest, EndsWhenTheMaintainerStopsTheComponentIsGoneOrACollectionFails) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    logging::Level level;
    std::string line;
    int collections;
  };
  const std::vector<Case> cases = {
      {"maintainer stopped", [](Rig& t) { t.linked_tx.reset(); }, logging::Level::Debug,
       "Links maintainer stopped, stopping garbage collection", 0},
      {"component gone", [](Rig& t) { t.ports->gone = true; t.linked_tx->send_replace(5); },
       logging::Level::Debug, "Attachments is gone, stopping janitor", 0},
      {"collection failed", [](Rig& t) { t.ports->fail_next = true; t.linked_tx->send_replace(5); },
       logging::Level::Warn, "Attachment garbage collection error Database(\"disk on fire\")", 1},
  };
  for (const auto& c : cases) {
    // Each case needs a new rig, because start() uses up the channel ends.
    Rig t;
    c.arrange(t);
    t.start();
    // This covers six pauses: a janitor that went on after the failed collection would raise its
    // count above 1.
    t.inst.vt.advance(3600s);
    EXPECT_TRUE(t.handle->is_finished()) << c.name;
    EXPECT_TRUE(t.has_message(c.level, c.line)) << c.name;
    EXPECT_EQ(t.ports->collections, c.collections) << c.name;
  }
}

}  // namespace janitor_test
}  // namespace zelto::peer::attachments::gc
