/*
 * Checks that the service's answer follows the parameter at each call, by switching it off and on
 * again around one service object, and that a service without a store still hands its checker out.
 */
#include "auth/x509/revocation_checker.h"

#include <gtest/gtest.h>

#include "configuration/persistable_file.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace zelto::auth::revocation_checker {
namespace {

// The smallest answers that satisfy the interface; the test compares pointers and does not call
// check_revocation.
struct NeverRevoked final : RevocationChecker {
  runtime::Task<std::expected<RevocationStatus, std::string>> check_revocation(RemoteIdentity) const override {
    co_return NotRevoked{};
  }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue{}; }
};

TEST(RevocationCheckerService, FollowsTheParameterOnEveryCall) {
  runtime::RuntimeOptions o;
  o.flavor = runtime::Flavor::current_thread;
  auto rt = std::move(*runtime::Runtime::create(o));
  utils::TaskExecutor executor(rt.handle());
  // The layer starts from an empty map, so the first get() shows what holds before anything is
  // set.
  auto file = std::make_shared<configuration::PersistableFileLayer>(std::filesystem::path("/nonexistent/o.json"),
                                                                    configuration::PersistableFileLayer::Map{}, 2);
  auto store = configuration::ParameterStore::create(executor, {file}, file);
  auto checker = std::make_shared<const NeverRevoked>();
  RevocationCheckerService service(checker, store);
  EXPECT_EQ(service.get(), checker);  // on by default
  ASSERT_TRUE(store.set<bool>("peer_certificate_revocation_check_enabled", false).has_value());
  EXPECT_EQ(service.get(), nullptr);
  ASSERT_TRUE(store.set<bool>("peer_certificate_revocation_check_enabled", true).has_value());
  EXPECT_EQ(service.get(), checker);
  // Without parameters the checker is always there.
  EXPECT_EQ(RevocationCheckerService(checker, std::nullopt).get(), checker);
  // The store's shutdown is a task, so the runtime has to drive it before both go out of scope.
  rt.block_on(store.shutdown());
}

}  // namespace
}  // namespace zelto::auth::revocation_checker
