#include "peer/attachments/worker/attachments_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/host_test_support.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::peer::attachments {
namespace {

using namespace std::chrono_literals;

// The supervisor over stand-in bodies that note what they did, on the virtual clock.
class AttachmentsTasksTest : public ::testing::Test, protected configuration::test_host::VirtualHost {
 protected:
  ~AttachmentsTasksTest() override {
    tasks.reset();
    vt.run_until_idle();
  }

  struct State {
    std::vector<time::Duration> passes;  // cleanup passes, since the test began
    bool cleanup_ended = false;
    bool janitor_ended = false;
    std::optional<runtime::oneshot::Sender<int>> stop_maintainer;
    std::optional<runtime::oneshot::Sender<int>> janitor_signal;
  };

  AttachmentsTasks::Bodies bodies(bool with_janitor) {
    AttachmentsTasks::Bodies b;
    auto s = state;
    auto begin = this->begin;
    b.queue_cleanup = [s, begin](QueueCleanupReceiver wake) -> runtime::Task<void> {
      struct Mark {
        std::shared_ptr<State> s;
        ~Mark() { s->cleanup_ended = true; }
      } mark{s};
      for (;;) {
        s->passes.push_back(time::Instant::now() - begin);
        auto changed = co_await wake.changed();
        if (!changed) co_return;
      }
    };
    if (with_janitor) {
      auto [tx, rx] = runtime::oneshot::channel<int>();
      state->janitor_signal.emplace(std::move(tx));
      auto holder = std::make_shared<runtime::oneshot::Receiver<int>>(std::move(rx));
      b.janitor = [s, holder](QueueCleanupSender signal) -> runtime::Task<void> {
        struct Mark {
          std::shared_ptr<State> s;
          ~Mark() { s->janitor_ended = true; }
        } mark{s};
        // One collection pass that deleted something, then busy for ever.
        (void)co_await holder->recv();
        (void)signal.send(std::monostate{});
        auto forever = time::delay_for(std::chrono::hours(24 * 365));
        (void)co_await forever.wait();
      };
    }
    auto [tx, rx] = runtime::oneshot::channel<int>();
    state->stop_maintainer.emplace(std::move(tx));
    auto holder = std::make_shared<runtime::oneshot::Receiver<int>>(std::move(rx));
    b.links_maintainer = [holder]() -> runtime::Task<void> { (void)co_await holder->recv(); };
    return b;
  }

  void start(bool with_janitor) {
    tasks.emplace(AttachmentsTasks::start(bodies(with_janitor), std::weak_ptr<Attachments>(), registry));
    vt.run_until_idle();
  }

  std::vector<std::string> debug_messages() const { return sink->messages(logging::Level::Debug); }

  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks capture{logging::SinkList{sink}};
  time::Instant begin = vt.now();
  std::shared_ptr<State> state = std::make_shared<State>();
  std::optional<AttachmentsTasks> tasks;
};

TEST_F(AttachmentsTasksTest, WithoutADocumentStoreTheWakerRunsTheCleanupEveryInterval) {
  ASSERT_TRUE(params->set<std::uint64_t>("attachments_queue_cleanup_interval_secs", 600).has_value());
  start(false);
  vt.advance(1300s);
  EXPECT_EQ(state->passes, (std::vector<time::Duration>{0s, 600s, 1200s}));
  // The interval is read afresh before each wait.
  ASSERT_TRUE(params->set<std::uint64_t>("attachments_queue_cleanup_interval_secs", 10).has_value());
  vt.advance(600s);
  ASSERT_GE(state->passes.size(), 5u);
  EXPECT_EQ(state->passes[3], 1800s);
  EXPECT_EQ(state->passes[4], 1810s);
}

TEST_F(AttachmentsTasksTest, WithADocumentStoreTheCleanupRunsAtStartAndAfterACollection) {
  start(true);
  vt.advance(3600s);
  EXPECT_EQ(state->passes, std::vector<time::Duration>{0s});
  (void)std::move(*state->janitor_signal).send(1);
  vt.run_until_idle();
  EXPECT_EQ(state->passes, (std::vector<time::Duration>{0s, 3600s}));
}

TEST_F(AttachmentsTasksTest, TheEndOfTheLinksMaintainerStopsTheOtherTasks) {
  for (bool with_janitor : {false, true}) {
    state = std::make_shared<State>();
    start(with_janitor);
    EXPECT_FALSE(state->cleanup_ended);
    EXPECT_FALSE(tasks->is_finished());
    (void)std::move(*state->stop_maintainer).send(1);
    vt.run_until_idle();
    EXPECT_TRUE(tasks->is_finished()) << with_janitor;
    EXPECT_TRUE(state->cleanup_ended) << with_janitor;
    if (with_janitor) { EXPECT_TRUE(state->janitor_ended); }
    const auto debug = debug_messages();
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Links maintainer stopped, shutting down attachment tasks"),
              debug.end());
    // The waker stopped too: no pass follows.
    const auto passes = state->passes.size();
    vt.advance(3600s);
    EXPECT_EQ(state->passes.size(), passes);
  }
}

TEST_F(AttachmentsTasksTest, ShutdownStopsTheSupervisorAndItsChildren) {
  start(true);
  auto residue = vt.run(tasks->shutdown());
  (void)residue;
  vt.run_until_idle();
  EXPECT_TRUE(state->cleanup_ended);
  EXPECT_TRUE(state->janitor_ended);
  EXPECT_FALSE(tasks->is_finished());  // the cell is empty
}

}  // namespace
}  // namespace zelto::peer::attachments
