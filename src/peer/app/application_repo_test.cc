/*
 * Runs the application repository on virtual time against a delegate that builds bare
 * applications, and checks sharing, retry after a failed build, listing, shutdown order and two
 * activations that fail early. The fixture hands its store to the delegate and makes the
 * repository over that delegate; tests steer builds through the delegate's public fields and read
 * back what it recorded. `vt.run` drives one task to its end, while the concurrency test spawns
 * two and moves the clock itself. Applications hold the delegate only weakly, which the shutdown
 * and dropped-delegate tests rely on.
 */
#include "peer/app/application_repo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peer/protocol/protocol_wrapper.h"
#include "peer/tasks/gc/garbage_collector.h"
#include "peer/single_app/flags_test_support.h"
#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::peer::app {
namespace {

using namespace std::chrono_literals;
using sync_docs::protocol::ProtocolFlag;

// Checked at compile time: a repository whose members no longer fit what the protocol code asks
// for stops the build here.
static_assert(protocol::ApplicationRepository<ApplicationRepo>);

// Builds bare applications (a store, but no engine or attachments) after a while of virtual time,
// refuses while `refuse` is set, and records the order of builds and shutdowns.
class FakeDelegate final : public ApplicationDelegate {
 public:
  // Mutable because the overrides that record are const.
  mutable std::vector<std::string> events;
  // Counts attempts, not successes: a refused build has raised it too.
  mutable int builds = 0;
  // Read after the delay in `build`, so the value that counts is the one set when that second is
  // over.
  bool refuse = false;
  // Has to be set before a build gets past its delay, since `build` dereferences it; the fixture's
  // constructor does so.
  std::optional<Store> store;
  ProtocolFlags flags{ProtocolFlag::NoV2, ProtocolFlag::NoV3};

  runtime::Task<std::expected<std::shared_ptr<Application>, types::ZeltoError>> build(
      std::string app_id, std::weak_ptr<const ApplicationDelegate> self) const override {
    ++builds;
    events.push_back("build " + app_id);
    // Suspends while the repository holds its write lock, which gives a second caller time to
    // arrive with the build still under way.
    co_await time::delay_for(1s).wait();
    if (refuse) co_return std::unexpected(types::ZeltoError("disk full", types::ZeltoErrorCode::Unknown));
    co_return std::make_shared<Application>(Application::Parts{
        .app_id = std::make_shared<const std::string>(app_id),
        .store = *store,
        .doc_sync = nullptr,
        .attachments = nullptr,
        .delegate = std::move(self),
    });
  }
  runtime::Task<FlagResult<ProtocolFlags>> active_flags(std::shared_ptr<Application>) const override {
    co_return flags;
  }
  runtime::Task<FlagResult<bool>> should_perform_blocking_upgrade(std::shared_ptr<Application>,
                                                                  ProtocolFlags) const override {
    co_return false;
  }
  runtime::Task<FlagResult<void>> perform_blocking_upgrade(std::shared_ptr<Application>, ProtocolFlags) const override {
    co_return FlagResult<void>{};
  }
  runtime::Task<FlagResult<crdt::CRDTVersion>> current_crdt_version(std::shared_ptr<Application>) const override {
    co_return crdt::CRDTVersion::V6;
  }
  // Reached from the repository and again from an application that shuts down, so one repository
  // shutdown can record the event more than once.
  runtime::Task<shutdown::Residue> shutdown() const override {
    events.push_back("delegate shutdown");
    co_return shutdown::Residue();
  }
};

struct ApplicationRepoTest : ::testing::Test {
  // The repository already points at the delegate here, but no test body has run yet, so the store
  // is in place before the first build.
  ApplicationRepoTest() { delegate->store = *flags.store; }

  // Any remote: the activations here end before the engine would read it.
  static sync_docs::engine::RemoteIdentity anyone() {
    return sync_docs::documents_peer::PermissionSource::PeerIdWithIdentitySource{
        base::PeerPubkey(), auth::identity_source::IdentitySource(nullptr)};
  }

  // Declared first because `vt` refers into it; being destroyed last, it also outlives the
  // repository and the delegate.
  single_app::testing::FlagsStore flags;
  time::VirtualTime& vt = flags.inst.vt;
  std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>();
  std::shared_ptr<ApplicationRepo> repo = std::make_shared<ApplicationRepo>(delegate);
};

TEST_F(ApplicationRepoTest, ConcurrentFirstCallsBuildOnceAndShareTheApplication) {
  auto first = vt.spawn("first", repo->get_or_create("app-a"));
  auto second = vt.spawn("second", repo->get_or_create("app-a"));
  // No time passes yet: one task stops in the delay inside `build`, the other waits for the write
  // lock.
  vt.run_until_idle();
  // A build takes 1s, so 2s is enough for the builder to finish and the waiter to find the entry.
  vt.advance(2s);
  ASSERT_TRUE(first.is_finished() && second.is_finished());
  auto a = first.blocking_join();
  auto b = second.blocking_join();
  // The outer check is for the join, the inner one for the build.
  ASSERT_TRUE(a && a->has_value() && b && b->has_value());
  EXPECT_EQ(a->value(), b->value());
  EXPECT_EQ(a->value()->app_id(), "app-a");
  EXPECT_EQ(delegate->builds, 1);
  // A later call finds it under the read lock.
  auto again = vt.run(repo->get_or_create("app-a"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, a->value());
  EXPECT_EQ(delegate->builds, 1);
}

TEST_F(ApplicationRepoTest, AFailedBuildLeavesNothingAndTheNextCallBuildsAgain) {
  delegate->refuse = true;
  auto failed = vt.run(repo->get_or_create("app-a"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error, "disk full");
  delegate->refuse = false;
  auto built = vt.run(repo->get_or_create("app-a"));
  ASSERT_TRUE(built.has_value());
  // One refused and one successful attempt; had the error been kept, the count would still be 1.
  EXPECT_EQ(delegate->builds, 2);
}

TEST_F(ApplicationRepoTest, ListsTheApplicationsBuiltAndNoFailedOne) {
  EXPECT_TRUE(vt.run(repo->applications()).empty());
  ASSERT_TRUE(vt.run(repo->get_or_create("app-a")).has_value());
  ASSERT_TRUE(vt.run(repo->get_or_create("app-b")).has_value());
  delegate->refuse = true;
  ASSERT_FALSE(vt.run(repo->get_or_create("app-c")).has_value());
  // A set, since the repository lists in no particular order.
  std::set<std::string> listed;
  for (const auto& app : vt.run(repo->applications())) listed.insert(app->app_id());
  EXPECT_EQ(listed, (std::set<std::string>{"app-a", "app-b"}));
  // The garbage collector sees the same applications through its adapter.
  std::set<std::string> swept;
  for (const auto& app : vt.run(tasks::gc::apps_of(repo)())) swept.insert(*app.app_id);
  EXPECT_EQ(swept, listed);
}

TEST_F(ApplicationRepoTest, ShutdownShutsTheDelegateDownBeforeTheApplications) {
  auto app = vt.run(repo->get_or_create("app-a"));
  ASSERT_TRUE(app.has_value());
  // Drops the "build app-a" event, so that only shutdown events are compared.
  delegate->events.clear();
  (void)vt.run(repo->shutdown());
  // The repository's own shutdown of the delegate, then the application's last step, which
  // reaches the delegate through its weak reference.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"delegate shutdown", "delegate shutdown"}));
  // The application let its store go.
  EXPECT_FALSE((*app)->store("read the store").has_value());
}

TEST_F(ApplicationRepoTest, ActivationAfterTheDelegateIsGoneFailsWithDelegateDropped) {
  auto app = vt.run(repo->get_or_create("app-a"));
  ASSERT_TRUE(app.has_value());
  // The repository and the fixture each own the delegate, so both must let go before the
  // application's weak reference expires. `app` keeps the application itself alive.
  repo.reset();
  delegate.reset();
  auto activated = vt.run((*app)->activate_doc_session(ProtocolFlags{ProtocolFlag::NoV2, ProtocolFlag::NoV3}, anyone(),
                                                       {}, sync_docs::protocol::kNewestProtocolVersion));
  ASSERT_FALSE(activated.has_value());
  EXPECT_TRUE(activated.error().is<DocSessionActivationError::DelegateDropped>());
  EXPECT_EQ(activated.error().message(), "ApplicationDelegate has been dropped, cannot activate documents peer");
}

TEST_F(ApplicationRepoTest, RemoteFlagsThatDoNotCombineFailBeforeTheEngineIsAsked) {
  auto app = vt.run(repo->get_or_create("app-a"));
  ASSERT_TRUE(app.has_value());
  // The bare application has no engine: reaching it would crash.
  auto activated = vt.run((*app)->activate_doc_session(ProtocolFlags{ProtocolFlag::NoV2}, anyone(), {},
                                                       sync_docs::protocol::kNewestProtocolVersion));
  ASSERT_FALSE(activated.has_value());
  // The delegate answers NoV2 and NoV3 and the remote brought NoV2 alone, so no_v3 is the flag
  // they differ in.
  ASSERT_TRUE(activated.error().is<sync_docs::protocol::FlagCombinationError>());
  EXPECT_EQ(activated.error().message(), "Flag mismatch detected for: no_v3");
}

}  // namespace
}  // namespace zelto::peer::app
