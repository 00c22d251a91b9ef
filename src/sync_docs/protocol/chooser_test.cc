/*
 * Exercises the chooser from the application's callback to the transports handle, on a real
 * runtime with parameters held in memory. The fixture builds choosers whose callback returns fixed
 * flags or a fixed error and counts its calls. The tests use that count, together with a watch
 * receiver, to tell whether the application was asked and whether a range was published. A last
 * test, outside the fixture, checks the error texts.
 */
#include "sync_docs/protocol/chooser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace zelto::sync_docs::protocol {
namespace {

using F = ProtocolFlag;
using V = ProtocolVersion;

// A runtime and a parameter store whose values live in memory for one test.
class ChooserTest : public ::testing::Test {
 protected:
  ChooserTest() : rt_(make_runtime()), executor_(rt_->handle()) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    params_.emplace(configuration::ParameterStore::create(executor_, {file}, file));
  }
  // The store was created with an executor on this runtime, so it is released first.
  ~ChooserTest() override {
    params_.reset();
    rt_.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  // ASSERT_TRUE leaves only this helper: after a failed set the calling test is marked failed but
  // runs on.
  void set(std::string_view name, bool value) { ASSERT_TRUE(params_->set<bool>(name, value).has_value()) << name; }

  // A chooser whose application reports `flags` (or `error`) and counts the calls.
  std::shared_ptr<ProtocolVersionChooser> chooser(ProtocolFlags flags, std::optional<ChooserError> error = {}) {
    // The callback holds `this`, so a chooser must not be used after its fixture is gone. The
    // coroutine also reads its captures from the lambda object, which the guard in
    // check_version_restriction keeps alive during the call.
    return std::make_shared<ProtocolVersionChooser>(
        [this, flags, error]() -> runtime::Task<std::expected<ProtocolFlags, ChooserError>> {
          // Counted before the error is returned, so failing calls count too.
          ++calls_;
          if (error) co_return std::unexpected(*error);
          co_return flags;
        },
        *params_);
  }

  std::atomic<int> calls_{0};

 private:
  static std::optional<runtime::Runtime> make_runtime() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(*runtime::Runtime::create(o));
  }
  // Members are initialised in declaration order, and executor_ needs the handle of rt_, so rt_
  // must stay ahead of it.
  std::optional<runtime::Runtime> rt_;
  utils::TaskExecutor executor_;
  std::optional<configuration::ParameterStore> params_;
};

TEST_F(ChooserTest, PublishesTheNegotiableRangeAtTheFirstAnswer) {
  set("doc_sync_allow_arkv_diffs", false);
  auto c = chooser({F::NoV2, F::NoV3});
  // Subscribed before the first question, so the receiver starts at the initial value and sees the
  // first publication as a change.
  auto rx = c->subscribe_protocol_version_range();
  EXPECT_EQ(*rx.borrow(), (ProtocolVersionRange{V::V27, V::V27}));
  EXPECT_FALSE(rx.has_changed());

  auto info = run(c->protocol_info());
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->flags, (ProtocolFlags{F::NoV2, F::NoV3, F::Ds509Fix}));
  // "no_v3" asks for V13 at least, where the negotiable range already begins.
  EXPECT_EQ(info->range, (ProtocolVersionRange{V::V13, V::V27}));
  EXPECT_TRUE(rx.has_changed());
  // Marks the range as seen; without that, the has_changed check after the second call would still
  // report the first publication.
  EXPECT_EQ(*rx.borrow_and_update(), info->range);

  // The same range again wakes nobody; the flags are asked for afresh every time.
  auto flags = run(c->active_flags());
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(*flags, info->flags);
  EXPECT_FALSE(rx.has_changed());
  // One call came from protocol_info and one from active_flags.
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(ChooserTest, ImplicitFlagsFollowTheParametersAtEachCall) {
  // One chooser serves all the cases, so a flag remembered from an earlier row would show up as a
  // mismatch.
  auto c = chooser({F::NoV2, F::NoV3});
  struct Case {
    bool arkv, replication_ovl, network_ovl;
    ProtocolFlags expected;
  };
  // The second and third rows differ only in network_ovl: replication_ovl by itself does not bring
  // PreferOvl.
  const Case cases[] = {
      {true, false, false, {F::NoV2, F::NoV3, F::Ds509Fix, F::AcceptsArkvDiffs}},
      {false, true, false, {F::NoV2, F::NoV3, F::Ds509Fix}},
      {false, true, true, {F::NoV2, F::NoV3, F::Ds509Fix, F::PreferOvl}},
      {true, true, true, {F::NoV2, F::NoV3, F::Ds509Fix, F::AcceptsArkvDiffs, F::PreferOvl}},
  };
  for (const Case& k : cases) {
    set("doc_sync_allow_arkv_diffs", k.arkv);
    set("replication_over_ovl", k.replication_ovl);
    set("network_enable_ovl", k.network_ovl);
    auto flags = run(c->active_flags());
    ASSERT_TRUE(flags.has_value());
    // On a mismatch the three settings are printed as digits, for example 011 for the third row.
    EXPECT_EQ(*flags, k.expected) << k.arkv << k.replication_ovl << k.network_ovl;
  }
}

// The error must arrive with its kind and text intact, and the channel must still hold its initial
// value.
TEST_F(ChooserTest, ApplicationFailuresPassUnchangedAndPublishNothing) {
  auto c = chooser({}, ChooserError::store_error(error::dyn_error("disk gone")));
  auto rx = c->subscribe_protocol_version_range();
  auto info = run(c->protocol_info());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), ChooserError::Kind::StoreError);
  EXPECT_EQ(info.error().message(), "Store error: disk gone");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), (ProtocolVersionRange{V::V27, V::V27}));
}

TEST_F(ChooserTest, AfterShutdownEveryCallFails) {
  auto c = chooser({F::NoV3});
  // Shows that the chooser works before shutdown, so the failures below come from the shutdown.
  ASSERT_TRUE(run(c->active_flags()).has_value());
  (void)run(c->shutdown());
  const int before = calls_.load();
  // Asked twice to show that the failure lasts.
  for (int i = 0; i < 2; ++i) {
    auto info = run(c->protocol_info());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), ChooserError::Kind::UntilShutdownError);
    EXPECT_EQ(info.error().message(), "Attempted to check active protocol flags after the Zelto instance was closed");
  }
  // An unchanged count proves that the refused calls never reached the application.
  EXPECT_EQ(calls_.load(), before);
  // A second shutdown is harmless.
  (void)run(c->shutdown());
}

TEST_F(ChooserTest, TransportsHandleSpeaksCodesAndNumbers) {
  set("doc_sync_allow_arkv_diffs", false);
  auto handle = for_transports(chooser({F::NoV3}));
  auto info = run(handle->protocol_info("app"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->min_version, 13u);
  EXPECT_EQ(info->max_version, 27u);
  // The application reported one flag but two codes come back: the implicit flag crosses to the
  // transports as well.
  EXPECT_EQ(info->flags, (std::vector<std::uint8_t>{3, 5}));
  auto failing = for_transports(chooser({}, ChooserError::app_repo_dropped()));
  auto flags = run(failing->active_flags());
  ASSERT_FALSE(flags.has_value());
  EXPECT_EQ(flags.error().message(), "The app repo has been dropped");
}

TEST(ChooserError, Texts) {
  using E = ChooserError;
  const auto inner = error::dyn_error("inner");
  struct Case {
    ChooserError e;
    std::string text;
  };
  // Each error kind appears once; a new kind needs its row here.
  const Case cases[] = {
      {E::app_repo_dropped(), "The app repo has been dropped"},
      {E::app_creation_failed(inner), "Failed to create app: inner"},
      {E::error_obtaining_read_txn(inner), "Error obtaining read transaction: inner"},
      {E::error_obtaining_write_txn(inner), "Error obtaining write transaction: inner"},
      {E::store_error(inner), "Store error: inner"},
      {E::invalid_crdt_version(inner), "Invalid CRDT version: inner"},
      {E::until_shutdown(shutdown::UntilShutdownError("check active protocol flags")),
       "Attempted to check active protocol flags after the Zelto instance was closed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.message(), c.text) << c.e.debug();
    // Fails both when a wrapping kind loses its inner error and when one of the two others gains
    // one.
    EXPECT_EQ(c.e.source() != nullptr,
              c.e.kind() != E::Kind::AppRepoDropped && c.e.kind() != E::Kind::UntilShutdownError);
  }
}

}  // namespace
}  // namespace zelto::sync_docs::protocol
