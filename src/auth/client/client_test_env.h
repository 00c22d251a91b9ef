// What the authentication client's tests share: a runtime on the virtual clock, set to a day in
// 2026, with the services every client takes from the registry, and a persistence directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "auth/client/client.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "filelock/test_support.h"
#include "service_registry/service_registry.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::auth::client::testing {

namespace ic = identity_config;

// A runtime on the virtual clock with the services every client takes from the registry.
class ClientEnv {
 public:
  ClientEnv() {
    // Certificates are dated from the virtual wall clock: a day in 2026 rather than its epoch.
    vt.advance(std::chrono::seconds{1'780'000'000});
    registry.register_inner(executor);
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    registry.register_inner(configuration::ParameterStore::create(executor, {file}, file));
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return filelock::testing::drive(vt, std::move(task));
  }

  AuthClient::Result try_open(ic::IdentityConfig config, std::optional<std::filesystem::path> at = std::nullopt,
                              AuthClient::Issue issue = AuthClient::Issue::AtConstruction) {
    return run(
        AuthClient::create(std::move(config), registry, std::nullopt, at.value_or(dir.path()), std::nullopt, issue));
  }
  std::shared_ptr<AuthClient> open(ic::IdentityConfig config, std::optional<std::filesystem::path> at = std::nullopt,
                                   AuthClient::Issue issue = AuthClient::Issue::AtConstruction) {
    auto c = try_open(std::move(config), std::move(at), issue);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    return *c;
  }

  time::VirtualTime vt;
  utils::TaskExecutor executor{vt.handle()};
  service_registry::ServiceRegistry registry;
  test_support::TempDir dir;
};

}  // namespace zelto::auth::client::testing
