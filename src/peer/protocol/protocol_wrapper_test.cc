#include "peer/protocol/protocol_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer/single_app/flags_test_support.h"
#include "peer/single_app/protocol_flags.h"
#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::peer::protocol {
namespace {

using namespace std::chrono_literals;
using sync_docs::protocol::ProtocolFlag;
constexpr auto NoV2 = ProtocolFlag::NoV2;
constexpr auto NoV3 = ProtocolFlag::NoV3;

struct FakeApp {
  std::string app_id;
};

struct FakeCreationError {
  std::string text;
  std::string message() const { return text; }
};

// Answers from fixed values, records what it was asked, and may take a while of virtual time.
class FakeDelegate {
 public:
  struct Call {
    std::string operation;
    std::string app_id;
    ProtocolFlags remote;
    bool operator==(const Call&) const = default;
  };

  FlagResult<ProtocolFlags> flags = ProtocolFlags{NoV2, NoV3};
  FlagResult<bool> should = true;
  FlagResult<void> performed;
  time::Duration takes = time::Duration::zero();
  mutable std::vector<Call> calls;

  runtime::Task<FlagResult<ProtocolFlags>> active_flags(std::shared_ptr<FakeApp> app) const {
    calls.push_back({"active_flags", app->app_id, {}});
    if (takes > time::Duration::zero()) co_await time::delay_for(takes).wait();
    co_return flags;
  }
  runtime::Task<FlagResult<bool>> should_perform_blocking_upgrade(std::shared_ptr<FakeApp> app,
                                                                  ProtocolFlags remote) const {
    calls.push_back({"should", app->app_id, std::move(remote)});
    co_return should;
  }
  runtime::Task<FlagResult<void>> perform_blocking_upgrade(std::shared_ptr<FakeApp> app, ProtocolFlags remote) const {
    calls.push_back({"perform", app->app_id, std::move(remote)});
    co_return performed;
  }
};

// Builds an application per app id on first use; refuses the app id "broken".
class FakeRepo {
 public:
  using Application = FakeApp;
  using CreationError = FakeCreationError;

  explicit FakeRepo(std::shared_ptr<FakeDelegate> delegate) : delegate_(std::move(delegate)) {}

  runtime::Task<std::expected<std::shared_ptr<FakeApp>, FakeCreationError>> get_or_create(std::string app_id) const {
    if (app_id == "broken") co_return std::unexpected(FakeCreationError{"no room for the store"});
    auto& app = apps_[app_id];
    if (!app) {
      ++builds;
      app = std::make_shared<FakeApp>(FakeApp{app_id});
    }
    co_return app;
  }
  const std::shared_ptr<FakeDelegate>& delegate() const { return delegate_; }

  mutable int builds = 0;

 private:
  std::shared_ptr<FakeDelegate> delegate_;
  mutable std::map<std::string, std::shared_ptr<FakeApp>> apps_;
};

static_assert(ApplicationRepository<FakeRepo>);

struct PeerProtocolWrapperTest : ::testing::Test {
  time::VirtualTime vt;
  std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>();
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>(delegate);
  ProtocolWrapper wrapper{std::weak_ptr<FakeRepo>(repo)};

  // One result of each callback, in their order: active flags, should upgrade, perform upgrade.
  struct Results {
    FlagResult<ProtocolFlags> flags;
    FlagResult<bool> should;
    FlagResult<void> performed;
  };
  Results call_each(const std::string& app_id, ProtocolFlags remote) {
    auto flags = vt.run((*wrapper.active_flags())(app_id));
    auto should = vt.run((*wrapper.should_perform_blocking_upgrade())(app_id, remote));
    auto performed = vt.run((*wrapper.perform_blocking_upgrade())(app_id, remote));
    return {std::move(flags), std::move(should), std::move(performed)};
  }
};

TEST_F(PeerProtocolWrapperTest, EachCallbackAsksTheDelegateAboutTheApplicationOfItsAppId) {
  auto r = call_each("app-a", ProtocolFlags{NoV3});
  ASSERT_TRUE(r.flags.has_value());
  EXPECT_EQ(*r.flags, (ProtocolFlags{NoV2, NoV3}));
  ASSERT_TRUE(r.should.has_value());
  EXPECT_TRUE(*r.should);
  EXPECT_TRUE(r.performed.has_value());
  EXPECT_EQ(delegate->calls, (std::vector<FakeDelegate::Call>{{"active_flags", "app-a", {}},
                                                              {"should", "app-a", ProtocolFlags{NoV3}},
                                                              {"perform", "app-a", ProtocolFlags{NoV3}}}));
  EXPECT_EQ(repo->builds, 1) << "the first call builds the application, the others find it";

  // A copy of the wrapper shares the callbacks.
  ProtocolWrapper copy = wrapper;
  EXPECT_EQ(copy.active_flags(), wrapper.active_flags());
}

TEST_F(PeerProtocolWrapperTest, TheDelegatesErrorsPassThroughUnchanged) {
  const auto error = ChooserError::store_error(sync_docs::error::dyn_error("disk full"));
  delegate->flags = std::unexpected(error);
  delegate->should = std::unexpected(error);
  delegate->performed = std::unexpected(error);
  auto r = call_each("app-a", ProtocolFlags{NoV3});
  EXPECT_EQ(r.flags.error(), error);
  EXPECT_EQ(r.should.error(), error);
  EXPECT_EQ(r.performed.error(), error);
  EXPECT_EQ(r.flags.error().message(), "Store error: disk full");
}

TEST_F(PeerProtocolWrapperTest, AFailedBuildIsAppCreationFailedAndTheDelegateIsNotAsked) {
  auto r = call_each("broken", ProtocolFlags{NoV3});
  for (const ChooserError* e : {&r.flags.error(), &r.should.error(), &r.performed.error()}) {
    EXPECT_EQ(e->kind(), ChooserError::Kind::AppCreationFailed);
    EXPECT_EQ(e->message(), "Failed to create app: no room for the store");
  }
  EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(PeerProtocolWrapperTest, TheWrapperDoesNotKeepTheRepositoryAlive) {
  std::weak_ptr<FakeRepo> weak = repo;
  repo.reset();
  EXPECT_TRUE(weak.expired());
  auto r = call_each("app-a", ProtocolFlags{NoV3});
  for (const ChooserError* e : {&r.flags.error(), &r.should.error(), &r.performed.error()}) {
    EXPECT_EQ(e->kind(), ChooserError::Kind::AppRepoDropped);
    EXPECT_EQ(e->message(), "The app repo has been dropped");
  }
  EXPECT_TRUE(delegate->calls.empty());

  // A reference that dangles from the start is accepted the same way.
  ProtocolWrapper dangling{std::weak_ptr<FakeRepo>()};
  EXPECT_EQ(vt.run((*dangling.active_flags())("app-a")).error().kind(), ChooserError::Kind::AppRepoDropped);
}

TEST_F(PeerProtocolWrapperTest, ACallHoldsTheRepositoryOnlyForItsOwnLength) {
  delegate->takes = 1s;
  std::weak_ptr<FakeRepo> weak = repo;
  auto call = vt.spawn("call", (*wrapper.active_flags())("app-a"));
  vt.run_until_idle();
  repo.reset();
  EXPECT_FALSE(weak.expired()) << "the call in progress holds the repository";
  vt.advance(1s);
  ASSERT_TRUE(call.is_finished());
  EXPECT_TRUE(call.blocking_join()->has_value());
  EXPECT_TRUE(weak.expired());
}

// The wrapper over an application whose flags come from its store, feeding the real chooser as the
// peer does: the chooser asks on behalf of the local application.
struct StoreRepo {
  struct Delegate {
    runtime::Task<FlagResult<ProtocolFlags>> active_flags(std::shared_ptr<single_app::Store> store) const {
      return single_app::active_flags(*store);
    }
    runtime::Task<FlagResult<bool>> should_perform_blocking_upgrade(std::shared_ptr<single_app::Store> store,
                                                                    ProtocolFlags remote) const {
      return single_app::should_perform_blocking_upgrade(*store, std::move(remote));
    }
    runtime::Task<FlagResult<void>> perform_blocking_upgrade(std::shared_ptr<single_app::Store> store,
                                                             ProtocolFlags remote) const {
      return single_app::perform_blocking_upgrade(*store, std::move(remote));
    }
  };
  using Application = single_app::Store;
  using CreationError = FakeCreationError;

  runtime::Task<std::expected<std::shared_ptr<single_app::Store>, FakeCreationError>> get_or_create(std::string) const {
    co_return store;
  }
  std::shared_ptr<const Delegate> delegate() const { return delegate_; }

  std::shared_ptr<single_app::Store> store;
  std::shared_ptr<const Delegate> delegate_ = std::make_shared<const Delegate>();
};

TEST(PeerProtocolWrapperOverAStore, StoredImpliedFlagsNeverCallForAnUpgrade) {
  single_app::testing::FlagsStore f;
  ASSERT_TRUE(f.run(single_app::maybe_persist_implied_protocol_flags(*f.store)).has_value());
  auto repo = std::make_shared<StoreRepo>(StoreRepo{std::make_shared<single_app::Store>(*f.store)});
  ProtocolWrapper wrapper{std::weak_ptr<StoreRepo>(repo)};
  f.backend->writes = 0;

  for (const ProtocolFlags& remote : {ProtocolFlags{}, ProtocolFlags{NoV2}, ProtocolFlags{NoV2, NoV3},
                                      ProtocolFlags{NoV3, ProtocolFlag::AcceptsArkvDiffs}}) {
    SCOPED_TRACE(remote.debug());
    auto should = f.run((*wrapper.should_perform_blocking_upgrade())("app", remote));
    ASSERT_TRUE(should.has_value());
    EXPECT_FALSE(*should);
    EXPECT_TRUE(f.run((*wrapper.perform_blocking_upgrade())("app", remote)).has_value());
  }
  EXPECT_EQ(f.backend->writes, 0);

  sync_docs::protocol::ProtocolVersionChooser chooser(
      [callback = wrapper.active_flags()] { return (*callback)("app"); }, *f.inst.params);
  auto flags = f.run(chooser.active_flags());
  ASSERT_TRUE(flags.has_value()) << flags.error().message();
  for (ProtocolFlag expected : {NoV2, NoV3, ProtocolFlag::SupportsPropagationTrace, ProtocolFlag::Ds509Fix}) {
    EXPECT_TRUE(flags->contains(expected)) << flags->debug();
  }
}

}  // namespace
}  // namespace zelto::peer::protocol
